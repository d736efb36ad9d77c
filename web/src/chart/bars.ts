// The chart's bar arithmetic, free of the chart library: reading `BarPoint`s from the native
// side, the price precision of a page, joining an older page onto the held bars, merging queued
// live updates and applying them. Paging and the live merge never hold a bar twice: every join
// keeps the held list strictly increasing in time.
import type { ChartBar } from './layers';

export const PAGE_SIZE = 5000;
export const BAR_CAP = 50_000;
export const PAGING_TRIGGER_INDEX = 10;

export interface BarPoint {
  t_msc: number;
  o: number;
  h: number;
  l: number;
  c: number;
  gap?: boolean;
}

// One "sim://bar-update" as the bar source delivers it.
export interface BarUpdate {
  timeframe: string;
  bars: ChartBar[];
  forming: ChartBar | null;
}

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

// A native bar, or null when it carries no usable time or price (it is then left out).
export function toChartBar(raw: unknown): ChartBar | null {
  if (!raw || typeof raw !== 'object') return null;
  const p = raw as Record<string, unknown>;
  const t = typeof p.t_msc === 'bigint' ? Number(p.t_msc) : p.t_msc;
  if (!finite(t) || !finite(p.o) || !finite(p.h) || !finite(p.l) || !finite(p.c)) return null;
  const bar: ChartBar = { time: t, open: p.o, high: p.h, low: p.l, close: p.c };
  if (p.gap === true) bar.gap = true;
  return bar;
}

// Bars in strictly increasing time: sorted, and of two bars with one time the later one kept.
export function normalizeBars(raw: readonly unknown[]): ChartBar[] {
  const bars: ChartBar[] = [];
  for (const item of raw) {
    const bar = toChartBar(item);
    if (bar) bars.push(bar);
  }
  let sorted = true;
  for (let i = 1; i < bars.length; i++) {
    if (bars[i].time <= bars[i - 1].time) {
      sorted = false;
      break;
    }
  }
  if (sorted) return bars;
  const byTime = new Map<number, ChartBar>();
  for (const bar of bars) byTime.set(bar.time, bar);
  return [...byTime.values()].sort((a, b) => a.time - b.time);
}

// Decimals of a number's shortest decimal text; numbers written with an exponent do not count.
function decimalsOf(value: number): number {
  const text = String(value);
  if (text.includes('e') || text.includes('E')) return 0;
  const dot = text.indexOf('.');
  return dot < 0 ? 0 : text.length - dot - 1;
}

export interface PriceFormat {
  precision: number;
  minMove: number;
}

export const EMPTY_PRICE_FORMAT: PriceFormat = { precision: 5, minMove: 0.00001 };

// The largest number of decimals written in any price of the page, held between 2 and 8.
export function pricePrecision(bars: readonly ChartBar[]): PriceFormat {
  if (bars.length === 0) return EMPTY_PRICE_FORMAT;
  let most = 0;
  for (const bar of bars) {
    most = Math.max(most, decimalsOf(bar.open), decimalsOf(bar.high), decimalsOf(bar.low), decimalsOf(bar.close));
    if (most >= 8) break;
  }
  const precision = Math.min(8, Math.max(2, most));
  return { precision, minMove: Number((10 ** -precision).toFixed(precision)) };
}

// ---- paging ----

export interface OlderPageRequest {
  to_msc: number;
  before_msc: number;
  limit: number;
}

// The request for the page before the oldest held bar, or null when paging has to stop (no
// bars, or the cap reached). The limit never lets the held count pass the cap.
export function olderPageRequest(held: readonly ChartBar[]): OlderPageRequest | null {
  if (held.length === 0 || held.length >= BAR_CAP) return null;
  const oldest = held[0].time;
  return { to_msc: oldest - 1, before_msc: oldest, limit: Math.min(PAGE_SIZE, BAR_CAP - held.length) };
}

// The held bars with an older page in front: only page bars strictly older than the oldest held
// one join, so a page that overlaps the held bars shows none of them twice.
export function prependPage(held: readonly ChartBar[], page: readonly ChartBar[]): ChartBar[] {
  if (held.length === 0) return [...page];
  const oldest = held[0].time;
  let end = page.length;
  while (end > 0 && page[end - 1].time >= oldest) end--;
  const joined = page.slice(0, end);
  for (const bar of held) joined.push(bar);
  return joined;
}

// ---- live updates ----

// Merges the queued updates of one timeframe into one: bars keyed by open time, a later update's
// bar replacing an earlier one; the forming bar of the last update that carried one stays the
// forming bar while it is still the entry for its time, and comes after the sorted bars.
export function mergeUpdates(queue: readonly BarUpdate[], timeframe: string): BarUpdate | null {
  const byTime = new Map<number, ChartBar>();
  let forming: ChartBar | null = null;
  let any = false;
  for (const update of queue) {
    if (update.timeframe !== timeframe) continue;
    any = true;
    for (const bar of update.bars) byTime.set(bar.time, bar);
    if (update.forming) {
      byTime.set(update.forming.time, update.forming);
      forming = update.forming;
    }
  }
  if (!any) return null;
  if (forming && byTime.get(forming.time) !== forming) forming = null;
  if (forming) byTime.delete(forming.time);
  const bars = [...byTime.values()].sort((a, b) => a.time - b.time);
  // The forming bar is the newest of the update; closed bars after it cannot be (an engine
  // never closes a bar newer than the one still forming), but a stale one is dropped here.
  return { timeframe, bars, forming };
}

export interface LiveApplyResult {
  // Bars to push to the series one by one, in order (when `trimmed` is false).
  pushed: ChartBar[];
  skipped: number;
  // The held list passed the cap and was cut to the newest bars: set the whole series again.
  trimmed: boolean;
}

// Applies a merged update to the held bars in place: older than the newest held bar is skipped,
// the same time replaces it, newer appends. Past the cap the oldest bars go, down to `keep`: one
// page below the cap, so that a fast replay resets the whole series once per page of new bars
// rather than on every frame.
export function applyLiveUpdate(held: ChartBar[], update: BarUpdate, cap = BAR_CAP, keep = BAR_CAP - PAGE_SIZE): LiveApplyResult {
  const incoming = update.forming ? [...update.bars, update.forming] : update.bars;
  const pushed: ChartBar[] = [];
  let skipped = 0;
  for (const bar of incoming) {
    const last = held.length > 0 ? held[held.length - 1] : null;
    if (last && bar.time < last.time) {
      skipped++;
      continue;
    }
    if (last && bar.time === last.time) held[held.length - 1] = bar;
    else held.push(bar);
    pushed.push(bar);
  }
  let trimmed = false;
  if (held.length > cap) {
    held.splice(0, held.length - Math.min(keep, cap));
    trimmed = true;
  }
  return { pushed, skipped, trimmed };
}

export interface OhlcBar {
  open: number;
  high: number;
  low: number;
  close: number;
}

export function sameOhlc(a: OhlcBar | null, b: OhlcBar | null): boolean {
  if (a === null || b === null) return a === b;
  return a.open === b.open && a.high === b.high && a.low === b.low && a.close === b.close;
}

// The newest real candle (gap slots carry no prices worth showing).
export function lastOhlc(bars: readonly ChartBar[]): OhlcBar | null {
  for (let i = bars.length - 1; i >= 0; i--) {
    const b = bars[i];
    if (!b.gap) return { open: b.open, high: b.high, low: b.low, close: b.close };
  }
  return null;
}
