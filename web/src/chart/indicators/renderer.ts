// Turns one indicator instance's calculation result into chart series. One renderer per drawn
// instance; it owns every series it created and removes them on clear.
//
// Drawn: plots in every style (line, stepline, stepline_diamond, circles, histogram, columns and
// area as series; linebr, steplinebr, areabr and cross as painted layers), background colours, horizontal lines, fills between two plots or two horizontal lines (flat,
// per-bar or gradient colours), simple shape markers, plot candles, plot bars, arrows, labels, lines, boxes,
// line fills, polylines and the markers the library cannot draw (painted layers), bar colours
// (a candle series over the main one) and tables (HTML, when a table host is given).
import {
  BarSeries,
  BaselineSeries,
  CandlestickSeries,
  createSeriesMarkers,
  HistogramSeries,
  type ISeriesApi,
  LineSeries,
  LineStyle,
  LineType,
  type SeriesMarker,
  type SeriesType,
  type Time,
} from 'lightweight-charts';
import { isTransparent, withOpacity } from '../colors';
import { type FillDescription, FillPrimitive, hlineFillBand, hlineFillQuads, plotFillQuads } from './fills';
import { type BackgroundBar, PaintPrimitive, paintBackground, paintBroken, paintCrosses } from './paint';
import { type TableDescription, type TableHost, TableLayer } from './tables';
import { modeSlot, type ObjectSet, paintObjects } from './objects';
import { type ArrowSet, type LabelObject, type LayerMarker, paintArrows, paintLabels, paintMarkers } from './labels';
import type {
  HLineDescription,
  IndicatorBar,
  IndicatorEntry,
  IndicatorResult,
  LineStyleName,
  OhlcPoint,
  PlotDescription,
  PlotOverride,
  PlotPoint,
  ShapeMarker,
} from './types';
import { isOverlayEntry } from './types';
import type { ChartLike, MarkersFactory, MarkersHandle, SeriesDefinitionLike, SeriesLike } from './chartApi';
import { SplitSeries } from './splitSeries';

export { isTransparent, parseColor, withOpacity } from '../colors';

const libraryMarkers: MarkersFactory = (series, markers) =>
  createSeriesMarkers(series as unknown as ISeriesApi<SeriesType>, markers as SeriesMarker<Time>[]);

export interface RendererOptions {
  paneIndex?: number;
  candleSeries?: SeriesLike | null;
  precision?: number;
  autoscale?: boolean;
  lastValueVisible?: boolean;
  priceLineVisible?: boolean;
  showTitles?: boolean;
  markersFactory?: MarkersFactory;
  // Whether the renderer adds the future slots (see setFutureSlots) to the time scale.
  extendTimeScale?: boolean;
  // Where result tables go; without it tables are not drawn.
  tableHost?: TableHost | null;
  // The first point of a series' data whose time did not advance.
  onBadPoint?: (series: string, point: { time: unknown }) => void;
  // A result kind or plot style this renderer does not draw (once per kind).
  onUnsupported?: (kind: string) => void;
}

export interface RenderOptions {
  inputs: Record<string, unknown>;
  plots?: Record<string, PlotOverride>;
  reuseSeries: boolean;
  // The result's plot lists are the ones of this renderer's previous render, changed in place
  // from this index on: the points drawn from them are rebuilt from there only.
  changedFrom?: number;
}

export const DEFAULT_PLOT_COLOR = '#2962FF';
export const DEFAULT_HLINE_COLOR = '#787B86';

type Point = { time: number } & Record<string, unknown>;

// Times must rise: a point at the same time as the one before replaces it, an earlier one is
// dropped. The first such point is reported. A list that needs no change is answered itself.
export function sanitizePoints<P extends Point>(points: P[], onBad?: (point: P) => void): P[] {
  let i = 1;
  while (i < points.length && points[i].time > points[i - 1].time) i++;
  if (i >= points.length) return points;
  const out: P[] = points.slice(0, i);
  let reported = false;
  for (; i < points.length; i++) {
    const point = points[i];
    const last = out[out.length - 1];
    if (last && !(point.time > last.time)) {
      if (!reported) {
        reported = true;
        onBad?.(point);
      }
      if (point.time === last.time) out[out.length - 1] = point;
      continue;
    }
    out.push(point);
  }
  return out;
}

