// Ties the active indicator instances to one chart: which instance draws in which pane, when to
// recompute, and what each instance's status is. The registry and the renderer load lazily;
// everything that draws waits for them.
import { indicatorErrorText } from './errors';
import { type IndicatorModules, loadIndicatorModules } from './loader';
import type { ChartLike, SeriesLike } from './chartApi';
import type { IndicatorRenderer } from './renderer';
import type { TableHost } from './tables';
import type {
  IndicatorBar,
  IndicatorContext,
  IndicatorEntry,
  IndicatorInstance,
  IndicatorRegistry,
  IndicatorStatus,
  IndicatorStream,
} from './types';
import { entryShortTitle, entryTitle, isOverlayEntry } from './types';

// A bar as the chart view holds it: time in UTC milliseconds, `gap` for an empty slot.
export interface SourceBar {
  time: number;
  open: number;
  high: number;
  low: number;
  close: number;
  gap?: boolean;
}

export const VISIBLE_RANGE_DEBOUNCE_MS = 120;

export interface IndicatorManagerOptions {
  loadModules?: () => Promise<IndicatorModules>;
  // Every change of the statuses (after each draw, clear or error).
  onStatuses?: (statuses: IndicatorStatus[]) => void;
  // One line per trouble worth a diagnostics entry (a failed module load, an undrawn kind).
  onDiagnostic?: (line: string) => void;
  precision?: number;
  // Where result tables go (see chartTableHost); without it tables are not drawn.
  tableHost?: TableHost | null;
}

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

// The bars `calculate` sees: no gap slots, no broken bars, strictly rising times, volume 0.
export function toIndicatorBars(bars: readonly SourceBar[]): IndicatorBar[] {
  const list = new IndicatorBarList();
  list.sync(bars);
  return list.bars;
}

const usable = (bar: SourceBar): boolean =>
  !bar.gap && finite(bar.time) && finite(bar.open) && finite(bar.high) && finite(bar.low) && finite(bar.close);

// The converted bars of a chart's held list, kept between calls: only the bars from the first
// changed one are converted again (live bars replace the newest held bar or follow it).
export class IndicatorBarList {
  bars: IndicatorBar[] = [];
  // The held bars converted last time (by identity), and which held bar each kept bar came from.
  private seen: SourceBar[] = [];
  private origin: number[] = [];

  // Converts `source`; answers the index of the first kept bar that may differ from before.
  sync(source: readonly SourceBar[]): number {
    // The held list is changed in place and bars are never edited, only replaced: the first bar
    // that is not the one converted before is the first change (a pass of identity checks,
    // which costs little beside converting or calculating).
    const common = Math.min(this.seen.length, source.length);
    let same = 0;
    while (same < common && this.seen[same] === source[same]) same++;
    let kept = this.origin.length;
    while (kept > 0 && this.origin[kept - 1] >= same) kept--;
    this.bars.length = kept;
    this.origin.length = kept;
    this.seen.length = same;
    let last = kept > 0 ? this.bars[kept - 1].time * 1000 : -Infinity;
    for (let i = same; i < source.length; i++) {
      const bar = source[i];
      this.seen.push(bar);
      if (!usable(bar) || !(bar.time > last)) continue;
      last = bar.time;
      this.bars.push({ time: bar.time / 1000, open: bar.open, high: bar.high, low: bar.low, close: bar.close, volume: 0 });
      this.origin.push(i);
    }
    return kept;
  }

  reset(): void {
    this.bars = [];
    this.seen = [];
    this.origin = [];
  }
}

interface Drawn {
  renderer: IndicatorRenderer;
  entry: IndicatorEntry;
  paneIndex: number;
  // The calculation kept live for this instance, when its entry offers one.
  stream: IndicatorStream | null;
}

