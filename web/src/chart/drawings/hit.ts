// Which drawing a pointer hits, and where: handle or body. Everything is in CSS pixels of the
// chart pane; the caller projects the anchors (and measures text boxes) first.
import { CHANNEL_LEVELS, type LevelSpec, libraryDefaults } from './catalogue';
import type { DrawingKind } from './document';
import { shownLevels } from './figures';

export interface Pt {
  x: number;
  y: number;
}

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export type HitResult = { hit: 'handle'; handleIndex: number } | { hit: 'body' };

// One drawing as the hit test sees it.
export interface PixelDrawing {
  kind: DrawingKind;
  points: Pt[]; // projected anchors
  // The library style without the library defaults (so a missing fillBackground counts as on).
  style: Record<string, unknown>;
  selected: boolean;
  // The text box of text, callout, and the label box of a rectangle, when there is one.
  textBox?: Box;
}

export interface Pane {
  width: number;
  height: number;
}

export const HANDLE_RADIUS = 12;
export const LINE_HANDLE_RADIUS = 7;
export const LINE_BODY_TOLERANCE = 3;
export const ELLIPSE_OUTLINE_TOLERANCE = 6;
export const MARQUEE_EPSILON = 0.5;

const LINE_KINDS: ReadonlySet<DrawingKind> = new Set(['trendline', 'ray', 'extended', 'infoLine', 'horizontal', 'hray']);

export function bodyTolerance(style: Record<string, unknown>): number {
  const width = typeof style.width === 'number' && Number.isFinite(style.width) ? style.width : 1;
  return Math.max(6, width / 2 + 2);
}

const dist = (a: Pt, b: Pt) => Math.hypot(a.x - b.x, a.y - b.y);

export function distToSegment(p: Pt, a: Pt, b: Pt): number {
  const dx = b.x - a.x;
  const dy = b.y - a.y;
  const len2 = dx * dx + dy * dy;
  if (len2 === 0) return dist(p, a);
  const t = Math.max(0, Math.min(1, ((p.x - a.x) * dx + (p.y - a.y) * dy) / len2));
  return dist(p, { x: a.x + t * dx, y: a.y + t * dy });
}

export function distToRay(p: Pt, a: Pt, through: Pt): number {
  const dx = through.x - a.x;
  const dy = through.y - a.y;
  const len2 = dx * dx + dy * dy;
  if (len2 === 0) return dist(p, a);
  const t = Math.max(0, ((p.x - a.x) * dx + (p.y - a.y) * dy) / len2);
  return dist(p, { x: a.x + t * dx, y: a.y + t * dy });
}

export function distToLine(p: Pt, a: Pt, b: Pt): number {
  const dx = b.x - a.x;
  const dy = b.y - a.y;
  const len = Math.hypot(dx, dy);
  if (len === 0) return dist(p, a);
  return Math.abs((p.x - a.x) * dy - (p.y - a.y) * dx) / len;
}

// The segment lengthened past the ends the style extends, by `by` pixels.
function extendSegment(a: Pt, b: Pt, left: boolean, right: boolean, by: number): [Pt, Pt] {
  const len = dist(a, b);
  if (len === 0) return [a, b];
  const ux = (b.x - a.x) / len;
  const uy = (b.y - a.y) / len;
  return [left ? { x: a.x - ux * by, y: a.y - uy * by } : a, right ? { x: b.x + ux * by, y: b.y + uy * by } : b];
}

export function boxOf(points: readonly Pt[]): Box {
  const xs = points.map((p) => p.x);
  const ys = points.map((p) => p.y);
  return { left: Math.min(...xs), top: Math.min(...ys), right: Math.max(...xs), bottom: Math.max(...ys) };
}

const inBox = (p: Pt, b: Box, pad = 0) => p.x >= b.left - pad && p.x <= b.right + pad && p.y >= b.top - pad && p.y <= b.bottom + pad;

