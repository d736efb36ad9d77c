import { describe, expect, it } from 'vitest';
import { isMissingSymbolData } from './errors';
import { registry, SOURCES, type Steps, sourceValue, streamOf } from './registry';
import { barsFromCloses, fixtureBars, testContext } from './testing/fixtures';
import type { IndicatorBar, IndicatorResult } from './types';

const CATEGORIES = ['Moving Averages', 'Momentum', 'Volatility', 'Trend', 'Oscillators', 'Channels & Bands'];

describe('indicator registry', () => {
  it('has well-formed entries with unique ids', () => {
    const ids = new Set<string>();
    for (const entry of registry.entries) {
      expect(ids.has(entry.id), entry.id).toBe(false);
      ids.add(entry.id);
      expect(CATEGORIES).toContain(entry.category);
      expect(entry.group).toBe('standard');
      expect(entry.name.length).toBeGreaterThan(0);
      expect(entry.plots.length).toBeGreaterThan(0);
      // Every input has a default, and the defaults are exactly the described inputs.
      expect(Object.keys(entry.defaultInputs)).toEqual(entry.inputs.map((i) => i.id));
      for (const input of entry.inputs) if (input.type === 'source') expect(input.options).toEqual([...SOURCES]);
      expect(registry.get(entry.id)).toBe(entry);
    }
    // No entry reads volume, which a bid-only replay never has.
    expect(registry.entries.some((e) => e.category === 'Volume')).toBe(false);
  });

  it.each(registry.entries.filter((e) => e.id !== 'correlation').map((e) => [e.id, e] as const))(
    '%s calculates one point per bar with a NaN-free tail',
    (_id, entry) => {
      const bars = fixtureBars(200);
      const result = entry.calculate(bars, { ...entry.defaultInputs }, testContext);
      for (const plot of entry.plots) {
        const points = result.plots[plot.id];
        expect(points, plot.id).toHaveLength(bars.length);
        expect(points.map((p) => p.time)).toEqual(bars.map((b) => b.time));
        const first = points.findIndex((p) => p.value !== null);
        expect(first, plot.id).toBeGreaterThanOrEqual(0);
        expect(first, plot.id).toBeLessThan(100);
        for (const p of points.slice(first)) expect(Number.isFinite(p.value), `${plot.id} at ${p.time}`).toBe(true);
      }
    },
  );

  it('matches hand-computed figures', () => {
    const closes = (id: string, values: number[], inputs: Record<string, unknown>, plot: string, spread = 0) =>
      registry
        .get(id)!
        .calculate(barsFromCloses(values, spread), { ...registry.get(id)!.defaultInputs, ...inputs }, testContext)
        .plots[plot].map((p) => (p.value === null ? null : Math.round(p.value * 1e6) / 1e6));

    expect(closes('sma', [1, 2, 3, 4, 5], { length: 3 }, 'ma')).toEqual([null, null, 2, 3, 4]);
    // Weights 1, 2, 3 over the last three closes: 14 / 6, then 26 / 6.
    expect(closes('wma', [1, 2, 3, 6], { length: 3 }, 'ma')).toEqual([null, null, 2.333333, 4.333333]);
    // Wilder's RSI(2): gains 1, 1 then a loss of 1 averages to 1/2 against 1/2.
    expect(closes('rsi', [1, 2, 3, 2], { length: 2 }, 'rsi')).toEqual([null, null, 100, 50]);
    expect(closes('roc', [1, 2, 4], { length: 2 }, 'roc')).toEqual([null, null, 300]);
    // Highest high 3.5, lowest low 0.5, close 3: (3.5 - 3) / 3 is a sixth from the top.
    expect(closes('willr', [1, 2, 3, 2.5], { length: 3 }, 'r', 0.5)).toEqual([null, null, -16.666667, -50]);
    expect(closes('dc', [1, 2, 3, 2.5], { length: 3 }, 'upper', 0.5)).toEqual([null, null, 3.5, 3.5]);
    expect(closes('dc', [1, 2, 3, 2.5], { length: 3 }, 'lower', 0.5)).toEqual([null, null, 0.5, 1.5]);
  });

  it('reads each source of a bar', () => {
    const bar = { time: 0, open: 1, high: 4, low: 0, close: 3, volume: 0 };
    expect(SOURCES.map((s) => sourceValue(bar, s))).toEqual([3, 1, 4, 0, 0, 2, 7 / 3, 2]);
    expect(sourceValue(bar, 'nonsense')).toBe(3);
  });

  it('survives hand-edited inputs', () => {
    const entry = registry.get('sma')!;
    const result = entry.calculate(fixtureBars(30), { length: 'abc', source: 42 }, testContext);
    expect(result.plots.ma.filter((p) => p.value !== null)).toHaveLength(11);
  });

  it('answers the missing-symbol-data error for the correlation entry', () => {
    const entry = registry.get('correlation')!;
    let caught: unknown;
    try {
      entry.calculate(fixtureBars(50), entry.defaultInputs, testContext);
    } catch (error) {
      caught = error;
    }
    expect(isMissingSymbolData(caught)).toBe(true);
  });

  // Live bars as the chart feeds them: a forming bar that moves several times, closes, and new
  // bars after it, one or many at a time.
  function liveSequence(count: number): { bars: IndicatorBar[]; from: number }[] {
    const final = fixtureBars(count);
    const steps: { bars: IndicatorBar[]; from: number }[] = [];
    let held = final.slice(0, count - 40);
    steps.push({ bars: held, from: 0 });
    let i = held.length;
    while (i < count) {
      const grow = Math.min(count - i, [1, 0, 3, 0, 12][steps.length % 5]);
      const next = held.slice();
      // The newest held bar moves before it closes: a wick and a different close.
      const last = next[next.length - 1];
      next[next.length - 1] = { ...last, high: last.high + 0.0003, close: last.close + 0.0001 };
      const from = next.length - 1;
      for (let k = 0; k < grow; k++) next.push(final[i++]);
      if (grow > 0) next[from] = final[from];
      steps.push({ bars: next, from });
      held = next;
    }
    return steps;
  }

  const plotValues = (result: IndicatorResult) =>
    Object.fromEntries(Object.entries(result.plots).map(([id, points]) => [id, points.map((p) => [p.time, p.value, p.color ?? null])]));

  it.each(registry.entries.filter((e) => e.id !== 'correlation').map((e) => [e.id, e] as const))(
    '%s kept live gives the points of a fresh calculation after every update',
    (_id, entry) => {
      const stream = entry.stream!(entry.defaultInputs, testContext);
      for (const { bars, from } of liveSequence(160)) {
        const live = stream.update(bars, from);
        expect(live, `update from ${from}`).not.toBeNull();
        const fresh = entry.calculate(bars, entry.defaultInputs, testContext);
        const a = plotValues(live!);
        const b = plotValues(fresh);
        expect(Object.keys(a)).toEqual(Object.keys(b));
        for (const id of Object.keys(b)) {
          expect(a[id].length, id).toBe(b[id].length);
          a[id].forEach(([time, value, color], k) => {
            const [t, v, c] = b[id][k];
            expect([time, color, value === null], `${id}[${k}] after update from ${from}`).toEqual([t, c, v === null]);
            if (value !== null) expect(value as number, `${id}[${k}]`).toBeCloseTo(v as number, 9);
          });
        }
      }
    },
  );

  it('feeds a kept calculation only the bars from the first that changed, and starts over for an older change', () => {
    let fed = 0;
    let replaced = 0;
    let opened = 0;
    const open = (): Steps => {
      opened++;
      return {
        result: { plots: {} },
        step: (_bar, replace) => {
          fed++;
          if (replace) replaced++;
          return true;
        },
      };
    };
    const stream = streamOf(open);
    const bars = fixtureBars(100);
    expect(stream.update(bars.slice(0, 90), 0)).not.toBeNull();
    expect([opened, fed, replaced]).toEqual([1, 90, 0]);
    // The newest bar again and five new ones: six bars fed, the first of them in place.
    expect(stream.update(bars.slice(0, 95), 89)).not.toBeNull();
    expect([opened, fed, replaced]).toEqual([1, 96, 1]);
    // Only new bars.
    expect(stream.update(bars, 95)).not.toBeNull();
    expect([opened, fed, replaced]).toEqual([1, 101, 1]);
    // A change before the newest bar cannot be fed: the caller is told to start over.
    expect(stream.update(bars, 97)).toBeNull();
    expect(stream.update(bars, 0)).not.toBeNull();
    expect([opened, fed]).toEqual([2, 201]);
  });
});
