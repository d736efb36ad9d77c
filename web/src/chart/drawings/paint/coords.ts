// The drawing layer's coordinate adapter: times (seconds) and prices to pane pixels and back,
// with times inside a bar interpolated by the fraction of the bar already passed and times off
// either end of the data extrapolated, so drawings keep their place beyond the loaded bars.
import type { ChartBar, FutureTimes } from '../../layers';
import { upperBound } from '../../search';
import type { Bar, DrawingCoords } from '../controller';

const DAY_MS = 86_400_000;

// The parts of the chart library's chart and series objects the adapter uses.
export interface TimeScaleLike {
  timeToCoordinate(time: number): number | null;
  coordinateToTime(x: number): unknown;
  logicalToCoordinate(logical: number): number | null;
  coordinateToLogical(x: number): number | null;
  getVisibleRange(): { from: unknown; to: unknown } | null;
  getVisibleLogicalRange(): { from: number; to: number } | null;
  width(): number;
  options(): { timeVisible?: boolean; secondsVisible?: boolean };
}

export interface ChartLike {
  timeScale(): TimeScaleLike;
  options(): { localization?: { timeFormatter?: (time: number) => string; locale?: string }; layout?: { fontFamily?: string } };
}

export interface SeriesLike {
  priceToCoordinate(price: number): number | null;
  coordinateToPrice(y: number): number | null;
  options(): { priceFormat?: { minMove?: number } };
  priceScale(): { options(): { mode?: number } };
  priceFormatter?(): { format(price: number): string };
}

// A bar as the drawings see it: open time in seconds, no gap bars.
export interface CoordBar {
  time: number;
  open: number;
  high: number;
  low: number;
  close: number;
  volume?: number;
}

export interface ChartCoords {
  priceToY(price: number): number | null;
  yToPrice(y: number): number | null;
  readonly isLog: boolean;
  // Seconds (fractional) to x and back.
  timeToX(seconds: number): number | null;
  xToTime(x: number): number | null;
  barAt(seconds: number): CoordBar | null;
  timeToBarIndex(seconds: number): number;
  barIndexToTime(index: number): number;
  readonly bars: readonly CoordBar[];
  readonly pipSize: number;
  formatTime(seconds: number): string;
  visibleTimeRange(): { from: number; to: number } | null;
  // Reads the options that may change between frames (scale mode, minimum move, time format).
  refresh(): void;
}

const LOG_MODE = 1;
const MONTHS_FALLBACK = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

const finiteOrNull = (v: number | null | undefined): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const two = (n: number) => String(n).padStart(2, '0');

// The chart view's bars without gap bars, in seconds; the list is rebuilt only when its count,
// its ends or the last close changed (a live replay hands a new array every tick).
export class BarListCache {
  private key = '';
  private list: CoordBar[] = [];

  get(raw: readonly ChartBar[]): readonly CoordBar[] {
    const n = raw.length;
    const key = n === 0 ? '0' : `${n}|${raw[0].time}|${raw[n - 1].time}|${raw[n - 1].close}`;
    if (key !== this.key) {
      this.key = key;
      const list: CoordBar[] = [];
      for (const b of raw) {
        if (b.gap) continue;
        const bar: CoordBar = { time: b.time / 1000, open: b.open, high: b.high, low: b.low, close: b.close };
        const volume = (b as { volume?: unknown }).volume;
        if (typeof volume === 'number' && Number.isFinite(volume)) bar.volume = volume;
        list.push(bar);
      }
      this.list = list;
    }
    return this.list;
  }
}

