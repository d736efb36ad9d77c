import { describe, expect, it } from 'vitest';
import { IndicatorRenderer } from './renderer';
import { LIVE_MAX, LIVE_SPAN } from './splitSeries';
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
