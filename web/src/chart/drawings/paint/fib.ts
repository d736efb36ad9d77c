// Fibonacci retracement and extension: level lines, bands, labels and trend lines.
// ---- Fibonacci ----
import { FIB_LEVELS, FIB_TREND_LINE, type LevelSpec, type LibraryDrawing } from '../catalogue';
import { areaFill, fibExtensionPrice, fibLevelLabel, fibRetracementPrice, shownLevels } from '../figures';
import { boxOutline, type BuildContext, clipName, horzOf, lineStroke, num, on, str, textBlock, type TextStyle, vertOf } from './common';
import { dashOf, type Pt, type Shape } from './shapes';


function levelTable(s: Record<string, unknown>): LevelSpec[] {
  return shownLevels(Array.isArray(s.levels) ? (s.levels as LevelSpec[]) : FIB_LEVELS);
}

interface FibLevelRow {
  level: LevelSpec;
  price: number;
  y: number;
}

function fibLevelsShapes(d: LibraryDrawing, rows: FibLevelRow[], xl: number, xr: number, ctx: BuildContext): Shape[] {
  const s = d.style;
  const out: Shape[] = [];
  const extL = on(s.extendLeft);
  const extR = on(s.extendRight);
  const left = extL ? 0 : xl;
  const right = extR ? ctx.width : xr;
  const fill = areaFill(d.kind, s);
  if (fill) {
    for (let i = 0; i + 1 < rows.length; i += 1) {
      const a = rows[i];
      const b = rows[i + 1];
      const color = (b.level.coeff >= a.level.coeff ? b : a).level.color;
      out.push({ kind: 'rect', x: left, y: Math.min(a.y, b.y), w: right - left, h: Math.abs(b.y - a.y), fill: color, fillOpacity: fill.opacity });
    }
  }
  const labelSize = num(s.labelFontSize, 12);
  const horz = horzOf(s.horzLabelsAlign, 'left');
  const vert = vertOf(s.vertLabelsAlign, 'middle');
  const cutouts: Pt[][] = [];
  const labelShapes: Shape[] = [];
  for (const row of rows) {
    const ts: TextStyle = { size: labelSize, bold: false, italic: false, color: row.level.color };
    const label = fibLevelLabel(row.level.coeff, row.price, ctx.pipSize, {
      showCoeffs: s.showCoeffs !== false,
      showPrices: s.showPrices !== false,
      asPercents: on(s.fibLevelsAsPercents),
    });
    if (label !== '') {
      let x: number;
      let align: 'left' | 'center' | 'right';
      if (horz === 'left') [x, align] = extL ? [0, 'left'] : [left - 4, 'right'];
      else if (horz === 'right') [x, align] = extR ? [ctx.width, 'right'] : [right + 4, 'left'];
      else [x, align] = [(left + right) / 2, 'center'];
      const block = textBlock(x, row.y, [label], ts, ctx.fontFamily, align, vert);
      labelShapes.push(...block.shapes);
      cutouts.push(boxOutline(block.box, 1));
    }
    if (typeof row.level.text === 'string' && row.level.text !== '' && s.showText !== false) {
      const th = horzOf(s.horzTextAlign, 'center');
      const tv = vertOf(s.vertTextAlign, 'middle');
      const x = th === 'left' ? left : th === 'right' ? right : (left + right) / 2;
      const block = textBlock(x, row.y, [row.level.text], ts, ctx.fontFamily, th, tv);
      labelShapes.push(...block.shapes);
      cutouts.push(boxOutline(block.box, 1));
    }
  }
  const clip = cutouts.length > 0 ? clipName(d.id) : undefined;
  if (clip) out.push({ kind: 'clip', name: clip, polygons: cutouts });
  for (const row of rows) {
    out.push({
      kind: 'line',
      a: { x: left, y: row.y },
      b: { x: right, y: row.y },
      stroke: row.level.color,
      width: num(row.level.width, num(s.width, 1)),
      dash: dashOf(row.level.style ?? s.lineStyle),
      clip,
    });
  }
  out.push(...labelShapes);
  return out;
}

