import { describe, expect, it } from 'vitest';
import { FutureTimeAxis, learnPattern } from './futureTimeAxis';
import type { ChartBar } from './layers';
import { TickKind, crosshairLabel, tickMarkLabel } from './timeLabels';
import { bucketStart, intervalText, timeframeMs } from './timeframes';

const H = 3_600_000;
const utc = (text: string) => Date.parse(`${text}Z`);

// H1 bars Monday 00:00 to Friday 21:00 UTC of each week (no weekend hours).
function weekdayBars(firstMonday: string, weeks: number): ChartBar[] {
  const bars: ChartBar[] = [];
  const start = utc(firstMonday);
  for (let w = 0; w < weeks; w++) {
    for (let h = 0; h < 4 * 24 + 22; h++) {
      const time = start + w * 7 * 24 * H + h * H;
      bars.push({ time, open: 1, high: 1, low: 1, close: 1 });
    }
  }
  return bars;
}

describe('time labels', () => {
  const t = utc('2023-11-14T22:13:07');
  it.each([
    [TickKind.Year, 'M1', '2023'],
    [TickKind.Month, 'M1', 'Nov'],
    [TickKind.DayOfMonth, 'M1', '14 Nov'],
    [TickKind.Time, 'M1', '22:13'],
    [TickKind.TimeWithSeconds, 'S5', '22:13:07'],
    [TickKind.TimeWithSeconds, 'M1', '22:13'],
  ])('tick kind %s on %s reads %s', (kind, tf, text) => {
    expect(tickMarkLabel(t, kind, tf, null)).toBe(text);
  });

  it.each([
    ['M1', 'Tue 14/11/2023 22:13'],
    ['S1', 'Tue 14/11/2023 22:13:07'],
    ['D1', 'Tue 14/11/2023'],
    ['W1', 'Tue 14/11/2023'],
    ['MN1', 'Nov 2023'],
  ])('the crosshair on %s reads %s', (tf, text) => {
    expect(crosshairLabel(t, tf, null)).toBe(text);
  });

  it('answers an empty text before the oldest loaded bar', () => {
    expect(crosshairLabel(t, 'M1', t + 1)).toBe('');
    expect(tickMarkLabel(t, TickKind.Time, 'M1', t + 1)).toBe('');
  });
});

describe('timeframes', () => {
  it('buckets by fixed length, W1 from Monday, MN1 from the first of the month', () => {
    const t = utc('2023-11-15T10:47:31');
    expect(bucketStart('M5', t)).toBe(utc('2023-11-15T10:45:00'));
    expect(bucketStart('H4', t)).toBe(utc('2023-11-15T08:00:00'));
    expect(bucketStart('W1', t)).toBe(utc('2023-11-13T00:00:00'));
    expect(bucketStart('MN1', t)).toBe(utc('2023-11-01T00:00:00'));
    expect(timeframeMs('MN1')).toBe(2_592_000_000);
    expect([intervalText('S15'), intervalText('H4'), intervalText('MN1')]).toEqual(['15S', '240', '1M']);
  });
});

describe('future time axis', () => {
  it('skips the weekend on H1 once two weeks are loaded', () => {
    const bars = weekdayBars('2024-01-08T00:00:00', 2); // last bar Friday 2024-01-19 21:00
    const axis = new FutureTimeAxis();
    axis.update(bars, 'H1');
    const newest = bars[bars.length - 1].time;
    expect(newest).toBe(utc('2024-01-19T21:00:00'));
    expect(axis.timeAfter(newest, 1)).toBe(utc('2024-01-22T00:00:00'));
    expect(axis.timeAfter(newest, 2)).toBe(utc('2024-01-22T01:00:00'));
    expect(crosshairLabel(axis.timeAfter(newest, 2), 'H1', null)).toBe('Mon 22/01/2024 01:00');
    expect(axis.timeBefore(utc('2024-01-22T00:00:00'), 1)).toBe(newest);
    expect(axis.slotsBetween(newest, utc('2024-01-22T01:00:00'))).toBe(2);
    expect(axis.slotsBetween(utc('2024-01-22T01:00:00'), newest)).toBe(-2);
  });

  it('has no pattern with one week or on weekly bars, and steps by the timeframe then', () => {
    const oneWeek = weekdayBars('2024-01-08T00:00:00', 1);
    expect(learnPattern(oneWeek, H)).toBeNull();
    const axis = new FutureTimeAxis();
    axis.update(oneWeek, 'H1');
    const newest = oneWeek[oneWeek.length - 1].time;
    expect(axis.timeAfter(newest, 3)).toBe(newest + 3 * H);
    expect(learnPattern(weekdayBars('2024-01-08T00:00:00', 3), 7 * 24 * H)).toBeNull();
  });

  it('keeps hours seen in at least half of the weeks', () => {
    const bars = weekdayBars('2024-01-08T00:00:00', 2);
    // One extra Saturday bar in one of three weeks is not part of the rhythm.
    bars.push(...weekdayBars('2024-01-22T00:00:00', 1));
    bars.push({ time: utc('2024-01-27T10:00:00'), open: 1, high: 1, low: 1, close: 1 });
    const pattern = learnPattern(bars, H)!;
    const saturday10 = utc('2024-01-27T10:00:00') - utc('2024-01-22T00:00:00');
    expect(pattern.includes(saturday10)).toBe(false);
    expect(pattern.length).toBe(4 * 24 + 22);
  });
});
