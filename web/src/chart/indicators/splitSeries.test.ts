import { describe, expect, it } from 'vitest';
import { IndicatorRenderer } from './renderer';
import { LIVE_MAX, LIVE_SPAN, MARGIN_MIN } from './splitSeries';
import { FakeChart, type FakeSeries } from './testing/fakeChart';
import { fixtureBars } from './testing/fixtures';
import type { IndicatorEntry, PlotPoint, PlotStyle } from './types';

const bars = fixtureBars(LIVE_MAX + 600);
const valueAt = (i: number, shift = 0) => 50 + 10 * Math.sin(i / 9) + shift;
const plotOf = (length: number): PlotPoint[] => bars.slice(0, length).map((b, i) => ({ time: b.time, value: valueAt(i) }));

const entry = (style: PlotStyle, color = '#123456'): IndicatorEntry => ({
  id: 'split',
  group: 'standard',
  name: 'Split',
  category: 'Momentum',
  defaultInputs: {},
  inputs: [],
  plots: [{ id: 'p', style, color }],
  calculate: () => ({ plots: {} }),
});

function draw(renderer: IndicatorRenderer, style: PlotStyle, plot: PlotPoint[], reuse: boolean, changedFrom?: number, color?: string) {
  renderer.render(entry(style, color), { plots: { p: plot } }, bars.slice(0, plot.length), { inputs: {}, reuseSeries: reuse, changedFrom });
}

// The plot as drawn: the history (when any) and the newest points; a line's history ends on the
// point its newest part starts with.
function drawn(chart: FakeChart): { history: FakeSeries | undefined; live: FakeSeries; points: { time: number; value?: number }[] } {
  const [first, second] = chart.paneOrder(1).filter((s) => !s.removed);
  const [history, live] = second ? [first, second] : [undefined, first];
  const old = history?.shown ?? [];
  const joined = old.length > 0 && old[old.length - 1].time === live.shown[0]?.time;
  return { history, live, points: [...(joined ? old.slice(0, -1) : old), ...live.shown] };
}

const pointsOf = (plot: PlotPoint[]) => plot.map((p) => ({ time: p.time, value: p.value }));

