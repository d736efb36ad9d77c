// SVG paths of the checkpoint screens (equity curve, sparkline, Monte Carlo fan) and the bars of
// the recent-sessions strip. Coordinates are rounded to cents and written with two decimals.
import { SESSION_STRIP } from './views';

const isFiniteNumber = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);
const r2 = (v: number) => Math.round(v * 100) / 100;
const c = (v: number) => r2(v).toFixed(2);

export interface Point {
  x: number;
  y: number;
}

interface Frame {
  inset: number;
  innerW: number;
  innerH: number;
  bottom: number;
}

function frameOf(width: unknown, height: unknown, inset: unknown): Frame | null {
  if (!isFiniteNumber(width) || width <= 0 || !isFiniteNumber(height) || height <= 0) return null;
  const i = isFiniteNumber(inset) && inset > 0 ? inset : 0;
  const innerW = width - 2 * i;
  const innerH = height - 2 * i;
  if (innerW <= 0 || innerH <= 0) return null;
  return { inset: i, innerW, innerH, bottom: height - i };
}

function scale(frame: Frame, low: number, high: number, count: number) {
  return {
    x: (i: number) => r2(frame.inset + (count > 1 ? (i * frame.innerW) / (count - 1) : 0)),
    y: (v: number) =>
      r2(high === low ? frame.inset + frame.innerH / 2 : frame.inset + (1 - (v - low) / (high - low)) * frame.innerH),
  };
}

const line = (points: Point[]) => points.map((p, i) => `${i === 0 ? 'M' : ' L'}${c(p.x)} ${c(p.y)}`).join('');

function areaOf(points: Point[], bottom: number): string {
  const first = points[0];
  const last = points[points.length - 1];
  return `${line(points)} L${c(last.x)} ${c(bottom)} L${c(first.x)} ${c(bottom)} Z`;
}

// [low, high] of the values, widened to a minimum width centred on them, then to the extras.
function rangeOf(values: number[], minRange: number, extras: number[]): [number, number] {
  const vMin = Math.min(...values);
  const vMax = Math.max(...values);
  let low = Math.min(vMin, ...extras);
  let high = Math.max(vMax, ...extras);
  if (vMin !== vMax && minRange > 0 && high - low < minRange) {
    const first: [number, number] = [low, high];
    const mid = (vMin + vMax) / 2;
    low = Math.min(mid - minRange / 2, ...extras, first[0]);
    high = Math.max(mid + minRange / 2, ...extras, first[1]);
  }
  return [low, high];
}

export interface EquityCurve {
  hasCurve: boolean;
  linePath: string;
  areaPath: string;
  end: Point | null;
  startBalance: number;
  first: number | null;
  last: number | null;
  min: number | null;
  max: number | null;
  count: number;
  baselineY: number | null;
  minY: number | null;
  maxY: number | null;
}

export function equity_curve_paths(
  points: readonly { equity?: unknown }[],
  width: unknown,
  height: unknown,
  inset: unknown,
  startBalance: unknown,
  minRange = 0,
): EquityCurve | null {
  const frame = frameOf(width, height, inset);
  if (!frame) return null;
  const values = points.map((p) => p?.equity).filter(isFiniteNumber);
  const hasStart = isFiniteNumber(startBalance);
  const start = hasStart ? startBalance : 0;
  const count = values.length;
  if (count < 2) {
    return {
      hasCurve: false,
      linePath: '',
      areaPath: '',
      end: null,
      startBalance: start,
      first: count ? values[0] : null,
      last: count ? values[0] : null,
      min: count ? values[0] : null,
      max: count ? values[0] : null,
      count,
      baselineY: hasStart ? r2(frame.inset + frame.innerH / 2) : null,
      minY: null,
      maxY: null,
    };
  }
  const [low, high] = rangeOf(values, isFiniteNumber(minRange) ? minRange : 0, hasStart ? [start] : []);
  const { x, y } = scale(frame, low, high, count);
  const pts = values.map((v, i) => ({ x: x(i), y: y(v) }));
  const min = Math.min(...values);
  const max = Math.max(...values);
  return {
    hasCurve: true,
    linePath: line(pts),
    areaPath: areaOf(pts, frame.bottom),
    end: pts[pts.length - 1],
    startBalance: start,
    first: values[0],
    last: values[count - 1],
    min,
    max,
    count,
    baselineY: hasStart ? y(start) : null,
    minY: y(min),
    maxY: y(max),
  };
}

export function equity_sparkline_paths(
  points: readonly { equity?: unknown }[],
  width: unknown,
  height: unknown,
  inset: unknown,
  minRange = 0,
): { linePath: string; areaPath: string; end: Point; first: number; last: number; count: number } | null {
  const frame = frameOf(width, height, inset);
  if (!frame) return null;
  const values = points.map((p) => p?.equity).filter(isFiniteNumber);
  if (values.length < 2) return null;
  const [low, high] = rangeOf(values, isFiniteNumber(minRange) ? minRange : 0, []);
  if (!(high > low)) return null;
  const { x, y } = scale(frame, low, high, values.length);
  const pts = values.map((v, i) => ({ x: x(i), y: y(v) }));
  return {
    linePath: line(pts),
    areaPath: areaOf(pts, frame.bottom),
    end: pts[pts.length - 1],
    first: values[0],
    last: values[values.length - 1],
    count: values.length,
  };
}

