// The archive catalogue as the Data Center reads it: row texts, the filter, and the rules of
// what the trader may do with each row.

export interface PartialDownload {
  downloaded: number;
  total: number;
  start_year?: number | null;
  is_update?: boolean;
  stale?: boolean;
  bytes_on_disk?: number;
  age_days?: number;
  can_save?: boolean;
}

export type RowState = 'not_installed' | 'up_to_date' | 'update_available' | 'starts_later' | 'different_span' | string;

export interface CatalogRow {
  symbol: string;
  bytes: number;
  first_day?: string | null;
  last_day?: string | null;
  state: RowState;
  installed_bytes?: number | null;
  installed_first_day?: string | null;
  installed_last_day?: string | null;
  category?: string;
  partial?: PartialDownload | null;
}

export interface CatalogListing {
  generated_at?: string;
  rows: CatalogRow[];
}

const isFiniteNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

// A listing as answered, with rows that lack a symbol dropped; null when it is no listing.
export function readListing(value: unknown): CatalogListing | null {
  if (!value || typeof value !== 'object') return null;
  const rows = (value as { rows?: unknown }).rows;
  if (!Array.isArray(rows)) return null;
  return {
    generated_at: (value as { generated_at?: string }).generated_at,
    rows: rows.filter((r): r is CatalogRow => !!r && typeof r === 'object' && typeof (r as CatalogRow).symbol === 'string'),
  };
}

export const MEBIBYTE = 1_048_576;

// Megabytes with one decimal and no trailing ".0": "12.5", "3".
export function formatMb(bytes: unknown): string {
  const value = isFiniteNumber(bytes) ? bytes / MEBIBYTE : 0;
  const text = value.toFixed(1);
  return text.endsWith('.0') ? text.slice(0, -2) : text;
}

export const rowSignature = (row: CatalogRow): string =>
  [row.bytes, row.first_day ?? '', row.last_day ?? ''].join('|');

export function downloadedRange(row: CatalogRow): string {
  if (row.installed_bytes === null || row.installed_bytes === undefined) return 'Not Downloaded';
  if (row.installed_first_day && row.installed_last_day && isFiniteNumber(row.installed_bytes) && row.installed_bytes > 0) {
    return `${row.installed_first_day} - ${row.installed_last_day}`;
  }
  return 'Unreadable';
}

export function sizeText(row: CatalogRow): string {
  return isFiniteNumber(row.installed_bytes) && row.installed_bytes > 0 ? `${formatMb(row.installed_bytes)} MB` : '-';
}

function ageText(days: number): string {
  if (days < 1) return 'today';
  const whole = Math.floor(days);
  return `${whole} d old`;
}

export function pausedText(partial: PartialDownload): string {
  if (partial.stale) {
    return isFiniteNumber(partial.age_days) ? `Outdated download · ${ageText(partial.age_days)}` : 'Outdated download';
  }
  const total = isFiniteNumber(partial.total) ? partial.total : 0;
  const downloaded = isFiniteNumber(partial.downloaded) ? partial.downloaded : 0;
  const percent = total > 0 ? Math.min(100, Math.max(0, Math.round((downloaded / total) * 100))) : 0;
  const from = Number.isInteger(partial.start_year) ? ` · from ${partial.start_year}` : '';
  return `Paused ${percent}%${from}`;
}

// ---- filter ----

export const CATEGORIES = ['All', 'Forex', 'Metals', 'Indices', 'Comms', 'Crypto'] as const;
export type Category = (typeof CATEGORIES)[number];

export function categoryMatches(rowCategory: string | undefined, category: Category): boolean {
  if (category === 'All' || !rowCategory) return true;
  if (category === 'Comms') return rowCategory.toLowerCase() === 'commodities';
  return rowCategory.toLowerCase() === category.toLowerCase();
}

export function filterRows(rows: CatalogRow[], filter: string, category: Category): CatalogRow[] {
  const needle = filter.trim().toLowerCase();
  return rows.filter((row) => row.symbol.toLowerCase().includes(needle) && categoryMatches(row.category, category));
}

