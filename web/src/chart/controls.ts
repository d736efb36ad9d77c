// The pure rules behind the chart's controls: favourite timeframes, the toolbar's grouping, the
// drawer's height limits, the deck's density, and the legend's OHLC readout.
import type { OhlcBar } from './bars';
import { type StorageLike, readKey, writeKey } from '../shared/storage';
import { TIMEFRAMES, type Timeframe, type TimeframeUnit, isTimeframe, timeframeIndex, timeframeUnit } from './timeframes';

export const FAVORITES_KEY = 'zelk.chart.favoriteTimeframes.v1';
export const DRAWER_HEIGHT_KEY = 'zelk.chart.drawerHeightPx.v1';
export const DEFAULT_FAVORITES: Timeframe[] = ['M1', 'M5', 'M15', 'H1', 'H4', 'D1'];
export const DRAWER_DEFAULT_PX = 276;
export const DRAWER_MIN_PX = 140;
export const TOOLBAR_HEIGHT_PX = 38;

const inOrder = (list: Iterable<Timeframe>): Timeframe[] =>
  [...new Set(list)].sort((a, b) => timeframeIndex(a) - timeframeIndex(b));

// A non-array, or an array holding anything but texts, gives the default; unknown names are
// dropped, duplicates removed, and the list follows the timeframe order.
export function parseFavorites(text: string | null): Timeframe[] {
  if (text === null) return [...DEFAULT_FAVORITES];
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return [...DEFAULT_FAVORITES];
  }
  if (!Array.isArray(value) || value.some((v) => typeof v !== 'string')) return [...DEFAULT_FAVORITES];
  return inOrder(value.filter(isTimeframe));
}

export function readFavorites(storage: StorageLike | null): Timeframe[] {
  return parseFavorites(readKey(storage, FAVORITES_KEY));
}

export function toggleFavorite(list: readonly Timeframe[], tf: Timeframe): Timeframe[] {
  return list.includes(tf) ? list.filter((t) => t !== tf) : inOrder([...list, tf]);
}

export function writeFavorites(storage: StorageLike | null, list: readonly Timeframe[]): void {
  writeKey(storage, FAVORITES_KEY, JSON.stringify(list));
}

// Toolbar groups: the favourites by unit (days count with hours), then the current timeframe in
// a group of its own when it is not a favourite.
export function toolbarGroups(favorites: readonly Timeframe[], current: string): Timeframe[][] {
  const groupOf = (tf: Timeframe): TimeframeUnit => (timeframeUnit(tf) === 'days' ? 'hours' : timeframeUnit(tf));
  const groups: Timeframe[][] = [];
  let last: TimeframeUnit | null = null;
  for (const tf of inOrder(favorites)) {
    const unit = groupOf(tf);
    if (unit !== last) groups.push([]);
    groups[groups.length - 1].push(tf);
    last = unit;
  }
  if (isTimeframe(current) && !favorites.includes(current)) groups.push([current]);
  return groups;
}

// The timeframe menu's sections: one per unit, in order.
export function menuSections(): { unit: TimeframeUnit; items: Timeframe[] }[] {
  const sections: { unit: TimeframeUnit; items: Timeframe[] }[] = [];
  for (const tf of TIMEFRAMES) {
    const unit = timeframeUnit(tf);
    if (sections.length === 0 || sections[sections.length - 1].unit !== unit) sections.push({ unit, items: [] });
    sections[sections.length - 1].items.push(tf);
  }
  return sections;
}

// ---- deck ----

export type DeckDensity = 'full' | 'compact' | 'tight';

export function deckDensity(width: number): DeckDensity {
  if (width >= 1880) return 'full';
  if (width >= 1550) return 'compact';
  return 'tight';
}

export function deckBarHeight(density: DeckDensity): number {
  return density === 'tight' ? 84 : 48;
}

export function speedControlWidth(density: DeckDensity, width: number): number {
  const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
  if (density === 'tight') return 220;
  if (density === 'compact') return clamp(148 + 0.7 * (width - 1550), 148, 280);
  return clamp(166 + 0.4 * (width - 1880), 166, 300);
}

export function drawerMaxHeight(windowHeight: number, barHeight: number, ribbonOpen: boolean): number {
  return Math.max(DRAWER_MIN_PX, windowHeight - TOOLBAR_HEIGHT_PX - barHeight - (ribbonOpen ? 64 : 0) - 120);
}

export function clampDrawerHeight(height: number, max: number): number {
  return Math.min(Math.max(DRAWER_MIN_PX, max), Math.max(DRAWER_MIN_PX, height));
}

export function readDrawerHeight(storage: StorageLike | null): number {
  const text = readKey(storage, DRAWER_HEIGHT_KEY);
  const n = text === null || text.trim() === '' ? Number.NaN : Number(text);
  return Number.isFinite(n) ? n : DRAWER_DEFAULT_PX;
}

// ---- legend ----

export interface OhlcReadout {
  open: string;
  high: string;
  low: string;
  close: string;
  change: string;
  up: boolean;
}

// Values at the chart's precision; the change in pips ("+12.0p") when the pip size is known,
// else in price, then the percentage of the open ("(+0.11%)", "--" for an open of 0).
export function ohlcReadout(bar: OhlcBar | null, precision: number, pipSize: number): OhlcReadout {
  if (!bar) return { open: '--', high: '--', low: '--', close: '--', change: '--', up: true };
  const up = bar.close >= bar.open;
  const sign = up ? '+' : '-';
  const diff = Math.abs(bar.close - bar.open);
  const amount = pipSize > 0 ? `${(diff / pipSize).toFixed(1)}p` : diff.toFixed(precision);
  const percent = bar.open === 0 ? '--' : `${sign}${Math.abs(((bar.close - bar.open) / bar.open) * 100).toFixed(2)}%`;
  return {
    open: bar.open.toFixed(precision),
    high: bar.high.toFixed(precision),
    low: bar.low.toFixed(precision),
    close: bar.close.toFixed(precision),
    change: `${sign}${amount} (${percent})`,
    up,
  };
}
