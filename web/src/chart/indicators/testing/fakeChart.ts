import type { ChartLike, MarkersFactory, SeriesDefinitionLike, SeriesLike } from '../renderer';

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
  ) {}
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

export class FakeChart implements ChartLike {
  created: FakeSeries[] = [];
  addSeries(definition: SeriesDefinitionLike, options: object, paneIndex: number): FakeSeries {
    const series = new FakeSeries(definition.type, options as Record<string, unknown>, paneIndex);
    this.created.push(series);
    return series;
  }
  removeSeries(series: SeriesLike): void {
    (series as FakeSeries).removed = true;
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
