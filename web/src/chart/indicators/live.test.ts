import { describe, expect, it } from 'vitest';
import type { IndicatorModules } from './loader';
import { IndicatorManager, type SourceBar } from './manager';
import { createRegistry, registry } from './registry';
import { IndicatorRenderer } from './renderer';
import { LIVE_MAX, LIVE_SPAN } from './splitSeries';
import { FakeChart, type FakeSeries } from './testing/fakeChart';
import { testContext } from './testing/fixtures';
import type { IndicatorEntry, IndicatorInstance } from './types';

// The work of every calculation: the bars handed to it, whole or from the first changed one.
function counted(entry: IndicatorEntry, work: { bars: number }): IndicatorEntry {
  return {
    ...entry,
    calculate: (bars, inputs, context) => {
      work.bars += bars.length;
      return entry.calculate(bars, inputs, context);
    },
    stream: entry.stream
      ? (inputs, context) => {
          const stream = entry.stream!(inputs, context);
          return {
            update: (bars, from) => {
              const result = stream.update(bars, from);
              // A refused update feeds nothing.
              if (result) work.bars += bars.length - from;
              return result;
            },
          };
        }
      : undefined,
  };
}

const IDS = ['sma', 'ema', 'rsi'];

function chartWith(work: { bars: number }) {
  const chart = new FakeChart();
  const modules: IndicatorModules = {
    registry: createRegistry(IDS.map((id) => counted(registry.get(id)!, work))),
    createRenderer: (c, options) => new IndicatorRenderer(c, options),
  };
  const manager = new IndicatorManager(chart, null, { loadModules: async () => modules });
  return { chart, manager };
}

const instances: IndicatorInstance[] = IDS.map((id) => ({ instanceId: id, indicatorId: id, inputs: {}, visible: true }));

// S1 bars as the chart holds them: times in ms.
function bar(i: number, wiggle = 0): SourceBar {
  const close = 1.1 + 0.004 * Math.sin(i / 60) + 0.0015 * Math.cos(i / 7.3) + wiggle;
  return { time: 1_700_000_000_000 + i * 1000, open: close - 0.0001, high: close + 0.0003, low: close - 0.0004, close };
}

const totalSent = (chart: FakeChart) => chart.created.reduce((n, s) => n + s.pointsSent, 0);

// The series of each plot: the newest points, and the history made once the plot grew long
// (the one drawn right under it).
interface PlotParts {
  live: FakeSeries;
  history: FakeSeries | undefined;
}
function plotParts(chart: FakeChart): PlotParts[] {
  const plots = chart.live().filter((s) => s.options.crosshairMarkerVisible !== false);
  const under = (s: FakeSeries): FakeSeries | undefined => {
    const order = chart.paneOrder(s.pane);
    const below = order[order.indexOf(s) - 1];
    return below && plots.includes(below) && below.options.color === s.options.color ? below : undefined;
  };
  const histories = new Set(plots.map(under));
  return plots.filter((s) => !histories.has(s)).map((live) => ({ live, history: under(live) }));
}
// What a plot shows: its history and then its newest points (a line's history ends on the point
// its newest part starts with).
function shownOf(plot: PlotParts): { time: number; value?: number }[] {
  const history = plot.history?.shown ?? [];
  const live = plot.live.shown;
  const joined = history.length > 0 && live.length > 0 && history[history.length - 1].time === live[0].time;
  return [...(joined ? history.slice(0, -1) : history), ...live];
}
const sentTo = (plot: PlotParts) => plot.live.pointsSent + (plot.history?.pointsSent ?? 0);
const setsOf = (plot: PlotParts) => plot.live.setDataCalls + (plot.history?.setDataCalls ?? 0);

// The horizontal lines of the RSI pane (drawn without a crosshair marker).
const lineSeries = (chart: FakeChart): FakeSeries[] => chart.live().filter((s) => s.options.crosshairMarkerVisible === false);

