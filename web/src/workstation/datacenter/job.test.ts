import { describe, expect, it } from 'vitest';
import type { CatalogRow } from './catalog';
import {
  applyProgressEvent,
  dialogPlan,
  dialogStartYear,
  downloadingLabel,
  entryForYear,
  estimateMinutes,
  maxYears,
  settleJob,
  startedJob,
} from './job';
import { calendarFailureKind, calendarKindText, downloadFailureText } from './texts';

const MB = 1_048_576;

describe('progress events', () => {
  const run = (mode: 'install' | 'update', ...events: unknown[]) => {
    let job = startedJob('EURUSD', mode, 2020);
    const ended: boolean[] = [];
    for (const e of events) {
      const out = applyProgressEvent(job, e);
      job = out.job!;
      ended.push(out.ended);
    }
    return { job, ended };
  };

  it.each([
    [{ phase: 'downloading', downloaded: 2 * MB, total: 10 * MB, bytes_per_second: 1.5 * MB }, 'Downloading 2 MB of 10 MB · 1.5 MB/s · about 1 min left', 0.2],
    [{ phase: 'downloading', downloaded: 2 * MB, total: 0, bytes_per_second: null }, 'Downloading 2 MB', null],
    [{ phase: 'downloading', downloaded: 0, total: 4 * MB, bytes_per_second: 100 }, 'Downloading 0 MB of 4 MB · 0.0 MB/s', 0],
    [{ phase: 'verifying' }, 'Checking the file...', null],
    [{ phase: 'installing' }, 'Installing...', null],
    [{ phase: 'saving' }, 'Saving what was downloaded...', null],
    [{ phase: 'mystery' }, 'Something went wrong. Try again.', null],
  ])('%o reads %s', (event, label, fraction) => {
    const { job, ended } = run('install', event);
    expect([job.label, job.fraction, job.running, ended[0]]).toEqual([label, fraction, true, false]);
  });

  it('estimates the minutes left from the rate', () => {
    expect(downloadingLabel(100 * MB, 700 * MB, 2 * MB)).toBe('Downloading 100 MB of 700 MB · 2.0 MB/s · about 5 min left');
  });

  it.each([
    ['install', { phase: 'done', fetched_bytes: 5, last_day: '2024-03-15' }, 'Installed. Data through 2024-03-15'],
    ['install', { phase: 'done', fetched_bytes: 5, last_day: null }, 'Installed.'],
    ['update', { phase: 'done', fetched_bytes: 0, last_day: '2024-03-15' }, 'Already up to date'],
    ['update', { phase: 'cancelled' }, 'Stopped. Run Update to continue.'],
    ['install', { phase: 'cancelled' }, 'Stopped. You can resume this download later.'],
    ['update', { phase: 'cancelled', saved_last_day: '2024-03-15' }, 'Stopped. Saved data through 2024-03-15. Use Update to fetch the rest.'],
  ] as const)('%s job, %o reads %s and ends', (mode, event, label) => {
    const { job, ended } = run(mode, event);
    expect([job.label, job.running, ended[0]]).toEqual([label, false, true]);
  });

  it('a started event keeps the start year of the same symbol only', () => {
    expect(applyProgressEvent(startedJob('EURUSD', 'install', 2020), { phase: 'started', symbol: 'EURUSD', mode: 'update' }).job).toMatchObject({
      mode: 'update',
      startYear: 2020,
      label: 'Connecting...',
    });
    expect(applyProgressEvent(startedJob('EURUSD', 'install', 2020), { phase: 'started', symbol: 'GBPUSD', mode: 'install' }).job?.startYear).toBeNull();
  });

  it("an event's failure wins over the call's refusal; a refusal alone becomes the failure", () => {
    const failed = run('install', { phase: 'failed', kind: 'integrity', message: 'crc32 mismatch in day 3' }).job;
    expect(settleJob(failed, 'other')?.failure).toEqual({ kind: 'integrity', message: 'crc32 mismatch in day 3' });
    expect(settleJob(startedJob('EURUSD', 'install', null), 'busy')).toMatchObject({ running: false, failure: { kind: 'busy' } });
    expect(settleJob(startedJob('EURUSD', 'install', null), null)).toMatchObject({ running: false, failure: null });
  });
});

