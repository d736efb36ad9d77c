import { describe, expect, it } from 'vitest';
import { parseDay } from './dates';
import {
  LAUNCH_FAILED,
  type CoverageArchive,
  type LaunchForm,
  archiveChip,
  archiveMatches,
  balanceText,
  challengeOptions,
  contextFromLabel,
  datesForArchive,
  durationEnd,
  effectiveLookback,
  launchErrorText,
  listedArchives,
  mt5ButtonLabel,
  preflightWindow,
  readiness,
  readinessNeeds,
  stagedFormValues,
  summaryLine,
  validateLaunch,
  windowLabel,
} from './launchRules';

const archive = (over: Partial<CoverageArchive> = {}): CoverageArchive => ({
  symbol: 'EURUSD',
  category: 'forex',
  source: 'velmora',
  file_path: '/w/sim_ticks_EURUSD.zelk',
  start_date: '2024-01-01',
  end_date: '2024-03-31',
  ...over,
});

const form: LaunchForm = { symbol: 'EURUSD', startDate: '2024-01-08', endDate: '2024-03-31', balance: 10000, leverage: 100, preloadDays: 30 };
const messages = (f: Partial<LaunchForm>, staged = false, a: CoverageArchive | null = archive()) =>
  validateLaunch({ ...form, ...f }, a, staged).map((i) => `${i.field}: ${i.message}`);

describe('archive choice and the replay window', () => {
  it('starts a week into an archive long enough, else at its first day', () => {
    expect(datesForArchive(archive())).toEqual({ startDate: '2024-01-08', endDate: '2024-03-31' });
    expect(datesForArchive(archive({ end_date: '2024-01-05' }))).toEqual({ startDate: '2024-01-01', endDate: '2024-01-05' });
  });

  it('caps the duration buttons at the archive end and needs a valid start', () => {
    expect(durationEnd('2024-03-15', 30, '2024-04-01')).toBe('2024-04-01');
    expect(durationEnd('2024-03-15', 7, '2024-04-01')).toBe('2024-03-22');
    expect(durationEnd('2024-02-30', 7, '2024-04-01')).toBeNull();
  });

  it('shortens the lookback to the archive history before the start', () => {
    expect(effectiveLookback(30, '2024-01-01', '2024-01-11')).toBe(10);
    expect(effectiveLookback(7, '2024-01-01', '2024-01-11')).toBe(7);
    expect(effectiveLookback(30, '2024-01-05', '2024-01-01')).toBe(0);
    expect(effectiveLookback(30, null, '2024-01-11')).toBe(30);
    expect(contextFromLabel('2024-01-11', 10)).toBe('Context from 1 Jan 2024');
    expect(contextFromLabel('2024-01-11', 0)).toBeNull();
  });

  it('lists no broker archives and filters by text and category', () => {
    const list = listedArchives({
      archives: [archive(), archive({ symbol: 'XAUUSD', category: 'metals', source: 'Broker' }), archive({ symbol: 'BRENT', category: 'commodities' })],
    });
    expect(list.map((a) => a.symbol)).toEqual(['EURUSD', 'BRENT']);
    expect(listedArchives(null)).toEqual([]);
    expect(archiveMatches(list[1], ' bre ', 'Comms')).toBe(true);
    expect(archiveMatches(list[1], '', 'Metals')).toBe(false);
    expect(archiveMatches(archive({ category: '' }), '', 'Crypto')).toBe(true);
    expect(archiveChip('', list)).toBe('No dataset selected');
    expect(archiveChip('eurusd ', list)).toBe('Archive ready');
    expect(archiveChip('GBPUSD', list)).toBe('No archive found');
  });
});

