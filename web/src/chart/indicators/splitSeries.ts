// A long plot drawn as two series of one look: its history and its newest points. The chart
// library rebuilds a series' whole index on each of its updates, so a live point costs in
// proportion to the series it goes to; sent to a short series of its own it costs little. The
// newest points move to the history in one setData once the live part outgrows LIVE_MAX.
import type { ChartLike, SeriesDefinitionLike, SeriesLike } from './renderer';

// Points the live part keeps after a move, and the length that makes it move its older ones.
export const LIVE_SPAN = 1024;
export const LIVE_MAX = 2 * LIVE_SPAN;

type Point = { time: number };

export class SplitSeries {
  // The older points, in a series made on first need.
  private history: SeriesLike | null = null;
  private historyHeld = false;
  // Index of the first point the live series holds; 0 while there is no history.
  private split = 0;

  // `live`: the plot's own series (its last value, its title; primitives hang on it).
  // `joined`: the line runs through the points, so both parts hold the point at the split and
  // the line has no hole there; markers and columns are not drawn twice.
  constructor(
    private readonly chart: ChartLike,
    private readonly definition: SeriesDefinitionLike,
    private readonly pane: number,
    readonly live: SeriesLike,
    private readonly joined: boolean,
    private options: Record<string, unknown>,
  ) {}

  applyOptions(options: Record<string, unknown>): void {
    this.options = options;
    this.history?.applyOptions(historyOptions(options));
  }

  remove(): void {
    const history = this.history;
    this.history = null;
    try {
      if (history) this.chart.removeSeries(history);
    } catch {
      // a series the chart already dropped (the chart was removed first)
    }
  }

  // Whether a change from index `from` on reaches only the live series.
  livePart(from: number): boolean {
    return this.split === 0 || from >= this.split + (this.joined ? 1 : 0);
  }

  setData(points: readonly Point[]): void {
    if (points.length > LIVE_MAX) {
      this.moveTo(points, points.length - LIVE_SPAN);
      return;
    }
    this.split = 0;
    if (this.historyHeld) this.history!.setData([]);
    this.historyHeld = false;
    this.live.setData(points.slice());
  }

  // The points from `from` on (see livePart) as updates of the live series; `sent`: how many
  // points the plot held before.
  update(points: readonly Point[], from: number, sent: number): void {
    for (let i = from; i < points.length; i++) this.live.update(points[i], i < sent - 1);
    if (points.length - this.split > LIVE_MAX) this.moveTo(points, points.length - LIVE_SPAN);
  }

  private moveTo(points: readonly Point[], split: number): void {
    if (!this.history) {
      this.history = this.chart.addSeries(this.definition, historyOptions(this.options), this.pane);
      // Right under the live part, as one series would be drawn among the other plots.
      const order = this.live.seriesOrder?.();
      if (order !== undefined) this.history.setSeriesOrder?.(order);
    }
    this.split = split;
    this.history.setData(points.slice(0, split + (this.joined ? 1 : 0)));
    this.historyHeld = true;
    this.live.setData(points.slice(split));
  }
}

// The history shows no value label or price line of its own: the live part shows the plot's.
function historyOptions(options: Record<string, unknown>): Record<string, unknown> {
  return { ...options, lastValueVisible: false, priceLineVisible: false, title: '' };
}
