import { describe, expect, it } from 'vitest';
import { SimCommand, createCommands } from './commands';
import { createEvents } from './events';
import { RecordingBridge } from './testing/recordingBridge';

function setUp() {
  const bridge = new RecordingBridge();
  return { bridge, commands: createCommands(bridge), events: createEvents(bridge) };
}

describe('command wrappers', () => {
  it('send exactly their argument objects, absent optional values as null', async () => {
    const { bridge, commands } = setUp();
    await commands.sendSimCommand(SimCommand.TOGGLE_NEWS, { param2: 3 });
    await commands.setControllerSize(950, 414);
    await commands.setTrayPreferences(true, false);
    await commands.getCoverageMatrix();
    await commands.pickFolder(' /data ');
    await commands.preflightChallenge('ftmo_2step', 1, 2);
    await commands.updateDragCandidate(undefined);
    await commands.getSessionCalendar();
    await commands.dispatchEngineAction({ action: 'ConcludeSession' });
    expect(bridge.calls).toEqual([
      {
        cmd: 'send_sim_command',
        args: { cmd: 21, param1: null, param2: 3, ticket: null, autoSlPoints: null, autoTpPoints: null },
      },
      { cmd: 'set_controller_size', args: { width: 950, height: 414 } },
      { cmd: 'set_tray_preferences', args: { minimizeToTray: true, minimizeOnLaunch: false } },
      { cmd: 'get_coverage_matrix', args: { dir: null } },
      { cmd: 'pick_folder', args: { defaultPath: ' /data ' } },
      { cmd: 'preflight_challenge', args: { challengeId: 'ftmo_2step', startMsc: 1, endMsc: 2 } },
      { cmd: 'update_drag_candidate', args: { candidate: null } },
      { cmd: 'get_session_calendar', args: { symbol: null } },
      { cmd: 'dispatch_engine_action', args: { intent: { action: 'ConcludeSession' } } },
    ]);
  });

  it.each([
    ['up', 'up'],
    ['UP', 'down'],
    ['', 'down'],
    [null, 'down'],
    [' up', 'down'],
    ['down', 'down'],
  ])('grow direction answer %j reads as %s', async (answer, dir) => {
    const { bridge, commands } = setUp();
    bridge.answer('set_controller_size', answer).answer('get_controller_grow_dir', answer);
    expect(await commands.setControllerSize(950, 74)).toBe(dir);
    expect(await commands.getControllerGrowDir()).toBe(dir);
  });

  it.each([
    [true, true],
    [false, false],
    ['true', false],
    [1, false],
    [null, false],
    [{ fail: 'no main window' }, false],
  ])('get_main_window_maximized answering %j reads as %s', async (answer, maximized) => {
    const { bridge, commands } = setUp();
    bridge.answer('get_main_window_maximized', answer);
    expect(await commands.getMainWindowMaximized()).toBe(maximized);
  });

  it('swallow the failures the layer owns and pass every other failure text on', async () => {
    const { bridge, commands } = setUp();
    bridge
      .answer('get_active_session_info', { fail: 'Engine is in standby (no active simulation engine)' })
      .answer('set_autosave_enabled', { fail: 'set_autosave_enabled is not available in this build' })
      .answer('get_sim_state', { fail: 'boom' })
      .answer('hide_controller_window', { fail: 'Controller window not found' });
    await expect(commands.getActiveSessionInfo()).resolves.toBeNull();
    await expect(commands.setAutosaveEnabled(false)).resolves.toBeUndefined();
    await expect(commands.getSimState()).rejects.toBe('boom');
    await expect(commands.hideControllerWindow()).rejects.toBe('Controller window not found');
    expect(bridge.argsOf('set_autosave_enabled')).toEqual([{ enabled: false }]);
  });

  it('fall back from a null coverage summary to the full matrix of the same folder, once', async () => {
    const { bridge, commands } = setUp();
    bridge.answer('get_coverage_summary_matrix', null, [{ symbol: 'EURUSD' }]).answer('get_coverage_matrix', ['full']);
    expect(await commands.getCoverageSummaryMatrix('/w')).toEqual(['full']);
    expect(bridge.calls).toEqual([
      { cmd: 'get_coverage_summary_matrix', args: { dir: '/w' } },
      { cmd: 'get_coverage_matrix', args: { dir: '/w' } },
    ]);
    bridge.calls.length = 0;
    expect(await commands.getCoverageSummaryMatrix()).toEqual([{ symbol: 'EURUSD' }]);
    expect(bridge.names()).toEqual(['get_coverage_summary_matrix']);
  });
});