function inPolygon(p: Pt, poly: readonly Pt[]): boolean {
  let inside = false;
  for (let i = 0, j = poly.length - 1; i < poly.length; j = i, i += 1) {
    const a = poly[i];
    const b = poly[j];
    if (a.y > p.y !== b.y > p.y && p.x < ((b.x - a.x) * (p.y - a.y)) / (b.y - a.y) + a.x) inside = !inside;
  }
  return inside;
}

const fillOn = (style: Record<string, unknown>) => style.fillBackground !== false;
const flag = (style: Record<string, unknown>, key: string) => style[key] === true;

// Corners (top-left, top-right, bottom-right, bottom-left), then edge middles (top, right,
// bottom, left).
export function boxHandles(b: Box): Pt[] {
  const mx = (b.left + b.right) / 2;
  const my = (b.top + b.bottom) / 2;
  return [
    { x: b.left, y: b.top },
    { x: b.right, y: b.top },
    { x: b.right, y: b.bottom },
    { x: b.left, y: b.bottom },
    { x: mx, y: b.top },
    { x: b.right, y: my },
    { x: mx, y: b.bottom },
    { x: b.left, y: my },
  ];
}

export interface ChannelGeometry {
  levels: { level: LevelSpec; a: Pt; b: Pt }[];
  handles: Pt[];
}

// Base line through anchors 0 and 1; the offset anchor 2 sits at anchor 0's time.
export function channelGeometry(points: readonly Pt[], style: Record<string, unknown>): ChannelGeometry {
  const [p0, p1, p2] = points;
  const off = { x: p2.x - p0.x, y: p2.y - p0.y };
  const table = Array.isArray(style.levels) ? (style.levels as LevelSpec[]) : CHANNEL_LEVELS;
  const levels = shownLevels(table).map((level) => ({
    level,
    a: { x: p0.x + level.coeff * off.x, y: p0.y + level.coeff * off.y },
    b: { x: p1.x + level.coeff * off.x, y: p1.y + level.coeff * off.y },
  }));
  const q0 = { x: p0.x + off.x, y: p0.y + off.y };
  const q1 = { x: p1.x + off.x, y: p1.y + off.y };
  const handles = [p0, p1, q0, q1, { x: (q0.x + q1.x) / 2, y: (q0.y + q1.y) / 2 }, { x: (p0.x + p1.x) / 2, y: (p0.y + p1.y) / 2 }];
  return { levels, handles };
}

// The handle points of a drawing in index order; an index with no handle is null.
export function handlePoints(d: PixelDrawing, pane: Pane): (Pt | null)[] {
  const p = d.points;
  switch (d.kind) {
    case 'horizontal':
      return [{ x: pane.width * 0.9, y: p[0].y }];
    case 'vertical':
      return [{ x: p[0].x, y: pane.height * 0.9 }];
    case 'rectangle':
    case 'ellipse':
      return boxHandles(boxOf(p.slice(0, 2)));
    case 'parallelChannel':
      return p.length >= 3 ? channelGeometry(p, d.style).handles : [];
    case 'brush':
    case 'highlighter':
      return p.length ? [p[0], p[p.length - 1]] : [];
    case 'text': {
      if (!d.selected || !flag(d.style, 'wordWrap') || !d.textBox) return [];
      return [null, { x: d.textBox.right, y: (d.textBox.top + d.textBox.bottom) / 2 }];
    }
    case 'callout': {
      const wrap = d.selected && flag(d.style, 'wordWrap') && d.textBox;
      return wrap ? [p[0], { x: d.textBox!.right + 10, y: (d.textBox!.top + d.textBox!.bottom) / 2 }] : [p[0]];
    }
    default:
      return p.slice();
  }
}

function handleRadius(kind: DrawingKind): number {
  return LINE_KINDS.has(kind) ? LINE_HANDLE_RADIUS : HANDLE_RADIUS;
}

