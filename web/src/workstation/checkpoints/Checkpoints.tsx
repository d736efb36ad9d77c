// The Checkpoints screen: the saved sessions of the workspace, filtered, sorted and grouped,
// with the inspector beside or below the list, delete with Undo and the clean-up.
import { type KeyboardEvent, type PointerEvent, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import type { Commands } from '../../shared/commands';
import { STORAGE_KEYS, type StorageLike, flagText, parseFlag, readKey, writeKey } from '../../shared/storage';
import { Button, Card, EmptyState, StatusBadge } from '../../shared/ui/primitives';
import { useWorkstationShell } from '../shellContext';
import { CheckpointGroups, ResultsStrip } from './CheckpointList';
import { Glyph } from './glyphs';
import { Inspector, type InspectorTab } from './Inspector';
import {
  CLEANUP_MIN_AGE_DAYS,
  type Checkpoint,
  type Filters,
  INSPECTOR_DEFAULT,
  INSPECTOR_MAX,
  INSPECTOR_MIN,
  SORT_CHOICES,
  type SortKey,
  clampInspectorWidth,
  cleanupConfirm,
  cleanupMovedText,
  deleteMessage,
  effectiveSelection,
  filterCheckpoints,
  filtersActive,
  isSuperseded,
  isValid,
  keepSelection,
  readCleanupPlan,
  readInspectorWidth,
  readTrashOutcome,
  shownOrder,
  sortAndGroup,
  storedInspectorWidth,
  symbolChoices,
  trashedName,
} from './model';

export const TRADED_ONLY_KEY = 'zelk_cfg_checkpoint_traded_only';
export const SHOW_SUPERSEDED_KEY = 'zelk_cfg_checkpoint_show_superseded';
const SIDE_BY_SIDE_MIN = 960;
const SPARKLINE_MIN = 600;

export interface CheckpointsDeps {
  commands: Commands;
  storage: StorageLike | null;
}

function useWidth<T extends HTMLElement>(): [React.RefObject<T | null>, number] {
  const ref = useRef<T>(null);
  const [width, setWidth] = useState(0);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return undefined;
    setWidth(el.getBoundingClientRect().width);
    if (typeof ResizeObserver === 'undefined') return undefined;
    const observer = new ResizeObserver((entries) => setWidth(entries[0].contentRect.width));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  return [ref, width];
}

export function Checkpoints({ commands, storage }: CheckpointsDeps) {
  const shell = useWorkstationShell();
  const cp = useMemo(() => commands.checkpoints(null), [commands]);
  const [list, setList] = useState<Checkpoint[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [refreshing, setRefreshing] = useState(false);
  const [cleaning, setCleaning] = useState(false);
  const [search, setSearch] = useState('');
  const [symbol, setSymbol] = useState('ALL');
  const [tradedOnly, setTradedOnly] = useState(() => parseFlag(readKey(storage, TRADED_ONLY_KEY), false));
  const [showSuperseded, setShowSuperseded] = useState(() => parseFlag(readKey(storage, SHOW_SUPERSEDED_KEY), false));
  const [sort, setSort] = useState<SortKey>('simDate');
  const [selected, setSelected] = useState<string | null>(null);
  const [tab, setTab] = useState<InspectorTab>('overview');
  const [inspectorWidth, setInspectorWidth] = useState(() => readInspectorWidth(readKey(storage, STORAGE_KEYS.checkpointInspectorWidth)));
  const [dragging, setDragging] = useState(false);
  const [containerRef, containerWidth] = useWidth<HTMLDivElement>();
  const [listRef, listWidth] = useWidth<HTMLDivElement>();

  const loading = useRef(false);
  const loadedOnce = useRef(false);
  const lastOrder = useRef<string[]>([]);
  const selectedRef = useRef<string | null>(null);
  selectedRef.current = selected;
  const cleaningRef = useRef(false);

  const load = useCallback(
    async (silent: boolean) => {
      if (loading.current) return;
      loading.current = true;
      if (loadedOnce.current && !silent) setRefreshing(true);
      try {
        const answer = await cp.getSavedCheckpoints();
        const next = (Array.isArray(answer) ? answer : []).filter(
          (c): c is Checkpoint => !!c && typeof c === 'object' && typeof (c as Checkpoint).file_path === 'string',
        );
        const present = new Set(next.map((c) => c.file_path));
        setSelected(keepSelection(selectedRef.current, lastOrder.current, present));
        setList(next);
      } catch (failure) {
        console.error('Failed to load checkpoints:', failure);
        shell.toast('Failed to load checkpoints', 'error');
        if (!loadedOnce.current) setList([]);
      } finally {
        loading.current = false;
        loadedOnce.current = true;
        setLoaded(true);
        setRefreshing(false);
      }
    },
    [cp, shell],
  );

  const isCurrent = shell.screen === 'checkpoints';
  useEffect(() => {
    if (isCurrent) void load(false);
  }, [isCurrent, load]);
  const reloadSeen = useRef(shell.checkpointReload);
  useEffect(() => {
    if (reloadSeen.current === shell.checkpointReload) return;
    reloadSeen.current = shell.checkpointReload;
    void load(true);
  }, [shell.checkpointReload, load]);

  const filters: Filters = { search, symbol, tradedOnly, showSuperseded };
  const shown = filterCheckpoints(list, filters);
  const groups = sortAndGroup(shown, sort);
  const order = shownOrder(groups);
  useEffect(() => {
    lastOrder.current = order.map((c) => c.file_path);
  });
  const inspected = effectiveSelection(selected, order);
  const stagedPath = shell.stagedCheckpoint?.file_path ?? null;
  const sideBySide = containerWidth >= SIDE_BY_SIDE_MIN;
  const active = filtersActive(filters);
  const validCount = list.filter(isValid).length;
  const unreadable = list.filter((c) => !isValid(c)).length;
  const supersededCount = list.filter(isSuperseded).length;
  const symbols = symbolChoices(list);
  const width = sideBySide && containerWidth > 0 ? clampInspectorWidth(inspectorWidth, containerWidth) : inspectorWidth;

  const setTraded = (on: boolean) => {
    setTradedOnly(on);
    writeKey(storage, TRADED_ONLY_KEY, flagText(on));
  };
  const setSuperseded = (on: boolean) => {
    setShowSuperseded(on);
    writeKey(storage, SHOW_SUPERSEDED_KEY, flagText(on));
  };
  const clearFilters = () => {
    setSearch('');
    setSymbol('ALL');
    setTraded(false);
  };
  const changeWidth = (next: number) => {
    const clamped = containerWidth > 0 ? clampInspectorWidth(next, containerWidth) : next;
    setInspectorWidth(clamped);
    writeKey(storage, STORAGE_KEYS.checkpointInspectorWidth, storedInspectorWidth(clamped));
  };

  const stage = (c: Checkpoint) => {
    if (!isValid(c)) return;
    shell.stageCheckpoint(c);
    shell.navigate('launchpad');
  };

  const restore = async (trashPaths: string[]) => {
    try {
      const answer = await cp.restoreCheckpoints(trashPaths);
      for (const r of readTrashOutcome(answer).refused) shell.toast(r.reason, 'error');
    } catch (failure) {
      console.error('[CheckpointDelete] restore failed:', failure);
      shell.toast('Could not restore checkpoint.', 'error');
    }
    shell.reloadCheckpoints();
  };

  const remove = async (c: Checkpoint) => {
    const ok = await shell.confirm({ title: 'Move checkpoint to trash?', message: deleteMessage(c), confirmLabel: 'Move to trash', danger: true });
    if (!ok) return;
    let outcome;
    try {
      outcome = readTrashOutcome(await cp.trashCheckpoints([c.file_path]));
    } catch (failure) {
      console.error('[CheckpointDelete] trash failed:', failure);
      shell.toast('Could not move checkpoint to trash.', 'error');
      return;
    }
    for (const r of outcome.refused) shell.toast(r.reason, 'error');
    if (outcome.moved.length === 0) return;
    if (stagedPath === c.file_path) shell.stageCheckpoint(null);
    const trashPaths = outcome.moved.map((m) => m.trash_path);
    shell.toast(`Moved ${trashedName(c)} to the trash`, 'success', { label: 'Undo', run: () => void restore(trashPaths) });
    shell.reloadCheckpoints();
  };

  const cleanUp = async () => {
    if (cleaningRef.current) return;
    cleaningRef.current = true;
    setCleaning(true);
    try {
      let plan;
      try {
        plan = readCleanupPlan(await cp.planCheckpointCleanup(CLEANUP_MIN_AGE_DAYS, stagedPath ? [stagedPath] : []));
      } catch (failure) {
        console.error('[CheckpointCleanup] plan failed:', failure);
        shell.toast('Could not prepare checkpoint cleanup.', 'error');
        return;
      }
      if (plan.candidates.length === 0) {
        shell.toast('Nothing to clean up.', 'info');
        return;
      }
      const text = cleanupConfirm(plan);
      const ok = await shell.confirm({ title: text.title, message: text.message, confirmLabel: 'Move to trash', danger: true });
      if (!ok) return;
      let outcome;
      try {
        outcome = readTrashOutcome(await cp.trashCheckpoints(plan.candidates.map((c) => c.file_path)));
      } catch (failure) {
        console.error('[CheckpointCleanup] trash failed:', failure);
        shell.toast('Could not move checkpoint to trash.', 'error');
        return;
      }
      if (outcome.moved.length === 0) {
        for (const r of outcome.refused) shell.toast(r.reason, 'error');
        return;
      }
      const trashPaths = outcome.moved.map((m) => m.trash_path);
      shell.toast(cleanupMovedText(outcome.moved.length, outcome.refused.length), 'success', {
        label: 'Undo',
        run: () => void restore(trashPaths),
      });
      shell.reloadCheckpoints();
    } finally {
      cleaningRef.current = false;
      setCleaning(false);
    }
  };

  // ---- separator ----
  const dragStart = useRef<{ x: number; width: number } | null>(null);
  const onSeparatorDown = (event: PointerEvent<HTMLDivElement>) => {
    dragStart.current = { x: event.clientX, width };
    event.currentTarget.setPointerCapture?.(event.pointerId);
    setDragging(true);
  };
  const onSeparatorMove = (event: PointerEvent<HTMLDivElement>) => {
    if (!dragStart.current) return;
    changeWidth(dragStart.current.width + (dragStart.current.x - event.clientX));
  };
  const onSeparatorUp = () => {
    dragStart.current = null;
    setDragging(false);
  };
  const onSeparatorKey = (event: KeyboardEvent<HTMLDivElement>) => {
    const moves: Record<string, number> = { ArrowLeft: width + 16, ArrowRight: width - 16, Home: INSPECTOR_MIN, End: INSPECTOR_MAX };
    if (event.key in moves) {
      event.preventDefault();
      changeWidth(moves[event.key]);
    }
  };
  useEffect(() => {
    if (!dragging) return undefined;
    const body = document.body.style;
    const before = [body.userSelect, body.cursor];
    body.userSelect = 'none';
    body.cursor = 'col-resize';
    return () => {
      [body.userSelect, body.cursor] = before;
    };
  }, [dragging]);

  const scrollToRow = (c: Checkpoint) => {
    setSelected(c.file_path);
    requestAnimationFrame(() => {
      const row = listRef.current?.querySelector(`[data-path="${CSS.escape(c.file_path)}"]`);
      row?.scrollIntoView({ block: 'nearest' });
    });
  };

  const headerSlot = shell.headerAside;
  const header = (
    <div className="flex items-center gap-2" data-testid="cp-header-aside">
      <StatusBadge tone="accent">{`${validCount} SAVED`}</StatusBadge>
      <StatusBadge tone="neutral">{`${symbols.length - 1} SYMBOLS`}</StatusBadge>
      <ResultsStrip order={order} inspectedPath={inspected?.file_path ?? null} onPick={scrollToRow} />
    </div>
  );

  const listPane = (
    <div className="flex min-w-0 flex-1 flex-col gap-2">
      <div className="flex flex-wrap items-center gap-2">
        <input
          type="search"
          aria-label="Search checkpoints"
          placeholder="Search session name or symbol..."
          value={search}
          onChange={(event) => setSearch(event.currentTarget.value)}
          className="h-8 w-full max-w-[320px] min-w-0 flex-1 rounded-zelk-control border border-zelk-border bg-zelk-surface px-2 text-ws-body text-zelk-text-strong outline-none focus:border-zelk-focus"
        />
        <div className="ml-auto flex items-center gap-2">
          {unreadable > 0 && <span className="text-ws-label text-zelk-sell-light">{`${unreadable} unreadable`}</span>}
          <select
            aria-label="Sort checkpoints"
            value={sort}
            onChange={(event) => setSort(event.currentTarget.value as SortKey)}
            className="h-8 rounded-zelk-control border border-zelk-border bg-zelk-surface px-2 text-ws-label text-zelk-text-primary"
          >
            {SORT_CHOICES.map((s) => (
              <option key={s.value} value={s.value}>
                {s.label}
              </option>
            ))}
          </select>
          <Button size="hudIcon" aria-label="Refresh checkpoints" title="Refresh checkpoints" disabled={refreshing} onClick={() => void load(false)}>
            <Glyph name="refresh" spin={refreshing} />
          </Button>
          <Button size="sm" aria-label="Clean up" title="Clean up" disabled={cleaning} onClick={() => void cleanUp()}>
            {sideBySide ? (cleaning ? <Glyph name="refresh" spin /> : 'Clean up') : <Glyph name="trash" spin={cleaning} />}
          </Button>
        </div>
      </div>
      <div className="flex flex-wrap items-center gap-1">
        {symbols.map((s) => (
          <Button key={s} size="sm" variant={symbol === s ? 'primary' : 'quiet'} aria-pressed={symbol === s} onClick={() => setSymbol(s)}>
            {s === 'ALL' ? `ALL · ${list.length}` : s}
          </Button>
        ))}
        <Button size="sm" variant={tradedOnly ? 'primary' : 'quiet'} aria-pressed={tradedOnly} onClick={() => setTraded(!tradedOnly)}>
          Traded only
        </Button>
        {supersededCount > 0 && (
          <Button size="sm" variant={showSuperseded ? 'primary' : 'quiet'} aria-pressed={showSuperseded} onClick={() => setSuperseded(!showSuperseded)}>
            {`Show superseded (${supersededCount})`}
          </Button>
        )}
        {active && (
          <Button size="sm" variant="ghost" onClick={clearFilters}>
            Clear filters
          </Button>
        )}
        {!sideBySide && <StatusBadge tone="neutral">{`${list.length} saved`}</StatusBadge>}
      </div>
      <div ref={listRef} className="min-h-[360px] overflow-y-auto rounded-zelk-panel border border-zelk-border-muted bg-zelk-card" style={{ maxHeight: 'calc(100vh - 17rem)' }}>
        {!loaded ? (
          <EmptyState title="Loading checkpoints" description="Reading saved sessions from your workspace." />
        ) : order.length === 0 ? (
          <EmptyState
            title="No checkpoints found"
            description={
              active
                ? 'No checkpoints match the active filters. Clear filters to see all saved sessions.'
                : 'Save a session from the Helmdeck, or enable automatic checkpointing on pause and exit, and it will appear here.'
            }
          />
        ) : (
          <CheckpointGroups
            groups={groups}
            selectedPath={inspected?.file_path ?? null}
            stagedPath={stagedPath}
            wide={listWidth >= SPARKLINE_MIN}
            sideBySide={sideBySide}
            onSelect={(c) => setSelected(c.file_path)}
            onStage={stage}
          />
        )}
      </div>
    </div>
  );

  const inspector = inspected && (
    <Card className="overflow-y-auto">
      <Inspector
        checkpoint={inspected}
        staged={inspected.file_path === stagedPath}
        tab={tab}
        onTab={setTab}
        commands={cp}
        toast={shell.toast}
        onStage={() => stage(inspected)}
        onOpenLaunchpad={() => shell.navigate('launchpad')}
        onDelete={() => void remove(inspected)}
        onReloadList={() => void load(false)}
      />
    </Card>
  );

  return (
    <div ref={containerRef} className="w-full" data-testid="cp-screen">
      {sideBySide && isCurrent && (headerSlot ? createPortal(header, headerSlot) : <div className="mb-3">{header}</div>)}
      {sideBySide ? (
        <div className="flex items-start">
          {listPane}
          <div
            role="separator"
            aria-orientation="vertical"
            aria-label="Resize inspector"
            aria-valuemin={INSPECTOR_MIN}
            aria-valuemax={INSPECTOR_MAX}
            aria-valuenow={width}
            tabIndex={0}
            onPointerDown={onSeparatorDown}
            onPointerMove={onSeparatorMove}
            onPointerUp={onSeparatorUp}
            onPointerCancel={onSeparatorUp}
            onKeyDown={onSeparatorKey}
            onDoubleClick={() => changeWidth(INSPECTOR_DEFAULT)}
            className="flex w-[20px] shrink-0 cursor-col-resize items-center justify-center self-stretch"
          >
            <span className="h-9 w-1 rounded-full bg-zelk-border" />
          </div>
          <div className="sticky top-0 shrink-0 overflow-y-auto" style={{ width, maxHeight: 'calc(100vh - 145px)' }} data-testid="cp-inspector-pane">
            {inspector}
          </div>
        </div>
      ) : (
        <div className="flex flex-col gap-5">
          {listPane}
          {inspector}
        </div>
      )}
    </div>
  );
}
