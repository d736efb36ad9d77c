// @vitest-environment jsdom
// The Workstation page over a recording bridge, with the page clock under the test's control.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createCommands } from '../shared/commands';
import { createEvents } from '../shared/events';
import { createIntentBuilder } from '../shared/intents';
import { startSharedLayer } from '../shared/startup';
import { MemoryStorage } from '../shared/testing/memoryStorage';
import { RecordingBridge } from '../shared/testing/recordingBridge';
import * as chartLaunch from './launchpad/launchChart';
import { WorkstationApp, type WorkstationDeps } from './WorkstationApp';

vi.mock('../shared/connection', () => ({ useConnection: () => ({ label: 'main', state: 'connected' }) }));

const DEFAULT_DIR = '/home/t/.local/share/MetaQuotes/Terminal/Common/Files';
const COVERAGE = {
  scanned_dir: DEFAULT_DIR,
  archives: [
    { symbol: 'EURUSD', category: 'forex', source: 'velmora', file_path: `${DEFAULT_DIR}/sim_ticks_EURUSD.zelk`, start_date: '2024-01-01', end_date: '2024-03-31' },
  ],
};

function setup(stored: Record<string, string> = {}, configure: (b: RecordingBridge) => void = () => {}) {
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
      random: () => 0,
      now: () => Date.now(),
      log,
      loadChartLaunch: async () => chartLaunch,
      loadCloseChart: async () => ({ closeChartWindow: async () => void (await bridge.invoke('close_chart_window', {})) }),
      preflightDelayMs: 400,
    },
  };
  render(<WorkstationApp deps={deps} />);
  return { bridge, storage, log, layer };
}

// Lets the page's promises settle, then moves the clock.
async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