function ellipseOpacity(style: Record<string, unknown>): number {
  const withDefaults = { ...libraryDefaults('rectangle'), ...style };
  if (withDefaults.fillBackground === false) return 0;
  const t = style.transparency ?? withDefaults.transparency;
  return typeof t === 'number' && Number.isFinite(t) ? (100 - t) / 100 : 0.08;
}

function ellipseOutlineDistance(p: Pt, b: Box): number {
  const cx = (b.left + b.right) / 2;
  const cy = (b.top + b.bottom) / 2;
  const a = Math.max((b.right - b.left) / 2, 1e-9);
  const c = Math.max((b.bottom - b.top) / 2, 1e-9);
  const f = ((p.x - cx) / a) ** 2 + ((p.y - cy) / c) ** 2 - 1;
  const g = Math.hypot((2 * (p.x - cx)) / (a * a), (2 * (p.y - cy)) / (c * c));
  return g === 0 ? Math.min(a, c) : Math.abs(f) / g;
}

function bodyHit(d: PixelDrawing, q: Pt, pane: Pane): boolean {
  const p = d.points;
  const s = d.style;
  const tol = bodyTolerance(s);
  const far = 2 * (pane.width + pane.height);
  switch (d.kind) {
    case 'trendline':
    case 'infoLine':
      return distToSegment(q, p[0], p[1]) <= LINE_BODY_TOLERANCE;
    case 'ray':
      return distToRay(q, p[0], p[1]) <= LINE_BODY_TOLERANCE;
    case 'extended':
      return distToLine(q, p[0], p[1]) <= LINE_BODY_TOLERANCE;
    case 'arrow': {
      const [a, b] = extendSegment(p[0], p[1], flag(s, 'extendLeft'), flag(s, 'extendRight'), far);
      return distToSegment(q, a, b) <= tol;
    }
    case 'horizontal':
      return Math.abs(q.y - p[0].y) <= LINE_BODY_TOLERANCE;
    case 'hray':
      return q.x >= p[0].x ? Math.abs(q.y - p[0].y) <= LINE_BODY_TOLERANCE : dist(q, p[0]) <= LINE_BODY_TOLERANCE;
    case 'vertical':
      return Math.abs(q.x - p[0].x) <= tol;
    case 'cross':
      return Math.abs(q.x - p[0].x) <= tol || Math.abs(q.y - p[0].y) <= tol;
    case 'fib': {
      const b = boxOf(p.slice(0, 2));
      return inBox(q, widen(b, s, pane));
    }
    case 'fibExtension': {
      const ys = p.slice(0, 3).map((x) => x.y);
      const b = { left: Math.min(p[1].x, p[2].x), right: Math.max(p[1].x, p[2].x), top: Math.min(...ys), bottom: Math.max(...ys) };
      return inBox(q, widen(b, s, pane));
    }
    case 'parallelChannel': {
      const { levels } = channelGeometry(p, s);
      for (const { a, b } of levels) {
        const [ea, eb] = extendSegment(a, b, flag(s, 'extendLeft'), flag(s, 'extendRight'), far);
        if (distToSegment(q, ea, eb) <= tol) return true;
      }
      if (!fillOn(s) || levels.length < 2) return false;
      const lo = levels[0];
      const hi = levels[levels.length - 1];
      return inPolygon(q, [lo.a, lo.b, hi.b, hi.a]);
    }
    case 'rectangle': {
      const b = boxOf(p.slice(0, 2));
      const left = flag(s, 'extendLeft') ? 0 : b.left;
      const right = flag(s, 'extendRight') ? pane.width : b.right;
      const corners = [
        { x: left, y: b.top },
        { x: right, y: b.top },
        { x: right, y: b.bottom },
        { x: left, y: b.bottom },
      ];
      for (let i = 0; i < 4; i += 1) if (distToSegment(q, corners[i], corners[(i + 1) % 4]) <= tol) return true;
      if (d.textBox && inBox(q, d.textBox)) return true;
      return fillOn(s) && inBox(q, { left, right, top: b.top, bottom: b.bottom });
    }
    case 'ellipse': {
      const b = boxOf(p.slice(0, 2));
      if (ellipseOutlineDistance(q, b) <= ELLIPSE_OUTLINE_TOLERANCE) return true;
      if (ellipseOpacity(s) <= 0) return false;
      const cx = (b.left + b.right) / 2;
      const cy = (b.top + b.bottom) / 2;
      const a = (b.right - b.left) / 2;
      const c = (b.bottom - b.top) / 2;
      return a > 0 && c > 0 && ((q.x - cx) / a) ** 2 + ((q.y - cy) / c) ** 2 <= 1;
    }
    case 'triangle': {
      for (let i = 0; i < 3; i += 1) if (distToSegment(q, p[i], p[(i + 1) % 3]) <= tol) return true;
      return fillOn(s) && inPolygon(q, p.slice(0, 3));
    }
    case 'priceRange': {
      const b = boxOf(p.slice(0, 2));
      return inBox(q, widen(b, s, pane));
    }
    case 'dateRange':
    case 'datePriceRange':
      return inBox(q, boxOf(p.slice(0, 2)), 6);
    case 'brush':
    case 'highlighter':
      for (let i = 0; i + 1 < p.length; i += 1) if (distToSegment(q, p[i], p[i + 1]) <= tol) return true;
      return p.length === 1 && dist(q, p[0]) <= tol;
    case 'text':
    case 'callout':
      return d.textBox !== undefined && inBox(q, d.textBox);
    default:
      return false;
  }
}

