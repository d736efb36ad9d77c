// Statistics of the line tools (the info box) and the range tools (boxes, middle lines, arrow
// heads and their label of changes, bars, spans and volume).
import type { LibraryDrawing } from '../catalogue';
import { angleRow, areaFill, dateRangeRow, lineBarsRow, linePriceRow, priceRangeRow, volumeText } from '../figures';
import { type Box, boxOf } from '../hit';
import { arrowHead, boxOutline, type BuildContext, clipName, num, on, str, textBlock, type TextStyle } from './common';
import { boxPolygon, type Pt, type Shape } from './shapes';
import { fontText, measureText } from './text';

export function statsBox(d: LibraryDrawing, p: Pt[], ctx: BuildContext): Shape[] {
  const s = d.style;
  const show = on(s.showStats) || ctx.selected || ctx.hovered;
  if (!show || p.length < 2) return [];
  const [a, b] = p;
  const [ta, tb] = [d.points[0], d.points[1]];
  const rows: { icon: 'price' | 'bars' | 'angle'; text: string }[] = [];
  const priceFlags = { showPriceRange: on(s.showPriceRange), showPercentPriceRange: on(s.showPercentPriceRange), showPipsPriceRange: on(s.showPipsPriceRange) };
  if (priceFlags.showPriceRange || priceFlags.showPercentPriceRange || priceFlags.showPipsPriceRange) {
    rows.push({ icon: 'price', text: linePriceRow(ta.price, tb.price, ctx.pipSize, priceFlags) });
  }
  if (on(s.showBarsRange) || on(s.showDateTimeRange) || on(s.showDistance)) {
    const bars = ctx.coords ? ctx.coords.timeToBarIndex(tb.time) - ctx.coords.timeToBarIndex(ta.time) : 0;
    const text = lineBarsRow(bars, (tb.time - ta.time) * 1000, Math.hypot(b.x - a.x, b.y - a.y), {
      showBarsRange: on(s.showBarsRange),
      showDateTimeRange: on(s.showDateTimeRange),
      showDistance: on(s.showDistance),
    });
    if (text !== '') rows.push({ icon: 'bars', text });
  }
  if (on(s.showAngle)) rows.push({ icon: 'angle', text: angleRow(b.x - a.x, b.y - a.y) });
  if (rows.length === 0) return [];
  const pos = num(s.statsPosition, d.kind === 'info-line' ? 1 : 2);
  const font = fontText(12, ctx.fontFamily);
  const textW = Math.max(...rows.map((r) => measureText(r.text, font)));
  let w = 12 * 2 + 18 + 8 + textW;
  w = Math.ceil(w / 2) * 2;
  const h = 12 * 2 + rows.length * 18 + (rows.length - 1) * 8;
  const point = pos === 0 ? a : pos === 2 ? b : { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 };
  const [l, r] = a.x <= b.x ? [a, b] : [b, a];
  const descends = r.y > l.y;
  let x = point.x + 12;
  let y = descends ? point.y - h : point.y;
  if (pos === 3) {
    const crosses = segmentMeetsBox(a, b, { left: 0, top: 0, right: ctx.width, bottom: ctx.height });
    if (!crosses) return [];
    x = Math.min(Math.max(0, x), Math.max(0, ctx.width - w));
    y = Math.min(Math.max(0, y), Math.max(0, ctx.height - h));
  }
  const items: Shape[] = [{ kind: 'rect', x, y, w, h, radius: 4, fill: '#464646', fillOpacity: 230 / 255 }];
  rows.forEach((row, i) => {
    const top = y + 12 + i * 26;
    items.push(...statsIcon(row.icon, x + 12, top));
    items.push({ kind: 'text', x: x + 12 + 18 + 8, y: top + 9, text: row.text, size: 12, family: ctx.fontFamily, anchor: 'start', baseline: 'middle', fill: '#ffffff' });
  });
  return items;
}