describe('launch wrappers', () => {
  const twelve = [
    'symbol',
    'startDate',
    'endDate',
    'startingBalance',
    'leverage',
    'preloadDays',
    'chartTheme',
    'dataSource',
    'resumeCheckpoint',
    'challengeId',
    'workspaceDir',
    'archivePath',
  ];

  it('send the twelve keys, camelCase beating snake_case, absent ones as null', async () => {
    const { bridge, commands } = setUp();
    await commands.emitLaunchRequest({
      symbol: 'eurusd',
      startDate: '2024-03-01',
      start_date: '2023-01-01',
      end_date: '2024-03-31',
      starting_balance: 25000,
      preloadDays: 0,
      preload_days: 5,
      chart_theme: 2,
      dataSource: 1,
      resume_checkpoint: 'autosave_EURUSD',
      challengeId: null,
      challenge_id: 'ftmo',
    });
    await commands.emitChartLaunchRequest({ symbol: 'XAUUSD', startDate: 'a', endDate: 'b', archivePath: '/a.zelk' });
    const [mt5, chart] = bridge.calls;
    expect(mt5.cmd).toBe('emit_launch_request');
    expect(Object.keys(mt5.args)).toEqual(twelve);
    expect(mt5.args).toEqual({
      symbol: 'eurusd',
      startDate: '2024-03-01',
      endDate: '2024-03-31',
      startingBalance: 25000,
      leverage: null,
      preloadDays: 0,
      chartTheme: 2,
      dataSource: 1,
      resumeCheckpoint: 'autosave_EURUSD',
      // A camelCase key that is present wins even when it holds null.
      challengeId: null,
      workspaceDir: null,
      archivePath: null,
    });
    expect(chart.cmd).toBe('emit_chart_launch_request');
    expect(Object.keys(chart.args)).toEqual(twelve);
    expect(chart.args).toMatchObject({ symbol: 'XAUUSD', startingBalance: null, archivePath: '/a.zelk' });
  });
});

describe('checkpoint wrappers', () => {
  it('send one folder to every checkpoint command of a set', async () => {
    const { bridge, commands } = setUp();
    const inFolder = commands.checkpoints('/home/t/ws');
    await inFolder.getSavedCheckpoints();
    await inFolder.getCheckpointTrades({ filePath: 'a.json', limit: 500, expectedStamp: 18446744073709551615n });
    await inFolder.getCheckpointRisk('a.json');
    await inFolder.openCheckpointReport('a.json');
    await inFolder.saveCheckpointReport('a.json');
    await inFolder.exportCheckpointTradesCsv('a.json');
    await inFolder.planCheckpointCleanup(7, ['a.json']);
    await inFolder.trashCheckpoints(['a.json']);
    await inFolder.restoreCheckpoints(['_trash/a.json']);
    expect(bridge.calls.map((c) => c.args.customDir)).toEqual(Array(9).fill('/home/t/ws'));
    expect(bridge.calls[1].args).toEqual({
      filePath: 'a.json',
      offset: null,
      limit: 500,
      customDir: '/home/t/ws',
      expectedStamp: 18446744073709551615n,
    });
    expect(bridge.calls[6].args).toEqual({ minAgeDays: 7, excludePaths: ['a.json'], customDir: '/home/t/ws' });

    bridge.calls.length = 0;
    const workspace = commands.checkpoints();
    await workspace.getSavedCheckpoints();
    await workspace.trashCheckpoints(['b.json']);
    expect(bridge.calls).toEqual([
      { cmd: 'get_saved_checkpoints', args: { customDir: null } },
      { cmd: 'trash_checkpoints', args: { paths: ['b.json'], customDir: null } },
    ]);
  });
});

describe('event wrappers', () => {
  it('normalise the grow direction, the window state and the launch request id', async () => {
    const { bridge, events } = setUp();
    const seen: unknown[] = [];
    await events.onGrowDir((dir) => seen.push(dir));
    await events.onMainWindowState((state) => seen.push(state));
    const unlisten = await events.onLaunchProgress((progress) => seen.push(progress));
    await events.onDomainUpdate((frame) => seen.push(frame.session_id));

    bridge.emit('controller-grow-dir', 'up');
    bridge.emit('controller-grow-dir', 'Up');
    bridge.emit('main://window-state', { maximized: 'true' });
    bridge.emit('main://window-state', { maximized: true });
    bridge.emit('main://window-state', null);
    const progress = { target: 'mt5', phase: 'awaiting_mt5', detail: 'Waiting for MT5 acknowledgement' };
    bridge.emit('sim://launch-progress', { request_id: 114372531250921473n, ...progress });
    bridge.emit('sim://launch-progress', { request_id: 65537, ...progress });
    bridge.emit('sim://domain-update', { session_id: 7 });
    await unlisten();
    bridge.emit('sim://launch-progress', { request_id: 1, ...progress });

    expect(seen).toEqual([
      'up',
      'down',
      { maximized: false },
      { maximized: true },
      { maximized: false },
      { request_id: '114372531250921473', ...progress },
      { request_id: '65537', ...progress },
      7,
    ]);
  });
});