describe('launch checks', () => {
  it('reports the issues in their fixed order', () => {
    expect(messages({ symbol: ' ', startDate: '', endDate: '2024-02-30', balance: Number.NaN, leverage: 1.5, preloadDays: -1 })).toEqual([
      'symbol: Choose a symbol.',
      'start: Set a start date.',
      'end: End date is not a real calendar date.',
      'balance: Set a starting balance.',
      'leverage: Set a leverage.',
      'lookback: Lookback must be 0 days or more.',
    ]);
    expect(messages({ startDate: '2024-03-01', endDate: '2024-02-01' })).toEqual(['window: End date is before start date.']);
    expect(messages({ endDate: '2024-04-02' })).toEqual(['window: Window must be within 2024-01-01 and 2024-03-31.']);
    expect(messages({ symbol: 'GBPUSD', endDate: '2024-04-02' })).toEqual([]);
    expect(messages({ balance: 0, leverage: 1001 })).toEqual([
      'balance: Starting balance must be between $1 and $10,000,000.',
      'leverage: Leverage must be between 1:1 and 1:1000.',
    ]);
  });

  it('skips balance and leverage for a staged checkpoint', () => {
    expect(messages({ balance: 0, leverage: 0 }, true)).toEqual([]);
  });

  it('lists readiness with the first account issue and the preflight issues', () => {
    const f = { ...form, balance: 0 };
    const items = readiness(f, validateLaunch(f, archive(), false), 'Archive ready', ['Outside the rule window.']);
    expect(items.map((i) => [i.label, i.ok])).toEqual([
      ['Symbol set', true],
      ['Start date set', true],
      ['End date set', true],
      ['Date range valid', true],
      ['Archive verified', true],
      ['Starting balance must be between $1 and $10,000,000.', false],
      ['Outside the rule window.', false],
    ]);
    const bad = { ...form, endDate: '2024-01-01' };
    const range = readiness(bad, validateLaunch(bad, archive(), false), 'No archive found', []).filter((i) => !i.ok);
    expect(range.map((i) => i.need)).toEqual(['End date is before start date.', 'Select an archive']);
  });
});

describe('the readiness line', () => {
  const needs = (change: Partial<typeof form>, chip: Parameters<typeof readiness>[2] = 'No dataset selected') => {
    const f = { ...form, ...change };
    return readinessNeeds(readiness(f, validateLaunch(f, null, false), chip, [])).map((i) => i.need);
  };

  it.each([
    ['nothing set', { symbol: '', startDate: '', endDate: '' }, ['Choose a symbol', 'Set a start date', 'Set an end date', 'Select an archive']],
    ['no end date', { symbol: '', endDate: '' }, ['Choose a symbol', 'Set an end date', 'Select an archive']],
    // A date that is set but wrong is said, though the other is missing.
    ['no start, an impossible end', { symbol: '', startDate: '', endDate: '2024-02-30' }, ['Choose a symbol', 'Set a start date', 'End date is not a real calendar date.', 'Select an archive']],
    ['dates the wrong way round', { symbol: '', endDate: '2024-01-01' }, ['Choose a symbol', 'End date is before start date.', 'Select an archive']],
  ])('%s: each missing step once', (_name, change, expected) => {
    expect(needs(change)).toEqual(expected);
  });

  it('says a preflight issue that repeats an account issue once', () => {
    const f = { ...form, balance: 0 };
    const items = readiness(f, validateLaunch(f, archive(), false), 'Archive ready', ['Starting balance must be between $1 and $10,000,000.']);
    expect(readinessNeeds(items).map((i) => i.need)).toEqual(['Starting balance must be between $1 and $10,000,000.']);
  });
});

describe('labels', () => {
  const d = (t: string) => parseDay(t)!;
  it.each([
    ['2024-01-09', '2024-01-09', '9 Jan 2024'],
    ['2024-01-09', '2024-01-11', '9\u201311 Jan 2024'],
    ['2024-01-09', '2024-03-11', '9 Jan \u2013 11 Mar 2024'],
    ['2023-12-09', '2024-01-11', '9 Dec 2023 \u2013 11 Jan 2024'],
  ])('the window %s..%s reads %j', (a, b, label) => {
    expect(windowLabel(d(a), d(b))).toBe(label);
  });

  it('joins the summary parts and leaves out what cannot be formed', () => {
    const base = { ...form, startDate: '2024-01-11', effectiveLookback: 10, challengeName: null, maxSpeed: 60 };
    expect(summaryLine(base)).toBe('11 Jan \u2013 31 Mar 2024 \u00b7 81 days \u00b7 10D lookback \u00b7 $10,000 \u00b7 1:100 \u00b7 Max 60x');
    expect(summaryLine({ ...base, endDate: '2024-01-11', effectiveLookback: 2147483647, balance: 2500.5, leverage: 30.7, challengeName: 'Two-step 100K' })).toBe(
      '11 Jan 2024 \u00b7 1 day \u00b7 $2,500.50 \u00b7 1:30 \u00b7 Challenge: Two-step 100K \u00b7 Max 60x',
    );
    expect(summaryLine({ ...base, startDate: 'x', effectiveLookback: 0 })).toBe('No lookback \u00b7 $10,000 \u00b7 1:100 \u00b7 Max 60x');
    expect(summaryLine({ ...base, symbol: '' })).toBe('Pick an archive below to set the symbol and replay window.');
    expect(balanceText(1234.5)).toBe('$1,234.50');
  });

  it.each([
    ['No archive for EURUSD in the workspace folder.', 'No archive for EURUSD in the workspace folder.'],
    ['  A simulation launch is already in progress.  ', 'A simulation launch is already in progress.'],
    ['x'.repeat(120), 'x'.repeat(120)],
    ['x'.repeat(121), LAUNCH_FAILED],
    ['', LAUNCH_FAILED],
    ['missing field `symbol`', LAUNCH_FAILED],
    ['engine error 0x1f', LAUNCH_FAILED],
    ['bad state {"a":1}', LAUNCH_FAILED],
    ['stalled at 2024-01-09T12:00:00Z', LAUNCH_FAILED],
    ['the IPC pipe broke', LAUNCH_FAILED],
    ['GTK refused the window', LAUNCH_FAILED],
    ['a C++ exception escaped', LAUNCH_FAILED],
    ['The chip is zipcode-ready.', 'The chip is zipcode-ready.'],
  ])('launch failure %j shows %j', (error, shown) => {
    expect(launchErrorText(error)).toBe(shown);
  });
});