function samePoint(a: Point, b: Point): boolean {
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((k) => a[k] === b[k]);
}

// How a reused series takes new data: the changed tail as updates (from index `from`) when the
// new data equals the old except for at most its last two points and grew by at most two;
// otherwise the whole data.
export function planData(previous: readonly Point[] | null, next: readonly Point[]): { set: true } | { set: false; from: number } {
  if (!previous || previous.length === 0) return { set: true };
  const m = previous.length;
  const n = next.length;
  if (n < m || n - m > 2) return { set: true };
  for (let i = 0; i < m; i++) {
    if (previous[i].time !== next[i].time) return { set: true };
    if (i < m - 2 && !samePoint(previous[i], next[i])) return { set: true };
  }
  let from = Math.max(0, m - 2);
  while (from < m && samePoint(previous[from], next[from])) from++;
  return { set: false, from };
}

interface Slot {
  kind: string;
  pane: number;
  series: SeriesLike;
  optionsKey: string;
  data: Point[] | null;
  // How many points of `data` the series holds (`data` may be a list that grows in place).
  sent: number;
  // A plot drawn as its history and its newest points (see SplitSeries); `series` is the latter.
  split: SplitSeries | null;
}

// The points a plot list gives a series, kept per plot so that a live render rebuilds them only
// from the first changed plot point.
interface DerivedPoints {
  source: readonly PlotPoint[];
  length: number;
  points: Point[];
  // The plot point behind each point.
  origin: number[];
}

const LINE_STYLES: Record<LineStyleName, LineStyle> = {
  solid: LineStyle.Solid,
  dashed: LineStyle.Dashed,
  dotted: LineStyle.Dotted,
};

const HIDDEN_DISPLAYS = new Set(['none', 'data_window', 'status_line']);
const SIMPLE_SHAPES: Record<string, SeriesMarker<Time>['shape']> = {
  arrowUp: 'arrowUp',
  arrowDown: 'arrowDown',
  circle: 'circle',
  square: 'square',
};
const MARKER_SIZES: Record<string, number> = { auto: 1, tiny: 0.5, small: 0.75, normal: 1, large: 1.5, huge: 2 };

export function markerSize(size: unknown): number {
  if (typeof size === 'number' && Number.isFinite(size)) return Math.max(0, size);
  return typeof size === 'string' && size in MARKER_SIZES ? MARKER_SIZES[size] : 1;
}

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

export function lineWidthOf(...candidates: (number | undefined)[]): 1 | 2 | 3 | 4 {
  const value = candidates.find((c) => c !== undefined);
  const width = finite(value) && value >= 1 ? Math.round(value) : 2;
  return Math.min(4, Math.max(1, width)) as 1 | 2 | 3 | 4;
}

// Whether a plot is left out: the override first, then its display, then its visibility.
export function plotHidden(
  plot: PlotDescription,
  override: PlotOverride | undefined,
  inputs: Record<string, unknown>,
  result: IndicatorResult,
): boolean {
  if (override?.visible !== undefined) return !override.visible;
  if (plot.display !== undefined && HIDDEN_DISPLAYS.has(plot.display)) return true;
  if (typeof plot.visible === 'boolean') return !plot.visible;
  if (typeof plot.visible === 'string') {
    const name = plot.visible;
    if (Object.prototype.hasOwnProperty.call(inputs, name)) return !inputs[name];
    if (result.visibility && Object.prototype.hasOwnProperty.call(result.visibility, name)) return !result.visibility[name];
    return !(result.plots[plot.id] ?? []).some((p) => finite(p.value));
  }
  return false;
}

