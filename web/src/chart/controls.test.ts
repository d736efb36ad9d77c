import { describe, expect, it } from 'vitest';
import { MemoryStorage } from '../shared/testing/memoryStorage';
import {
  DEFAULT_FAVORITES,
  clampDrawerHeight,
  deckDensity,
  drawerMaxHeight,
  ohlcReadout,
  parseFavorites,
  readDrawerHeight,
  speedControlWidth,
  toggleFavorite,
  toolbarGroups,
} from './controls';
import { createChartSnapshotStore } from './snapshotStore';
import { sizingDraft } from './SizingField';
import { shortLabel } from './timeframes';

describe('favourite timeframes', () => {
  it.each([
    ['["H4", "M1", "X9"]', ['M1', 'H4']],
    ['5', DEFAULT_FAVORITES],
    ['["M1", 3]', DEFAULT_FAVORITES],
    ['not json', DEFAULT_FAVORITES],
    ['["D1", "D1", "S5"]', ['S5', 'D1']],
    ['[]', []],
  ])('%s reads as %j', (text, expected) => {
    expect(parseFavorites(text)).toEqual(expected);
  });

  it('toggles one name and keeps the timeframe order', () => {
    expect(toggleFavorite(['M1', 'H4'], 'M5')).toEqual(['M1', 'M5', 'H4']);
    expect(toggleFavorite(['M1', 'H4'], 'M1')).toEqual(['H4']);
  });

  it('groups by unit with days among the hours, and appends a non-favourite current one', () => {
    expect(toolbarGroups(DEFAULT_FAVORITES, 'M1')).toEqual([['M1', 'M5', 'M15'], ['H1', 'H4', 'D1']]);
    expect(toolbarGroups(DEFAULT_FAVORITES, 'M3').at(-1)).toEqual(['M3']);
    expect(shortLabel('M3')).toBe('m3');
    expect(shortLabel('MN1')).toBe('MN1');
  });
});

describe('deck and drawer', () => {
  it.each([
    [1880, 'full'],
    [1879, 'compact'],
    [1550, 'compact'],
    [1549, 'tight'],
  ])('a deck %i px wide is %s', (width, density) => {
    expect(deckDensity(width)).toBe(density);
  });

  it('sizes the speed control by density', () => {
    expect(speedControlWidth('tight', 1000)).toBe(220);
    expect(speedControlWidth('compact', 1600)).toBe(183);
    expect(speedControlWidth('compact', 1870)).toBe(280);
    expect(speedControlWidth('full', 1880)).toBe(166);
    expect(speedControlWidth('full', 3000)).toBe(300);
  });

  it('keeps the drawer between 140 px and what the window leaves', () => {
    const max = drawerMaxHeight(900, 48, true);
    expect(max).toBe(900 - 38 - 48 - 64 - 120);
    expect(clampDrawerHeight(5000, max)).toBe(max);
    expect(clampDrawerHeight(20, max)).toBe(140);
    expect(drawerMaxHeight(200, 84, false)).toBe(140);
    expect(readDrawerHeight(new MemoryStorage({ 'zelk.chart.drawerHeightPx.v1': 'tall' }))).toBe(276);
    expect(readDrawerHeight(new MemoryStorage({ 'zelk.chart.drawerHeightPx.v1': '310' }))).toBe(310);
  });
});

describe('OHLC readout', () => {
  it('shows pips and the percentage of the open', () => {
    const r = ohlcReadout({ open: 1.1, high: 1.1015, low: 1.0995, close: 1.1012 }, 5, 0.0001);
    expect([r.open, r.high, r.low, r.close]).toEqual(['1.10000', '1.10150', '1.09950', '1.10120']);
    expect(r.change).toBe('+12.0p (+0.11%)');
    expect(r.up).toBe(true);
  });

  it('falls back to the price change without a pip size, and shows "--" without a bar or open', () => {
    expect(ohlcReadout({ open: 2, high: 2, low: 1.5, close: 1.5 }, 2, 0).change).toBe('-0.50 (-25.00%)');
    expect(ohlcReadout({ open: 0, high: 1, low: 0, close: 1 }, 2, 0).change).toBe('+1.00 (--)');
    expect(ohlcReadout(null, 5, 0.0001)).toMatchObject({ open: '--', close: '--', change: '--' });
  });
});

describe('page stores', () => {
  it('stores the last bar only when it changed', () => {
    const store = createChartSnapshotStore();
    let writes = 0;
    store.subscribe(() => writes++);
    store.getState().setLastBar(null);
    store.getState().setLastBar({ open: 1, high: 2, low: 0, close: 1 });
    store.getState().setLastBar({ open: 1, high: 2, low: 0, close: 1 });
    store.getState().setLastBar({ open: 1, high: 2, low: 0, close: 1.5 });
    expect(writes).toBe(2);
    store.getState().reset();
    expect(store.getState()).toMatchObject({ snapshot: null, lastBar: null });
  });
});

describe('size field', () => {
  it.each([
    ['0.25', '0.25'],
    ['12.', '12.'],
    ['', ''],
    ['1.2.3', null],
    ['-1', null],
    ['1e3', null],
  ])('%j types as %j', (text, draft) => {
    expect(sizingDraft(text)).toBe(draft);
  });
});
