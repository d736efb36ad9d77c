// @vitest-environment jsdom
// The chart view's data life cycle against a recording stand-in of the chart library: loads and
// their tokens, paging, the live merge, and the rewind.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MemoryStorage } from '../shared/testing/memoryStorage';
import { BAR_CAP } from './bars';
import type { IndicatorManagerLike } from './chartIndicators';
import type { BarsRequest, DeliveredBars } from './clients';
import { INDICATORS_KEY, type IndicatorInstance, type IndicatorStatus } from './indicators';
import { deliveredBars } from './clients';
import type { ChartBar } from './layers';
import { createChartSnapshotStore } from './snapshotStore';
import { createThemeStore } from './theme';

interface FakeSeries {
  data: { time: number; close?: number }[];
  updates: { time: number; close?: number }[];
}
interface FakeChartState {
  series: FakeSeries;
  // Series added after the candles, and every data call in order ('candles' or 'other').
  others: FakeSeries[];
  log: string[];
  rangeHandlers: Set<(r: unknown) => void>;
  range: { from: number; to: number } | null;
}
const made: FakeChartState[] = [];

vi.mock('lightweight-charts', () => {
  const createChart = () => {
    const rangeHandlers = new Set<(r: unknown) => void>();
    const state: FakeChartState = { series: { data: [], updates: [] }, others: [], log: [], rangeHandlers, range: null };
    made.push(state);
    const seriesOver = (recorded: FakeSeries, name: string) => ({
      applyOptions: () => {},
      setData: (d: FakeSeries['data']) => {
        state.log.push(`${name}.setData`);
        recorded.data = [...d];
      },
      update: (p: { time: number }) => {
        state.log.push(`${name}.update`);
        const data = recorded.data;
        const last = data[data.length - 1];
        if (last && p.time < last.time) throw new Error('Cannot update oldest data');
        if (last && p.time === last.time) data[data.length - 1] = p;
        else data.push(p);
        recorded.updates.push(p);
      },
      createPriceLine: () => ({ applyOptions: () => {} }),
      removePriceLine: () => {},
      coordinateToPrice: () => 1.1,
    });
    const series = seriesOver(state.series, 'candles');
    let candlesMade = false;
    const addSeries = () => {
      if (!candlesMade) {
        candlesMade = true;
        return series;
      }
      const other: FakeSeries = { data: [], updates: [] };
      state.others.push(other);
      return seriesOver(other, 'other');
    };
    const timeScale = {
      applyOptions: () => {},
      options: () => ({ barSpacing: 9 }),
      getVisibleLogicalRange: () => state.range,
      scrollPosition: () => 0,
      scrollToPosition: () => {},
      setVisibleLogicalRange: () => {},
      subscribeVisibleLogicalRangeChange: (h: (r: unknown) => void) => rangeHandlers.add(h),
      unsubscribeVisibleLogicalRangeChange: (h: (r: unknown) => void) => rangeHandlers.delete(h),
      width: () => 800,
    };
    return {
      applyOptions: () => {},
      options: () => ({ handleScroll: true, handleScale: true }),
      addSeries,
      timeScale: () => timeScale,
      priceScale: () => ({ applyOptions: () => {}, options: () => ({ autoScale: true }) }),
      subscribeCrosshairMove: () => {},
      unsubscribeCrosshairMove: () => {},
      paneSize: () => ({ width: 800, height: 400 }),
      resize: () => {},
      remove: () => {},
    };
  };
  return { createChart, CandlestickSeries: {}, LineSeries: {}, ColorType: { Solid: 'solid' }, CrosshairMode: { Normal: 0 }, LineStyle: { Dotted: 1 } };
});

const { CARRIED_TIMES_MIN, ChartController } = await import('./chartController');

const MIN = 60_000;
const bar = (i: number, close = 1.1): ChartBar => ({ time: i * MIN, open: close, high: close, low: close, close });