function median(values: number[]): number {
  const s = values.slice().sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

function monthName(month: number, locale: string | undefined): string {
  try {
    return new Date(Date.UTC(2000, month, 1)).toLocaleString(locale || 'en-US', { month: 'short', timeZone: 'UTC' });
  } catch {
    return MONTHS_FALLBACK[month];
  }
}

// "5 Mar '24   10:30" in UTC (seconds added when the scale shows them).
export function defaultFormatTime(seconds: number, opts: { timeVisible: boolean; secondsVisible: boolean; locale?: string }): string {
  const d = new Date(seconds * 1000);
  let text = `${d.getUTCDate()} ${monthName(d.getUTCMonth(), opts.locale)} '${two(d.getUTCFullYear() % 100)}`;
  if (opts.timeVisible) {
    text += `   ${two(d.getUTCHours())}:${two(d.getUTCMinutes())}`;
    if (opts.secondsVisible) text += `:${two(d.getUTCSeconds())}`;
  }
  return text;
}

export interface ChartCoordsInput {
  chart: ChartLike;
  series: SeriesLike;
  bars: readonly CoordBar[];
  timeframeMs: number;
  future?: FutureTimes | null;
}

class ChartCoordsImpl implements ChartCoords {
  readonly bars: readonly CoordBar[];
  isLog = false;
  pipSize = 0.01;
  private readonly tfSec: number;
  private readonly chart: ChartLike;
  private readonly series: SeriesLike;
  private readonly future: FutureTimes | null;
  private readonly gapSec: number;
  private timeVisible = true;
  private secondsVisible = false;
  private formatter: ((time: number) => string) | null = null;
  private locale: string | undefined;

  constructor(input: ChartCoordsInput) {
    this.chart = input.chart;
    this.series = input.series;
    this.bars = input.bars;
    this.tfSec = input.timeframeMs > 0 ? input.timeframeMs / 1000 : DAY_MS / 1000;
    this.future = input.future ?? null;
    const b = this.bars;
    const gaps: number[] = [];
    for (let i = Math.max(1, b.length - 50); i < b.length; i += 1) gaps.push(b[i].time - b[i - 1].time);
    this.gapSec = gaps.length > 0 ? median(gaps) : 86_400;
    this.refresh();
  }

  refresh(): void {
    try {
      this.isLog = this.series.priceScale().options().mode === LOG_MODE;
    } catch {
      this.isLog = false;
    }
    try {
      const minMove = this.series.options().priceFormat?.minMove;
      this.pipSize = typeof minMove === 'number' && minMove > 0 && Number.isFinite(minMove) ? minMove : 0.01;
    } catch {
      this.pipSize = 0.01;
    }
    try {
      const o = this.chart.timeScale().options();
      this.timeVisible = o.timeVisible !== false;
      this.secondsVisible = o.secondsVisible === true;
      const loc = this.chart.options().localization;
      this.formatter = typeof loc?.timeFormatter === 'function' ? loc.timeFormatter : null;
      this.locale = loc?.locale;
    } catch {
      this.formatter = null;
    }
  }

  priceToY(price: number): number | null {
    return finiteOrNull(this.series.priceToCoordinate(price));
  }

  yToPrice(y: number): number | null {
    return finiteOrNull(this.series.coordinateToPrice(y));
  }

  // A bar's duration in seconds: the gap to the next bar capped at the timeframe length; the
  // last bar lasts the timeframe length.
  private duration(i: number): number {
    const b = this.bars;
    if (i + 1 < b.length) return Math.min(b[i + 1].time - b[i].time, this.tfSec);
    if (this.tfSec > 0) return this.tfSec;
    if (i > 0) return b[i].time - b[i - 1].time;
    return DAY_MS / 1000;
  }

  private spacing(): number | null {
    const ts = this.chart.timeScale();
    const a = finiteOrNull(ts.logicalToCoordinate(0));
    const b = finiteOrNull(ts.logicalToCoordinate(1));
    return a === null || b === null ? null : b - a;
  }

  private barX(i: number): number | null {
    return finiteOrNull(this.chart.timeScale().timeToCoordinate(this.bars[i].time));
  }

  timeToX(t: number): number | null {
    if (!Number.isFinite(t)) return null;
    const b = this.bars;
    const n = b.length;
    if (n === 0) return finiteOrNull(this.chart.timeScale().timeToCoordinate(t));
    if (t < b[0].time) {
      const x0 = this.barX(0);
      const sp = this.spacing();
      return x0 === null || sp === null ? null : x0 - ((b[0].time - t) / this.tfSec) * sp;
    }
    const i = upperBound(b, t, (bar) => bar.time) - 1;
    const dur = this.duration(i);
    const offset = t - b[i].time;
    if (i === n - 1 || offset < dur) {
      const xi = this.barX(i);
      const sp = this.spacing();
      if (xi === null || sp === null) return null;
      return xi + (dur > 0 ? offset / dur : 0) * sp;
    }
    // Between a short bar's end and the next bar (a break in trading): the scale's own answer,
    // else the next bar's place.
    const own = finiteOrNull(this.chart.timeScale().timeToCoordinate(t));
    return own ?? this.barX(i + 1);
  }

  xToTime(x: number): number | null {
    if (!Number.isFinite(x)) return null;
    const b = this.bars;
    const n = b.length;
    const sp = this.spacing();
    if (n === 0 || sp === null || sp <= 0) return null;
    const x0 = this.barX(0);
    if (x0 === null) return null;
    if (x < x0) return b[0].time - ((x0 - x) / sp) * this.tfSec;
    // Bars' x grow with their index: find the last bar at or left of x.
    let lo = 0;
    let hi = n - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      const xm = this.barX(mid);
      if (xm !== null && xm <= x) lo = mid;
      else hi = mid - 1;
    }
    const xi = this.barX(lo);
    if (xi === null) return null;
    const frac = (x - xi) / sp;
    const dur = this.duration(lo);
    if (lo === n - 1) return b[lo].time + frac * dur;
    return b[lo].time + Math.min(frac, 1) * dur;
  }

  barAt(t: number): CoordBar | null {
    const b = this.bars;
    if (b.length === 0 || !Number.isFinite(t)) return null;
    const i = upperBound(b, t, (bar) => bar.time);
    if (i === 0) return b[0];
    if (i === b.length) return b[b.length - 1];
    return t - b[i - 1].time <= b[i].time - t ? b[i - 1] : b[i];
  }

  timeToBarIndex(t: number): number {
    const b = this.bars;
    const n = b.length;
    if (n === 0) return Math.floor(t / this.gapSec);
    if (t < b[0].time) return -Math.ceil((b[0].time - t) / this.tfSec);
    const last = b[n - 1].time;
    if (t < last + this.duration(n - 1) || t <= last) return upperBound(b, t, (bar) => bar.time) - 1;
    if (this.future) return n - 1 + this.future.slotsBetween(last * 1000, t * 1000);
    return n - 1 + Math.floor((t - last) / this.gapSec);
  }

  barIndexToTime(index: number): number {
    const b = this.bars;
    const n = b.length;
    if (n === 0) return index * this.gapSec;
    const i = Math.round(index);
    if (i < 0) return b[0].time + i * this.tfSec;
    if (i < n) return b[i].time;
    const last = b[n - 1].time;
    if (this.future) return this.future.timeAfter(last * 1000, i - (n - 1)) / 1000;
    return last + (i - (n - 1)) * this.gapSec;
  }

  formatTime(seconds: number): string {
    if (this.formatter) {
      try {
        return this.formatter(seconds);
      } catch {
        // fall through to the built-in form
      }
    }
    return defaultFormatTime(seconds, { timeVisible: this.timeVisible, secondsVisible: this.secondsVisible, locale: this.locale });
  }

  visibleTimeRange(): { from: number; to: number } | null {
    const r = this.chart.timeScale().getVisibleRange();
    if (!r) return null;
    const from = Number(r.from);
    const to = Number(r.to);
    return Number.isFinite(from) && Number.isFinite(to) ? { from, to } : null;
  }
}

