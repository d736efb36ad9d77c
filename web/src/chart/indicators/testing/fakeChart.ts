import type { ChartLike, MarkersFactory, SeriesDefinitionLike, SeriesLike, TimeScaleLike } from '../chartApi';

// A chart that records every call the renderer makes.
export class FakeSeries implements SeriesLike {
  data: unknown[] = [];
  setDataCalls = 0;
  // Every point handed over, by setData or update.
  pointsSent = 0;
  // What the series shows after its setData and updates, as the chart library keeps it: an
  // update at the newest time or a historical one replaces that point, a later one appends.
  shown: { time: number; value?: number }[] = [];
  updates: { point: unknown; historical: boolean }[] = [];
  applied: object[] = [];
  removed = false;
  primitives: unknown[] = [];
  attachPrimitive(primitive: unknown): void {
    this.primitives.push(primitive);
  }
  detachPrimitive(primitive: unknown): void {
    this.primitives = this.primitives.filter((p) => p !== primitive);
  }
  constructor(
    readonly type: string,
    public options: Record<string, unknown>,
    readonly pane: number,
    private readonly chart?: FakeChart,
  ) {}
  seriesOrder(): number {
    return this.chart ? this.chart.paneOrder(this.pane).indexOf(this) : 0;
  }
  setSeriesOrder(order: number): void {
    const list = this.chart?.paneOrder(this.pane);
    if (!list) return;
    list.splice(list.indexOf(this), 1);
    list.splice(order, 0, this);
  }
  setData(data: unknown[]): void {
    this.setDataCalls++;
    this.pointsSent += data.length;
    this.data = [...data];
    this.shown = [...(data as { time: number }[])];
  }
  update(point: unknown, historicalUpdate = false): void {
    this.updates.push({ point, historical: historicalUpdate });
    this.pointsSent++;
    const p = point as { time: number; value?: number };
    const at = this.shown.findLastIndex((q) => q.time === p.time);
    if (at >= 0) this.shown[at] = p;
    else this.shown.push(p);
  }
  applyOptions(options: object): void {
    this.applied.push(options);
    this.options = { ...this.options, ...(options as Record<string, unknown>) };
  }
}

// The chart's view: the times of its first and last visible bars (none until set), and the
// handlers told of its moves.
export class FakeTimeScale implements TimeScaleLike {
  range: { from: number; to: number } | null = null;
  readonly handlers = new Set<() => void>();
  getVisibleRange(): { from: number; to: number } | null {
    return this.range;
  }
  subscribeVisibleLogicalRangeChange(handler: () => void): void {
    this.handlers.add(handler);
  }
  unsubscribeVisibleLogicalRangeChange(handler: () => void): void {
    this.handlers.delete(handler);
  }
  // Moves the view and tells the handlers, as the library does from inside its own work; what
  // they queue has run when the answer settles.
  async show(from: number, to: number): Promise<void> {
    this.range = { from, to };
    for (const handler of [...this.handlers]) handler();
    await Promise.resolve();
  }
}

export class FakeChart implements ChartLike {
  created: FakeSeries[] = [];
  readonly view = new FakeTimeScale();
  timeScale(): FakeTimeScale {
    return this.view;
  }
  // Each pane's series in drawing order (the first drawn first).
  private readonly order = new Map<number, FakeSeries[]>();
  addSeries(definition: SeriesDefinitionLike, options: object, paneIndex: number): FakeSeries {
    const series = new FakeSeries(definition.type, options as Record<string, unknown>, paneIndex, this);
    this.created.push(series);
    this.paneOrder(paneIndex).push(series);
    return series;
  }
  removeSeries(series: SeriesLike): void {
    const s = series as FakeSeries;
    s.removed = true;
    const list = this.paneOrder(s.pane);
    if (list.includes(s)) list.splice(list.indexOf(s), 1);
  }
  paneOrder(pane: number): FakeSeries[] {
    let list = this.order.get(pane);
    if (!list) this.order.set(pane, (list = []));
    return list;
  }
  live(): FakeSeries[] {
    return this.created.filter((s) => !s.removed);
  }
}

export function fakeMarkers(): { factory: MarkersFactory; calls: { series: SeriesLike; markers: unknown[] }[]; detached: number } {
  const record = { calls: [] as { series: SeriesLike; markers: unknown[] }[], detached: 0, factory: null as unknown as MarkersFactory };
  record.factory = (series, markers) => {
    record.calls.push({ series, markers });
    return {
      setMarkers: (next) => record.calls.push({ series, markers: next }),
      detach: () => {
        record.detached++;
      },
    };
  };
  return record;
}