describe('challenges and checkpoints', () => {
  it('builds the options from rule sets with info and skips the others', () => {
    const options = challengeOptions([
      { info: { id: 'ftm-100k', firm_label: 'FTM', name: 'Two-step 100K', verification: 'Checked 2025', daily_rule_label: '5% daily', total_rule_label: '', day_reset_label: 'Midnight CE(S)T', initial_balance: 100000, leverage: 30 } },
      { nothing: true },
    ]);
    expect(options.map((o) => [o.id, o.title, o.subtitle, o.provenance, o.chips])).toEqual([
      [null, 'None (free practice)', 'Launch a practice session with no challenge attached.', null, []],
      ['ftm-100k', 'FTM', 'Two-step 100K', 'Checked 2025', ['5% daily', 'Midnight CE(S)T']],
    ]);
    expect(options[1].initialBalance).toBe(100000);
  });

  it('labels the MT5 button by link, staging and challenge', () => {
    const staged = { file_path: '/c', challenge: { status: 'active' } };
    const base = { preparing: false, ipcConnected: true, staged: null, mode: 'free' as const };
    expect(mt5ButtonLabel(base)).toBe('Launch in MT5');
    expect(mt5ButtonLabel({ ...base, ipcConnected: false })).toBe('Waiting for MT5...');
    expect(mt5ButtonLabel({ ...base, preparing: true })).toBe('Preparing session...');
    expect(mt5ButtonLabel({ ...base, mode: 'fresh' })).toBe('Start challenge');
    expect(mt5ButtonLabel({ ...base, staged, mode: 'resume_challenge' })).toBe('Resume challenge');
    expect(mt5ButtonLabel({ ...base, staged: { file_path: '/c' }, mode: 'resume_plain' })).toBe('Resume checkpoint in MT5');
  });

  it('fills the form from a staged checkpoint', () => {
    const now = Date.UTC(2025, 5, 2, 10);
    const cp = { file_path: '/c', symbol: 'XAUUSD', initial_balance: 50000, leverage: 0, sim_start_str: '2024.02.01 00:00', saved_time_str: '2024.02.09 13:00:00' };
    const empty = { symbol: '', balance: 10000, leverage: 100, startDate: '', endDate: '' };
    expect(stagedFormValues(cp, empty, now)).toEqual({ symbol: 'XAUUSD', balance: 50000, leverage: 100, startDate: '2024-02-01', endDate: '2024-02-09' });
    expect(stagedFormValues({ file_path: '/c' }, { ...empty, endDate: '2024-05-05' }, now).endDate).toBe('2024-05-05');
    expect(stagedFormValues({ file_path: '/c' }, empty, now).endDate).toBe('2025-06-02');
  });

  it('preflights from the start midnight to the end day last millisecond', () => {
    expect(preflightWindow('2024-01-01', '2024-01-02')).toEqual({ startMsc: Date.UTC(2024, 0, 1), endMsc: Date.UTC(2024, 0, 2, 23, 59, 59, 999) });
    expect(preflightWindow('2024-01-01', 'x')).toBeNull();
  });
});
