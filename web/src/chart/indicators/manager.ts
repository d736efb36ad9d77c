// Ties the active indicator instances to one chart: which instance draws in which pane, when to
// recompute, and what each instance's status is. The registry and the renderer load lazily;
// everything that draws waits for them.
import { indicatorErrorText } from './errors';
import { type IndicatorModules, loadIndicatorModules } from './loader';
import type { ChartLike, IndicatorRenderer, SeriesLike } from './renderer';
import type { TableHost } from './tables';
import type {
  IndicatorBar,
  IndicatorContext,
  IndicatorEntry,
  IndicatorInstance,
  IndicatorRegistry,
  IndicatorStatus,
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
  const out: IndicatorBar[] = [];
  let last = -Infinity;
  for (const bar of bars) {
    if (bar.gap) continue;
    if (!finite(bar.time) || !finite(bar.open) || !finite(bar.high) || !finite(bar.low) || !finite(bar.close)) continue;
    if (!(bar.time > last)) continue;
    last = bar.time;
    out.push({ time: bar.time / 1000, open: bar.open, high: bar.high, low: bar.low, close: bar.close, volume: 0 });
  }
  return out;
}

interface Drawn {
  renderer: IndicatorRenderer;
  entry: IndicatorEntry;
  paneIndex: number;
}

export class IndicatorManager {
  private readonly chart: ChartLike;
  private readonly candleSeries: SeriesLike | null;
  private readonly options: IndicatorManagerOptions;
  private readonly load: () => Promise<IndicatorModules>;
  private instances: IndicatorInstance[] = [];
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

  async recomputeAll(bars: readonly SourceBar[], timeframe: string, context: IndicatorContext): Promise<void> {
    if (this.disposed) return;
    this.bars = toIndicatorBars(bars);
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

    this.clearRenderers();
    this.errors.clear();
    const liveIds = new Set(this.instances.map((i) => i.instanceId));
    for (const id of [...this.renderers.keys()]) if (!liveIds.has(id)) this.renderers.delete(id);

    let nextPane = 1;
    for (const instance of visible) {
      if (generation !== this.generation) return;
      const entry = modules.registry.get(instance.indicatorId);
      if (!entry) {
        this.errors.set(instance.instanceId, `Unknown indicator: ${instance.indicatorId}`);
        continue;
      }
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
        this.draw(instance, entry, renderer, false);
        this.drawn.set(instance.instanceId, { renderer, entry, paneIndex });
        if (!overlay) nextPane++;
      } catch (error) {
        renderer.clear();
        this.errors.set(instance.instanceId, indicatorErrorText(error));
      }
    }
    if (generation === this.generation) this.refreshStatuses();
  }

  async applyLive(bars: readonly SourceBar[], timeframe: string, context: IndicatorContext): Promise<void> {
    if (this.disposed) return;
    if (this.drawn.size === 0) {
      await this.recomputeAll(bars, timeframe, context);
      return;
    }
    const modules = await this.modules();
    if (!modules || this.disposed) return;
    const generation = ++this.generation;
    this.bars = toIndicatorBars(bars);
    this.context = this.withRange({ ...context, timeframe });
    for (const instance of this.instances) {
      if (generation !== this.generation) return;
      const drawn = this.drawn.get(instance.instanceId);
      if (!drawn) continue;
      try {
        this.draw(instance, drawn.entry, drawn.renderer, true);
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
        this.draw(instance, drawn.entry, drawn.renderer, true);
      } catch (error) {
        drawn.renderer.clear();
        this.drawn.delete(instance.instanceId);
        this.errors.set(instance.instanceId, indicatorErrorText(error));
      }
    }
    this.refreshStatuses();
  }

  private draw(instance: IndicatorInstance, entry: IndicatorEntry, renderer: IndicatorRenderer, reuseSeries: boolean): void {
    const inputs = { ...entry.defaultInputs, ...instance.inputs };
    const result = entry.calculate(this.bars, inputs, this.context!);
    renderer.render(entry, result, this.bars, { inputs, plots: instance.plots, reuseSeries });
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
    this.statuses = this.instances.map((instance) => {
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
    this.options.onStatuses?.(this.statuses);
  }
}
