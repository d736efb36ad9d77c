// The Workstation shell's state and behaviour: stored preferences mirrored to the native side,
// the workspace folder, the 300 ms session poll with the launch watchdog, minimise-on-launch,
// toasts and the confirmation dialog. Everything native goes through the injected wrappers, and
// every timer through the page's own clock, so tests drive it with fake timers.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { Commands } from '../../shared/commands';
import type { Events } from '../../shared/events';
import { STORAGE_KEYS, type StorageLike, flagText, writeKey } from '../../shared/storage';
import { type SimStore, useSimStore } from '../../shared/store';
import type { CheckpointSummary, SimWireState, StateFrame } from '../../shared/types';
import { stagedFormValues } from '../launchRules';
import { type LaunchFormStore, createLaunchFormStore } from '../launchForm';
import type { ActiveSession, ConfirmOptions, ScreenKey, ToastAction, ToastType, WorkstationShell } from '../shellContext';
import {
  type LaunchTarget,
  POLL_MS,
  SHELL_KEYS,
  TOAST_ACTION_MS,
  TOAST_LIMIT,
  TOAST_MS,
  isCustomFolder,
  progressLabel as phaseLabel,
  readPreferences,
  runWatchdog,
  scanDirArg,
  stepSpeed,
  watchdogMessage,
} from '../shellRules';

export interface ShellDeps {
  commands: Commands;
  events: Events;
  storage: StorageLike | null;
  // The shared layer's store: the auto-save and maximum-speed preferences live there.
  store: SimStore;
  now: () => number;
  log: Pick<Console, 'error' | 'warn'>;
  // Where F11 and the context menu are heard (the page's window).
  keyTarget: Pick<Window, 'addEventListener' | 'removeEventListener'> | null;
}

export interface Toast {
  id: number;
  msg: string;
  type: ToastType;
  action?: ToastAction;
}

export interface PendingConfirm extends ConfirmOptions {
  resolve: (ok: boolean) => void;
}

interface LaunchCycle {
  target: LaunchTarget;
  startedAt: number | null;
  settledAt: number | null;
  ipcDownSince: number | null;
  chartOpened: boolean;
  chartLive: boolean;
}

const IDLE_CYCLE = (ipcDownSince: number | null): LaunchCycle => ({
  target: 'chart',
  startedAt: null,
  settledAt: null,
  ipcDownSince,
  chartOpened: false,
  chartLive: false,
});

const positiveId = (value: unknown): number => {
  const n = typeof value === 'number' ? value : typeof value === 'bigint' ? Number(value) : Number.NaN;
  return Number.isFinite(n) && n > 0 ? n : 0;
};

function readSessionInfo(value: unknown): { active: boolean; mode: 'mt5' | 'chart'; session_id: number; symbol: string } | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  return {
    active: v.active === true,
    mode: v.mode === 'chart' ? 'chart' : 'mt5',
    session_id: positiveId(v.session_id),
    symbol: typeof v.symbol === 'string' ? v.symbol : '',
  };
}

export interface ShellController {
  shell: WorkstationShell;
  isExpanded: boolean;
  toggleExpanded(): void;
  isMaximized: boolean;
  toggleMaximize(): Promise<void>;
  minimize(): Promise<void>;
  close(): Promise<void>;
  startDragging(): void;
  toasts: Toast[];
  dismissToast(id: number): void;
  pendingConfirm: PendingConfirm | null;
  answerConfirm(ok: boolean): void;
  setHeaderAside(element: HTMLElement | null): void;
}

