// Paints a shape list onto a 2D context in media (CSS pixel) coordinates.
import type { Pt, Shape, Stroke } from './shapes';

const HANDLE_RADIUS = 5;
const SQUARE_HALF = 5;
const SQUARE_RADIUS = 3;
const NO_DASH: number[] = [];

type Clips = Map<string, Pt[][]>;

function roundRectPath(ctx: CanvasRenderingContext2D, x: number, y: number, w: number, h: number, r: number): void {
  const rr = Math.max(0, Math.min(r, Math.abs(w) / 2, Math.abs(h) / 2));
  ctx.moveTo(x + rr, y);
  ctx.lineTo(x + w - rr, y);
  ctx.arcTo(x + w, y, x + w, y + rr, rr);
  ctx.lineTo(x + w, y + h - rr);
  ctx.arcTo(x + w, y + h, x + w - rr, y + h, rr);
  ctx.lineTo(x + rr, y + h);
  ctx.arcTo(x, y + h, x, y + h - rr, rr);
  ctx.lineTo(x, y + rr);
  ctx.arcTo(x, y, x + rr, y, rr);
  ctx.closePath();
}

function applyClip(ctx: CanvasRenderingContext2D, clips: Clips, name: string | undefined, size: { width: number; height: number }): void {
  if (!name) return;
  const polys = clips.get(name);
  if (!polys || polys.length === 0) return;
  // The pane minus the named polygons (even-odd rule).
  ctx.beginPath();
  ctx.rect(-size.width, -size.height, size.width * 3, size.height * 3);
  for (const poly of polys) {
    if (poly.length === 0) continue;
    ctx.moveTo(poly[0].x, poly[0].y);
    for (let i = 1; i < poly.length; i += 1) ctx.lineTo(poly[i].x, poly[i].y);
    ctx.closePath();
  }
  ctx.clip('evenodd');
}

// The parameter interval of segment a→b inside a convex polygon, or null when it misses it.
function insideInterval(a: Pt, b: Pt, poly: readonly Pt[]): [number, number] | null {
  const n = poly.length;
  if (n < 3) return null;
  let area = 0;
  for (let i = 0; i < n; i += 1) {
    const p = poly[i];
    const q = poly[(i + 1) % n];
    area += p.x * q.y - q.x * p.y;
  }
  if (area === 0) return null;
  const sign = area > 0 ? 1 : -1;
  let t0 = 0;
  let t1 = 1;
  const dx = b.x - a.x;
  const dy = b.y - a.y;
  for (let i = 0; i < n; i += 1) {
    const p = poly[i];
    const q = poly[(i + 1) % n];
    const ex = q.x - p.x;
    const ey = q.y - p.y;
    // Inside means sign * cross(edge, point - p) >= 0: start + t * slope >= 0.
    const start = sign * (ex * (a.y - p.y) - ey * (a.x - p.x));
    const slope = sign * (ex * dy - ey * dx);
    if (slope === 0) {
      if (start < 0) return null;
    } else if (slope > 0) {
      t0 = Math.max(t0, -start / slope);
    } else {
      t1 = Math.min(t1, -start / slope);
    }
    if (t0 >= t1) return null;
  }
  return [t0, t1];
}

// The parts of segment a→b outside every polygon, as parameter intervals in order.
export function linePieces(a: Pt, b: Pt, polys: readonly (readonly Pt[])[]): [number, number][] {
  let pieces: [number, number][] = [[0, 1]];
  for (const poly of polys) {
    const cut = insideInterval(a, b, poly);
    if (!cut) continue;
    const next: [number, number][] = [];
    for (const [s, e] of pieces) {
      if (cut[1] <= s || cut[0] >= e) next.push([s, e]);
      else {
        if (cut[0] > s) next.push([s, cut[0]]);
        if (cut[1] < e) next.push([cut[1], e]);
      }
    }
    pieces = next;
  }
  return pieces;
}

