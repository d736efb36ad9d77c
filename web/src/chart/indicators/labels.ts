// Labels and plotted arrows of a result, painted by a layer.
import { makeX } from './objects';
import type { Painter } from './paint';
import type { IndicatorBar } from './types';

export interface LabelObject {
  x: number;
  y?: number;
  xloc?: string;
  // "price" (default), "abovebar" or "belowbar".
  yloc?: string;
  text?: string;
  style?: string;
  color?: string;
  textColor?: string;
  size?: string | number;
  font?: string;
  // Bit 1 bold, bit 2 italic.
  format?: number;
}

export interface ArrowPoint {
  time: number;
  value: number | null;
  colorUp?: string;
  colorDown?: string;
}

export interface ArrowSet {
  id?: string;
  points: ArrowPoint[];
  onBars?: boolean;
  minHeight?: number;
  maxHeight?: number;
}

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const TEXT_SIZES: Record<string, number> = { auto: 13, tiny: 9, small: 11, normal: 13, large: 16, huge: 20 };
const SHAPE_SIZES: Record<string, number> = { auto: 5, tiny: 3, small: 4, normal: 6, large: 9, huge: 13 };
const SHAPES = new Set(['xcross', 'cross', 'triangleup', 'triangledown', 'flag', 'circle', 'arrowup', 'arrowdown', 'square', 'diamond']);

export function labelTextSize(size: unknown): number {
  if (finite(size)) return Math.max(1, size);
  return typeof size === 'string' && size in TEXT_SIZES ? TEXT_SIZES[size] : 13;
}

export function labelShapeSize(size: unknown): number {
  if (finite(size)) return Math.max(2, size / 2);
  return typeof size === 'string' && size in SHAPE_SIZES ? SHAPE_SIZES[size] : 5;
}

export function shape(ctx: CanvasRenderingContext2D, kind: string, x: number, y: number, r: number): void {
  ctx.beginPath();
  switch (kind) {
    case 'circle':
      ctx.arc(x, y, r, 0, Math.PI * 2);
      ctx.fill();
      return;
    case 'square':
      ctx.fillRect(x - r, y - r, 2 * r, 2 * r);
      return;
    case 'diamond':
      ctx.moveTo(x, y - r);
      ctx.lineTo(x + r, y);
      ctx.lineTo(x, y + r);
      ctx.lineTo(x - r, y);
      break;
    case 'triangleup':
    case 'arrowup':
      ctx.moveTo(x, y - r);
      ctx.lineTo(x + r, y + r);
      ctx.lineTo(x - r, y + r);
      break;
    case 'triangledown':
    case 'arrowdown':
      ctx.moveTo(x, y + r);
      ctx.lineTo(x + r, y - r);
      ctx.lineTo(x - r, y - r);
      break;
    case 'flag':
      ctx.moveTo(x - r, y + r);
      ctx.lineTo(x - r, y - r);
      ctx.lineTo(x + r, y - r / 2);
      ctx.lineTo(x - r, y);
      break;
    default: {
      // cross and xcross: strokes, not fills
      const d = kind === 'xcross' ? r * Math.SQRT1_2 : 0;
      ctx.lineWidth = 2;
      if (kind === 'xcross') {
        ctx.moveTo(x - d, y - d);
        ctx.lineTo(x + d, y + d);
        ctx.moveTo(x + d, y - d);
        ctx.lineTo(x - d, y + d);
      } else {
        ctx.moveTo(x - r, y);
        ctx.lineTo(x + r, y);
        ctx.moveTo(x, y - r);
        ctx.lineTo(x, y + r);
      }
      ctx.stroke();
      return;
    }
  }
  ctx.closePath();
  ctx.fill();
}

// Where the box of a label style sits relative to its point, and where the pointer is.
function boxOrigin(style: string, x: number, y: number, w: number, h: number): { left: number; top: number } {
  const pointer = 6;
  switch (style) {
    case 'label_up':
      return { left: x - w / 2, top: y + pointer };
    case 'label_left':
      return { left: x + pointer, top: y - h / 2 };
    case 'label_right':
      return { left: x - w - pointer, top: y - h / 2 };
    case 'label_lower_left':
      return { left: x + pointer, top: y - h - pointer };
    case 'label_lower_right':
      return { left: x - w - pointer, top: y - h - pointer };
    case 'label_upper_left':
      return { left: x + pointer, top: y + pointer };
    case 'label_upper_right':
      return { left: x - w - pointer, top: y + pointer };
    default:
      // label_down: the box above the point
      return { left: x - w / 2, top: y - h - pointer };
  }
}

