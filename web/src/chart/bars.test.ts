import { describe, expect, it } from 'vitest';
import {
  BAR_CAP,
  type BarUpdate,
  applyLiveUpdate,
  mergeUpdates,
  normalizeBars,
  olderPageRequest,
  prependPage,
  pricePrecision,
} from './bars';
import type { ChartBar } from './layers';

const bar = (time: number, close = 1.1): ChartBar => ({ time, open: close, high: close, low: close, close });
const times = (bars: readonly ChartBar[]) => bars.map((b) => b.time);

describe('price precision', () => {
  it.each([
    ['1.1, 1.10235 and 1.2 give 5', [1.1, 1.10235, 1.2], 5],
    ['ten decimals are held at 8', [1.0123456789], 8],
    ['integers give 2', [105, 106], 2],
    ['exponent texts do not count', [1e-7, 1.5], 2],
  ])('%s', (_name, prices, expected) => {
    const bars = prices.map((p, i) => ({ time: i, open: p, high: p, low: p, close: p }));
    const format = pricePrecision(bars);
    expect(format.precision).toBe(expected);
    expect(format.minMove).toBe(Number((10 ** -expected).toFixed(expected)));
  });

  it('is 5 with a minimum move of 0.00001 while there is no bar', () => {
    expect(pricePrecision([])).toEqual({ precision: 5, minMove: 0.00001 });
  });
});

describe('native bars', () => {
  it('drops unusable bars, sorts, and keeps the later of two bars with one time', () => {
    const raw = [
      { t_msc: 3000, o: 1, h: 1, l: 1, c: 1 },
      { t_msc: 1000, o: 2, h: 2, l: 2, c: 2, gap: true },
      { t_msc: 3000, o: 3, h: 3, l: 3, c: 3 },
      { t_msc: 'x', o: 1, h: 1, l: 1, c: 1 },
      null,
    ];
    const bars = normalizeBars(raw);
    expect(times(bars)).toEqual([1000, 3000]);
    expect(bars[0].gap).toBe(true);
    expect(bars[1].close).toBe(3);
  });
});

describe('paging', () => {
  it('asks for the bars before the oldest held one, never past the cap', () => {
    expect(olderPageRequest([])).toBeNull();
    expect(olderPageRequest([bar(60_000), bar(120_000)])).toEqual({ to_msc: 59_999, before_msc: 60_000, limit: 5000 });
    const nearCap = Array.from({ length: BAR_CAP - 1200 }, (_, i) => bar(1_000 + i));
    expect(olderPageRequest(nearCap)?.limit).toBe(1200);
    const full = Array.from({ length: BAR_CAP }, (_, i) => bar(i));
    expect(olderPageRequest(full)).toBeNull();
  });

  it('joins a page without showing a bar twice, even when the page overlaps', () => {
    const held = [bar(300), bar(400)];
    expect(times(prependPage(held, [bar(100), bar(200)]))).toEqual([100, 200, 300, 400]);
    expect(times(prependPage(held, [bar(200), bar(300), bar(400)]))).toEqual([200, 300, 400]);
    expect(times(prependPage(held, [bar(300)]))).toEqual([300, 400]);
    expect(times(prependPage([], [bar(1)]))).toEqual([1]);
  });
});

describe('live merge', () => {
  const update = (bars: ChartBar[], forming: ChartBar | null = null, timeframe = 'M1'): BarUpdate => ({ timeframe, bars, forming });

  it('keys queued bars by time, a later update winning, and keeps the last forming bar last', () => {
    const formingA = bar(120, 1.2);
    const closedA = bar(120, 1.25);
    const formingB = bar(180, 1.3);
    const merged = mergeUpdates(
      [update([bar(60)], formingA), update([closedA], formingB), update([bar(60, 1.05)], null, 'M5')],
      'M1',
    );
    expect(times(merged!.bars)).toEqual([60, 120]);
    expect(merged!.bars[1]).toBe(closedA);
    expect(merged!.forming).toBe(formingB);
  });

  it('drops a forming bar that a later closed bar of the same time replaced', () => {
    const forming = bar(120, 1.2);
    const closed = bar(120, 1.21);
    const merged = mergeUpdates([update([], forming), update([closed])], 'M1');
    expect(merged!.forming).toBeNull();
    expect(merged!.bars).toEqual([closed]);
  });

  it('has nothing for another timeframe', () => {
    expect(mergeUpdates([update([bar(1)], null, 'M5')], 'M1')).toBeNull();
  });

  it('skips older bars, replaces the newest, appends newer ones', () => {
    const held = [bar(60), bar(120)];
    const newest = bar(120, 1.3);
    const result = applyLiveUpdate(held, update([bar(60, 9), newest, bar(180)], bar(240)));
    expect(result.skipped).toBe(1);
    expect(result.trimmed).toBe(false);
    expect(times(result.pushed)).toEqual([120, 180, 240]);
    expect(times(held)).toEqual([60, 120, 180, 240]);
    expect(held[1]).toBe(newest);
    expect(held[0].close).toBe(1.1);
  });

  it('keeps the newest bars when an append passes the cap, a page below it', () => {
    const held = [bar(1), bar(2), bar(3)];
    const result = applyLiveUpdate(held, update([bar(4), bar(5)]), 3, 2);
    expect(result.trimmed).toBe(true);
    expect(times(held)).toEqual([4, 5]);
    const full = Array.from({ length: BAR_CAP }, (_, i) => bar(i));
    expect(applyLiveUpdate(full, update([bar(BAR_CAP)])).trimmed).toBe(true);
    expect(full).toHaveLength(BAR_CAP - 5000);
    expect(full.at(-1)?.time).toBe(BAR_CAP);
    expect(applyLiveUpdate(full, update([bar(BAR_CAP + 1)])).trimmed).toBe(false);
  });
});