// The bytes that paused downloads hold on disk, and whether any row has one.
export function pausedHeld(rows: CatalogRow[]): { any: boolean; bytes: number } {
  let any = false;
  let bytes = 0;
  for (const row of rows) {
    if (!row.partial) continue;
    any = true;
    const held = row.partial.bytes_on_disk;
    if (isFiniteNumber(held) && held > 0) bytes += held;
  }
  return { any, bytes };
}

// ---- row actions ----

export type JobMode = 'install' | 'update';

export interface JobFailure {
  kind: string;
  message: string | null;
}

export interface ArchiveJob {
  symbol: string;
  mode: JobMode;
  startYear: number | null;
  label: string;
  fraction: number | null;
  running: boolean;
  failure: JobFailure | null;
  stopped: boolean;
  finished: boolean;
}

export type RowAction = 'stop' | 'retry' | 'resume' | 'save' | 'discard' | 'download' | 'update';

const DOWNLOADABLE = new Set(['not_installed', 'update_available', 'starts_later', 'up_to_date']);

// Whether the row's first day begins with a four-digit year (the dialog's year choice needs it).
export const firstDayYear = (row: CatalogRow): number | null => {
  const m = /^(\d{4})/.exec(row.first_day ?? '');
  return m ? Number(m[1]) : null;
};

// What Download does on this row: open the year dialog, start an install at once, or nothing
// (no Download button).
export function downloadBehaviour(row: CatalogRow): 'dialog' | 'start' | null {
  if (!DOWNLOADABLE.has(row.state)) return null;
  if (firstDayYear(row) !== null) return 'dialog';
  return row.state === 'not_installed' ? 'start' : null;
}

export function resumeMode(row: CatalogRow): JobMode {
  return row.partial?.is_update || row.state === 'update_available' || row.state === 'up_to_date' ? 'update' : 'install';
}

// The actions shown on a row, in their order, given the screen's current job.
export function rowActions(row: CatalogRow, job: ArchiveJob | null): RowAction[] {
  const mine = job !== null && job.symbol === row.symbol;
  if (mine && job.running) return ['stop'];
  const actions: RowAction[] = [];
  if (mine && job.failure) actions.push('retry');
  const partial = row.partial;
  if (partial && !partial.stale) actions.push('resume');
  if (partial && partial.can_save === true) actions.push('save');
  if (partial) actions.push('discard');
  if (downloadBehaviour(row) !== null) actions.push('download');
  if (!partial && (row.state === 'update_available' || row.state === 'starts_later')) actions.push('update');
  return actions;
}

export const anyJobRunning = (job: ArchiveJob | null): boolean => job?.running === true;

// ---- year sizes ----

export interface YearSize {
  year: number;
  first_day: string;
  bytes: number;
}

export type YearSizesEntry = { state: 'loading' } | { state: 'failed' } | { state: 'loaded'; years: YearSize[]; signature: string };

// After a catalogue load: entries still loading stay, failed ones go, loaded ones stay only
// while their row's signature is unchanged.
export function refreshYearSizes(cache: Record<string, YearSizesEntry>, rows: CatalogRow[]): Record<string, YearSizesEntry> {
  const bySymbol = new Map(rows.map((r) => [r.symbol, r]));
  const next: Record<string, YearSizesEntry> = {};
  for (const [symbol, entry] of Object.entries(cache)) {
    if (entry.state === 'loading') next[symbol] = entry;
    else if (entry.state === 'loaded') {
      const row = bySymbol.get(symbol);
      if (row && rowSignature(row) === entry.signature) next[symbol] = entry;
    }
  }
  return next;
}

export function readYearSizes(value: unknown): YearSize[] | null {
  const years = value && typeof value === 'object' ? (value as { years?: unknown }).years : undefined;
  if (!Array.isArray(years)) return null;
  return years.filter(
    (y): y is YearSize => !!y && typeof y === 'object' && isFiniteNumber((y as YearSize).year) && isFiniteNumber((y as YearSize).bytes),
  );
}