// A bar source whose answers the test releases one by one.
class ScriptedSource {
  requests: BarsRequest[] = [];
  private waiting: { resolve: (bars: ChartBar[]) => void; reject: (e: unknown) => void }[] = [];
  handlers = new Map<string, (u: DeliveredBars) => void>();
  getBars(request: BarsRequest): Promise<ChartBar[]> {
    this.requests.push(request);
    return new Promise((resolve, reject) => this.waiting.push({ resolve, reject }));
  }
  answer(index: number, bars: ChartBar[]) {
    this.waiting[index].resolve(bars);
  }
  fail(index: number, error: unknown) {
    this.waiting[index].reject(error);
  }
  subscribe(tf: string | null, handler: (u: DeliveredBars) => void) {
    this.handlers.set(tf ?? '', handler);
    return () => this.handlers.delete(tf ?? '');
  }
  push(tf: string, bars: ChartBar[], forming: ChartBar | null = null) {
    this.handlers.get(tf)?.(deliveredBars({ timeframe: tf, bars, forming }));
  }
  dispose() {}
}

const settle = () => new Promise((r) => setTimeout(r, 0));
const closes = (s: FakeSeries) => s.data.map((p) => p.close);
const times = (s: FakeSeries) => s.data.map((p) => p.time / 60);

// A manager stand-in that records each call with the bars' times and the context it was given.
class RecordingManager implements IndicatorManagerLike {
  // The view's status listener, for a test to report instances as drawn.
  report: ((statuses: IndicatorStatus[]) => void) | undefined;
  calls: { op: string; times?: number[]; timeframe?: string; context?: Record<string, unknown>; ids?: string[]; range?: number[] }[] = [];
  private record(op: string, bars: readonly ChartBar[], timeframe: string, context: object, ids?: string[]) {
    this.calls.push({ op, times: bars.map((b) => b.time / MIN), timeframe, context: { ...context }, ids });
    return Promise.resolve();
  }
  syncConfig(instances: readonly IndicatorInstance[], bars: readonly ChartBar[], timeframe: string, context: object) {
    return this.record('syncConfig', bars, timeframe, context, instances.map((i) => i.instanceId));
  }
  recomputeAll(bars: readonly ChartBar[], timeframe: string, context: object) {
    return this.record('recomputeAll', bars, timeframe, context);
  }
  applyLive(bars: readonly ChartBar[], timeframe: string, context: object) {
    return this.record('applyLive', bars, timeframe, context);
  }
  onVisibleRangeChanged(left: number, right: number) {
    this.calls.push({ op: 'range', range: [left / MIN, right / MIN] });
  }
  clearAll() {
    this.calls.push({ op: 'clearAll' });
  }
  dispose() {
    this.calls.push({ op: 'dispose' });
  }
  ops() {
    return this.calls.map((c) => c.op);
  }
  take() {
    return this.calls.splice(0);
  }
}

const storedSma: IndicatorInstance = { instanceId: 'a', indicatorId: 'SMA', inputs: { length: 9 }, visible: true };

function setup(clock = 1000 * MIN, indicators: { storage?: MemoryStorage; manager?: RecordingManager } = {}) {
  const source = new ScriptedSource();
  const snapshots = createChartSnapshotStore();
  snapshots.getState().setSnapshot({ session_id: 1, sim_time_msc: clock, bid: 1.1, ask: 1.1002 } as never);
  const container = document.createElement('div');
  const states: unknown[] = [];
  const controller = new ChartController({
    container,
    overlayHost: document.createElement('div'),
    futureLabel: null,
    engine: {} as never,
    source: source as never,
    snapshots,
    theme: createThemeStore(null),
    timeframe: 'M1',
    onState: (s) => states.push(s),
    storage: indicators.storage ?? null,
    createIndicatorManager: indicators.manager
      ? (_chart, _series, options) => {
          indicators.manager!.report = options.onStatuses;
          return indicators.manager!;
        }
      : undefined,
  });
  const fake = made[made.length - 1];
  return { source, snapshots, controller, fake, states };
}

