// The drawing library's builders: one library drawing with its projected points becomes a shape
// list (lines, fills, labels, statistics, handles). Pure geometry; the painter draws the list.
import type { LibraryDrawing, LibraryKind } from '../catalogue';
import { coreStyle, type Drawing } from '../document';
import { areaFill, smoothFreehand } from '../figures';
import { type Box, boxOf, channelGeometry, handlePoints, type PixelDrawing } from '../hit';
import {
  arrowHead,
  boxOutline,
  type BuildContext,
  type BuildResult,
  clipName,
  extendLine,
  extensionLength,
  HANDLE_FILL,
  HANDLE_STROKE,
  HOVER_FILL_BOOST,
  horzOf,
  type LineLabel,
  lineLabel,
  lineStroke,
  num,
  on,
  str,
  textBlock,
  textLine,
  textStyleOf,
  vertOf,
} from './common';
import { buildFib } from './fib';
import { dashOf, type Pt, type Shape, type ShapeList } from './shapes';
import { buildRange, statsBox } from './stats';
import { fontText, measureText, wrapLines } from './text';
import { buildCallout, buildText } from './textShapes';

export { type BuildContext, type BuildResult, extendLine, extensionLength, HANDLE_FILL, HANDLE_STROKE } from './common';

// ---- handles and lock markers ----

const SQUARE_HANDLES: Partial<Record<string, readonly number[]>> = {
  rectangle: [4, 5, 6, 7],
  ellipse: [4, 5, 6, 7],
  parallelChannel: [4, 5],
  horizontal: [0],
  vertical: [0],
};

export function squareHandleIndices(kind: string): readonly number[] {
  return SQUARE_HANDLES[kind] ?? [];
}

// A white disc outlined in the drawing's colour with a small padlock.
export function lockMarker(p: Pt, color: string): Shape {
  const arc: Pt[] = [];
  for (let i = 0; i <= 8; i += 1) {
    const a = Math.PI + (i / 8) * Math.PI;
    arc.push({ x: p.x + 2.5 * Math.cos(a), y: p.y - 1 + 2.5 * Math.sin(a) });
  }
  return {
    kind: 'group',
    items: [
      { kind: 'circle', x: p.x, y: p.y, r: 9, fill: '#ffffff', stroke: color, width: 1.5 },
      { kind: 'polyline', points: arc, stroke: color, width: 1.2 },
      { kind: 'rect', x: p.x - 3.5, y: p.y - 1, w: 7, h: 5, radius: 1, fill: color },
    ],
  };
}

// Handles of a selected drawing, or lock markers at its points when it is locked.
function handleShapes(kindForHandles: PixelDrawing['kind'], points: Pt[], style: Record<string, unknown>, ctx: BuildContext, textBox: Box | undefined): Shape[] {
  if (!ctx.selected) return [];
  const color = str(style.color, '#ffffff');
  if (ctx.locked) return points.map((p) => lockMarker(p, color));
  const hp = handlePoints({ kind: kindForHandles, points, style, selected: true, textBox }, { width: ctx.width, height: ctx.height });
  const squares = squareHandleIndices(kindForHandles);
  const shown: Pt[] = [];
  const shownSquares: number[] = [];
  hp.forEach((p, i) => {
    if (!p) return;
    if (squares.includes(i)) shownSquares.push(shown.length);
    shown.push(p);
  });
  if (shown.length === 0) return [];
  return [{ kind: 'anchors', points: shown, squares: shownSquares, fill: ctx.handleFill ?? HANDLE_FILL, stroke: HANDLE_STROKE }];
}

// ---- line tools ----

const LINE_KINDS: ReadonlySet<LibraryKind> = new Set(['trend-line', 'ray', 'extended-line', 'arrow', 'info-line']);