export class IndicatorRenderer {
  private readonly chart: ChartLike;
  private readonly options: RendererOptions;
  private paneIndex: number;
  private futureSlots = 0;
  private slots: Slot[] = [];
  private pool: Slot[] = [];
  private reused = new Set<Slot>();
  private markers: { handle: MarkersHandle; series: SeriesLike } | null = null;
  private fill: { primitive: FillPrimitive; series: SeriesLike } | null = null;
  private painted: { primitive: PaintPrimitive; series: SeriesLike }[] = [];
  private pendingPaint: { pane: number; primitive: PaintPrimitive }[] = [];
  private tableLayer: TableLayer | null = null;
  private currentBars: readonly IndicatorBar[] = [];
  private reported = new Set<string>();
  private derived = new Map<string, DerivedPoints>();

  constructor(chart: ChartLike, options: RendererOptions = {}) {
    this.chart = chart;
    this.options = options;
    this.paneIndex = options.paneIndex ?? 1;
  }

  setPaneIndex(index: number): void {
    this.paneIndex = index;
  }

  setFutureSlots(count: number): void {
    this.futureSlots = Math.max(0, Math.floor(count));
  }

  getFutureSlots(): number {
    return this.futureSlots;
  }

  series(): SeriesLike[] {
    return this.slots.map((s) => s.series);
  }

  clear(): void {
    this.tableLayer?.clear();
    this.detachMarkers();
    this.detachFill();
    this.detachPainted();
    for (const slot of this.slots) this.remove(slot);
    this.slots = [];
  }

  render(entry: IndicatorEntry, result: IndicatorResult, bars: readonly IndicatorBar[], options: RenderOptions): void {
    const pane = isOverlayEntry(entry) ? 0 : this.paneIndex;
    if (options.reuseSeries) {
      this.pool = this.slots;
    } else {
      this.clear();
      this.pool = [];
    }
    this.slots = [];
    this.reused = new Set();
    this.detachPainted();
    this.pendingPaint = [];
    try {
      this.currentBars = bars;
      this.drawPlots(entry, result, pane, options);
      this.drawHLines(entry.hlineConfig ?? result.hlines ?? [], bars, pane);
      this.drawFills(entry, result, pane);
      this.drawMarkers(result.markers ?? [], pane);
      if (result.arrows?.length) {
        this.pendingPaint.push({ pane, primitive: new PaintPrimitive('arrows', paintArrows(result.arrows as ArrowSet[], bars)) });
      }
      this.drawBarColors(result.barColors as { time: number; color?: string | null }[] | undefined, bars);
      this.paintBackgrounds(result.bgColors as BackgroundBar[] | undefined, bars, pane);
      this.drawOhlc('plotCandles', result.plotCandles, pane);
      this.drawOhlc('plotBars', result.plotBars, pane);
      this.paintObjectLayer(result, bars, pane);
      if (result.labels?.length) {
        this.pendingPaint.push({ pane, primitive: new PaintPrimitive('labels', paintLabels(result.labels as LabelObject[], bars)) });
      }
      this.extendFuture(bars, pane);
      this.showTables((result.tables ?? []) as TableDescription[], pane);
      this.attachPainted();
    } finally {
      for (const slot of this.pool) if (!this.reused.has(slot)) this.remove(slot);
      this.pool = [];
    }
  }

  private note(kind: string, items: unknown): void {
    const present = Array.isArray(items) ? items.length > 0 : items !== undefined && items !== null;
    if (!present || this.reported.has(kind)) return;
    this.reported.add(kind);
    this.options.onUnsupported?.(kind);
  }

  private remove(slot: Slot): void {
    try {
      slot.split?.remove();
      this.chart.removeSeries(slot.series);
    } catch {
      // a series the chart already dropped (the chart was removed first)
    }
  }

