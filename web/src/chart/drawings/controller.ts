// The drawings of the open chart in memory: placing, selecting, dragging and cloning them, every
// change as an undoable command, keyboard shortcuts and double clicks. Pure logic: the chart view
// feeds it pointer events through the arbiter and repaints from onChange.
import type { ArbiterPointerEvent, ChartArbiter, InteractionReason } from '../layers';
import { isTextField } from '../textField';
import { defaultStyle, fromLibDrawing, toLibDrawing, toolSpec, type ToolId, withStyle } from './catalogue';
import {
  addCommand,
  compositeCommand,
  type DrawingCommand,
  DrawingCommandStack,
  removeCommand,
  removeMatchingCommand,
  replaceCommand,
  setAnchorsCommand,
  setHiddenCommand,
  setLockedCommand,
  setTextCommand,
  setZOrderCommand,
  stylePatchCommand,
  zOrderAfterMove,
} from './commands';
import { copyDrawing, copyVisibility, type Drawing, type DrawingAnchor, type DrawingKind, type DrawingStyle, type DrawingVisibility, nextDrawingId } from './document';
import { bodyDrag, type DragCoords, type DragStart, handleDrag } from './drag';
import { type Box, effectiveMagnet, findHit, type HitResult, type MagnetMode, magnetPrice, marqueeMeets, type PixelDrawing, type Pt, snap45 } from './hit';
import { placePosition, positionDrag, positionHit, positionPixels, type PaneCoords } from './positions';
import { isShown } from './visibility';

export type Bar = { open: number; high: number; low: number; close: number };

// The chart's coordinate system as the controller needs it.
export interface DrawingCoords extends DragCoords {
  barAt(ms: number): Bar | null;
}

export interface ToolDefaults {
  get(kind: DrawingKind): DrawingStyle | undefined;
  set(kind: DrawingKind, style: DrawingStyle): void;
  remove(kind: DrawingKind): void;
}

export interface MarqueeRect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface DrawingControllerDeps {
  arbiter: ChartArbiter;
  coords: () => DrawingCoords | null;
  paneSize: () => { width: number; height: number } | null;
  priceDigits?: () => number | null | undefined;
  toolDefaults?: ToolDefaults;
  onChange?: (list: Drawing[]) => void;
  onHover?: (id: string | null, cursor: string) => void;
  onEditingChange?: (id: string | null, value: string) => void;
  onOpenSettings?: (id: string) => void;
  onMarqueeChange?: (rect: MarqueeRect | null) => void;
  stayInTool?: boolean;
  // The measured text box of a text, callout or labelled rectangle, for hit tests.
  textBox?: (d: Drawing) => Box | undefined;
  log?: (message: string) => void;
}

export interface SettingsPatch {
  anchors?: DrawingAnchor[];
  text?: string;
  style?: DrawingStyle;
  visibility?: DrawingVisibility;
  name?: string;
}

export interface KeyLike {
  key: string;
  ctrlKey?: boolean;
  metaKey?: boolean;
  shiftKey?: boolean;
  altKey?: boolean;
  target?: unknown;
}

const FREEHAND_SAMPLE_PX = 2;
const DRAG_THRESHOLD_PX = 4;
const SHIFT_LINE_KINDS: ReadonlySet<string> = new Set(['trendline', 'ray', 'extended', 'arrow', 'infoLine']);

interface Press {
  kind: DrawingKind;
  anchors: DrawingAnchor[];
  firstPx: Pt;
  pressPx: Pt;
  maxDistance: number;
  continued: boolean;
  lastSample: Pt;
}

interface DragRecord {
  id: string;
  hit: HitResult;
  start: DragStart;
  startAnchors: DrawingAnchor[];
  startStyle: DrawingStyle;
  position: boolean;
}

interface Marquee {
  from: Pt;
  to: Pt;
  additive: boolean;
}

const isDrawingsLayer = (d: Drawing) => d.layer === undefined || d.layer === 'drawings';
const isPosition = (kind: string) => kind === 'longPosition' || kind === 'shortPosition';
const dist = (a: Pt, b: Pt) => Math.hypot(a.x - b.x, a.y - b.y);
const sameAnchor = (a: DrawingAnchor, b: DrawingAnchor) => a.t_msc === b.t_msc && a.price === b.price;
const sameAnchors = (a: readonly DrawingAnchor[], b: readonly DrawingAnchor[]) => a.length === b.length && a.every((x, i) => sameAnchor(x, b[i]));

export class DrawingController {
  private list: Drawing[] = [];
  private idCounter = 0;
  private selected = new Set<string>();
  private hoveredId: string | null = null;
  private hoverCursor = 'default';
  private stack = new DrawingCommandStack();
  private tool: ToolId = 'select';
  private stayInTool: boolean;
  private magnet: MagnetMode = 'off';
  private lastMagnet: MagnetMode = 'weak';
  private lockAll = false;
  private hideAll = false;
  private interval: string | null = null;

  private press: Press | null = null;
  private pending: Press | null = null;
  private cursor: DrawingAnchor | null = null;
  private drag: DragRecord | null = null;
  private marquee: Marquee | null = null;
  private pendingClone: { source: Drawing; pressPx: Pt; hit: HitResult } | null = null;
  private cloningId: string | null = null;
  private editingTextId: string | null = null;
  private editingTextValue = '';