function buildLineTool(d: LibraryDrawing, p: Pt[], ctx: BuildContext): Shape[] {
  const s = d.style;
  const ln = lineStroke(s);
  const E = extensionLength(ctx.width, ctx.height);
  const extend = d.kind !== 'info-line';
  const [ea, eb] = extendLine(p[0], p[1], extend && on(s.extendLeft), extend && on(s.extendRight), E);
  const out: Shape[] = [];
  const text = typeof s.text === 'string' ? s.text : '';
  const label = lineLabel(p[0], p[1], text, s, { horz: 'center', vert: 'bottom', size: 14 }, ctx.fontFamily);
  let clip: string | undefined;
  if (label && str(s.vertLabelsAlign, 'bottom') === 'middle') {
    clip = clipName(d.id);
    out.push({ kind: 'clip', name: clip, polygons: [label.outline] });
  }
  // The info line always has round caps; the others only when solid.
  out.push({ kind: 'line', a: ea, b: eb, ...ln, cap: d.kind === 'info-line' ? 'round' : ln.cap, clip });
  if (num(s.leftEnd, 0) === 1) {
    const h = arrowHead(p[0], p[1], ln.width, ln.stroke);
    if (h) out.push(h);
  }
  if (num(s.rightEnd, 0) === 1) {
    const h = arrowHead(p[1], p[0], ln.width, ln.stroke);
    if (h) out.push(h);
  }
  if (label) out.push(...label.shapes);
  out.push(...statsBox(d, p, ctx));
  return out;
}

// ---- horizontal, vertical, cross ----

function buildHorizontal(d: LibraryDrawing, p: Pt[], ctx: BuildContext, ray: boolean): Shape[] {
  const s = d.style;
  const ln = lineStroke(s);
  const y = p[0].y;
  const x0 = ray ? p[0].x : 0;
  const out: Shape[] = [];
  const text = typeof s.text === 'string' ? s.text : '';
  let clip: string | undefined;
  if (text !== '') {
    const ts = textStyleOf(s, 12);
    const horz = horzOf(s.horzLabelsAlign, ray ? 'center' : 'center');
    const vert = vertOf(s.vertLabelsAlign, ray ? 'top' : 'middle');
    const font = fontText(ts.size, ctx.fontFamily, ts.bold, ts.italic);
    const lines = text.split('\n');
    const tw = Math.max(...lines.map((l) => measureText(l, font)));
    let x: number;
    if (!ray) x = horz === 'left' ? 3 : horz === 'right' ? ctx.width - 3 : ctx.width / 2;
    else {
      x = horz === 'left' ? x0 + 3 : horz === 'right' ? ctx.width - 3 : (x0 + ctx.width) / 2;
      // Right-aligned text that would start left of the anchor is pushed right of it.
      if (horz === 'right' && x - tw < x0) x = x0 + 3 + tw;
    }
    const pad = ts.size / 3;
    const ty = vert === 'top' ? y + pad : vert === 'bottom' ? y - pad : y;
    // "top": the block's top sits below the line; "bottom": its bottom above it.
    const block = textBlock(x, ty, lines, ts, ctx.fontFamily, horz, vert === 'top' ? 'top' : vert === 'bottom' ? 'bottom' : 'middle');
    if (vert === 'middle') {
      clip = clipName(d.id);
      out.push({ kind: 'clip', name: clip, polygons: [boxOutline(block.box, pad)] });
    }
    out.push({ kind: 'line', a: { x: x0, y }, b: { x: ctx.width, y }, ...ln, cap: 'butt', clip });
    out.push(...block.shapes);
    return out;
  }
  out.push({ kind: 'line', a: { x: x0, y }, b: { x: ctx.width, y }, ...ln, cap: 'butt' });
  return out;
}

function buildVertical(d: LibraryDrawing, p: Pt[], ctx: BuildContext): Shape[] {
  const s = d.style;
  const ln = lineStroke(s);
  const x = p[0].x;
  const text = typeof s.text === 'string' ? s.text : '';
  const out: Shape[] = [];
  if (text === '') {
    out.push({ kind: 'line', a: { x, y: 0 }, b: { x, y: ctx.height }, ...ln, cap: 'butt' });
    return out;
  }
  let label: LineLabel | null;
  if (s.textOrientation === 'horizontal') {
    const ts = textStyleOf(s, 14);
    const vert = vertOf(s.vertLabelsAlign, 'middle');
    const y = vert === 'top' ? 3 : vert === 'bottom' ? ctx.height - 3 : ctx.height / 2;
    const block = textBlock(x, y, text.split('\n'), ts, ctx.fontFamily, 'center', vert);
    label = { shapes: block.shapes, outline: boxOutline(block.box, ts.size / 3) };
  } else {
    // Reads upward along the line, from the bottom edge.
    label = lineLabelUpward(x, ctx.height, text, s, ctx.fontFamily);
  }
  let clip: string | undefined;
  if (label) {
    clip = clipName(d.id);
    out.push({ kind: 'clip', name: clip, polygons: [label.outline] });
  }
  out.push({ kind: 'line', a: { x, y: 0 }, b: { x, y: ctx.height }, ...ln, cap: 'butt', clip });
  if (label) out.push(...label.shapes);
  return out;
}

