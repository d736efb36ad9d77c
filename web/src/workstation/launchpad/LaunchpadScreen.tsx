// The Launchpad: pick an archive, set the replay window, account and playback, optionally a
// challenge or a staged checkpoint, and launch in MT5 or chart mode; while a session runs, its
// monitor.
import { type ReactNode, useEffect, useMemo, useRef, useState } from 'react';
import type { Commands } from '../../shared/commands';
import { SimCommand } from '../../shared/commands';
import { format_duration } from '../../shared/format';
import { Actions, type IntentBuilder } from '../../shared/intents';
import { Button, Card, SectionHeader, StatTile, StatusBadge, Stepper, ToggleSwitch } from '../../shared/ui/primitives';
import { DateField } from '../controls/DateField';
import { NumericField } from '../controls/NumericField';
import { QuickRoll } from '../controls/QuickRoll';
import { ReplayWindowBar } from '../controls/ReplayWindowBar';
import { clampDateText } from '../dates';
import { WsIcon } from '../icons';
import {
  BALANCE_MAX,
  BALANCE_MIN,
  CATEGORY_BUTTONS,
  CHART_THEMES,
  type CategoryButton,
  type ChallengeOption,
  type CoverageArchive,
  LEVERAGE_MAX,
  LEVERAGE_MIN,
  LOOKBACK_FULL,
  NO_CHALLENGE,
  PREFLIGHT_UNAVAILABLE,
  archiveChip,
  archiveMatches,
  challengeBadge,
  challengeMode,
  challengeOptions,
  checkpointChallenge,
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
  sameSymbol,
  summaryLine,
  validateLaunch,
} from '../launchRules';
import { type LaunchFormValues, useLaunchForm } from '../launchForm';
import type { RandomSource } from '../quickRoll';
import { SPEED_STOPS, speedText } from '../shellRules';
import { useWorkstationShell } from '../shellContext';
import { ArchiveEmptyState } from './ArchiveEmptyState';
import { type LaunchContext, launchAllowed, launchRequest } from './launchRequest';

export interface LaunchpadDeps {
  commands: Commands;
  intents: IntentBuilder;
  random: RandomSource;
  now: () => number;
  log: Pick<Console, 'error' | 'warn'>;
  loadChartLaunch: () => Promise<{ launchChart(ctx: LaunchContext): Promise<void> }>;
  loadCloseChart: () => Promise<{ closeChartWindow(): Promise<void> }>;
  // The pause before a challenge preflight follows the last change.
  preflightDelayMs?: number;
}

const cx = (...parts: (string | false | null | undefined)[]) => parts.filter(Boolean).join(' ');
const LOOKBACK_CHOICES = [
  ['0D', 0],
  ['7D', 7],
  ['30D', 30],
  ['90D', 90],
  ['1Y', 365],
  ['Full', LOOKBACK_FULL],
] as const;
const DURATIONS = [
  ['+1W', 7],
  ['+1M', 30],
  ['+3M', 90],
  ['+1Y', 365],
] as const;

function useWide(minWidth: number): boolean {
  const query = `(min-width: ${minWidth}px)`;
  const [wide, setWide] = useState(() => typeof window !== 'undefined' && !!window.matchMedia && window.matchMedia(query).matches);
  useEffect(() => {
    if (typeof window === 'undefined' || !window.matchMedia) return undefined;
    const list = window.matchMedia(query);
    const on = () => setWide(list.matches);
    on();
    list.addEventListener('change', on);
    return () => list.removeEventListener('change', on);
  }, [query]);
  return wide;
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <div className="flex flex-col gap-3 border-t border-zelk-border-muted pt-4 first:border-t-0 first:pt-0">
      <h3 className="text-ws-label font-semibold tracking-wider text-zelk-text-secondary uppercase">{title}</h3>
      {children}
    </div>
  );
}

function Labelled({ label, htmlFor, children }: { label: string; htmlFor?: string; children: ReactNode }) {
  return (
    <div className="flex flex-col gap-1">
      <label htmlFor={htmlFor} className="text-ws-label text-zelk-text-secondary">
        {label}
      </label>
      {children}
    </div>
  );
}

