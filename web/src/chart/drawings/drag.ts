// How a drag moves or reshapes a drawing: the body moved by the pointer's pixel delta, or one
// handle by the kind's rule. Times that stay inside their bar keep their exact value, so a
// price-only move never shifts an anchor by a fraction of a bar.
import type { DrawingAnchor, DrawingKind } from './document';
import { type Pt, snap45 } from './hit';

export interface DragCoords {
  timeToX(ms: number): number | null;
  xToTime(x: number): number | null;
  priceToY(price: number): number | null;
  yToPrice(y: number): number | null;
  // The index of the bar holding the time (beyond the data: counted on).
  barIndexOf(ms: number): number;
  // The open time of a bar index (beyond the data: extrapolated).
  barTimeOf(index: number): number;
}

export interface DragStart {
  kind: DrawingKind;
  anchors: DrawingAnchor[];
  startPx: Pt[];
  pointerStart: Pt;
}

function toAnchor(p: Pt, coords: DragCoords): DrawingAnchor | null {
  const t = coords.xToTime(p.x);
  const price = coords.yToPrice(p.y);
  return t === null || price === null || !Number.isFinite(t) || !Number.isFinite(price) ? null : { t_msc: Math.round(t), price };
}

// An anchor whose new time lies in the bar of its start time keeps the start time.
function keepBarTimes(start: readonly DrawingAnchor[], next: DrawingAnchor[], coords: DragCoords): DrawingAnchor[] {
  return next.map((a, i) => {
    const s = start[i];
    return s && coords.barIndexOf(a.t_msc) === coords.barIndexOf(s.t_msc) ? { ...a, t_msc: s.t_msc } : a;
  });
}

// The whole drawing moved; with Shift, beyond 10 px only the larger delta counts.
export function bodyDrag(start: DragStart, pointer: Pt, coords: DragCoords, shift = false): DrawingAnchor[] {
  let dx = pointer.x - start.pointerStart.x;
  let dy = pointer.y - start.pointerStart.y;
  if (shift && (Math.abs(dx) >= 10 || Math.abs(dy) >= 10)) {
    if (Math.abs(dx) >= Math.abs(dy)) dy = 0;
    else dx = 0;
  }
  const moved: DrawingAnchor[] = [];
  for (let i = 0; i < start.anchors.length; i += 1) {
    const a = toAnchor({ x: start.startPx[i].x + dx, y: start.startPx[i].y + dy }, coords);
    if (!a) return start.anchors.map((x) => ({ ...x }));
    moved.push(a);
  }
  const sameBars = moved.every((a, i) => coords.barIndexOf(a.t_msc) === coords.barIndexOf(start.anchors[i].t_msc));
  return sameBars ? moved.map((a, i) => ({ ...a, t_msc: start.anchors[i].t_msc })) : moved;
}

export interface HandleDragInput {
  handleIndex: number;
  // The pointer as an anchor, after the magnet.
  pointer: DrawingAnchor;
  pointerPx: Pt;
  shift?: boolean;
}

export interface HandleDragResult {
  anchors: DrawingAnchor[];
  // Style keys the drag changes (word-wrap widths).
  style?: Record<string, unknown>;
}

const SHIFT_LINE_KINDS: ReadonlySet<DrawingKind> = new Set(['trendline', 'ray', 'extended', 'infoLine', 'arrow']);

