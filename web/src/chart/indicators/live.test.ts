import { describe, expect, it } from 'vitest';
import type { IndicatorModules } from './loader';
import { IndicatorManager, type SourceBar } from './manager';
import { createRegistry, registry } from './registry';
import { IndicatorRenderer } from './renderer';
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

// The plot series, and the horizontal lines of the RSI pane (drawn without a crosshair marker).
const plotSeries = (chart: FakeChart): FakeSeries[] => chart.live().filter((s) => s.options.crosshairMarkerVisible !== false);
const lineSeries = (chart: FakeChart): FakeSeries[] => chart.live().filter((s) => s.options.crosshairMarkerVisible === false);

describe('live indicators', () => {
  it('calculate and send only the bars from the first changed one on each live flush', async () => {
    const work = { bars: 0 };
    const { chart, manager } = chartWith(work);
    const held = Array.from({ length: 50_000 }, (_, i) => bar(i));
    await manager.syncConfig(instances, held, '1S', testContext);
    expect(work.bars).toBe(3 * 50_000);
    const plots = plotSeries(chart);
    expect(plots).toHaveLength(3);

    let next = held.length;
    // Flushes as a fast replay gives them: the forming bar moves, closes, and 0 to 50 follow.
    for (const grow of [0, 1, 5, 50, 0, 2, 17]) {
      work.bars = 0;
      const sentBefore = totalSent(chart);
      const setsBefore = chart.live().map((s) => s.setDataCalls);
      const updatesBefore = plots.map((s) => s.updates.length);
      held[held.length - 1] = bar(held.length - 1, 0.0002);
      for (let k = 0; k < grow; k++) held.push(bar(next++));
      await manager.applyLive(held, '1S', testContext);

      const changed = grow + 1;
      expect(work.bars, `calculated bars after ${grow} new`).toBe(3 * changed);
      expect(chart.live().map((s) => s.setDataCalls), 'no series is set whole').toEqual(setsBefore);
      expect(plots.map((s, i) => s.updates.length - updatesBefore[i]), `points sent per plot after ${grow} new`).toEqual([changed, changed, changed]);
      // The RSI pane's three horizontal lines reach the newest bar with one point each.
      expect(totalSent(chart) - sentBefore).toBe(3 * changed + (grow > 0 ? 3 : 0));
    }
    const lines = lineSeries(chart);
    expect(lines).toHaveLength(3);
    for (const line of lines) {
      expect([line.shown[0].time, line.shown[line.shown.length - 1].time]).toEqual([held[0].time / 1000, held[held.length - 1].time / 1000]);
    }

    // What the chart shows equals a fresh drawing of the same bars.
    const fresh = chartWith({ bars: 0 });
    await fresh.manager.syncConfig(instances, held, '1S', testContext);
    const want = plotSeries(fresh.chart);
    plots.forEach((series, i) => {
      const got = series.shown;
      const expected = want[i].shown;
      expect(got.length).toBe(expected.length);
      expect(got.map((p) => p.time)).toEqual(expected.map((p) => p.time));
      got.forEach((p, k) => expect(p.value, `series ${i} point ${k}`).toBeCloseTo(expected[k].value!, 9));
    });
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
    expect(plotSeries(chart).map((s) => s.shown.map((p) => p.value))).toEqual(
      plotSeries(fresh.chart).map((s) => s.shown.map((p) => p.value)),
    );
  });
});