export function paintLabels(labels: readonly LabelObject[], bars: readonly IndicatorBar[]) {
  const times = bars.map((b) => b.time);
  return (ctx: CanvasRenderingContext2D, p: Painter) => {
    const xOf = makeX(times, p, p.barSpacing ?? 6);
    for (const label of labels) {
      const x = xOf(label.x, label.xloc);
      if (x === null) continue;
      let y: number | null = null;
      if (label.yloc === 'abovebar' || label.yloc === 'belowbar') {
        const bar = label.xloc === 'bar_time' ? bars.find((b) => b.time === label.x) : bars[Math.round(label.x)];
        const at = bar ? p.y(label.yloc === 'abovebar' ? bar.high : bar.low) : null;
        y = at === null ? null : at + (label.yloc === 'abovebar' ? -4 : 4);
      } else if (finite(label.y)) {
        y = p.y(label.y);
      }
      if (y === null) continue;
      const style = label.style ?? 'label_down';
      const color = label.color ?? '#2962FF';
      const size = labelTextSize(label.size);
      const format = finite(label.format) ? label.format : 0;
      ctx.font = `${format & 2 ? 'italic ' : ''}${format & 1 ? 'bold ' : ''}${size}px ${label.font === 'monospace' ? 'monospace' : 'sans-serif'}`;
      const lines = (label.text ?? '').split('\n');
      const lineHeight = size * 1.2;
      const textWidth = Math.max(0, ...lines.map((l) => ctx.measureText(l).width));
      const textColor = label.textColor ?? '#FFFFFF';
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      const drawText = (cx: number, top: number) =>
        lines.forEach((line, i) => {
          ctx.fillText(line, cx, top + lineHeight * (i + 0.5));
        });
      if (SHAPES.has(style.replace('shape_', ''))) {
        const r = labelShapeSize(label.size);
        ctx.fillStyle = color;
        ctx.strokeStyle = color;
        shape(ctx, style.replace('shape_', ''), x, y, r);
        ctx.fillStyle = textColor;
        const below = style !== 'triangledown' && style !== 'arrowdown';
        drawText(x, below ? y + r + 2 : y - r - 2 - lineHeight * lines.length);
        continue;
      }
      if (style === 'none' || style === 'text_outline') {
        const top = y - (lineHeight * lines.length) / 2;
        if (style === 'text_outline') {
          ctx.lineWidth = 3;
          ctx.strokeStyle = color;
          lines.forEach((line, i) => ctx.strokeText(line, x, top + lineHeight * (i + 0.5)));
        }
        ctx.fillStyle = textColor;
        drawText(x, top);
        continue;
      }
      const w = textWidth + 8;
      const h = lineHeight * lines.length + 8;
      const { left, top } = boxOrigin(style, x, y, w, h);
      ctx.fillStyle = color;
      ctx.beginPath();
      ctx.roundRect(left, top, w, h, 3);
      ctx.fill();
      // The pointer: a triangle from the box's nearest edge to the point.
      ctx.beginPath();
      const cx = Math.min(Math.max(x, left + 3), left + w - 3);
      const cy = Math.min(Math.max(y, top + 3), top + h - 3);
      ctx.moveTo(x, y);
      if (Math.abs(cx - x) >= Math.abs(cy - y)) {
        ctx.lineTo(cx, cy - 4);
        ctx.lineTo(cx, cy + 4);
      } else {
        ctx.lineTo(cx - 4, cy);
        ctx.lineTo(cx + 4, cy);
      }
      ctx.closePath();
      ctx.fill();
      ctx.fillStyle = textColor;
      drawText(left + w / 2, top + 4);
    }
  };
}

// Arrow height in proportion to the value against the largest absolute value of the set.
export function arrowHeight(value: number, largest: number, min = 5, max = 100): number {
  if (!(largest > 0)) return min;
  return min + (max - min) * Math.min(1, Math.abs(value) / largest);
}

