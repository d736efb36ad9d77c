// The archive server's catalogue joined with the folder's files: one download or update at a
// time, its progress, stop, resume, saving or discarding a paused download, and the year dialog.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Commands } from '../../shared/commands';
import { Button, Card, ProgressBar } from '../../shared/ui/primitives';
import {
  type ArchiveJob,
  CATEGORIES,
  type CatalogListing,
  type CatalogRow,
  type Category,
  type JobMode,
  type RowAction,
  type YearSizesEntry,
  downloadBehaviour,
  downloadedRange,
  filterRows,
  formatMb,
  pausedHeld,
  pausedText,
  readListing,
  readYearSizes,
  refreshYearSizes,
  resumeMode,
  rowActions,
  rowSignature,
  sizeText,
} from './catalog';
import { type DialogState, DownloadDialog } from './DownloadDialog';
import { applyProgressEvent, settleJob, startedJob } from './job';
import { archiveKindText, downloadFailureText, failureMessage, refusalKind } from './texts';
import type { Timers } from './timers';

export const HOVER_PREFETCH_MS = 150;

const NOTE_TEXTS: Record<string, string> = {
  nothing_complete: 'No complete day has landed yet. Resume to continue.',
  not_covering_yet: "Keep resuming until the download covers your installed range; saving now would shrink it.",
};

const ACTION_LABELS: Record<RowAction, string> = {
  stop: 'Stop',
  retry: 'Retry',
  resume: 'Resume',
  save: "Save what's downloaded",
  discard: 'Discard',
  download: 'Download',
  update: 'Update',
};