  private readonly unregister: (() => void)[] = [];
  private readonly copies = new WeakMap<Drawing, Drawing>();
  private readonly libStyles = new WeakMap<Drawing, Record<string, unknown>>();
  private reported: { source: Drawing[]; copies: Drawing[] } | null = null;
  private readonly interactionListener = (reason: InteractionReason) => this.onInteractionEnd(reason);

  constructor(private readonly deps: DrawingControllerDeps) {
    this.stayInTool = deps.stayInTool ?? false;
    const handler = (e: ArbiterPointerEvent) => this.handlePointer(e);
    this.unregister.push(deps.arbiter.registerChartHandler(handler));
    this.unregister.push(deps.arbiter.registerDrawingHandler(handler));
    deps.arbiter.subscribeInteraction(this.interactionListener);
  }

  dispose(): void {
    for (const u of this.unregister) u();
    this.unregister.length = 0;
    this.deps.arbiter.unsubscribeInteraction(this.interactionListener);
  }

  // ---- list ----

  setDrawings(list: readonly Drawing[]): void {
    this.list = list.map(copyDrawing).sort((a, b) => a.z - b.z);
    this.dropMissing();
    this.changed();
  }

  getDrawings(): Drawing[] {
    return this.list.map(copyDrawing);
  }

  drawingCount(): number {
    return this.list.filter(isDrawingsLayer).length + (this.press || this.pending ? 1 : 0);
  }

  getSelection(): string[] {
    return [...this.selected];
  }

  getHovered(): string | null {
    return this.hoveredId;
  }

  getEditing(): { id: string | null; value: string } {
    return { id: this.editingTextId, value: this.editingTextValue };
  }

  canUndo(): boolean {
    return this.stack.canUndo;
  }

  canRedo(): boolean {
    return this.stack.canRedo;
  }

  previewDrawing(): Drawing | null {
    const p = this.press ?? this.pending;
    if (!p) return null;
    const spec = toolSpec(p.kind);
    if (!spec) return null;
    let kind: DrawingKind = p.kind;
    const anchors = p.anchors.map((a) => ({ ...a }));
    if (spec.clicks === 'freehand') {
      if (anchors.length === 1 && this.cursor) anchors.push({ ...this.cursor });
    } else if (anchors.length < spec.clicks && this.cursor) {
      anchors.push({ ...this.cursor });
    }
    if (isPosition(kind)) {
      const c = this.paneCoords();
      if (!c || anchors.length === 0) return null;
      return this.seeded('preview', kind, placePosition(kind === 'longPosition' ? 'long' : 'short', anchors[0].t_msc, anchors[0].price, c, this.digits()));
    }
    if (spec.clicks !== 'freehand' && anchors.length < spec.clicks && anchors.length >= 2) kind = 'trendline';
    return this.seeded('preview', kind, anchors);
  }

  // The topmost shown drawing at a pane point (the hover and press hit test), or null.
  drawingAt(p: Pt): string | null {
    return this.hitAt(p)?.drawing.id ?? null;
  }

  // ---- tools ----

  setTool(tool: ToolId): void {
    this.cancelGesture();
    this.tool = tool;
    if (tool !== 'select' && this.hideAll) this.hideAll = false;
    this.setHover(null, tool === 'select' ? 'default' : 'crosshair');
    this.changed();
  }

  getTool(): ToolId {
    return this.tool;
  }

  setStayInTool(b: boolean): void {
    this.stayInTool = b;
  }

  getStayInTool(): boolean {
    return this.stayInTool;
  }

  setMagnet(mode: MagnetMode): void {
    this.magnet = mode;
    if (mode !== 'off') this.lastMagnet = mode;
  }

  // The rail's magnet button: off, or back to the mode last chosen.
  toggleMagnet(): MagnetMode {
    this.setMagnet(this.magnet === 'off' ? this.lastMagnet : 'off');
    return this.magnet;
  }

  getMagnet(): MagnetMode {
    return this.magnet;
  }

  setLockAll(b: boolean): void {
    this.lockAll = b;
    this.changed();
  }

  getLockAll(): boolean {
    return this.lockAll;
  }

  setHideAll(b: boolean): void {
    this.hideAll = b;
    if (b) this.selected.clear();
    this.pruneHover();
    this.changed();
  }

  getHideAll(): boolean {
    return this.hideAll;
  }

  getInterval(): string | null {
    return this.interval;
  }

  // A placement, drag, clone or marquee is under way.
  gestureActive(): boolean {
    return this.press !== null || this.pending !== null || this.drag !== null || this.marquee !== null || this.cloningId !== null;
  }

  setInterval(resolution: string | null): void {
    this.interval = resolution;
    for (const id of [...this.selected]) {
      const d = this.find(id);
      if (!d || !this.shown(d)) this.selected.delete(id);
    }
    this.pruneHover();
    this.changed();
  }

  // ---- per drawing ----

  selectById(id: string, additive = false): void {
    if (!this.find(id)) return;
    if (!additive) this.selected.clear();
    this.selected.add(id);
    this.changed();
  }

  deleteById(id: string): void {
    const d = this.find(id);
    if (!d || this.refuses(d)) return;
    this.run(removeCommand(id));
    this.selected.delete(id);
    this.changed();
  }

