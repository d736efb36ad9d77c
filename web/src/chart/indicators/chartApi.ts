// The parts of the chart library the indicator code uses, in one place that the renderer, the
// split series and the manager all read; a Lightweight Charts chart and series fit.
export interface SeriesLike {
  setData(data: unknown[]): void;
  update(point: unknown, historicalUpdate?: boolean): void;
  applyOptions(options: object): void;
  attachPrimitive?(primitive: never): void;
  detachPrimitive?(primitive: never): void;
  seriesOrder?(): number;
  setSeriesOrder?(order: number): void;
}

export interface SeriesDefinitionLike {
  readonly type: string;
}

export interface ChartLike {
  addSeries(definition: SeriesDefinitionLike, options: object, paneIndex: number): SeriesLike;
  removeSeries(series: SeriesLike): void;
  // Where the chart has a view: long plots hold only the points near it (see SplitSeries).
  timeScale?(): TimeScaleLike;
}

// The visible range as the times of its first and last bars, and news of its moves.
export interface TimeScaleLike {
  getVisibleRange(): { from: unknown; to: unknown } | null;
  subscribeVisibleLogicalRangeChange(handler: () => void): void;
  unsubscribeVisibleLogicalRangeChange(handler: () => void): void;
}

export interface MarkersHandle {
  setMarkers(markers: unknown[]): void;
  detach(): void;
}

export type MarkersFactory = (series: SeriesLike, markers: unknown[]) => MarkersHandle;