function strokeLinePieces(ctx: CanvasRenderingContext2D, shape: Stroke & { a: Pt; b: Pt }, pieces: readonly [number, number][]): void {
  if (pieces.length === 0 || !setStroke(ctx, shape)) return;
  const dx = shape.b.x - shape.a.x;
  const dy = shape.b.y - shape.a.y;
  const length = Math.hypot(dx, dy);
  for (const [s, e] of pieces) {
    // Each piece carries the dash pattern on from where the whole line would have it.
    if (shape.dash) ctx.lineDashOffset = s * length;
    ctx.beginPath();
    ctx.moveTo(shape.a.x + dx * s, shape.a.y + dy * s);
    ctx.lineTo(shape.a.x + dx * e, shape.a.y + dy * e);
    ctx.stroke();
  }
  if (shape.dash) ctx.lineDashOffset = 0;
}

function setStroke(ctx: CanvasRenderingContext2D, s: Stroke): boolean {
  if (!s.stroke || !(s.width === undefined || s.width > 0)) return false;
  ctx.strokeStyle = s.stroke;
  ctx.lineWidth = s.width ?? 1;
  ctx.setLineDash(s.dash ? (s.dash as number[]) : NO_DASH);
  ctx.lineCap = s.cap ?? 'butt';
  ctx.lineJoin = s.join ?? 'miter';
  return true;
}

function fillThenStroke(ctx: CanvasRenderingContext2D, fill: string | undefined, fillOpacity: number | undefined, s: Stroke, path?: Path2D): void {
  const base = ctx.globalAlpha;
  if (fill) {
    ctx.fillStyle = fill;
    ctx.globalAlpha = base * (fillOpacity ?? 1);
    if (path) ctx.fill(path);
    else ctx.fill();
    ctx.globalAlpha = base;
  }
  if (setStroke(ctx, s)) {
    if (path) ctx.stroke(path);
    else ctx.stroke();
  }
}

function paintShape(ctx: CanvasRenderingContext2D, shape: Shape, clips: Clips, size: { width: number; height: number }): void {
  switch (shape.kind) {
    case 'clip':
      clips.set(shape.name, shape.polygons);
      return;
    case 'hit':
      return;
    case 'group': {
      ctx.save();
      if (shape.translate) ctx.translate(shape.translate.x, shape.translate.y);
      if (shape.rotate) ctx.rotate(shape.rotate);
      if (shape.opacity !== undefined) ctx.globalAlpha *= shape.opacity;
      try {
        for (const item of shape.items) paintShape(ctx, item, clips, size);
      } finally {
        ctx.restore();
      }
      return;
    }
    case 'anchors': {
      ctx.save();
      ctx.setLineDash(NO_DASH);
      ctx.lineWidth = 2;
      ctx.strokeStyle = shape.stroke;
      ctx.fillStyle = shape.fill;
      shape.points.forEach((p, i) => {
        ctx.beginPath();
        if (shape.squares.includes(i)) roundRectPath(ctx, p.x - SQUARE_HALF, p.y - SQUARE_HALF, SQUARE_HALF * 2, SQUARE_HALF * 2, SQUARE_RADIUS);
        else ctx.arc(p.x, p.y, HANDLE_RADIUS, 0, Math.PI * 2);
        ctx.fill();
        ctx.stroke();
      });
      ctx.restore();
      return;
    }
    default:
      break;
  }
  // A line cut under labels is stroked in the pieces outside them: a clip mask of the whole
  // pane per cut line is what made hundreds of drawings slow to paint.
  if (shape.kind === 'line' && shape.clip !== undefined && shape.opacity === undefined) {
    const polys = clips.get(shape.clip);
    if (polys && polys.length > 0) {
      strokeLinePieces(ctx, shape, linePieces(shape.a, shape.b, polys));
      return;
    }
  }
  // Saving and restoring the context is costly with hundreds of shapes a frame: only shapes that
  // clip, fade, rotate or cast a shadow pay for it; the others set every state they use.
  const clipped = shape.clip !== undefined && (clips.get(shape.clip)?.length ?? 0) > 0;
  const saved = clipped || shape.opacity !== undefined || (shape.kind === 'text' && !!shape.angle) || (shape.kind === 'rect' && !!shape.shadow && !!shape.fill);
  if (saved) {
    ctx.save();
    if (clipped) applyClip(ctx, clips, shape.clip, size);
    if (shape.opacity !== undefined) ctx.globalAlpha *= shape.opacity;
  }
  try {
    drawShape(ctx, shape);
  } finally {
    if (saved) ctx.restore();
  }
}