// A box widened by 6, reaching the pane edge on a side the style extends.
function widen(b: Box, s: Record<string, unknown>, pane: Pane): Box {
  return {
    left: flag(s, 'extendLeft') ? 0 : b.left - 6,
    right: flag(s, 'extendRight') ? pane.width : b.right + 6,
    top: b.top - 6,
    bottom: b.bottom + 6,
  };
}

// Kinds whose handles and body lie within their points' box (unless extended to a pane edge),
// widened by the tolerance: a point far outside that box cannot hit them. Hundreds of drawings
// are tested on every pointer move, most of them far away.
const BOUNDED_KINDS: ReadonlySet<DrawingKind> = new Set([
  'trendline',
  'arrow',
  'infoLine',
  'rectangle',
  'ellipse',
  'triangle',
  'priceRange',
  'dateRange',
  'datePriceRange',
  'fibExtension',
  'brush',
  'highlighter',
]);
const HANDLE_REACH = 10;

function outOfReach(d: PixelDrawing, q: Pt): boolean {
  if (!BOUNDED_KINDS.has(d.kind) || flag(d.style, 'extendLeft') || flag(d.style, 'extendRight')) return false;
  const m = bodyTolerance(d.style) + HANDLE_REACH;
  let left = Infinity;
  let right = -Infinity;
  let top = Infinity;
  let bottom = -Infinity;
  for (const p of d.points) {
    if (p.x < left) left = p.x;
    if (p.x > right) right = p.x;
    if (p.y < top) top = p.y;
    if (p.y > bottom) bottom = p.y;
  }
  const t = d.textBox;
  if (t) {
    left = Math.min(left, t.left);
    right = Math.max(right, t.right);
    top = Math.min(top, t.top);
    bottom = Math.max(bottom, t.bottom);
  }
  return q.x < left - m || q.x > right + m || q.y < top - m || q.y > bottom + m;
}

// Handles first, then the body. Positions and stubs are not tested here.
export function hitTest(d: PixelDrawing, q: Pt, pane: Pane): HitResult | null {
  if (d.kind === 'stub' || d.kind === 'longPosition' || d.kind === 'shortPosition') return null;
  if (d.points.length === 0 || !d.points.every((p) => Number.isFinite(p.x) && Number.isFinite(p.y))) return null;
  if (outOfReach(d, q)) return null;
  const radius = handleRadius(d.kind);
  const handles = handlePoints(d, pane);
  for (let i = 0; i < handles.length; i += 1) {
    const h = handles[i];
    if (h && dist(q, h) <= radius) return { hit: 'handle', handleIndex: i };
  }
  return bodyHit(d, q, pane) ? { hit: 'body' } : null;
}

