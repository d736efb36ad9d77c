import { describe, expect, it } from 'vitest';
import {
  date_and_time,
  date_label,
  date_time_label,
  format_bytes,
  format_date,
  format_date_time,
  format_duration,
  format_gated_drawdown_cash,
  format_gated_drawdown_percent,
  format_gated_percent,
  format_gated_profit_factor,
  format_money,
  format_money_signed,
  format_number_2,
  format_percent_2,
  format_percent_signed,
  format_percent_whole,
  format_price,
  local_date_time,
  parts_from_millis,
  parts_from_text,
  short_date_time,
} from './format';

describe('numbers', () => {
  it.each([
    [29_999, '<1m'],
    [30_000, '1m'],
    [90_000, '2m'],
    [3_600_000, '1h'],
    [5_400_000, '1h 30m'],
    [86_400_000, '1d'],
    [90_000_000, '1d 1h'],
    [0, 'unknown'],
    [-5, 'unknown'],
    [Number.NaN, 'unknown'],
  ])('format_duration(%d) is %s', (ms, text) => {
    expect(format_duration(ms)).toBe(text);
  });

  it.each([
    [0, '0 B'],
    [-1, '0 B'],
    [1023, '1023 B'],
    [1023.6, '1024 B'],
    [1024, '1.00 KB'],
    [1536, '1.50 KB'],
    [5 * 1024 ** 3, '5.00 GB'],
    [2 * 1024 ** 5, '2048.00 TB'],
    [Infinity, '0 B'],
  ])('format_bytes(%d) is %s', (bytes, text) => {
    expect(format_bytes(bytes)).toBe(text);
  });

  it.each([
    [1234567.891, '$1,234,567.89', '+$1,234,567.89'],
    [-1234.5, '-$1,234.50', '-$1,234.50'],
    [-0.004, '-$0.00', '-$0.00'],
    [0, '$0.00', '$0.00'],
    [-0, '$0.00', '$0.00'],
    [0.005, '$0.01', '+$0.01'],
    [Number.NaN, '-', '-'],
    [Infinity, '-', '-'],
  ])('money %d in en-US is %s, signed %s', (value, plain, signed) => {
    expect(format_money(value, 'en-US')).toBe(plain);
    expect(format_money_signed(value, 'en-US')).toBe(signed);
  });

  it('groups money by the given locale', () => {
    expect(format_money(1234567.5, 'de-DE')).toBe('$1.234.567,50');
    expect(format_money(-1234.5, 'en-IN')).toBe('-$1,234.50');
  });

  it.each([
    [0.004, '0.00%', '0.00%', '0%', '0.00'],
    [-0.004, '0.00%', '-0.00%', '0%', '-0.00'],
    [-1, '-1.00%', '-1.00%', '-1%', '-1.00'],
    [12.345, '+12.35%', '12.35%', '12%', '12.35'],
    [Number.NaN, '', '-', '-', '-'],
    [undefined, '', '-', '-', '-'],
  ])('percent %d: signed %s, 2 %s, whole %s, number %s', (value, signed, two, whole, number) => {
    expect(format_percent_signed(value)).toBe(signed);
    expect(format_percent_2(value)).toBe(two);
    expect(format_percent_whole(value)).toBe(whole);
    expect(format_number_2(value)).toBe(number);
  });

  it.each([
    [1.234567, 5, '1.23457'],
    [1.2, 2.9, '1.20'],
    [1.23456789123, 12, '1.23456789'],
    [123.6, 0, '124'],
    [123.6, -2, '124'],
    [123.6, Number.NaN, '124'],
    [Number.NaN, 5, '-'],
    ['1.2', 5, '-'],
  ])('format_price(%j, %j) is %s', (value, digits, text) => {
    expect(format_price(value, digits)).toBe(text);
  });

  it.each([
    [55.5, 3, '56%', '55.50', '−55.5%', '−$55.50'],
    [1000, 3, '1000%', '∞', '−1000.0%', '−$1,000.00'],
    [999, 1, '999%', '∞', '−999.0%', '−$999.00'],
    [-4.25, 1, '-4%', '-4.25', '−4.3%', '−$4.25'],
    [10, 0, '-', '-', '-', '-'],
    [10, Number.NaN, '-', '-', '-', '-'],
    [Number.NaN, 5, '-', '-', '-', '-'],
  ])('gated %d with count %d', (value, count, pct, pf, ddPct, ddCash) => {
    expect(format_gated_percent(value, count)).toBe(pct);
    expect(format_gated_profit_factor(value, count)).toBe(pf);
    expect(format_gated_drawdown_percent(value, count)).toBe(ddPct);
    expect(format_gated_drawdown_cash(value, count, 'en-US')).toBe(ddCash);
  });
});

