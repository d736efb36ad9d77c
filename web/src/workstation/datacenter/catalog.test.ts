import { describe, expect, it } from 'vitest';
import {
  type ArchiveJob,
  type CatalogRow,
  downloadBehaviour,
  downloadedRange,
  filterRows,
  formatMb,
  pausedHeld,
  pausedText,
  refreshYearSizes,
  resumeMode,
  rowActions,
  rowSignature,
  sizeText,
} from './catalog';
import { startedJob } from './job';

const row = (over: Partial<CatalogRow> = {}): CatalogRow => ({
  symbol: 'EURUSD',
  bytes: 10 * 1_048_576,
  first_day: '2012-01-02',
  last_day: '2025-06-30',
  state: 'not_installed',
  installed_bytes: null,
  category: 'forex',
  partial: null,
  ...over,
});

const idle: ArchiveJob | null = null;

describe('row actions', () => {
  it.each([
    ['up_to_date with a dated first day: Download (dialog), no Update', row({ state: 'up_to_date', installed_bytes: 5 }), ['download']],
    ['not_installed without a first day: Download at once', row({ first_day: null }), ['download']],
    ['update_available without a first day: Update only', row({ first_day: null, state: 'update_available' }), ['update']],
    ['starts_later: Download and Update', row({ state: 'starts_later' }), ['download', 'update']],
    ['different_span: nothing', row({ state: 'different_span' }), []],
    [
      'a stale partial: Discard and Download, no Resume',
      row({ partial: { downloaded: 1, total: 2, stale: true, age_days: 3, can_save: false } }),
      ['discard', 'download'],
    ],
    [
      'a savable partial on an update row: no Update while it is paused',
      row({ state: 'update_available', partial: { downloaded: 1, total: 2, can_save: true } }),
      ['resume', 'save', 'discard', 'download'],
    ],
  ])('%s', (_name, r, expected) => {
    expect(rowActions(r, idle)).toEqual(expected);
  });

  it('shows only Stop on the running row and Retry first after its failure', () => {
    const running = startedJob('EURUSD', 'install', 2020);
    expect(rowActions(row(), running)).toEqual(['stop']);
    expect(rowActions(row({ symbol: 'GBPUSD' }), running)).toEqual(['download']);
    const failed = { ...running, running: false, failure: { kind: 'network', message: null } };
    expect(rowActions(row({ partial: { downloaded: 1, total: 4 } }), failed)).toEqual(['retry', 'resume', 'discard', 'download']);
  });

  it('decides the Download behaviour and the resume mode', () => {
    expect(downloadBehaviour(row({ first_day: null, state: 'update_available' }))).toBeNull();
    expect(downloadBehaviour(row({ first_day: 'x2012' }))).toBe('start');
    expect(resumeMode(row())).toBe('install');
    expect(resumeMode(row({ partial: { downloaded: 0, total: 1, is_update: true } }))).toBe('update');
    expect(resumeMode(row({ state: 'up_to_date' }))).toBe('update');
  });
});

describe('row texts', () => {
  it.each([
    [0, '0'],
    [3 * 1_048_576, '3'],
    [12.5 * 1_048_576, '12.5'],
    [1_048_576 * 1.04, '1'],
  ])('formats %d bytes as %s MB', (bytes, text) => expect(formatMb(bytes)).toBe(text));

  it('words the range and the size', () => {
    expect(downloadedRange(row())).toBe('Not Downloaded');
    expect(downloadedRange(row({ installed_bytes: 7, installed_first_day: '2020-01-02', installed_last_day: '2024-01-02' }))).toBe(
      '2020-01-02 - 2024-01-02',
    );
    expect(downloadedRange(row({ installed_bytes: 0, installed_first_day: '2020-01-02', installed_last_day: '2024-01-02' }))).toBe('Unreadable');
    expect(sizeText(row({ installed_bytes: 2.5 * 1_048_576 }))).toBe('2.5 MB');
    expect(sizeText(row({ installed_bytes: 0 }))).toBe('-');
  });

  it.each([
    [{ downloaded: 1, total: 2, stale: true, age_days: 3 }, 'Outdated download · 3 d old'],
    [{ downloaded: 1, total: 2, stale: true, age_days: 0 }, 'Outdated download · today'],
    [{ downloaded: 1, total: 2, stale: true, age_days: 1 }, 'Outdated download · 1 d old'],
    [{ downloaded: 1, total: 2, stale: true }, 'Outdated download'],
    [{ downloaded: 1, total: 3, start_year: 2021 }, 'Paused 33% · from 2021'],
    [{ downloaded: 5, total: 0 }, 'Paused 0%'],
    [{ downloaded: 9, total: 4 }, 'Paused 100%'],
  ])('paused text of %o', (partial, text) => expect(pausedText(partial)).toBe(text));
});

describe('filter', () => {
  const rows = [
    row({ symbol: 'EURUSD', category: 'forex' }),
    row({ symbol: 'XAUUSD', category: 'metals' }),
    row({ symbol: 'USOIL', category: 'commodities' }),
    row({ symbol: 'MYSTERY', category: '' }),
  ];
  it.each([
    ['', 'All', ['EURUSD', 'XAUUSD', 'USOIL', 'MYSTERY']],
    [' usd ', 'All', ['EURUSD', 'XAUUSD']],
    ['', 'Comms', ['USOIL', 'MYSTERY']],
    ['', 'Metals', ['XAUUSD', 'MYSTERY']],
    ['eur', 'Crypto', []],
  ] as const)('filter %j in %s', (text, category, symbols) => {
    expect(filterRows(rows, text, category).map((r) => r.symbol)).toEqual(symbols);
  });

  it('sums the finite positive bytes that paused downloads hold', () => {
    expect(pausedHeld([row()])).toEqual({ any: false, bytes: 0 });
    const held = pausedHeld([
      row({ partial: { downloaded: 0, total: 1, bytes_on_disk: 1_048_576 } }),
      row({ partial: { downloaded: 0, total: 1, bytes_on_disk: -5 } }),
      row({ partial: { downloaded: 0, total: 1 } }),
    ]);
    expect(held).toEqual({ any: true, bytes: 1_048_576 });
  });
});

describe('year sizes cache after a reload', () => {
  it('keeps loading entries and unchanged loaded ones, drops failed and changed ones', () => {
    const a = row({ symbol: 'A' });
    const b = row({ symbol: 'B' });
    const cache = refreshYearSizes(
      {
        A: { state: 'loaded', years: [], signature: rowSignature(a) },
        B: { state: 'loaded', years: [], signature: 'old' },
        C: { state: 'failed' },
        D: { state: 'loading' },
      },
      [a, b],
    );
    expect(Object.keys(cache).sort()).toEqual(['A', 'D']);
    expect(rowSignature(row({ first_day: null, last_day: '2024-01-01', bytes: 5 }))).toBe('5||2024-01-01');
  });
});
