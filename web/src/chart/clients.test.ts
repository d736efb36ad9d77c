import { afterEach, describe, expect, it, vi } from 'vitest';
import { RecordingBridge } from '../shared/testing/recordingBridge';
import { type DeliveredBars, HostBarSource, HostEngineClient } from './clients';
import { setDebugBuildForTests } from './diagnostics';

const flush = () => new Promise((r) => setTimeout(r, 0));
const barPayload = (timeframe: unknown, t = 60_000) => ({
  timeframe,
  bars: [{ t_msc: t, o: 1, h: 2, l: 0.5, c: 1.5, gap: false }],
  forming: { t_msc: t + 60_000, o: 1.5, h: 1.6, l: 1.4, c: 1.55, gap: false },
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  setDebugBuildForTests(null);
});

describe('HostBarSource', () => {
  it('sends get_bars with the native keys and reads the answer as bars', async () => {
    const bridge = new RecordingBridge().answer('get_bars', [{ t_msc: 1000, o: 1, h: 1, l: 1, c: 1, gap: true }]);
    const source = new HostBarSource(bridge);
    const bars = await source.getBars({ timeframe: 'M1', to_msc: 5000, limit: 5000, load_stream: 7, load_token: 3 });
    expect(bridge.argsOf('get_bars')).toEqual([
      { timeframe: 'M1', toMsc: 5000, beforeMsc: null, limit: 5000, loadStream: 7, loadToken: 3 },
    ]);
    expect(bars).toEqual([{ time: 1000, open: 1, high: 1, low: 1, close: 1, gap: true }]);
    bridge.answer('get_bars', { not: 'a list' });
    expect(await source.getBars({ timeframe: 'M1', to_msc: 1 })).toEqual([]);
    bridge.answer('get_bars', { fail: 'unknown timeframe X' });
    await expect(source.getBars({ timeframe: 'X', to_msc: 1 })).rejects.toBe('unknown timeframe X');
  });

  it('rejects after 30 s even when the answer comes later', async () => {
    vi.useFakeTimers();
    const bridge = new RecordingBridge().hold('get_bars');
    const source = new HostBarSource(bridge);
    const result = source.getBars({ timeframe: 'M1', to_msc: 1 });
    const settled = expect(result).rejects.toThrow('get_bars timed out after 30000 ms');
    await vi.advanceTimersByTimeAsync(30_000);
    await settled;
    bridge.deferred[0].resolve([{ t_msc: 1, o: 1, h: 1, l: 1, c: 1 }]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('delivers only the subscribed timeframe, and clears the subscription after both M1 handlers leave', async () => {
    const bridge = new RecordingBridge();
    const source = new HostBarSource(bridge);
    const a: DeliveredBars[] = [];
    const b: DeliveredBars[] = [];
    const stopA = source.subscribe('M1', (u) => a.push(u));
    const stopB = source.subscribe('M1', (u) => b.push(u));
    await flush();
    expect(bridge.argsOf('set_bar_subscription')).toEqual([{ timeframe: 'M1' }, { timeframe: 'M1' }]);

    bridge.emit('sim://bar-update', barPayload('M5'));
    bridge.emit('sim://bar-update', barPayload(7));
    bridge.emit('sim://bar-update', 'junk');
    bridge.emit('sim://bar-update', barPayload('M1'));
    expect(a).toHaveLength(1);
    expect(b).toHaveLength(1);
    expect(a[0].bars).toBe(a[0]);
    expect(a[0].map((bar) => bar.time)).toEqual([60_000]);
    expect(a[0].forming?.time).toBe(120_000);
    expect(a[0]).not.toBe(b[0]);

    stopA();
    expect(bridge.argsOf('set_bar_subscription')).toHaveLength(2);
    stopB();
    expect(bridge.argsOf('set_bar_subscription').at(-1)).toEqual({ timeframe: null });
    expect(bridge.listeners.get('sim://bar-update')?.size ?? 0).toBe(0);
  });

  it('hands updates no timeframe handler takes to the fallback handlers', async () => {
    const bridge = new RecordingBridge();
    const source = new HostBarSource(bridge);
    const fallback: DeliveredBars[] = [];
    source.subscribe(null, (u) => fallback.push(u));
    await flush();
    bridge.emit('sim://bar-update', barPayload('H1'));
    expect(fallback).toHaveLength(1);
    expect(bridge.argsOf('set_bar_subscription')).toEqual([]);
  });

  it('reports a failing handler and a failing subscription as diagnostics lines', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const bridge = new RecordingBridge().answer('set_bar_subscription', { fail: 'Engine is in standby' });
    const source = new HostBarSource(bridge);
    source.subscribe('M1', () => {
      throw new Error('boom');
    });
    await flush();
    bridge.emit('sim://bar-update', barPayload('M1'));
    const lines = warn.mock.calls.map((c) => String(c[0]));
    expect(lines).toContain('[HostBarSource] set_bar_subscription failed: Engine is in standby');
    expect(lines).toContain('[HostBarSource] handler error: boom');
  });

  it('after dispose clears the subscription and subscribes no more', async () => {
    const bridge = new RecordingBridge();
    const source = new HostBarSource(bridge);
    source.subscribe('M1', () => {});
    await flush();
    source.dispose();
    expect(bridge.argsOf('set_bar_subscription').at(-1)).toEqual({ timeframe: null });
    const calls = bridge.calls.length;
    source.subscribe('M5', () => {})();
    expect(bridge.calls.length).toBe(calls);
    expect(bridge.listeners.get('sim://bar-update')?.size ?? 0).toBe(0);
  });
});

describe('HostEngineClient', () => {
  it('shares one domain listener, passes on frames with a session id, and swallows handler errors', async () => {
    const bridge = new RecordingBridge();
    const client = new HostEngineClient(bridge);
    const seen: unknown[] = [];
    const stopA = client.onDomainUpdate(() => {
      throw new Error('bad handler');
    });
    const stopB = client.subscribe((f) => seen.push(f));
    await flush();
    expect(bridge.listeners.get('sim://domain-update')?.size).toBe(1);
    bridge.emit('sim://domain-update', { session_id: 4, bid: 1 });
    bridge.emit('sim://domain-update', { bid: 2 });
    bridge.emit('sim://domain-update', null);
    expect(seen).toEqual([{ session_id: 4, bid: 1 }]);
    stopA();
    stopB();
    expect(bridge.listeners.get('sim://domain-update')?.size).toBe(0);
  });

  it('releases a registration that completes after dispose', async () => {
    const bridge = new RecordingBridge();
    let release: (() => void) | null = null;
    const listen = bridge.listen.bind(bridge);
    bridge.listen = (event, handler) =>
      new Promise((resolve) => {
        release = () => void listen(event, handler).then(resolve);
      });
    const client = new HostEngineClient(bridge);
    client.onDomainUpdate(() => {});
    client.dispose();
    release!();
    await flush();
    await flush();
    expect(bridge.listeners.get('sim://domain-update')?.size ?? 0).toBe(0);
  });

  it('asks for the calendar with null filters and keeps entries with a finite time', async () => {
    const bridge = new RecordingBridge().answer('chart_get_calendar', [
      { time_msc: 5, name: '<b>CPI</b>' },
      { time_msc: 'soon', name: 'x' },
      { name: 'no time' },
    ]);
    const client = new HostEngineClient(bridge);
    expect(await client.getCalendar()).toEqual([{ time_msc: 5, name: '<b>CPI</b>' }]);
    expect(bridge.argsOf('chart_get_calendar')).toEqual([{ symbol: null, currency: null }]);
    bridge.answer('chart_get_calendar', 'nope');
    expect(await client.getCalendar()).toEqual([]);

    const lists: unknown[] = [];
    client.onCalendarUpdate((events) => lists.push(events));
    await flush();
    bridge.emit('sim://calendar-update', { not: 'a list' });
    bridge.emit('sim://calendar-update', [{ time_msc: 9 }, { time_msc: null }]);
    expect(lists).toEqual([[{ time_msc: 9 }]]);
  });

  it('answers null for a null domain state', async () => {
    const client = new HostEngineClient(new RecordingBridge());
    expect(await client.getDomainState()).toBeNull();
  });
});
