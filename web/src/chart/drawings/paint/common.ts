// What the shape builders share: the build context, value readers, line extension and arrow
// heads, and text labels (measured, aligned, rotated along a line).
import type { Box } from '../hit';
import type { ChartCoords } from './coords';
import { boxPolygon, dashOf, type Pt, type Shape, type ShapeList, type TextShape } from './shapes';
import { fontText, measureText } from './text';

export interface BuildContext {
  width: number;
  height: number;
  fontFamily: string;
  pipSize: number;
  coords: ChartCoords | null;
  selected: boolean;
  hovered: boolean;
  locked: boolean;
  // The canvas colour under handles.
  handleFill?: string;
}

export interface BuildResult {
  shapes: ShapeList;
  // The measured box of a text, callout or rectangle label, for hit tests.
  textBox?: Box;
}

export const HANDLE_STROKE = '#1e53e5';
export const HANDLE_FILL = '#131722';
export const SELECT_FRAME = '#2962ff';
export const HOVER_FRAME = 'rgba(41, 98, 255, 0.4)';
export const HOVER_FILL_BOOST = 0.06;

export const num = (v: unknown, fallback: number): number => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);
export const str = (v: unknown, fallback: string): string => (typeof v === 'string' && v !== '' ? v : fallback);
export const on = (v: unknown) => v === true;

// The extension length: beyond any pane diagonal.
export const extensionLength = (w: number, h: number) => 2 * (w + h);

export function extendLine(a: Pt, b: Pt, left: boolean, right: boolean, by: number): [Pt, Pt] {
  const len = Math.hypot(b.x - a.x, b.y - a.y);
  if (len === 0 || (!left && !right)) return [a, b];
  const ux = (b.x - a.x) / len;
  const uy = (b.y - a.y) / len;
  return [left ? { x: a.x - ux * by, y: a.y - uy * by } : a, right ? { x: b.x + ux * by, y: b.y + uy * by } : b];
}

// Two strokes meeting at the tip, 5 line widths back and 5 to either side.
export function arrowHead(tip: Pt, from: Pt, width: number, color: string): Shape | null {
  const len = Math.hypot(tip.x - from.x, tip.y - from.y);
  if (len === 0) return null;
  const ux = (tip.x - from.x) / len;
  const uy = (tip.y - from.y) / len;
  const k = 5 * width;
  const bx = tip.x - ux * k;
  const by = tip.y - uy * k;
  return {
    kind: 'polyline',
    points: [
      { x: bx - uy * k, y: by + ux * k },
      { x: tip.x, y: tip.y },
      { x: bx + uy * k, y: by - ux * k },
    ],
    stroke: color,
    width,
    join: 'round',
    cap: 'round',
  };
}

// ---- labels ----

export interface TextStyle {
  size: number;
  bold: boolean;
  italic: boolean;
  color: string;
}

export function textStyleOf(style: Record<string, unknown>, defaultSize: number): TextStyle {
  return {
    size: num(style.fontSize, defaultSize),
    bold: on(style.bold),
    italic: on(style.italic),
    color: str(style.textColor, str(style.color, '#ffffff')),
  };
}

export function textLine(x: number, y: number, text: string, ts: TextStyle, family: string, anchor: TextShape['anchor'], baseline: TextShape['baseline']): TextShape {
  return {
    kind: 'text',
    x,
    y,
    text,
    size: ts.size,
    family,
    anchor,
    baseline,
    weight: ts.bold ? 'bold' : 'normal',
    style: ts.italic ? 'italic' : 'normal',
    fill: ts.color,
  };
}

export interface LineLabel {
  shapes: Shape[];
  // The label's outline in pane pixels (cut out of the line when middle-aligned).
  outline: Pt[];
}

