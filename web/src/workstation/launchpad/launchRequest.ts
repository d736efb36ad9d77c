// What both launch flows share: the form's values and the shell's setters, the pre-launch
// checks and the request they send.
import type { Commands, LaunchRequest } from '../../shared/commands';
import type { CheckpointSummary, SimWireState } from '../../shared/types';
import { type LaunchIssue, chartThemeArg, preloadDaysArg } from '../launchRules';
import type { ActiveSession, ToastAction, ToastType } from '../shellContext';

export interface LaunchContext {
  symbol: string;
  startDate: string;
  endDate: string;
  balance: number;
  leverage: number;
  preloadDays: number;
  chartTheme: number;
  dataSource: number;
  selectedCheckpoint: CheckpointSummary | null;
  challengeId: string | null;
  launchIssues: LaunchIssue[];
  isPreparingSession: boolean;
  // The folder of a chart launch; null sends the default workspace folder.
  workspaceDir: string | null;
  setIsPreparingSession(preparing: boolean): void;
  beginLaunchCycle(target: 'mt5' | 'chart'): void;
  markLaunchSettled(): void;
  setSelectedCheckpoint(checkpoint: CheckpointSummary | null): void;
  setActiveSymbol(symbol: string): void;
  setSimState(state: SimWireState | null): void;
  setActiveSessionMode(session: ActiveSession | null): void;
  showToast(message: string, type?: ToastType, action?: ToastAction): void;
  commands: Commands;
  log: Pick<Console, 'error' | 'warn'>;
}

// The launch form's blank-field and issue checks; false stops the launch with its toast.
export function launchAllowed(ctx: LaunchContext): boolean {
  if (!ctx.symbol.trim() || !ctx.startDate.trim() || !ctx.endDate.trim()) {
    ctx.showToast('Please specify Symbol, Start Date, and End Date.', 'error');
    return false;
  }
  if (ctx.launchIssues.length > 0) {
    ctx.showToast(ctx.launchIssues[0].message, 'error');
    return false;
  }
  return true;
}

export function launchRequest(ctx: LaunchContext, workspaceDir: string | null): LaunchRequest {
  return {
    symbol: ctx.symbol.trim(),
    startDate: ctx.startDate.trim(),
    endDate: ctx.endDate.trim(),
    startingBalance: ctx.balance,
    leverage: ctx.leverage,
    preloadDays: preloadDaysArg(ctx.preloadDays),
    chartTheme: chartThemeArg(ctx.chartTheme),
    dataSource: 1,
    resumeCheckpoint: typeof ctx.selectedCheckpoint?.session_name === 'string' ? ctx.selectedCheckpoint.session_name : null,
    challengeId: ctx.challengeId,
    workspaceDir,
    archivePath: null,
  };
}

