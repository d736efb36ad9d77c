// The pane primitive that paints every drawing over the candles, in z order, with the placement
// in progress on top, and puts their labels on the price and time axes.
import type { ChartBar, FutureTimes } from '../../layers';
import { type LibraryDrawing, toLibDrawing } from '../catalogue';
import type { DrawingCoords } from '../controller';
import type { Drawing } from '../document';
import type { Box } from '../hit';
import { positionPixels, type PaneCoords } from '../positions';
import type { ThemeMode } from '../../theme';
import { paintedStyle } from '../color';
import { isShown } from '../visibility';
import { AxisLabel, libraryAxisLabels } from './axis';
import { buildShapes, buildStub } from './builders';
import { paintShapes } from './canvas';
import {
  BarListCache,
  type ChartCoords,
  type ChartLike,
  createChartCoords,
  createFallbackCoords,
  drawingCoordsOf,
  msCoordsOf,
  type FallbackCoords,
  RateLimitedLog,
  type SeriesLike,
} from './coords';
import { buildPositionShapes, DEFAULT_POSITION_DISPLAY, type PositionDisplayContext, positionPriceLabels } from './positionPainter';
import type { Pt, ShapeList } from './shapes';

export interface DrawingPanePrimitiveOptions {
  // The chart, when the one the primitive is attached to should be overridden (else the attached one).
  chart?: () => unknown;
  bars: () => readonly ChartBar[];
  timeframeMs: () => number;
  future: () => FutureTimes | null;
  log?: (message: string) => void;
}

// What the chart library hands the primitive when it is attached to a series.
export interface AttachedParams {
  chart: unknown;
  series: unknown;
  requestUpdate: () => void;
}

interface MediaScope {
  context: CanvasRenderingContext2D;
  mediaSize: { width: number; height: number };
}

interface MediaTarget {
  useMediaCoordinateSpace<T>(f: (scope: MediaScope) => T): T;
}

const isPosition = (kind: string) => kind === 'longPosition' || kind === 'shortPosition';
const isDrawingsLayer = (d: Drawing) => d.layer === undefined || d.layer === 'drawings';
const EMPTY: readonly AxisLabel[] = [];

// What a drawing's shapes depend on besides the drawing itself.
interface FrameKey {
  flags: number;
  width: number;
  height: number;
  family: string;
  pipSize: number;
  isLog: boolean;
  coords: ChartCoords;
  display: PositionDisplayContext;
}

interface ShapeCache extends FrameKey {
  // The projected points (x, y pairs; for positions the box and the three levels).
  flat: number[];
  shapes: ShapeList;
  textBox?: Box;
}

// The last shapes again when nothing they depend on moved (repaints for the crosshair and
// hover are the common case).
function reuse(c: ShapeCache | undefined, k: FrameKey, flat: readonly number[]): ShapeCache | null {
  if (!c) return null;
  if (c.flags !== k.flags || c.width !== k.width || c.height !== k.height || c.family !== k.family) return null;
  if (c.pipSize !== k.pipSize || c.isLog !== k.isLog || c.coords !== k.coords || c.display !== k.display) return null;
  if (c.flat.length !== flat.length) return null;
  for (let i = 0; i < flat.length; i += 1) if (c.flat[i] !== flat[i]) return null;
  return c;
}

interface Entry {
  cache?: ShapeCache;
  drawing: Drawing;
  // The library form, converted once per handed-over list on first use (null for positions,
  // stubs and records the library does not draw).
  lib?: LibraryDrawing | null;
  // The library form as painted in a theme that repaints the default colour (see paintedStyle).
  themed?: { theme: ThemeMode; lib: LibraryDrawing };
}

export class DrawingPanePrimitive {
  private readonly entries = new WeakMap<Drawing, Entry>();
  private chart: ChartLike | null = null;
  private series: SeriesLike | null = null;
  private requestUpdate: (() => void) | null = null;

  private drawings: readonly Drawing[] = [];
  private selected: ReadonlySet<string> = new Set();
  private hovered: string | null = null;
  private preview: Drawing | null = null;
  private hideAll = false;
  private lockAll = false;
  private resolution: string | null = null;
  private display: PositionDisplayContext = DEFAULT_POSITION_DISPLAY;