  private baseOptions(title: string, pane: number): Record<string, unknown> {
    const o = this.options;
    const base: Record<string, unknown> = {
      lastValueVisible: o.lastValueVisible === true,
      priceLineVisible: o.priceLineVisible === true,
      title: o.showTitles ? title : '',
    };
    if (finite(o.precision)) {
      const precision = Math.max(0, Math.min(12, Math.round(o.precision)));
      base.priceFormat = { type: 'price', precision, minMove: Number(`1e-${precision}`) };
    }
    if (pane === 0 && o.autoscale === false) base.autoscaleInfoProvider = () => null;
    return base;
  }

  // The next series in creation order: the set-aside one at the same position when it is of
  // the same kind in the same pane, else a new one. `joined`: a plot series that may grow long,
  // drawn in two parts (see SplitSeries; whether its line runs through the points).
  private acquire(kind: string, definition: SeriesDefinitionLike, options: Record<string, unknown>, pane: number, joined?: boolean): Slot {
    const optionsKey = JSON.stringify(options);
    const candidate = this.pool[this.slots.length];
    let slot: Slot;
    if (candidate && candidate.kind === kind && candidate.pane === pane && !this.reused.has(candidate)) {
      this.reused.add(candidate);
      slot = candidate;
      if (slot.optionsKey !== optionsKey) {
        slot.series.applyOptions(options);
        slot.split?.applyOptions(options);
        slot.optionsKey = optionsKey;
      }
    } else {
      const series = this.chart.addSeries(definition, options, pane);
      const split = joined === undefined ? null : new SplitSeries(this.chart, definition, pane, series, joined, options);
      slot = { kind, pane, series, optionsKey, data: null, sent: 0, split };
    }
    this.slots.push(slot);
    return slot;
  }

  // `grown`: `points` is the list this slot was given last time, grown or changed in place
  // from that index on; then only that tail is sent, as updates.
  private setData(slot: Slot, name: string, points: Point[], grown?: number): void {
    if (grown !== undefined && slot.data === points && this.sendTail(slot, points, grown)) return;
    const clean = sanitizePoints(points, (p) => this.options.onBadPoint?.(name, p));
    // A list changed in place cannot be compared with what the series holds: set it whole.
    const plan = slot.data === points ? ({ set: true } as const) : planData(slot.data, clean);
    if (plan.set || (slot.split && !slot.split.livePart(plan.from))) {
      if (slot.split) slot.split.setData(clean);
      else slot.series.setData(clean === points ? clean.slice() : clean);
    } else if (slot.split) {
      slot.split.update(clean, plan.from, slot.data!.length);
    } else {
      const lastOld = slot.data!.length - 1;
      for (let i = plan.from; i < clean.length; i++) slot.series.update(clean[i], i < lastOld);
    }
    slot.data = clean;
    slot.sent = clean.length;
  }

  // The tail from `from` as updates, when at most the series' last two points change and the
  // times keep rising (else false, and the caller sets the whole data).
  private sendTail(slot: Slot, points: Point[], from: number): boolean {
    const sent = slot.sent;
    if (from > sent || from < sent - 2 || from === 0) return false;
    if (slot.split && !slot.split.livePart(from)) return false;
    for (let i = from; i < points.length; i++) if (!(points[i].time > points[i - 1].time)) return false;
    if (slot.split) slot.split.update(points, from, sent);
    else for (let i = from; i < points.length; i++) slot.series.update(points[i], i < sent - 1);
    slot.sent = points.length;
    return true;
  }