function statsIcon(icon: 'price' | 'bars' | 'angle', x: number, y: number): Shape[] {
  const c = '#ffffff';
  if (icon === 'price') {
    return [
      { kind: 'line', a: { x: x + 9, y: y + 2 }, b: { x: x + 9, y: y + 16 }, stroke: c, width: 1 },
      { kind: 'polyline', points: [{ x: x + 5, y: y + 6 }, { x: x + 9, y: y + 2 }, { x: x + 13, y: y + 6 }], stroke: c, width: 1 },
      { kind: 'polyline', points: [{ x: x + 5, y: y + 12 }, { x: x + 9, y: y + 16 }, { x: x + 13, y: y + 12 }], stroke: c, width: 1 },
    ];
  }
  if (icon === 'bars') {
    return [
      { kind: 'line', a: { x: x + 2, y: y + 9 }, b: { x: x + 16, y: y + 9 }, stroke: c, width: 1 },
      { kind: 'polyline', points: [{ x: x + 6, y: y + 5 }, { x: x + 2, y: y + 9 }, { x: x + 6, y: y + 13 }], stroke: c, width: 1 },
      { kind: 'polyline', points: [{ x: x + 12, y: y + 5 }, { x: x + 16, y: y + 9 }, { x: x + 12, y: y + 13 }], stroke: c, width: 1 },
    ];
  }
  return [{ kind: 'polyline', points: [{ x: x + 15, y: y + 3 }, { x: x + 3, y: y + 15 }, { x: x + 16, y: y + 15 }], stroke: c, width: 1 }];
}

function segmentMeetsBox(a: Pt, b: Pt, box: Box): boolean {
  const inside = (p: Pt) => p.x >= box.left && p.x <= box.right && p.y >= box.top && p.y <= box.bottom;
  if (inside(a) || inside(b)) return true;
  const corners = boxPolygon(box.left, box.top, box.right - box.left, box.bottom - box.top);
  for (let i = 0; i < 4; i += 1) if (segmentsCross(a, b, corners[i], corners[(i + 1) % 4])) return true;
  return false;
}

function segmentsCross(p: Pt, q: Pt, r: Pt, s: Pt): boolean {
  const cross = (o: Pt, u: Pt, v: Pt) => (u.x - o.x) * (v.y - o.y) - (u.y - o.y) * (v.x - o.x);
  const d1 = cross(r, s, p);
  const d2 = cross(r, s, q);
  const d3 = cross(p, q, r);
  const d4 = cross(p, q, s);
  return d1 * d2 <= 0 && d3 * d4 <= 0;
}

// ---- range tools ----

function rangeRows(d: LibraryDrawing, ctx: BuildContext): string[] {
  const s = d.style;
  const [P, Q] = d.points;
  const rows: string[] = [];
  if (d.kind !== 'date-range') {
    const row = priceRangeRow(P.price, Q.price, ctx.pipSize, {
      showPriceRange: s.showPriceRange !== false,
      showPercentPriceRange: s.showPercentPriceRange !== false,
      showPipsPriceRange: s.showPipsPriceRange !== false,
    });
    if (row !== '') rows.push(row);
  }
  if (d.kind !== 'price-range') {
    const bars = ctx.coords ? ctx.coords.timeToBarIndex(Q.time) - ctx.coords.timeToBarIndex(P.time) : 0;
    const row = dateRangeRow(bars, (Q.time - P.time) * 1000, { showBarsRange: s.showBarsRange !== false, showDateTimeRange: s.showDateTimeRange !== false });
    if (row !== '') rows.push(row);
  }
  if (on(s.showVolume) && ctx.coords) {
    const [from, to] = P.time <= Q.time ? [P.time, Q.time] : [Q.time, P.time];
    let sum = 0;
    let any = false;
    for (const bar of ctx.coords.bars) {
      if (bar.time < from || bar.time > to || bar.volume === undefined) continue;
      sum += bar.volume;
      any = true;
    }
    if (any) rows.push(`Vol ${volumeText(sum)}`);
  }
  return rows;
}

