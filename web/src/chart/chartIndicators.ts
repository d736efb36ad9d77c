// The chart view's side of the indicators: the instance list (kept in storage), the manager that
// draws it on this chart, and the calculation context rebuilt from the view's current state. The
// controller tells it when bars, the visible range or the theme change; React reads the list and
// the statuses through subscribe.
import type { IChartApi, ISeriesApi, SeriesType } from 'lightweight-charts';
import type { StorageLike } from '../shared/storage';
import {
  buildIndicatorContext,
  chartTableHost,
  createIndicatorManager,
  type IndicatorContext,
  type IndicatorInstance,
  type IndicatorManagerOptions,
  type IndicatorStatus,
  loadInstances,
  saveInstances,
} from './indicators';
import type { ChartBar } from './layers';
import type { Palette } from './theme';
import { intervalText } from './timeframes';

// The manager operations the view uses (the real one, or a recording stand-in in tests).
export interface IndicatorManagerLike {
  syncConfig(instances: readonly IndicatorInstance[], bars: readonly ChartBar[], timeframe: string, context: IndicatorContext): Promise<void>;
  recomputeAll(bars: readonly ChartBar[], timeframe: string, context: IndicatorContext, keepSeries?: boolean): Promise<void>;
  applyLive(bars: readonly ChartBar[], timeframe: string, context: IndicatorContext): Promise<void>;
  onVisibleRangeChanged(leftTimeMs: number, rightTimeMs: number): void;
  clearAll(): void;
  dispose(): void;
}

export type IndicatorManagerFactory = (
  chart: IChartApi,
  series: ISeriesApi<SeriesType>,
  options: IndicatorManagerOptions,
) => IndicatorManagerLike;

export interface ChartIndicatorsDeps {
  chart: IChartApi;
  series: ISeriesApi<SeriesType>;
  container: HTMLElement;
  storage: StorageLike | null;
  bars(): readonly ChartBar[];
  timeframe(): string;
  precision(): number;
  symbol(): string;
  palette(): Palette;
  onDiagnostic?(line: string): void;
  createManager?: IndicatorManagerFactory;
}

export interface ChartIndicatorsState {
  instances: readonly IndicatorInstance[];
  statuses: readonly IndicatorStatus[];
}

const report = (what: string) => (error: unknown) => console.warn(`[ChartView] indicators ${what} failed`, error);

export class ChartIndicators {
  private readonly manager: IndicatorManagerLike;
  private state: ChartIndicatorsState;
  private readonly listeners = new Set<() => void>();
  private disposed = false;

  constructor(private readonly deps: ChartIndicatorsDeps) {
    const create = deps.createManager ?? (createIndicatorManager as IndicatorManagerFactory);
    this.manager = create(deps.chart, deps.series, {
      onStatuses: (statuses) => this.set({ ...this.state, statuses }),
      onDiagnostic: (line) => (deps.onDiagnostic ?? console.warn)(line),
      precision: deps.precision(),
      tableHost: chartTableHost(deps.container, () => deps.chart.panes()),
    });
    this.state = { instances: loadInstances(deps.storage), statuses: [] };
  }

  getState(): ChartIndicatorsState {
    return this.state;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // Every change of the list is stored first, then drawn.
  setInstances(list: readonly IndicatorInstance[]): void {
    if (this.disposed) return;
    saveInstances(list, this.deps.storage);
    this.set({ ...this.state, instances: list });
    this.sync();
  }

  context(): IndicatorContext {
    const p = this.deps.palette();
    return buildIndicatorContext({
      interval: intervalText(this.deps.timeframe()),
      symbol: this.deps.symbol(),
      precision: this.deps.precision(),
      axisText: p.canvas.axisText,
      background: p.canvas.bg,
    });
  }

  // The list against the current bars (mount, list change, theme change).
  sync(): void {
    if (this.disposed) return;
    const tf = intervalText(this.deps.timeframe());
    void this.manager.syncConfig(this.state.instances, this.deps.bars(), tf, this.context()).catch(report('sync'));
  }

  // A new bar list: a load, an older page, or a live merge that trimmed.
  recompute(): void {
    if (this.disposed || this.state.instances.length === 0) return;
    const tf = intervalText(this.deps.timeframe());
    void this.manager.recomputeAll(this.deps.bars(), tf, this.context(), true).catch(report('recompute'));
  }

  // Live bars appended to (or replacing the newest of) the list.
  live(): void {
    if (this.disposed || this.state.instances.length === 0) return;
    const tf = intervalText(this.deps.timeframe());
    void this.manager.applyLive(this.deps.bars(), tf, this.context()).catch(report('live update'));
  }

  // Whether any instance is drawn on the chart.
  drawing(): boolean {
    return this.state.statuses.some((s) => s.paneIndex >= 0);
  }

  visibleRange(firstMs: number, lastMs: number): void {
    if (this.disposed || this.state.instances.length === 0) return;
    this.manager.onVisibleRangeChanged(firstMs, lastMs);
  }

  clear(): void {
    if (this.disposed) return;
    this.manager.clearAll();
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.listeners.clear();
    this.manager.dispose();
  }

  private set(next: ChartIndicatorsState): void {
    this.state = next;
    for (const listener of [...this.listeners]) listener();
  }
}