beforeEach(() => {
  vi.useFakeTimers({ now: Date.UTC(2025, 0, 6, 9) });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('Workstation shell', () => {
  it('starts from empty storage with the defaults and writes the default folder', async () => {
    const { bridge, storage } = setup();
    await advance(0);
    expect(bridge.argsOf('set_tray_preferences')).toEqual([{ minimizeToTray: false, minimizeOnLaunch: false }]);
    expect(bridge.argsOf('set_autosave_enabled')).toEqual([{ enabled: true }]);
    expect(storage.getItem('zelk_workspace_dir')).toBe(DEFAULT_DIR);
    expect(bridge.argsOf('get_coverage_summary_matrix')).toEqual([{ dir: DEFAULT_DIR }]);
    expect(screen.getByTestId('side-nav').dataset.expanded).toBe('false');
    expect(screen.getByTestId('lp-max-speed-val').textContent).toBe('60x');
    expect(screen.getByTestId('window-maximize-btn').dataset.maximized).toBe('false');
    expect(screen.getByTestId('title-status').textContent).toBe('Standby');
    // The archive list follows the scan.
    expect(screen.getByTestId('lp-archive-row-EURUSD')).toBeTruthy();

    fireEvent.click(screen.getByTestId('nav-toggle-btn'));
    expect(storage.getItem('zelk_cfg_nav_expanded')).toBe('1');
    expect(screen.getByTestId('nav-toggle-btn').getAttribute('aria-label')).toBe('Collapse sidebar');
  });

  it('reads a stored speed between stops as the next stop up', async () => {
    setup({ zelk_cfg_max_speed: '100', zelk_workspace_dir: '/data' });
    await advance(0);
    fireEvent.click(screen.getByRole('button', { name: 'Increase max replay speed' }));
    expect(screen.getByTestId('lp-max-speed-val').textContent).toBe('250x');
    expect(screen.getByTestId('settings-max-speed-val').textContent).toBe('250x');
  });

  it('shares preferences and the chart theme between Settings and the Launchpad', async () => {
    const { bridge, storage } = setup({ zelk_workspace_dir: '' });
    await advance(0);
    fireEvent.click(screen.getByTestId('nav-btn-settings'));
    expect(screen.getByTestId('tab-settings').hidden).toBe(false);
    expect(screen.getByTestId('tab-launchpad').hidden).toBe(true);
    fireEvent.click(screen.getByRole('switch', { name: 'Minimize to tray' }));
    expect(storage.getItem('zelk_cfg_minimize_to_tray')).toBe('1');
    expect(bridge.argsOf('set_tray_preferences').at(-1)).toEqual({ minimizeToTray: true, minimizeOnLaunch: false });
    fireEvent.change(screen.getByTestId('settings-theme-select'), { target: { value: '2' } });
    expect((screen.getByTestId('lp-theme-select') as HTMLSelectElement).value).toBe('2');
    fireEvent.click(screen.getByRole('switch', { name: 'Auto-save checkpoints' }));
    expect(storage.getItem('zelk_cfg_autosave')).toBe('0');
    expect(screen.getByRole('switch', { name: 'Auto-save on pause or exit', hidden: true }).getAttribute('aria-checked')).toBe('false');
    // A blank stored folder shows the default one.
    expect(screen.getByTestId('settings-workspace-dir').textContent).toBe(DEFAULT_DIR);
  });

  it('ends an MT5 launch when the link stays down for 1,500 ms, without a cancel request', async () => {
    const { bridge } = setup({}, (b) => b.hold('emit_launch_request'));
    await advance(0);
    fireEvent.click(screen.getByTestId('lp-archive-row-EURUSD'));
    await advance(0);
    // Launching needs the link; pretend it is up, then let it drop once preparing.
    bridge.answer('get_ipc_status', true);
    await advance(300);
    fireEvent.click(screen.getByTestId('lp-launch-btn'));
    await advance(0);
    expect(bridge.argsOf('emit_launch_request')[0]).toMatchObject({
      symbol: 'EURUSD',
      startDate: '2024-01-08',
      endDate: '2024-03-31',
      startingBalance: 10000,
      leverage: 100,
      preloadDays: 30,
      chartTheme: 0,
      dataSource: 1,
      resumeCheckpoint: null,
      challengeId: null,
      workspaceDir: null,
      archivePath: null,
    });
    expect(screen.getByTestId('lp-progress-label').textContent).toBe('Preparing session...');
    act(() => bridge.emit('sim://launch-progress', { phase: 'awaiting_mt5', target: 'mt5', request_id: 1, detail: '' }));
    expect(screen.getByTestId('lp-progress-label').textContent).toBe('Waiting for MT5...');

    bridge.answer('get_ipc_status', false);
    await advance(300); // first seen down
    await advance(1200); // down 1,200 ms: still preparing
    expect(screen.queryByTestId('lp-progress')).not.toBeNull();
    await advance(300); // down 1,500 ms
    expect(screen.queryByTestId('lp-progress')).toBeNull();
    expect(screen.getAllByTestId('toast').map((t) => t.textContent)).toContain('MetaTrader 5 disconnected while starting the session.✕');
    expect(bridge.argsOf('cancel_launch')).toEqual([]);
  });

  it('cancels a chart launch that never returns after 65,000 ms', async () => {
    const { bridge, log } = setup({}, (b) => b.hold('emit_chart_launch_request'));
    await advance(0);
    fireEvent.click(screen.getByTestId('lp-archive-row-EURUSD'));
    await advance(0);
    fireEvent.click(screen.getByTestId('lp-launch-chart-btn'));
    await advance(0);
    expect(bridge.argsOf('emit_chart_launch_request')).toHaveLength(1);
    await advance(64_500);
    expect(bridge.argsOf('cancel_launch')).toEqual([]);
    await advance(600);
    expect(bridge.argsOf('cancel_launch')).toHaveLength(1);
    expect(log.warn).toHaveBeenCalledWith('[Launch] ack-pending watchdog released the in-flight launch.');
    expect(screen.getAllByTestId('toast').map((t) => t.textContent)).toContain(
      'The chart session did not start. Check the launch and try again.✕',
    );
  });

  it('hides to the tray once per activation and clears a staged checkpoint when the replay ends', async () => {
    const { bridge } = setup({ zelk_cfg_minimize_on_launch: '1' });
    await advance(0);
    const session = { session_id: 5, hour: 9, minute: 3, second: 7, balance: 10000, equity: 10010, floating_pnl: 10, open_positions: 1 };
    bridge.answer('get_sim_state', session);
    await advance(300);
    expect(bridge.argsOf('hide_main_window_to_tray')).toHaveLength(1);
    expect(screen.getByTestId('title-status').textContent).toBe(' · Live replay');
    expect(screen.getByTestId('lp-mode-active')).toBeTruthy();
    expect(screen.getByText('09:03:07')).toBeTruthy();
    await advance(900);
    expect(bridge.argsOf('hide_main_window_to_tray')).toHaveLength(1);
    bridge.answer('get_sim_state', null);
    await advance(300);
    expect(screen.getByTestId('lp-mode-standby')).toBeTruthy();
    bridge.answer('get_sim_state', session);
    await advance(300);
    expect(bridge.argsOf('hide_main_window_to_tray')).toHaveLength(2);
  });

  it('does not start a poll tick while the previous one still waits', async () => {
    const { bridge } = setup({}, (b) => b.hold('get_sim_state'));
    await advance(1500);
    expect(bridge.argsOf('get_sim_state')).toHaveLength(1);
    bridge.deferred[0].resolve(null);
    await advance(300);
    expect(bridge.argsOf('get_sim_state')).toHaveLength(2);
  });

  it('keeps the four newest toasts and lets each go after its time', async () => {
    setup();
    await advance(0);
    for (let i = 0; i < 5; i++) {
      fireEvent.click(screen.getByTestId('lp-scan-btn'));
      await advance(100);
    }
    expect(screen.getAllByTestId('toast')).toHaveLength(4);
    await advance(3_100);
    expect(screen.getAllByTestId('toast')).toHaveLength(3);
    await advance(400);
    expect(screen.queryAllByTestId('toast')).toHaveLength(0);
  });

  it('toggles maximise on a double press of the drag area and drags on a single one', async () => {
    const { bridge } = setup();
    await advance(0);
    const area = screen.getByTestId('title-drag-area');
    fireEvent.mouseDown(area, { button: 0, buttons: 1, detail: 1 });
    expect(bridge.argsOf('start_dragging_main_window')).toHaveLength(1);
    fireEvent.mouseDown(area, { button: 0, buttons: 1, detail: 2 });
    await advance(0);
    expect(bridge.argsOf('toggle_maximize_main_window')).toHaveLength(1);
    expect(bridge.argsOf('start_dragging_main_window')).toHaveLength(1);
    fireEvent.keyDown(window, { key: 'F11' });
    expect(bridge.argsOf('toggle_fullscreen_main_window')).toHaveLength(1);
  });
});