  // Caches: the filtered, sorted and converted list; the bar list; the coordinates.
  private filtered: Entry[] = [];
  private filterKey: { list: readonly Drawing[]; hideAll: boolean; resolution: string | null } | null = null;
  private readonly barCache = new BarListCache();
  private coordsCache: { chart: unknown; series: unknown; bars: unknown; tf: number; future: unknown; coords: ChartCoords; drawing: DrawingCoords } | null = null;
  private fallback: { chart: unknown; series: unknown; coords: FallbackCoords } | null = null;
  private readonly coordLog: RateLimitedLog;

  private readonly textBoxes = new Map<string, Box>();
  private readonly failures = new Map<string, number>();
  private priceLabels: readonly AxisLabel[] = EMPTY;
  private timeLabels: readonly AxisLabel[] = EMPTY;

  private readonly renderer = { draw: (target: MediaTarget) => this.draw(target) };
  private readonly views = [{ renderer: () => this.renderer }];

  constructor(private readonly opts: DrawingPanePrimitiveOptions) {
    this.coordLog = new RateLimitedLog((m) => this.log(m));
  }

  // ---- chart library hooks ----

  attached(param: AttachedParams): void {
    this.chart = param.chart as ChartLike;
    this.series = param.series as SeriesLike;
    this.requestUpdate = param.requestUpdate;
    this.coordsCache = null;
    this.fallback = null;
  }

  detached(): void {
    this.chart = null;
    this.series = null;
    this.requestUpdate = null;
    this.coordsCache = null;
    this.fallback = null;
    this.priceLabels = EMPTY;
    this.timeLabels = EMPTY;
  }

  updateAllViews(): void {
    this.computeAxisLabels();
  }

  paneViews(): readonly { renderer(): { draw(target: MediaTarget): void } }[] {
    return this.views;
  }

  priceAxisViews(): readonly AxisLabel[] {
    return this.series ? this.priceLabels : EMPTY;
  }

  timeAxisViews(): readonly AxisLabel[] {
    return this.series ? this.timeLabels : EMPTY;
  }

  // ---- state ----

  setDrawings(list: readonly Drawing[]): void {
    this.drawings = list;
    this.repaint();
  }

  setSelectedIds(ids: Iterable<string>): void {
    this.selected = new Set(ids);
    this.repaint();
  }

  setHoveredId(id: string | null): void {
    this.hovered = id;
    this.repaint();
  }

  setInProgress(preview: Drawing | null): void {
    this.preview = preview;
    this.repaint();
  }

  setHideAll(b: boolean): void {
    this.hideAll = b;
    this.repaint();
  }

  setLockAll(b: boolean): void {
    this.lockAll = b;
    this.repaint();
  }

  setInterval(resolution: string | null): void {
    this.resolution = resolution;
    this.repaint();
  }

  setPositionDisplayContext(ctx: Partial<PositionDisplayContext>): void {
    this.display = {
      digits: typeof ctx.digits === 'number' && Number.isFinite(ctx.digits) ? ctx.digits : DEFAULT_POSITION_DISPLAY.digits,
      pipSize: typeof ctx.pipSize === 'number' && ctx.pipSize > 0 ? ctx.pipSize : 0,
      theme: ctx.theme === 'light' ? 'light' : 'dark',
    };
    this.repaint();
  }

  // ---- for the controller ----

  // The controller's coordinates (ms), from the chart's coordinates or the fallback adapter.
  coords(): DrawingCoords | null {
    const c = this.chartCoordsCached();
    if (c) return this.coordsCache!.drawing;
    const chart = this.currentChart();
    if (!chart) return null;
    if (!this.fallback || this.fallback.chart !== chart || this.fallback.series !== this.series) {
      this.fallback = { chart, series: this.series, coords: createFallbackCoords(chart, this.series, this.coordLog) };
    }
    return drawingCoordsOf(null, this.fallback.coords, this.safeTimeframe());
  }

  // The last measured text box of a text, callout or labelled rectangle.
  textBox(d: Drawing): Box | undefined {
    return this.textBoxes.get(d.id);
  }

  // ---- internals ----

  private log(message: string): void {
    try {
      this.opts.log?.(message);
    } catch {
      // a failing log must not stop painting
    }
  }

  private repaint(): void {
    this.requestUpdate?.();
  }

  private currentChart(): ChartLike | null {
    const own = this.opts.chart?.();
    return (own as ChartLike | null | undefined) ?? this.chart;
  }

  private safeTimeframe(): number {
    const tf = this.opts.timeframeMs();
    return Number.isFinite(tf) && tf > 0 ? tf : 60_000;
  }