  toggleLocked(id: string): void {
    const d = this.find(id);
    if (!d) return;
    this.run(setLockedCommand(id, !d.locked));
    this.changed();
  }

  toggleHidden(id: string): void {
    const d = this.find(id);
    if (!d) return;
    const hide = !d.hidden;
    this.run(setHiddenCommand(id, hide));
    if (hide) this.selected.delete(id);
    this.pruneHover();
    this.changed();
  }

  moveZOrder(id: string, move: 'up' | 'down' | 'front' | 'back'): void {
    const d = this.find(id);
    if (!d || this.refuses(d)) return;
    const z = zOrderAfterMove(this.list, id, move);
    if (!z) return;
    this.run(setZOrderCommand(z));
    this.changed();
  }

  editStyle(id: string, patch: DrawingStyle): void {
    const d = this.find(id);
    if (!d || this.refuses(d)) return;
    this.run(stylePatchCommand(id, patch));
    this.changed();
  }

  editText(id: string, text: string): void {
    const d = this.find(id);
    if (!d || this.refuses(d)) return;
    this.run(setTextCommand(id, text));
    this.changed();
  }

  startTextEdit(id: string): void {
    const d = this.find(id);
    if (!d || this.refuses(d)) return;
    this.beginEditing(id, d.text ?? '');
  }

  setEditingValue(value: string): void {
    if (this.editingTextId === null) return;
    this.editingTextValue = value;
    this.deps.onEditingChange?.(this.editingTextId, value);
  }

  commitTextEdit(): void {
    const id = this.editingTextId;
    if (id === null) return;
    const value = this.editingTextValue;
    this.endEditing();
    const d = this.find(id);
    if (d && !this.refuses(d) && d.text !== value) this.run(setTextCommand(id, value));
    this.changed();
  }

  cancelTextEdit(): void {
    if (this.editingTextId === null) return;
    this.endEditing();
    this.changed();
  }

  // ---- selection ----

  deleteSelected(): void {
    const targets = this.selectedDrawings();
    if (targets.length === 0 || targets.some((d) => this.refuses(d))) return;
    this.run(compositeOf(targets.map((d) => removeCommand(d.id))));
    this.selected.clear();
    this.changed();
  }

  editSelectedStyles(patch: DrawingStyle): void {
    const targets = this.selectedDrawings().filter((d) => isDrawingsLayer(d) && !this.refuses(d));
    if (targets.length === 0) return;
    this.run(compositeOf(targets.map((d) => stylePatchCommand(d.id, patch))));
    for (const kind of new Set(targets.map((d) => d.kind))) this.storeDefaults(kind, patch);
    this.changed();
  }

  toggleSelectedLocked(): void {
    const targets = this.selectedDrawings().filter(isDrawingsLayer);
    if (targets.length === 0) return;
    this.run(compositeOf(targets.map((d) => setLockedCommand(d.id, !d.locked))));
    this.changed();
  }

  duplicateSelected(): void {
    const targets = this.selectedDrawings();
    if (targets.length === 0 || targets.some((d) => this.refuses(d))) return;
    let z = this.topZ();
    const copies = targets.map((d) => ({ ...copyDrawing(d), id: this.newId(), z: (z += 1) }));
    this.run(compositeOf(copies.map((c) => addCommand(c))));
    this.selected = new Set(copies.map((c) => c.id));
    this.changed();
  }

  hideDrawings(ids: readonly string[]): void {
    const targets = ids.map((id) => this.find(id)).filter((d): d is Drawing => !!d && !d.locked && !d.hidden);
    if (targets.length === 0) return;
    this.run(compositeOf(targets.map((d) => setHiddenCommand(d.id, true))));
    for (const d of targets) this.selected.delete(d.id);
    this.pruneHover();
    this.changed();
  }

  // ---- settings dialog ----

  previewDrawingSettings(id: string, patch: SettingsPatch): void {
    const d = this.find(id);
    if (!d || this.refuses(d) || d.layer === 'trading-overlays') return;
    this.writeDrawing(patched(d, patch));
  }

  restoreDrawingSnapshot(snapshot: Drawing): void {
    if (!this.find(snapshot.id)) return;
    this.writeDrawing(copyDrawing(snapshot));
  }

  commitDrawingSettings(id: string, snapshot: Drawing, patch: SettingsPatch, resetDefaults = false): void {
    const current = this.find(id);
    if (!current || current.layer === 'trading-overlays') return;
    if (snapshot.id === id) this.list = this.list.map((d) => (d.id === id ? copyDrawing(snapshot) : d));
    const base = this.find(id)!;
    if (this.refuses(base)) {
      this.changed();
      return;
    }
    this.run(replaceCommand(patched(base, patch)));
    if (resetDefaults) this.deps.toolDefaults?.remove(base.kind);
    else if (patch.style) this.storeDefaults(base.kind, patch.style);
    this.pruneSelection();
    this.changed();
  }

  updateDrawingSettings(id: string, patch: SettingsPatch): void {
    const d = this.find(id);
    if (!d || this.refuses(d) || d.layer === 'trading-overlays') return;
    this.run(replaceCommand(patched(d, patch)));
    this.pruneSelection();
    this.changed();
  }