export function createChartCoords(input: ChartCoordsInput): ChartCoords {
  return new ChartCoordsImpl(input);
}

// ---- fallback adapter (before a ChartCoords exists) ----

export interface FallbackCoords {
  msToX(ms: number): number | null;
  xToMs(x: number): number | null;
  priceToY(price: number): number | null;
  yToPrice(y: number): number | null;
}

const LOG_INTERVAL_MS = 5_000;

// Writes each message at most once per 5 s.
export class RateLimitedLog {
  private readonly last = new Map<string, number>();
  constructor(
    private readonly log: (message: string) => void,
    private readonly clock: () => number = () => Date.now(),
  ) {}

  write(message: string): void {
    const now = this.clock();
    const last = this.last.get(message);
    if (last !== undefined && now - last < LOG_INTERVAL_MS) return;
    this.last.set(message, now);
    this.log(message);
  }
}

// Time scale conversion straight from the library, else a straight line through two known
// (time, x) pairs of the visible range, the visible logical range or the pane's edges.
export function createFallbackCoords(chart: ChartLike, series: SeriesLike | null, log: RateLimitedLog): FallbackCoords {
  const pairs = (): [number, number][] => {
    const ts = chart.timeScale();
    const found: [number, number][] = [];
    const add = (t: unknown, x: number | null) => {
      const sec = Number(t);
      if (t === null || t === undefined || !Number.isFinite(sec) || x === null || !Number.isFinite(x)) return;
      if (found.some(([s]) => s === sec)) return;
      found.push([sec, x]);
    };
    const vr = ts.getVisibleRange();
    if (vr) {
      add(vr.from, ts.timeToCoordinate(Number(vr.from)));
      add(vr.to, ts.timeToCoordinate(Number(vr.to)));
    }
    if (found.length < 2) {
      const lr = ts.getVisibleLogicalRange();
      if (lr) {
        for (const l of [lr.from, lr.to]) {
          const x = ts.logicalToCoordinate(l);
          if (x !== null) add(ts.coordinateToTime(x), x);
        }
      }
    }
    if (found.length < 2) {
      const w = ts.width();
      const left = ts.coordinateToTime(0);
      const right = ts.coordinateToTime(w);
      add(left, 0);
      add(right, w);
      // Only the left edge has a time: that time and the next second, one bar spacing further.
      if (found.length === 1 && left !== null && left !== undefined && (right === null || right === undefined)) {
        const a = ts.logicalToCoordinate(0);
        const b = ts.logicalToCoordinate(1);
        const sp = a !== null && b !== null ? b - a : null;
        if (sp !== null && sp > 0) add(Number(left) + 1, sp);
      }
    }
    return found.slice(0, 2);
  };
  const guarded = <T>(name: string, f: () => T | null): T | null => {
    try {
      return f();
    } catch {
      log.write(`drawing coord: ${name} threw`);
      return null;
    }
  };
  const priceFn = (name: 'priceToY' | 'yToPrice', method: 'priceToCoordinate' | 'coordinateToPrice', v: number): number | null => {
    if (!series || typeof series[method] !== 'function') {
      log.write(`drawing coord: missing ${method} on price source`);
      return null;
    }
    return guarded(name, () => finiteOrNull(series[method](v)));
  };
  return {
    msToX: (ms) =>
      guarded('msToX', () => {
        const own = finiteOrNull(chart.timeScale().timeToCoordinate(ms / 1000));
        if (own !== null) return own;
        const p = pairs();
        if (p.length < 2) return null;
        const [[t0, x0], [t1, x1]] = p;
        return x0 + ((ms / 1000 - t0) / (t1 - t0)) * (x1 - x0);
      }),
    xToMs: (x) =>
      guarded('xToMs', () => {
        const own = chart.timeScale().coordinateToTime(x);
        const sec = Number(own);
        if (own !== null && own !== undefined && Number.isFinite(sec)) return sec * 1000;
        const p = pairs();
        if (p.length < 2 || p[1][1] === p[0][1]) return null;
        const [[t0, x0], [t1, x1]] = p;
        return (t0 + ((x - x0) / (x1 - x0)) * (t1 - t0)) * 1000;
      }),
    priceToY: (price) => priceFn('priceToY', 'priceToCoordinate', price),
    yToPrice: (y) => priceFn('yToPrice', 'coordinateToPrice', y),
  };
}