export function useShellController(deps: ShellDeps): ShellController {
  const { commands, events, storage, store, now, log } = deps;
  const [initial] = useState(() => readPreferences(storage));
  const [launchForm] = useState<LaunchFormStore>(() => createLaunchFormStore());

  const [screen, setScreen] = useState<ScreenKey>('launchpad');
  const [isMaximized, setIsMaximized] = useState(true);
  const [isExpanded, setIsExpanded] = useState(initial.isExpanded);
  const [minimizeToTray, setMinimizeToTrayState] = useState(initial.minimizeToTray);
  const [minimizeOnLaunch, setMinimizeOnLaunchState] = useState(initial.minimizeOnLaunch);
  const autoSave = useSimStore(store, (s) => s.isAutoSaveEnabled);
  const maxSpeed = useSimStore(store, (s) => s.maxSpeedMultiplier);
  const [workspaceDir, setWorkspaceDirState] = useState('');
  const [defaultWorkspaceDir, setDefaultWorkspaceDir] = useState('');
  const [coverage, setCoverage] = useState<unknown>(null);

  const [simState, setSimState] = useState<SimWireState | null>(null);
  const [domainState, setDomainState] = useState<StateFrame | null>(null);
  const [activeSession, setActiveSession] = useState<ActiveSession | null>(null);
  const [ipcConnected, setIpcConnected] = useState(false);
  const [activeSymbol, setActiveSymbolState] = useState('');
  const [isPreparingSession, setPreparingState] = useState(false);
  const [progressLabel, setProgressLabel] = useState('');
  const [stagedCheckpoint, setStagedCheckpoint] = useState<CheckpointSummary | null>(null);
  const [checkpointReload, setCheckpointReload] = useState(0);
  const [toasts, setToasts] = useState<Toast[]>([]);
  const [pendingConfirm, setPendingConfirm] = useState<PendingConfirm | null>(null);
  const [headerAside, setHeaderAside] = useState<HTMLElement | null>(null);

  // What the poll and the watchdog read without re-creating the interval.
  const cycle = useRef<LaunchCycle>(IDLE_CYCLE(null));
  const preparingRef = useRef(false);
  const ipcRef = useRef(false);
  const activeSymbolRef = useRef('');
  const chartProbeDisabled = useRef(false);
  const pollInFlight = useRef(false);
  const toastId = useRef(0);
  const toastTimers = useRef(new Map<number, ReturnType<typeof setTimeout>>());

  // ---- toasts and the confirmation dialog ----

  const dismissToast = useCallback((id: number) => {
    const timer = toastTimers.current.get(id);
    if (timer !== undefined) clearTimeout(timer);
    toastTimers.current.delete(id);
    setToasts((list) => list.filter((t) => t.id !== id));
  }, []);

  const toast = useCallback(
    (msg: string, type: ToastType = 'info', action?: ToastAction) => {
      toastId.current += 1;
      const id = toastId.current;
      setToasts((list) => {
        const next = [...list, { id, msg, type, action }];
        // Only the newest few stay; the dropped ones' timers go with them.
        for (const old of next.slice(0, Math.max(0, next.length - TOAST_LIMIT))) {
          const timer = toastTimers.current.get(old.id);
          if (timer !== undefined) clearTimeout(timer);
          toastTimers.current.delete(old.id);
        }
        return next.slice(-TOAST_LIMIT);
      });
      toastTimers.current.set(
        id,
        setTimeout(() => dismissToast(id), action ? TOAST_ACTION_MS : TOAST_MS),
      );
    },
    [dismissToast],
  );

  useEffect(() => {
    const timers = toastTimers.current;
    return () => {
      for (const timer of timers.values()) clearTimeout(timer);
      timers.clear();
    };
  }, []);

  const confirm = useCallback(
    (options: ConfirmOptions) =>
      new Promise<boolean>((resolve) => {
        // One dialog at a time: a newer request answers the older one with "cancel".
        setPendingConfirm((old) => {
          old?.resolve(false);
          return { ...options, resolve };
        });
      }),
    [],
  );

  const answerConfirm = useCallback((ok: boolean) => {
    setPendingConfirm((pending) => {
      // The dialog closes first; the action runs after.
      if (pending) queueMicrotask(() => pending.resolve(ok));
      return null;
    });
  }, []);

  // ---- the launch cycle ----

  const setIsPreparingSession = useCallback((preparing: boolean) => {
    preparingRef.current = preparing;
    setPreparingState(preparing);
    if (!preparing) {
      // Every way out of preparing leaves the cycle idle and the progress line empty.
      cycle.current = IDLE_CYCLE(cycle.current.ipcDownSince);
      setProgressLabel('');
    }
  }, []);

  const beginLaunchCycle = useCallback(
    (target: LaunchTarget) => {
      cycle.current = { ...IDLE_CYCLE(cycle.current.ipcDownSince), target, startedAt: now() };
      preparingRef.current = true;
      setPreparingState(true);
      setProgressLabel('');
    },
    [now],
  );

  const markLaunchSettled = useCallback(() => {
    cycle.current = { ...cycle.current, settledAt: now() };
  }, [now]);

  const setActiveSymbol = useCallback((symbol: string) => {
    const upper = symbol.trim().toUpperCase();
    activeSymbolRef.current = upper;
    setActiveSymbolState(upper);
  }, []);

  // ---- the poll ----

  const pollOnce = useCallback(async () => {
    const t = now();
    let sessionId: number | null = null;
    let wire: SimWireState | null = null;
    try {
      const answer = await commands.getSimState();
      const id = positiveId(answer?.session_id);
      sessionId = id;
      if (answer && id > 0) {
        wire = answer;
        setSimState(answer);
        setIsPreparingSession(false);
        if (activeSymbolRef.current === '') {
          const typed = launchForm.getState().symbol.trim().toUpperCase();
          if (typed !== '') setActiveSymbol(typed);
        }
      } else {
        setSimState(null);
      }
    } catch {
      // A failed call changes nothing; the tick's session id stays unknown.
    }

    let connected = false;
    try {
      connected = (await commands.getIpcStatus()) === true;
    } catch {
      connected = false;
    }
    ipcRef.current = connected;
    setIpcConnected(connected);
    if (connected) cycle.current.ipcDownSince = null;
    else if (cycle.current.ipcDownSince === null) cycle.current.ipcDownSince = now();
    const ipcLostForMs = cycle.current.ipcDownSince === null ? null : now() - cycle.current.ipcDownSince;

    if (!chartProbeDisabled.current) {
      let open = false;
      try {
        open = (await commands.chartWindowOpen()) === true;
      } catch {
        chartProbeDisabled.current = true;
      }
      cycle.current.chartOpened = cycle.current.chartOpened || open;
      cycle.current.chartLive = open;
    }

    let frame: StateFrame | null = null;
    try {
      const answer = await commands.getDomainState();
      frame = answer && positiveId(answer.session_id) > 0 ? answer : null;
    } catch {
      frame = null;
    }
    setDomainState(frame);

    const info = readSessionInfo(await commands.getActiveSessionInfo());
    if (info) {
      if (info.active && info.session_id > 0) {
        setIsPreparingSession(false);
        setActiveSession(info);
      } else {
        setActiveSession(null);
      }
    } else if (wire) {
      setActiveSession({ active: true, mode: 'mt5', session_id: positiveId(wire.session_id), symbol: activeSymbolRef.current });
    } else if (frame) {
      setIsPreparingSession(false);
      const symbol = typeof frame.symbol === 'string' && frame.symbol ? frame.symbol : activeSymbolRef.current;
      setActiveSession({ active: true, mode: 'chart', session_id: positiveId(frame.session_id), symbol });
    } else {
      setActiveSession(null);
    }

    if (preparingRef.current && sessionId !== null) {
      const c = cycle.current;
      const verdict = runWatchdog({
        preparing: true,
        target: c.target,
        ipcConnected: connected,
        ipcLostForMs,
        launchSettledAtMs: c.settledAt,
        launchStartedAtMs: c.startedAt,
        nowMs: t,
        sessionId,
        chartTargetOpened: c.chartOpened,
        chartTargetLive: c.chartLive,
      });
      if (verdict.outcome !== 'none') {
        const target = c.target;
        setIsPreparingSession(false);
        if (verdict.outcome === 'confirm-timeout') {
          commands.cancelLaunch().catch(() => {});
          if (verdict.startLimit) log.warn('[Launch] ack-pending watchdog released the in-flight launch.');
        }
        const message = watchdogMessage(verdict.outcome, target);
        if (message) toast(message, 'error');
      }
    }
  }, [commands, launchForm, log, now, setActiveSymbol, setIsPreparingSession, toast]);

  useEffect(() => {
    const timer = setInterval(() => {
      // A tick still waiting on the native side is not joined by another: a stalled host
      // would otherwise collect a growing queue of requests.
      if (pollInFlight.current) return;
      pollInFlight.current = true;
      pollOnce().finally(() => {
        pollInFlight.current = false;
      });
    }, POLL_MS);
    return () => clearInterval(timer);
  }, [pollOnce]);

  // ---- workspace folder ----

  const scan = useCallback(
    async (dir: string) => {
      const arg = scanDirArg(dir);
      let answer: unknown = null;
      try {
        answer = await commands.getCoverageSummaryMatrix(arg);
      } catch {
        answer = null;
      }
      if (answer === null) answer = await commands.getCoverageMatrix(arg);
      setCoverage(answer);
    },
    [commands],
  );

  const workspaceRef = useRef('');
  const adoptFolder = useCallback(
    (dir: string) => {
      workspaceRef.current = dir;
      setWorkspaceDirState(dir);
      if (dir.trim() !== '') scan(dir).catch(() => {});
    },
    [scan],
  );

  const setWorkspaceDir = useCallback((dir: string) => adoptFolder(dir), [adoptFolder]);

  const browseWorkspace = useCallback(async () => {
    try {
      const current = workspaceRef.current.trim();
      const chosen = await commands.pickFolder(current === '' ? null : current);
      if (typeof chosen !== 'string' || chosen === '') return;
      writeKey(storage, STORAGE_KEYS.workspaceDir, chosen);
      adoptFolder(chosen);
      toast('Workspace directory updated', 'success');
    } catch (error) {
      log.error('[Workspace] browse failed:', error);
      toast('Could not open the folder picker. Please try again.', 'error');
    }
  }, [commands, log, storage, toast, adoptFolder]);

  const resetWorkspace = useCallback(async () => {
    try {
      const dir = await commands.getDefaultWorkspaceDir();
      if (typeof dir !== 'string' || dir.trim() === '') {
        toast('Could not resolve the default workspace directory', 'error');
        return;
      }
      writeKey(storage, STORAGE_KEYS.workspaceDir, dir);
      adoptFolder(dir);
      toast('Workspace directory reset to default', 'success');
    } catch (error) {
      log.error('[Workspace] reset failed:', error);
      toast('Could not reset the workspace folder. Please try again.', 'error');
    }
  }, [commands, log, storage, toast, adoptFolder]);

  const scanWorkspace = useCallback(
    async (announce = false) => {
      try {
        await scan(workspaceRef.current);
        if (announce) toast('Archives refreshed', 'success');
      } catch (error) {
        if (!announce) return;
        log.error('[Workspace] scan failed:', error);
        toast('Could not scan the workspace folder. Please try again.', 'error');
      }
    },
    [log, scan, toast],
  );

  // ---- preferences ----

  const sendTray = useCallback(
    (toTray: boolean, onLaunch: boolean) => {
      commands.setTrayPreferences(toTray, onLaunch).catch(() => {});
    },
    [commands],
  );
  const trayRef = useRef({ toTray: initial.minimizeToTray, onLaunch: initial.minimizeOnLaunch });

  const setMinimizeToTray = useCallback(
    (on: boolean) => {
      trayRef.current.toTray = on;
      setMinimizeToTrayState(on);
      writeKey(storage, SHELL_KEYS.minimizeToTray, flagText(on));
      sendTray(on, trayRef.current.onLaunch);
    },
    [sendTray, storage],
  );

  const setMinimizeOnLaunch = useCallback(
    (on: boolean) => {
      trayRef.current.onLaunch = on;
      setMinimizeOnLaunchState(on);
      writeKey(storage, SHELL_KEYS.minimizeOnLaunch, flagText(on));
      sendTray(trayRef.current.toTray, on);
    },
    [sendTray, storage],
  );

  const setAutoSave = useCallback((on: boolean) => store.getState().setAutoSaveEnabled(on), [store]);
  const stepMaxSpeed = useCallback(
    (direction: 1 | -1) => store.getState().setMaxSpeedMultiplier(stepSpeed(store.getState().maxSpeedMultiplier, direction)),
    [store],
  );

  const toggleExpanded = useCallback(() => {
    setIsExpanded((open) => {
      writeKey(storage, SHELL_KEYS.navExpanded, flagText(!open));
      return !open;
    });
  }, [storage]);

  // ---- window buttons ----

  const refreshMaximized = useCallback(async () => {
    setIsMaximized(await commands.getMainWindowMaximized());
  }, [commands]);

  const toggleMaximize = useCallback(async () => {
    try {
      await commands.toggleMaximizeMainWindow();
    } catch (error) {
      log.error('[TitleBar] maximize failed:', error);
      toast('Could not resize the window.', 'error');
      return;
    }
    await refreshMaximized();
  }, [commands, log, refreshMaximized, toast]);

  const minimize = useCallback(async () => {
    try {
      await commands.minimizeMainWindow();
    } catch (error) {
      log.error('[TitleBar] minimize failed:', error);
      toast('Could not minimize the window.', 'error');
    }
  }, [commands, log, toast]);

  const close = useCallback(async () => {
    try {
      await commands.closeMainWindow();
    } catch (error) {
      log.error('[TitleBar] close failed:', error);
      toast('Could not close the window.', 'error');
    }
  }, [commands, log, toast]);

  const startDragging = useCallback(() => {
    commands.startDraggingMainWindow().catch(() => {});
  }, [commands]);

  // ---- start of the page ----

  useEffect(() => {
    let live = true;
    const unlisten: Promise<() => Promise<void>>[] = [];
    refreshMaximized().catch(() => {});
    unlisten.push(events.onMainWindowState((state) => live && setIsMaximized(state.maximized)));
    sendTray(trayRef.current.toTray, trayRef.current.onLaunch);
    (async () => {
      const stored = initial.workspaceDir;
      if (stored.trim() !== '') {
        adoptFolder(stored);
        return;
      }
      try {
        const dir = await commands.getDefaultWorkspaceDir();
        if (!live || typeof dir !== 'string') return;
        writeKey(storage, STORAGE_KEYS.workspaceDir, dir);
        adoptFolder(dir);
      } catch {
        // The folder stays empty until Browse or Reset.
      }
    })();
    unlisten.push(
      events.onLaunchProgress((progress) => {
        if (live) setProgressLabel(phaseLabel(progress.phase));
      }),
    );
    commands
      .getDefaultWorkspaceDir()
      .then((dir) => live && typeof dir === 'string' && setDefaultWorkspaceDir(dir))
      .catch(() => {});
    return () => {
      live = false;
      for (const p of unlisten) p.then((stop) => stop()).catch(() => {});
    };
    // Runs once per page.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    const target = deps.keyTarget;
    if (!target) return undefined;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'F11') return;
      event.preventDefault();
      commands.toggleFullscreenMainWindow().catch(() => {});
    };
    const onMenu = (event: Event) => event.preventDefault();
    target.addEventListener('keydown', onKey as EventListener);
    target.addEventListener('contextmenu', onMenu);
    return () => {
      target.removeEventListener('keydown', onKey as EventListener);
      target.removeEventListener('contextmenu', onMenu);
    };
  }, [commands, deps.keyTarget]);

  // ---- replay activity ----

  const chartReplay = activeSession?.active === true && activeSession.mode === 'chart';
  const replayActive = (simState !== null && positiveId(simState.session_id) > 0) || chartReplay;
  const wasActive = useRef(false);
  useEffect(() => {
    if (replayActive && !wasActive.current) {
      if (trayRef.current.onLaunch) commands.hideMainWindowToTray().catch(() => {});
    } else if (!replayActive && wasActive.current) {
      setStagedCheckpoint(null);
    }
    wasActive.current = replayActive;
  }, [commands, replayActive]);

  // ---- staged checkpoint ----

  const stageCheckpoint = useCallback(
    (checkpoint: CheckpointSummary | null) => {
      // Only a checkpoint that reads back whole can be resumed.
      if (checkpoint && checkpoint.is_valid === false) return;
      setStagedCheckpoint(checkpoint);
      if (!checkpoint) return;
      setScreen('launchpad');
      const form = launchForm.getState();
      form.patch(stagedFormValues(checkpoint, form, now()));
      const name = typeof checkpoint.session_name === 'string' ? checkpoint.session_name : '';
      toast(`Staged checkpoint ${name} (${checkpoint.symbol ?? ''}) for resume`, 'info');
    },
    [launchForm, now, toast],
  );

  const shell = useMemo<WorkstationShell>(
    () => ({
      screen,
      navigate: setScreen,
      toast,
      confirm,
      workspaceDir,
      defaultWorkspaceDir,
      setWorkspaceDir,
      simState,
      domainState,
      activeSession,
      ipcConnected,
      replayActive,
      chartReplay,
      isPreparingSession,
      stagedCheckpoint,
      stageCheckpoint,
      checkpointReload,
      reloadCheckpoints: () => setCheckpointReload((n) => n + 1),
      browseWorkspace,
      resetWorkspace,
      scanWorkspace,
      isCustomFolder: isCustomFolder(workspaceDir, defaultWorkspaceDir),
      coverage,
      minimizeToTray,
      minimizeOnLaunch,
      setMinimizeToTray,
      setMinimizeOnLaunch,
      autoSave,
      setAutoSave,
      maxSpeed,
      stepMaxSpeed,
      launchForm,
      activeSymbol,
      setActiveSymbol,
      progressLabel,
      beginLaunchCycle,
      markLaunchSettled,
      setIsPreparingSession,
      setSimState,
      setActiveSessionMode: setActiveSession,
      headerAside,
    }),
    [
      screen, toast, confirm, workspaceDir, defaultWorkspaceDir, setWorkspaceDir, simState, domainState, activeSession,
      ipcConnected, replayActive, chartReplay, isPreparingSession, stagedCheckpoint, stageCheckpoint, checkpointReload,
      browseWorkspace, resetWorkspace, scanWorkspace, coverage, minimizeToTray, minimizeOnLaunch, setMinimizeToTray,
      setMinimizeOnLaunch, autoSave, setAutoSave, maxSpeed, stepMaxSpeed, launchForm, activeSymbol, setActiveSymbol,
      progressLabel, beginLaunchCycle, markLaunchSettled, setIsPreparingSession, headerAside,
    ],
  );

  return {
    shell,
    isExpanded,
    toggleExpanded,
    isMaximized,
    toggleMaximize,
    minimize,
    close,
    startDragging,
    toasts,
    dismissToast,
    pendingConfirm,
    answerConfirm,
    setHeaderAside,
  };
}