describe('live indicators', () => {
  it('calculate and send only the bars from the first changed one on each live flush', async () => {
    const work = { bars: 0 };
    const { chart, manager } = chartWith(work);
    const held = Array.from({ length: 50_000 }, (_, i) => bar(i));
    // The chart's view, as a live chart shows it: the newest 150 bars, or 150 bars from `from`.
    const view = (from = held.length - 150) => chart.view.show(held[from].time / 1000, held[from + 149].time / 1000);
    await view();
    await manager.syncConfig(instances, held, '1S', testContext);
    expect(work.bars).toBe(3 * 50_000);
    const plots = plotParts(chart);
    expect(plots).toHaveLength(3);
    // A long plot keeps its newest points in a short series of their own; on the newest bars
    // nothing older is held.
    for (const plot of plots) {
      expect(plot.live.shown).toHaveLength(LIVE_SPAN);
      expect(plot.history).toBeUndefined();
    }

    let next = held.length;
    // Flushes as a fast replay gives them: the forming bar moves, closes, and 0 to 50 follow;
    // the runs of 50s carry the newest points past what their series keeps. The view follows
    // the newest bars, then stays on older ones.
    const flushes = async (grows: number[], scrolledTo?: number) => {
      let moves = 0;
      for (const grow of grows) {
        work.bars = 0;
        const sentBefore = totalSent(chart);
        const setsBefore = chart.live().map((s) => s.setDataCalls);
        const plotSentBefore = plots.map(sentTo);
        const plotSetsBefore = plots.map(setsOf);
        held[held.length - 1] = bar(held.length - 1, 0.0002);
        for (let k = 0; k < grow; k++) held.push(bar(next++));
        await view(scrolledTo);
        await manager.applyLive(held, '1S', testContext);

        const changed = grow + 1;
        expect(work.bars, `calculated bars after ${grow} new`).toBe(3 * changed);
        const sets = plots.map((p, i) => setsOf(p) - plotSetsBefore[i]);
        const sent = plots.map((p, i) => sentTo(p) - plotSentBefore[i]);
        if (sets.every((n) => n === 0)) {
          expect(chart.live().map((s) => s.setDataCalls), 'no series is set whole').toEqual(setsBefore);
          expect(sent, `points sent per plot after ${grow} new`).toEqual([changed, changed, changed]);
          // The RSI pane's three horizontal lines reach the newest bar with one point each.
          expect(totalSent(chart) - sentBefore).toBe(3 * changed + (grow > 0 ? 3 : 0));
        } else {
          // The newest points move on: the live part is set once with the points it keeps; the
          // history, near a view that did not move, is not set.
          moves++;
          expect(sets).toEqual([1, 1, 1]);
          expect(sent).toEqual(plots.map(() => changed + LIVE_SPAN));
          for (const plot of plots) expect(plot.live.shown.length).toBe(LIVE_SPAN);
        }
      }
      return moves;
    };
    expect(await flushes([0, 1, 5, 50, 0, 2, 17, ...Array<number>(20).fill(50)])).toBe(1);
    // What the series hold is a part of the view's width, whatever the bars held.
    expect(chart.live().reduce((n, s) => n + s.shown.length, 0)).toBeLessThan(3 * LIVE_MAX + 3 * 2_000);

    // Scrolled back, the history takes the points near the view once, and keeps them.
    await view(20_000);
    plots.splice(0, 3, ...plotParts(chart));
    for (const plot of plots) expect(plot.history!.shown.length).toBeLessThan(600);
    expect(await flushes(Array<number>(25).fill(50), 20_000)).toBe(1);

    const lines = lineSeries(chart);
    expect(lines).toHaveLength(3);
    for (const line of lines) {
      expect([line.shown[0].time, line.shown[line.shown.length - 1].time]).toEqual([held[0].time / 1000, held[held.length - 1].time / 1000]);
    }

    // What the chart shows equals a fresh drawing of the same bars (which, without a view,
    // holds every point), and covers the view.
    const fresh = chartWith({ bars: 0 });
    await fresh.manager.syncConfig(instances, held, '1S', testContext);
    const want = plotParts(fresh.chart);
    plots.forEach((plot, i) => {
      const expected = new Map(shownOf(want[i]).map((p) => [p.time, p.value!]));
      const got = [...(plot.history?.shown ?? []), ...plot.live.shown];
      for (const p of got) expect(p.value, `series ${i} at ${p.time}`).toBeCloseTo(expected.get(p.time)!, 9);
      const times = new Set(got.map((p) => p.time));
      for (let k = 19_999; k <= 20_150; k++) expect(times.has(held[k].time / 1000), `series ${i} holds bar ${k}`).toBe(true);
    });
  });

  it('draws a new bar list into the series it has, as a fresh drawing would', async () => {
    const { chart, manager } = chartWith({ bars: 0 });
    const held = Array.from({ length: 5_000 }, (_, i) => bar(i));
    await manager.syncConfig(instances, held, '1S', testContext);
    const series = chart.live();
    // The oldest bars trimmed and new ones appended, as at the cap of held bars.
    const trimmed = Array.from({ length: 4_500 }, (_, i) => bar(i + 1_000));
    await manager.recomputeAll(trimmed, '1S', testContext, true);
    expect(chart.live()).toEqual(series);
    expect(chart.created).toHaveLength(series.length);
    const fresh = chartWith({ bars: 0 });
    await fresh.manager.syncConfig(instances, trimmed, '1S', testContext);
    expect(plotParts(chart).map((p) => shownOf(p))).toEqual(plotParts(fresh.chart).map((p) => shownOf(p)));
    expect(lineSeries(chart).map((s) => s.shown)).toEqual(lineSeries(fresh.chart).map((s) => s.shown));
  });

  it('calculates afresh when a bar before the newest one changed', async () => {
    const work = { bars: 0 };
    const { chart, manager } = chartWith(work);
    const held = Array.from({ length: 500 }, (_, i) => bar(i));
    await manager.syncConfig(instances, held, '1S', testContext);
    work.bars = 0;
    held[400] = bar(400, 0.001);
    held[held.length - 1] = bar(held.length - 1, 0.0002);
    await manager.applyLive(held, '1S', testContext);
    expect(work.bars).toBe(3 * 500);
    const fresh = chartWith({ bars: 0 });
    await fresh.manager.syncConfig(instances, held, '1S', testContext);
    expect(plotParts(chart).map((p) => shownOf(p).map((q) => q.value))).toEqual(plotParts(fresh.chart).map((p) => shownOf(p).map((q) => q.value)));
  });
});
