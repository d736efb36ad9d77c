import { afterEach, describe, expect, it, vi } from 'vitest';
import { MissingSymbolDataError, MULTI_SYMBOL_TEXT } from './errors';
import type { IndicatorModules } from './loader';
import { createModuleLoader, loadIndicatorModules } from './loader';
import { IndicatorManager, type SourceBar, toIndicatorBars } from './manager';
import { createRegistry } from './registry';
import type { IndicatorRenderer, RendererOptions } from './renderer';
import { FakeChart } from './testing/fakeChart';
import { testContext } from './testing/fixtures';
import type { IndicatorContext, IndicatorEntry, IndicatorInstance } from './types';

interface RenderCall {
  instance: string;
  pane: number;
  reuse: boolean;
  context: IndicatorContext;
  bars: number;
}

class FakeRenderer {
  pane: number;
  drawn = false;
  clears = 0;
  constructor(
    readonly log: RenderCall[],
    options: RendererOptions,
  ) {
    this.pane = options.paneIndex ?? 1;
  }
  setPaneIndex(i: number) {
    this.pane = i;
  }
  render(entry: IndicatorEntry, _result: unknown, bars: readonly unknown[], o: { reuseSeries: boolean; inputs: Record<string, unknown> }) {
    this.drawn = true;
    this.log.push({ instance: String(o.inputs.tag), pane: entry.overlay ? 0 : this.pane, reuse: o.reuseSeries, context: lastContext!, bars: bars.length });
  }
  clear() {
    this.drawn = false;
    this.clears++;
  }
  setFutureSlots() {}
  series() {
    return [];
  }
}

let lastContext: IndicatorContext | null = null;

function entry(id: string, extra: Partial<IndicatorEntry> = {}): IndicatorEntry {
  return {
    id,
    group: 'standard',
    name: `Name ${id}`,
    shortName: id.toUpperCase(),
    category: 'Momentum',
    defaultInputs: { tag: 'default', length: 14 },
    inputs: [],
    plots: [{ id: 'p' }],
    calculate: (_bars, _inputs, context) => {
      lastContext = context;
      return { plots: {} };
    },
    ...extra,
  };
}

// An indicator whose calculation throws while `failing.on` is set.
function flakyIndicator() {
  const failing = { on: false };
  const flaky = entry('flaky', {
    calculate: () => {
      if (failing.on) throw new Error('flaky failed');
      return { plots: {} };
    },
  });
  return { flaky, failing };
}

const thrower = (error: Error) => () => {
  throw error;
};

function setup(extraEntries: IndicatorEntry[] = []) {
  const log: RenderCall[] = [];
  const renderers: FakeRenderer[] = [];
  const registry = createRegistry([
    entry('osc'),
    entry('ovl', { overlay: true }),
    entry('meta', { metadata: { overlay: true, title: 'Meta title', shortTitle: 'MT' } }),
    entry('multi', { calculate: thrower(new MissingSymbolDataError('GBPUSD')) }),
    entry('bad', { calculate: thrower(new Error('boom')) }),
    entry('range', { metadata: { usesVisibleRange: true } }),
    ...extraEntries,
  ]);
  const modules: IndicatorModules = {
    registry,
    createRenderer: (_chart, options) => {
      const r = new FakeRenderer(log, options);
      renderers.push(r);
      return r as unknown as IndicatorRenderer;
    },
  };
  const load = vi.fn(async () => modules);
  const statuses: unknown[] = [];
  const manager = new IndicatorManager(new FakeChart(), null, { loadModules: load, onStatuses: (s) => statuses.push(s) });
  return { manager, log, renderers, load, statuses };
}

const inst = (instanceId: string, indicatorId: string, extra: Partial<IndicatorInstance> = {}): IndicatorInstance => ({
  instanceId,
  indicatorId,
  inputs: { tag: instanceId },
  visible: true,
  ...extra,
});

const bars: SourceBar[] = [0, 1, 2, 3].map((i) => ({ time: 60_000 * (i + 1), open: 1, high: 2, low: 0.5, close: 1.5 }));

afterEach(() => {
  vi.useRealTimers();
});