// The chart's conversions with times in ms, as the drawings keep them (the chart counts seconds).
export function msCoordsOf(coords: ChartCoords): Pick<DrawingCoords, 'timeToX' | 'xToTime' | 'priceToY' | 'yToPrice'> {
  return {
    timeToX: (ms) => coords.timeToX(ms / 1000),
    xToTime: (x) => {
      const s = coords.xToTime(x);
      return s === null ? null : s * 1000;
    },
    priceToY: (p) => coords.priceToY(p),
    yToPrice: (y) => coords.yToPrice(y),
  };
}

// The controller's coordinates (times in ms) from the chart's ChartCoords, else from the
// fallback adapter (bar indices then counted with the timeframe length).
export function drawingCoordsOf(coords: ChartCoords | null, fallback: FallbackCoords | null, timeframeMs: number): DrawingCoords | null {
  if (coords) {
    return {
      ...msCoordsOf(coords),
      barIndexOf: (ms) => coords.timeToBarIndex(ms / 1000),
      barTimeOf: (i) => coords.barIndexToTime(i) * 1000,
      barAt: (ms): Bar | null => coords.barAt(ms / 1000),
    };
  }
  if (!fallback) return null;
  const len = timeframeMs > 0 ? timeframeMs : DAY_MS;
  return {
    timeToX: (ms) => fallback.msToX(ms),
    xToTime: (x) => fallback.xToMs(x),
    priceToY: (p) => fallback.priceToY(p),
    yToPrice: (y) => fallback.yToPrice(y),
    barIndexOf: (ms) => Math.floor(ms / len),
    barTimeOf: (i) => i * len,
    barAt: () => null,
  };
}
