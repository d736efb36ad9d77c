import { describe, expect, it } from 'vitest';
import { commitText, filterTyped, formatNumeric, noteLine, roundTo, steppedValue } from './numeric';

const balance = { min: 1, max: 10_000_000, maxDecimals: 2, prefix: '$' };
const leverage = { min: 1, max: 1000, maxDecimals: 0, prefix: '1:' };
const lookback = { min: 0, max: 2147483647, maxDecimals: 0, suffix: 'D' };
const cents = { min: 0, max: 100, maxDecimals: 2 };

describe('numeric field', () => {
  it.each([
    ['007.239', 2, '7.23'],
    ['000', 2, '0'],
    ['1.2.3', 2, '1.23'],
    ['12.5', 0, '12'],
    ['.', 2, '.'],
    ['abc', 2, ''],
    ['$1,234.5x', 2, '1234.5'],
    ['12345678901234567890', 2, '1234567890123456'],
  ])('typing %j with %d decimals keeps %j', (typed, decimals, kept) => {
    expect(filterTyped(typed, decimals)).toBe(kept);
  });

  it.each([
    [10000, 2, '10,000.00'],
    [1234567.891, 2, '1,234,567.89'],
    [100, 0, '100'],
    [2147483647, 0, '2,147,483,647'],
  ])('%d with %d decimals shows %j', (value, decimals, shown) => {
    expect(formatNumeric(value, decimals)).toBe(shown);
  });

  it('rounds decimal halves away from zero', () => {
    expect(roundTo(0.125, 2)).toBe(0.13);
    expect(roundTo(1.005, 2)).toBe(1.01);
    expect(roundTo(-2.5, 0)).toBe(-3);
    expect(roundTo(2.4999, 0)).toBe(2);
  });

  it.each([
    ['0.125', cents, 0.13, null],
    ['20000000', balance, 10_000_000, 'Max $10,000,000'],
    ['0', balance, 1, 'Min $1'],
    ['5000', leverage, 1000, 'Max 1:1,000'],
    ['99999999999', lookback, 2147483647, 'Max 2,147,483,647D'],
    ['.5', balance, 1, 'Min $1'],
    ['10,000.00', balance, 10000, null],
    ['', balance, null, 'Enter a value'],
    ['.', balance, null, 'Enter a value'],
  ])('committing %j (%o) stores %j with note %j', (typed, limits, value, note) => {
    expect(commitText(typed, limits)).toEqual({ value, note });
  });

  it('steps by the step, ten with Shift, from min when there is no value', () => {
    expect(steppedValue(100, 10, 1, true, leverage)).toBe(200);
    expect(steppedValue(100, 10, -1, false, leverage)).toBe(90);
    expect(steppedValue(995, 10, 1, false, leverage)).toBe(1000);
    expect(steppedValue(Number.NaN, 10, 1, false, leverage)).toBe(11);
    expect(steppedValue(5, 0, 1, false, leverage)).toBe(6);
  });

  it('shows the error note first, then its own note, then the range warning', () => {
    expect(noteLine('Max $10,000,000', 'From checkpoint', 5, balance)).toBe('Max $10,000,000');
    expect(noteLine(null, 'From checkpoint', 0, balance)).toBe('From checkpoint');
    expect(noteLine(null, undefined, 0, balance)).toBe('Outside the allowed range');
    expect(noteLine(null, undefined, Number.NaN, balance)).toBe('Outside the allowed range');
    expect(noteLine(null, undefined, 500, balance)).toBe('');
  });
});
