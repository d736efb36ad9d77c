// One typed wrapper per native command the pages call. Each sends exactly its argument object
// (camelCase keys, an absent optional value as null) and hands back the command's JSON answer,
// or the failure text as the rejection, unless its comment says otherwise. Wrappers never retry.
import { type HostBridge, hostBridge } from './bridge';
import type { Channel } from './host';
import type { CheckpointSummary, SimIntentResult, SimWireState, StateFrame, ChartCalendarEvent } from './types';

// Codes of `send_sim_command` (the terminal's command field). 8 to 20 are unassigned.
export const SimCommand = {
  PLAY_TOGGLE: 1,
  PLAY: 2,
  PAUSE: 3,
  STOP: 4,
  STEP_FORWARD: 5,
  STEP_BACKWARD: 6,
  SET_SPEED: 7,
  TOGGLE_NEWS: 21,
  TOGGLE_DEAL_HISTORY: 22,
} as const;
export type SimCommandCode = (typeof SimCommand)[keyof typeof SimCommand];

export type GrowDir = 'up' | 'down';
// Only the exact text "up" grows the deck upwards.
export const normalizeGrowDir = (value: unknown): GrowDir => (value === 'up' ? 'up' : 'down');

export interface SimCommandOptions {
  param1?: number | null;
  param2?: number | null;
  ticket?: number | null;
  autoSlPoints?: number | null;
  autoTpPoints?: number | null;
}

// A launch request as the Launchpad builds it; the eight two-word fields may also come under
// their snake_case names, the camelCase one winning when both are there.
export interface LaunchRequest {
  symbol?: unknown;
  startDate?: unknown;
  start_date?: unknown;
  endDate?: unknown;
  end_date?: unknown;
  startingBalance?: unknown;
  starting_balance?: unknown;
  leverage?: unknown;
  preloadDays?: unknown;
  preload_days?: unknown;
  chartTheme?: unknown;
  chart_theme?: unknown;
  dataSource?: unknown;
  data_source?: unknown;
  resumeCheckpoint?: unknown;
  resume_checkpoint?: unknown;
  challengeId?: unknown;
  challenge_id?: unknown;
  workspaceDir?: unknown;
  archivePath?: unknown;
}

const orNull = (value: unknown): unknown => (value === undefined ? null : value);
const pick = (camel: unknown, snake: unknown): unknown => orNull(camel !== undefined ? camel : snake);

// The twelve argument keys of both launch commands, in the order the commands read them.
export function launchArgs(request: LaunchRequest): Record<string, unknown> {
  return {
    symbol: request.symbol,
    startDate: pick(request.startDate, request.start_date),
    endDate: pick(request.endDate, request.end_date),
    startingBalance: pick(request.startingBalance, request.starting_balance),
    leverage: orNull(request.leverage),
    preloadDays: pick(request.preloadDays, request.preload_days),
    chartTheme: pick(request.chartTheme, request.chart_theme),
    dataSource: pick(request.dataSource, request.data_source),
    resumeCheckpoint: pick(request.resumeCheckpoint, request.resume_checkpoint),
    challengeId: pick(request.challengeId, request.challenge_id),
    workspaceDir: orNull(request.workspaceDir),
    archivePath: orNull(request.archivePath),
  };
}

export interface TradesPageRequest {
  filePath: string;
  offset?: number | null;
  limit: number;
  // The change stamp of the page already shown; the command fails with "checkpoint-changed"
  // when the file no longer matches it. A 64-bit stamp travels as a BigInt.
  expectedStamp?: number | bigint | null;
}