// The topmost drawing hit: the list is tried from its end (highest z last in the list).
export function findHit<T extends PixelDrawing>(drawings: readonly T[], q: Pt, pane: Pane): { drawing: T; result: HitResult } | null {
  for (let i = drawings.length - 1; i >= 0; i -= 1) {
    const result = hitTest(drawings[i], q, pane);
    if (result) return { drawing: drawings[i], result };
  }
  return null;
}

export type MagnetMode = 'off' | 'weak' | 'strong';

export function effectiveMagnet(mode: MagnetMode, keys: { ctrlKey?: boolean; shiftKey?: boolean }): MagnetMode {
  if (keys.shiftKey) return 'off';
  if (keys.ctrlKey && mode === 'off') return 'strong';
  return mode;
}

// The anchor's price snapped to the nearest of the bar's prices (nearest on screen).
export function magnetPrice(
  price: number,
  bar: { open: number; high: number; low: number; close: number } | null,
  mode: MagnetMode,
  priceToY: (p: number) => number | null,
): number {
  if (mode === 'off' || !bar) return price;
  const y = priceToY(price);
  let best: number | null = null;
  let bestDistance = Infinity;
  for (const candidate of [bar.open, bar.high, bar.low, bar.close]) {
    if (!Number.isFinite(candidate)) continue;
    const cy = priceToY(candidate);
    const d = y !== null && cy !== null ? Math.abs(cy - y) : Math.abs(candidate - price);
    if (d < bestDistance) {
      bestDistance = d;
      best = candidate;
    }
  }
  if (best === null) return price;
  if (mode === 'weak' && !(bestDistance < 50)) return price;
  return best;
}

// Shift while placing: the pointer's direction from the first anchor rounded to 45 degrees.
// Answers the constrained pixel point and which of the two coordinates to take from the anchor.
export function snap45(first: Pt, pointer: Pt): { point: Pt; keep: 'price' | 'time' | null } {
  const dx = pointer.x - first.x;
  const dy = pointer.y - first.y;
  if (Math.hypot(dx, dy) < 1) return { point: pointer, keep: null };
  const octant = Math.round(Math.atan2(dy, dx) / (Math.PI / 4));
  const dir = ((octant % 8) + 8) % 8;
  if (dir === 0 || dir === 4) return { point: { x: pointer.x, y: first.y }, keep: 'price' };
  if (dir === 2 || dir === 6) return { point: { x: first.x, y: pointer.y }, keep: 'time' };
  const m = Math.max(Math.abs(dx), Math.abs(dy));
  return { point: { x: first.x + Math.sign(dx) * m, y: first.y + Math.sign(dy) * m }, keep: null };
}

function segmentMeetsBox(a: Pt, b: Pt, box: Box): boolean {
  if (inBox(a, box) || inBox(b, box)) return true;
  const corners = [
    { x: box.left, y: box.top },
    { x: box.right, y: box.top },
    { x: box.right, y: box.bottom },
    { x: box.left, y: box.bottom },
  ];
  for (let i = 0; i < 4; i += 1) if (segmentsCross(a, b, corners[i], corners[(i + 1) % 4])) return true;
  return false;
}

function segmentsCross(a: Pt, b: Pt, c: Pt, d: Pt): boolean {
  const o = (p: Pt, q: Pt, r: Pt) => Math.sign((q.x - p.x) * (r.y - p.y) - (q.y - p.y) * (r.x - p.x));
  return o(a, b, c) !== o(a, b, d) && o(c, d, a) !== o(c, d, b);
}

const boxesOverlap = (a: Box, b: Box) => a.left <= b.right && b.left <= a.right && a.top <= b.bottom && b.top <= a.bottom;