  // The series points of one plot list: its valued points, coloured where a colour is given.
  // With `changedFrom`, the list is the one of the previous render changed in place from there,
  // and the points before it are kept; `unchanged` says how many.
  private derive(id: string, source: readonly PlotPoint[], changedFrom: number | undefined): { points: Point[]; unchanged?: number } {
    const valued = (p: PlotPoint) => {
      const point: Point = { time: p.time, value: p.value };
      if (p.color !== undefined && !isTransparent(p.color)) point.color = p.color;
      return point;
    };
    const cached = this.derived.get(id);
    if (changedFrom === undefined || !cached || cached.source !== source || changedFrom > cached.length) {
      const points: Point[] = [];
      const origin: number[] = [];
      source.forEach((p, i) => {
        if (!finite(p.value)) return;
        points.push(valued(p));
        origin.push(i);
      });
      this.derived.set(id, { source, length: source.length, points, origin });
      return { points };
    }
    let kept = cached.points.length;
    while (kept > 0 && cached.origin[kept - 1] >= changedFrom) kept--;
    cached.points.length = kept;
    cached.origin.length = kept;
    for (let i = changedFrom; i < source.length; i++) {
      const p = source[i];
      if (!finite(p.value)) continue;
      cached.points.push(valued(p));
      cached.origin.push(i);
    }
    cached.length = source.length;
    return { points: cached.points, unchanged: kept };
  }

  private drawPlots(entry: IndicatorEntry, result: IndicatorResult, indicatorPane: number, options: RenderOptions): void {
    for (const plot of entry.plots) {
      const points = result.plots[plot.id];
      if (!points || !points.some((p) => finite(p.value))) continue;
      const override = options.plots?.[plot.id];
      if (plotHidden(plot, override, options.inputs, result)) continue;
      const pane = plot.forceOverlay ? 0 : indicatorPane;
      const color = override?.color ?? plot.color ?? DEFAULT_PLOT_COLOR;
      const width = lineWidthOf(override?.lineWidth, plot.lineWidth);
      const style = plot.style ?? 'line';
      const title = plot.title ?? plot.id;
      const base = this.baseOptions(title, pane);
      const name = `${entry.id}:${plot.id}`;
      const histbase = finite(plot.histbase) ? plot.histbase : 0;
      const { points: kept, unchanged } = this.derive(plot.id, points, options.changedFrom);
      switch (style) {
        case 'histogram':
        case 'columns': {
          const slot = this.acquire(style, HistogramSeries, { ...base, color, base: histbase }, pane, false);
          this.setData(slot, name, kept, unchanged);
          break;
        }
        case 'linebr':
        case 'steplinebr':
        case 'areabr': {
          // The chart library joins a line across missing values, so a layer paints the broken
          // line; an invisible series carries the values for the price scale and crosshair.
          const slot = this.acquire(
            `${style}:anchor`,
            LineSeries,
            { ...base, color, lineVisible: false, pointMarkersVisible: false, crosshairMarkerVisible: false },
            pane,
            false,
          );
          this.setData(slot, name, kept, unchanged);
          const fill = style === 'areabr' ? withOpacity(color, 0.25) : undefined;
          this.pendingPaint.push({
            pane,
            primitive: new PaintPrimitive(style, paintBroken(points, color, width, { stepped: style === 'steplinebr', base: histbase, fill })),
          });
          break;
        }
        case 'area': {
          const fill = withOpacity(color, 0.25) ?? 'rgba(0, 0, 0, 0)';
          const slot = this.acquire(
            style,
            BaselineSeries,
            {
              ...base,
              baseValue: { type: 'price', price: histbase },
              lineWidth: width,
              topLineColor: color,
              bottomLineColor: color,
              topFillColor1: fill,
              topFillColor2: fill,
              bottomFillColor1: fill,
              bottomFillColor2: fill,
            },
            pane,
          );
          this.setData(slot, name, kept, unchanged);
          break;
        }
        case 'cross':
          this.pendingPaint.push({ pane, primitive: new PaintPrimitive('cross', paintCrosses(points, color, lineWidthOf(override?.lineWidth, plot.lineWidth))) });
          break;
        default: {
          const stepped = style === 'stepline' || style === 'stepline_diamond';
          const circles = style === 'circles';
          const slot = this.acquire(
            style,
            LineSeries,
            {
              ...base,
              color,
              lineWidth: width,
              lineType: stepped ? LineType.WithSteps : LineType.Simple,
              lineVisible: !circles,
              pointMarkersVisible: circles || style === 'stepline_diamond',
              ...(circles ? { pointMarkersRadius: width } : {}),
              crosshairMarkerVisible: !circles,
            },
            pane,
            !circles,
          );
          this.setData(slot, name, kept, unchanged);
        }
      }
    }
  }

