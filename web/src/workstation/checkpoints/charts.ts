// Geometry of the checkpoint charts: the list's sparkline, the inspector's realized equity
// curve and the Monte Carlo fan. Pure functions of the values and the box.

const isFiniteNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const round2 = (v: number) => Math.round(v * 100) / 100;

export interface Point {
  x: number;
  y: number;
}

export interface CurveGeometry {
  points: Point[];
  baselineY: number;
  rising: boolean; // the last value is not below the first
  min: number;
  max: number;
}

export function finiteEquities(curve: unknown): number[] {
  if (!Array.isArray(curve)) return [];
  return curve.map((p) => (p && typeof p === 'object' ? (p as { equity?: unknown }).equity : undefined)).filter(isFiniteNumber);
}

// The vertical range of a curve: its values and the initial balance; a varying curve whose
// range is narrower than 1 % of the initial balance is widened to that size around the centre
// of its values (still holding them and the initial balance).
export function verticalRange(values: number[], initial: number | null): { lo: number; hi: number } {
  const vMin = Math.min(...values);
  const vMax = Math.max(...values);
  let lo = initial !== null ? Math.min(vMin, initial) : vMin;
  let hi = initial !== null ? Math.max(vMax, initial) : vMax;
  const minSpan = initial !== null ? Math.abs(initial) * 0.01 : 0;
  if (vMax > vMin && hi - lo < minSpan) {
    // The whole extent is narrower than the window, so sliding the window to take in the
    // initial balance keeps every value inside too.
    const centre = (vMin + vMax) / 2;
    const floor = Math.min(vMin, initial ?? vMin);
    const ceiling = Math.max(vMax, initial ?? vMax);
    lo = Math.min(Math.max(centre - minSpan / 2, ceiling - minSpan), floor);
    hi = lo + minSpan;
  }
  return { lo, hi };
}

// Points spread evenly across the width inside the inset; null for fewer than two values.
export function curveGeometry(values: number[], width: number, height: number, inset: number, initialBalance: unknown): CurveGeometry | null {
  if (values.length < 2) return null;
  const initial = isFiniteNumber(initialBalance) ? initialBalance : null;
  const { lo, hi } = verticalRange(values, initial);
  const varies = Math.max(...values) > Math.min(...values);
  const innerW = width - 2 * inset;
  const innerH = height - 2 * inset;
  const mid = height / 2;
  const yOf = (v: number) => (hi > lo ? inset + ((hi - v) / (hi - lo)) * innerH : mid);
  const points = values.map((v, i) => ({ x: round2(inset + (i * innerW) / (values.length - 1)), y: round2(varies ? yOf(v) : mid) }));
  const baselineY = round2(initial === null ? mid : varies || hi > lo ? yOf(initial) : mid);
  return { points, baselineY, rising: values[values.length - 1] >= values[0], min: Math.min(...values), max: Math.max(...values) };
}

export const polyline = (points: Point[]): string => points.map((p) => `${p.x},${p.y}`).join(' ');

export function areaPath(points: Point[], bottom: number): string {
  if (points.length === 0) return '';
  const first = points[0];
  const last = points[points.length - 1];
  return `M${first.x},${bottom} ${points.map((p) => `L${p.x},${p.y}`).join(' ')} L${last.x},${bottom} Z`;
}

// ---- Monte Carlo fan ----

export interface FanPoint {
  p5: number;
  p25: number;
  p50: number;
  p75: number;
  p95: number;
  actual: number;
}

export interface FanGeometry {
  outer: string; // p5..p95 band path
  inner: string; // p25..p75 band path
  median: Point[];
  actual: Point[];
  baselineY: number;
  startBalance: number;
  endP95Y: number;
  endP5Y: number;
}

const FAN_KEYS = ['p5', 'p25', 'p50', 'p75', 'p95', 'actual'] as const;

export function usableFanPoints(points: unknown): FanPoint[] {
  if (!Array.isArray(points)) return [];
  return points.filter((p): p is FanPoint => !!p && typeof p === 'object' && FAN_KEYS.every((k) => isFiniteNumber((p as Record<string, unknown>)[k])));
}

function band(lower: Point[], upper: Point[]): string {
  if (lower.length === 0) return '';
  const top = upper.map((p, i) => `${i === 0 ? 'M' : 'L'}${p.x},${p.y}`).join(' ');
  const bottom = [...lower]
    .reverse()
    .map((p) => `L${p.x},${p.y}`)
    .join(' ');
  return `${top} ${bottom} Z`;
}

export function fanGeometry(
  points: FanPoint[],
  width: number,
  height: number,
  inset: number,
  initialBalance: unknown,
  endP5: unknown,
  endP95: unknown,
): FanGeometry | null {
  if (points.length < 2) return null;
  const start = isFiniteNumber(initialBalance) ? initialBalance : points[0].actual;
  const all = points.flatMap((p) => FAN_KEYS.map((k) => p[k]));
  all.push(start);
  const lo = Math.min(...all);
  const hi = Math.max(...all);
  const innerW = width - 2 * inset;
  const innerH = height - 2 * inset;
  const y = (v: number) => round2(hi > lo ? inset + ((hi - v) / (hi - lo)) * innerH : height / 2);
  const x = (i: number) => round2(inset + (i * innerW) / (points.length - 1));
  const line = (k: (typeof FAN_KEYS)[number]) => points.map((p, i) => ({ x: x(i), y: y(p[k]) }));
  const last = points[points.length - 1];
  return {
    outer: band(line('p5'), line('p95')),
    inner: band(line('p25'), line('p75')),
    median: line('p50'),
    actual: line('actual'),
    baselineY: y(start),
    startBalance: start,
    endP95Y: y(isFiniteNumber(endP95) ? endP95 : last.p95),
    endP5Y: y(isFiniteNumber(endP5) ? endP5 : last.p5),
  };
}