export function ArchivesPanel({
  commands,
  timers,
  dir,
  currentYear,
  onRescan,
}: {
  commands: Commands;
  timers: Timers;
  dir: string;
  currentYear: () => number;
  onRescan: () => void;
}) {
  const [configured, setConfigured] = useState<boolean | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [listing, setListing] = useState<CatalogListing | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [filter, setFilter] = useState('');
  const [category, setCategory] = useState<Category>('All');
  const [job, setJobState] = useState<ArchiveJob | null>(null);
  const [armedDiscard, setArmedDiscard] = useState<string | null>(null);
  const [clearAllArmed, setClearAllArmed] = useState(false);
  const [notes, setNotes] = useState<Record<string, string>>({});
  const [yearSizes, setYearSizesState] = useState<Record<string, YearSizesEntry>>({});
  const [dialog, setDialog] = useState<DialogState | null>(null);

  const jobRef = useRef<ArchiveJob | null>(null);
  const yearSizesRef = useRef<Record<string, YearSizesEntry>>({});
  const dirRef = useRef(dir);
  dirRef.current = dir;
  const listingRef = useRef<CatalogListing | null>(null);
  listingRef.current = listing;
  const mounted = useRef(true);
  const hoverTimer = useRef<unknown>(null);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      if (hoverTimer.current !== null) timers.clearTimeout(hoverTimer.current);
    };
  }, [timers]);

  const setJob = (next: ArchiveJob | null) => {
    jobRef.current = next;
    setJobState(next);
  };
  const setYearSizes = (next: Record<string, YearSizesEntry>) => {
    yearSizesRef.current = next;
    setYearSizesState(next);
  };
  const clearNote = (symbol: string) =>
    setNotes((all) => {
      if (!(symbol in all)) return all;
      const next = { ...all };
      delete next[symbol];
      return next;
    });

  const loadCatalog = useCallback(async () => {
    setLoadError(null);
    setArmedDiscard(null);
    setClearAllArmed(false);
    try {
      const value = await commands.archiveListCatalog(dirRef.current);
      if (!mounted.current) return;
      const next = readListing(value);
      if (!next) throw new Error('The archive catalogue could not be read.');
      setListing(next);
      setYearSizes(refreshYearSizes(yearSizesRef.current, next.rows));
    } catch (failure) {
      if (mounted.current) setLoadError(failureMessage(failure));
    }
  }, [commands]);

  // The connection status decides whether there is a catalogue to show, per folder.
  useEffect(() => {
    let live = true;
    setConfigured(null);
    setProblem(null);
    commands.archiveConnectionStatus().then(
      (status) => {
        if (!live) return;
        const ok = !!status && typeof status === 'object' && (status as { configured?: unknown }).configured === true;
        const why = !ok && status && typeof status === 'object' ? (status as { problem?: unknown }).problem : null;
        setConfigured(ok);
        setProblem(typeof why === 'string' && why.trim() !== '' ? why : null);
        if (ok) void loadCatalog();
      },
      () => live && setConfigured(null),
    );
    return () => {
      live = false;
    };
  }, [commands, dir, loadCatalog]);

  const afterChange = () => {
    void loadCatalog();
    onRescan();
  };

  const startJob = (symbol: string, mode: JobMode, startYear: number | null) => {
    clearNote(symbol);
    setJob(startedJob(symbol, mode, startYear));
    const channel = commands.channel<unknown>((message) => {
      const outcome = applyProgressEvent(jobRef.current, message);
      setJob(outcome.job);
      if (outcome.ended) afterChange();
    });
    commands.archiveStartJob(symbol, dirRef.current, startYear, channel).then(
      () => setJob(settleJob(jobRef.current, null)),
      (failure) => setJob(settleJob(jobRef.current, refusalKind(failure))),
    );
  };

  const requestYearSizes = (symbol: string, force = false) => {
    if (!force && yearSizesRef.current[symbol]) return;
    setYearSizes({ ...yearSizesRef.current, [symbol]: { state: 'loading' } });
    commands.archiveHeadYearSizes(symbol).then(
      (value) => {
        const years = readYearSizes(value);
        const row = listingRef.current?.rows.find((r) => r.symbol === symbol);
        const entry: YearSizesEntry =
          years && row ? { state: 'loaded', years, signature: rowSignature(row) } : { state: 'failed' };
        setYearSizes({ ...yearSizesRef.current, [symbol]: entry });
      },
      () => setYearSizes({ ...yearSizesRef.current, [symbol]: { state: 'failed' } }),
    );
  };

  const cancelHover = () => {
    if (hoverTimer.current !== null) timers.clearTimeout(hoverTimer.current);
    hoverTimer.current = null;
  };

  const openDialog = (symbol: string) => {
    clearNote(symbol);
    setDialog({ symbol, years: 1, armed: false });
    requestYearSizes(symbol);
  };

  const savePaused = async (symbol: string) => {
    clearNote(symbol);
    try {
      const answer = await commands.archiveSavePaused(dirRef.current, symbol);
      afterChange();
      const status = answer && typeof answer === 'object' ? (answer as { status?: unknown }).status : undefined;
      if (status !== 'saved' && typeof status === 'string') {
        const note = NOTE_TEXTS[status];
        if (note) setNotes((all) => ({ ...all, [symbol]: note }));
      }
    } catch (failure) {
      afterChange();
      setLoadError(archiveKindText(refusalKind(failure)));
    }
  };

  const discard = async (symbol: string) => {
    clearNote(symbol);
    if (armedDiscard !== symbol) {
      setArmedDiscard(symbol);
      return;
    }
    setArmedDiscard(null);
    if (jobRef.current?.symbol === symbol && !jobRef.current.running) setJob(null);
    try {
      await commands.archiveDiscardStaging(dirRef.current, symbol);
    } catch (failure) {
      setLoadError(failureMessage(failure));
      return;
    }
    void loadCatalog();
  };

  const clearAll = async () => {
    setNotes({});
    if (!clearAllArmed) {
      setClearAllArmed(true);
      return;
    }
    setClearAllArmed(false);
    if (jobRef.current && !jobRef.current.running) setJob(null);
    try {
      await commands.archiveDiscardStaging(dirRef.current, null);
    } catch (failure) {
      setLoadError(failureMessage(failure));
      return;
    }
    void loadCatalog();
  };

  const runAction = (row: CatalogRow, action: RowAction) => {
    switch (action) {
      case 'stop':
        void commands.archiveCancelJob().catch(() => {});
        return;
      case 'retry':
        if (jobRef.current) startJob(row.symbol, jobRef.current.mode, jobRef.current.startYear);
        return;
      case 'resume':
        startJob(row.symbol, resumeMode(row), null);
        return;
      case 'save':
        void savePaused(row.symbol);
        return;
      case 'discard':
        void discard(row.symbol);
        return;
      case 'download':
        if (downloadBehaviour(row) === 'dialog') openDialog(row.symbol);
        else startJob(row.symbol, resumeMode(row), null);
        return;
      case 'update':
        startJob(row.symbol, 'update', null);
        return;
    }
  };

  if (configured !== true) {
    return (
      <Card>
        <h2 className="text-ws-section font-semibold text-zelk-text-strong">Velmora archives</h2>
        {/* Without a connection the catalogue cannot load; the native reason says how to set one. */}
        {configured === false && problem && (
          <p data-testid="archive-connection-problem" className="mt-1 text-ws-label text-zelk-text-secondary">
            {problem}
          </p>
        )}
      </Card>
    );
  }

  const rows = listing?.rows ?? [];
  const shown = filterRows(rows, filter, category);
  const held = pausedHeld(rows);
  const running = job?.running === true;
  const dialogRow = dialog ? rows.find((r) => r.symbol === dialog.symbol) : undefined;

  const progressCell = (row: CatalogRow) => {
    if (job && job.symbol === row.symbol) {
      if (job.running) {
        return <ProgressBar percent={(job.fraction ?? 0) * 100} caption={job.label} label={`${row.symbol} progress`} />;
      }
      if (job.failure) {
        return (
          <span role="alert" className="text-ws-label text-zelk-sell">
            {downloadFailureText(job.failure.kind, job.failure.message)}
          </span>
        );
      }
      if (job.stopped || job.finished) return <span className="text-ws-label text-zelk-text-secondary">{job.label}</span>;
    }
    if (notes[row.symbol]) return <span className="text-ws-label text-zelk-text-secondary">{notes[row.symbol]}</span>;
    if (row.partial) return <span className="text-ws-label text-zelk-text-secondary">{pausedText(row.partial)}</span>;
    return null;
  };

  const actionButton = (row: CatalogRow, action: RowAction) => {
    let label = ACTION_LABELS[action];
    if (action === 'discard' && armedDiscard === row.symbol) label = 'Confirm discard';
    const prefetch = action === 'download' && downloadBehaviour(row) === 'dialog';
    return (
      <Button
        key={action}
        size="sm"
        variant={action === 'stop' || (action === 'discard' && armedDiscard === row.symbol) ? 'dangerQuiet' : 'secondary'}
        data-action={action}
        disabled={action !== 'stop' && running}
        onClick={() => runAction(row, action)}
        onPointerEnter={
          prefetch
            ? () => {
                cancelHover();
                hoverTimer.current = timers.setTimeout(() => {
                  hoverTimer.current = null;
                  requestYearSizes(row.symbol);
                }, HOVER_PREFETCH_MS);
              }
            : undefined
        }
        onPointerLeave={prefetch ? cancelHover : undefined}
        onFocus={prefetch ? () => requestYearSizes(row.symbol) : undefined}
      >
        {label}
      </Button>
    );
  };

  return (
    <Card className="flex flex-col gap-3">
      <h2 className="text-ws-section font-semibold text-zelk-text-strong">Velmora archives</h2>
      {loadError !== null && (
        <div data-testid="archive-load-error" role="alert" className="flex items-center gap-2 text-ws-label text-zelk-sell-light">
          <span>{loadError}</span>
          <Button size="sm" onClick={() => void loadCatalog()}>
            Retry
          </Button>
        </div>
      )}
      <div className="flex flex-wrap items-center gap-2">
        <input
          data-testid="archive-filter-input"
          aria-label="Filter symbols"
          placeholder="Filter symbols..."
          value={filter}
          onChange={(event) => setFilter(event.currentTarget.value)}
          className="h-8 w-full max-w-[260px] rounded-zelk-control border border-zelk-border bg-zelk-surface px-2 text-ws-body text-zelk-text-strong outline-none focus:border-zelk-focus"
        />
        <div className="flex flex-wrap gap-1">
          {CATEGORIES.map((name) => (
            <Button
              key={name}
              size="sm"
              data-testid={`archive-cat-${name.toLowerCase()}`}
              aria-pressed={category === name}
              variant={category === name ? 'primary' : 'quiet'}
              onClick={() => setCategory(name)}
            >
              {name}
            </Button>
          ))}
        </div>
        {held.any && (
          <div className="ml-auto flex items-center gap-2 text-ws-label text-zelk-text-secondary">
            <span data-testid="archive-paused-held">{`${formatMb(held.bytes)} MB held by paused downloads`}</span>
            <Button size="sm" variant={clearAllArmed ? 'dangerQuiet' : 'secondary'} disabled={running} onClick={() => void clearAll()}>
              {clearAllArmed ? 'Confirm clear all' : 'Clear all'}
            </Button>
          </div>
        )}
      </div>
      {job && !shown.some((r) => r.symbol === job.symbol) && (
        <p data-testid="archive-offscreen-job" className="text-ws-label text-zelk-text-secondary">{`${job.symbol}: ${job.label}`}</p>
      )}
      <div className="overflow-x-auto">
        <table className="w-full border-collapse text-ws-body">
          <thead>
            <tr className="text-left text-ws-label text-zelk-text-secondary">
              <th className="w-[100px] py-1.5 pr-2 font-medium">Symbol</th>
              <th className="w-[190px] py-1.5 pr-2 font-medium">Downloaded Range</th>
              <th className="w-[90px] py-1.5 pr-2 font-medium">Size</th>
              <th className="w-[280px] py-1.5 pr-2 font-medium">Actions</th>
              <th className="min-w-[200px] py-1.5 font-medium">Progress</th>
            </tr>
          </thead>
          <tbody data-testid="archive-catalog-table-body">
            {shown.length === 0 ? (
              <tr>
                <td colSpan={5} className="py-3 text-center text-zelk-text-secondary">
                  No archives match.
                </td>
              </tr>
            ) : (
              shown.map((row) => (
                <tr key={row.symbol} data-symbol={row.symbol} className="border-t border-zelk-border-muted align-middle">
                  <td className="py-1.5 pr-2 font-semibold text-zelk-text-strong">{row.symbol}</td>
                  <td className="tnum py-1.5 pr-2 text-zelk-text-primary">{downloadedRange(row)}</td>
                  <td className="tnum py-1.5 pr-2 text-zelk-text-primary">{sizeText(row)}</td>
                  <td className="py-1.5 pr-2">
                    <div className="flex flex-wrap gap-1">{rowActions(row, job).map((action) => actionButton(row, action))}</div>
                  </td>
                  <td className="py-1.5" data-testid={`archive-progress-${row.symbol}`}>
                    {progressCell(row)}
                  </td>
                </tr>
              ))
            )}
          </tbody>
        </table>
      </div>
      {dialog && dialogRow && (
        <DownloadDialog
          row={dialogRow}
          state={dialog}
          sizes={yearSizes[dialog.symbol]}
          currentYear={currentYear()}
          onChange={setDialog}
          onRetrySizes={() => requestYearSizes(dialog.symbol, true)}
          onStart={(startYear) => {
            setDialog(null);
            startJob(dialogRow.symbol, 'install', startYear);
          }}
          onClose={() => setDialog(null)}
        />
      )}
    </Card>
  );
}