function lineLabelUpward(x: number, h: number, text: string, s: Record<string, unknown>, family: string): LineLabel | null {
  const ts = textStyleOf(s, 14);
  const font = fontText(ts.size, family, ts.bold, ts.italic);
  const lines = text.split('\n');
  const pad = ts.size / 3;
  const w = Math.max(...lines.map((l) => measureText(l, font))) + 2 * pad;
  const bh = lines.length * ts.size + 2 * pad;
  const horz = str(s.horzLabelsAlign, 'center');
  const along = horz === 'left' ? pad : horz === 'right' ? h - pad - w : h / 2 - w / 2;
  const top = -bh / 2;
  const items: Shape[] = lines.map((l, i) => textLine(along + pad, top + pad + i * ts.size, l, ts, family, 'start', 'top'));
  const toPane = (u: number, v: number): Pt => ({ x: x + v, y: h - u });
  const outline = [toPane(along, top), toPane(along + w, top), toPane(along + w, top + bh), toPane(along, top + bh)];
  return { shapes: [{ kind: 'group', items, translate: { x, y: h }, rotate: -Math.PI / 2 }], outline };
}

function buildCross(d: LibraryDrawing, p: Pt[], ctx: BuildContext): Shape[] {
  const ln = lineStroke(d.style);
  return [
    { kind: 'line', a: { x: 0, y: p[0].y }, b: { x: ctx.width, y: p[0].y }, ...ln, cap: 'butt' },
    { kind: 'line', a: { x: p[0].x, y: 0 }, b: { x: p[0].x, y: ctx.height }, ...ln, cap: 'butt' },
  ];
}

// ---- channel ----

function buildChannel(d: LibraryDrawing, p: Pt[], ctx: BuildContext): Shape[] {
  if (p.length < 3) return buildLineTool({ ...d, kind: 'trend-line' }, p, ctx);
  const s = d.style;
  const E = extensionLength(ctx.width, ctx.height);
  const geo = channelGeometry(p, s);
  const fill = areaFill('parallel-channel', s);
  const out: Shape[] = [];
  const lines = geo.levels.map(({ level, a, b }) => ({ level, seg: extendLine(a, b, on(s.extendLeft), on(s.extendRight), E) }));
  if (fill) {
    for (let i = 0; i + 1 < geo.levels.length; i += 1) {
      const lo = geo.levels[i];
      const hi = geo.levels[i + 1];
      out.push({ kind: 'polygon', points: [lo.a, lo.b, hi.b, hi.a], fill: fill.color, fillOpacity: fill.opacity });
    }
  }
  const text = typeof s.text === 'string' ? s.text : '';
  let label: LineLabel | null = null;
  if (text !== '' && geo.levels.length > 0) {
    const vert = str(s.vertLabelsAlign, 'bottom');
    const first = geo.levels[0];
    const last = geo.levels[geo.levels.length - 1];
    const midY = (l: typeof first) => (l.a.y + l.b.y) / 2;
    const upper = midY(first) <= midY(last) ? first : last;
    const lower = upper === first ? last : first;
    let a: Pt;
    let b: Pt;
    if (vert === 'middle') {
      a = { x: (first.a.x + last.a.x) / 2, y: (first.a.y + last.a.y) / 2 };
      b = { x: (first.b.x + last.b.x) / 2, y: (first.b.y + last.b.y) / 2 };
    } else {
      const l = vert === 'top' ? lower : upper;
      a = l.a;
      b = l.b;
    }
    label = lineLabel(a, b, text, s, { horz: 'left', vert: 'bottom', size: 14 }, ctx.fontFamily);
  }
  lines.forEach(({ level, seg }) => {
    out.push({
      kind: 'line',
      a: seg[0],
      b: seg[1],
      stroke: level.color || str(s.color, '#2962ff'),
      width: num(level.width, num(s.width, 1)),
      dash: dashOf(level.style ?? s.lineStyle),
    });
  });
  if (label) out.push(...label.shapes);
  return out;
}

// ---- rectangle, ellipse, triangle ----

