import { describe, expect, it, vi } from 'vitest';
import type { ChallengeState, ChartCalendarEvent } from '../types';
import {
  challenge_status_line,
  currency_relevant,
  filter_calendar,
  history_reason_label,
  impact_filter_of,
  imminent_news,
  needle_percent,
  nearest_index,
  next_pnl_view,
  open_sessions_at,
  pips_text,
  pnl_percent_text,
  relative_time,
  resetZoneCaches,
  ribbon_pieces,
  session_date_label,
  SESSION_LABEL_CHOICES,
  session_label_at,
  signed_money,
  split_price,
  zone_offset_minutes,
} from './views';

const at = (text: string) => Date.parse(`${text}Z`);

describe('market sessions', () => {
  it.each([
    ['2024-01-10T12:30:00', 'London'],
    ['2024-01-10T13:30:00', 'London + NY'],
    ['2024-01-10T22:30:00', 'Sydney'],
    ['2024-07-10T21:30:00', 'Closed'],
    // The ribbon knows no weekends.
    ['2024-01-13T12:30:00', 'London'],
    // Tokyo and Sydney overlap at 00:30 UTC in January.
    ['2024-01-10T00:30:00', 'Sydney + Tokyo'],
  ])('%s is labelled %s', (time, label) => {
    expect(session_label_at(at(time))).toBe(label);
  });

  it('gives only labels among its listed choices, through a year of daylight-saving changes', () => {
    const seen = new Set<string>();
    for (let t = at('2024-01-01T00:00:00'); t < at('2025-01-01T00:00:00'); t += 15 * 60_000) seen.add(session_label_at(t));
    expect([...seen].filter((l) => !SESSION_LABEL_CHOICES.includes(l))).toEqual([]);
    expect(seen).toContain('Sydney + Tokyo');
    expect(seen).toContain('London + NY');
  });

  it('lists NYSE among the open sessions but never in the label', () => {
    const t = at('2024-01-10T15:00:00');
    expect(open_sessions_at(t)).toEqual(['London', 'New York', 'NYSE']);
    expect(session_label_at(t)).toBe('London + NY');
  });

  it('follows daylight saving through the platform zone data', () => {
    expect(zone_offset_minutes('Europe/London', at('2024-07-01T12:00:00'))).toBe(60);
    expect(zone_offset_minutes('America/New_York', at('2024-01-01T12:00:00'))).toBe(-300);
    expect(zone_offset_minutes('Australia/Sydney', at('2024-01-01T12:00:00'))).toBe(660);
    expect(zone_offset_minutes('Asia/Tokyo', Number.NaN)).toBe(540);
  });

  it('falls back to the standard offset for an unknown zone and warns once', () => {
    const log = vi.fn();
    resetZoneCaches(log);
    expect(zone_offset_minutes('Nowhere/Atlantis', at('2024-01-01T00:00:00'))).toBe(0);
    expect(zone_offset_minutes('Nowhere/Atlantis', at('2024-03-01T00:00:00'))).toBe(0);
    expect(log).toHaveBeenCalledTimes(1);
    expect(log).toHaveBeenCalledWith('sessionZones: Intl has no time zone data for Nowhere/Atlantis; using the standard offset');
    resetZoneCaches();
  });

  it("wraps Sydney's January bar at the right edge", () => {
    const sydney = ribbon_pieces(at('2024-01-10T12:00:00')).filter((p) => p.name === 'Sydney');
    expect(sydney).toEqual([
      expect.objectContaining({ left: '87.500%', width: '12.500%', label: 'Sydney' }),
      expect.objectContaining({ left: '0.000%', width: '25.000%', label: null }),
    ]);
    const ny = ribbon_pieces(at('2024-01-10T12:00:00')).filter((p) => p.name === 'New York');
    expect(ny).toEqual([expect.objectContaining({ left: '54.167%', width: '37.500%', label: 'NY', lane: 'ny' })]);
  });

  it('places the needle from the clock fields, clamped', () => {
    expect(needle_percent(12, 0, 0)).toBe(50);
    expect(needle_percent(30, 0, 0)).toBe(100);
    expect(needle_percent(-1, 70, 0)).toBeCloseTo((59 * 60 * 100) / 86400, 10);
  });

  it('writes the replay date in UTC', () => {
    expect(session_date_label(at('2024-01-09T23:59:59'))).toBe('Tue 09 Jan 2024');
    expect(session_date_label(0)).toBeNull();
    expect(session_date_label(Number.NaN)).toBeNull();
  });
});

