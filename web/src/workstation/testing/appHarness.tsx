// Test harness: the Workstation page over a recording bridge, with a page clock under the
// test's control (fake timers). Tests only.
import { act, render } from '@testing-library/react';
import type { ReactNode } from 'react';
import { vi } from 'vitest';
import { createCommands } from '../../shared/commands';
import { createEvents } from '../../shared/events';
import { createIntentBuilder } from '../../shared/intents';
import { startSharedLayer } from '../../shared/startup';
import { MemoryStorage } from '../../shared/testing/memoryStorage';
import { RecordingBridge } from '../../shared/testing/recordingBridge';
import * as chartLaunch from '../launchpad/launchChart';
import { WorkstationApp, type WorkstationDeps } from '../WorkstationApp';

export const DEFAULT_DIR = '/home/t/.local/share/MetaQuotes/Terminal/Common/Files';
export const COVERAGE = {
  scanned_dir: DEFAULT_DIR,
  archives: [
    { symbol: 'EURUSD', category: 'forex', source: 'velmora', file_path: `${DEFAULT_DIR}/sim_ticks_EURUSD.zelk`, start_date: '2024-01-01', end_date: '2024-03-31' },
  ],
};

export function setup(
  stored: Record<string, string> = {},
  configure: (b: RecordingBridge) => void = () => {},
  random: () => number = () => 0,
  probe?: ReactNode,
) {
  const bridge = new RecordingBridge();
  bridge.answer('get_default_workspace_dir', DEFAULT_DIR);
  bridge.answer('get_main_window_maximized', false);
  bridge.answer('get_coverage_summary_matrix', COVERAGE);
  bridge.answer('list_challenge_rule_sets', []);
  bridge.answer('get_ipc_status', false);
  bridge.answer('chart_window_open', false);
  configure(bridge);
  const storage = new MemoryStorage(stored);
  const commands = createCommands(bridge);
  const layer = startSharedLayer({ storage, setAutosaveEnabled: (on) => commands.setAutosaveEnabled(on) });
  const log = { error: vi.fn(), warn: vi.fn() };
  const deps: WorkstationDeps = {
    commands,
    events: createEvents(bridge),
    storage,
    store: layer.store,
    now: () => Date.now(),
    log,
    keyTarget: window,
    launchpad: {
      commands,
      intents: createIntentBuilder(() => Date.now()),
      random,
      now: () => Date.now(),
      log,
      loadChartLaunch: async () => chartLaunch,
      loadCloseChart: async () => ({ closeChartWindow: async () => void (await bridge.invoke('close_chart_window', {})) }),
      preflightDelayMs: 400,
    },
  };
  render(<WorkstationApp deps={deps}>{probe}</WorkstationApp>);
  return { bridge, storage, log, layer };
}

// Lets the page's promises settle, then moves the clock.
export async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