describe('indicator manager', () => {
  it('puts two oscillators and one overlay in panes 1, 2 and 0, in list order', async () => {
    const { manager, log } = setup();
    await manager.syncConfig([inst('a', 'osc'), inst('b', 'ovl'), inst('c', 'osc'), inst('d', 'meta')], bars, '1', testContext);
    expect(log.map((c) => [c.instance, c.pane, c.reuse])).toEqual([
      ['a', 1, false],
      ['b', 0, false],
      ['c', 2, false],
      ['d', 0, false],
    ]);
    expect(manager.getStatuses().map((s) => [s.instanceId, s.paneIndex, s.overlay, s.error])).toEqual([
      ['a', 1, false, null],
      ['b', 0, true, null],
      ['c', 2, false, null],
      ['d', 0, true, null],
    ]);
    expect(manager.getStatuses()[3]).toMatchObject({ title: 'Meta title', shortTitle: 'MT' });
    expect(manager.getStatuses()[0]).toMatchObject({ title: 'Name osc', shortTitle: 'OSC' });
  });

  it('maps failures to their texts and keeps drawing the others in the next free pane', async () => {
    const { manager, log } = setup();
    await manager.syncConfig([inst('m', 'multi'), inst('u', 'gone'), inst('x', 'bad'), inst('o', 'osc')], bars, '1', testContext);
    const statuses = manager.getStatuses();
    expect(statuses.map((s) => [s.instanceId, s.error, s.paneIndex])).toEqual([
      ['m', MULTI_SYMBOL_TEXT, -1],
      ['u', 'Unknown indicator: gone', -1],
      ['x', 'boom', -1],
      ['o', null, 1],
    ]);
    expect(statuses[1]).toMatchObject({ title: 'gone', shortTitle: 'gone' });
    expect(log.map((c) => c.instance)).toEqual(['o']);
  });

  it('skips unchanged configurations and recomputes on any change', async () => {
    const { manager, log } = setup();
    const list = [inst('a', 'osc')];
    await manager.syncConfig(list, bars, '1', testContext);
    await manager.syncConfig([inst('a', 'osc')], bars, '1', testContext);
    expect(log).toHaveLength(1);
    await manager.syncConfig([inst('a', 'osc', { inputs: { tag: 'a', length: 5 } })], bars, '1', testContext);
    await manager.syncConfig([inst('a', 'osc', { inputs: { tag: 'a', length: 5 }, plots: { p: { color: '#fff' } } })], bars, '1', testContext);
    await manager.syncConfig([inst('a', 'osc', { inputs: { tag: 'a', length: 5 }, plots: { p: { color: '#fff' } } })], bars, '5', testContext);
    await manager.syncConfig(
      [inst('a', 'osc', { inputs: { tag: 'a', length: 5 }, plots: { p: { color: '#fff' } } })],
      bars,
      '5',
      { ...testContext, backgroundColor: '#ffffff' },
    );
    expect(log).toHaveLength(5);
    expect(log[4].context).toMatchObject({ timeframe: '5', backgroundColor: '#ffffff' });
  });

  it('clears everything when the only visible instance is hidden', async () => {
    const { manager, renderers, log } = setup();
    await manager.syncConfig([inst('a', 'osc')], bars, '1', testContext);
    expect(renderers[0].drawn).toBe(true);
    await manager.syncConfig([inst('a', 'osc', { visible: false })], bars, '1', testContext);
    expect(renderers[0].drawn).toBe(false);
    expect(manager.getStatuses()).toEqual([expect.objectContaining({ instanceId: 'a', visible: false, paneIndex: -1, error: null })]);
    expect(log).toHaveLength(1);
  });

  it('draws nothing without bars, yet learns the titles, and passes calculate clean bars', async () => {
    const { manager, log, load } = setup();
    await manager.syncConfig([inst('a', 'osc')], [], '1', testContext);
    expect(log).toHaveLength(0);
    expect(load).toHaveBeenCalledTimes(1);
    expect(manager.getStatuses()[0]).toMatchObject({ paneIndex: -1, title: 'Name osc', shortTitle: 'OSC' });
    expect(
      toIndicatorBars([
        { time: 2000, open: 1, high: 1, low: 1, close: 1 },
        { time: 3000, open: 1, high: 1, low: 1, close: 1, gap: true },
        { time: 4000, open: Number.NaN, high: 1, low: 1, close: 1 },
        { time: 2000, open: 1, high: 1, low: 1, close: 1 },
        { time: 5000, open: 1, high: 2, low: 0, close: 1.5 },
      ]),
    ).toEqual([
      { time: 2, open: 1, high: 1, low: 1, close: 1, volume: 0 },
      { time: 5, open: 1, high: 2, low: 0, close: 1.5, volume: 0 },
    ]);
  });

  it('redraws live with series reuse, and falls back to a full recompute on failure', async () => {
    const { flaky, failing } = flakyIndicator();
    const { manager, log } = setup([flaky]);
    await manager.syncConfig([inst('a', 'osc'), inst('f', 'flaky')], bars, '1', testContext);
    await manager.applyLive([...bars, { time: 300_000, open: 1, high: 1, low: 1, close: 1 }], '1', testContext);
    expect(log.slice(2).map((c) => [c.instance, c.reuse, c.bars])).toEqual([
      ['a', true, 5],
      ['f', true, 5],
    ]);
    failing.on = true;
    await manager.applyLive(bars, '1', testContext);
    // One live redraw of "a", its failure on "f", then the full recompute.
    expect(log.slice(4).map((c) => [c.instance, c.reuse])).toEqual([
      ['a', true],
      ['a', false],
    ]);
    expect(manager.getStatuses()[1].error).toBe('flaky failed');
  });

  it('redraws a new bar list into the drawn series when asked to, clearing an instance that fails', async () => {
    const { flaky, failing } = flakyIndicator();
    const { manager, log, renderers } = setup([flaky]);
    await manager.syncConfig([inst('a', 'osc'), inst('f', 'flaky'), inst('o', 'ovl')], bars, '1', testContext);
    const more = [...bars, { time: 300_000, open: 1, high: 1, low: 1, close: 1 }];
    await manager.recomputeAll(more, '1', testContext, true);
    expect(log.slice(3).map((c) => [c.instance, c.reuse, c.bars, c.pane])).toEqual([
      ['a', true, 5, 1],
      ['f', true, 5, 2],
      ['o', true, 5, 0],
    ]);
    expect(renderers.map((r) => r.clears)).toEqual([0, 0, 0]);
    failing.on = true;
    await manager.recomputeAll(bars, '1', testContext, true);
    expect(renderers.map((r) => [r.clears, r.drawn])).toEqual([
      [0, true],
      [1, false],
      [0, true],
    ]);
    expect(manager.getStatuses().map((s) => [s.instanceId, s.paneIndex, s.error])).toEqual([
      ['a', 1, null],
      ['f', -1, 'flaky failed'],
      ['o', 0, null],
    ]);
    // Without the ask every instance is drawn afresh.
    failing.on = false;
    await manager.recomputeAll(bars, '1', testContext);
    expect(log.slice(-3).map((c) => c.reuse)).toEqual([false, false, false]);
  });

  it('treats a live update with nothing drawn as a full recompute', async () => {
    const { manager, log } = setup();
    await manager.syncConfig([inst('a', 'osc')], [], '1', testContext);
    await manager.applyLive(bars, '1', testContext);
    expect(log.map((c) => c.reuse)).toEqual([false]);
  });

  it('debounces visible-range changes and redraws only the instances that use them', async () => {
    vi.useFakeTimers();
    const { manager, log } = setup();
    await manager.syncConfig([inst('a', 'osc'), inst('r', 'range')], bars, '1', testContext);
    log.length = 0;
    manager.onVisibleRangeChanged(1000, 2000);
    vi.advanceTimersByTime(60);
    manager.onVisibleRangeChanged(1500, 2500);
    vi.advanceTimersByTime(59);
    expect(log).toHaveLength(0);
    vi.advanceTimersByTime(1);
    await vi.waitFor(() => expect(log).toHaveLength(1));
    expect(log[0]).toMatchObject({ instance: 'r', reuse: true });
    expect(log[0].context).toMatchObject({ leftVisibleBarTime: 1500, rightVisibleBarTime: 2500 });
    // The range stays in the context of later recomputes.
    await manager.recomputeAll(bars, '1', testContext);
    expect(log[log.length - 1].context).toMatchObject({ leftVisibleBarTime: 1500 });
  });

  it('stops a stale recompute and tries a failed module load again', async () => {
    const { manager, log } = setup();
    await manager.syncConfig([inst('a', 'osc')], bars, '1', testContext);
    manager.dispose();
    await manager.recomputeAll(bars, '1', testContext);
    expect(log).toHaveLength(1);

    let attempts = 0;
    const loader = createModuleLoader(async () => {
      attempts++;
      if (attempts === 1) throw new Error('chunk failed');
      return { registry: createRegistry([]), createRenderer: () => null as unknown as IndicatorRenderer };
    });
    const lines: string[] = [];
    const second = new IndicatorManager(new FakeChart(), null, { loadModules: loader, onDiagnostic: (l) => lines.push(l) });
    await second.syncConfig([inst('a', 'osc')], bars, '1', testContext);
    expect(lines).toEqual(['indicators could not load: chunk failed']);
    await Promise.all([loader(), loader()]);
    expect(attempts).toBe(2);
  });

  it('writes price indicators in the chart precision and RSI in its own, on their price axes', async () => {
    const chart = new FakeChart();
    const manager = new IndicatorManager(chart, null, { loadModules: loadIndicatorModules, precision: 5 });
    const series: SourceBar[] = Array.from({ length: 40 }, (_, i) => {
      const close = 1.1 + 0.0005 * Math.sin(i / 3);
      return { time: 60_000 * (i + 1), open: close, high: close + 0.0002, low: close - 0.0002, close };
    });
    await manager.syncConfig([inst('s', 'sma'), inst('r', 'rsi')], series, '1', testContext);
    expect(manager.getStatuses().map((s) => [s.indicatorId, s.paneIndex, s.error])).toEqual([
      ['sma', 0, null],
      ['rsi', 1, null],
    ]);
    const formats = chart.live().map((s) => [s.pane, s.options.priceFormat]);
    expect(formats).toContainEqual([0, { type: 'price', precision: 5, minMove: 1e-5 }]);
    expect(formats.filter(([pane]) => pane === 1).map(([, f]) => f)).toEqual(
      expect.arrayContaining([{ type: 'price', precision: 2, minMove: 0.01 }]),
    );
    expect(formats.some(([pane, f]) => pane === 1 && (f as { precision: number }).precision !== 2)).toBe(false);
  });
});