function boostedFill(kind: LibraryKind, s: Record<string, unknown>, hovered: boolean): { color: string; opacity: number } | null {
  const fill = areaFill(kind, s);
  if (!fill) return null;
  return hovered ? { color: fill.color, opacity: Math.min(1, fill.opacity + HOVER_FILL_BOOST) } : fill;
}

function rectangleLabel(d: LibraryDrawing, b: Box, ctx: BuildContext): { shapes: Shape[]; box: Box; middle: boolean } | null {
  const text = typeof d.text === 'string' ? d.text : '';
  if (text === '') return null;
  const s = d.style;
  const ts = textStyleOf(s, 14);
  const horz = horzOf(s.horzLabelsAlign, 'center');
  const vert = vertOf(s.vertLabelsAlign, 'middle');
  const pad = ts.size / 3;
  const font = fontText(ts.size, ctx.fontFamily, ts.bold, ts.italic);
  const middle = vert === 'middle';
  const lines = wrapLines(text, font, middle ? Math.max(1, b.right - b.left - 2 * pad) : null);
  const x = horz === 'left' ? b.left + pad : horz === 'right' ? b.right - pad : (b.left + b.right) / 2;
  // "top" hangs the text under the box's bottom edge, "bottom" stands it on the top edge.
  const y = vert === 'top' ? b.bottom + pad : vert === 'bottom' ? b.top - pad : (b.top + b.bottom) / 2;
  const block = textBlock(x, y, lines, ts, ctx.fontFamily, horz, vert === 'top' ? 'top' : vert === 'bottom' ? 'bottom' : 'middle');
  return { shapes: block.shapes, box: block.box, middle };
}

function buildRectangle(d: LibraryDrawing, p: Pt[], ctx: BuildContext, ellipse: boolean): { shapes: Shape[]; textBox?: Box } {
  const s = d.style;
  const b = boxOf(p.slice(0, 2));
  const width = num(s.width, 1);
  const stroke = str(s.color, '#9c27b0');
  const dash = dashOf(s.lineStyle);
  const fill = boostedFill('rectangle', s, ctx.hovered);
  const out: Shape[] = [];
  const label = !ellipse || ctx.selected || (typeof d.text === 'string' && d.text !== '') ? rectangleLabel(d, b, ctx) : null;
  if (ellipse) {
    out.push({
      kind: 'ellipse',
      x: (b.left + b.right) / 2,
      y: (b.top + b.bottom) / 2,
      rx: (b.right - b.left) / 2,
      ry: (b.bottom - b.top) / 2,
      fill: fill?.color,
      fillOpacity: fill?.opacity,
      stroke,
      width,
      dash,
    });
  } else {
    const left = on(s.extendLeft) ? -width : b.left;
    const right = on(s.extendRight) ? ctx.width + width : b.right;
    out.push({ kind: 'rect', x: left, y: b.top, w: right - left, h: b.bottom - b.top, fill: fill?.color, fillOpacity: fill?.opacity, stroke, width, dash });
    const mid = typeof s.rectMiddleLine === 'object' && s.rectMiddleLine !== null ? (s.rectMiddleLine as Record<string, unknown>) : null;
    if (mid && mid.visible === true) {
      let clip: string | undefined;
      if (label?.middle) {
        clip = clipName(d.id);
        out.push({ kind: 'clip', name: clip, polygons: [boxOutline(label.box, 2)] });
      }
      const my = (b.top + b.bottom) / 2;
      out.push({ kind: 'line', a: { x: left, y: my }, b: { x: right, y: my }, stroke: str(mid.color, stroke), width: num(mid.width, 1), dash: dashOf(mid.style), clip });
    }
  }
  if (label) out.push(...label.shapes);
  return { shapes: out, textBox: label?.box };
}

function buildTriangle(d: LibraryDrawing, p: Pt[], ctx: BuildContext): Shape[] {
  const s = d.style;
  const fill = boostedFill('triangle', s, ctx.hovered);
  if (p.length < 3) return [{ kind: 'polyline', points: p.slice(), stroke: str(s.color, '#089981'), width: num(s.width, 1), dash: dashOf(s.lineStyle), join: 'round' }];
  return [
    {
      kind: 'polygon',
      points: p.slice(0, 3),
      fill: fill?.color,
      fillOpacity: fill?.opacity,
      stroke: str(s.color, '#089981'),
      width: num(s.width, 1),
      dash: dashOf(s.lineStyle),
      join: 'round',
    },
  ];
}