export class IndicatorManager {
  private readonly chart: ChartLike;
  private readonly candleSeries: SeriesLike | null;
  private readonly options: IndicatorManagerOptions;
  private readonly load: () => Promise<IndicatorModules>;
  private instances: IndicatorInstance[] = [];
  private readonly barList = new IndicatorBarList();
  private bars: IndicatorBar[] = [];
  private context: IndicatorContext | null = null;
  private instanceSignature: string | null = null;
  private contextSignature: string | null = null;
  private renderers = new Map<string, IndicatorRenderer>();
  private drawn = new Map<string, Drawn>();
  private errors = new Map<string, string>();
  private registry: IndicatorRegistry | null = null;
  private generation = 0;
  private statuses: IndicatorStatus[] = [];
  private pendingRange: { left: number; right: number } | null = null;
  private rangeTimer: ReturnType<typeof setTimeout> | null = null;
  private disposed = false;

  constructor(chart: ChartLike, candleSeries: SeriesLike | null, options: IndicatorManagerOptions = {}) {
    this.chart = chart;
    this.candleSeries = candleSeries;
    this.options = options;
    this.load = options.loadModules ?? loadIndicatorModules;
  }

  getStatuses(): IndicatorStatus[] {
    return this.statuses;
  }

  async syncConfig(instances: readonly IndicatorInstance[], bars: readonly SourceBar[], timeframe: string, context: IndicatorContext): Promise<void> {
    if (this.disposed) return;
    this.instances = instances.map((i) => ({ ...i }));
    const instanceSignature = JSON.stringify(
      instances.map((i) => [i.instanceId, i.indicatorId, i.visible, i.inputs, i.plots ?? null]),
    );
    const contextSignature = JSON.stringify([timeframe, context]);
    const unchanged = instanceSignature === this.instanceSignature && contextSignature === this.contextSignature;
    this.instanceSignature = instanceSignature;
    this.contextSignature = contextSignature;
    if (unchanged && this.drawn.size > 0) return;
    if (!instances.some((i) => i.visible)) {
      this.clearAll();
      return;
    }
    await this.recomputeAll(bars, timeframe, context);
  }

  // `keepSeries`: the instances are the ones drawn, over a new bar list (a load, an older page,
  // a trim): each redraws into the series it has. Removing and adding a series makes the chart
  // library walk every time it holds, once per series.
  async recomputeAll(bars: readonly SourceBar[], timeframe: string, context: IndicatorContext, keepSeries = false): Promise<void> {
    if (this.disposed) return;
    // A new bar list: no kept calculation goes on from the old one, even in a live update that
    // runs while this waits for the modules.
    this.barList.reset();
    this.barList.sync(bars);
    this.bars = this.barList.bars;
    for (const drawn of this.drawn.values()) drawn.stream = null;
    this.context = this.withRange({ ...context, timeframe });
    const visible = this.instances.filter((i) => i.visible);
    if (this.bars.length === 0 || visible.length === 0) {
      this.generation++;
      this.clearRenderers();
      this.errors.clear();
      this.refreshStatuses();
      // The legend shows titles before anything draws: fetch the registry for them.
      if (!this.registry && this.instances.length > 0) {
        const modules = await this.modules();
        if (modules && !this.disposed) this.refreshStatuses();
      }
      return;
    }
    const modules = await this.modules();
    if (!modules || this.disposed) return;
    const generation = ++this.generation;

    const kept = new Map(keepSeries ? this.drawn : []);
    if (keepSeries) this.drawn.clear();
    else this.clearRenderers();
    this.errors.clear();
    const liveIds = new Set(this.instances.map((i) => i.instanceId));
    for (const id of [...this.renderers.keys()]) if (!liveIds.has(id)) this.renderers.delete(id);

    try {
      this.drawAll(visible, modules, generation, kept);
    } finally {
      // Whatever was drawn before and is not drawn again leaves the chart.
      for (const drawn of kept.values()) drawn.renderer.clear();
    }
    if (generation === this.generation) this.refreshStatuses();
  }