export function LaunchpadScreen({ deps }: { deps: LaunchpadDeps }) {
  const shell = useWorkstationShell();
  const { commands, log } = deps;
  const formStore = shell.launchForm;
  const form = useLaunchForm(formStore, (s) => s);
  const patch = (values: Partial<LaunchFormValues>) => formStore.getState().patch(values);
  const wide = useWide(960);

  const [filter, setFilter] = useState('');
  const [category, setCategory] = useState<CategoryButton>('All');
  const [showList, setShowList] = useState(true);
  const [editingDir, setEditingDir] = useState(false);
  const [rulesFailed, setRulesFailed] = useState(false);
  const [options, setOptions] = useState<ChallengeOption[]>([NO_CHALLENGE]);
  const [preflight, setPreflight] = useState<{ ok: boolean; issues: { code: string; message: string }[] } | null>(null);
  const filterInput = useRef<HTMLInputElement>(null);
  const preflightSeq = useRef(0);

  const archives = useMemo(() => listedArchives(shell.coverage), [shell.coverage]);
  const scannedDir = (shell.coverage as { scanned_dir?: unknown } | null)?.scanned_dir;
  const filtered = archives.filter((a) => archiveMatches(a, filter, category));
  const selected = form.selectedArchive && sameSymbol(form.selectedArchive.symbol, form.symbol) ? form.selectedArchive : null;
  const staged = shell.stagedCheckpoint;
  const mode = challengeMode(staged, form.challengeId);
  const effLookback = selected ? effectiveLookback(form.preloadDays, selected.start_date, form.startDate) : form.preloadDays;
  const issues = validateLaunch(form, selected, staged !== null);
  const chip = archiveChip(form.symbol, filtered);
  const preflightIssues = mode === 'fresh' && preflight && !preflight.ok ? preflight.issues.map((i) => i.message) : [];
  const items = readiness(form, issues, chip, preflightIssues);
  const blockedByPreflight = mode === 'fresh' && preflight !== null && !preflight.ok;
  const selectedOption = options.find((o) => o.id === form.challengeId) ?? null;
  const stagedChallenge = checkpointChallenge(staged);
  const challengeName = mode === 'fresh' ? selectedOption?.subtitle || null : stagedChallenge ? stagedChallenge.rule_set_name || null : null;

  // ---- challenge rule sets, once ----
  useEffect(() => {
    let live = true;
    commands
      .listChallengeRuleSets()
      .then((sets) => live && setOptions(challengeOptions(sets)))
      .catch((error) => {
        if (!live) return;
        log.error('[Challenge] rule-set load failed:', error);
        setRulesFailed(true);
        setOptions([NO_CHALLENGE]);
      });
    return () => {
      live = false;
    };
  }, [commands, log]);

  // A reloaded list without the chosen rule set drops the choice.
  useEffect(() => {
    const id = formStore.getState().challengeId;
    if (id && !options.some((o) => o.id === id)) chooseChallenge(NO_CHALLENGE);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [options]);

  // ---- preflight, 400 ms after the last change, newest answer only ----
  const delay = deps.preflightDelayMs ?? 400;
  useEffect(() => {
    if (mode !== 'fresh' || !form.challengeId) {
      setPreflight(null);
      return undefined;
    }
    const window = preflightWindow(form.startDate, form.endDate);
    if (!window) {
      setPreflight(null);
      return undefined;
    }
    const seq = ++preflightSeq.current;
    const id = form.challengeId;
    const timer = setTimeout(() => {
      commands
        .preflightChallenge(id, window.startMsc, window.endMsc)
        .then((answer) => {
          if (seq !== preflightSeq.current) return;
          const a = answer as { ok?: unknown; issues?: unknown } | null;
          const list = Array.isArray(a?.issues) ? (a!.issues as { code: string; message: string }[]) : [];
          setPreflight({ ok: a?.ok === true, issues: list });
        })
        .catch((error) => {
          if (seq !== preflightSeq.current) return;
          log.error('[Challenge] preflight failed:', error);
          setPreflight(PREFLIGHT_UNAVAILABLE);
        });
    }, delay);
    return () => clearTimeout(timer);
  }, [commands, delay, form.challengeId, form.endDate, form.startDate, log, mode]);

  // ---- archive choice ----
  const chooseArchive = (archive: CoverageArchive) => {
    patch({ symbol: archive.symbol, ...datesForArchive(archive), selectedArchive: archive, populatedDays: null });
    setShowList(false);
    commands
      .getArchivePopulatedDays(archive.file_path)
      .then((days) => {
        if (formStore.getState().selectedArchive !== archive) return;
        patch({ populatedDays: Array.isArray(days) ? days.filter((d): d is string => typeof d === 'string') : null });
      })
      .catch(() => patch({ populatedDays: null }));
  };

  function chooseChallenge(option: ChallengeOption) {
    const s = formStore.getState();
    if (option.id === null) {
      patch({ challengeId: null, remembered: null, ...(s.remembered ?? {}) });
      return;
    }
    const remembered = s.remembered ?? { balance: s.balance, leverage: s.leverage };
    const account =
      option.initialBalance !== null && option.leverage !== null ? { balance: option.initialBalance, leverage: option.leverage } : {};
    patch({ challengeId: option.id, remembered, ...account });
  }

  // ---- launches ----
  const launchCtx = (): LaunchContext => ({
    symbol: form.symbol,
    startDate: form.startDate,
    endDate: form.endDate,
    balance: form.balance,
    leverage: form.leverage,
    preloadDays: form.preloadDays,
    chartTheme: form.chartTheme,
    dataSource: 1,
    selectedCheckpoint: staged,
    challengeId: mode === 'fresh' ? form.challengeId : null,
    launchIssues: issues,
    isPreparingSession: shell.isPreparingSession,
    // A custom folder serves chart launches; MT5 reads only the default one.
    workspaceDir: shell.isCustomFolder ? shell.workspaceDir.trim() : null,
    setIsPreparingSession: shell.setIsPreparingSession,
    beginLaunchCycle: shell.beginLaunchCycle,
    markLaunchSettled: shell.markLaunchSettled,
    setSelectedCheckpoint: shell.stageCheckpoint,
    setActiveSymbol: shell.setActiveSymbol,
    setSimState: shell.setSimState,
    setActiveSessionMode: shell.setActiveSessionMode,
    showToast: shell.toast,
    commands,
    log,
  });

  const launchMt5 = async () => {
    if (shell.isPreparingSession) return;
    const ctx = launchCtx();
    if (!launchAllowed(ctx)) return;
    shell.beginLaunchCycle('mt5');
    try {
      await commands.emitLaunchRequest(launchRequest(ctx, null));
    } catch (error) {
      shell.setIsPreparingSession(false);
      log.error('[Launch failed]', error);
      shell.toast(launchErrorText(error), 'error');
      return;
    }
    const symbol = form.symbol.trim().toUpperCase();
    shell.markLaunchSettled();
    shell.stageCheckpoint(null);
    shell.setActiveSymbol(symbol);
    shell.toast(`Session started for ${symbol}.`, 'success');
    try {
      const state = await commands.getSimState();
      if (state) {
        shell.setSimState(state);
        if (typeof state.session_id === 'number' && state.session_id > 0) shell.setIsPreparingSession(false);
      }
    } catch {
      // The poll or the watchdog ends preparing.
    }
  };

  const launchInChart = async () => {
    const { launchChart } = await deps.loadChartLaunch();
    await launchChart(launchCtx());
  };

  const cancelLaunch = () => {
    commands.cancelLaunch().catch((error) => {
      log.error('[Launch] cancel failed:', error);
      shell.toast('Could not cancel the launch. Please try again.', 'error');
    });
    shell.setIsPreparingSession(false);
    shell.toast('Launch cancelled', 'info');
  };

  const endMt5Session = async () => {
    const ok = await shell.confirm({
      title: 'End session?',
      message: 'This concludes the active simulation and closes the chart window.',
      confirmLabel: 'End session',
      danger: true,
    });
    if (!ok) return;
    try {
      await commands.dispatchEngineAction(deps.intents.build(Actions.concludeSession(), 0, 0, 'Helmdeck'));
    } catch (error) {
      log.error('[Session] terminate failed:', error);
      shell.toast('Could not end the session. Please try again.', 'error');
      return;
    }
    const [state, info] = await Promise.all([commands.getSimState().catch(() => null), commands.getActiveSessionInfo()]);
    const terminalRuns = !!state && typeof state.session_id === 'number' && state.session_id > 0;
    const engineRuns = !!info && (info as { active?: unknown }).active === true;
    if (terminalRuns && !engineRuns) commands.sendSimCommand(SimCommand.STOP).catch(() => {});
    shell.toast('Ending session...', 'info');
  };

  const endChartSession = async () => {
    const ok = await shell.confirm({
      title: 'End chart session?',
      message: 'This concludes the active chart simulation and closes the chart window.',
      confirmLabel: 'End session',
      danger: true,
    });
    if (!ok) return;
    try {
      await commands.dispatchEngineAction(deps.intents.build(Actions.concludeSession(), 0, 0, 'Chart'));
    } catch (error) {
      log.error('[ChartSession] terminate failed:', error);
      shell.toast('Could not end the chart session. Please try again.', 'error');
    }
    try {
      const { closeChartWindow } = await deps.loadCloseChart();
      await closeChartWindow();
    } catch (error) {
      log.error('[ChartSession] close window failed:', error);
      shell.toast('Could not close the chart window.', 'error');
    }
  };

  const revealDeck = () => {
    commands
      .revealControllerWindow()
      .then(() => shell.toast('Helmdeck opened', 'info'))
      .catch((error) => {
        log.error('[Helmdeck] reveal failed:', error);
        shell.toast('Could not open the Helmdeck. Please try again.', 'error');
      });
  };

  const focusChart = () => {
    commands.openChartWindow().catch((error) => log.error('[ChartLaunch] open window failed:', error));
  };

  // ---- pieces ----
  const blank = !form.symbol.trim() || !form.startDate.trim() || !form.endDate.trim();
  const baseDisabled = shell.isPreparingSession || shell.replayActive || blank || issues.length > 0 || blockedByPreflight;
  const mt5Disabled = baseDisabled || !shell.ipcConnected;
  const chartPrimary = !shell.ipcConnected;

  const sessionCard = (
    <Card className={cx(!shell.replayActive && 'sticky top-0 z-20')}>
      <div id="lp-mode-standby" data-testid="lp-mode-standby" className="flex flex-col gap-3">
        {staged && (
          <div className="flex items-center justify-between gap-3 rounded-zelk-control border border-zelk-action-border bg-zelk-action/40 px-3 py-2">
            <div className="min-w-0">
              <div className="text-ws-label font-semibold text-zelk-text-strong">Resume mode</div>
              <div className="truncate text-ws-label text-zelk-text-secondary" data-testid="lp-resume-line">
                {[staged.session_name ?? '', staged.symbol ?? '', `sim end ${String(staged.saved_time_str ?? '')}`, format_duration(staged.duration_ms)].join(' \u00b7 ')}
              </div>
            </div>
            <Button
              size="sm"
              onClick={() => {
                shell.stageCheckpoint(null);
                shell.toast('Resume mode cleared. Ready for fresh session.', 'info');
              }}
            >
              Cancel resume
            </Button>
          </div>
        )}
        <div className="flex flex-wrap items-center gap-3">
          <div className="flex min-w-0 flex-1 items-center gap-2">
            <span className="text-ws-title font-semibold text-zelk-text-strong" data-testid="lp-symbol">
              {form.symbol.trim() ? form.symbol.trim().toUpperCase() : 'No symbol selected'}
            </span>
            <span className="rounded-zelk-control border border-zelk-border-muted px-1.5 text-ws-meta text-zelk-text-secondary">Velmora</span>
            <span data-testid="lp-archive-chip">
              <StatusBadge tone={chip === 'Archive ready' ? 'success' : chip === 'No archive found' ? 'danger' : 'neutral'}>{chip}</StatusBadge>
            </span>
          </div>
          {chartPrimary && <span className="text-ws-meta text-zelk-accent">Chart Mode ready</span>}
          <Button
            id="lp-launch-btn"
            data-testid="lp-launch-btn"
            variant={chartPrimary ? 'secondary' : 'primary'}
            size="lg"
            disabled={mt5Disabled}
            onClick={() => void launchMt5()}
          >
            {mt5ButtonLabel({ preparing: shell.isPreparingSession, ipcConnected: shell.ipcConnected, staged, mode })}
          </Button>
          <Button
            id="lp-launch-chart-btn"
            data-testid="lp-launch-chart-btn"
            variant={chartPrimary ? 'primary' : 'secondary'}
            size="lg"
            disabled={baseDisabled}
            onClick={() => void launchInChart()}
          >
            Launch in Chart
          </Button>
        </div>
        {shell.isPreparingSession && (
          <div className="flex items-center gap-3 text-ws-body text-zelk-text-secondary" data-testid="lp-progress">
            <span className="inline-block h-2 w-2 animate-zelk-pulse rounded-full bg-zelk-accent" />
            <span data-testid="lp-progress-label">{shell.progressLabel || 'Preparing session...'}</span>
            <Button id="lp-cancel-launch-btn" data-testid="lp-cancel-launch-btn" size="sm" variant="ghost" onClick={cancelLaunch}>
              Cancel
            </Button>
          </div>
        )}
        <p className="text-ws-body text-zelk-text-secondary" data-testid="lp-summary">
          {summaryLine({ ...form, effectiveLookback: effLookback, challengeName, maxSpeed: shell.maxSpeed })}
        </p>
        <ul className="flex flex-wrap gap-x-4 gap-y-1 text-ws-label" data-testid="lp-readiness">
          {items.every((i) => i.ok) ? (
            <li className="flex items-center gap-1 text-zelk-success">
              <WsIcon name="check" size={12} /> Ready to launch
            </li>
          ) : (
            readinessNeeds(items).map((i) => (
              <li key={i.id} className="text-zelk-text-muted">
                {i.need}
              </li>
            ))
          )}
        </ul>
      </div>
    </Card>
  );

  const tile = (label: string, value: ReactNode, tone: 'default' | 'success' | 'danger' = 'default') => (
    <StatTile label={label} value={value} tone={tone} />
  );
  const money = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? `$${v.toFixed(2)}` : '-');
  const signed = (v: unknown) => {
    const n = typeof v === 'number' && Number.isFinite(v) ? v : 0;
    return `${n >= 0 ? '+$' : '-$'}${Math.abs(n).toFixed(2)}`;
  };
  const two = (n: unknown) => String(typeof n === 'number' && Number.isFinite(n) ? Math.floor(n) : 0).padStart(2, '0');

  let monitorBody: ReactNode;
  if (shell.chartReplay) {
    const f = shell.domainState;
    const pnl = typeof f?.account?.floating_pnl === 'number' ? f.account.floating_pnl : 0;
    const time = f ? new Date(f.sim_time_msc).toISOString().slice(11, 19) : '';
    monitorBody = f ? (
      <div className="grid grid-cols-2 gap-2 md:grid-cols-3" data-testid="lp-monitor-tiles">
        {tile('Symbol', (typeof f.symbol === 'string' && f.symbol) || shell.activeSymbol || '-')}
        {tile('Replay time', time)}
        {tile('Balance', money(f.account?.balance))}
        {tile('Equity', money(f.account?.equity))}
        {tile('Floating P/L', signed(pnl), pnl >= 0 ? 'success' : 'danger')}
        {tile('Open positions', Array.isArray(f.positions) ? f.positions.length : 0)}
      </div>
    ) : (
      <p className="text-ws-body text-zelk-text-secondary">Chart mode simulation is active.</p>
    );
  } else {
    const s = shell.simState;
    monitorBody = s ? (
      <div className="grid grid-cols-2 gap-2 md:grid-cols-3" data-testid="lp-monitor-tiles">
        {tile('Symbol', shell.activeSymbol || form.symbol.trim().toUpperCase() || '-')}
        {tile('Replay time', `${two(s.hour)}:${two(s.minute)}:${two(s.second)}`)}
        {tile('Balance', money(s.balance))}
        {tile('Equity', money(s.equity))}
        {tile('Floating P/L', signed(s.floating_pnl), (s.floating_pnl ?? 0) >= 0 ? 'success' : 'danger')}
        {tile('Open positions', s.open_positions ?? 0)}
      </div>
    ) : null;
  }

  const monitor = (
    <Card>
      <div id="lp-mode-active" data-testid="lp-mode-active" className="flex flex-col gap-3">
        <SectionHeader
          title="Active session monitor"
          subtitle={shell.chartReplay ? 'Chart replay projected from the engine.' : 'Live telemetry projected from the engine StateFrame.'}
          actions={
            shell.chartReplay ? (
              <>
                <Button id="lp-focus-chart-btn" data-testid="lp-focus-chart-btn" onClick={focusChart}>
                  Focus Chart Window
                </Button>
                <Button
                  id="lp-end-chart-session-btn"
                  data-testid="lp-end-chart-session-btn"
                  variant="dangerQuiet"
                  onClick={() => void endChartSession()}
                >
                  End session
                </Button>
              </>
            ) : (
              <>
                <Button id="lp-reveal-deck-btn" data-testid="lp-reveal-deck-btn" onClick={revealDeck}>
                  Reveal Helmdeck
                </Button>
                <Button id="lp-end-session-btn" data-testid="lp-end-session-btn" variant="dangerQuiet" onClick={() => void endMt5Session()}>
                  End session
                </Button>
              </>
            )
          }
        />
        {monitorBody}
      </div>
    </Card>
  );

  // ---- market data ----
  const folderRow = (
    <div className="flex flex-col gap-1">
      <div className="flex items-center gap-1.5">
        {editingDir ? (
          <input
            autoFocus
            aria-label="Workspace directory"
            data-testid="lp-workspace-input"
            value={shell.workspaceDir}
            onChange={(e) => shell.setWorkspaceDir(e.currentTarget.value)}
            onBlur={() => setEditingDir(false)}
            onKeyDown={(e) => e.key === 'Enter' && setEditingDir(false)}
            className="h-8 min-w-0 flex-1 rounded-zelk-control border border-zelk-focus bg-zelk-surface px-2 font-mono text-ws-label text-zelk-text-strong outline-none"
          />
        ) : (
          <button
            type="button"
            data-testid="lp-workspace-dir"
            title={shell.workspaceDir}
            onClick={() => setEditingDir(true)}
            className="h-8 min-w-0 flex-1 truncate rounded-zelk-control border border-zelk-border-muted bg-zelk-surface px-2 text-left font-mono text-ws-label text-zelk-text-primary"
          >
            {shell.workspaceDir.trim() || 'Workspace directory (.zelk archives)'}
          </button>
        )}
        <Button size="sm" title="Restore the default workspace directory" onClick={() => void shell.resetWorkspace()}>
          Reset
        </Button>
        <Button size="sm" onClick={() => void shell.browseWorkspace()}>
          Browse
        </Button>
        <Button size="sm" data-testid="lp-scan-btn" onClick={() => void shell.scanWorkspace(true)}>
          Scan
        </Button>
      </div>
      {shell.isCustomFolder && (
        <p className="text-ws-meta text-zelk-text-muted" data-testid="lp-custom-folder-hint">
          Custom folder (Chart Mode only) — MT5 requires its default folder {shell.defaultWorkspaceDir}.
        </p>
      )}
    </div>
  );

  const archiveTable =
    filtered.length === 0 ? (
      <ArchiveEmptyState scannedDir={scannedDir} onScan={() => void shell.scanWorkspace(true)} />
    ) : (
      <div className="overflow-y-auto" style={wide ? { maxHeight: 'max(320px, calc(100vh - 18rem))' } : { maxHeight: 360 }}>
        <table className="w-full text-ws-body" data-testid="lp-archive-table">
          <thead className="sticky top-0 bg-zelk-card text-left text-ws-meta text-zelk-text-muted">
            <tr>
              <th className="py-1 font-medium">Symbol</th>
              <th className="py-1 font-medium">Date range</th>
              <th className="w-8" aria-label="Selection" />
            </tr>
          </thead>
          <tbody>
            {filtered.map((a) => {
              const chosen = form.selectedArchive?.file_path === a.file_path;
              return (
                <tr
                  key={a.file_path}
                  tabIndex={0}
                  data-testid={`lp-archive-row-${a.symbol}`}
                  aria-selected={chosen}
                  onClick={() => chooseArchive(a)}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter' || e.key === ' ') {
                      e.preventDefault();
                      chooseArchive(a);
                    }
                  }}
                  className={cx('group cursor-pointer border-t border-zelk-border-muted', chosen ? 'bg-zelk-action/30' : 'hover:bg-zelk-surface/60')}
                >
                  <td className="py-1.5">
                    <span className="font-semibold text-zelk-text-strong">{a.symbol}</span>
                    {a.category && <span className="ml-2 text-ws-meta text-zelk-text-muted">{a.category}</span>}
                  </td>
                  <td className="tnum py-1.5 text-zelk-text-secondary">
                    {a.start_date ?? '?'} – {a.end_date ?? '?'}
                  </td>
                  <td className="py-1.5 text-right">
                    <button
                      type="button"
                      aria-label={chosen ? 'Selected archive' : 'Select archive'}
                      onClick={(e) => {
                        e.stopPropagation();
                        chooseArchive(a);
                      }}
                      className={cx(
                        'inline-flex h-6 w-6 items-center justify-center rounded-full border',
                        chosen
                          ? 'border-zelk-accent text-zelk-accent'
                          : 'border-zelk-border text-transparent group-hover:text-zelk-text-muted focus:text-zelk-text-muted',
                      )}
                    >
                      <WsIcon name="check" size={12} />
                    </button>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </div>
    );

  const marketData = (
    <Card>
      <div className="flex flex-col gap-3" data-testid="lp-market-data">
        <SectionHeader
          title="Market data"
          subtitle={shell.replayActive ? 'A replay is active. Selections apply to the next session.' : 'Choose a Velmora archive to set the symbol and replay window.'}
        />
        {folderRow}
        {!wide && !showList && selected ? (
          <div className="flex items-center gap-2 rounded-zelk-control bg-zelk-surface px-3 py-2 text-ws-body" data-testid="lp-archive-bar">
            <span className="font-semibold text-zelk-text-strong">{selected.symbol.toUpperCase()}</span>
            <span className="rounded-zelk-control border border-zelk-border-muted px-1.5 text-ws-meta text-zelk-text-secondary">Velmora</span>
            <span className="tnum flex-1 text-zelk-text-secondary">
              {selected.start_date} – {selected.end_date}
            </span>
            <Button size="sm" aria-label="Change the selected archive" onClick={() => setShowList(true)}>
              Change
            </Button>
          </div>
        ) : (
          <>
            <div className="flex flex-wrap items-center gap-2">
              <input
                ref={filterInput}
                id="cov-search-input"
                data-testid="cov-search-input"
                placeholder="Filter symbols..."
                aria-label="Filter symbols"
                value={filter}
                onChange={(e) => setFilter(e.currentTarget.value)}
                className="h-8 w-36 rounded-zelk-control border border-zelk-border bg-zelk-surface px-2 text-ws-body text-zelk-text-strong outline-none focus:border-zelk-focus"
              />
              <div className="flex flex-wrap gap-1">
                {CATEGORY_BUTTONS.map((c) => (
                  <button
                    key={c}
                    type="button"
                    aria-pressed={category === c}
                    onClick={() => setCategory(c)}
                    className={cx(
                      'h-7 rounded-zelk-control border px-2 text-ws-meta',
                      category === c ? 'border-zelk-action-border bg-zelk-action text-zelk-text-strong' : 'border-zelk-border-muted text-zelk-text-secondary',
                    )}
                  >
                    {c}
                  </button>
                ))}
              </div>
            </div>
            {archiveTable}
          </>
        )}
      </div>
    </Card>
  );

  // ---- replay setup ----
  const lookbackChoice = LOOKBACK_CHOICES.find(([, v]) => v === form.preloadDays)?.[0] ?? null;
  const checkpointNote = staged ? 'From checkpoint' : mode === 'fresh' ? 'From challenge' : undefined;
  const accountLocked = staged !== null || mode === 'fresh';
  const context = contextFromLabel(form.startDate, effLookback);

  const replaySetup = (
    <Card>
      <div className="flex flex-col gap-4" data-testid="lp-replay-setup">
        <SectionHeader title="Replay setup" subtitle={shell.replayActive ? 'A replay is active. Changes apply to the next session.' : undefined} />
        <Section title="Window">
          {!form.symbol.trim() && (
            <Labelled label="Symbol">
              <Button
                size="sm"
                title="Choose a symbol from Market data"
                onClick={() => {
                  setShowList(true);
                  setTimeout(() => filterInput.current?.focus(), 0);
                }}
              >
                No symbol selected
              </Button>
            </Labelled>
          )}
          {selected && !staged ? (
            <>
              <ReplayWindowBar
                idPrefix="lp-window-bar"
                extentStart={selected.start_date ?? ''}
                extentEnd={selected.end_date ?? ''}
                start={form.startDate}
                end={form.endDate}
                lookbackDays={effLookback}
                onChange={({ start, end }) => patch({ startDate: start, endDate: end })}
              />
              {context && (
                <p className="text-ws-meta text-zelk-text-muted" data-testid="lp-context-from">
                  {context}
                </p>
              )}
            </>
          ) : (
            <p className="text-ws-label text-zelk-text-muted">
              {staged ? 'Resume mode anchors the replay on the checkpoint.' : 'Select an archive to use the window bar.'}
            </p>
          )}
          <div className="flex flex-wrap items-start gap-3">
            <Labelled label="Start date" htmlFor="lp-start-date">
              <DateField
                id="lp-start-date"
                ariaLabel="Start date"
                value={form.startDate}
                min={selected?.start_date ?? undefined}
                max={selected?.end_date ?? undefined}
                disabled={staged !== null}
                note={staged ? 'From checkpoint' : undefined}
                now={deps.now}
                onChange={(v) => patch({ startDate: v })}
                onBlur={() =>
                  selected && patch({ startDate: clampDateText(formStore.getState().startDate, selected.start_date, selected.end_date) })
                }
              />
            </Labelled>
            <Labelled label="End date" htmlFor="lp-end-date">
              <DateField
                id="lp-end-date"
                ariaLabel="End date"
                value={form.endDate}
                min={selected?.start_date ?? undefined}
                max={selected?.end_date ?? undefined}
                now={deps.now}
                onChange={(v) => patch({ endDate: v })}
                onBlur={() =>
                  selected && patch({ endDate: clampDateText(formStore.getState().endDate, selected.start_date, selected.end_date) })
                }
              />
            </Labelled>
            <div className="pt-5">
              <QuickRoll
                extentStart={selected?.start_date ?? ''}
                extentEnd={selected?.end_date ?? ''}
                populatedDays={form.populatedDays}
                isResume={staged !== null}
                startDate={form.startDate}
                random={deps.random}
                onPick={({ startDate, endDate }) => patch(endDate === null ? { startDate } : { startDate, endDate })}
              />
            </div>
          </div>
          {selected && (
            <div className="flex flex-wrap items-center gap-1.5">
              <span className="text-ws-label text-zelk-text-secondary">Duration from start</span>
              {DURATIONS.map(([label, days]) => (
                <Button
                  key={label}
                  size="sm"
                  variant="quiet"
                  onClick={() => {
                    const end = durationEnd(form.startDate, days, selected.end_date);
                    if (end) patch({ endDate: end });
                  }}
                >
                  {label}
                </Button>
              ))}
              <Button size="sm" variant="quiet" onClick={() => selected.end_date && patch({ endDate: selected.end_date })}>
                To end
              </Button>
            </div>
          )}
          <Labelled label="Lookback context">
            <div className="flex flex-wrap items-start gap-2">
              <div role="group" aria-label="Lookback context" className="inline-flex gap-0.5 rounded-zelk-control bg-zelk-surface-pressed p-0.5">
                {LOOKBACK_CHOICES.map(([label, value]) => (
                  <button
                    key={label}
                    type="button"
                    aria-pressed={lookbackChoice === label}
                    onClick={() => patch({ preloadDays: value })}
                    className={cx(
                      'h-7 rounded-zelk-control border px-2.5 text-ws-label',
                      lookbackChoice === label ? 'border-zelk-action-border bg-zelk-action text-zelk-text-strong' : 'border-transparent text-zelk-text-secondary',
                    )}
                  >
                    {label}
                  </button>
                ))}
              </div>
              {form.preloadDays === LOOKBACK_FULL ? (
                <div
                  aria-label="Lookback days: all available history"
                  className="inline-flex h-9 w-[84px] items-center justify-center rounded-zelk-control border border-zelk-border bg-zelk-surface text-ws-body text-zelk-text-strong"
                >
                  All
                </div>
              ) : (
                <NumericField
                  id="lp-lookback-days"
                  ariaLabel="Lookback days"
                  value={form.preloadDays}
                  onCommit={(v) => patch({ preloadDays: v })}
                  min={0}
                  max={LOOKBACK_FULL}
                  maxDecimals={0}
                  step={7}
                  suffix="D"
                  widthPx={84}
                />
              )}
            </div>
          </Labelled>
        </Section>

        <Section title="Account">
          <div className="flex flex-wrap gap-4">
            <Labelled label="Starting balance" htmlFor="lp-balance">
              <NumericField
                id="lp-balance"
                ariaLabel="Starting balance"
                value={form.balance}
                onCommit={(v) => patch({ balance: v })}
                min={BALANCE_MIN}
                max={BALANCE_MAX}
                maxDecimals={2}
                step={1000}
                prefix="$"
                widthPx={180}
                disabled={accountLocked}
                note={checkpointNote}
                chips={
                  mode === 'fresh'
                    ? undefined
                    : [
                        { label: '10,000', value: 10000 },
                        { label: '50,000', value: 50000 },
                        { label: '100,000', value: 100000 },
                        { label: '200,000', value: 200000 },
                      ]
                }
              />
            </Labelled>
            <Labelled label="Leverage" htmlFor="lp-leverage">
              <NumericField
                id="lp-leverage"
                ariaLabel="Leverage"
                value={form.leverage}
                onCommit={(v) => patch({ leverage: v })}
                min={LEVERAGE_MIN}
                max={LEVERAGE_MAX}
                maxDecimals={0}
                step={10}
                prefix="1:"
                widthPx={150}
                disabled={accountLocked}
                note={checkpointNote}
                chips={
                  mode === 'fresh'
                    ? undefined
                    : [
                        { label: '1:30', value: 30 },
                        { label: '1:100', value: 100 },
                        { label: '1:500', value: 500 },
                      ]
                }
              />
            </Labelled>
          </div>
        </Section>

        <Section title="Playback">
          <div className="flex flex-wrap items-start gap-6">
            <Labelled label="Max replay speed">
              <Stepper
                value={<span data-testid="lp-max-speed-val">{speedText(shell.maxSpeed)}</span>}
                onDecrement={() => shell.stepMaxSpeed(-1)}
                onIncrement={() => shell.stepMaxSpeed(1)}
                decrementDisabled={shell.maxSpeed <= SPEED_STOPS[0]}
                incrementDisabled={shell.maxSpeed >= SPEED_STOPS[SPEED_STOPS.length - 1]}
                decrementLabel="Decrease max replay speed"
                incrementLabel="Increase max replay speed"
              />
            </Labelled>
            <Labelled label="Chart theme" htmlFor="lp-theme-select">
              <select
                id="lp-theme-select"
                data-testid="lp-theme-select"
                value={form.chartTheme}
                onChange={(e) => patch({ chartTheme: Number(e.currentTarget.value) })}
                className="h-8 rounded-zelk-control border border-zelk-border bg-zelk-surface px-2 text-ws-body text-zelk-text-primary"
              >
                {CHART_THEMES.map((t) => (
                  <option key={t.value} value={t.value}>
                    {t.label}
                  </option>
                ))}
              </select>
              <span className="text-ws-meta text-zelk-text-muted">MT5 presentation only</span>
            </Labelled>
            <div className="flex items-center gap-2 pt-5">
              <ToggleSwitch id="lp-autosave" label="Auto-save on pause or exit" checked={shell.autoSave} onChange={shell.setAutoSave} />
              <label htmlFor="lp-autosave" className="text-ws-body text-zelk-text-primary">
                Auto-save on pause / exit
              </label>
            </div>
          </div>
        </Section>

        <Section title="Challenge">
          {staged ? (
            stagedChallenge ? (
              <div className="flex items-center gap-2" data-testid="lp-staged-challenge">
                <StatusBadge tone="accent">{challengeBadge(stagedChallenge)}</StatusBadge>
                <span className="text-ws-body text-zelk-text-primary">{stagedChallenge.rule_set_name || 'Challenge'}</span>
              </div>
            ) : (
              <p className="text-ws-label text-zelk-text-muted">Challenges start from a fresh session.</p>
            )
          ) : (
            <div role="radiogroup" aria-label="Challenge" className="flex flex-col gap-1.5" data-testid="lp-challenge-list">
              {rulesFailed && (
                <p className="text-ws-label text-zelk-sell-light">Could not load challenge rule sets right now. You can still launch without a challenge.</p>
              )}
              {options.map((o) => {
                const on = (o.id ?? null) === (form.challengeId ?? null);
                return (
                  <button
                    key={o.id ?? 'none'}
                    type="button"
                    role="radio"
                    aria-checked={on}
                    onClick={() => chooseChallenge(o)}
                    className={cx(
                      'flex flex-col items-start gap-1 rounded-zelk-control border px-3 py-2 text-left',
                      on ? 'border-zelk-action-border bg-zelk-action/40' : 'border-zelk-border-muted hover:bg-zelk-surface/60',
                    )}
                  >
                    <span className="text-ws-body font-semibold text-zelk-text-strong">{o.title}</span>
                    <span className="text-ws-label text-zelk-text-secondary">{o.subtitle}</span>
                    {(o.chips.length > 0 || o.provenance) && (
                      <span className="flex flex-wrap gap-1">
                        {o.chips.map((c) => (
                          <span key={c} className="rounded-zelk-control bg-zelk-surface px-1.5 text-ws-meta text-zelk-text-secondary">
                            {c}
                          </span>
                        ))}
                        {o.provenance && (
                          <span title={o.provenance} className="rounded-zelk-control bg-zelk-surface px-1.5 text-ws-meta text-zelk-accent">
                            Velmora rule model
                          </span>
                        )}
                      </span>
                    )}
                  </button>
                );
              })}
            </div>
          )}
        </Section>
      </div>
    </Card>
  );

  return (
    <div className="flex flex-col gap-4" data-testid="launchpad-screen">
      {shell.replayActive ? monitor : sessionCard}
      <div className={cx(wide ? 'grid grid-cols-[360px_minmax(0,1fr)] items-start gap-4' : 'flex flex-col gap-4')}>
        {marketData}
        {replaySetup}
      </div>
    </div>
  );
}