// Text laid along the segment a→b and rotated to its angle (kept upright).
export function lineLabel(
  a0: Pt,
  b0: Pt,
  text: string,
  style: Record<string, unknown>,
  defaults: { horz: string; vert: string; size: number },
  family: string,
): LineLabel | null {
  if (text === '') return null;
  let a = a0;
  let b = b0;
  if (b.x < a.x) [a, b] = [b, a];
  const ts = textStyleOf(style, defaults.size);
  const font = fontText(ts.size, family, ts.bold, ts.italic);
  const lines = text.split('\n');
  const pad = ts.size / 3;
  const lineH = ts.size;
  const textW = Math.max(...lines.map((l) => measureText(l, font)));
  const blockH = lines.length * lineH;
  const boxW = textW + 2 * pad;
  const boxH = blockH + 2 * pad;
  const horz = str(style.horzLabelsAlign, defaults.horz);
  const vert = str(style.vertLabelsAlign, defaults.vert);
  const angle = Math.atan2(b.y - a.y, b.x - a.x);
  const len = Math.hypot(b.x - a.x, b.y - a.y);
  // Along-line start of the box, in the rotated frame with a at 0.
  // Left- or right-aligned text starts or ends a third of the font size inside that end.
  let left: number;
  if (horz === 'left') left = ts.size / 3 - pad;
  else if (horz === 'right') left = len - ts.size / 3 + pad - boxW;
  else left = len / 2 - boxW / 2;
  const top = vert === 'top' ? 0 : vert === 'middle' ? -boxH / 2 : -boxH;
  const items: Shape[] = lines.map((l, i) => textLine(left + pad, top + pad + i * lineH, l, ts, family, 'start', 'top'));
  const cos = Math.cos(angle);
  const sin = Math.sin(angle);
  const toPane = (x: number, y: number): Pt => ({ x: a.x + x * cos - y * sin, y: a.y + x * sin + y * cos });
  const outline = [toPane(left, top), toPane(left + boxW, top), toPane(left + boxW, top + boxH), toPane(left, top + boxH)];
  return { shapes: [{ kind: 'group', items, translate: { x: a.x, y: a.y }, rotate: angle }], outline };
}

// A horizontal text block anchored at (x, y) with the given alignments; returns its box.
export function textBlock(
  x: number,
  y: number,
  lines: string[],
  ts: TextStyle,
  family: string,
  horz: 'left' | 'center' | 'right',
  vert: 'top' | 'middle' | 'bottom',
  lineH = ts.size,
): { shapes: TextShape[]; box: Box } {
  const font = fontText(ts.size, family, ts.bold, ts.italic);
  const w = Math.max(0, ...lines.map((l) => measureText(l, font)));
  const h = lines.length * lineH;
  const left = horz === 'left' ? x : horz === 'right' ? x - w : x - w / 2;
  const top = vert === 'top' ? y : vert === 'bottom' ? y - h : y - h / 2;
  const anchor = horz === 'left' ? 'start' : horz === 'right' ? 'end' : 'middle';
  const shapes = lines.map((l, i) => textLine(x, top + i * lineH, l, ts, family, anchor, 'top'));
  return { shapes, box: { left, top, right: left + w, bottom: top + h } };
}

export const boxOutline = (b: Box, pad = 0): Pt[] => boxPolygon(b.left - pad, b.top - pad, b.right - b.left + 2 * pad, b.bottom - b.top + 2 * pad);

export const horzOf = (v: unknown, fallback: 'left' | 'center' | 'right'): 'left' | 'center' | 'right' =>
  v === 'left' || v === 'center' || v === 'right' ? v : fallback;
export const vertOf = (v: unknown, fallback: 'top' | 'middle' | 'bottom'): 'top' | 'middle' | 'bottom' =>
  v === 'top' || v === 'middle' || v === 'bottom' ? v : fallback;

export function lineStroke(style: Record<string, unknown>) {
  const width = num(style.width, 1);
  const dash = dashOf(style.lineStyle);
  return { stroke: str(style.color, '#ffffff'), width, dash, cap: dash ? ('butt' as const) : ('round' as const) };
}

let clipSeq = 0;
export const clipName = (id: string) => `${id}#${(clipSeq = (clipSeq + 1) % 1_000_000)}`;