// The checkpoint commands of one folder. Every one of them resolves the folder the same way
// (blank or null: the workspace folder), so a screen that lists, inspects, trashes and restores
// through one set always works on one folder.
export function checkpointCommands(bridge: HostBridge, customDir: string | null = null) {
  const dir = customDir ?? null;
  return {
    customDir: dir,
    getSavedCheckpoints: () => bridge.invoke<CheckpointSummary[]>('get_saved_checkpoints', { customDir: dir }),
    getCheckpointTrades: (request: TradesPageRequest) =>
      bridge.invoke<unknown>('get_checkpoint_trades', {
        filePath: request.filePath,
        offset: orNull(request.offset),
        limit: request.limit,
        customDir: dir,
        expectedStamp: orNull(request.expectedStamp),
      }),
    getCheckpointRisk: (filePath: string) => bridge.invoke<unknown>('get_checkpoint_risk', { filePath, customDir: dir }),
    openCheckpointReport: (filePath: string) =>
      bridge.invoke<unknown>('open_checkpoint_report', { filePath, customDir: dir }),
    saveCheckpointReport: (filePath: string) =>
      bridge.invoke<unknown>('save_checkpoint_report', { filePath, customDir: dir }),
    exportCheckpointTradesCsv: (filePath: string) =>
      bridge.invoke<unknown>('export_checkpoint_trades_csv', { filePath, customDir: dir }),
    trashCheckpoints: (paths: string[]) => bridge.invoke<unknown>('trash_checkpoints', { paths, customDir: dir }),
    restoreCheckpoints: (trashPaths: string[]) =>
      bridge.invoke<unknown>('restore_checkpoints', { trashPaths, customDir: dir }),
    planCheckpointCleanup: (minAgeDays: number, excludePaths: string[]) =>
      bridge.invoke<unknown>('plan_checkpoint_cleanup', { minAgeDays, excludePaths, customDir: dir }),
  };
}
export type CheckpointCommands = ReturnType<typeof checkpointCommands>;