// The part of the line through a and b (from a onward for a ray) inside the pane.
function clipToPane(a: Pt, b: Pt, pane: Pane, ray: boolean): [Pt, Pt] | null {
  const dx = b.x - a.x;
  const dy = b.y - a.y;
  if (dx === 0 && dy === 0) return [a, a];
  let t0 = ray ? 0 : -Infinity;
  let t1 = Infinity;
  const clip = (p: number, q: number) => {
    if (p === 0) return q >= 0;
    const t = q / p;
    if (p < 0) t0 = Math.max(t0, t);
    else t1 = Math.min(t1, t);
    return true;
  };
  if (!clip(-dx, a.x) || !clip(dx, pane.width - a.x) || !clip(-dy, a.y) || !clip(dy, pane.height - a.y) || t0 > t1) {
    return null;
  }
  return [
    { x: a.x + t0 * dx, y: a.y + t0 * dy },
    { x: a.x + t1 * dx, y: a.y + t1 * dy },
  ];
}

// Whether the marquee rectangle between `from` and `to` selects the drawing (positions take
// their box from the caller as points [entry-left, right-target, right-stop]).
export function marqueeMeets(d: PixelDrawing, from: Pt, to: Pt, pane: Pane): boolean {
  const p = d.points;
  if (d.kind === 'stub' || p.length === 0 || !p.every((x) => Number.isFinite(x.x) && Number.isFinite(x.y))) return false;
  const e = MARQUEE_EPSILON;
  const box: Box = {
    left: Math.min(from.x, to.x) - e,
    right: Math.max(from.x, to.x) + e,
    top: Math.min(from.y, to.y) - e,
    bottom: Math.max(from.y, to.y) + e,
  };
  switch (d.kind) {
    case 'trendline':
    case 'infoLine':
    case 'arrow':
      return segmentMeetsBox(p[0], p[1], box);
    case 'brush':
    case 'highlighter':
      return p.some((x) => inBox(x, box)) || p.slice(1).some((x, i) => segmentMeetsBox(p[i], x, box));
    case 'ray':
    case 'extended': {
      const seg = clipToPane(p[0], p[1], pane, d.kind === 'ray');
      return seg !== null && segmentMeetsBox(seg[0], seg[1], box);
    }
    case 'rectangle': {
      const b = boxOf(p.slice(0, 2));
      return boxesOverlap(box, {
        ...b,
        left: flag(d.style, 'extendLeft') ? 0 : b.left,
        right: flag(d.style, 'extendRight') ? pane.width : b.right,
      });
    }
    case 'text':
      return boxesOverlap(box, { left: p[0].x - 6, right: p[0].x + 6, top: p[0].y - 6, bottom: p[0].y + 6 });
    case 'horizontal':
      return p[0].y >= box.top - 3 && p[0].y <= box.bottom + 3;
    case 'vertical':
      return p[0].x >= box.left - 3 && p[0].x <= box.right + 3;
    case 'hray':
      return p[0].y >= box.top - 3 && p[0].y <= box.bottom + 3 && box.right >= p[0].x - 3;
    case 'cross':
      return (p[0].y >= box.top - 3 && p[0].y <= box.bottom + 3) || (p[0].x >= box.left - 3 && p[0].x <= box.right + 3);
    case 'parallelChannel': {
      if (p.length < 3) return false;
      const { handles } = channelGeometry(p, d.style);
      const [p0, p1, q0, q1, mid] = handles;
      return segmentMeetsBox(p0, p1, box) || segmentMeetsBox(q0, q1, box) || boxesOverlap(box, boxOf([p0, p1, q0, q1, mid]));
    }
    case 'longPosition':
    case 'shortPosition':
      return p.length >= 3 && boxesOverlap(box, boxOf(p.slice(0, 3)));
    default:
      return p.length === 1 ? inBox(p[0], box) : boxesOverlap(box, boxOf(p));
  }
}
