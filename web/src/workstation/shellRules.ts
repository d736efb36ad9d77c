// The shell's pure rules: the launch watchdog, the progress labels, the speed stops, the stored
// preferences and the custom-folder test.
import {
  STORAGE_KEYS,
  type StorageLike,
  parseFlag,
  parseMaxSpeed,
  parseOnUnlessZero,
  readKey,
} from '../shared/storage';
import type { ScreenKey } from './shellContext';

export const POLL_MS = 300;
export const IPC_LOST_MS = 1_500;
export const SETTLED_LIMIT_MS = 20_000;
export const START_LIMIT_MS = 65_000;

export type LaunchTarget = 'mt5' | 'chart';
export type WatchdogOutcome = 'none' | 'chart-target-closed' | 'ipc-lost' | 'confirm-timeout';

export interface WatchdogInput {
  preparing: boolean;
  target: LaunchTarget;
  ipcConnected: boolean;
  ipcLostForMs: number | null;
  launchSettledAtMs: number | null;
  launchStartedAtMs: number | null;
  nowMs: number;
  sessionId: number;
  chartTargetOpened: boolean;
  chartTargetLive: boolean;
}

export interface WatchdogVerdict {
  outcome: WatchdogOutcome;
  // Only for "confirm-timeout": the start limit, not the settled one, fired.
  startLimit: boolean;
}

// First match wins.
export function runWatchdog(i: WatchdogInput): WatchdogVerdict {
  const none: WatchdogVerdict = { outcome: 'none', startLimit: false };
  if (!i.preparing || i.sessionId > 0) return none;
  if (i.target === 'chart' && i.chartTargetOpened && !i.chartTargetLive) return { outcome: 'chart-target-closed', startLimit: false };
  if (i.target === 'mt5' && !i.ipcConnected && i.ipcLostForMs !== null && i.ipcLostForMs >= IPC_LOST_MS) {
    return { outcome: 'ipc-lost', startLimit: false };
  }
  if (i.launchSettledAtMs !== null) {
    if (i.nowMs - i.launchSettledAtMs >= SETTLED_LIMIT_MS) return { outcome: 'confirm-timeout', startLimit: false };
  } else if (i.launchStartedAtMs !== null && i.nowMs - i.launchStartedAtMs >= START_LIMIT_MS) {
    return { outcome: 'confirm-timeout', startLimit: true };
  }
  return none;
}

// The toast of a watchdog outcome; none for a closed chart window or "none".
export function watchdogMessage(outcome: WatchdogOutcome, target: LaunchTarget): string | null {
  if (outcome === 'ipc-lost') return 'MetaTrader 5 disconnected while starting the session.';
  if (outcome === 'confirm-timeout') {
    return target === 'chart'
      ? 'The chart session did not start. Check the launch and try again.'
      : 'MetaTrader 5 did not respond in time. Ensure the Velmora EA is attached and try again.';
  }
  return null;
}

const PHASE_LABELS: Record<string, string> = {
  validating_archive: 'Validating archive...',
  dispatching_mt5: 'Dispatching to MT5...',
  awaiting_mt5: 'Waiting for MT5...',
  starting_engine: 'Starting engine...',
  opening_chart: 'Opening chart...',
};

export const progressLabel = (phase: string): string => PHASE_LABELS[phase] ?? 'Preparing session...';

export const SPEED_STOPS = [20, 30, 60, 120, 250, 500, 1000, 1500, 2000, 3000] as const;

// One stop up or down from the first stop not below the current value (the last when none).
export function stepSpeed(current: number, direction: 1 | -1): number {
  let at = SPEED_STOPS.findIndex((stop) => stop >= current);
  if (at < 0) at = SPEED_STOPS.length - 1;
  const next = Math.min(SPEED_STOPS.length - 1, Math.max(0, at + direction));
  return SPEED_STOPS[next];
}

export const speedText = (value: number): string => `${Math.round(value)}x`;

export const SHELL_KEYS = {
  minimizeToTray: 'zelk_cfg_minimize_to_tray',
  minimizeOnLaunch: 'zelk_cfg_minimize_on_launch',
  navExpanded: 'zelk_cfg_nav_expanded',
} as const;

export interface StoredPreferences {
  isExpanded: boolean;
  minimizeToTray: boolean;
  minimizeOnLaunch: boolean;
  isAutoSaveEnabled: boolean;
  maxSpeed: number;
  workspaceDir: string;
}

export function readPreferences(storage: StorageLike | null): StoredPreferences {
  return {
    isExpanded: parseFlag(readKey(storage, SHELL_KEYS.navExpanded), false),
    minimizeToTray: readKey(storage, SHELL_KEYS.minimizeToTray) === '1',
    minimizeOnLaunch: readKey(storage, SHELL_KEYS.minimizeOnLaunch) === '1',
    isAutoSaveEnabled: parseOnUnlessZero(readKey(storage, STORAGE_KEYS.autosave)),
    maxSpeed: parseMaxSpeed(readKey(storage, STORAGE_KEYS.maxSpeed)),
    workspaceDir: readKey(storage, STORAGE_KEYS.workspaceDir) ?? '',
  };
}

const folderKey = (dir: string) => dir.trim().replace(/[/\\]+$/, '').toLowerCase();

// Both folders known and different once trailing separators and letter case are set aside.
export function isCustomFolder(dir: string, defaultDir: string): boolean {
  if (dir.trim() === '' || defaultDir.trim() === '') return false;
  return folderKey(dir) !== folderKey(defaultDir);
}

// What a scan sends: a blank folder or "." means the default folder.
export const scanDirArg = (dir: string): string | null => {
  const t = dir.trim();
  return t === '' || t === '.' ? null : t;
};

export interface ScreenInfo {
  key: ScreenKey;
  group: 'Workspace' | 'Tools';
  label: string;
  title: string;
  subtitle: string;
}

export const SCREENS: ScreenInfo[] = [
  { key: 'launchpad', group: 'Workspace', label: 'Launchpad', title: 'Launchpad', subtitle: 'Configure and launch a replay' },
  { key: 'checkpoints', group: 'Tools', label: 'Checkpoints', title: 'Checkpoints', subtitle: 'Resume from a saved simulation state' },
  {
    key: 'download',
    group: 'Tools',
    label: 'Data Center',
    title: 'Data Center',
    subtitle: 'Manage historical tick archives and the economic calendar',
  },
  { key: 'settings', group: 'Tools', label: 'Settings', title: 'Settings', subtitle: 'Configure window tray behavior, defaults, and preferences' },
];

export const TOAST_LIMIT = 4;
export const TOAST_MS = 3_500;
export const TOAST_ACTION_MS = 10_000;