  private drawHLines(lines: readonly HLineDescription[], bars: readonly IndicatorBar[], pane: number): void {
    if (bars.length === 0) return;
    const first = bars[0].time;
    const last = bars[bars.length - 1].time;
    for (const line of lines) {
      if (line.display === 'none' || !finite(line.price)) continue;
      const slot = this.acquire(
        'hline',
        LineSeries,
        {
          ...this.baseOptions(line.title ?? '', pane),
          lastValueVisible: false,
          priceLineVisible: false,
          color: line.color ?? DEFAULT_HLINE_COLOR,
          lineWidth: lineWidthOf(line.lineWidth ?? 1),
          lineStyle: LINE_STYLES[line.lineStyle ?? 'solid'] ?? LineStyle.Solid,
          crosshairMarkerVisible: false,
        },
        pane,
      );
      const name = `hline:${line.id ?? line.price}`;
      // A line that only reaches a newer bar takes one more point there: setting a series' data
      // makes the chart library walk every time of the chart, an added point does not.
      const held = slot.data;
      if (held && held.length > 0 && held[0].time === first && held[0].value === line.price) {
        const reached = held[held.length - 1].time;
        if (last === reached) continue;
        if (last > reached) {
          held.push({ time: last, value: line.price });
          this.setData(slot, name, held, held.length - 1);
          continue;
        }
      }
      const points = first === last ? [{ time: first, value: line.price }] : [
        { time: first, value: line.price },
        { time: last, value: line.price },
      ];
      this.setData(slot, name, points);
    }
  }

  // The main series belongs to the chart view; recoloured bars are drawn over it by a candle
  // series of their own in the price pane, so the view's data is never touched.
  private drawBarColors(colors: { time: number; color?: string | null }[] | undefined, bars: readonly IndicatorBar[]): void {
    if (!colors || colors.length === 0) return;
    const byTime = new Map(bars.map((b) => [b.time, b]));
    const points: Point[] = [];
    for (const c of colors) {
      const bar = byTime.get(c.time);
      if (!bar || !c.color || isTransparent(c.color)) continue;
      points.push({ time: bar.time, open: bar.open, high: bar.high, low: bar.low, close: bar.close, color: c.color, borderColor: c.color, wickColor: c.color });
    }
    if (points.length === 0) return;
    points.sort((a, b) => a.time - b.time);
    const slot = this.acquire('barColors', CandlestickSeries, { ...this.baseOptions('', 0), lastValueVisible: false, priceLineVisible: false }, 0);
    this.setData(slot, 'barColors', points);
  }

  // Time-only points right of the newest bar, one slot apart, so that the time scale reaches
  // the places of future objects.
  private extendFuture(bars: readonly IndicatorBar[], pane: number): void {
    if (!this.options.extendTimeScale || this.futureSlots === 0) return;
    const slot = modeSlot(bars.map((b) => b.time));
    if (slot === null) return;
    const last = bars[bars.length - 1].time;
    const points = Array.from({ length: this.futureSlots }, (_, k) => ({ time: last + (k + 1) * slot }));
    const anchor = this.acquire('future', LineSeries, { ...this.baseOptions('', pane), lineVisible: false, crosshairMarkerVisible: false }, pane);
    this.setData(anchor, 'future', points);
  }

  private paintObjectLayer(result: IndicatorResult, bars: readonly IndicatorBar[], pane: number): void {
    const objects: ObjectSet = {
      lines: result.lines as ObjectSet['lines'],
      linefills: result.linefills as ObjectSet['linefills'],
      polylines: result.polylines as ObjectSet['polylines'],
      boxes: result.boxes as ObjectSet['boxes'],
    };
    if (!Object.values(objects).some((list) => Array.isArray(list) && list.length > 0)) return;
    const times = bars.map((b) => b.time);
    this.pendingPaint.push({ pane, primitive: new PaintPrimitive('objects', paintObjects(objects, times)) });
  }

