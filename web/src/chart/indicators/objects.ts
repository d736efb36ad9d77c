// Drawing objects of a result painted by a layer: lines, line fills, polylines and boxes. Their
// x is a bar time (xloc "bar_time") or a bar index; times after the newest bar are placed whole
// slots to its right.
import { upperBound } from '../search';
import type { Painter } from './paint';

export const DEFAULT_OBJECT_COLOR = '#2962FF';

export interface LineObject {
  x1: number;
  y1: number;
  x2: number;
  y2: number;
  xloc?: string;
  extend?: 'left' | 'right' | 'both' | 'none';
  color?: string;
  width?: number;
  style?: string;
}

export interface LineFillObject {
  line1: number;
  line2: number;
  color?: string;
}

export interface PolylineObject {
  points: { x: number; y: number }[];
  xloc?: string;
  closed?: boolean;
  curved?: boolean;
  lineColor?: string;
  fillColor?: string;
  lineWidth?: number;
  lineStyle?: string;
}

export interface BoxObject {
  left: number;
  top: number;
  right: number;
  bottom: number;
  xloc?: string;
  extend?: 'left' | 'right' | 'both' | 'none';
  bgcolor?: string;
  borderColor?: string;
  borderWidth?: number;
  borderStyle?: string;
  text?: string;
  textColor?: string;
  // A size in px, a size name, or "auto" (default): the largest size that fits the box.
  textSize?: number | string;
  textWrap?: boolean;
  halign?: 'left' | 'center' | 'right';
  valign?: 'top' | 'center' | 'bottom';
}

const BOX_TEXT_SIZES: Record<string, number> = { tiny: 9, small: 11, normal: 13, large: 16, huge: 20 };

// The text's lines at the context's current font, wrapped at word gaps when asked.
export function wrapText(ctx: CanvasRenderingContext2D, text: string, maxWidth: number, wrap: boolean): string[] {
  const out: string[] = [];
  for (const line of text.split('\n')) {
    if (!wrap) {
      out.push(line);
      continue;
    }
    let current = '';
    for (const word of line.split(' ')) {
      const candidate = current ? `${current} ${word}` : word;
      if (current && ctx.measureText(candidate).width > maxWidth) {
        out.push(current);
        current = word;
      } else {
        current = candidate;
      }
    }
    out.push(current);
  }
  return out;
}

// The font size and lines of a box's text; null when even 4 px does not fit.
export function fitBoxText(
  ctx: CanvasRenderingContext2D,
  box: BoxObject,
  innerWidth: number,
  innerHeight: number,
): { size: number; lines: string[] } | null {
  const text = box.text ?? '';
  const fixed = typeof box.textSize === 'number' && Number.isFinite(box.textSize) && box.textSize >= 1
    ? box.textSize
    : typeof box.textSize === 'string' ? BOX_TEXT_SIZES[box.textSize] : undefined;
  const measure = (size: number) => {
    ctx.font = `${size}px sans-serif`;
    const lines = wrapText(ctx, text, innerWidth, box.textWrap === true);
    const width = Math.max(0, ...lines.map((l) => ctx.measureText(l).width));
    return { lines, fits: width <= innerWidth && lines.length * size * 1.2 <= innerHeight };
  };
  if (fixed !== undefined) return { size: fixed, lines: measure(fixed).lines };
  for (let size = 64; size >= 4; size--) {
    const { lines, fits } = measure(size);
    if (fits) return { size, lines };
  }
  return null;
}

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

// The most frequent gap between consecutive times; of equally frequent gaps the smaller.
export function modeSlot(times: readonly number[]): number | null {
  const counts = new Map<number, number>();
  for (let i = 1; i < times.length; i++) {
    const gap = times[i] - times[i - 1];
    if (gap > 0) counts.set(gap, (counts.get(gap) ?? 0) + 1);
  }
  let best: number | null = null;
  let bestCount = 0;
  for (const [gap, count] of counts) {
    if (count > bestCount || (count === bestCount && best !== null && gap < best)) {
      best = gap;
      bestCount = count;
    }
  }
  return best;
}