function drawShape(ctx: CanvasRenderingContext2D, shape: Shape): void {
  switch (shape.kind) {
    case 'line':
      if (setStroke(ctx, shape)) {
        ctx.beginPath();
        ctx.moveTo(shape.a.x, shape.a.y);
        ctx.lineTo(shape.b.x, shape.b.y);
        ctx.stroke();
      }
      break;
    case 'polyline':
      if (shape.points.length > 1 && setStroke(ctx, shape)) {
        ctx.beginPath();
        ctx.moveTo(shape.points[0].x, shape.points[0].y);
        for (let i = 1; i < shape.points.length; i += 1) ctx.lineTo(shape.points[i].x, shape.points[i].y);
        ctx.stroke();
      }
      break;
    case 'polygon':
      if (shape.points.length > 1) {
        ctx.beginPath();
        ctx.moveTo(shape.points[0].x, shape.points[0].y);
        for (let i = 1; i < shape.points.length; i += 1) ctx.lineTo(shape.points[i].x, shape.points[i].y);
        ctx.closePath();
        fillThenStroke(ctx, shape.fill, shape.fillOpacity, shape);
      }
      break;
    case 'path':
      if (typeof Path2D !== 'undefined') fillThenStroke(ctx, shape.fill, shape.fillOpacity, shape, new Path2D(shape.d));
      break;
    case 'rect':
      if (shape.shadow && shape.fill) {
        ctx.shadowOffsetX = shape.shadow.x;
        ctx.shadowOffsetY = shape.shadow.y;
        ctx.shadowBlur = shape.shadow.blur;
        ctx.shadowColor = shape.shadow.color;
      }
      ctx.beginPath();
      if (shape.radius) roundRectPath(ctx, shape.x, shape.y, shape.w, shape.h, shape.radius);
      else ctx.rect(shape.x, shape.y, shape.w, shape.h);
      if (shape.fill) {
        ctx.fillStyle = shape.fill;
        const base = ctx.globalAlpha;
        ctx.globalAlpha = base * (shape.fillOpacity ?? 1);
        ctx.fill();
        ctx.globalAlpha = base;
        ctx.shadowColor = 'transparent';
        ctx.shadowBlur = 0;
      }
      if (setStroke(ctx, shape)) ctx.stroke();
      break;
    case 'circle':
      ctx.beginPath();
      ctx.arc(shape.x, shape.y, Math.max(0, shape.r), 0, Math.PI * 2);
      fillThenStroke(ctx, shape.fill, shape.fillOpacity, shape);
      break;
    case 'ellipse':
      ctx.beginPath();
      ctx.ellipse(shape.x, shape.y, Math.max(0, shape.rx), Math.max(0, shape.ry), 0, 0, Math.PI * 2);
      fillThenStroke(ctx, shape.fill, shape.fillOpacity, shape);
      break;
    case 'text':
      ctx.font = `${shape.style === 'italic' ? 'italic ' : ''}${shape.weight === 'bold' ? 'bold ' : ''}${shape.size}px ${shape.family ?? 'sans-serif'}`;
      ctx.fillStyle = shape.fill;
      ctx.textAlign = shape.anchor === 'middle' ? 'center' : shape.anchor === 'end' ? 'right' : 'left';
      ctx.textBaseline = shape.baseline;
      if (shape.angle) {
        ctx.translate(shape.x, shape.y);
        ctx.rotate(shape.angle);
        ctx.fillText(shape.text, 0, 0);
      } else {
        ctx.fillText(shape.text, shape.x, shape.y);
      }
      break;
  }
}

export function paintShapes(ctx: CanvasRenderingContext2D, shapes: readonly Shape[], size: { width: number; height: number }): void {
  const clips: Clips = new Map();
  for (const s of shapes) paintShape(ctx, s, clips, size);
}
