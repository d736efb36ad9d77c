// A long plot drawn as two series of one look: its newest points, and the older points near the
// view. The chart library re-indexes every series it holds each time a new time reaches the
// chart (every live bar), and a series' update re-indexes that series, so each point a series
// holds costs on every live bar. The live part therefore keeps only the newest points (moving
// on in one setData once it outgrows LIVE_MAX), and the history holds only the older points
// within a margin of the visible range: it is set again when the view moves past what it holds
// or when it holds far more than the view needs. With the view on the newest bars it is empty;
// zoomed out to every bar it holds them all.
import type { ChartLike, SeriesDefinitionLike, SeriesLike, TimeScaleLike } from './chartApi';

// Points the live part keeps after a move, and the length that makes it move its older ones.
export const LIVE_SPAN = 1024;
export const LIVE_MAX = 2 * LIVE_SPAN;
// Points the history keeps beyond each edge of the view: as many as the view shows, and at least
// this many, so that a scroll or a zoom of up to about a view's width finds them there.
export const MARGIN_MIN = 32;

type Point = { time: number };
// Indices of a plot's points, both ends included; empty when `from` > `to`.
type Span = { from: number; to: number };

const sizeOf = (span: Span | null) => (span ? Math.max(0, span.to - span.from + 1) : 0);

// The index of the first point at or after `time` (`after`: after it).
function search(points: readonly Point[], time: number, after: boolean): number {
  let lo = 0;
  let hi = points.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (points[mid].time < time || (after && points[mid].time === time)) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

export class SplitSeries {
  // The older points near the view, in a series made on first need.
  private history: SeriesLike | null = null;
  // The points the history holds; null when none.
  private held: Span | null = null;
  // The plot as last given (the renderer's list: it may grow in place, and is given again after).
  private points: readonly Point[] = [];
  // Index of the first point the live series holds; 0 while the plot is short.
  private split = 0;
  private readonly timeScale: TimeScaleLike | null;
  private following = false;
  private fitQueued = false;
  private removed = false;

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
  ) {
    this.timeScale = chart.timeScale?.() ?? null;
  }

  applyOptions(options: Record<string, unknown>): void {
    this.options = options;
    this.history?.applyOptions(historyOptions(options));
  }

  remove(): void {
    this.removed = true;
    const history = this.history;
    this.history = null;
    this.held = null;
    try {
      if (this.following) this.timeScale!.unsubscribeVisibleLogicalRangeChange(this.onViewMoved);
      if (history) this.chart.removeSeries(history);
    } catch {
      // a series the chart already dropped (the chart was removed first)
    }
    this.following = false;
  }

  // Whether a change from index `from` on reaches only the live series.
  livePart(from: number): boolean {
    return this.split === 0 || from >= this.split + (this.joined ? 1 : 0);
  }

  setData(points: readonly Point[]): void {
    this.points = points;
    if (points.length > LIVE_MAX) {
      this.moveTo(points.length - LIVE_SPAN, true);
      return;
    }
    this.split = 0;
    this.fitHistory(true);
    this.live.setData(points.slice());
  }

  // The points from `from` on (see livePart) as updates of the live series; `sent`: how many
  // points the plot held before.
  update(points: readonly Point[], from: number, sent: number): void {
    this.points = points;
    for (let i = from; i < points.length; i++) this.live.update(points[i], i < sent - 1);
    if (points.length - this.split > LIVE_MAX) this.moveTo(points.length - LIVE_SPAN, false);
  }

  private moveTo(split: number, fresh: boolean): void {
    this.split = split;
    this.follow();
    this.live.setData(this.points.slice(split));
    // After a move the history still holds what it held (those points did not change).
    this.fitHistory(fresh);
  }

  private follow(): void {
    if (this.following || !this.timeScale) return;
    this.timeScale.subscribeVisibleLogicalRangeChange(this.onViewMoved);
    this.following = true;
  }

  // The library tells of a moved view from inside its own work (an update, a paint): the history
  // is fitted once that work is done, before the next frame.
  private readonly onViewMoved = (): void => {
    if (this.fitQueued || this.removed) return;
    this.fitQueued = true;
    queueMicrotask(() => {
      this.fitQueued = false;
      if (this.removed) return;
      try {
        this.fitHistory(false);
      } catch {
        // a chart torn down meanwhile
      }
    });
  };

  // Sets the history to the points near the view when it lacks some the view shows (or their
  // neighbours past its edges), holds far more than it needs, or `force`.
  private fitHistory(force: boolean): void {
    const { need, take } = this.wanted();
    const covered = sizeOf(need) === 0 || (this.held !== null && this.held.from <= need.from && this.held.to >= need.to);
    if (!force && covered && sizeOf(this.held) <= 2 * (sizeOf(take) + MARGIN_MIN)) return;
    if (sizeOf(take) === 0) {
      if (this.held) this.history!.setData([]);
      this.held = null;
      return;
    }
    if (!this.history) {
      this.history = this.chart.addSeries(this.definition, historyOptions(this.options), this.pane);
      // Right under the live part, as one series would be drawn among the other plots.
      const order = this.live.seriesOrder?.();
      if (order !== undefined) this.history.setSeriesOrder?.(order);
    }
    this.history.setData(this.points.slice(take.from, take.to + 1));
    this.held = take;
  }

  // What the history must hold for the current view (`need`: the points the view shows and one
  // beyond each edge, older than the live part) and what it takes when set (`take`: those
  // widened by the margin). A line's history reaches the point its live part starts with.
  // Without a view it takes every older point.
  private wanted(): { need: Span; take: Span } {
    const last = this.split === 0 ? -1 : this.split - (this.joined ? 0 : 1);
    const view = this.view();
    if (!view) return { need: { from: 0, to: last }, take: { from: 0, to: last } };
    const margin = Math.max(view.to - view.from - 1, MARGIN_MIN);
    return {
      need: { from: view.from, to: Math.min(view.to, last) },
      take: { from: Math.max(0, view.from - margin), to: Math.min(view.to + margin, last) },
    };
  }

  // Indices of the points just before and just after the visible time range, within the plot.
  private view(): Span | null {
    const range = this.timeScale?.getVisibleRange();
    if (!range) return null;
    const from = Number(range.from);
    const to = Number(range.to);
    if (!Number.isFinite(from) || !Number.isFinite(to)) return null;
    const points = this.points;
    return { from: Math.max(0, search(points, from, false) - 1), to: Math.min(points.length - 1, search(points, to, true)) };
  }
}

// The history shows no value label or price line of its own: the live part shows the plot's.
function historyOptions(options: Record<string, unknown>): Record<string, unknown> {
  return { ...options, lastValueVisible: false, priceLineVisible: false, title: '' };
}
