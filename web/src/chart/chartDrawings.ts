// The chart view's side of the drawings: the controller that owns them, the painter that shows
// them, their storage per session and symbol, and one snapshot of the tool state for the rail,
// the toolbars and the dialogs. React reads the snapshot through subscribe.
import type { StorageLike } from '../shared/storage';
import { DrawingController, type DrawingCoords, type MarqueeRect, type ToolDefaults } from './drawings/controller';
import type { ToolId } from './drawings/catalogue';
import type { Drawing, DrawingKind } from './drawings/document';
import type { Box, MagnetMode } from './drawings/hit';
import { forgetToolDefaults, readToolDefaults, rememberToolStyle } from './drawings/preferences';
import { type DrawingScope, DrawingPersistence, type DrawingStore, isPersistable } from './drawings/store';
import { resolutionOf } from './drawings/visibility';
import type { ChartLayerContext } from './layers';
import { type ThemeMode, themeMode } from './theme';

// What the view needs of the pane painter (the real primitive, or a recording stand-in).
export interface DrawingPainter {
  setDrawings(list: readonly Drawing[]): void;
  setSelectedIds(ids: readonly string[]): void;
  setHoveredId(id: string | null): void;
  setInProgress(preview: Drawing | null): void;
  setHideAll(b: boolean): void;
  setLockAll(b: boolean): void;
  setInterval(resolution: string | null): void;
  setPositionDisplayContext(c: { digits: number; pipSize: number; theme: ThemeMode }): void;
  coords(): DrawingCoords | null;
  textBox(d: Drawing): Box | undefined;
}

export interface DrawingsSnapshot {
  drawings: readonly Drawing[];
  selection: readonly string[];
  hovered: string | null;
  tool: ToolId;
  stayInTool: boolean;
  magnet: MagnetMode;
  lockAll: boolean;
  hideAll: boolean;
  // Drawings of the drawings layer (a placement in progress counts as one).
  count: number;
  editing: { id: string | null; value: string };
  marquee: MarqueeRect | null;
  settingsFor: string | null;
  resolution: string | null;
  // A drag or placement is under way (the selected-drawing toolbar hides then).
  gesture: boolean;
}

export interface ChartDrawingsDeps {
  ctx: ChartLayerContext;
  painter: DrawingPainter;
  storage: StorageLike | null;
  pipSize(): number;
  theme(): string;
  log?(message: string): void;
}

export class ChartDrawings {
  readonly controller: DrawingController;
  private readonly persistence = new DrawingPersistence();
  private readonly listeners = new Set<() => void>();
  private snapshot: DrawingsSnapshot;
  private list: readonly Drawing[] = [];
  private settingsFor: string | null = null;
  private editing: { id: string | null; value: string } = { id: null, value: '' };
  private marquee: MarqueeRect | null = null;
  private readonly cleanups: (() => void)[] = [];

  constructor(private readonly deps: ChartDrawingsDeps) {
    const { ctx, painter, storage } = deps;
    const toolDefaults: ToolDefaults = {
      get: (kind: DrawingKind) => readToolDefaults(storage)[kind as Exclude<DrawingKind, 'stub'>],
      set: (kind, style) => void rememberToolStyle(storage, kind, style),
      remove: (kind) => void forgetToolDefaults(storage, kind),
    };
    this.controller = new DrawingController({
      arbiter: ctx.arbiter,
      coords: () => painter.coords(),
      paneSize: () => {
        try {
          const size = ctx.chart.paneSize(0);
          return size.width > 0 && size.height > 0 ? size : null;
        } catch {
          return null;
        }
      },
      priceDigits: () => ctx.precision(),
      toolDefaults,
      textBox: (d) => painter.textBox(d),
      onChange: (list) => this.changed(list),
      onHover: (id, cursor) => {
        painter.setHoveredId(id);
        this.setCursor(cursor);
        this.publish();
      },
      onEditingChange: (id, value) => {
        this.editing = { id, value };
        this.publish();
      },
      onOpenSettings: (id) => this.openSettings(id),
      onMarqueeChange: (rect) => {
        this.marquee = rect;
        this.publish();
      },
      log: deps.log,
    });
    this.snapshot = this.read();
    this.followTimeframe();
    this.cleanups.push(
      ctx.subscribe((notice) => {
        if (notice === 'reset' || notice === 'bars') this.followTimeframe();
        if (notice === 'theme') this.refreshDisplay();
      }),
    );
    this.refreshDisplay();
  }