  // `kept`: what each instance drew before (taken out as it is drawn again).
  private drawAll(visible: readonly IndicatorInstance[], modules: IndicatorModules, generation: number, kept: Map<string, Drawn>): void {
    let nextPane = 1;
    for (const instance of visible) {
      if (generation !== this.generation) return;
      const entry = modules.registry.get(instance.indicatorId);
      if (!entry) {
        this.errors.set(instance.instanceId, `Unknown indicator: ${instance.indicatorId}`);
        continue;
      }
      // Drawn again: into its series when it is the same indicator, else afresh by its renderer.
      const reuse = kept.get(instance.instanceId)?.entry === entry;
      kept.delete(instance.instanceId);
      // A pane is taken only by an instance that draws: a failed oscillator must not leave an
      // empty pane between the price pane and the next oscillator.
      const overlay = isOverlayEntry(entry);
      const paneIndex = overlay ? 0 : nextPane;
      let renderer = this.renderers.get(instance.instanceId);
      if (!renderer) {
        renderer = modules.createRenderer(this.chart, {
          paneIndex,
          candleSeries: this.candleSeries,
          precision: entry.precision ?? this.options.precision,
          tableHost: this.options.tableHost,
          onUnsupported: (kind) => this.options.onDiagnostic?.(`indicator ${entry.id}: ${kind} are not drawn`),
        });
        this.renderers.set(instance.instanceId, renderer);
      }
      renderer.setPaneIndex(paneIndex);
      try {
        const stream = this.draw(instance, entry, renderer, null, reuse);
        this.drawn.set(instance.instanceId, { renderer, entry, paneIndex, stream });
        if (!overlay) nextPane++;
      } catch (error) {
        renderer.clear();
        this.errors.set(instance.instanceId, indicatorErrorText(error));
      }
    }
  }

  // Only the bars from the first changed one are calculated and sent, for instances whose
  // entry keeps its calculation live; the others are calculated afresh.
  async applyLive(bars: readonly SourceBar[], timeframe: string, context: IndicatorContext): Promise<void> {
    if (this.disposed) return;
    if (this.drawn.size === 0) {
      await this.recomputeAll(bars, timeframe, context);
      return;
    }
    const modules = await this.modules();
    if (!modules || this.disposed) return;
    const generation = ++this.generation;
    const from = this.barList.sync(bars);
    this.bars = this.barList.bars;
    const next = this.withRange({ ...context, timeframe });
    // A changed context (a theme, a symbol) is a new calculation for every instance.
    const sameContext = JSON.stringify(next) === JSON.stringify(this.context);
    this.context = next;
    for (const instance of this.instances) {
      if (generation !== this.generation) return;
      const drawn = this.drawn.get(instance.instanceId);
      if (!drawn) continue;
      try {
        if (!sameContext) drawn.stream = null;
        drawn.stream = this.draw(instance, drawn.entry, drawn.renderer, { stream: drawn.stream, from });
      } catch {
        await this.recomputeAll(bars, timeframe, context);
        return;
      }
    }
    this.refreshStatuses();
  }

  // Keeps the newest range of a burst and applies it 120 ms after the burst's first call.
  onVisibleRangeChanged(leftTimeMs: number, rightTimeMs: number): void {
    if (this.disposed) return;
    this.pendingRange = { left: leftTimeMs, right: rightTimeMs };
    if (this.rangeTimer !== null) return;
    this.rangeTimer = setTimeout(() => {
      this.rangeTimer = null;
      void this.applyVisibleRange();
    }, VISIBLE_RANGE_DEBOUNCE_MS);
  }

  clearAll(): void {
    this.generation++;
    this.clearRenderers();
    this.errors.clear();
    this.refreshStatuses();
  }

  dispose(): void {
    if (this.rangeTimer !== null) clearTimeout(this.rangeTimer);
    this.rangeTimer = null;
    this.clearAll();
    this.renderers.clear();
    this.disposed = true;
  }

  private visibleRange: { left: number; right: number } | null = null;

  private withRange(context: IndicatorContext): IndicatorContext {
    if (!this.visibleRange) return context;
    return { ...context, leftVisibleBarTime: this.visibleRange.left, rightVisibleBarTime: this.visibleRange.right };
  }