  private showTables(tables: TableDescription[], pane: number): void {
    if (tables.length === 0) {
      this.tableLayer?.clear();
      return;
    }
    const host = this.options.tableHost;
    if (!host) {
      this.note('tables', tables);
      return;
    }
    this.tableLayer ??= new TableLayer(host);
    this.tableLayer.show(tables, pane);
  }

  private paintBackgrounds(colors: BackgroundBar[] | undefined, bars: readonly IndicatorBar[], pane: number): void {
    if (!colors || colors.length === 0) return;
    const times = bars.map((b) => b.time);
    this.pendingPaint.push({ pane, primitive: new PaintPrimitive('bgColors', paintBackground(colors, times), 'bottom') });
  }

  // Painted layers hang on a series of their pane (the candles in the price pane).
  private attachPainted(): void {
    for (const { pane, primitive } of this.pendingPaint) {
      const host = pane === 0 ? this.options.candleSeries : this.slots.find((s) => s.pane === pane)?.series;
      if (!host || !host.attachPrimitive) {
        this.note(`${primitive.kind} without a series in its pane`, [true]);
        continue;
      }
      host.attachPrimitive(primitive as never);
      this.painted.push({ primitive, series: host });
    }
    this.pendingPaint = [];
  }

  private detachPainted(): void {
    for (const { primitive, series } of this.painted) {
      try {
        series.detachPrimitive?.(primitive as never);
      } catch {
        // already gone with its series
      }
    }
    this.painted = [];
  }

  private detachFill(): void {
    if (!this.fill) return;
    try {
      this.fill.series.detachPrimitive?.(this.fill.primitive as never);
    } catch {
      // already gone with its series
    }
    this.fill = null;
  }

  private drawFills(entry: IndicatorEntry, result: IndicatorResult, indicatorPane: number): void {
    this.detachFill();
    const fills = (result.fills ?? []) as FillDescription[];
    if (fills.length === 0) return;
    const lines = entry.hlineConfig ?? result.hlines ?? [];
    const byPane = new Map<number, { quads: ReturnType<typeof plotFillQuads>; bands: NonNullable<ReturnType<typeof hlineFillBand>>[] }>();
    const target = (pane: number) => {
      let t = byPane.get(pane);
      if (!t) byPane.set(pane, (t = { quads: [], bands: [] }));
      return t;
    };
    for (const fill of fills) {
      if (fill.plot1 !== undefined && fill.plot2 !== undefined) {
        const a = result.plots[fill.plot1];
        const b = result.plots[fill.plot2];
        if (!a || !b) continue;
        const one = entry.plots.find((p) => p.id === fill.plot1);
        const two = entry.plots.find((p) => p.id === fill.plot2);
        const pane = one?.forceOverlay && two?.forceOverlay ? 0 : indicatorPane;
        target(pane).quads.push(...plotFillQuads(a, b, fill));
      } else if (fill.hline1 !== undefined && fill.hline2 !== undefined) {
        if (fill.colors || fill.topColor !== undefined) {
          target(indicatorPane).quads.push(...hlineFillQuads(lines, fill, this.currentBars.map((b) => b.time)));
          continue;
        }
        const band = hlineFillBand(lines, fill);
        if (band) target(indicatorPane).bands.push(band);
      } else {
        this.note('fills', [true]);
      }
    }
    // One primitive per renderer: the fills of the indicator's own pane (the common case).
    for (const [pane, parts] of byPane) {
      if (parts.quads.length === 0 && parts.bands.length === 0) continue;
      const host = pane === 0 ? this.options.candleSeries : this.slots.find((s) => s.pane === pane)?.series;
      if (!host || !host.attachPrimitive || this.fill) {
        this.note('fills', [true]);
        continue;
      }
      const primitive = new FillPrimitive(parts.quads, parts.bands);
      host.attachPrimitive(primitive as never);
      this.fill = { primitive, series: host };
    }
  }

