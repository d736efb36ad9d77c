// The numbers the drawings show and where their lines go: Fibonacci levels, range and line
// statistics, freehand smoothing and area fills. Pure, in prices, milliseconds and pixels.
import type { LevelSpec, LibraryKind } from './catalogue';

const MINUS = '\u2212';

export function priceDigits(pipSize: number): number {
  if (!(pipSize > 0) || !Number.isFinite(pipSize)) return 2;
  return Math.min(8, Math.max(0, Math.round(-Math.log10(pipSize))));
}

// A number with a real minus sign.
export function signed(value: number, digits: number): string {
  const text = Math.abs(value).toFixed(digits);
  return value < 0 && Number(text) !== 0 ? `${MINUS}${text}` : text;
}

export interface FibOptions {
  reverse?: boolean;
  // Levels on a logarithmic price scale (applies only when both prices are positive).
  logScale?: boolean;
}

// Retracement: 0 lies at B and 1 at A (reversed: 0 at A, 1 at B).
export function fibRetracementPrice(coeff: number, pA: number, pB: number, opts: FibOptions = {}): number {
  const [from, to] = opts.reverse ? [pA, pB] : [pB, pA];
  if (opts.logScale && pA > 0 && pB > 0) return Math.exp(Math.log(from) + coeff * (Math.log(to) - Math.log(from)));
  return from + coeff * (to - from);
}

// Extension: the move A→B (reversed B→A) laid from C.
export function fibExtensionPrice(coeff: number, pA: number, pB: number, pC: number, opts: FibOptions = {}): number {
  const [s, e] = opts.reverse ? [pB, pA] : [pA, pB];
  if (opts.logScale && pA > 0 && pB > 0 && pC > 0) return Math.exp(Math.log(pC) + coeff * (Math.log(e) - Math.log(s)));
  return pC + coeff * (e - s);
}

// The shown levels in painting order.
export function shownLevels(levels: readonly LevelSpec[]): LevelSpec[] {
  return levels.filter((l) => l.visible).sort((a, b) => a.coeff - b.coeff);
}

export interface FibLabelOptions {
  showCoeffs?: boolean;
  showPrices?: boolean;
  asPercents?: boolean;
}

export function fibLevelLabel(coeff: number, price: number, pipSize: number, opts: FibLabelOptions = {}): string {
  const parts: string[] = [];
  if (opts.showCoeffs !== false) {
    parts.push(opts.asPercents ? `${(coeff * 100).toFixed(2)}%` : String(Math.round(coeff * 10_000) / 10_000));
  }
  if (opts.showPrices !== false) parts.push(`(${price.toFixed(priceDigits(pipSize))})`);
  return parts.join(' ');
}

export interface PriceRowFlags {
  showPriceRange?: boolean;
  showPercentPriceRange?: boolean;
  showPipsPriceRange?: boolean;
}

interface PriceParts {
  change: string | null;
  percent: string | null;
  pips: string | null;
}

function priceParts(p: number, q: number, pipSize: number, flags: PriceRowFlags): PriceParts {
  const change = q - p;
  const pip = pipSize > 0 ? pipSize : 0.01;
  return {
    change: flags.showPriceRange === false ? null : signed(change, priceDigits(pip)),
    percent: flags.showPercentPriceRange === false || p === 0 ? null : `${signed((change / Math.abs(p)) * 100, 2)}%`,
    pips: flags.showPipsPriceRange === false ? null : signed(Math.round(change / pip), 0),
  };
}

// The first row of a price range's label: "−5.00 (−5.00%) −500".
export function priceRangeRow(p: number, q: number, pipSize: number, flags: PriceRowFlags = {}): string {
  const { change, percent, pips } = priceParts(p, q, pipSize, flags);
  let text = change ?? '';
  if (percent !== null) text = change !== null ? `${text} (${percent})` : percent;
  if (pips !== null) {
    if (percent !== null) text = `${text} ${pips}`;
    else if (change !== null) text = `${text}, ${pips}`;
    else text = pips;
  }
  return text;
}

// The price row of a line's statistics box: "−5.00 (−5.00%), −500".
export function linePriceRow(p: number, q: number, pipSize: number, flags: PriceRowFlags = {}): string {
  const { change, percent, pips } = priceParts(p, q, pipSize, flags);
  const head = [change, percent !== null && change !== null ? `(${percent})` : percent].filter((s) => s !== null).join(' ');
  return [head, pips].filter((s) => s !== null && s !== '').join(', ');
}

