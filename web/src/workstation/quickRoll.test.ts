import { describe, expect, it } from 'vitest';
import { formatDay, parseDay } from './dates';
import { NO_MATCH, type RollInput, quickRoll, quickRollEnabled } from './quickRoll';

const WEEKDAYS = new Set([1, 2, 3, 4, 5]);
const base: RollInput = {
  extentStart: '2024-03-01',
  extentEnd: '2024-03-31',
  from: '2024-03-01',
  to: '2024-03-31',
  weekdays: WEEKDAYS,
  populatedDays: null,
  currentStart: '',
  span: 'keep',
};
const start = (r: ReturnType<typeof quickRoll>) => (r.ok ? formatDay(r.startDay) : r.message);

describe('Quick Roll', () => {
  it('draws uniformly over the weekday candidates with the injected source', () => {
    // March 2024 has 21 weekdays; r = 0 takes the first, r just below 1 the last.
    expect(start(quickRoll(base, () => 0))).toBe('2024-03-01');
    expect(start(quickRoll(base, () => 0.999999))).toBe('2024-03-29');
    expect(start(quickRoll(base, () => 10 / 21))).toBe('2024-03-15');
    // A source that misbehaves still lands on the list.
    expect(start(quickRoll(base, () => 1))).toBe('2024-03-29');
  });

  it('finds nothing on weekend days of an archive with weekday data only', () => {
    const populated = ['2024-03-04', '2024-03-05', '2024-03-06'];
    const r = quickRoll({ ...base, weekdays: new Set([0, 6]), populatedDays: populated }, () => 0.5);
    expect(r).toEqual({ ok: false, message: NO_MATCH });
  });

  it('never draws the current start while another candidate exists, but returns a lone one', () => {
    const two = { ...base, populatedDays: ['2024-03-04', '2024-03-05', '2024-03-05'], currentStart: '2024-03-04' };
    expect(start(quickRoll(two, () => 0))).toBe('2024-03-05');
    const one = { ...base, populatedDays: ['2024-03-04'], currentStart: '2024-03-04' };
    expect(start(quickRoll(one, () => 0.7))).toBe('2024-03-04');
  });

  it('narrows by From and To, ignores bounds that do not parse, and caps the span at the window', () => {
    const narrowed = { ...base, from: '2024-03-25', to: 'garbage', span: '1w' as const };
    const r = quickRoll(narrowed, () => 0.99);
    expect(r.ok && [formatDay(r.startDay), formatDay(r.endDay!)]).toEqual(['2024-03-29', '2024-03-31']);
    const early = quickRoll({ ...base, to: '2024-03-04', span: '1m' }, () => 0);
    expect(early.ok && formatDay(early.endDay!)).toBe('2024-03-04');
    expect(quickRoll({ ...base, from: '2024-04-02' }, () => 0)).toEqual({ ok: false, message: NO_MATCH });
    const end = quickRoll({ ...base, span: 'end' }, () => 0);
    expect(end.ok && end.endDay).toBe(parseDay('2024-03-31'));
  });

  it('is offered only for an extent that parses in order', () => {
    expect(quickRollEnabled('2024-03-01', '2024-03-01')).toBe(true);
    expect(quickRollEnabled('2024-03-02', '2024-03-01')).toBe(false);
    expect(quickRollEnabled('', '2024-03-01')).toBe(false);
  });
});