  private detachMarkers(): void {
    if (!this.markers) return;
    try {
      this.markers.handle.detach();
    } catch {
      // already gone with its series
    }
    this.markers = null;
  }

  private drawMarkers(markers: readonly ShapeMarker[], pane: number): void {
    const simple: SeriesMarker<Time>[] = [];
    const layered: LayerMarker[] = [];
    for (const m of markers) {
      const shape = SIMPLE_SHAPES[m.shape];
      const isSimple =
        shape !== undefined &&
        !m.char &&
        (m.textColor === undefined || m.textColor === m.color) &&
        !isTransparent(m.color ?? DEFAULT_PLOT_COLOR) &&
        !(m.text ?? '').includes('\n');
      const color = m.color ?? DEFAULT_PLOT_COLOR;
      const size = markerSize(m.size);
      if (!finite(m.time)) continue;
      if (!isSimple) {
        layered.push({ ...m, size });
        continue;
      }
      const base = { time: m.time as Time, shape, color, size, ...(m.text ? { text: m.text } : {}) };
      if (m.location === 'absolute') {
        if (!finite(m.price)) continue;
        simple.push({ ...base, position: 'atPriceMiddle', price: m.price });
      } else if (m.location === 'abovebar' || m.location === 'belowbar') {
        simple.push({ ...base, position: m.location === 'abovebar' ? 'aboveBar' : 'belowBar' });
      } else {
        layered.push({ ...m, size });
      }
    }
    if (layered.length) this.pendingPaint.push({ pane, primitive: new PaintPrimitive('markers', paintMarkers(layered, this.currentBars)) });
    const host = pane === 0 ? this.options.candleSeries : this.slots.find((s) => s.pane === pane)?.series;
    if (simple.length === 0 || !host) {
      this.detachMarkers();
      return;
    }
    simple.sort((a, b) => (a.time as number) - (b.time as number));
    if (this.markers && this.markers.series === host) {
      this.markers.handle.setMarkers(simple);
      return;
    }
    this.detachMarkers();
    const factory = this.options.markersFactory ?? libraryMarkers;
    this.markers = { handle: factory(host, simple), series: host };
  }

  private drawOhlc(kind: 'plotCandles' | 'plotBars', groups: Record<string, OhlcPoint[]> | undefined, pane: number): void {
    if (!groups) return;
    for (const [id, points] of Object.entries(groups)) {
      const valid = points.filter((p) => finite(p.time) && finite(p.open) && finite(p.high) && finite(p.low) && finite(p.close));
      if (valid.length === 0) continue;
      const base = this.baseOptions(id, pane);
      if (kind === 'plotCandles') {
        const slot = this.acquire(
          kind,
          CandlestickSeries,
          { ...base, upColor: '#26a69a', downColor: '#ef5350', borderVisible: true, wickVisible: true, borderUpColor: '#26a69a', borderDownColor: '#ef5350', wickUpColor: '#26a69a', wickDownColor: '#ef5350' },
          pane,
        );
        this.setData(
          slot,
          `${kind}:${id}`,
          valid.map((p) => {
            const point: Point = { time: p.time, open: p.open, high: p.high, low: p.low, close: p.close };
            if (p.color) Object.assign(point, { color: p.color, borderColor: p.color, wickColor: p.color });
            return point;
          }),
        );
      } else {
        const slot = this.acquire(kind, BarSeries, { ...base, upColor: '#2962FF', downColor: '#2962FF', openVisible: true }, pane);
        this.setData(
          slot,
          `${kind}:${id}`,
          valid.map((p) => {
            const point: Point = { time: p.time, open: p.open, high: p.high, low: p.low, close: p.close };
            if (p.color) point.color = p.color;
            return point;
          }),
        );
      }
    }
  }
}
