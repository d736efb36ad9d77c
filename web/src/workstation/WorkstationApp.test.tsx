// @vitest-environment jsdom
// The Workstation page over a recording bridge, with the page clock under the test's control.
import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { COVERAGE, DEFAULT_DIR, advance, setup } from './testing/appHarness';

vi.mock('../shared/connection', () => ({ useConnection: () => ({ label: 'main', state: 'connected' }) }));

// Whole-page renders are slow on a busy machine; the clock, not the wall, times these tests.
vi.setConfig({ testTimeout: 30_000 });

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

  it('cancels an MT5 launch whose request returned 20,000 ms ago without a terminal session', async () => {
    const { bridge } = setup({}, (b) => b.answer('get_ipc_status', true).answer('emit_launch_request', 'Session active (id=3, status=0)'));
    await advance(0);
    fireEvent.click(screen.getByTestId('lp-archive-row-EURUSD'));
    await advance(300);
    fireEvent.click(screen.getByTestId('lp-launch-btn'));
    await advance(0);
    expect(screen.getAllByTestId('toast').map((t) => t.firstChild?.textContent)).toContain('Session started for EURUSD.');
    expect(screen.getByTestId('lp-launch-btn').textContent).toBe('Preparing session...');
    await advance(19_800);
    expect(bridge.argsOf('cancel_launch')).toEqual([]);
    await advance(300);
    expect(bridge.argsOf('cancel_launch')).toHaveLength(1);
    expect(screen.getAllByTestId('toast').map((t) => t.firstChild?.textContent)).toContain(
      'MetaTrader 5 did not respond in time. Ensure the Velmora EA is attached and try again.',
    );
    expect(screen.getByTestId('lp-launch-btn').textContent).toBe('Launch in MT5');
  });

  it('ends a chart launch silently when its chart window was seen open and then closed', async () => {
    const { bridge } = setup({}, (b) => b.hold('emit_chart_launch_request'));
    await advance(0);
    fireEvent.click(screen.getByTestId('lp-archive-row-EURUSD'));
    await advance(0);
    fireEvent.click(screen.getByTestId('lp-launch-chart-btn'));
    bridge.answer('chart_window_open', true);
    await advance(600);
    expect(screen.queryByTestId('lp-progress')).not.toBeNull();
    bridge.answer('chart_window_open', false);
    await advance(300);
    expect(screen.queryByTestId('lp-progress')).toBeNull();
    expect(screen.queryAllByTestId('toast')).toHaveLength(0);
    expect(bridge.argsOf('cancel_launch')).toEqual([]);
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

  it('stops asking for the chart window after its first failure and falls back to the engine frame', async () => {
    const { bridge } = setup({}, (b) =>
      b
        .answer('chart_window_open', { fail: 'Command chart_window_open not found' })
        .answer('get_active_session_info', { fail: 'no' })
        .answer('get_domain_state', { session_id: 4, symbol: 'XAUUSD', sim_time_msc: Date.UTC(2024, 0, 9, 13, 5, 9), account: { balance: 5000, equity: 5001, floating_pnl: 1 }, positions: [] }),
    );
    await advance(1200);
    expect(bridge.argsOf('chart_window_open')).toHaveLength(1);
    expect(bridge.argsOf('get_domain_state').length).toBeGreaterThan(1);
    expect(screen.getByTestId('title-status').textContent).toBe(' \u00b7 Chart replay');
    expect(screen.getByTestId('lp-monitor-tiles').textContent).toContain('XAUUSD');
    expect(screen.getByTestId('lp-monitor-tiles').textContent).toContain('13:05:09');
  });

  it('hides on the next activation when minimise-on-launch is turned on during a replay', async () => {
    const { bridge } = setup();
    await advance(0);
    bridge.answer('get_sim_state', { session_id: 5, hour: 1, minute: 1, second: 1 });
    await advance(300);
    fireEvent.click(screen.getByTestId('nav-btn-settings'));
    fireEvent.click(screen.getByRole('switch', { name: 'Minimize to tray when simulation launches' }));
    expect(bridge.argsOf('set_tray_preferences').at(-1)).toEqual({ minimizeToTray: false, minimizeOnLaunch: true });
    await advance(600);
    expect(bridge.argsOf('hide_main_window_to_tray')).toEqual([]);
    bridge.answer('get_sim_state', null);
    await advance(300);
    bridge.answer('get_sim_state', { session_id: 6, hour: 1, minute: 1, second: 1 });
    await advance(300);
    expect(bridge.argsOf('hide_main_window_to_tray')).toHaveLength(1);
  });

  it('browses to a custom folder, scans it and launches chart sessions from it', async () => {
    const { bridge, storage } = setup({}, (b) =>
      b
        .answer('pick_folder', '/data/ticks', null)
        .answer('get_coverage_summary_matrix', { fail: 'no summary' })
        .answer('get_coverage_matrix', { ...COVERAGE, scanned_dir: '/data/ticks' })
        .hold('emit_chart_launch_request'),
    );
    await advance(0);
    fireEvent.click(screen.getAllByRole('button', { name: 'Browse' })[0]);
    await advance(0);
    expect(bridge.argsOf('pick_folder')).toEqual([{ defaultPath: DEFAULT_DIR }]);
    expect(storage.getItem('zelk_workspace_dir')).toBe('/data/ticks');
    expect(bridge.argsOf('get_coverage_matrix').at(-1)).toEqual({ dir: '/data/ticks' });
    expect(screen.getByTestId('lp-custom-folder-hint').textContent).toBe(
      `Custom folder (Chart Mode only) \u2014 MT5 requires its default folder ${DEFAULT_DIR}.`,
    );
    expect(screen.getAllByTestId('toast').map((t) => t.firstChild?.textContent)).toContain('Workspace directory updated');
    // A cancelled dialog changes nothing.
    fireEvent.click(screen.getAllByRole('button', { name: 'Browse' })[0]);
    await advance(0);
    expect(storage.getItem('zelk_workspace_dir')).toBe('/data/ticks');

    fireEvent.click(screen.getByTestId('lp-archive-row-EURUSD'));
    await advance(0);
    fireEvent.click(screen.getByTestId('lp-launch-chart-btn'));
    await advance(0);
    expect(bridge.argsOf('emit_chart_launch_request')[0]).toMatchObject({ workspaceDir: '/data/ticks', archivePath: null });

    bridge.answer('get_default_workspace_dir', '');
    fireEvent.click(screen.getAllByRole('button', { name: 'Reset' })[0]);
    await advance(0);
    expect(screen.getAllByTestId('toast').map((t) => t.firstChild?.textContent)).toContain('Could not resolve the default workspace directory');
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
