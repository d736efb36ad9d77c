import { describe, expect, it } from 'vitest';
import { addMonths, calendarDays, clampDateText, dayLabel, formatDay, normalizeTypedDate, parseDay, weekday } from './dates';

const d = (text: string) => parseDay(text)!;

describe('date rules', () => {
  it.each([
    ['2024-02-29', true],
    [' 2024-03-15 ', true],
    ['2024-02-30', false],
    ['2023-02-29', false],
    ['2024-13-01', false],
    ['2024-3-15', false],
    ['20240315', false],
    ['', false],
  ])('%j is a real date: %s', (text, real) => {
    expect(parseDay(text) !== null).toBe(real);
  });

  it('writes day numbers back and names their weekday', () => {
    expect(parseDay('1970-01-01')).toBe(0);
    expect(formatDay(d('2024-03-15'))).toBe('2024-03-15');
    expect(weekday(d('2024-03-15'))).toBe(5); // a Friday
    expect(weekday(d('2024-03-17'))).toBe(0);
    expect(dayLabel(d('2024-03-04'))).toBe('4 Mar 2024');
  });

  it.each([
    ['2024-01-31', 1, '2024-02-29'],
    ['2024-03-31', -1, '2024-02-29'],
    ['2023-12-15', 1, '2024-01-15'],
    ['2024-01-15', -13, '2022-12-15'],
  ])('%s moved by %d months is %s', (from, months, to) => {
    expect(formatDay(addMonths(d(from), months))).toBe(to);
  });

  it.each([
    ['20240315', '2024-03-15'],
    ['2024-03-15', '2024-03-15'],
    ['2024/0', '2024-0'],
    ['202403159999', '2024-03-15'],
    ['ab12', '12'],
  ])('typing %j shows %j', (typed, shown) => {
    expect(normalizeTypedDate(typed)).toBe(shown);
  });

  it('lays a month out from the Monday on or before its first day', () => {
    const days = calendarDays(d('2024-03-15'));
    expect(days).toHaveLength(42);
    expect(formatDay(days[0])).toBe('2024-02-26');
    expect(weekday(days[0])).toBe(1);
  });

  it('clamps a date into its bounds and leaves a non-date alone', () => {
    expect(clampDateText('2023-12-01', '2024-01-01', '2024-03-31')).toBe('2024-01-01');
    expect(clampDateText('2024-05-01', '2024-01-01', '2024-03-31')).toBe('2024-03-31');
    expect(clampDateText('2024-02-30', '2024-01-01', '2024-03-31')).toBe('2024-02-30');
  });
});