export interface FanRow {
  p5?: unknown;
  p25?: unknown;
  p50?: unknown;
  p75?: unknown;
  p95?: unknown;
  actual?: unknown;
}

type FullRow = { p5: number; p25: number; p50: number; p75: number; p95: number; actual: number };
const FAN_KEYS = ['p5', 'p25', 'p50', 'p75', 'p95', 'actual'] as const;

export function fan_paths(rows: readonly FanRow[], width: unknown, height: unknown, inset: unknown, startBalance: unknown) {
  const frame = frameOf(width, height, inset);
  if (!frame) return null;
  const full = rows.filter((r): r is FullRow => !!r && FAN_KEYS.every((k) => isFiniteNumber(r[k])));
  const hasStart = isFiniteNumber(startBalance);
  const count = full.length;
  if (count < 2) {
    return {
      hasFan: false,
      medianPath: '',
      actualPath: '',
      outerBandPath: '',
      innerBandPath: '',
      end: null,
      baselineY: hasStart ? r2(frame.inset + frame.innerH / 2) : null,
      startBalance: hasStart ? startBalance : null,
      first: null,
      last: null,
      min: null,
      max: null,
      count,
      endP5: null,
      endP95: null,
    };
  }
  const all = full.flatMap((r) => FAN_KEYS.map((k) => r[k]));
  if (hasStart) all.push(startBalance);
  const low = Math.min(...all);
  const high = Math.max(...all);
  const { x, y } = scale(frame, low, high, count);
  const along = (k: (typeof FAN_KEYS)[number]) => full.map((r, i) => ({ x: x(i), y: y(r[k]) }));
  const back = (pts: Point[]) => [...pts].reverse().map((p) => ` L${c(p.x)} ${c(p.y)}`).join('');
  const band = (top: Point[], bottom: Point[]) => `${line(top)}${back(bottom)} Z`;
  const actual = along('actual');
  const lastRow = full[count - 1];
  return {
    hasFan: true,
    medianPath: line(along('p50')),
    actualPath: line(actual),
    outerBandPath: band(along('p95'), along('p5')),
    innerBandPath: band(along('p75'), along('p25')),
    end: actual[count - 1],
    baselineY: hasStart ? y(startBalance) : null,
    startBalance: hasStart ? startBalance : null,
    first: full[0].actual,
    last: lastRow.actual,
    min: low,
    max: high,
    count,
    endP5: lastRow.p5,
    endP95: lastRow.p95,
  };
}

export interface StripBar {
  path: string;
  name: string;
  symbol: string;
  netProfit: number;
  direction: 'up' | 'down' | 'flat';
  heightPx: number;
  isInspected: boolean;
}

interface StripEntry {
  file_path?: unknown;
  session_name?: unknown;
  symbol?: unknown;
  net_profit?: unknown;
  saved_wall_msc?: unknown;
  saved_time_msc?: unknown;
}

export function session_strip_bars(summaries: readonly StripEntry[], inspectedPath: string | null, count: unknown = 32): StripBar[] {
  const n = isFiniteNumber(count) ? Math.floor(count) : 0;
  if (n <= 0) return [];
  const num = (v: unknown) => (isFiniteNumber(v) ? v : 0);
  const kept = summaries.filter((s): s is StripEntry & { file_path: string } => typeof s?.file_path === 'string' && s.file_path !== '');
  kept.sort(
    (a, b) =>
      num(b.saved_wall_msc) - num(a.saved_wall_msc) ||
      num(b.saved_time_msc) - num(a.saved_time_msc) ||
      (a.file_path < b.file_path ? -1 : a.file_path > b.file_path ? 1 : 0),
  );
  const chosen = kept.slice(0, n).reverse();
  const half = SESSION_STRIP.height / 2;
  const scaleOf = Math.max(0, ...chosen.map((s) => Math.abs(num(s.net_profit))));
  return chosen.map((s) => {
    const netProfit = num(s.net_profit);
    const direction = netProfit > 0 ? 'up' : netProfit < 0 ? 'down' : 'flat';
    const heightPx =
      direction === 'flat' || scaleOf === 0
        ? 1
        : Math.min(half, Math.max(1, Math.round((Math.abs(netProfit) / scaleOf) * half)));
    return {
      path: s.file_path,
      name: typeof s.session_name === 'string' ? s.session_name : s.file_path,
      symbol: typeof s.symbol === 'string' ? s.symbol : '',
      netProfit,
      direction,
      heightPx,
      isInspected: s.file_path === inspectedPath,
    };
  });
}