  applyMixedStyleUpdates(updates: readonly { id: string; patch: DrawingStyle }[]): void {
    const parts: DrawingCommand[] = [];
    const kinds: [DrawingKind, DrawingStyle][] = [];
    for (const u of updates) {
      const d = this.find(u.id);
      if (!d || this.refuses(d) || d.layer === 'trading-overlays') continue;
      parts.push(stylePatchCommand(d.id, u.patch));
      kinds.push([d.kind, u.patch]);
    }
    if (parts.length === 0) return;
    this.run(compositeOf(parts));
    for (const [kind, style] of kinds) this.storeDefaults(kind, style);
    this.changed();
  }

  applyBatchUpdates(updates: readonly { id: string; patch: SettingsPatch }[], resetKinds: readonly DrawingKind[] = []): void {
    const reset = new Set<string>(resetKinds);
    for (const k of resetKinds) this.deps.toolDefaults?.remove(k);
    const parts: DrawingCommand[] = [];
    const defaults: [DrawingKind, DrawingStyle][] = [];
    for (const u of updates) {
      const d = this.find(u.id);
      if (!d || this.refuses(d) || d.layer === 'trading-overlays') continue;
      parts.push(replaceCommand(patched(d, u.patch)));
      if (u.patch.style && !reset.has(d.kind)) defaults.push([d.kind, u.patch.style]);
    }
    if (parts.length > 0) this.run(compositeOf(parts));
    for (const [kind, style] of defaults) this.storeDefaults(kind, style);
    this.pruneSelection();
    this.changed();
  }

  // ---- whole document ----

  removeAllDrawings(): void {
    this.cancelGesture();
    if (this.lockAll) return;
    const doomed = (d: Drawing) => isDrawingsLayer(d) && !d.locked;
    if (!this.list.some(doomed)) return;
    this.run(removeMatchingCommand(doomed));
    this.selected.clear();
    this.changed();
  }

  resetHistory(): void {
    this.stack = new DrawingCommandStack();
    this.selected.clear();
    this.changed();
  }

  clearHistory(): void {
    this.resetHistory();
  }

  undo(): boolean {
    const next = this.stack.undo(this.list);
    if (!next) return false;
    this.list = next;
    this.dropMissing();
    this.changed();
    return true;
  }

  redo(): boolean {
    const next = this.stack.redo(this.list);
    if (!next) return false;
    this.list = next;
    this.dropMissing();
    this.changed();
    return true;
  }

  // ---- input ----

  handleKeyDown(e: KeyLike): boolean {
    if (isTextField(e.target)) return false;
    const mod = !!(e.ctrlKey || e.metaKey);
    const key = e.key;
    if (key === 'Escape') {
      if (this.editingTextId !== null) this.cancelTextEdit();
      else if (this.press || this.pending || this.drag || this.marquee || this.pendingClone || this.cloningId) this.cancelGesture();
      else if (this.tool !== 'select') {
        this.tool = 'select';
        this.setHover(null, 'default');
        this.changed();
      } else {
        this.selected.clear();
        this.changed();
      }
      return true;
    }
    if (key === 'Delete' || key === 'Backspace') {
      this.deleteSelected();
      return true;
    }
    if (mod && (key === 'z' || key === 'Z') && !e.shiftKey) {
      this.undo();
      return true;
    }
    if (mod && (key === 'y' || key === 'Y' || (e.shiftKey && (key === 'z' || key === 'Z')))) {
      this.redo();
      return true;
    }
    return false;
  }

  handleDoubleClick(p: Pt): void {
    const hit = this.hitAt(p);
    if (!hit) return;
    const d = hit.drawing;
    if (d.kind === 'text' && !this.refuses(d)) {
      this.beginEditing(d.id, d.text ?? '');
      return;
    }
    if (isDrawingsLayer(d) && d.kind !== 'stub') this.deps.onOpenSettings?.(d.id);
  }

  cancelGesture(): void {
    const active = !!(this.press || this.pending || this.drag || this.marquee || this.pendingClone || this.cloningId);
    this.dropGesture('hard');
    if (active) this.deps.arbiter.endGesture('cancel');
    this.changed();
  }

  // ---- pointer ----

  private handlePointer(e: ArbiterPointerEvent): boolean {
    switch (e.phase ?? 'down') {
      case 'down':
        return this.onDown(e);
      case 'move':
        return this.onMove(e);
      case 'up':
        return this.onUp(e);
    }
  }

  private onDown(e: ArbiterPointerEvent): boolean {
    if ((e.button !== 0 && e.button !== -1 && e.button !== undefined) || !e.insidePlot) return false;
    const p = { x: e.x, y: e.y };
    if (this.tool === 'select') return this.selectDown(e, p);
    const spec = toolSpec(this.tool);
    if (!spec) return false;
    const raw = this.anchorAt(p);
    if (!raw) return false;
    if (spec.clicks === 'freehand') {
      this.pending = null;
      this.press = { kind: spec.kind, anchors: [raw], firstPx: p, pressPx: p, maxDistance: 0, continued: false, lastSample: p };
      this.cursor = raw;
      this.deps.arbiter.beginDrawingGesture();
      this.changed();
      return true;
    }
    const anchor = this.snapped(raw, e, p, null);
    if (this.pending && this.pending.kind === spec.kind) {
      this.press = { ...this.pending, pressPx: p, maxDistance: 0, continued: true };
    } else {
      this.press = { kind: spec.kind, anchors: [anchor], firstPx: p, pressPx: p, maxDistance: 0, continued: false, lastSample: p };
    }
    this.pending = null;
    this.cursor = anchor;
    this.deps.arbiter.beginDrawingGesture();
    this.changed();
    return true;
  }

