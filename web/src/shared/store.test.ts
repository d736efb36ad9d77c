import { afterEach, describe, expect, it, vi } from 'vitest';
import { createCommands } from './commands';
import { startSharedLayer } from './startup';
import { parseFlag, parseMaxSpeed, parseOnUnlessZero, parsePnlMode, parseSlTpMode } from './storage';
import { createSimStore } from './store';
import { BrokenStorage, MemoryStorage } from './testing/memoryStorage';
import { RecordingBridge } from './testing/recordingBridge';

describe('storage texts', () => {
  it.each([
    [null, 60],
    ['', 60],
    ['   ', 60],
    ['abc', 60],
    ['10', 20],
    ['20', 20],
    ['250', 250],
    [' 250', 250],
    ['250x', 250],
    ['2999.9', 2999],
    ['3001', 3000],
    ['99999999999999999999', 3000],
    ['-5', 20],
  ])('max speed %j reads as %d', (text, speed) => {
    expect(parseMaxSpeed(text)).toBe(speed);
  });

  it.each([
    [null, true, 'default', 'PRICE', 'CASH'],
    ['0', false, false, 'PRICE', 'CASH'],
    ['1', true, true, 'PRICE', 'CASH'],
    ['false', true, 'default', 'PRICE', 'CASH'],
    ['PIPS', true, 'default', 'PIPS', 'PIPS'],
    ['pips', true, 'default', 'PRICE', 'CASH'],
  ] as const)('%j: auto-save %s, flag %s, sl/tp %s, P&L %s', (text, onUnlessZero, flag, slTp, pnl) => {
    expect(parseOnUnlessZero(text)).toBe(onUnlessZero);
    expect(parseFlag(text, true)).toBe(flag === 'default' ? true : flag);
    expect(parseFlag(text, false)).toBe(flag === 'default' ? false : flag);
    expect(parseSlTpMode(text)).toBe(slTp);
    expect(parsePnlMode(text)).toBe(pnl);
  });
});

describe('SimStore preferences', () => {
  it('read their keys at start and write them back', () => {
    const storage = new MemoryStorage({ zelk_cfg_autosave: '0', zelk_cfg_max_speed: '500', zelk_cfg_sltp_mode: 'PIPS' });
    const store = createSimStore({ storage });
    expect(store.getState()).toMatchObject({ isAutoSaveEnabled: false, maxSpeedMultiplier: 500, slTpMode: 'PIPS' });
    store.getState().setMaxSpeedMultiplier(5000);
    store.getState().setSlTpMode('PRICE');
    store.getState().setAutoSaveEnabled(true);
    expect(Object.fromEntries(storage.items)).toEqual({
      zelk_cfg_autosave: '1',
      zelk_cfg_max_speed: '3000',
      zelk_cfg_sltp_mode: 'PRICE',
    });
    storage.setItem('zelk_cfg_max_speed', '120');
    store.getState().resetSession();
    expect(store.getState().maxSpeedMultiplier).toBe(120);
  });

  it.each([
    ['setSizingCash', 5, 'sizingCash', 10],
    ['setSizingCash', 123.456, 'sizingCash', 123.46],
    ['setSizingCash', 1e9, 'sizingCash', 100000],
    ['setSizingLots', 0.004, 'sizingLots', 0.01],
    ['setSizingLots', '0.256', 'sizingLots', 0.26],
    ['setSizingLots', Infinity, 'sizingLots', 0.01],
    ['setSizingPercent', 'not a number', 'sizingPercent', 0.1],
    ['setSizingPercent', 250, 'sizingPercent', 100],
    ['setNewsMinImpact', '2.6', 'newsMinImpact', 3],
    ['setNewsMinImpact', 'high', 'newsMinImpact', 2],
    ['setNewsMinImpact', 0, 'newsMinImpact', 1],
    ['setNewsMinImpact', 7, 'newsMinImpact', 3],
    ['setPartialPercent', 0, 'partialPercent', 1],
    ['setPartialPercent', 100, 'partialPercent', 99],
    ['setMaxSpeedMultiplier', 10, 'maxSpeedMultiplier', 20],
    ['setMaxSpeedMultiplier', Number.NaN, 'maxSpeedMultiplier', 60],
  ] as const)('%s(%j) stores %s = %d', (setter, input, field, stored) => {
    const store = createSimStore({ storage: new MemoryStorage() });
    (store.getState()[setter] as (v: unknown) => void)(input);
    expect(store.getState()[field]).toBe(stored);
  });

  it('still set their value when the storage throws on every call', () => {
    const storage = new BrokenStorage();
    const pushed: boolean[] = [];
    const store = createSimStore({ storage, pushAutoSave: (on) => pushed.push(on) });
    // An unreadable storage reads as missing keys.
    expect(store.getState()).toMatchObject({ isAutoSaveEnabled: true, maxSpeedMultiplier: 60, slTpMode: 'PRICE' });
    expect(() => {
      store.getState().setAutoSaveEnabled(false);
      store.getState().setMaxSpeedMultiplier(250);
      store.getState().setSlTpMode('PIPS');
      store.getState().resetSession();
    }).not.toThrow();
    expect(store.getState()).toMatchObject({ isAutoSaveEnabled: false, maxSpeedMultiplier: 60, slTpMode: 'PIPS' });
    expect(pushed).toEqual([false]);
    expect(storage.attempts).toContain('set zelk_cfg_autosave');
    expect(createSimStore({ storage: null }).getState().isAutoSaveEnabled).toBe(true);
  });

  it('count notice ids up and clear them', () => {
    const store = createSimStore({ storage: null });
    store.getState().setCommandNotice('a');
    store.getState().setCommandNotice('b');
    expect(store.getState().commandNotice).toEqual({ id: 2, message: 'b' });
    store.getState().clearCommandNotice();
    store.getState().setCommandNotice('c');
    expect(store.getState().commandNotice).toEqual({ id: 1, message: 'c' });
    store.getState().setActiveSymbol('  gbpusd ');
    expect(store.getState().activeSymbol).toBe('GBPUSD');
  });
});

