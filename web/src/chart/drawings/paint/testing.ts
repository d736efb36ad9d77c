// Test doubles for the painter: a chart and series with linear conversions, and a 2D context
// that records what is drawn.
import type { ChartLike, SeriesLike } from './coords';

export interface FakeChartOptions {
  // Times (seconds) of the chart's data points, gap bars included, in logical order.
  times: number[];
  spacing?: number;
  x0?: number;
  width?: number;
  timeFormatter?: (t: number) => string;
  fontFamily?: string;
  timeVisible?: boolean;
  secondsVisible?: boolean;
}

export function fakeChart(o: FakeChartOptions): ChartLike & { throwOnTime?: boolean } {
  const spacing = o.spacing ?? 10;
  const x0 = o.x0 ?? 0;
  const width = o.width ?? 1000;
  const chart = {
    throwOnTime: false,
    timeScale: () => ({
      timeToCoordinate: (t: number) => {
        if (chart.throwOnTime) throw new Error('boom');
        const i = o.times.indexOf(t);
        return i < 0 ? null : x0 + i * spacing;
      },
      coordinateToTime: (x: number) => {
        if (chart.throwOnTime) throw new Error('boom');
        const i = Math.round((x - x0) / spacing);
        return i >= 0 && i < o.times.length ? o.times[i] : null;
      },
      logicalToCoordinate: (l: number) => x0 + l * spacing,
      coordinateToLogical: (x: number) => (x - x0) / spacing,
      getVisibleRange: () => (o.times.length ? { from: o.times[0], to: o.times[o.times.length - 1] } : null),
      getVisibleLogicalRange: () => ({ from: 0, to: Math.max(0, o.times.length - 1) }),
      width: () => width,
      options: () => ({ timeVisible: o.timeVisible ?? true, secondsVisible: o.secondsVisible ?? false }),
    }),
    options: () => ({
      localization: o.timeFormatter ? { timeFormatter: o.timeFormatter } : {},
      layout: { fontFamily: o.fontFamily ?? 'Test Sans' },
    }),
  };
  return chart;
}

// Prices from `top` (y 0) to `bottom` (y `height`), linear (or logarithmic with `log`).
export function fakeSeries(top: number, bottom: number, height = 600, opts: { minMove?: number; log?: boolean; format?: (p: number) => string } = {}): SeriesLike {
  const f = opts.log ? Math.log : (v: number) => v;
  const inv = opts.log ? Math.exp : (v: number) => v;
  return {
    priceToCoordinate: (p: number) => ((f(top) - f(p)) / (f(top) - f(bottom))) * height,
    coordinateToPrice: (y: number) => inv(f(top) - (y / height) * (f(top) - f(bottom))),
    options: () => ({ priceFormat: opts.minMove === undefined ? {} : { minMove: opts.minMove } }),
    priceScale: () => ({ options: () => ({ mode: opts.log ? 1 : 0 }) }),
    priceFormatter: opts.format ? () => ({ format: opts.format! }) : undefined,
  };
}

export interface Call {
  name: string;
  args: unknown[];
}

// A context whose methods record their calls and whose properties remember their values.
export function recordingContext(): { ctx: CanvasRenderingContext2D; calls: Call[] } {
  const calls: Call[] = [];
  const state: Record<string, unknown> = { globalAlpha: 1 };
  const ctx = new Proxy(
    {},
    {
      get(_t, prop: string) {
        if (prop in state) return state[prop];
        return (...args: unknown[]) => {
          calls.push({ name: prop, args });
          if (prop === 'measureText') return { width: String(args[0]).length * 6 };
          return undefined;
        };
      },
      set(_t, prop: string, value: unknown) {
        state[prop] = value;
        calls.push({ name: `=${prop}`, args: [value] });
        return true;
      },
    },
  ) as unknown as CanvasRenderingContext2D;
  return { ctx, calls };
}