// x of an object coordinate: a bar time or a bar index of `times`.
export function makeX(times: readonly number[], painter: Painter, barSpacing: number) {
  const newest = times.length ? times[times.length - 1] : null;
  const slot = modeSlot(times);
  const newestX = newest === null ? null : painter.x(newest);
  const atTime = (time: number): number | null => {
    if (newest === null) return null;
    if (time <= newest) {
      // The bar at or before the time.
      const i = upperBound(times, time) - 1;
      return i >= 0 ? painter.x(times[i]) : null;
    }
    if (slot === null || newestX === null) return null;
    return newestX + Math.round((time - newest) / slot) * barSpacing;
  };
  return (x: number, xloc: string | undefined): number | null => {
    if (!finite(x)) return null;
    if (xloc === 'bar_time') return atTime(x);
    const index = Math.round(x);
    if (index < 0) return null;
    if (index < times.length) return painter.x(times[index]);
    if (newestX === null) return null;
    return newestX + (index - (times.length - 1)) * barSpacing;
  };
}

export function dashFor(style: string | undefined): number[] {
  if (style === 'dashed') return [6, 3];
  if (style === 'dotted') return [2, 2];
  return [];
}

// The segment prolonged to the pane edge on the extended sides.
export function extendSegment(
  a: { x: number; y: number },
  b: { x: number; y: number },
  extend: string | undefined,
  width: number,
  height: number,
): [{ x: number; y: number }, { x: number; y: number }] {
  if (!extend || extend === 'none') return [a, b];
  if (a.x === b.x) return [{ x: a.x, y: 0 }, { x: a.x, y: height }];
  const slope = (b.y - a.y) / (b.x - a.x);
  const at = (x: number) => ({ x, y: a.y + slope * (x - a.x) });
  const [lo, hi] = a.x < b.x ? [a, b] : [b, a];
  const left = extend === 'left' || extend === 'both' ? at(0) : lo;
  const right = extend === 'right' || extend === 'both' ? at(width) : hi;
  return [left, right];
}

function arrowHead(ctx: CanvasRenderingContext2D, from: { x: number; y: number }, to: { x: number; y: number }, width: number): void {
  const length = 6 + 2 * width;
  const angle = Math.atan2(to.y - from.y, to.x - from.x);
  const spread = Math.PI / 7;
  ctx.beginPath();
  ctx.moveTo(to.x - length * Math.cos(angle - spread), to.y - length * Math.sin(angle - spread));
  ctx.lineTo(to.x, to.y);
  ctx.lineTo(to.x - length * Math.cos(angle + spread), to.y - length * Math.sin(angle + spread));
  ctx.stroke();
}

export interface ObjectSet {
  lines?: LineObject[];
  linefills?: LineFillObject[];
  polylines?: PolylineObject[];
  boxes?: BoxObject[];
}

