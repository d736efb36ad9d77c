import { describe, expect, it, vi } from 'vitest';
import type { ChartBar, FutureTimes } from '../../layers';
import { BarListCache, createChartCoords, createFallbackCoords, defaultFormatTime, drawingCoordsOf, RateLimitedLog } from './coords';
import { fakeChart, fakeSeries } from './testing';

const T = 1_700_000_000; // seconds
// M1 bars with a break after the third: x = 0, 10, 20, (gap bar 30), 40, 50.
const rawBars: ChartBar[] = [
  { time: T * 1000, open: 1, high: 2, low: 0.5, close: 1.5 },
  { time: (T + 60) * 1000, open: 1, high: 2, low: 0.5, close: 1.5 },
  { time: (T + 120) * 1000, open: 1, high: 2, low: 0.5, close: 1.5 },
  { time: (T + 180) * 1000, open: 1, high: 1, low: 1, close: 1, gap: true },
  { time: (T + 600) * 1000, open: 1, high: 2, low: 0.5, close: 1.5 },
  { time: (T + 660) * 1000, open: 1, high: 2, low: 0.5, close: 1.7 },
];
const chartTimes = rawBars.map((b) => b.time / 1000);

function coords(future: FutureTimes | null = null) {
  const bars = new BarListCache().get(rawBars);
  return createChartCoords({ chart: fakeChart({ times: chartTimes }), series: fakeSeries(2, 0, 600, { minMove: 0.001 }), bars, timeframeMs: 60_000, future });
}

describe('ChartCoords', () => {
  it.each([
    ['inside a bar, by the fraction passed', T + 30, 5],
    ['inside a bar before a break (duration capped at the timeframe)', T + 150, 25],
    ['in a break after a bar has ended: the next bar', T + 300, 40],
    ['before the first bar, by the timeframe length', T - 120, -20],
    ['beyond the last bar, by its duration', T + 750, 65],
  ])('timeToX %s', (_name, t, x) => {
    expect(coords().timeToX(t)).toBeCloseTo(x, 9);
  });

  it.each([
    [5, T + 30],
    [25, T + 150],
    [35, T + 180], // between a bar's end and the next bar: the bar's end
    [-20, T - 120],
    [65, T + 750],
  ])('xToTime(%d) inverts it', (x, t) => {
    expect(coords().xToTime(x)).toBeCloseTo(t, 9);
  });

  it('finds the nearest bar and counts bar indices inside and beyond the data', () => {
    const c = coords();
    expect(c.bars).toHaveLength(5);
    expect(c.barAt(T + 95)?.time).toBe(T + 120);
    expect(c.barAt(T - 1000)?.time).toBe(T);
    expect(c.timeToBarIndex(T + 130)).toBe(2);
    expect(c.timeToBarIndex(T + 660 + 59)).toBe(4);
    // beyond the data with the median of the gaps (60 s)
    expect(c.timeToBarIndex(T + 660 + 180)).toBe(7);
    expect(c.barIndexToTime(7)).toBe(T + 840);
    expect(c.timeToBarIndex(T - 60)).toBe(-1);
    expect(c.barIndexToTime(3)).toBe(T + 600);
  });

  it('counts beyond the data with the future axis when given', () => {
    const future: FutureTimes = {
      slotsBetween: (a, b) => Math.round((b - a) / 120_000),
      timeAfter: (t, n) => t + n * 120_000,
      timeBefore: (t, n) => t - n * 120_000,
    };
    const c = coords(future);
    expect(c.timeToBarIndex(T + 660 + 240)).toBe(6);
    expect(c.barIndexToTime(6)).toBe(T + 900);
  });

  it('reads the pip size and the scale mode, with defaults', () => {
    expect(coords().pipSize).toBe(0.001);
    const c = createChartCoords({ chart: fakeChart({ times: [] }), series: fakeSeries(2, 0, 600, { log: true }), bars: [], timeframeMs: 60_000 });
    expect(c.pipSize).toBe(0.01);
    expect(c.isLog).toBe(true);
  });

  it('formats times with the chart formatter, else day, month, year and time in UTC', () => {
    const t = Date.UTC(2024, 2, 5, 10, 30, 15) / 1000;
    expect(defaultFormatTime(t, { timeVisible: true, secondsVisible: false })).toBe("5 Mar '24   10:30");
    expect(defaultFormatTime(t, { timeVisible: true, secondsVisible: true })).toBe("5 Mar '24   10:30:15");
    expect(defaultFormatTime(t, { timeVisible: false, secondsVisible: false })).toBe("5 Mar '24");
    const c = createChartCoords({ chart: fakeChart({ times: [], timeFormatter: (s) => `t${s}` }), series: fakeSeries(2, 0), bars: [], timeframeMs: 60_000 });
    expect(c.formatTime(12)).toBe('t12');
  });
});