export function handleDrag(
  start: DragStart,
  input: HandleDragInput,
  coords: DragCoords,
  text?: { box: { left: number; right: number }; anchorX: number; fontSize: number; wordWrapWidth: number },
): HandleDragResult {
  const a = start.anchors.map((x) => ({ ...x }));
  const i = input.handleIndex;
  const p = input.pointer;
  let style: Record<string, unknown> | undefined;

  switch (start.kind) {
    case 'horizontal':
    case 'hray':
      if (start.kind === 'horizontal') a[0] = { ...a[0], price: p.price };
      else a[0] = { ...p };
      break;
    case 'vertical':
      a[0] = { ...a[0], t_msc: p.t_msc };
      break;
    case 'rectangle':
    case 'ellipse':
      return { anchors: keepBarTimes(start.anchors, boxHandleDrag(a, i, p, input, coords), coords) };
    case 'parallelChannel':
      return { anchors: keepBarTimes(start.anchors, channelHandleDrag(start, i, input.pointerPx, coords, input.shift === true), coords) };
    case 'text':
      if (i === 1 && text) {
        style = { wordWrapWidth: Math.max(100, Math.floor(input.pointerPx.x - text.anchorX - text.fontSize / 6)) };
        return { anchors: a, style };
      }
      break;
    case 'callout':
      if (i === 1 && text) {
        const width = Math.max(100, input.pointerPx.x - text.box.left);
        const centre = coords.xToTime(text.box.left + (width + 20) / 2);
        if (centre !== null) a[1] = { ...a[1], t_msc: Math.round(centre) };
        return { anchors: a, style: { wordWrapWidth: width } };
      }
      a[i] = { ...p };
      break;
    default:
      if (i >= 0 && i < a.length) {
        a[i] = input.shift && SHIFT_LINE_KINDS.has(start.kind) && a.length >= 2 ? constrainAgainst(a[i === 0 ? 1 : 0], input.pointer, input.pointerPx, coords) : { ...p };
      }
  }
  return { anchors: keepBarTimes(start.anchors, a, coords), style };
}

// A dragged point against the anchor it turns around: level, upright or at 45 degrees (with the
// time on a whole bar).
function constrainAgainst(other: DrawingAnchor, pointer: DrawingAnchor, pointerPx: Pt, coords: DragCoords): DrawingAnchor {
  const ox = coords.timeToX(other.t_msc);
  const oy = coords.priceToY(other.price);
  if (ox === null || oy === null) return { ...pointer };
  const { point, keep } = snap45({ x: ox, y: oy }, pointerPx);
  if (keep === 'price') return { t_msc: pointer.t_msc, price: other.price };
  if (keep === 'time') return { t_msc: other.t_msc, price: pointer.price };
  const t = coords.xToTime(point.x);
  const price = coords.yToPrice(point.y);
  if (t === null || price === null) return { ...pointer };
  return { t_msc: coords.barTimeOf(coords.barIndexOf(t)), price };
}

interface AnchorBox {
  tMin: number;
  tMax: number;
  pMin: number;
  pMax: number;
}

// Corners 0-3 (top-left, top-right, bottom-right, bottom-left) as anchors; top is the high price.
function corner(b: AnchorBox, k: number): DrawingAnchor {
  return [
    { t_msc: b.tMin, price: b.pMax },
    { t_msc: b.tMax, price: b.pMax },
    { t_msc: b.tMax, price: b.pMin },
    { t_msc: b.tMin, price: b.pMin },
  ][k];
}

function boxHandleDrag(a: DrawingAnchor[], i: number, p: DrawingAnchor, input: HandleDragInput, coords: DragCoords): DrawingAnchor[] {
  const b: AnchorBox = {
    tMin: Math.min(a[0].t_msc, a[1].t_msc),
    tMax: Math.max(a[0].t_msc, a[1].t_msc),
    pMin: Math.min(a[0].price, a[1].price),
    pMax: Math.max(a[0].price, a[1].price),
  };
  if (i >= 0 && i <= 3) {
    const opposite = corner(b, (i + 2) % 4);
    let dragged = { ...p };
    if (input.shift) dragged = squareCorner(opposite, input.pointerPx, coords) ?? dragged;
    return [dragged, opposite];
  }
  // Edges move one side: the anchor that holds that side takes the new value.
  const holder = (pick: (x: DrawingAnchor) => number, want: number) => (pick(a[0]) === want ? 0 : 1);
  if (input.shift) return symmetricEdge(a, b, i, p, coords, holder);
  switch (i) {
    case 4:
      a[holder((x) => x.price, b.pMax)].price = p.price;
      break;
    case 6:
      a[holder((x) => x.price, b.pMin)].price = p.price;
      break;
    case 5:
      a[holder((x) => x.t_msc, b.tMax)].t_msc = p.t_msc;
      break;
    case 7:
      a[holder((x) => x.t_msc, b.tMin)].t_msc = p.t_msc;
      break;
    default:
      break;
  }
  return a;
}