// ---- freehand ----

function buildFreehand(d: LibraryDrawing, p: Pt[], highlighter: boolean): Shape[] {
  const s = d.style;
  const pts = smoothFreehand(p);
  const color = str(s.color, highlighter ? '#f23645' : '#00bcd4');
  const width = num(s.width, highlighter ? 20 : 2);
  if (highlighter) return [{ kind: 'polyline', points: pts, stroke: color, width, opacity: 0.2, join: 'round', cap: 'round' }];
  const out: Shape[] = [];
  const fill = s.fillBackground === true ? areaFill('brush', s) : null;
  if (fill && pts.length > 2) out.push({ kind: 'polygon', points: pts, fill: fill.color, fillOpacity: fill.opacity });
  out.push({ kind: 'polyline', points: pts, stroke: color, width, dash: dashOf(s.lineStyle), join: 'round', cap: 'round' });
  if (pts.length >= 2) {
    if (num(s.leftEnd, 0) === 1) {
      const h = arrowHead(pts[0], pts[1], width, color);
      if (h) out.push(h);
    }
    if (num(s.rightEnd, 0) === 1) {
      const h = arrowHead(pts[pts.length - 1], pts[pts.length - 2], width, color);
      if (h) out.push(h);
    }
  }
  return out;
}

// ---- entry points ----

// The shapes of one library drawing at its projected points (all finite), handles included.
export function buildShapes(d: LibraryDrawing, p: Pt[], ctx: BuildContext): BuildResult {
  let shapes: Shape[];
  let textBox: Box | undefined;
  switch (d.kind) {
    case 'trend-line':
    case 'ray':
    case 'extended-line':
    case 'arrow':
    case 'info-line':
      shapes = p.length >= 2 ? buildLineTool(d, p, ctx) : [];
      break;
    case 'horizontal-line':
      shapes = buildHorizontal(d, p, ctx, false);
      break;
    case 'horizontal-ray':
      shapes = buildHorizontal(d, p, ctx, true);
      break;
    case 'vertical-line':
      shapes = buildVertical(d, p, ctx);
      break;
    case 'cross-line':
      shapes = buildCross(d, p, ctx);
      break;
    case 'parallel-channel':
      shapes = p.length >= 2 ? buildChannel(d, p, ctx) : [];
      break;
    case 'fib-retracement':
    case 'trend-based-fib-extension':
      shapes = p.length >= 2 ? buildFib(d, p, ctx) : [];
      break;
    case 'rectangle': {
      if (p.length < 2) {
        shapes = [];
        break;
      }
      const r = buildRectangle(d, p, ctx, d.productKind === 'ellipse');
      shapes = r.shapes;
      textBox = r.textBox;
      break;
    }
    case 'triangle':
      shapes = p.length >= 2 ? buildTriangle(d, p, ctx) : [];
      break;
    case 'price-range':
    case 'date-range':
    case 'date-and-price-range':
      shapes = p.length >= 2 ? buildRange(d, p, ctx) : [];
      break;
    case 'brush':
      shapes = buildFreehand(d, p, false);
      break;
    case 'highlighter':
      shapes = buildFreehand(d, p, true);
      break;
    case 'text': {
      const r = buildText(d, p, ctx);
      shapes = r.shapes;
      textBox = r.textBox;
      break;
    }
    case 'callout': {
      const r = buildCallout(d, p, ctx);
      shapes = r.shapes;
      textBox = r.textBox;
      break;
    }
    default:
      shapes = [];
  }
  if (LINE_KINDS.has(d.kind) && p.length < 2) return { shapes };
  shapes.push(...handleShapes(d.productKind, p, d.style, ctx, textBox));
  return { shapes, textBox };
}

// A stub: a plain polyline through the anchors that project (at least two).
export function buildStub(d: Drawing, project: (t_msc: number, price: number) => Pt | null): ShapeList {
  const pts: Pt[] = [];
  for (const a of d.anchors) {
    const p = project(a.t_msc, a.price);
    if (p) pts.push(p);
  }
  if (pts.length < 2) return [];
  const cs = coreStyle(d.style);
  const dash = cs.lineStyle === 'dashed' ? [6, 4] : cs.lineStyle === 'dotted' ? [2, 2] : undefined;
  return [{ kind: 'polyline', points: pts, stroke: cs.color, width: cs.lineWidth, dash }];
}
