import { describe, expect, it } from 'vitest';
import { FIB_LEVELS } from './catalogue';
import { labelTextColor, parseColor, toHex6 } from './color';
import {
  angleRow,
  areaFill,
  dateRangeRow,
  fibExtensionPrice,
  fibLevelLabel,
  fibRetracementPrice,
  lineBarsRow,
  linePriceRow,
  priceRangeRow,
  shownLevels,
  smoothFreehand,
  timeSpan,
  volumeText,
} from './figures';

describe('Fibonacci levels', () => {
  it.each([
    [0, false, 1.2],
    [0.5, false, 1.15],
    [1, false, 1.1],
    [0, true, 1.1],
    [1, true, 1.2],
    [1.618, false, 1.2 - 0.1618],
  ])('a retracement from 1.1000 up to 1.2000 puts level %d (reverse %s) at %d', (c, reverse, price) => {
    expect(fibRetracementPrice(c, 1.1, 1.2, { reverse })).toBeCloseTo(price, 10);
  });

  it('interpolates on the log scale only with positive prices', () => {
    expect(fibRetracementPrice(0.5, 100, 400, { logScale: true })).toBeCloseTo(200, 9);
    expect(fibRetracementPrice(0.5, -1, 3, { logScale: true })).toBeCloseTo(1, 12);
  });

  it('lays the move from A to B from C for an extension', () => {
    expect(fibExtensionPrice(1, 1.1, 1.2, 1.15)).toBeCloseTo(1.25, 12);
    expect(fibExtensionPrice(0.618, 1.1, 1.2, 1.15, { reverse: true })).toBeCloseTo(1.15 - 0.0618, 12);
    expect(fibExtensionPrice(1, 100, 200, 150, { logScale: true })).toBeCloseTo(300, 9);
  });

  it('shows the eleven default levels in coefficient order and labels them', () => {
    const shown = shownLevels(FIB_LEVELS);
    expect(shown.map((l) => l.coeff)).toEqual([0, 0.236, 0.382, 0.5, 0.618, 0.786, 1, 1.618, 2.618, 3.618, 4.236]);
    expect(fibLevelLabel(0.618, 1.13820001, 0.00001)).toBe('0.618 (1.13820)');
    expect(fibLevelLabel(0.618, 1.1382, 0.0001, { asPercents: true, showPrices: false })).toBe('61.80%');
    expect(fibLevelLabel(1 / 3, 1.1, 0.0001, { showPrices: false })).toBe('0.3333');
  });
});

describe('statistics texts', () => {
  it('reads a price range from 100 to 95 with pip size 0.01 as the worked example', () => {
    expect(priceRangeRow(100, 95, 0.01)).toBe('\u22125.00 (\u22125.00%) \u2212500');
    expect(linePriceRow(100, 95, 0.01)).toBe('\u22125.00 (\u22125.00%), \u2212500');
  });

  it.each([
    [{ showPercentPriceRange: false }, '\u22125.00, \u2212500', '\u22125.00, \u2212500'],
    [{ showPriceRange: false }, '\u22125.00% \u2212500', '\u22125.00%, \u2212500'],
    [{ showPipsPriceRange: false }, '\u22125.00 (\u22125.00%)', '\u22125.00 (\u22125.00%)'],
    [{ showPriceRange: false, showPercentPriceRange: false }, '\u2212500', '\u2212500'],
  ])('drops the parts whose flag is off: %j', (flags, range, line) => {
    expect(priceRangeRow(100, 95, 0.01, flags)).toBe(range);
    expect(linePriceRow(100, 95, 0.01, flags)).toBe(line);
  });

  it('reads a 90-minute date range on M1 bars as 90 bars, 1h 30m', () => {
    expect(dateRangeRow(90, 90 * 60_000)).toBe('90 bars, 1h 30m');
    expect(lineBarsRow(90, 90 * 60_000, 211.6)).toBe('90 bars (1h 30m), distance: 212 px');
    expect(lineBarsRow(90, 90 * 60_000, null, { showBarsRange: false })).toBe('1h 30m');
  });

  it.each([
    [0, ''],
    [59_999, '59s'],
    [3_600_000, '1h'],
    [1_234 * 86_400_000 + 61_000, '1,234d 1m 1s'],
    [-90 * 60_000, '1h 30m'],
  ])('spells a span of %d ms "%s"', (ms, text) => expect(timeSpan(ms)).toBe(text));

  it('gives the screen angle and abbreviated volumes', () => {
    expect(angleRow(100, -100)).toBe('45.00º');
    expect(angleRow(100, 100)).toBe('-45.00º');
    expect(volumeText(1_500)).toBe('1.50 K');
    expect(volumeText(2_000_000_000)).toBe('2.00 B');
  });
});

describe('freehand smoothing', () => {
  it('keeps a straight stroke straight, densifies long segments and closes on the last raw point', () => {
    const out = smoothFreehand([
      { x: 0, y: 0 },
      { x: 100, y: 0 },
    ]);
    // One 100 px segment: 5 parts, 4 extra points, then the end and the appended end.
    expect(out).toHaveLength(7);
    expect(out.every((p) => p.y === 0)).toBe(true);
    expect(out.at(-1)).toEqual({ x: 100, y: 0 });
    expect(out[0].x).toBeGreaterThan(0); // pulled toward its neighbours
  });

  it('adds nothing to segments shorter than 10 px', () => {
    expect(smoothFreehand([{ x: 0, y: 0 }, { x: 9, y: 0 }])).toHaveLength(3);
  });
});

describe('colours and fills', () => {
  it.each([
    ['#fff', { r: 255, g: 255, b: 255, a: 1 }],
    ['#0008', { r: 0, g: 0, b: 0, a: 136 / 255 }],
    ['#2962ff', { r: 41, g: 98, b: 255, a: 1 }],
    ['#2962ff80', { r: 41, g: 98, b: 255, a: 128 / 255 }],
    ['rgba(41, 98, 255, 0.4)', { r: 41, g: 98, b: 255, a: 0.4 }],
    ['rgb(1,2,3)', { r: 1, g: 2, b: 3, a: 1 }],
    ['#12345', null],
    ['blue', null],
  ])('reads %s', (text, rgba) => expect(parseColor(text)).toEqual(rgba));

  it('labels on light colours are black, on dark ones white; alpha is dropped', () => {
    expect(labelTextColor('#ffeb3b')).toBe('#000000');
    expect(labelTextColor('#2962ff')).toBe('#ffffff');
    expect(toHex6('rgba(41, 98, 255, 0.4)')).toBe('#2962ff');
  });

  it.each([
    ['rectangle', { fillBackground: false, transparency: 0 }, null],
    ['rectangle', { backgroundColor: '#9c27b0', transparency: 50 }, { color: '#9c27b0', opacity: 0.5 }],
    ['rectangle', { color: '#ff0000' }, { color: '#ff0000', opacity: 0.08 }],
    ['fib-retracement', { color: '#fff' }, { color: '#fff', opacity: 0.2 }],
    ['price-range', { color: '#fff', transparency: 150 }, { color: '#fff', opacity: 0 }],
    ['date-range', { color: '#fff' }, { color: '#fff', opacity: 0.15 }],
  ] as const)('fills a %s with %j', (kind, style, fill) => expect(areaFill(kind, style)).toEqual(fill));
});