describe('bar list cache', () => {
  it('drops gap bars and rebuilds only when count, ends or last close change', () => {
    const cache = new BarListCache();
    const first = cache.get(rawBars);
    expect(first.map((b) => b.time)).toEqual([T, T + 60, T + 120, T + 600, T + 660]);
    // a new array with the same key keeps the list
    expect(cache.get(rawBars.map((b) => ({ ...b })))).toBe(first);
    const moved = rawBars.map((b) => ({ ...b }));
    moved[moved.length - 1].close = 1.8;
    const second = cache.get(moved);
    expect(second).not.toBe(first);
    expect(second[second.length - 1].close).toBe(1.8);
  });
});

describe('fallback coordinates', () => {
  it('uses the time scale, else a line through the visible range', () => {
    const fb = createFallbackCoords(fakeChart({ times: chartTimes }), fakeSeries(2, 0), new RateLimitedLog(() => {}));
    expect(fb.msToX((T + 60) * 1000)).toBe(10);
    // not a data time: between the visible range's ends (T at 0, T+660 at 50)
    expect(fb.msToX((T + 330) * 1000)).toBeCloseTo(25, 9);
    expect(fb.xToMs(12)).toBe((T + 60) * 1000);
    expect(fb.xToMs(500)).toBeCloseTo((T + 6600) * 1000, 3);
    expect(fb.priceToY(1)).toBe(300);
  });

  it('falls back to the pane edges, or to the left edge and one bar spacing per second', () => {
    const scale = (right: number | null) => ({
      timeScale: () => ({
        timeToCoordinate: () => null,
        coordinateToTime: (x: number) => (x === 0 ? T : x === 1000 ? right : null),
        logicalToCoordinate: (l: number) => l * 8,
        coordinateToLogical: (x: number) => x / 8,
        getVisibleRange: () => null,
        getVisibleLogicalRange: () => null,
        width: () => 1000,
        options: () => ({}),
      }),
      options: () => ({}),
    });
    const log = new RateLimitedLog(() => {});
    const edges = createFallbackCoords(scale(T + 2000), null, log);
    expect(edges.msToX((T + 1000) * 1000)).toBeCloseTo(500, 9);
    const leftOnly = createFallbackCoords(scale(null), null, log);
    expect(leftOnly.msToX((T + 2) * 1000)).toBeCloseTo(16, 9);
    expect(leftOnly.xToMs(4)).toBeCloseTo((T + 0.5) * 1000, 6);
  });

  it('writes each failure at most once per 5 s', () => {
    const log = vi.fn();
    let now = 1_000;
    const chart = fakeChart({ times: chartTimes });
    chart.throwOnTime = true;
    const fb = createFallbackCoords(chart, null, new RateLimitedLog(log, () => now));
    expect(fb.msToX(T * 1000)).toBeNull();
    expect(fb.msToX(T * 1000)).toBeNull();
    now += 4_999;
    fb.msToX(T * 1000);
    expect(log.mock.calls.map((c) => c[0])).toEqual(['drawing coord: msToX threw']);
    now += 1;
    fb.msToX(T * 1000);
    fb.xToMs(3);
    expect(fb.yToPrice(3)).toBeNull();
    expect(log.mock.calls.map((c) => c[0])).toEqual([
      'drawing coord: msToX threw',
      'drawing coord: msToX threw',
      'drawing coord: xToMs threw',
      'drawing coord: missing coordinateToPrice on price source',
    ]);
  });

  it('gives the controller ms coordinates from ChartCoords or the fallback', () => {
    const dc = drawingCoordsOf(coords(), null, 60_000)!;
    expect(dc.timeToX((T + 30) * 1000)).toBeCloseTo(5, 9);
    expect(dc.xToTime(5)).toBeCloseTo((T + 30) * 1000, 6);
    expect(dc.barIndexOf((T + 130) * 1000)).toBe(2);
    expect(dc.barTimeOf(3)).toBe((T + 600) * 1000);
    expect(dc.barAt((T + 601) * 1000)?.close).toBe(1.5);
    const fb = createFallbackCoords(fakeChart({ times: chartTimes }), fakeSeries(2, 0), new RateLimitedLog(() => {}));
    const viaFallback = drawingCoordsOf(null, fb, 60_000)!;
    expect(viaFallback.timeToX((T + 60) * 1000)).toBe(10);
    expect(viaFallback.barAt(0)).toBeNull();
    expect(drawingCoordsOf(null, null, 60_000)).toBeNull();
  });
});
