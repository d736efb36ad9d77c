// The long and short position tools on the pane: two zones, three lines, three labels, handles,
// and their price-axis labels.
import { paletteOf, type ThemeMode } from '../../theme';
import type { Drawing } from '../document';
import { positionHandles, positionLabels, type PositionPixels, type PositionSide, positionStats } from '../positions';
import { HANDLE_STROKE, lockMarker } from './builders';
import { dashOf, type Shape } from './shapes';
import { fontText, measureText } from './text';

export interface PositionDisplayContext {
  digits: number;
  pipSize: number;
  theme: ThemeMode;
}

export const DEFAULT_POSITION_DISPLAY: PositionDisplayContext = { digits: 5, pipSize: 0, theme: 'dark' };

export interface PositionPaintState {
  display: PositionDisplayContext;
  fontFamily: string;
  selected: boolean;
  hovered: boolean;
  locked: boolean;
}

const HOVER_FILL_BOOST = 0.06;
const ENTRY_AXIS_COLOR = '#787b86';

const num = (v: unknown, fallback: number) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);
const str = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);
const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

export const positionSide = (d: Drawing): PositionSide => (d.kind === 'shortPosition' ? 'short' : 'long');

export function positionColors(d: Drawing, theme: ThemeMode): { entry: string; target: string; stop: string } {
  const palette = paletteOf(theme);
  const s = d.style;
  return {
    entry: str(s.color) ?? '#808080',
    target: str(s.targetColor) ?? str(s.tpFillColor) ?? palette.candle.up,
    stop: str(s.stopColor) ?? str(s.slFillColor) ?? palette.candle.down,
  };
}

export interface PositionLabelBox {
  text: string;
  x: number;
  y: number;
  w: number;
  h: number;
}

// Where the three labels go; exported for tests of the narrow-box rule.
export function positionLabelBoxes(
  d: Drawing,
  px: PositionPixels,
  display: PositionDisplayContext,
  fontFamily: string,
): { target: PositionLabelBox; stop: PositionLabelBox; ratio: PositionLabelBox; narrow: boolean } {
  const size = clamp(num(d.style.fontSize, 12), 8, 72);
  const font = fontText(size, fontFamily);
  const texts = positionLabels(positionStats(positionSide(d), d.anchors, display.pipSize), display.digits);
  const h = size + (size * 2) / 3;
  const box = (text: string) => ({ text, w: measureText(text, font) + 8, h });
  const t = box(texts.target);
  const s = box(texts.stop);
  const r = box(texts.ratio);
  const cx = (px.x0 + px.x1) / 2;
  const widest = Math.max(t.w, s.w, r.w);
  const narrow = px.x1 - px.x0 < widest + 22;
  const out = narrow ? 14 : 0;
  const gap = 2;
  // Beyond its line, on the far side from the entry.
  const beyond = (lineY: number, b: { w: number; h: number }) => (lineY <= px.entry ? lineY - gap - out - b.h : lineY + gap + out);
  const ratioY = narrow ? (px.stop >= px.entry ? px.entry + r.h / 2 + 14 : px.entry - r.h / 2 - 14) : px.entry;
  return {
    target: { ...t, x: cx - t.w / 2, y: beyond(px.target, t) },
    stop: { ...s, x: cx - s.w / 2, y: beyond(px.stop, s) },
    ratio: { ...r, x: cx - r.w / 2, y: ratioY - r.h / 2 },
    narrow,
  };
}

export function buildPositionShapes(d: Drawing, px: PositionPixels, st: PositionPaintState): Shape[] {
  const s = d.style;
  const colors = positionColors(d, st.display.theme);
  const opacity = clamp(num(s.fillOpacity, 0.2), 0, 1) + (st.hovered ? HOVER_FILL_BOOST : 0);
  const fillOpacity = Math.min(1, opacity);
  const width = clamp(num(s.lineWidth, 1), 1, 4);
  const dash = dashOf(s.lineStyle);
  const x0 = px.x0;
  const w = Math.max(0, px.x1 - px.x0);
  const out: Shape[] = [
    { kind: 'rect', x: x0, y: Math.min(px.entry, px.target), w, h: Math.abs(px.target - px.entry), fill: colors.target, fillOpacity },
    { kind: 'rect', x: x0, y: Math.min(px.entry, px.stop), w, h: Math.abs(px.stop - px.entry), fill: colors.stop, fillOpacity },
    { kind: 'line', a: { x: x0, y: px.entry }, b: { x: x0 + w, y: px.entry }, stroke: colors.entry, width, dash },
    { kind: 'line', a: { x: x0, y: px.target }, b: { x: x0 + w, y: px.target }, stroke: colors.target, width, dash },
    { kind: 'line', a: { x: x0, y: px.stop }, b: { x: x0 + w, y: px.stop }, stroke: colors.stop, width, dash },
  ];
  const size = clamp(num(s.fontSize, 12), 8, 72);
  const textColor = str(s.textColor) ?? '#ffffff';
  const boxes = positionLabelBoxes(d, px, st.display, st.fontFamily);
  const label = (b: PositionLabelBox, fill: string, outline: boolean) => {
    out.push({ kind: 'rect', x: b.x, y: b.y, w: b.w, h: b.h, radius: 4, fill, stroke: outline ? '#ffffff' : undefined, width: outline ? 1 : undefined });
    out.push({ kind: 'text', x: b.x + b.w / 2, y: b.y + b.h / 2, text: b.text, size, family: st.fontFamily, anchor: 'middle', baseline: 'middle', fill: textColor });
  };
  label(boxes.target, colors.target, false);
  label(boxes.stop, colors.stop, false);
  label(boxes.ratio, colors.entry, true);
  if (st.selected) {
    const handles = positionHandles(px);
    if (st.locked) out.push(...handles.map((p) => lockMarker(p, colors.entry)));
    else out.push({ kind: 'anchors', points: handles, squares: [1, 2, 3], fill: paletteOf(st.display.theme).canvas.bg, stroke: HANDLE_STROKE });
  }
  return out;
}

export interface PriceLabel {
  price: number;
  text: string;
  back: string;
  textColor: string;
}

// Entry, target and stop on the price axis, unless the drawing turns them off.
export function positionPriceLabels(d: Drawing, display: PositionDisplayContext, format: ((price: number) => string) | null): PriceLabel[] {
  if (d.style.showPriceLabels === false || d.anchors.length < 3) return [];
  const colors = positionColors(d, display.theme);
  const digits = clamp(Math.trunc(num(display.digits, 5)), 0, 12);
  const text = (p: number) => {
    if (format) {
      try {
        return format(p);
      } catch {
        // fall back to the display digits
      }
    }
    return p.toFixed(digits);
  };
  const [e, t, s] = d.anchors;
  return [
    { price: e.price, text: text(e.price), back: ENTRY_AXIS_COLOR, textColor: '#ffffff' },
    { price: t.price, text: text(t.price), back: colors.target, textColor: '#ffffff' },
    { price: s.price, text: text(s.price), back: colors.stop, textColor: '#ffffff' },
  ];
}