describe('dates', () => {
  const at = Date.UTC(2024, 2, 5, 7, 8, 9);

  it('reads milliseconds into UTC parts and refuses what is no time', () => {
    expect(parts_from_millis(at)).toEqual({ year: 2024, month: 3, day: 5, hours: 7, minutes: 8, seconds: 9, hasTime: true });
    for (const bad of [0, -1, Number.NaN, Infinity, '1709622489000', null, 9e15]) expect(parts_from_millis(bad)).toBeNull();
  });

  it.each([
    ['2024-02-29', { year: 2024, month: 2, day: 29, hours: 0, minutes: 0, seconds: 0, hasTime: false }],
    [' 2024-03-05T13:45 ', { year: 2024, month: 3, day: 5, hours: 13, minutes: 45, seconds: 0, hasTime: true }],
    ['2024-03-05 23:59:59', { year: 2024, month: 3, day: 5, hours: 23, minutes: 59, seconds: 59, hasTime: true }],
    ['2000-02-29', { year: 2000, month: 2, day: 29, hours: 0, minutes: 0, seconds: 0, hasTime: false }],
    ['2023-02-29', null],
    ['1900-02-29', null],
    ['2024-13-01', null],
    ['2024-00-10', null],
    ['2024-04-31', null],
    ['2024-03-00', null],
    ['2024-03-05 24:00', null],
    ['2024-03-05 12:60', null],
    ['2024-03-05 12:00:60', null],
    ['2024-3-5', null],
    ['05/03/2024', null],
    ['2024-03-05T', null],
    ['', null],
  ])('parts_from_text(%j)', (text, parts) => {
    expect(parts_from_text(text)).toEqual(parts);
  });

  it('writes dates and labels', () => {
    const parts = parts_from_millis(at)!;
    expect(format_date(parts)).toBe('Mar 5, 2024');
    expect(format_date_time(parts)).toBe('Mar 5, 2024 07:08:09 UTC');
    expect(date_label(at, 'ignored')).toBe('Mar 5, 2024');
    expect(date_label(0, '2023-12-31')).toBe('Dec 31, 2023');
    expect(date_label(null, 'junk')).toBe('');
    expect(date_time_label(at)).toBe('Mar 5, 2024 07:08:09 UTC');
    expect(date_time_label(-1)).toBe('');
    expect(date_and_time(at)).toEqual({ date: 'Mar 5, 2024', time: '07:08:09' });
    expect(date_and_time(undefined, '2024-01-02')).toEqual({ date: 'Jan 2, 2024', time: '' });
    expect(date_and_time(undefined, '2024-01-02T03:04')).toEqual({ date: 'Jan 2, 2024', time: '03:04:00' });
    expect(date_and_time(undefined, 'x')).toEqual({ date: '', time: '' });
    expect(short_date_time(at)).toBe('Mar 05 07:08');
    expect(short_date_time(Number.NaN)).toBe('');
  });

  // Node carries full ICU, so these are the real zone rules, daylight saving included.
  it.each([
    [Date.UTC(2024, 0, 15, 23, 30), 'America/New_York', 'Jan 15, 2024, 06:30 PM'],
    [Date.UTC(2024, 6, 15, 23, 30), 'America/New_York', 'Jul 15, 2024, 07:30 PM'],
    [Date.UTC(2024, 0, 15, 23, 30), 'Asia/Tokyo', 'Jan 16, 2024, 08:30 AM'],
    [Date.UTC(2024, 2, 31, 0, 59), 'Europe/London', 'Mar 31, 2024, 12:59 AM'],
    [Date.UTC(2024, 2, 31, 1, 0), 'Europe/London', 'Mar 31, 2024, 02:00 AM'],
    [Date.UTC(2024, 0, 15, 23, 30), 'Australia/Sydney', 'Jan 16, 2024, 10:30 AM'],
    [Date.UTC(2024, 0, 15, 23, 30), 'Asia/Kolkata', 'Jan 16, 2024, 05:00 AM'],
  ])('local_date_time(%d) in %s is %s', (ms, zone, text) => {
    expect(local_date_time(ms, 'en-US', zone).replace(/\u202f/g, ' ')).toBe(text);
  });

  it('gives no local text for no time', () => {
    expect(local_date_time(0, 'en-US', 'UTC')).toBe('');
    expect(local_date_time(Number.NaN)).toBe('');
    expect(local_date_time(at, 'de-DE', 'Europe/Berlin')).toBe('05. März 2024, 08:08');
  });
});