  private chartCoordsCached(): ChartCoords | null {
    const chart = this.currentChart();
    const series = this.series;
    if (!chart || !series) return null;
    const bars = this.barCache.get(this.opts.bars());
    const tf = this.safeTimeframe();
    const future = this.opts.future();
    const c = this.coordsCache;
    if (c && c.chart === chart && c.series === series && c.bars === bars && c.tf === tf && c.future === future) return c.coords;
    const coords = createChartCoords({ chart, series, bars, timeframeMs: tf, future });
    this.coordsCache = { chart, series, bars, tf, future, coords, drawing: drawingCoordsOf(coords, null, tf)! };
    return coords;
  }

  private visibleEntries(): Entry[] {
    const k = this.filterKey;
    if (k && k.list === this.drawings && k.hideAll === this.hideAll && k.resolution === this.resolution) return this.filtered;
    const opts = { hideAll: this.hideAll, resolution: this.resolution };
    this.filtered = this.drawings
      .filter((d) => isShown(d, opts))
      .slice()
      .sort((a, b) => a.z - b.z)
      .map((drawing) => {
        // A drawing handed over again unchanged (the same object) keeps its converted form and
        // its shapes: dragging one drawing among hundreds rebuilds only that one.
        let entry = this.entries.get(drawing);
        if (!entry) {
          entry = { drawing };
          this.entries.set(drawing, entry);
        }
        return entry;
      });
    // Text boxes of drawings no longer shown must not stay hittable.
    const shown = new Set(this.filtered.map((e) => e.drawing.id));
    for (const id of [...this.textBoxes.keys()]) if (!shown.has(id)) this.textBoxes.delete(id);
    this.filterKey = { list: this.drawings, hideAll: this.hideAll, resolution: this.resolution };
    return this.filtered;
  }

  private fontFamily(): string {
    try {
      const f = this.currentChart()?.options().layout?.fontFamily;
      return typeof f === 'string' && f !== '' ? f : 'sans-serif';
    } catch {
      return 'sans-serif';
    }
  }

  private failed(kind: string, error: unknown): void {
    const message = `[chart] drawing paint failed ${kind}: ${error instanceof Error ? error.message : String(error)}`;
    const n = this.failures.get(message) ?? 0;
    this.failures.set(message, n + 1);
    if (n === 0) this.log(message);
  }

  // The number of times each paint failure occurred (the first was logged).
  failureCounts(): ReadonlyMap<string, number> {
    return this.failures;
  }

  private draw(target: MediaTarget): void {
    target.useMediaCoordinateSpace(({ context, mediaSize }) => this.paint(context, mediaSize));
  }

  // One frame; exposed for tests with a recording context.
  paint(ctx: CanvasRenderingContext2D, size: { width: number; height: number }): void {
    const coords = this.chartCoordsCached();
    if (!coords) return;
    coords.refresh();
    const family = this.fontFamily();
    const pane = paneCoordsOf(coords, size);
    // One save for the frame: the shapes set every state they use, so the chart's own painting
    // after ours starts from what it left.
    ctx.save();
    try {
      for (const entry of this.visibleEntries()) this.paintOne(ctx, entry, coords, pane, size, family, false);
      const p = this.preview;
      if (p && !p.hidden) this.paintOne(ctx, { drawing: p }, coords, pane, size, family, true);
    } finally {
      ctx.restore();
    }
  }

