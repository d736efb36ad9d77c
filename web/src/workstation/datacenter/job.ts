// The current archive job of the Data Center, moved on by the progress events of its channel.
import { type ArchiveJob, type CatalogRow, type JobMode, MEBIBYTE, type YearSize, type YearSizesEntry, formatMb } from './catalog';
import { GENERIC_FAILURE_TEXT } from './texts';

export const CONNECTING = 'Connecting...';

export function startedJob(symbol: string, mode: JobMode, startYear: number | null): ArchiveJob {
  return { symbol, mode, startYear, label: CONNECTING, fraction: null, running: true, failure: null, stopped: false, finished: false };
}

const isFiniteNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const num = (v: unknown): number => (isFiniteNumber(v) ? v : 0);

export function downloadingLabel(downloaded: number, total: number, bytesPerSecond: number | null): string {
  let label = total > 0 ? `Downloading ${formatMb(downloaded)} MB of ${formatMb(total)} MB` : `Downloading ${formatMb(downloaded)} MB`;
  const rate = bytesPerSecond !== null && bytesPerSecond > 0 ? bytesPerSecond : 0;
  if (rate > 0) label += ` · ${(rate / MEBIBYTE).toFixed(1)} MB/s`;
  if (downloaded > 0 && rate > 0 && total > downloaded) {
    label += ` · about ${Math.ceil((total - downloaded) / rate / 60)} min left`;
  }
  return label;
}

export function doneLabel(mode: JobMode, fetchedBytes: unknown, lastDay: unknown): string {
  if (mode === 'update' && num(fetchedBytes) === 0) return 'Already up to date';
  return typeof lastDay === 'string' && lastDay !== '' ? `Installed. Data through ${lastDay}` : 'Installed.';
}

export function cancelledLabel(mode: JobMode, savedLastDay: unknown): string {
  if (typeof savedLastDay === 'string' && savedLastDay !== '') {
    return `Stopped. Saved data through ${savedLastDay}. Use Update to fetch the rest.`;
  }
  return mode === 'update' ? 'Stopped. Run Update to continue.' : 'Stopped. You can resume this download later.';
}

export interface EventOutcome {
  job: ArchiveJob | null;
  // The job ended: reload the catalogue and rescan the workspace.
  ended: boolean;
}

// One message of the job's channel applied to the current job.
export function applyProgressEvent(job: ArchiveJob | null, event: unknown): EventOutcome {
  const e = (event && typeof event === 'object' ? event : {}) as Record<string, unknown>;
  const phase = e.phase;
  if (phase === 'started') {
    const symbol = typeof e.symbol === 'string' ? e.symbol : (job?.symbol ?? '');
    const mode: JobMode = e.mode === 'update' ? 'update' : 'install';
    const startYear = job && job.symbol === symbol ? job.startYear : null;
    return { job: startedJob(symbol, mode, startYear), ended: false };
  }
  if (!job) return { job, ended: false };
  switch (phase) {
    case 'downloading': {
      const downloaded = num(e.downloaded);
      const total = num(e.total);
      const rate = isFiniteNumber(e.bytes_per_second) ? e.bytes_per_second : null;
      const fraction = total > 0 ? Math.min(1, Math.max(0, downloaded / total)) : null;
      return { job: { ...job, label: downloadingLabel(downloaded, total, rate), fraction }, ended: false };
    }
    case 'verifying':
      return { job: { ...job, label: 'Checking the file...', fraction: null }, ended: false };
    case 'installing':
      return { job: { ...job, label: 'Installing...', fraction: null }, ended: false };
    case 'saving':
      return { job: { ...job, label: 'Saving what was downloaded...', fraction: null }, ended: false };
    case 'done':
      return {
        job: { ...job, label: doneLabel(job.mode, e.fetched_bytes, e.last_day), fraction: 1, running: false, finished: true },
        ended: true,
      };
    case 'failed':
      return {
        job: {
          ...job,
          running: false,
          failure: { kind: typeof e.kind === 'string' ? e.kind : 'other', message: typeof e.message === 'string' ? e.message : null },
        },
        ended: true,
      };
    case 'cancelled':
      return { job: { ...job, running: false, stopped: true, label: cancelledLabel(job.mode, e.saved_last_day) }, ended: true };
    default:
      return { job: { ...job, label: GENERIC_FAILURE_TEXT }, ended: false };
  }
}