// "1d 2h 3m 4s" with zero parts left out and days grouped by thousands.
export function timeSpan(ms: number): string {
  let s = Math.floor(Math.abs(ms) / 1000);
  const d = Math.floor(s / 86_400);
  s -= d * 86_400;
  const h = Math.floor(s / 3600);
  s -= h * 3600;
  const m = Math.floor(s / 60);
  s -= m * 60;
  const parts: string[] = [];
  if (d) parts.push(`${d.toLocaleString('en-US')}d`);
  if (h) parts.push(`${h}h`);
  if (m) parts.push(`${m}m`);
  if (s) parts.push(`${s}s`);
  return parts.join(' ');
}

export interface DateRowFlags {
  showBarsRange?: boolean;
  showDateTimeRange?: boolean;
}

// The date row of a range's label: "90 bars, 1h 30m".
export function dateRangeRow(bars: number, spanMs: number, flags: DateRowFlags = {}): string {
  const parts: string[] = [];
  if (flags.showBarsRange !== false) parts.push(`${bars} bars`);
  if (flags.showDateTimeRange !== false) {
    const span = timeSpan(spanMs);
    if (span) parts.push(span);
  }
  return parts.join(', ');
}

// The bars row of a line's statistics box: "90 bars (1h 30m), distance: 212 px".
export function lineBarsRow(bars: number, spanMs: number, distancePx: number | null, flags: DateRowFlags & { showDistance?: boolean } = {}): string {
  const span = flags.showDateTimeRange === false ? '' : timeSpan(spanMs);
  let head = '';
  if (flags.showBarsRange !== false) head = span ? `${bars} bars (${span})` : `${bars} bars`;
  else head = span;
  const parts = [head];
  if (flags.showDistance !== false && distancePx !== null) parts.push(`distance: ${Math.round(distancePx)} px`);
  return parts.filter((p) => p !== '').join(', ');
}

// The angle of a line on screen (y grows downward), in degrees with two decimals.
export function angleRow(dx: number, dy: number): string {
  return `${((Math.atan2(-dy, dx) * 180) / Math.PI).toFixed(2)}º`;
}

export function volumeText(volume: number): string {
  const abs = Math.abs(volume);
  if (abs >= 1e9) return `${(volume / 1e9).toFixed(2)} B`;
  if (abs >= 1e6) return `${(volume / 1e6).toFixed(2)} M`;
  if (abs >= 1e3) return `${(volume / 1e3).toFixed(2)} K`;
  return String(volume);
}

export interface Point {
  x: number;
  y: number;
}

// Densifies long segments, then averages each point with its four neighbours on each side
// (itself counted twice, ends clamped); the last raw point closes the stroke.
export function smoothFreehand(points: readonly Point[]): Point[] {
  if (points.length < 2) return points.map((p) => ({ ...p }));
  const dense: Point[] = [];
  for (let i = 0; i < points.length - 1; i += 1) {
    const a = points[i];
    const b = points[i + 1];
    dense.push({ ...a });
    const parts = Math.min(5, Math.floor(Math.hypot(b.x - a.x, b.y - a.y) / 5));
    for (let j = 1; j < parts; j += 1) {
      const t = j / parts;
      dense.push({ x: a.x + (b.x - a.x) * t, y: a.y + (b.y - a.y) * t });
    }
  }
  dense.push({ ...points[points.length - 1] });
  const last = dense.length - 1;
  const smooth = dense.map((_, i) => {
    let x = 0;
    let y = 0;
    for (let k = 0; k <= 4; k += 1) {
      const fwd = dense[Math.min(last, i + k)];
      const back = dense[Math.max(0, i - k)];
      x += fwd.x + back.x;
      y += fwd.y + back.y;
    }
    return { x: x / 10, y: y / 10 };
  });
  smooth.push({ ...points[points.length - 1] });
  return smooth;
}

const DEFAULT_FILL_OPACITY: Partial<Record<LibraryKind, number>> = {
  rectangle: 0.08,
  triangle: 0.08,
  'parallel-channel': 0.2,
  'fib-retracement': 0.2,
  'trend-based-fib-extension': 0.2,
  'price-range': 0.15,
  'date-range': 0.15,
  'date-and-price-range': 0.15,
};

// The fill of an area, or null when it has none.
export function areaFill(kind: LibraryKind, style: Record<string, unknown>): { color: string; opacity: number } | null {
  if (style.fillBackground === false) return null;
  const color = typeof style.backgroundColor === 'string' && style.backgroundColor !== '' ? style.backgroundColor : String(style.color ?? '#ffffff');
  const t = style.transparency;
  const opacity = typeof t === 'number' && Number.isFinite(t) ? Math.min(1, Math.max(0, (100 - t) / 100)) : (DEFAULT_FILL_OPACITY[kind] ?? 0.08);
  return { color, opacity };
}