  private paintOne(
    ctx: CanvasRenderingContext2D,
    entry: Entry,
    coords: ChartCoords,
    pane: PaneCoords,
    size: { width: number; height: number },
    family: string,
    preview: boolean,
  ): void {
    const d = entry.drawing;
    try {
      const selected = !preview && this.selected.has(d.id);
      const hovered = !preview && this.hovered === d.id;
      const locked = d.locked === true || (this.lockAll && isDrawingsLayer(d));
      const frame: FrameKey = {
        flags: (selected ? 1 : 0) | (hovered ? 2 : 0) | (locked ? 4 : 0),
        width: size.width,
        height: size.height,
        family,
        pipSize: coords.pipSize,
        isLog: coords.isLog,
        coords,
        display: this.display,
      };
      let shapes: ShapeList;
      if (isPosition(d.kind)) {
        if (d.anchors.length < 3) return;
        const px = positionPixels(d.anchors, pane);
        if (!px) return;
        const flat = [px.x0, px.x1, px.entry, px.target, px.stop];
        const hit = reuse(entry.cache, frame, flat);
        if (hit) shapes = hit.shapes;
        else {
          shapes = buildPositionShapes(d, px, { display: this.display, fontFamily: family, selected, hovered, locked });
          if (!preview) entry.cache = { ...frame, flat, shapes };
        }
      } else if (d.kind === 'stub') {
        shapes = buildStub(d, (t, price) => projectPoint(coords, t / 1000, price));
      } else {
        const lib = libOf(entry, this.display.theme);
        if (!lib) return;
        const pts: Pt[] = [];
        const flat: number[] = [];
        for (const p of lib.points) {
          const q = projectPoint(coords, p.time, p.price);
          if (!q) {
            if (!preview) this.textBoxes.delete(d.id);
            return;
          }
          pts.push(q);
          flat.push(q.x, q.y);
        }
        if (pts.length === 0) return;
        const hit = reuse(entry.cache, frame, flat);
        if (hit) shapes = hit.shapes;
        else {
          const built = buildShapes(lib, pts, {
            width: size.width,
            height: size.height,
            fontFamily: family,
            pipSize: coords.pipSize,
            coords,
            selected,
            hovered,
            locked,
          });
          shapes = built.shapes;
          if (!preview) {
            entry.cache = { ...frame, flat, shapes, textBox: built.textBox };
            if (built.textBox) this.textBoxes.set(d.id, built.textBox);
            else this.textBoxes.delete(d.id);
          }
        }
      }
      paintShapes(ctx, shapes, size);
    } catch (e) {
      this.failed(d.kind, e);
    }
  }

  private computeAxisLabels(): void {
    const coords = this.series ? this.chartCoordsCached() : null;
    if (!coords) {
      this.priceLabels = EMPTY;
      this.timeLabels = EMPTY;
      return;
    }
    const price: AxisLabel[] = [];
    const time: AxisLabel[] = [];
    const series = this.series!;
    let format: ((p: number) => string) | null = null;
    try {
      const f = series.priceFormatter?.();
      if (f) format = (p) => f.format(p);
    } catch {
      format = null;
    }
    const digits = Math.min(12, Math.max(0, Math.trunc(this.display.digits)));
    const src = {
      priceToY: (p: number) => coords.priceToY(p),
      timeToX: (t: number) => coords.timeToX(t),
      formatPrice: (p: number) => (format ? format(p) : p.toFixed(digits)),
      formatTime: (t: number) => coords.formatTime(t),
    };
    // The placement being drawn shows its labels too, so its price can be read while placing.
    const entries: Iterable<Entry> =
      this.preview && !this.preview.hidden ? [...this.visibleEntries(), { drawing: this.preview }] : this.visibleEntries();
    for (const entry of entries) {
      const drawing = entry.drawing;
      try {
        if (isPosition(drawing.kind)) {
          for (const l of positionPriceLabels(drawing, this.display, format)) {
            const y = coords.priceToY(l.price);
            if (y !== null) price.push(new AxisLabel(y, l.text, l.textColor, l.back));
          }
        } else {
          const lib = libOf(entry, this.display.theme);
          if (lib) libraryAxisLabels(lib, src, price, time);
        }
      } catch (e) {
        this.failed(drawing.kind, e);
      }
    }
    this.priceLabels = price;
    this.timeLabels = time;
  }
}

function libOf(entry: Entry, theme: ThemeMode): LibraryDrawing | null {
  if (entry.lib === undefined) {
    const d = entry.drawing;
    entry.lib = null;
    if (!isPosition(d.kind) && d.kind !== 'stub') entry.lib = toLibDrawing(d, true);
  }
  if (!entry.lib || theme === 'dark') return entry.lib;
  if (entry.themed?.theme !== theme) {
    const style = paintedStyle(entry.lib.style, theme);
    entry.themed = { theme, lib: style === entry.lib.style ? entry.lib : { ...entry.lib, style: { ...style } } };
  }
  return entry.themed.lib;
}

function projectPoint(coords: ChartCoords, seconds: number, price: number): Pt | null {
  const x = coords.timeToX(seconds);
  const y = coords.priceToY(price);
  return x === null || y === null || !Number.isFinite(x) || !Number.isFinite(y) ? null : { x, y };
}

function paneCoordsOf(coords: ChartCoords, size: { width: number; height: number }): PaneCoords {
  return { width: size.width, height: size.height, ...msCoordsOf(coords) };
}