  dispose(): void {
    for (const c of this.cleanups.splice(0)) c();
    this.controller.dispose();
    this.listeners.clear();
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  getSnapshot(): DrawingsSnapshot {
    return this.snapshot;
  }

  // A new scope (session or symbol) loads its own document with an empty history; a scope
  // that cannot be stored leaves drawings in memory only.
  useScope(scope: DrawingScope | null, store: DrawingStore | null): void {
    // The gesture ends under the old scope: its change report must not land in the new document.
    this.controller.cancelGesture();
    this.persistence.update(isPersistable(scope) ? scope : null, store);
    let loaded = false;
    this.persistence.loadInto((list) => {
      loaded = true;
      this.controller.setDrawings(list);
    });
    if (!loaded) this.controller.setDrawings([]);
    this.controller.resetHistory();
    this.publish();
  }

  // ---- rail ----

  selectTool(tool: ToolId): void {
    if (tool !== 'select' && this.deps.ctx.measureControl.isActive()) this.deps.ctx.measureControl.toggle();
    this.controller.setTool(tool);
    this.publish();
  }

  toggleMeasure(): void {
    this.controller.setTool('select');
    this.deps.ctx.measureControl.toggle();
    this.publish();
  }

  setStayInTool(b: boolean): void {
    this.controller.setStayInTool(b);
    this.publish();
  }

  setMagnet(mode: MagnetMode): void {
    this.controller.setMagnet(mode);
    this.publish();
  }

  toggleMagnet(): void {
    this.controller.toggleMagnet();
    this.publish();
  }

  setLockAll(b: boolean): void {
    this.controller.setLockAll(b);
    this.publish();
  }

  setHideAll(b: boolean): void {
    this.controller.setHideAll(b);
    this.publish();
  }

  // ---- keys, double clicks, text editing ----

  handleKeyDown(e: KeyboardEvent): boolean {
    const handled = this.controller.handleKeyDown(e);
    if (handled) {
      e.preventDefault();
      this.publish();
    }
    return handled;
  }

  handleDoubleClick(x: number, y: number): void {
    this.controller.handleDoubleClick({ x, y });
    this.publish();
  }

  // The pixel places of a drawing's anchors (where its toolbar opens); null when none shows.
  anchorPixels(id: string): { x: number; y: number }[] | null {
    const d = this.snapshot.drawings.find((x) => x.id === id);
    const c = this.deps.painter.coords();
    if (!d || !c) return null;
    const out: { x: number; y: number }[] = [];
    for (const a of d.anchors) {
      const x = c.timeToX(a.t_msc);
      const y = c.priceToY(a.price);
      if (x !== null && y !== null && Number.isFinite(x) && Number.isFinite(y)) out.push({ x, y });
    }
    return out.length > 0 ? out : null;
  }

  // ---- settings dialog ----

  openSettings(id: string | null): void {
    this.settingsFor = id;
    this.publish();
  }

  // ---- internals ----

  private changed(list: Drawing[]): void {
    const { painter } = this.deps;
    // The controller reports the same array until the list itself changes (hover, selection
    // and gestures report too): only a new list is painted anew and saved.
    const fresh = list !== this.list;
    this.list = list;
    if (fresh) painter.setDrawings(list);
    painter.setSelectedIds(this.controller.getSelection());
    painter.setHoveredId(this.controller.getHovered());
    painter.setInProgress(this.controller.previewDrawing());
    painter.setHideAll(this.controller.getHideAll());
    painter.setLockAll(this.controller.getLockAll());
    if (fresh) this.persistence.handleChange(list);
    if (this.settingsFor && !list.some((d) => d.id === this.settingsFor)) this.settingsFor = null;
    this.publish();
  }

  private followTimeframe(): void {
    const resolution = resolutionOf(this.deps.ctx.timeframe());
    if (resolution === this.snapshot.resolution) return;
    this.controller.setInterval(resolution);
    this.deps.painter.setInterval(resolution);
    this.publish();
  }

  // The position labels' digits and pip size and the theme the drawings are painted for, read
  // anew (the view calls it when the pip size or the theme it was given changes).
  refreshDisplay(): void {
    this.deps.painter.setPositionDisplayContext({
      digits: this.deps.ctx.precision(),
      pipSize: this.deps.pipSize(),
      theme: themeMode(this.deps.theme()),
    });
  }

  private setCursor(cursor: string): void {
    try {
      const el = this.deps.ctx.chart.chartElement();
      if (el.style.cursor !== cursor) el.style.cursor = cursor === 'default' ? '' : cursor;
    } catch {
      // no element yet: the cursor follows on the next move
    }
  }

  private read(): DrawingsSnapshot {
    const c = this.controller;
    return {
      drawings: this.list,
      selection: c.getSelection(),
      hovered: c.getHovered(),
      tool: c.getTool(),
      stayInTool: c.getStayInTool(),
      magnet: c.getMagnet(),
      lockAll: c.getLockAll(),
      hideAll: c.getHideAll(),
      count: c.drawingCount(),
      editing: this.editing,
      marquee: this.marquee,
      settingsFor: this.settingsFor,
      resolution: c.getInterval(),
      gesture: c.gestureActive(),
    };
  }

  private publish(): void {
    this.snapshot = this.read();
    for (const l of [...this.listeners]) l();
  }
}