describe('header texts', () => {
  it.each([
    [12.5, '+$12.50'],
    [0, '+$0.00'],
    [-1234.567, '-$1234.57'],
  ])('signed money of %s', (v, text) => expect(signed_money(v)).toBe(text));

  it.each([
    [null, '--'],
    [Number.NaN, '--'],
    [0, '+0.00%'],
    [-1.234, '-1.23%'],
  ])('P&L percent of %s', (v, text) => expect(pnl_percent_text(v as number | null)).toBe(text));

  it('cycles the P&L views and maps impact thresholds back', () => {
    expect([next_pnl_view('FLOATING'), next_pnl_view('CLOSED'), next_pnl_view('TOTAL')]).toEqual(['CLOSED', 'TOTAL', 'FLOATING']);
    expect([impact_filter_of(5), impact_filter_of(2), impact_filter_of(0)]).toEqual(['HIGH', 'MED_HIGH', 'ALL']);
  });

  it.each([
    [1_000, 0, 'in 0m'],
    [0, 0, '0m ago'],
    [at('2024-01-10T14:40:00'), at('2024-01-10T12:30:30'), 'in 2h 9m'],
    [at('2024-01-10T12:00:00'), at('2024-01-10T12:45:00'), '45m ago'],
  ])('relative time of %s against %s', (e, r, text) => expect(relative_time(e, r)).toBe(text));

  it.each([
    ['EUR', 'sim_eurusd.pro', true],
    ['USD', 'sim_eurusd.pro', true],
    ['JPY', 'sim_eurusd.pro', false],
    ['XAU', 'XAUUSD', true],
    ['USD', 'US30', true],
    ['US30', 'us30', true],
    ['EUR', 'US30', false],
  ])('%s is relevant to %s: %s', (cur, sym, yes) => expect(currency_relevant(cur, sym)).toBe(yes));

  it.each([
    ['1.23456', 5, 0.0001, { prefix: '1.23', big: '45', pipette: '6' }],
    ['1234.56', 2, 0.01, { prefix: '1234.', big: '56', pipette: '' }],
    ['1.2345', 5, 0.0001, null],
    ['1.23456', 5, 0, null],
    ['123', 0, 1, null],
    ['1.2', 1, 0.1, null],
  ])('splits %s with %s digits', (text, digits, pip, split) => expect(split_price(text, digits, pip)).toEqual(split));

  it('finds the nearest index, the first on ties', () => {
    expect(nearest_index([1, 5, 9], 7)).toBe(1);
    expect(nearest_index([], 7)).toBe(0);
    expect(nearest_index([10, 20, 30], 26)).toBe(2);
  });

  it('writes pips with a sign, whole from 1000 up', () => {
    expect([pips_text(12.34), pips_text(-0.05), pips_text(0), pips_text(1234.6)]).toEqual(['+12.3', '-0.1', '0.0', '+1235']);
  });

  it('labels both the checkpoint codes and the live variant names', () => {
    expect(['SL', 'StopLoss', 'STOP_OUT', 'ChallengeBreach', 'Weird'].map(history_reason_label)).toEqual([
      'SL',
      'SL',
      'Stop-out',
      'Breach',
      'Weird',
    ]);
  });
});

describe('challenge status line', () => {
  const base = { status: 'active', practice: false, level: 'caution', day_number: 3, daily_room: 2500.5, total_room: 8000 } as unknown as ChallengeState;
  it.each([
    [{ practice: true }, { text: 'Practice - unscored', tone: 'practice' }],
    [{ status: 'passed' }, { text: 'Passed', tone: 'passed' }],
    [{ status: 'failed' }, { text: 'Failed', tone: 'failed' }],
    [{ binding_rule: 'daily_loss' }, { text: 'Daily room $2,500.50 - Day 3', tone: 'caution' }],
    [{ binding_rule: 'total_loss', level: 'danger' }, { text: 'Total room $8,000.00 - Day 3', tone: 'danger' }],
    [{ binding_rule: 'profit' }, null],
    [{ status: 'weird' }, null],
  ])('%o', (change, line) => {
    expect(challenge_status_line({ ...base, ...change } as ChallengeState)).toEqual(line);
  });
});

describe('news and calendar', () => {
  const replay = at('2024-01-10T12:00:00');
  const ev = (minutes: number, currency: string, impact = 3, name = 'CPI'): ChartCalendarEvent => ({
    time_msc: replay + minutes * 60_000,
    impact,
    currency,
    name,
  });

  it('warns of the earliest relevant high-impact event within the hour', () => {
    expect(imminent_news([ev(10, 'USD')], replay, 'EURUSD')).toEqual({ event: ev(10, 'USD'), critical: false });
    expect(imminent_news([ev(10, 'USD'), ev(4, 'EUR')], replay, 'EURUSD')?.critical).toBe(true);
    expect(imminent_news([ev(4, 'JPY')], replay, 'EURUSD')).toBeNull();
    expect(imminent_news([ev(4, 'USD', 2), ev(61, 'USD'), ev(0, 'USD')], replay, 'EURUSD')).toBeNull();
    expect(imminent_news([ev(5, 'USD')], 0, 'EURUSD')).toBeNull();
    // Without a known symbol every currency counts.
    expect(imminent_news([ev(5, 'JPY')], replay, '')?.critical).toBe(true);
  });

  it('filters by impact, currency and the UTC day or Monday-to-Sunday week, sorted by time', () => {
    const events = [
      ev(60 * 30, 'USD', 3, 'next day'),
      ev(-60, 'EUR', 2, 'earlier'),
      ev(30, 'JPY', 3, 'yen'),
      ev(-60 * 48, 'USD', 1, 'monday'),
      ev(-60 * 72, 'USD', 3, 'last week'),
    ];
    const names = (o: Partial<Parameters<typeof filter_calendar>[1]>) =>
      filter_calendar(events, { impact: 'ALL', currency: 'ALL', horizon: 'WEEK', symbol: 'EURUSD', replayMs: replay, ...o }).map((e) => e.name);
    expect(names({})).toEqual(['monday', 'earlier', 'yen', 'next day']);
    expect(names({ horizon: 'TODAY' })).toEqual(['earlier', 'yen']);
    expect(names({ impact: 'HIGH', currency: 'RELEVANT' })).toEqual(['next day']);
    expect(names({ impact: 'MED_HIGH', replayMs: 0 })).toEqual(['last week', 'earlier', 'yen', 'next day']);
  });
});
