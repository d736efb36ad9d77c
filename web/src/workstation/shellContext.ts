// What the Workstation shell offers its screens: toasts, the confirmation dialog, the workspace
// folder, navigation and the values the screens share (the staged checkpoint, the checkpoint
// reload counter, the session view). The shell provides it; a screen reads it with
// `useWorkstationShell()`.
import { createContext, useContext } from 'react';
import type { CheckpointSummary, SimWireState, StateFrame } from '../shared/types';
import type { LaunchFormStore } from './launchForm';

export type ScreenKey = 'launchpad' | 'download' | 'checkpoints' | 'settings';
export type ToastType = 'success' | 'error' | 'info';

export interface ToastAction {
  label: string;
  run: () => void;
}

export interface ConfirmOptions {
  title: string;
  message: string;
  confirmLabel?: string;
  cancelLabel?: string;
  danger?: boolean;
}

export interface ActiveSession {
  active: boolean;
  mode: 'mt5' | 'chart';
  session_id: number;
  // Empty when the session did not name one.
  symbol: string;
}

export interface WorkstationShell {
  screen: ScreenKey;
  navigate(screen: ScreenKey): void;
  toast(msg: string, type?: ToastType, action?: ToastAction): void;
  confirm(options: ConfirmOptions): Promise<boolean>;
  workspaceDir: string;
  defaultWorkspaceDir: string;
  setWorkspaceDir(dir: string): void;
  // The session view of the 300 ms poll.
  simState: SimWireState | null;
  domainState: StateFrame | null;
  activeSession: ActiveSession | null;
  ipcConnected: boolean;
  replayActive: boolean;
  chartReplay: boolean;
  isPreparingSession: boolean;
  // A checkpoint chosen on the Checkpoints screen to resume from the Launchpad.
  stagedCheckpoint: CheckpointSummary | null;
  stageCheckpoint(checkpoint: CheckpointSummary | null): void;
  // Bumped when the checkpoint list must be read again (a session saved or ended).
  checkpointReload: number;
  reloadCheckpoints(): void;

  // Workspace folder: Browse and Reset write the stored folder (setWorkspaceDir is the
  // Launchpad's direct edit, which does not); every change is scanned.
  browseWorkspace(): Promise<void>;
  resetWorkspace(): Promise<void>;
  // Scans the current folder; `announce` adds the Scan button's toasts.
  scanWorkspace(announce?: boolean): Promise<void>;
  isCustomFolder: boolean;
  // The newest scan answer ({archives, scanned_dir}), null before the first.
  coverage: unknown;

  // Preferences shared by the Launchpad and Settings.
  minimizeToTray: boolean;
  minimizeOnLaunch: boolean;
  setMinimizeToTray(on: boolean): void;
  setMinimizeOnLaunch(on: boolean): void;
  autoSave: boolean;
  setAutoSave(on: boolean): void;
  maxSpeed: number;
  stepMaxSpeed(direction: 1 | -1): void;
  // The Launchpad's form (symbol, dates, account, chart theme, …); page memory.
  launchForm: LaunchFormStore;

  // The launch cycle.
  activeSymbol: string;
  setActiveSymbol(symbol: string): void;
  progressLabel: string;
  beginLaunchCycle(target: 'mt5' | 'chart'): void;
  markLaunchSettled(): void;
  setIsPreparingSession(preparing: boolean): void;
  setSimState(state: SimWireState | null): void;
  setActiveSessionMode(session: ActiveSession | null): void;

  // The header's aside slot, for a screen to portal into (null until mounted).
  headerAside: HTMLElement | null;
}

export const WorkstationShellContext = createContext<WorkstationShell | null>(null);

export function useWorkstationShell(): WorkstationShell {
  const shell = useContext(WorkstationShellContext);
  if (!shell) throw new Error('useWorkstationShell outside the Workstation shell');
  return shell;
}