function fibTrendLine(s: Record<string, unknown>, a: Pt, b: Pt): Shape | null {
  const t: Record<string, unknown> = { ...FIB_TREND_LINE, ...(typeof s.fibTrendLine === 'object' && s.fibTrendLine !== null ? (s.fibTrendLine as Record<string, unknown>) : {}) };
  if (t.visible === false) return null;
  return { kind: 'line', a, b, stroke: str(t.color, FIB_TREND_LINE.color), width: num(t.width, 2), dash: dashOf(t.style) };
}

// The levels of a retracement: prices and their y (log levels interpolated between the anchors).
export function retracementRows(d: LibraryDrawing, p: Pt[], isLog: boolean, priceToY: (price: number) => number | null): FibLevelRow[] {
  const s = d.style;
  const pA = d.points[0].price;
  const pB = d.points[1].price;
  const reverse = on(s.reverse);
  const logLevels = on(s.fibLevelsBasedOnLogScale) && isLog && pA > 0 && pB > 0;
  const rows: FibLevelRow[] = [];
  for (const level of levelTable(s)) {
    const price = fibRetracementPrice(level.coeff, pA, pB, { reverse, logScale: logLevels });
    let y: number | null;
    if (logLevels) {
      const [from, to] = reverse ? [p[0].y, p[1].y] : [p[1].y, p[0].y];
      y = from + level.coeff * (to - from);
    } else y = priceToY(price);
    if (y !== null && Number.isFinite(y)) rows.push({ level, price, y });
  }
  return rows;
}

// Extension levels: C's y plus the coefficient times the pixel height of the move, which is the
// level's own price on a linear scale (and with log levels on a log scale). With linear levels on
// a log scale that y would belong to another price than the label shows, so the level's price is
// placed by the scale; the pixel rule remains for a price the scale cannot place.
export function extensionRows(d: LibraryDrawing, p: Pt[], isLog: boolean, priceToY: (price: number) => number | null = () => null): FibLevelRow[] {
  const s = d.style;
  const [pA, pB, pC] = [d.points[0].price, d.points[1].price, d.points[2].price];
  const reverse = on(s.reverse);
  const logLevels = on(s.fibLevelsBasedOnLogScale) && isLog;
  const move = reverse ? p[0].y - p[1].y : p[1].y - p[0].y;
  return levelTable(s).map((level) => {
    const price = fibExtensionPrice(level.coeff, pA, pB, pC, { reverse, logScale: logLevels });
    const pixel = p[2].y + level.coeff * move;
    const scaled = isLog && !logLevels ? priceToY(price) : null;
    return { level, price, y: scaled !== null && Number.isFinite(scaled) ? scaled : pixel };
  });
}

export function buildFib(d: LibraryDrawing, p: Pt[], ctx: BuildContext): Shape[] {
  const isLog = ctx.coords?.isLog ?? false;
  const priceToY = (price: number) => (ctx.coords ? ctx.coords.priceToY(price) : null);
  if (d.kind === 'trend-based-fib-extension') {
    if (p.length < 3) return [{ kind: 'line', a: p[0], b: p[1], ...lineStroke(d.style) }];
    const rows = extensionRows(d, p, isLog, priceToY);
    const out = fibLevelsShapes(d, rows, Math.min(p[1].x, p[2].x), Math.max(p[1].x, p[2].x), ctx);
    const t1 = fibTrendLine(d.style, p[0], p[1]);
    const t2 = fibTrendLine(d.style, p[1], p[2]);
    if (t1) out.push(t1);
    if (t2) out.push(t2);
    return out;
  }
  const rows = retracementRows(d, p, isLog, priceToY);
  const out = fibLevelsShapes(d, rows, Math.min(p[0].x, p[1].x), Math.max(p[0].x, p[1].x), ctx);
  const t = fibTrendLine(d.style, p[0], p[1]);
  if (t) out.push(t);
  return out;
}