describe('a long plot drawn as its history and its newest points', () => {
  it('keeps a short plot in one series', () => {
    const chart = new FakeChart();
    draw(new IndicatorRenderer(chart), 'line', plotOf(LIVE_MAX), false);
    expect(chart.live()).toHaveLength(1);
    expect(drawn(chart).points).toEqual(pointsOf(plotOf(LIVE_MAX)));
  });

  it.each([
    // A line runs through the point where its parts meet; markers and columns are drawn once.
    ['line', 1],
    ['stepline', 1],
    ['stepline_diamond', 1],
    ['circles', 0],
    ['histogram', 0],
    ['columns', 0],
  ] as const)('%s: the parts share %i point and show the whole plot', (style, shared) => {
    const chart = new FakeChart();
    const plot = plotOf(LIVE_MAX + 1);
    draw(new IndicatorRenderer(chart), style, plot, false);
    const { history, live, points } = drawn(chart);
    expect(live.shown).toHaveLength(LIVE_SPAN);
    expect(history!.shown).toHaveLength(plot.length - LIVE_SPAN + shared);
    expect(points).toEqual(pointsOf(plot));
    // The history looks like the plot but leaves its value label and price line to the newest part.
    expect(history!.type).toBe(live.type);
    expect(history!.options).toEqual({ ...live.options, lastValueVisible: false, priceLineVisible: false, title: '' });
  });

  it('sends live points to the newest part, moves them to the history past the limit, and sets both again for an older change', () => {
    const chart = new FakeChart();
    const renderer = new IndicatorRenderer(chart);
    let plot = plotOf(LIVE_MAX + 1);
    draw(renderer, 'line', plot, false);
    const { history, live } = drawn(chart);
    const sets = () => [history!.setDataCalls, live.setDataCalls];

    // Growing bar by bar: updates of the newest part only, until it outgrows its limit.
    for (let length = plot.length + 1; length <= bars.length; length++) {
      const before = sets();
      const updates = live.updates.length;
      plot = plotOf(length);
      draw(renderer, 'line', plot, true);
      const moved = live.shown.length === LIVE_SPAN;
      expect(sets(), `sets at ${length}`).toEqual(moved ? [before[0] + 1, before[1] + 1] : before);
      if (!moved) expect(live.updates.length - updates).toBe(1);
    }
    expect(live.shown.length).toBeLessThanOrEqual(LIVE_MAX);
    expect(drawn(chart).points).toEqual(pointsOf(plot));

    // A change inside the newest part, made in place as a kept calculation does, goes out as
    // updates from the change on; one that reaches the history (the shared point too) sets both.
    const changeFrom = (from: number, shift: number) => {
      for (let i = from; i < plot.length; i++) plot[i] = { time: plot[i].time, value: valueAt(i, shift) };
      draw(renderer, 'line', plot, true, from);
    };
    const before = sets();
    const updates = live.updates.length;
    changeFrom(plot.length - 2, 1);
    expect(sets()).toEqual(before);
    expect(live.updates.length - updates).toBe(2);
    expect(drawn(chart).points).toEqual(pointsOf(plot));
    changeFrom(plot.length - live.shown.length, 2);
    expect(sets()).toEqual([before[0] + 1, before[1] + 1]);
    expect(drawn(chart).points).toEqual(pointsOf(plot));

    // A list short again empties the history.
    const short = plotOf(100);
    draw(renderer, 'line', short, true);
    expect(history!.shown).toEqual([]);
    expect(drawn(chart).points).toEqual(pointsOf(short));
  });

  it('draws the history right under its newest part, restyles both, and removes both', () => {
    const chart = new FakeChart();
    const renderer = new IndicatorRenderer(chart);
    const two = (style: PlotStyle, plot: PlotPoint[], reuse: boolean, colors = ['#111111', '#222222']) =>
      renderer.render(
        { ...entry(style), plots: [{ id: 'a', style, color: colors[0] }, { id: 'b', style, color: colors[1] }] },
        { plots: { a: plot, b: plot } },
        bars.slice(0, plot.length),
        { inputs: {}, reuseSeries: reuse },
      );
    two('line', plotOf(100), false);
    const [a, b] = chart.paneOrder(1);
    two('line', plotOf(LIVE_MAX + 1), true);
    const order = chart.paneOrder(1);
    expect(order).toHaveLength(4);
    expect([order[1], order[3]]).toEqual([a, b]);
    expect([order[0].options.color, order[2].options.color]).toEqual(['#111111', '#222222']);

    two('line', plotOf(LIVE_MAX + 1), true, ['#333333', '#222222']);
    expect(order[0].options).toMatchObject({ color: '#333333', lastValueVisible: false });
    expect(a.options.color).toBe('#333333');

    renderer.clear();
    expect(chart.live()).toEqual([]);
  });
});