  private async applyVisibleRange(): Promise<void> {
    const range = this.pendingRange;
    this.pendingRange = null;
    if (!range || this.disposed) return;
    this.visibleRange = range;
    if (!this.context) return;
    this.context = this.withRange(this.context);
    const users = this.instances.filter((i) => this.drawn.get(i.instanceId)?.entry.metadata?.usesVisibleRange);
    if (users.length === 0) return;
    for (const instance of users) {
      const drawn = this.drawn.get(instance.instanceId)!;
      try {
        drawn.stream = this.draw(instance, drawn.entry, drawn.renderer, { stream: null, from: 0 });
      } catch (error) {
        drawn.renderer.clear();
        this.drawn.delete(instance.instanceId);
        this.errors.set(instance.instanceId, indicatorErrorText(error));
      }
    }
    this.refreshStatuses();
  }

  // Calculates and renders one instance. `live` carries the instance's kept calculation and the
  // first changed bar; without it everything is calculated afresh, and drawn afresh unless
  // `reuse` (into the series the renderer has). Answers the calculation to keep.
  private draw(
    instance: IndicatorInstance,
    entry: IndicatorEntry,
    renderer: IndicatorRenderer,
    live: { stream: IndicatorStream | null; from: number } | null,
    reuse = false,
  ): IndicatorStream | null {
    const inputs = { ...entry.defaultInputs, ...instance.inputs };
    let stream = live?.stream ?? null;
    let result = stream?.update(this.bars, live!.from) ?? null;
    // The points changed only from the first changed bar when the kept calculation went on.
    const changedFrom = result ? live!.from : undefined;
    if (!result && entry.stream) {
      stream = entry.stream(inputs, this.context!);
      result = stream.update(this.bars, 0);
    }
    if (!result) {
      stream = null;
      result = entry.calculate(this.bars, inputs, this.context!);
    }
    renderer.render(entry, result, this.bars, { inputs, plots: instance.plots, reuseSeries: live !== null || reuse, changedFrom });
    return stream;
  }

  private async modules(): Promise<IndicatorModules | null> {
    try {
      const modules = await this.load();
      this.registry = modules.registry;
      return modules;
    } catch (error) {
      this.options.onDiagnostic?.(`indicators could not load: ${indicatorErrorText(error)}`);
      return null;
    }
  }

  private clearRenderers(): void {
    for (const renderer of this.renderers.values()) {
      try {
        renderer.clear();
      } catch {
        // one broken renderer must not keep the others on the chart
      }
    }
    this.drawn.clear();
  }

  private refreshStatuses(): void {
    const next = this.instances.map((instance) => {
      const entry = this.registry?.get(instance.indicatorId);
      const drawn = this.drawn.get(instance.instanceId);
      return {
        instanceId: instance.instanceId,
        indicatorId: instance.indicatorId,
        title: entryTitle(entry, instance.indicatorId),
        shortTitle: entryShortTitle(entry, instance.indicatorId),
        overlay: entry ? isOverlayEntry(entry) : false,
        paneIndex: drawn ? drawn.paneIndex : -1,
        visible: instance.visible,
        error: this.errors.get(instance.instanceId) ?? null,
      };
    });
    // Live bars redraw many times a second; the legend hears only of real changes.
    if (sameStatuses(next, this.statuses)) return;
    this.statuses = next;
    this.options.onStatuses?.(this.statuses);
  }
}

function sameStatuses(a: readonly IndicatorStatus[], b: readonly IndicatorStatus[]): boolean {
  if (a.length !== b.length) return false;
  return a.every((s, i) => {
    const t = b[i];
    return (
      s.instanceId === t.instanceId &&
      s.indicatorId === t.indicatorId &&
      s.title === t.title &&
      s.shortTitle === t.shortTitle &&
      s.overlay === t.overlay &&
      s.paneIndex === t.paneIndex &&
      s.visible === t.visible &&
      s.error === t.error
    );
  });
}