  private selectDown(e: ArbiterPointerEvent, p: Pt): boolean {
    const hit = this.hitAt(p);
    if (e.ctrlKey) {
      if (hit) {
        const d = hit.drawing;
        if (hit.result.hit === 'body' && !d.locked && !this.lockAll) {
          this.pendingClone = { source: copyDrawing(d), pressPx: p, hit: hit.result };
          this.deps.arbiter.beginHandleDrag();
          return true;
        }
        this.clickSelect(d.id, e.shiftKey);
        this.changed();
        return true;
      }
      this.marquee = { from: p, to: p, additive: e.shiftKey };
      this.deps.arbiter.beginMarqueeSelect();
      this.deps.onMarqueeChange?.({ left: p.x, top: p.y, width: 0, height: 0 });
      this.changed();
      return true;
    }
    if (!hit) {
      if (e.shiftKey) return false;
      if (this.selected.size > 0) {
        this.selected.clear();
        this.changed();
      }
      return false;
    }
    const d = hit.drawing;
    this.clickSelect(d.id, e.shiftKey);
    if (!e.shiftKey && !d.locked && !this.lockAll) {
      this.startDrag(d, hit.result, p);
      this.deps.arbiter.beginHandleDrag();
    }
    this.changed();
    return true;
  }

  private clickSelect(id: string, shift: boolean): void {
    if (shift) {
      if (this.selected.has(id)) this.selected.delete(id);
      else this.selected.add(id);
    } else if (!this.selected.has(id)) {
      this.selected = new Set([id]);
    }
  }

  private startDrag(d: Drawing, hit: HitResult, p: Pt): void {
    const coords = this.deps.coords();
    if (!coords) return;
    const startPx = d.anchors.map((a) => ({ x: coords.timeToX(a.t_msc) ?? NaN, y: coords.priceToY(a.price) ?? NaN }));
    this.drag = {
      id: d.id,
      hit,
      start: { kind: d.kind, anchors: d.anchors.map((a) => ({ ...a })), startPx, pointerStart: p },
      startAnchors: d.anchors.map((a) => ({ ...a })),
      startStyle: structuredClone(d.style),
      position: isPosition(d.kind),
    };
  }

  private onMove(e: ArbiterPointerEvent): boolean {
    const p = { x: e.x, y: e.y };
    if (this.pendingClone) {
      if (dist(p, this.pendingClone.pressPx) < DRAG_THRESHOLD_PX) return true;
      const { source, pressPx } = this.pendingClone;
      this.pendingClone = null;
      const copy: Drawing = { ...copyDrawing(source), id: this.newId(), z: this.topZ() + 1 };
      delete copy.locked;
      this.list = [...this.list, copy].sort((a, b) => a.z - b.z);
      this.cloningId = copy.id;
      this.selected = new Set([copy.id]);
      this.startDrag(copy, { hit: 'body' }, pressPx);
      this.applyDrag(p, e);
      this.changed();
      return true;
    }
    if (this.marquee) {
      this.marquee.to = p;
      this.deps.onMarqueeChange?.(rectOf(this.marquee.from, p));
      this.changed();
      return true;
    }
    if (this.drag) {
      this.applyDrag(p, e);
      this.changed();
      return true;
    }
    if (this.press) {
      const spec = toolSpec(this.press.kind);
      if (spec?.clicks === 'freehand') {
        if (dist(p, this.press.lastSample) >= FREEHAND_SAMPLE_PX) {
          const a = this.anchorAt(p);
          if (a) {
            this.press.anchors.push(a);
            this.press.lastSample = p;
            this.cursor = a;
          }
        }
      } else {
        const a = this.pointerAnchor(e, p, this.press);
        if (a) this.cursor = a;
      }
      this.press.maxDistance = Math.max(this.press.maxDistance, dist(p, this.press.pressPx));
      this.changed();
      return true;
    }
    if (this.pending && e.buttons === 0) {
      const a = this.pointerAnchor(e, p, this.pending);
      if (a) this.cursor = a;
      this.changed();
      return false;
    }
    if (e.buttons === 0) {
      if (this.tool === 'select') {
        const hit = this.hitAt(p);
        if (this.setHover(hit?.drawing.id ?? null, hit ? 'pointer' : 'default')) this.changed();
      } else if (this.setHover(null, 'crosshair')) {
        this.changed();
      }
    }
    return false;
  }

