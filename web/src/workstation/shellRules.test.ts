import { describe, expect, it } from 'vitest';
import { MemoryStorage } from '../shared/testing/memoryStorage';
import {
  type WatchdogInput,
  isCustomFolder,
  progressLabel,
  readPreferences,
  runWatchdog,
  scanDirArg,
  stepSpeed,
  watchdogMessage,
} from './shellRules';

const preparing: WatchdogInput = {
  preparing: true,
  target: 'mt5',
  ipcConnected: true,
  ipcLostForMs: null,
  launchSettledAtMs: null,
  launchStartedAtMs: 1_000,
  nowMs: 1_000,
  sessionId: 0,
  chartTargetOpened: false,
  chartTargetLive: false,
};

describe('launch watchdog', () => {
  it.each([
    ['not preparing', { preparing: false, nowMs: 999_999 }, 'none'],
    ['a terminal session is up', { sessionId: 7, nowMs: 999_999 }, 'none'],
    ['link down 1,499 ms', { ipcConnected: false, ipcLostForMs: 1_499 }, 'none'],
    ['link down 1,500 ms', { ipcConnected: false, ipcLostForMs: 1_500 }, 'ipc-lost'],
    ['link down for a chart launch', { target: 'chart', ipcConnected: false, ipcLostForMs: 60_000 }, 'none'],
    ['chart window seen and closed', { target: 'chart', chartTargetOpened: true, chartTargetLive: false }, 'chart-target-closed'],
    ['chart window still open', { target: 'chart', chartTargetOpened: true, chartTargetLive: true, nowMs: 10_000 }, 'none'],
    ['settled 19,999 ms ago', { launchSettledAtMs: 5_000, nowMs: 24_999 }, 'none'],
    ['settled 20,000 ms ago', { launchSettledAtMs: 5_000, nowMs: 25_000 }, 'confirm-timeout'],
    ['settled lately though started long ago', { launchSettledAtMs: 70_000, nowMs: 80_000 }, 'none'],
    ['unsettled 64,999 ms', { nowMs: 65_999 }, 'none'],
    ['unsettled 65,000 ms', { nowMs: 66_000 }, 'confirm-timeout'],
  ] as [string, Partial<WatchdogInput>, string][])('%s → %s', (_name, change, outcome) => {
    expect(runWatchdog({ ...preparing, ...change }).outcome).toBe(outcome);
  });

  it('tells the start limit from the settled one and words each outcome by target', () => {
    expect(runWatchdog({ ...preparing, nowMs: 66_000 }).startLimit).toBe(true);
    expect(runWatchdog({ ...preparing, launchSettledAtMs: 1_000, nowMs: 21_000 }).startLimit).toBe(false);
    expect(watchdogMessage('confirm-timeout', 'mt5')).toBe(
      'MetaTrader 5 did not respond in time. Ensure the Velmora EA is attached and try again.',
    );
    expect(watchdogMessage('confirm-timeout', 'chart')).toBe('The chart session did not start. Check the launch and try again.');
    expect(watchdogMessage('ipc-lost', 'mt5')).toBe('MetaTrader 5 disconnected while starting the session.');
    expect(watchdogMessage('chart-target-closed', 'chart')).toBeNull();
  });
});

describe('shell preferences', () => {
  it('starts collapsed, autosaving, at 60x with both tray preferences off when storage is empty', () => {
    expect(readPreferences(new MemoryStorage())).toEqual({
      isExpanded: false,
      minimizeToTray: false,
      minimizeOnLaunch: false,
      isAutoSaveEnabled: true,
      maxSpeed: 60,
      workspaceDir: '',
    });
    expect(readPreferences(null).maxSpeed).toBe(60);
  });

  it.each([
    [{ zelk_cfg_nav_expanded: '1', zelk_cfg_minimize_to_tray: '1', zelk_cfg_autosave: '0' }, { isExpanded: true, minimizeToTray: true, isAutoSaveEnabled: false }],
    [{ zelk_cfg_nav_expanded: 'yes', zelk_cfg_minimize_on_launch: 'true', zelk_cfg_autosave: 'x' }, { isExpanded: false, minimizeOnLaunch: false, isAutoSaveEnabled: true }],
    [{ zelk_cfg_max_speed: '5000' }, { maxSpeed: 3000 }],
    [{ zelk_cfg_max_speed: 'abc' }, { maxSpeed: 60 }],
  ])('reads %j', (stored, expected) => {
    const storage = new MemoryStorage();
    for (const [k, v] of Object.entries(stored)) storage.setItem(k, v);
    expect(readPreferences(storage)).toMatchObject(expected);
  });

  it.each([
    [100, 1, 250],
    [100, -1, 60],
    [20, -1, 20],
    [3000, 1, 3000],
    [5000, -1, 2000],
    [60, 1, 120],
  ])('a step from %d by %d lands on %d', (from, dir, to) => {
    expect(stepSpeed(from, dir as 1 | -1)).toBe(to);
  });

  it('labels launch phases and treats unknown ones as preparing', () => {
    expect(progressLabel('awaiting_mt5')).toBe('Waiting for MT5...');
    expect(progressLabel('opening_chart')).toBe('Opening chart...');
    expect(progressLabel('warming_up')).toBe('Preparing session...');
  });

  it.each([
    ['/home/a/Files', '/home/a/Files/', false],
    ['/HOME/A/FILES', '/home/a/files', false],
    ['/data/ticks', '/home/a/Files', true],
    ['', '/home/a/Files', false],
    ['/data/ticks', '', false],
  ])('%j against the default %j is custom: %s', (dir, def, custom) => {
    expect(isCustomFolder(dir, def)).toBe(custom);
  });

  it('scans a blank folder or "." as the default one', () => {
    expect(scanDirArg('  ')).toBeNull();
    expect(scanDirArg('.')).toBeNull();
    expect(scanDirArg(' /data ')).toBe('/data');
  });
});