describe('a long plot with the chart view: the history holds only the points near it', () => {
  const LONG = 10_000;
  const many = fixtureBars(LONG + 2_100);
  const longPlot = (length: number, shift = 0): PlotPoint[] => many.slice(0, length).map((b, i) => ({ time: b.time, value: valueAt(i, shift) }));
  const render = (renderer: IndicatorRenderer, style: PlotStyle, plot: PlotPoint[], reuse: boolean, changedFrom?: number) =>
    renderer.render(entry(style), { plots: { p: plot } }, many.slice(0, plot.length), { inputs: {}, reuseSeries: reuse, changedFrom });
  // The view from point `from` to point `to` of the plot (beyond its ends: times past them).
  const timeAt = (i: number) => many[0].time + i * 60;
  const show = (chart: FakeChart, from: number, to: number) => chart.view.show(timeAt(from), timeAt(to));

  // The run of plot points a part holds, checked point by point; null when it holds none.
  function runOf(series: FakeSeries | undefined, plot: PlotPoint[]): [number, number] | null {
    const shown = series?.shown ?? [];
    if (shown.length === 0) return null;
    const first = plot.findIndex((p) => p.time === shown[0].time);
    expect(first).toBeGreaterThanOrEqual(0);
    expect(shown).toEqual(pointsOf(plot.slice(first, first + shown.length)));
    return [first, first + shown.length - 1];
  }

  // Every point the view shows and one beyond each edge is held, by one part only (a line's
  // point at the split by both); the newest points are the live part's. Answers the history's run.
  function expectCovers(chart: FakeChart, plot: PlotPoint[], from: number, to: number, joined: boolean): [number, number] | null {
    const parts = chart.paneOrder(1).filter((s) => !s.removed);
    const live = parts[parts.length - 1];
    const history = parts.length > 1 ? parts[0] : undefined;
    const liveRun = runOf(live, plot)!;
    expect(liveRun[1]).toBe(plot.length - 1);
    const historyRun = runOf(history, plot);
    if (historyRun) expect(historyRun[1]).toBeLessThanOrEqual(liveRun[0] - (joined ? 0 : 1));
    for (let i = Math.max(0, from - 1); i <= Math.min(plot.length - 1, to + 1); i++) {
      const inLive = i >= liveRun[0];
      const inHistory = historyRun !== null && i >= historyRun[0] && i <= historyRun[1];
      expect(inLive || inHistory, `point ${i} held`).toBe(true);
    }
    // A line that crosses the split runs through the point both parts hold.
    if (joined && from < liveRun[0] && to + 1 >= liveRun[0]) expect(historyRun?.[1]).toBe(liveRun[0]);
    return historyRun;
  }

  const split = LONG - LIVE_SPAN;
  // Views moved as a user scrolls and zooms (150 points wide unless zoomed); `set`: whether the
  // history is set again for the move; `run`: what it holds after it. The history takes the view,
  // one point beyond each edge and a margin of the view's width (at least MARGIN_MIN) each side,
  // up to the split ('split': the point a line's live part starts with, the one before for columns).
  type Run = [number, number | 'split'] | null;
  const moves: { name: string; from: number; to: number; set: boolean; run: Run }[] = [
    { name: 'on the newest bars', from: LONG - 150, to: LONG - 1, set: false, run: null },
    { name: 'back into the live part', from: split + 124, to: split + 273, set: false, run: null },
    { name: 'across the split', from: split - 76, to: split + 73, set: true, run: [split - 227, 'split'] },
    { name: 'a little further back, within the margin', from: split - 176, to: split - 27, set: false, run: [split - 227, 'split'] },
    { name: 'far back', from: 3_000, to: 3_149, set: true, run: [2_849, 3_300] },
    { name: 'a small scroll', from: 3_050, to: 3_199, set: false, run: [2_849, 3_300] },
    { name: 'zoomed out by two', from: 2_975, to: 3_274, set: false, run: [2_849, 3_300] },
    { name: 'zoomed out by three', from: 2_900, to: 3_349, set: true, run: [2_449, 3_800] },
    { name: 'zoomed out to every bar', from: 0, to: LONG - 1, set: true, run: [0, 'split'] },
    { name: 'zoomed in again', from: 6_000, to: 6_099, set: true, run: [5_899, 6_200] },
    { name: 'before the first point', from: -300, to: -151, set: true, run: [0, MARGIN_MIN] },
    { name: 'over the first point', from: -50, to: 99, set: true, run: [0, 199] },
    { name: 'past the newest bar', from: LONG + 50, to: LONG + 199, set: true, run: null },
  ];

  it.each(['line', 'histogram'] as const)('%s: follows the view through scrolls and zooms', async (style) => {
    const joined = style === 'line';
    const chart = new FakeChart();
    const renderer = new IndicatorRenderer(chart);
    const plot = longPlot(LONG);
    await show(chart, moves[0].from, moves[0].to);
    render(renderer, style, plot, false);
    const historySets = () => chart.created.slice(1).reduce((n, s) => n + s.setDataCalls, 0);
    let sets = historySets();
    for (const move of moves) {
      await show(chart, move.from, move.to);
      const run = expectCovers(chart, plot, move.from, move.to, joined);
      expect(historySets() - sets, move.name).toBe(move.set ? 1 : 0);
      sets = historySets();
      const want = move.run && [move.run[0], move.run[1] === 'split' ? split - (joined ? 0 : 1) : move.run[1]];
      expect(run, move.name).toEqual(want);
    }
  });

  it('keeps the history as it is while live points arrive, on the newest bars or scrolled back', async () => {
    const chart = new FakeChart();
    const renderer = new IndicatorRenderer(chart);
    const plot = longPlot(LONG);
    await show(chart, LONG - 150, LONG - 1);
    render(renderer, 'line', plot, false);
    // The plot grown in place by one point, as a kept calculation gives it, with the view on the
    // newest bars or where it is.
    const grow = async (until: number, view?: [number, number]) => {
      while (plot.length < until) {
        plot.push({ time: many[plot.length].time, value: valueAt(plot.length) });
        render(renderer, 'line', plot, true, plot.length - 1);
        const [from, to] = view ?? [plot.length - 150, plot.length - 1];
        await show(chart, from, to);
        if (plot.length % 100 === 0) expectCovers(chart, plot, from, to, true);
      }
    };
    // On the newest bars the history holds nothing: each live point is one update, and a move
    // sets the live part alone.
    await grow(LONG + 1_200);
    const live = chart.paneOrder(1).at(-1)!;
    expect(chart.paneOrder(1).slice(0, -1).every((s) => s.shown.length === 0)).toBe(true);
    expect(live.setDataCalls).toBe(2);
    expect(live.pointsSent).toBe(LIVE_SPAN + 1_200 + LIVE_SPAN);

    // Scrolled back, the history holds the view and keeps it while the newest points move on.
    await show(chart, 4_000, 4_150);
    const history = chart.paneOrder(1)[0];
    const held = history.setDataCalls;
    await grow(LONG + 2_100, [4_000, 4_150]);
    expect(live.setDataCalls).toBe(3);
    expectCovers(chart, plot, 4_000, 4_150, true);
    expect(history.setDataCalls).toBe(held);
  });

  it('sets both parts afresh for a new list and leaves no stale points; removing the plot lets go of the view', async () => {
    const chart = new FakeChart();
    const renderer = new IndicatorRenderer(chart);
    await show(chart, 5_000, 5_150);
    render(renderer, 'line', longPlot(LONG), false);
    expectCovers(chart, longPlot(LONG), 5_000, 5_150, true);
    // A new list with other values and its oldest points gone (as after a trim): every held
    // point is the new list's.
    const trimmed = many.slice(300, LONG + 300).map((b, i) => ({ time: b.time, value: valueAt(i + 300, 3) }));
    render(renderer, 'line', trimmed, true);
    expectCovers(chart, trimmed, 4_700, 4_850, true);
    // A short list empties the history.
    const short = longPlot(500);
    render(renderer, 'line', short, true);
    const [history, live] = chart.paneOrder(1);
    expect(history.shown).toEqual([]);
    expect(live.shown).toEqual(pointsOf(short));

    render(renderer, 'line', longPlot(LONG), true);
    expect(chart.view.handlers.size).toBe(1);
    // A move told just before the plot goes is not acted on after it.
    chart.view.range = { from: timeAt(100), to: timeAt(250) };
    for (const handler of chart.view.handlers) handler();
    renderer.clear();
    await Promise.resolve();
    expect(chart.live()).toEqual([]);
    expect(chart.view.handlers.size).toBe(0);
  });
});