export function paintObjects(objects: ObjectSet, times: readonly number[]) {
  return (ctx: CanvasRenderingContext2D, p: Painter) => {
    const xOf = makeX(times, p, p.barSpacing ?? 6);
    const point = (x: number, y: number, xloc: string | undefined) => {
      const px = xOf(x, xloc);
      const py = finite(y) ? p.y(y) : null;
      return px === null || py === null ? null : { x: px, y: py };
    };
    const segments = (objects.lines ?? []).map((line) => {
      const a = point(line.x1, line.y1, line.xloc);
      const b = point(line.x2, line.y2, line.xloc);
      return a && b ? extendSegment(a, b, line.extend, p.width, p.height) : null;
    });

    for (const fill of objects.linefills ?? []) {
      const one = segments[fill.line1];
      const two = segments[fill.line2];
      if (!one || !two) continue;
      ctx.fillStyle = fill.color ?? 'rgba(41, 98, 255, 0.2)';
      ctx.beginPath();
      ctx.moveTo(one[0].x, one[0].y);
      ctx.lineTo(one[1].x, one[1].y);
      ctx.lineTo(two[1].x, two[1].y);
      ctx.lineTo(two[0].x, two[0].y);
      ctx.closePath();
      ctx.fill();
    }

    for (const box of objects.boxes ?? []) {
      const a = point(box.left, box.top, box.xloc);
      const b = point(box.right, box.bottom, box.xloc);
      if (!a || !b) continue;
      let left = Math.min(a.x, b.x);
      let right = Math.max(a.x, b.x);
      if (box.extend === 'left' || box.extend === 'both') left = 0;
      if (box.extend === 'right' || box.extend === 'both') right = p.width;
      const top = Math.min(a.y, b.y);
      const bottom = Math.max(a.y, b.y);
      if (box.bgcolor) {
        ctx.fillStyle = box.bgcolor;
        ctx.fillRect(left, top, right - left, bottom - top);
      }
      const borderWidth = finite(box.borderWidth) ? box.borderWidth : 1;
      if (borderWidth > 0) {
        ctx.strokeStyle = box.borderColor ?? DEFAULT_OBJECT_COLOR;
        ctx.lineWidth = borderWidth;
        ctx.setLineDash(dashFor(box.borderStyle));
        ctx.strokeRect(left, top, right - left, bottom - top);
        ctx.setLineDash([]);
      }
      if (box.text) {
        const fitted = fitBoxText(ctx, box, right - left - 8, bottom - top - 8);
        if (fitted) {
          ctx.font = `${fitted.size}px sans-serif`;
          ctx.fillStyle = box.textColor ?? '#000000';
          const halign = box.halign ?? 'center';
          const valign = box.valign ?? 'center';
          ctx.textAlign = halign;
          ctx.textBaseline = 'middle';
          const lineHeight = fitted.size * 1.2;
          const blockHeight = lineHeight * fitted.lines.length;
          const tx = halign === 'left' ? left + 4 : halign === 'right' ? right - 4 : (left + right) / 2;
          const blockTop = valign === 'top' ? top + 4 : valign === 'bottom' ? bottom - 4 - blockHeight : (top + bottom - blockHeight) / 2;
          fitted.lines.forEach((line, i) => ctx.fillText(line, tx, blockTop + lineHeight * (i + 0.5)));
        }
      }
    }

    (objects.lines ?? []).forEach((line, i) => {
      const seg = segments[i];
      if (!seg) return;
      const width = finite(line.width) && line.width >= 1 ? line.width : 1;
      ctx.strokeStyle = line.color ?? DEFAULT_OBJECT_COLOR;
      ctx.lineWidth = width;
      ctx.setLineDash(dashFor(line.style));
      ctx.beginPath();
      ctx.moveTo(seg[0].x, seg[0].y);
      ctx.lineTo(seg[1].x, seg[1].y);
      ctx.stroke();
      ctx.setLineDash([]);
      if (line.style === 'arrow_right' || line.style === 'arrow_both') arrowHead(ctx, seg[0], seg[1], width);
      if (line.style === 'arrow_left' || line.style === 'arrow_both') arrowHead(ctx, seg[1], seg[0], width);
    });

    for (const poly of objects.polylines ?? []) {
      const pts = poly.points.map((pt) => point(pt.x, pt.y, poly.xloc)).filter((pt): pt is { x: number; y: number } => pt !== null);
      if (pts.length < 2) continue;
      ctx.beginPath();
      ctx.moveTo(pts[0].x, pts[0].y);
      if (poly.curved && pts.length > 2) {
        // A smooth curve through the points: quadratic segments between midpoints.
        for (let i = 1; i < pts.length - 1; i++) {
          const mid = { x: (pts[i].x + pts[i + 1].x) / 2, y: (pts[i].y + pts[i + 1].y) / 2 };
          ctx.quadraticCurveTo(pts[i].x, pts[i].y, i === pts.length - 2 ? pts[i + 1].x : mid.x, i === pts.length - 2 ? pts[i + 1].y : mid.y);
        }
      } else {
        for (const pt of pts.slice(1)) ctx.lineTo(pt.x, pt.y);
      }
      if (poly.closed) ctx.closePath();
      if (poly.fillColor) {
        ctx.fillStyle = poly.fillColor;
        ctx.fill();
      }
      const width = finite(poly.lineWidth) && poly.lineWidth >= 1 ? poly.lineWidth : 1;
      ctx.strokeStyle = poly.lineColor ?? DEFAULT_OBJECT_COLOR;
      ctx.lineWidth = width;
      ctx.setLineDash(dashFor(poly.lineStyle));
      ctx.stroke();
      ctx.setLineDash([]);
      if (!poly.closed && (poly.lineStyle === 'arrow_right' || poly.lineStyle === 'arrow_both')) arrowHead(ctx, pts[pts.length - 2], pts[pts.length - 1], width);
      if (!poly.closed && (poly.lineStyle === 'arrow_left' || poly.lineStyle === 'arrow_both')) arrowHead(ctx, pts[1], pts[0], width);
    }
  };
}
