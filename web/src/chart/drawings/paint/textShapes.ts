// Text notes and callouts: measured, wrapped text in a box or a balloon.
// ---- text and callout ----
import type { LibraryDrawing } from '../catalogue';
import type { Box } from '../hit';
import { type BuildContext, HOVER_FRAME, num, on, SELECT_FRAME, str, textLine, type TextStyle } from './common';
import type { Pt, Shape } from './shapes';
import { fontText, measureText, wrapLines } from './text';


export function buildText(d: LibraryDrawing, p: Pt[], ctx: BuildContext): { shapes: Shape[]; textBox: Box } {
  const s = d.style;
  const size = num(s.fontSize, 14);
  const color = str(s.color, '#ffffff');
  const ts: TextStyle = { size, bold: on(s.bold), italic: on(s.italic), color };
  const font = fontText(size, ctx.fontFamily, ts.bold, ts.italic);
  const raw = typeof d.text === 'string' ? d.text : '';
  const placeholder = raw === '';
  const lines = wrapLines(placeholder ? 'Add text' : raw, font, on(s.wordWrap) ? num(s.wordWrapWidth, 200) : null);
  const pad = size / 6;
  const textW = Math.max(0, ...lines.map((l) => measureText(l, font)));
  const w = textW + 2 * pad;
  const h = lines.length * size + 2 * pad;
  const { x, y } = p[0];
  const out: Shape[] = [];
  if (s.fillBackground === true) {
    const t = num(s.transparency, 75);
    out.push({ kind: 'rect', x, y, w, h, fill: str(s.backgroundColor, '#2962ff'), fillOpacity: Math.min(1, Math.max(0, (100 - t) / 100)) });
  }
  if (s.drawBorder === true) out.push({ kind: 'rect', x, y, w, h, stroke: str(s.borderColor, '#707070'), width: Math.max(1, Math.round(size / 12)) });
  lines.forEach((l, i) => {
    const t = textLine(x + pad, y + pad + i * size, l, ts, ctx.fontFamily, 'start', 'top');
    if (placeholder) t.opacity = 0.5;
    out.push(t);
  });
  if (ctx.selected || ctx.hovered) out.push({ kind: 'rect', x: x - 2, y: y - 2, w: w + 4, h: h + 4, stroke: ctx.selected ? SELECT_FRAME : HOVER_FRAME, width: 1 });
  return { shapes: out, textBox: { left: x, top: y, right: x + w, bottom: y + h } };
}

// The box outline with a wedge pointing at the target (on the side facing it).
export function balloonPoints(b: Box, target: Pt): Pt[] {
  const { left, top, right, bottom } = b;
  const corners: Pt[] = [
    { x: left, y: top },
    { x: right, y: top },
    { x: right, y: bottom },
    { x: left, y: bottom },
  ];
  if (target.x >= left && target.x <= right && target.y >= top && target.y <= bottom) return corners;
  const cx = (left + right) / 2;
  const cy = (top + bottom) / 2;
  const w = Math.max(1, right - left);
  const h = Math.max(1, bottom - top);
  const dx = (target.x - cx) / w;
  const dy = (target.y - cy) / h;
  const half = (len: number) => Math.min(10, len / 4);
  if (Math.abs(dy) >= Math.abs(dx)) {
    const hw = half(w);
    const bx = Math.min(right - hw, Math.max(left + hw, target.x));
    if (dy < 0) return [{ x: left, y: top }, { x: bx - hw, y: top }, target, { x: bx + hw, y: top }, { x: right, y: top }, corners[2], corners[3]];
    return [corners[0], corners[1], { x: right, y: bottom }, { x: bx + hw, y: bottom }, target, { x: bx - hw, y: bottom }, { x: left, y: bottom }];
  }
  const hh = half(h);
  const by = Math.min(bottom - hh, Math.max(top + hh, target.y));
  if (dx > 0) return [corners[0], { x: right, y: top }, { x: right, y: by - hh }, target, { x: right, y: by + hh }, { x: right, y: bottom }, corners[3]];
  return [corners[0], corners[1], corners[2], { x: left, y: bottom }, { x: left, y: by + hh }, target, { x: left, y: by - hh }];
}

export function buildCallout(d: LibraryDrawing, p: Pt[], ctx: BuildContext): { shapes: Shape[]; textBox?: Box } {
  const s = d.style;
  if (p.length < 2) return { shapes: [] };
  const size = num(s.fontSize, 14);
  const ts: TextStyle = { size, bold: on(s.bold), italic: on(s.italic), color: str(s.textColor, '#ffffff') };
  const font = fontText(size, ctx.fontFamily, ts.bold, ts.italic);
  const raw = typeof d.text === 'string' ? d.text : '';
  const placeholder = raw === '';
  const wrap = on(s.wordWrap) ? num(s.wordWrapWidth, 200) : null;
  const lines = wrapLines(placeholder ? 'Add text' : raw, font, wrap);
  const textW = wrap ?? Math.max(0, ...lines.map((l) => measureText(l, font)));
  const w = textW + 20;
  const h = lines.length * size + 20;
  const box: Box = { left: p[1].x - w / 2, top: p[1].y - h / 2, right: p[1].x + w / 2, bottom: p[1].y + h / 2 };
  const t = num(s.transparency, 50);
  const out: Shape[] = [
    {
      kind: 'polygon',
      points: balloonPoints(box, p[0]),
      fill: str(s.backgroundColor, '#0097a7'),
      fillOpacity: Math.min(1, Math.max(0, (100 - t) / 100)),
      stroke: str(s.borderColor, str(s.color, '#0097a7')),
      width: num(s.width, 1),
      join: 'round',
    },
  ];
  lines.forEach((l, i) => {
    const shape = textLine(box.left + 10, box.top + 10 + i * size, l, ts, ctx.fontFamily, 'start', 'top');
    if (placeholder) shape.opacity = 0.5;
    out.push(shape);
  });
  return { shapes: out, textBox: box };
}