export function createCommands(bridge: HostBridge) {
  const call = <T = unknown>(cmd: string, args: Record<string, unknown> = {}) => bridge.invoke<T>(cmd, args);
  const nothing = async (cmd: string, args: Record<string, unknown> = {}): Promise<void> => {
    await call(cmd, args);
  };

  return {
    // ---- session ----
    sendSimCommand: (cmd: number, options: SimCommandOptions = {}) =>
      call<string>('send_sim_command', {
        cmd,
        param1: orNull(options.param1),
        param2: orNull(options.param2),
        ticket: orNull(options.ticket),
        autoSlPoints: orNull(options.autoSlPoints),
        autoTpPoints: orNull(options.autoTpPoints),
      }),
    getSimState: () => call<SimWireState | null>('get_sim_state'),
    // Null also when the command fails.
    getActiveSessionInfo: () => call<unknown>('get_active_session_info').catch(() => null),
    getIpcStatus: () => call<boolean>('get_ipc_status'),
    cancelLaunch: () => call<unknown>('cancel_launch'),
    emitLaunchRequest: (request: LaunchRequest) => call<string>('emit_launch_request', launchArgs(request)),
    emitChartLaunchRequest: (request: LaunchRequest) =>
      call<string>('emit_chart_launch_request', launchArgs(request)),
    listChallengeRuleSets: () => call<unknown[]>('list_challenge_rule_sets'),
    preflightChallenge: (challengeId: string, startMsc: number, endMsc: number) =>
      call<unknown>('preflight_challenge', { challengeId, startMsc, endMsc }),
    dispatchEngineAction: (intent: unknown) => call<SimIntentResult>('dispatch_engine_action', { intent }),
    getDomainState: () => call<StateFrame | null>('get_domain_state'),
    getSessionCalendar: () => call<ChartCalendarEvent[]>('get_session_calendar', { symbol: null }),

    // ---- Helmdeck window ----
    startDraggingControllerWindow: () => nothing('start_dragging_controller_window'),
    hideControllerWindow: () => nothing('hide_controller_window'),
    revealControllerWindow: () => nothing('reveal_controller_window'),
    setControllerSize: async (width: number, height: number) =>
      normalizeGrowDir(await call('set_controller_size', { width, height })),
    getControllerGrowDir: async () => normalizeGrowDir(await call('get_controller_grow_dir')),

    // ---- main window ----
    minimizeMainWindow: () => nothing('minimize_main_window'),
    toggleMaximizeMainWindow: () => nothing('toggle_maximize_main_window'),
    closeMainWindow: () => nothing('close_main_window'),
    // True only for an answer of exactly true; false also when the command fails.
    getMainWindowMaximized: () =>
      call<unknown>('get_main_window_maximized').then(
        (answer) => answer === true,
        () => false,
      ),
    hideMainWindowToTray: () => nothing('hide_main_window_to_tray'),
    setTrayPreferences: (minimizeToTray: boolean, minimizeOnLaunch: boolean) =>
      nothing('set_tray_preferences', { minimizeToTray, minimizeOnLaunch }),
    startDraggingMainWindow: () => nothing('start_dragging_main_window'),
    toggleFullscreenMainWindow: () => nothing('toggle_fullscreen_main_window'),

    // ---- folders, archives, pickers ----
    getDefaultWorkspaceDir: () => call<string>('get_default_workspace_dir'),
    getCoverageMatrix: (dir: string | null = null) => call<unknown>('get_coverage_matrix', { dir }),
    // Falls back to the full matrix of the same folder when the summary answers null.
    getCoverageSummaryMatrix: async (dir: string | null = null) => {
      const summary = await call<unknown>('get_coverage_summary_matrix', { dir });
      return summary === null ? call<unknown>('get_coverage_matrix', { dir }) : summary;
    },
    getArchivePopulatedDays: (filePath: string) => call<unknown>('get_archive_populated_days', { filePath }),
    pickFolder: (defaultPath: string | null = null) => call<string | null>('pick_folder', { defaultPath }),

    // ---- chart window ----
    openChartWindow: () => nothing('open_chart_window'),
    chartWindowOpen: () => call<unknown>('chart_window_open'),
    updateDragCandidate: (candidate: unknown) => nothing('update_drag_candidate', { candidate: orNull(candidate) }),
    chartReportPointerPrice: (report: unknown) => nothing('chart_report_pointer_price', { report }),

    // ---- checkpoints ----
    checkpoints: (customDir: string | null = null) => checkpointCommands(bridge, customDir),
    // The native flag follows the stored preference; a failure is swallowed.
    setAutosaveEnabled: (enabled: boolean) =>
      call('set_autosave_enabled', { enabled }).then(
        () => {},
        () => {},
      ),

    // ---- archive jobs: a channel carries the job's progress ----
    channel: <T>(onMessage: (message: T) => void): Channel<T> => bridge.channel(onMessage),
    archiveConnectionStatus: () => call<unknown>('archive_connection_status'),
    archiveListCatalog: (dir: string) => call<unknown>('archive_list_catalog', { dir }),
    archiveHeadYearSizes: (symbol: string) => call<unknown>('archive_head_year_sizes', { symbol }),
    // Resolves with "done" or "cancelled"; a refusal's text is a kind name.
    archiveStartJob: (symbol: string, dir: string, startYear: number | null, onEvent: Channel<unknown>) =>
      call<unknown>('archive_start_job', { symbol, dir, startYear, onEvent }),
    archiveCancelJob: () => call<unknown>('archive_cancel_job'),
    archiveSavePaused: (dir: string, symbol: string) => call<unknown>('archive_save_paused', { dir, symbol }),
    // A null symbol discards every paused download of the folder.
    archiveDiscardStaging: (dir: string, symbol: string | null) =>
      call<unknown>('archive_discard_staging', { dir, symbol }),

    // ---- economic calendar of the workspace ----
    getCalendarSummary: () => call<unknown>('get_calendar_summary'),
    calendarSyncFromServer: (force: boolean) => call<unknown>('calendar_sync_from_server', { force }),
    clearEconomicCalendar: () => call<unknown>('clear_economic_calendar'),
    insideHost: () => bridge.insideHost(),
  };
}
export type Commands = ReturnType<typeof createCommands>;

// The page's wrappers over its own bridge.
export const commands: Commands = createCommands(hostBridge);