  private onUp(e: ArbiterPointerEvent): boolean {
    const p = { x: e.x, y: e.y };
    if (this.pendingClone) {
      this.pendingClone = null;
      this.deps.arbiter.endGesture('end');
      return true;
    }
    if (this.cloningId) {
      const id = this.cloningId;
      this.cloningId = null;
      this.drag = null;
      const copy = this.find(id);
      this.list = this.list.filter((d) => d.id !== id);
      if (copy) {
        this.run(addCommand(copy));
        this.selected = new Set([id]);
      }
      this.deps.arbiter.endGesture('end');
      this.changed();
      return true;
    }
    if (this.marquee) {
      const m = this.marquee;
      this.marquee = null;
      if (!m.additive) this.selected.clear();
      const pane = this.deps.paneSize() ?? { width: 0, height: 0 };
      for (const d of this.list) {
        if (!isDrawingsLayer(d) || !this.shown(d)) continue;
        const px = this.pixelDrawing(d, true);
        if (px && marqueeMeets(px, m.from, p, pane)) this.selected.add(d.id);
      }
      this.deps.onMarqueeChange?.(null);
      this.deps.arbiter.endGesture('end');
      this.changed();
      return true;
    }
    if (this.drag) {
      const drag = this.drag;
      this.drag = null;
      const now = this.find(drag.id);
      if (now && !sameAnchors(now.anchors, drag.startAnchors)) {
        const moved = now.anchors.map((a) => ({ ...a }));
        const movedStyle = now.style;
        this.list = this.list.map((d) => (d.id === drag.id ? { ...d, anchors: drag.startAnchors, style: drag.startStyle } : d));
        const styleChanged = JSON.stringify(movedStyle) !== JSON.stringify(drag.startStyle);
        this.run(styleChanged ? replaceCommand({ ...now, anchors: moved, style: movedStyle }) : setAnchorsCommand(drag.id, moved));
      }
      this.deps.arbiter.endGesture('end');
      this.changed();
      return true;
    }
    if (this.press) {
      this.finishPress(e, p);
      this.changed();
      return true;
    }
    return false;
  }

  private finishPress(e: ArbiterPointerEvent, p: Pt): void {
    const press = this.press!;
    this.press = null;
    const spec = toolSpec(press.kind)!;
    press.maxDistance = Math.max(press.maxDistance, dist(p, press.pressPx));
    if (spec.clicks === 'freehand') {
      const last = press.anchors[press.anchors.length - 1];
      const a = this.anchorAt(p);
      if (a && dist(p, press.lastSample) >= 1 && !sameAnchor(a, last)) press.anchors.push(a);
      const first = press.anchors[0];
      const end = press.anchors[press.anchors.length - 1];
      this.deps.arbiter.endGesture('end');
      if (press.anchors.length >= 2 && (press.maxDistance >= 2 || !sameAnchor(first, end))) this.commit(press.kind, press.anchors);
      return;
    }
    const anchor = this.pointerAnchor(e, p, press) ?? this.cursor;
    this.deps.arbiter.endGesture('end');
    const clicks = spec.clicks as number;
    if (clicks === 1) {
      this.commit(press.kind, [press.continued || !anchor ? press.anchors[0] : anchor]);
      return;
    }
    const dragged = press.maxDistance >= DRAG_THRESHOLD_PX;
    if (!press.continued && dragged) {
      if (!anchor || sameAnchor(anchor, press.anchors[0]) || dist(p, press.firstPx) < 1) return;
    }
    if (dragged || press.continued) {
      if (anchor) press.anchors.push(anchor);
      if (press.anchors.length >= clicks) this.commit(press.kind, press.anchors);
      else this.pending = press;
      return;
    }
    this.pending = press;
  }

  private commit(kind: DrawingKind, anchors: DrawingAnchor[]): void {
    let drawing: Drawing;
    if (isPosition(kind)) {
      const c = this.paneCoords();
      if (!c) {
        this.log('[chart] placement build failed');
        return;
      }
      drawing = this.seeded(this.newId(), kind, placePosition(kind === 'longPosition' ? 'long' : 'short', anchors[0].t_msc, anchors[0].price, c, this.digits()));
    } else {
      const base = this.seeded('placing', kind, anchors);
      const lib = toLibDrawing(base);
      if (!lib) {
        this.log('[chart] placement build failed');
        return;
      }
      try {
        drawing = { ...fromLibDrawing(lib, base), id: this.newId() };
      } catch {
        this.log('[chart] placement mapping failed');
        return;
      }
      drawing.z = base.z;
      drawing.layer = 'drawings';
      if (kind === 'text') drawing.text = 'Text';
    }
    this.run(addCommand(drawing));
    this.selected = new Set([drawing.id]);
    if (!this.stayInTool) {
      this.tool = 'select';
      this.setHover(null, 'default');
    }
    if (kind === 'text') this.beginEditing(drawing.id, 'Text');
  }

  private onInteractionEnd(reason: InteractionReason): void {
    if (reason === 'begin') return;
    this.dropGesture(reason);
    this.changed();
  }

  private dropGesture(reason: InteractionReason): void {
    if (this.cloningId) {
      const id = this.cloningId;
      this.list = this.list.filter((d) => d.id !== id);
      this.selected.delete(id);
      this.cloningId = null;
      this.drag = null;
    }
    this.pendingClone = null;
    if (this.marquee && reason !== 'end') {
      this.marquee = null;
      this.deps.onMarqueeChange?.(null);
    }
    if (this.drag) {
      const drag = this.drag;
      this.list = this.list.map((d) => (d.id === drag.id ? { ...d, anchors: drag.startAnchors, style: drag.startStyle } : d));
      this.drag = null;
    }
    const hadPress = !!this.press;
    this.press = null;
    if (reason === 'hard') this.pending = null;
    if ((reason === 'leave' && !hadPress) || reason === 'hard') this.cursor = null;
  }