describe('failure texts', () => {
  it.each([
    ['access_denied', 'The archive server refused this download. Check that your access includes this archive, or try another one.',
      'The archive server refused this download. Check that your access includes this archive, or try another one.'],
    ['network', 'The archive server could not be reached. Check the connection and try again.',
      'Could not reach the server. Check your connection and try again.'],
    ['refused', "the server's catalogue has no archive for this symbol", "The server's catalogue has no archive for this symbol."],
    ['network', 'The update could not be completed (server_error); nothing was changed, try again later',
      'The update could not be completed (server_error); nothing was changed, try again later.'],
    ['busy', null, 'Another archive download is already running.'],
    ['weird', '', 'Something went wrong. Try again.'],
  ])('%s with %j shows %s', (kind, message, text) => expect(downloadFailureText(kind, message)).toBe(text));

  it.each([
    ['rate_limited|the server answered 429', 'Too many download requests. Wait a moment and try again.'],
    ['Error:  Access_Denied |x', 'The archive server refused this calendar. Check that your access includes it, or try again later.'],
    ['network', 'Could not reach the server. Check your connection and try again.'],
    ['disk_space|full', 'Something went wrong. Try again.'],
    ['toString|x', 'Something went wrong. Try again.'],
  ])('calendar failure %j', (error, text) => expect(calendarKindText(calendarFailureKind(error))).toBe(text));
});

describe('download dialog', () => {
  it('allows 1 to 13 years from a 2012 catalogue in 2025, 13 starting in 2012', () => {
    expect(maxYears(2025, 2012)).toBe(13);
    expect(dialogStartYear(2025, 2012, 13)).toBe(2012);
    expect(dialogStartYear(2025, 2012, 1)).toBe(2024);
    expect(maxYears(2025, 2025)).toBe(1);
    expect(maxYears(2025, null)).toBeNull();
  });

  it('estimates 1,048,576,000 bytes at 67 min and never below 1', () => {
    expect(estimateMinutes(1_048_576_000)).toBe(67);
    expect(estimateMinutes(10)).toBe(1);
  });

  const years = [
    { year: 2015, first_day: '2015-03-02', bytes: 30 * MB },
    { year: 2017, first_day: '2017-01-02', bytes: 20 * MB },
    { year: 2020, first_day: '2020-01-02', bytes: 10 * MB },
  ];
  it.each([
    [2017, 2017],
    [2010, 2015],
    [2024, 2020],
    [2018, 2017],
  ])('start year %d uses the entry of %d', (start, year) => expect(entryForYear(years, start)?.year).toBe(year));

  const row: CatalogRow = { symbol: 'EURUSD', bytes: 30 * MB, first_day: '2015-03-02', last_day: '2025-06-30', state: 'not_installed' };
  const loaded = { state: 'loaded' as const, years, signature: '' };

  it('plans an install, a covered range and a replace', () => {
    expect(dialogPlan(row, undefined, 2015, 2020).kind).toBe('loading');
    expect(dialogPlan(row, { state: 'failed' }, 2015, 2020).kind).toBe('unavailable');
    expect(dialogPlan(row, loaded, 2015, 2020)).toMatchObject({
      kind: 'install',
      range: 'Effective range: 2020-01-02 - 2025-06-30',
      estimate: '2020 · 10 MB · about 1 min (estimate)',
    });
    const installed = { ...row, state: 'up_to_date', installed_bytes: 10 * MB, installed_first_day: '2020-01-02', installed_last_day: '2025-06-30' };
    expect(dialogPlan(installed, loaded, 2015, 2020)).toEqual({
      kind: 'covered',
      text: 'Your file already covers this range (it starts 2020-01-02). Choose more years to replace it with a longer history, or use Update to add the newest days.',
    });
    expect(dialogPlan(installed, loaded, 2015, 2017)).toMatchObject({
      kind: 'replace',
      warning:
        'Your file covers 2020-01-02 to 2025-06-30 (10 MB). The new file covers 2017-01-02 to 2025-06-30 (20 MB). Replacing downloads 20 MB and overwrites your file; your file stays untouched until the new one is verified.',
    });
    expect(dialogPlan({ ...installed, installed_last_day: null }, loaded, 2015, 2017).kind).toBe('unavailable');
  });
});