export function buildRange(d: LibraryDrawing, p: Pt[], ctx: BuildContext): Shape[] {
  const s = d.style;
  const [P, Q] = p;
  const b = boxOf([P, Q]);
  const color = str(s.color, '#2962ff');
  const width = num(s.width, 1);
  const fill = areaFill(d.kind, s);
  const out: Shape[] = [];
  const midX = (b.left + b.right) / 2;
  const midY = (b.top + b.bottom) / 2;
  const boxW = b.right - b.left;
  const boxH = b.bottom - b.top;
  // The custom text in the middle, cutting the middle lines.
  const custom = typeof s.text === 'string' ? s.text : '';
  let clip: string | undefined;
  let customShapes: Shape[] = [];
  if (custom !== '') {
    const ts: TextStyle = { size: num(s.customTextSize, 12), bold: false, italic: false, color: str(s.customTextColor, '#2962ff') };
    const block = textBlock(midX, midY, custom.split('\n'), ts, ctx.fontFamily, 'center', 'middle');
    customShapes = block.shapes;
    clip = clipName(d.id);
    out.push({ kind: 'clip', name: clip, polygons: [boxOutline(block.box, 2)] });
  }
  if (fill) out.push({ kind: 'rect', x: b.left, y: b.top, w: boxW, h: boxH, fill: fill.color, fillOpacity: fill.opacity });
  if (d.kind === 'price-range') {
    const l = on(s.extendLeft) ? 0 : b.left;
    const r = on(s.extendRight) ? ctx.width : b.right;
    out.push({ kind: 'line', a: { x: l, y: P.y }, b: { x: r, y: P.y }, stroke: color, width });
    out.push({ kind: 'line', a: { x: l, y: Q.y }, b: { x: r, y: Q.y }, stroke: color, width });
    out.push({ kind: 'line', a: { x: midX, y: P.y }, b: { x: midX, y: Q.y }, stroke: color, width, clip });
    if (boxH >= 15 * width) {
      const h = arrowHead({ x: midX, y: Q.y }, { x: midX, y: P.y }, width, color);
      if (h) out.push(h);
    }
  } else if (d.kind === 'date-range') {
    const t = on(s.extendTop) ? 0 : b.top;
    const bt = on(s.extendBottom) ? ctx.height : b.bottom;
    out.push({ kind: 'line', a: { x: P.x, y: t }, b: { x: P.x, y: bt }, stroke: color, width });
    out.push({ kind: 'line', a: { x: Q.x, y: t }, b: { x: Q.x, y: bt }, stroke: color, width });
    out.push({ kind: 'line', a: { x: P.x, y: midY }, b: { x: Q.x, y: midY }, stroke: color, width, clip });
    if (boxW >= 15 * width) {
      const h = arrowHead({ x: Q.x, y: midY }, { x: P.x, y: midY }, width, color);
      if (h) out.push(h);
    }
  } else {
    const border = s.drawBorder === true;
    const bw = num(s.borderWidth, 1);
    if (border) out.push({ kind: 'rect', x: b.left, y: b.top, w: boxW, h: boxH, stroke: str(s.borderColor, color), width: bw });
    const inset = border ? bw / 2 : 0;
    const hx0 = P.x <= Q.x ? b.left + inset : b.right - inset;
    const hx1 = P.x <= Q.x ? b.right - inset : b.left + inset;
    const vy0 = P.y <= Q.y ? b.top + inset : b.bottom - inset;
    const vy1 = P.y <= Q.y ? b.bottom - inset : b.top + inset;
    out.push({ kind: 'line', a: { x: hx0, y: midY }, b: { x: hx1, y: midY }, stroke: color, width, clip });
    out.push({ kind: 'line', a: { x: midX, y: vy0 }, b: { x: midX, y: vy1 }, stroke: color, width, clip });
    if (boxW >= 25 * width) {
      const h = arrowHead({ x: hx1, y: midY }, { x: hx0, y: midY }, width, color);
      if (h) out.push(h);
    }
    if (boxH >= 25 * width) {
      const h = arrowHead({ x: midX, y: vy1 }, { x: midX, y: vy0 }, width, color);
      if (h) out.push(h);
    }
  }
  out.push(...customShapes);
  out.push(...rangeLabel(d, b, P, Q, ctx));
  return out;
}

function rangeLabel(d: LibraryDrawing, b: Box, P: Pt, Q: Pt, ctx: BuildContext): Shape[] {
  const rows = rangeRows(d, ctx);
  if (rows.length === 0) return [];
  const s = d.style;
  const size = num(s.fontSize, 12);
  const font = fontText(size, ctx.fontFamily);
  const padX = 0.4 * size + size / 3;
  const padY = 0.2 * size + size / 3;
  const w = Math.max(...rows.map((r) => measureText(r, font))) + 2 * padX;
  const h = rows.length * size + (rows.length - 1) * 8 + 2 * padY;
  const cx = (b.left + b.right) / 2;
  const below = Q.y >= P.y;
  const belowY = b.bottom + 10 + h / 2;
  const aboveY = b.top - 10 - h / 2;
  let cy = below ? belowY : aboveY;
  if (below && cy + h / 2 > ctx.height) cy = aboveY;
  else if (!below && cy - h / 2 < 0) cy = belowY;
  const x = cx - w / 2;
  const y = cy - h / 2;
  const out: Shape[] = [];
  if (s.fillLabelBackground !== false) {
    out.push({
      kind: 'rect',
      x,
      y,
      w,
      h,
      radius: 4,
      fill: str(s.labelBackgroundColor, '#2e2e2e'),
      shadow: { x: 0, y: 1, blur: 4, color: 'rgba(0,0,0,0.4)' },
    });
  }
  rows.forEach((row, i) => {
    out.push({ kind: 'text', x: cx, y: y + padY + i * (size + 8), text: row, size, family: ctx.fontFamily, anchor: 'middle', baseline: 'top', fill: str(s.textColor, '#ffffff') });
  });
  return out;
}