// Shift on an edge: the size across it changes by the same amount on both sides — a height by
// half the change above and half below, a width by whole bars left and right.
function symmetricEdge(
  a: DrawingAnchor[],
  b: AnchorBox,
  i: number,
  p: DrawingAnchor,
  coords: DragCoords,
  holder: (pick: (x: DrawingAnchor) => number, want: number) => number,
): DrawingAnchor[] {
  const top = holder((x) => x.price, b.pMax);
  const right = holder((x) => x.t_msc, b.tMax);
  if (i === 4 || i === 6) {
    const change = i === 4 ? p.price - b.pMax : b.pMin - p.price;
    a[top].price = b.pMax + change / 2;
    a[1 - top].price = b.pMin - change / 2;
    return a;
  }
  if (i === 5 || i === 7) {
    const change = i === 5 ? coords.barIndexOf(p.t_msc) - coords.barIndexOf(b.tMax) : coords.barIndexOf(b.tMin) - coords.barIndexOf(p.t_msc);
    const bars = Math.trunc(change / 2);
    a[right].t_msc = coords.barTimeOf(coords.barIndexOf(b.tMax) + bars);
    a[1 - right].t_msc = coords.barTimeOf(coords.barIndexOf(b.tMin) - bars);
  }
  return a;
}

// A square in pixels against the opposite corner, its width on whole bars.
function squareCorner(opposite: DrawingAnchor, pointer: Pt, coords: DragCoords): DrawingAnchor | null {
  const ox = coords.timeToX(opposite.t_msc);
  const oy = coords.priceToY(opposite.price);
  if (ox === null || oy === null) return null;
  const dx = pointer.x - ox;
  const dy = pointer.y - oy;
  const side = Math.max(Math.abs(dx), Math.abs(dy));
  const t = coords.xToTime(ox + Math.sign(dx || 1) * side);
  if (t === null) return null;
  const snapped = coords.barTimeOf(coords.barIndexOf(t));
  const sx = coords.timeToX(snapped);
  const realSide = sx === null ? side : Math.abs(sx - ox);
  const price = coords.yToPrice(oy + Math.sign(dy || 1) * realSide);
  return price === null ? null : { t_msc: snapped, price };
}

function channelHandleDrag(start: DragStart, i: number, pointerPx: Pt, coords: DragCoords, shift: boolean): DrawingAnchor[] {
  let dx = pointerPx.x - start.pointerStart.x;
  let dy = pointerPx.y - start.pointerStart.y;
  // With Shift the turning anchor is held level, upright or at 45 degrees against the other end.
  if (shift && i >= 0 && i <= 3) {
    const k = i === 0 || i === 2 ? 0 : 1;
    const target = { x: start.startPx[k].x + dx, y: start.startPx[k].y + dy };
    const free = toAnchor(target, coords);
    if (free) {
      const held = constrainAgainst(start.anchors[1 - k], free, target, coords);
      const hx = coords.timeToX(held.t_msc);
      const hy = coords.priceToY(held.price);
      if (hx !== null && hy !== null) {
        dx = hx - start.startPx[k].x;
        dy = hy - start.startPx[k].y;
      }
    }
  }
  const move = (k: number, mx: number, my: number): DrawingAnchor => {
    const q = toAnchor({ x: start.startPx[k].x + mx, y: start.startPx[k].y + my }, coords);
    return q ?? { ...start.anchors[k] };
  };
  const a = start.anchors.map((x) => ({ ...x }));
  switch (i) {
    case 0:
    case 2:
      a[0] = move(0, dx, dy);
      a[2] = move(2, dx, dy);
      // The offset anchor stays at the first anchor's time.
      a[2].t_msc = a[0].t_msc;
      break;
    case 1:
    case 3:
      a[1] = move(1, dx, dy);
      break;
    case 4:
      a[2] = { ...move(2, 0, dy), t_msc: start.anchors[2].t_msc };
      break;
    case 5:
      for (let k = 0; k < 3; k += 1) a[k] = { ...move(k, 0, dy), t_msc: start.anchors[k].t_msc };
      break;
    default:
      break;
  }
  return a;
}