  private applyDrag(p: Pt, keys: { shiftKey: boolean; ctrlKey: boolean }): void {
    const shift = keys.shiftKey;
    const drag = this.drag!;
    const coords = this.deps.coords();
    if (!coords) return;
    let anchors: DrawingAnchor[];
    let style: DrawingStyle | undefined;
    if (drag.position) {
      const c = this.paneCoords();
      const pa = this.anchorAt(p);
      if (!c || !pa) return;
      anchors = positionDrag(
        { side: drag.start.kind === 'longPosition' ? 'long' : 'short', anchors: drag.startAnchors, startPx: drag.start.startPx, pointerStart: drag.start.pointerStart, digits: this.digits() },
        drag.hit,
        p,
        pa,
        c,
      );
    } else if (drag.hit.hit === 'body') {
      anchors = bodyDrag(drag.start, p, coords, shift);
    } else {
      const raw = this.anchorAt(p);
      if (!raw) return;
      const pointer = { ...raw, price: this.magnetize(raw, keys) };
      const r = handleDrag(drag.start, { handleIndex: drag.hit.handleIndex, pointer, pointerPx: p, shift }, coords);
      anchors = r.anchors;
      if (r.style) style = { ...drag.startStyle, ...r.style };
    }
    this.list = this.list.map((d) => (d.id === drag.id ? { ...d, anchors, ...(style ? { style } : {}) } : d));
  }

  // ---- helpers ----

  // Reports hand out copies, made once per stored drawing object (the list's drawings are
  // replaced, never changed in place) and the same array while the list itself is unchanged:
  // a hover or a drag of one drawing among hundreds copies nothing else.
  private changed(): void {
    if (this.reported?.source !== this.list) {
      const copies = this.list.map((d) => {
        let c = this.copies.get(d);
        if (!c) {
          c = copyDrawing(d);
          this.copies.set(d, c);
        }
        return c;
      });
      this.reported = { source: this.list, copies };
    }
    this.deps.onChange?.(this.reported.copies);
  }

  private run(command: DrawingCommand): void {
    this.list = this.stack.execute(command, this.list);
  }

  private find(id: string): Drawing | undefined {
    return this.list.find((d) => d.id === id);
  }

  private writeDrawing(d: Drawing): void {
    this.list = this.list.map((x) => (x.id === d.id ? d : x));
    this.changed();
  }

  private selectedDrawings(): Drawing[] {
    return this.list.filter((d) => this.selected.has(d.id));
  }

  // Whether an edit of this drawing is refused: locked itself, or lock-all over the drawings layer.
  private refuses(d: Drawing): boolean {
    return !!d.locked || (this.lockAll && isDrawingsLayer(d));
  }

  private shown(d: Drawing): boolean {
    return isShown(d, { hideAll: this.hideAll, resolution: this.interval });
  }

  private pruneSelection(): void {
    for (const id of [...this.selected]) {
      const d = this.find(id);
      if (!d || !this.shown(d)) this.selected.delete(id);
    }
    this.pruneHover();
  }

  private dropMissing(): void {
    for (const id of [...this.selected]) if (!this.find(id)) this.selected.delete(id);
    this.pruneHover();
  }

  private pruneHover(): void {
    if (this.hoveredId === null) return;
    const d = this.find(this.hoveredId);
    if (!d || !this.shown(d)) this.setHover(null, this.tool === 'select' ? 'default' : 'crosshair');
  }

  // Answers whether anything changed.
  private setHover(id: string | null, cursor: string): boolean {
    if (id === this.hoveredId && cursor === this.hoverCursor) return false;
    this.hoveredId = id;
    this.hoverCursor = cursor;
    this.deps.onHover?.(id, cursor);
    return true;
  }

  private beginEditing(id: string, value: string): void {
    this.editingTextId = id;
    this.editingTextValue = value;
    this.deps.onEditingChange?.(id, value);
  }

  private endEditing(): void {
    this.editingTextId = null;
    this.editingTextValue = '';
    this.deps.onEditingChange?.(null, '');
  }

  private topZ(): number {
    return this.list.reduce((m, d) => Math.max(m, d.z), 0);
  }

  private newId(): string {
    const used = new Set(this.list.map((d) => d.id));
    const next = nextDrawingId(this.idCounter, used);
    this.idCounter = next.counter;
    return next.id;
  }

  private seeded(id: string, kind: DrawingKind, anchors: DrawingAnchor[]): Drawing {
    const stored = this.deps.toolDefaults?.get(kind);
    const d: Drawing = { id, kind, anchors, style: { ...defaultStyle(kind), ...(stored ?? {}) }, z: this.topZ() + 1, layer: 'drawings' };
    if (kind === 'text') d.text = 'Text';
    return d;
  }

  private storeDefaults(kind: DrawingKind, style: DrawingStyle): void {
    const store = this.deps.toolDefaults;
    if (!store) return;
    store.set(kind, { ...(store.get(kind) ?? {}), ...style });
  }

  private digits(): number {
    const d = this.deps.priceDigits?.();
    return d === null || d === undefined || !Number.isFinite(d) ? 5 : d;
  }