describe('SimStore frames on the clock', () => {
  afterEach(() => vi.useRealTimers());

  it('settles an optimistic play after 2.5 s of paused frames', () => {
    vi.useFakeTimers();
    vi.setSystemTime(Date.UTC(2024, 0, 1));
    const store = createSimStore({ storage: null });
    const paused = (revision: number) => ({ session_id: 3, domain_revision: revision, playback_state: 1, account: {}, positions: [], deals: [] });
    store.getState().setDomainState(paused(1));
    const seq = store.getState().beginPendingPlayback(true);
    expect(seq).toBe(1);
    vi.advanceTimersByTime(2500);
    store.getState().setDomainState(paused(2));
    expect(store.getState().isPlaying).toBe(true);
    vi.advanceTimersByTime(1);
    store.getState().setDomainState(paused(3));
    expect(store.getState()).toMatchObject({ isPlaying: false, pendingPlayback: null });
  });

  it('notifies selectors only when their part changed', () => {
    const store = createSimStore({ storage: null });
    const frame = (revision: number, bid: number) => ({ session_id: 3, domain_revision: revision, bid, account: {}, positions: [], deals: [], pending_orders: [] });
    store.getState().setDomainState(frame(1, 1.1));
    const seen: unknown[] = [];
    const unsubscribe = store.subscribe((state, previous) => {
      if (state.pendingOrders !== previous.pendingOrders) seen.push('pending');
      if (state.simState !== previous.simState) seen.push('sim');
    });
    store.getState().setDomainState(frame(2, 1.2));
    store.getState().setDomainState(frame(2, 1.3));
    unsubscribe();
    expect(seen).toEqual(['sim']);
  });
});

describe('start of the layer', () => {
  function events() {
    const listeners = new Set<(e: StorageEvent) => void>();
    return {
      addEventListener: (_: 'storage', l: (e: StorageEvent) => void) => listeners.add(l),
      removeEventListener: (_: 'storage', l: (e: StorageEvent) => void) => listeners.delete(l),
      fire: (key: string | null, newValue: string | null) => {
        for (const l of [...listeners]) l({ key, newValue } as StorageEvent);
      },
      count: () => listeners.size,
    };
  }

  it('pushes the stored auto-save flag once and follows the other windows for two keys only', async () => {
    const bridge = new RecordingBridge().answer('set_autosave_enabled', { fail: 'not available' });
    const target = events();
    const layer = startSharedLayer({
      storage: new MemoryStorage({ zelk_cfg_autosave: '0' }),
      setAutosaveEnabled: createCommands(bridge).setAutosaveEnabled,
      storageEvents: target,
    });
    await Promise.resolve();
    expect(bridge.calls).toEqual([{ cmd: 'set_autosave_enabled', args: { enabled: false } }]);

    const state = () => layer.store.getState();
    target.fire('zelk_cfg_autosave', '1');
    expect(state().isAutoSaveEnabled).toBe(true);
    target.fire('zelk_cfg_autosave', '0');
    expect(state().isAutoSaveEnabled).toBe(false);
    target.fire('zelk_cfg_max_speed', '10');
    expect(state().maxSpeedMultiplier).toBe(20);
    target.fire('zelk_cfg_max_speed', 'abc');
    expect(state().maxSpeedMultiplier).toBe(60);
    target.fire('zelk_cfg_sltp_mode', 'PIPS');
    target.fire(null, null);
    expect(state()).toMatchObject({ slTpMode: 'PRICE', isAutoSaveEnabled: false, maxSpeedMultiplier: 60 });
    // Another window's change is not sent to the native side again.
    expect(bridge.calls).toHaveLength(1);

    layer.stop();
    expect(target.count()).toBe(0);
  });

  it('starts on an unreadable storage with auto-save on', async () => {
    const bridge = new RecordingBridge();
    const layer = startSharedLayer({ storage: new BrokenStorage(), setAutosaveEnabled: createCommands(bridge).setAutosaveEnabled });
    await Promise.resolve();
    expect(layer.store.getState().isAutoSaveEnabled).toBe(true);
    expect(bridge.argsOf('set_autosave_enabled')).toEqual([{ enabled: true }]);
  });
});