export function paintArrows(sets: readonly ArrowSet[], bars: readonly IndicatorBar[]) {
  const byTime = new Map(bars.map((b) => [b.time, b]));
  return (ctx: CanvasRenderingContext2D, p: Painter) => {
    const spacing = p.barSpacing ?? 6;
    const half = spacing / 2;
    for (const set of sets) {
      const largest = Math.max(0, ...set.points.map((pt) => (finite(pt.value) ? Math.abs(pt.value) : 0)));
      for (const pt of set.points) {
        if (!finite(pt.value) || pt.value === 0) continue;
        const x = p.x(pt.time);
        if (x === null) continue;
        const up = pt.value > 0;
        const height = arrowHeight(pt.value, largest, set.minHeight ?? 5, set.maxHeight ?? 100);
        let base: number | null;
        if (set.onBars) {
          const bar = byTime.get(pt.time);
          const edge = bar ? p.y(up ? bar.low : bar.high) : null;
          base = edge === null ? null : edge + (up ? spacing / 4 : -spacing / 4);
        } else {
          base = up ? p.height : 0;
        }
        if (base === null) continue;
        const tip = up ? base + (set.onBars ? height : -height) : base + (set.onBars ? -height : height);
        const color = (up ? pt.colorUp : pt.colorDown) ?? (up ? '#4CAF50' : '#F44336');
        ctx.fillStyle = color;
        ctx.strokeStyle = color;
        if (half < 4) {
          // Thin line arrows when bars are narrow.
          ctx.lineWidth = 1;
          ctx.beginPath();
          ctx.moveTo(x, base);
          ctx.lineTo(x, tip);
          ctx.stroke();
          continue;
        }
        const head = Math.min(half, Math.abs(tip - base) / 2);
        const dir = Math.sign(tip - base);
        ctx.beginPath();
        ctx.moveTo(x, tip);
        ctx.lineTo(x - half, tip - dir * head);
        ctx.lineTo(x - half / 2, tip - dir * head);
        ctx.lineTo(x - half / 2, base);
        ctx.lineTo(x + half / 2, base);
        ctx.lineTo(x + half / 2, tip - dir * head);
        ctx.lineTo(x + half, tip - dir * head);
        ctx.closePath();
        ctx.fill();
      }
    }
  };
}

export interface LayerMarker {
  time: number;
  location: string;
  shape: string;
  price?: number;
  color?: string;
  text?: string;
  textColor?: string;
  char?: string;
  size?: number;
}

const MARKER_SHAPES: Record<string, string> = {
  arrowUp: 'arrowup',
  arrowDown: 'arrowdown',
  circle: 'circle',
  square: 'square',
  xcross: 'xcross',
  cross: 'cross',
  triangleup: 'triangleup',
  triangledown: 'triangledown',
  flag: 'flag',
  diamond: 'diamond',
  labelup: 'triangleup',
  labeldown: 'triangledown',
};

// Markers the chart library cannot draw: other shapes, characters, own text colours, several
// text lines, and places at the pane's top or bottom.
export function paintMarkers(markers: readonly LayerMarker[], bars: readonly IndicatorBar[]) {
  const byTime = new Map(bars.map((b) => [b.time, b]));
  return (ctx: CanvasRenderingContext2D, p: Painter) => {
    for (const m of markers) {
      const x = p.x(m.time);
      if (x === null) continue;
      const r = 6 * (m.size ?? 1);
      const bar = byTime.get(m.time);
      let y: number | null = null;
      let below = true;
      if (m.location === 'absolute') y = finite(m.price) ? p.y(m.price) : null;
      else if (m.location === 'top') y = r + 2;
      else if (m.location === 'bottom') {
        y = p.height - r - 2;
        below = false;
      } else if (bar && m.location === 'abovebar') {
        const high = p.y(bar.high);
        y = high === null ? null : high - r - 4;
        below = false;
      } else if (bar && m.location === 'belowbar') {
        const low = p.y(bar.low);
        y = low === null ? null : low + r + 4;
      }
      if (y === null) continue;
      const color = m.color ?? '#2962FF';
      ctx.fillStyle = color;
      ctx.strokeStyle = color;
      if (m.char) {
        ctx.font = `${Math.round(2 * r)}px sans-serif`;
        ctx.textAlign = 'center';
        ctx.textBaseline = 'middle';
        ctx.fillText(m.char, x, y);
      } else {
        shape(ctx, MARKER_SHAPES[m.shape] ?? 'circle', x, y, r);
      }
      if (m.text) {
        const lines = m.text.split('\n');
        ctx.font = '11px sans-serif';
        ctx.fillStyle = m.textColor ?? color;
        ctx.textAlign = 'center';
        ctx.textBaseline = 'middle';
        const step = 13;
        const start = below ? y + r + 2 + step / 2 : y - r - 2 - step * (lines.length - 0.5);
        lines.forEach((line, i) => ctx.fillText(line, x, start + i * step));
      }
    }
  };
}