beforeEach(() => {
  made.length = 0;
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'debug').mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe('loading', () => {
  it('asks for 5000 bars up to the frame clock and shows them', async () => {
    const { source, fake, controller, snapshots } = setup();
    expect(source.requests[0]).toMatchObject({ timeframe: 'M1', to_msc: 1000 * MIN, limit: 5000, load_token: 1 });
    source.answer(0, [bar(998), bar(999, 1.2)]);
    await settle();
    expect(times(fake.series)).toEqual([998, 999]);
    expect(controller.getState()).toMatchObject({ count: 2, loading: false });
    expect(snapshots.getState().lastBar).toEqual({ open: 1.2, high: 1.2, low: 1.2, close: 1.2 });
  });

  it('drops the answer of a load that a newer one superseded', async () => {
    const { source, fake, controller } = setup();
    controller.setTimeframe('M5');
    expect(source.requests[1]).toMatchObject({ timeframe: 'M5', load_token: 2 });
    source.answer(1, [bar(5, 5)]);
    await settle();
    source.answer(0, [bar(1, 1), bar(2, 1)]);
    await settle();
    expect(closes(fake.series)).toEqual([5]);
    expect(controller.getState().timeframe).toBe('M5');
  });

  it('records a failed timeframe and ignores its live bars until a page of it loads', async () => {
    const { source, fake, controller } = setup();
    source.fail(0, 'cannot open archive: gone');
    await settle();
    expect(controller.getState().failedTimeframe).toBe('M1');
    expect(console.warn).toHaveBeenCalledWith('[ChartView] loadBars failed: cannot open archive: gone');
    source.push('M1', [bar(1000)]);
    controller.flush();
    expect(fake.series.data).toEqual([]);
    controller.retry();
    source.answer(1, [bar(999)]);
    await settle();
    expect(controller.getState().failedTimeframe).toBeNull();
  });
});

describe('live bars', () => {
  it('skips an older bar, replaces the newest, appends newer ones, each as one update', async () => {
    const { source, fake, controller } = setup();
    source.answer(0, [bar(998), bar(999)]);
    await settle();
    source.push('M1', [bar(997, 9), bar(999, 1.3)], bar(1000, 1.4));
    source.push('M1', [], bar(1000, 1.5));
    controller.flush();
    expect(times(fake.series)).toEqual([998, 999, 1000]);
    expect(closes(fake.series)).toEqual([1.1, 1.3, 1.5]);
    expect(fake.series.updates).toHaveLength(2);
  });

  it('keeps the bars that close while a load runs, so the join has no hole', async () => {
    const { source, fake, controller } = setup();
    source.push('M1', [bar(1000), bar(1001)], bar(1002));
    controller.flush();
    expect(fake.series.data).toEqual([]);
    source.answer(0, [bar(998), bar(999), bar(1000, 1.05)]);
    await settle();
    expect(times(fake.series)).toEqual([998, 999, 1000, 1001, 1002]);
    expect(closes(fake.series)[2]).toBe(1.1);
    expect(controller.getState().count).toBe(5);
  });
});

describe('paging', () => {
  it('fetches older pages from the left edge until an empty page, showing no bar twice', async () => {
    const { source, fake, controller } = setup();
    source.answer(0, [bar(100), bar(101)]);
    await settle();
    fake.range = { from: 2, to: 50 };
    for (const h of fake.rangeHandlers) h(fake.range);
    expect(source.requests[1]).toMatchObject({ to_msc: 100 * MIN - 1, before_msc: 100 * MIN, limit: 5000, load_token: 1 });
    source.answer(1, [bar(98), bar(99), bar(100, 7)]);
    await settle();
    expect(times(fake.series)).toEqual([98, 99, 100, 101]);
    expect(closes(fake.series)[2]).toBe(1.1);
    for (const h of fake.rangeHandlers) h(fake.range);
    source.answer(2, []);
    await settle();
    for (const h of fake.rangeHandlers) h(fake.range);
    expect(source.requests).toHaveLength(3);
    expect(controller.getState().count).toBe(4);
  });

  it('drops a page that arrives after a timeframe switch, and is silent when superseded', async () => {
    const { source, fake, controller } = setup();
    source.answer(0, [bar(100)]);
    await settle();
    void controller.fetchOlder();
    controller.setTimeframe('M5');
    source.answer(1, [bar(50, 3)]);
    source.answer(2, [bar(200, 4)]);
    await settle();
    expect(closes(fake.series)).toEqual([4]);
    void controller.fetchOlder();
    source.fail(3, 'get_bars superseded');
    await settle();
    expect(console.warn).not.toHaveBeenCalledWith(expect.stringContaining('fetchOlder failed'));
  });
});

describe('rewind', () => {
  it('empties the chart and loads again from the earlier clock', async () => {
    const { source, fake, snapshots, controller } = setup();
    source.answer(0, [bar(998), bar(999)]);
    await settle();
    source.push('M1', [bar(1000)]);
    snapshots.getState().setSnapshot({ session_id: 1, sim_time_msc: 500 * MIN, bid: 1, ask: 1 } as never);
    expect(fake.series.data).toEqual([]);
    expect(snapshots.getState().lastBar).toBeNull();
    expect(source.requests[1]).toMatchObject({ to_msc: 500 * MIN, load_token: 2 });
    controller.flush();
    source.answer(1, [bar(499), bar(500)]);
    await settle();
    expect(times(fake.series)).toEqual([499, 500]);
  });
});

describe('indicators', () => {
  function withStored(list: IndicatorInstance[] = [storedSma]) {
    const storage = new MemoryStorage({ [INDICATORS_KEY]: JSON.stringify(list) });
    const manager = new RecordingManager();
    return { storage, manager, ...setup(1000 * MIN, { storage, manager }) };
  }

  it('syncs the stored list at mount and recomputes on each new bar list with the interval and context', async () => {
    const { source, manager, controller, fake, snapshots } = withStored();
    snapshots.getState().setSnapshot({ session_id: 1, sim_time_msc: 1000 * MIN, bid: 1.1, ask: 1.1002, symbol: ' EURUSD ' } as never);
    expect(manager.take()).toMatchObject([{ op: 'syncConfig', ids: ['a'], times: [], timeframe: '1' }]);
    source.answer(0, [bar(998), { time: 999 * MIN, open: 0, high: 0, low: 0, close: 0, gap: true }, bar(1000, 1.12345)]);
    await settle();
    const [load] = manager.take();
    expect(load).toMatchObject({ op: 'recomputeAll', times: [998, 999, 1000], timeframe: '1' });
    expect(load.context).toMatchObject({ timeframe: '1', tickerid: 'EURUSD', mintick: 1e-5, timezone: 'UTC' });
    // An older page prepended: the whole list again.
    fake.range = { from: 2, to: 50 };
    for (const h of fake.rangeHandlers) h(fake.range);
    source.answer(1, [bar(996), bar(997)]);
    await settle();
    expect(manager.take().filter((c) => c.op === 'recomputeAll')).toMatchObject([{ times: [996, 997, 998, 999, 1000] }]);
    controller.setTimeframe('H1');
    source.answer(2, [bar(960)]);
    await settle();
    expect(manager.take().filter((c) => c.op === 'recomputeAll')).toMatchObject([{ timeframe: '60', times: [960] }]);
  });

  it('takes the live path for appended bars and a full recompute after a trim', async () => {
    const { source, manager, controller } = withStored();
    source.answer(0, [bar(998), bar(999)]);
    await settle();
    manager.take();
    source.push('M1', [bar(999, 1.2)], bar(1000));
    controller.flush();
    expect(manager.take()).toMatchObject([{ op: 'applyLive', times: [998, 999, 1000] }]);
    // A live bar the list has no room for drops the oldest: the indicators start over.
    controller.retry();
    source.answer(1, Array.from({ length: BAR_CAP }, (_, i) => bar(i + 1)));
    await settle();
    manager.take();
    source.push('M1', [], bar(BAR_CAP + 1));
    controller.flush();
    const calls = manager.take();
    expect(calls.map((c) => c.op)).toEqual(['recomputeAll']);
    expect(calls[0].times?.[0]).toBeGreaterThan(1);
    expect(calls[0].times?.at(-1)).toBe(BAR_CAP + 1);
  });

  it('sends the times of many new bars at once before the candles take them, while indicators are drawn', async () => {
    const { source, manager, controller, fake } = withStored();
    source.answer(0, [bar(998), bar(999)]);
    await settle();
    const flush = (from: number, count: number) => {
      fake.log.length = 0;
      source.push('M1', Array.from({ length: count }, (_, i) => bar(from + i)), bar(from + count));
      controller.flush();
      return fake.log.filter((entry) => entry !== 'candles.update');
    };
    // Nothing drawn: the candles alone take the bars.
    expect(flush(1000, CARRIED_TIMES_MIN + 2)).toEqual([]);
    expect(fake.others).toEqual([]);

    const status = { instanceId: 'a', indicatorId: 'SMA', title: 'SMA', shortTitle: 'SMA', overlay: true, paneIndex: 0, visible: true, error: null };
    manager.report!([status]);
    let next = 1000 + CARRIED_TIMES_MIN + 3;
    for (const count of [CARRIED_TIMES_MIN, CARRIED_TIMES_MIN + 20]) {
      expect(flush(next, count)).toEqual(['other.setData']);
      expect(fake.log[0]).toBe('other.setData');
      // Time-only points: every new bar's time, the closed ones and the forming one.
      expect(fake.others[0].data).toEqual(Array.from({ length: count + 1 }, (_, i) => ({ time: (next + i) * 60 })));
      next += count + 1;
    }
    // A few new bars, or only the forming bar moving, go one by one.
    expect(flush(next, CARRIED_TIMES_MIN - 2)).toEqual([]);
    expect(flush(next + CARRIED_TIMES_MIN - 1, 0)).toEqual([]);
    expect(times(fake.series)).toEqual(Array.from({ length: next + CARRIED_TIMES_MIN - 1 - 997 }, (_, i) => 998 + i));

    // A new list leaves no time the candles do not hold.
    controller.retry();
    source.answer(1, [bar(1500)]);
    await settle();
    expect(fake.others[0].data).toEqual([]);
    manager.report!([{ ...status, paneIndex: -1 }]);
    expect(flush(1501, CARRIED_TIMES_MIN + 2)).toEqual([]);
  });

  it('passes the visible bars, re-syncs on a theme change, clears on rewind and disposes with the chart', async () => {
    const { source, manager, controller, fake, snapshots } = withStored();
    source.answer(0, Array.from({ length: 40 }, (_, i) => bar(i + 100)));
    await settle();
    manager.take();
    fake.range = { from: 12.4, to: 60 };
    for (const h of fake.rangeHandlers) h(fake.range);
    expect(manager.take()).toEqual([{ op: 'range', range: [113, 139] }]);

    const before = controller.indicators.context();
    (controller as unknown as { deps: { theme: { getState(): { toggle(): void } } } }).deps.theme.getState().toggle();
    const [sync] = manager.take();
    expect(sync).toMatchObject({ op: 'syncConfig', ids: ['a'] });
    expect(sync.context?.backgroundColor).not.toBe(before.backgroundColor);

    snapshots.getState().setSnapshot({ session_id: 1, sim_time_msc: 500 * MIN, bid: 1, ask: 1 } as never);
    expect(manager.ops()).toEqual(['clearAll']);
    expect(source.requests.at(-1)).toMatchObject({ to_msc: 500 * MIN });
    manager.take();
    controller.dispose();
    expect(manager.ops()).toEqual(['dispose']);
  });

  it('stores every list change before drawing it, and an empty list removes the key', async () => {
    const { storage, manager, controller, source } = withStored([]);
    source.answer(0, [bar(999)]);
    await settle();
    // Nothing to draw: no recompute work for the bars.
    expect(manager.ops()).toEqual(['syncConfig']);
    manager.take();
    const added: IndicatorInstance = { instanceId: 'b', indicatorId: 'RSI', inputs: { length: 14 }, visible: true };
    controller.indicators.setInstances([added]);
    expect(JSON.parse(storage.getItem(INDICATORS_KEY) ?? '[]')).toEqual([added]);
    expect(manager.take()).toMatchObject([{ op: 'syncConfig', ids: ['b'], times: [999] }]);
    expect(controller.indicators.getState().instances).toEqual([added]);
    controller.indicators.setInstances([]);
    expect(storage.getItem(INDICATORS_KEY)).toBeNull();
    expect(manager.take()).toMatchObject([{ op: 'syncConfig', ids: [] }]);
  });
});