// The job call returned: it stops running; a refusal becomes the failure unless an event
// already reported one.
export function settleJob(job: ArchiveJob | null, refusalKind: string | null): ArchiveJob | null {
  if (!job) return job;
  const failure = refusalKind !== null && !job.failure ? { kind: refusalKind, message: null } : job.failure;
  return { ...job, running: false, failure };
}

// ---- the download dialog ----

export const ASSUMED_BYTES_PER_SECOND = 262_144;

export const estimateMinutes = (bytes: number): number => Math.max(1, Math.ceil(bytes / ASSUMED_BYTES_PER_SECOND / 60));

export function maxYears(currentYear: number, firstYear: number | null): number | null {
  if (firstYear === null) return null;
  return Math.max(1, currentYear - firstYear);
}

export function dialogStartYear(currentYear: number, firstYear: number, years: number): number {
  return Math.max(firstYear, currentYear - years);
}

// The year-size entry a start year uses: its own, else the first when the year lies before
// all, the last when after all, else the last one before it.
export function entryForYear(years: YearSize[], startYear: number): YearSize | null {
  if (years.length === 0) return null;
  const exact = years.find((y) => y.year === startYear);
  if (exact) return exact;
  if (startYear < years[0].year) return years[0];
  if (startYear > years[years.length - 1].year) return years[years.length - 1];
  let before: YearSize | null = null;
  for (const y of years) if (y.year < startYear) before = y;
  return before;
}

export type DialogPlan =
  | { kind: 'loading' }
  | { kind: 'unavailable' }
  | { kind: 'covered'; text: string }
  | { kind: 'install'; entry: YearSize; range: string; estimate: string }
  | { kind: 'replace'; entry: YearSize; range: string; estimate: string; warning: string };

export const MEASURING_TEXT = 'Measuring the archive sizes...';
export const SIZES_UNAVAILABLE_TEXT = 'Could not load the archive sizes.';

const yearOf = (day: string | null | undefined): number | null => {
  const m = /^(\d{4})/.exec(day ?? '');
  return m ? Number(m[1]) : null;
};

export function dialogPlan(row: CatalogRow, sizes: YearSizesEntry | undefined, firstYear: number | null, startYear: number): DialogPlan {
  if (!sizes || sizes.state === 'loading') return { kind: 'loading' };
  if (sizes.state === 'failed' || firstYear === null) return { kind: 'unavailable' };
  const entry = entryForYear(sizes.years, startYear);
  if (!entry) return { kind: 'unavailable' };
  const range = `Effective range: ${entry.first_day} - ${row.last_day ?? ''}`;
  const estimate = `${entry.year} · ${formatMb(entry.bytes)} MB · about ${estimateMinutes(entry.bytes)} min (estimate)`;
  if (row.installed_bytes === null || row.installed_bytes === undefined) return { kind: 'install', entry, range, estimate };
  const installedYear = yearOf(row.installed_first_day);
  if (installedYear === null || installedYear <= entry.year) {
    const since = row.installed_first_day ? ` (it starts ${row.installed_first_day})` : '';
    return {
      kind: 'covered',
      text: `Your file already covers this range${since}. Choose more years to replace it with a longer history, or use Update to add the newest days.`,
    };
  }
  const a = row.installed_first_day;
  const b = row.installed_last_day;
  const c = entry.first_day;
  const d = row.last_day;
  const installedSize = row.installed_bytes;
  if (!a || !b || !c || !d || !(installedSize > 0) || !(entry.bytes > 0)) return { kind: 'unavailable' };
  const warning = `Your file covers ${a} to ${b} (${formatMb(installedSize)} MB). The new file covers ${c} to ${d} (${formatMb(entry.bytes)} MB). Replacing downloads ${formatMb(entry.bytes)} MB and overwrites your file; your file stays untouched until the new one is verified.`;
  return { kind: 'replace', entry, range, estimate, warning };
}