  private log(message: string): void {
    (this.deps.log ?? console.warn)(message);
  }

  private paneCoords(): PaneCoords | null {
    const c = this.deps.coords();
    if (!c) return null;
    const size = this.deps.paneSize();
    return { width: size?.width ?? null, height: size?.height ?? null, timeToX: c.timeToX, xToTime: c.xToTime, priceToY: c.priceToY, yToPrice: c.yToPrice };
  }

  // The pointer as an anchor before the magnet; null when the chart cannot map it.
  private anchorAt(p: Pt): DrawingAnchor | null {
    const c = this.deps.coords();
    if (!c) return null;
    const t = c.xToTime(p.x);
    const price = c.yToPrice(p.y);
    if (t === null || price === null || !Number.isFinite(t) || !Number.isFinite(price)) return null;
    return { t_msc: Math.round(t), price };
  }

  private magnetize(a: DrawingAnchor, keys: { ctrlKey?: boolean; shiftKey?: boolean }): number {
    const c = this.deps.coords();
    if (!c) return a.price;
    return magnetPrice(a.price, c.barAt(a.t_msc), effectiveMagnet(this.magnet, keys), c.priceToY);
  }

  private snapped(a: DrawingAnchor, e: ArbiterPointerEvent, _p: Pt, _press: Press | null): DrawingAnchor {
    return { ...a, price: this.magnetize(a, e) };
  }

  // The pointer anchor during a placement: magnet, and with Shift the 45-degree rule for lines.
  private pointerAnchor(e: ArbiterPointerEvent, p: Pt, press: Press): DrawingAnchor | null {
    const raw = this.anchorAt(p);
    if (!raw) return null;
    const c = this.deps.coords()!;
    if (e.shiftKey && press.anchors.length === 1 && SHIFT_LINE_KINDS.has(press.kind)) {
      const first = press.anchors[0];
      const fx = c.timeToX(first.t_msc);
      const fy = c.priceToY(first.price);
      if (fx !== null && fy !== null) {
        const s = snap45({ x: fx, y: fy }, p);
        const a = this.anchorAt(s.point) ?? raw;
        if (s.keep === 'price') return { t_msc: a.t_msc, price: first.price };
        if (s.keep === 'time') return { t_msc: first.t_msc, price: a.price };
        return a;
      }
    }
    return this.snapped(raw, e, p, press);
  }

  private pixelDrawing(d: Drawing, forMarquee = false): PixelDrawing | null {
    const c = this.deps.coords();
    if (!c) return null;
    if (isPosition(d.kind) && forMarquee) {
      const px = positionPixels(d.anchors, this.paneCoords()!);
      if (!px) return null;
      return { kind: d.kind, points: [{ x: px.x0, y: px.entry }, { x: px.x1, y: px.target }, { x: px.x1, y: px.stop }], style: {}, selected: false };
    }
    const points = d.anchors.map((a) => ({ x: c.timeToX(a.t_msc) ?? NaN, y: c.priceToY(a.price) ?? NaN }));
    // The library form of a stored drawing is the same until the drawing is replaced.
    let style = this.libStyles.get(d);
    if (!style) {
      style = toLibDrawing(d)?.style ?? {};
      this.libStyles.set(d, style);
    }
    const px: PixelDrawing = { kind: d.kind, points, style, selected: this.selected.has(d.id) };
    const box = this.deps.textBox?.(d);
    if (box) px.textBox = box;
    return px;
  }

  // The topmost shown drawing under the pointer; positions use their own hit test.
  private hitAt(p: Pt): { drawing: Drawing; result: HitResult } | null {
    const pane = this.deps.paneSize() ?? { width: 0, height: 0 };
    const c = this.paneCoords();
    if (!c) return null;
    const candidates = this.list.filter((d) => this.shown(d));
    for (let i = candidates.length - 1; i >= 0; i -= 1) {
      const d = candidates[i];
      if (isPosition(d.kind)) {
        const px = positionPixels(d.anchors, c);
        const r = px ? positionHit(px, p) : null;
        if (r) return { drawing: d, result: r };
        continue;
      }
      const px = this.pixelDrawing(d);
      const found = px ? findHit([px], p, pane) : null;
      if (found) return { drawing: d, result: found.result };
    }
    return null;
  }
}

function compositeOf(parts: DrawingCommand[]): DrawingCommand {
  return parts.length === 1 ? parts[0] : compositeCommand(parts);
}

// The drawing with the settings patch laid over it.
function patched(d: Drawing, patch: SettingsPatch): Drawing {
  let next = copyDrawing(d);
  if (patch.anchors) next.anchors = patch.anchors.map((a) => ({ ...a }));
  if (patch.text !== undefined) next.text = patch.text;
  if (patch.style) next = withStyle(next, { ...next.style, ...structuredClone(patch.style) });
  if (patch.visibility) next.visibility = copyVisibility(patch.visibility);
  if (patch.name !== undefined) next.name = patch.name;
  return next;
}

function rectOf(a: Pt, b: Pt): MarqueeRect {
  return { left: Math.min(a.x, b.x), top: Math.min(a.y, b.y), width: Math.abs(a.x - b.x), height: Math.abs(a.y - b.y) };
}
