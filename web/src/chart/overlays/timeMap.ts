// Time to bar-index arithmetic shared by the overlay layers: where a time falls among the loaded
// bars, and how far past the newest bar it lies on the future axis. The layers turn the
// fractional index into an x through the chart's logical coordinate, so a time between two bars
// lands between them and a time past the newest bar skips the market's closed hours.
import type { ChartBar } from '../layers';

export const TIMEFRAME_MS: Readonly<Record<string, number>> = {
  S1: 1_000,
  S5: 5_000,
  S10: 10_000,
  S15: 15_000,
  S30: 30_000,
  M1: 60_000,
  M2: 120_000,
  M3: 180_000,
  M5: 300_000,
  M10: 600_000,
  M15: 900_000,
  M30: 1_800_000,
  M45: 2_700_000,
  H1: 3_600_000,
  H2: 7_200_000,
  H3: 10_800_000,
  H4: 14_400_000,
  H6: 21_600_000,
  H8: 28_800_000,
  H12: 43_200_000,
  D1: 86_400_000,
  W1: 604_800_000,
  MN1: 2_592_000_000,
};

export function timeframeMs(timeframe: string): number {
  return Object.prototype.hasOwnProperty.call(TIMEFRAME_MS, timeframe) ? TIMEFRAME_MS[timeframe] : 60_000;
}

// The times right of the newest bar: the time `slots` bar slots after `t`.
export interface FutureAxis {
  timeAfter(t: number, slots: number): number;
}

export const linearFutureAxis = (lengthMs: number): FutureAxis => ({
  timeAfter: (t, slots) => t + slots * lengthMs,
});

// Weeks counted from Monday 1969-12-29 00:00 UTC.
const WEEK_EPOCH_MS = -259_200_000;
const WEEK_MS = 604_800_000;
const PATTERN_WEEKS = 4;

// The weekly pattern of bar open times over the last four weeks of bars: an offset within the
// week belongs to it when at least half of the distinct weeks seen had a bar there. Null when
// fewer than two weeks were seen or the timeframe is a week or longer.
export function weeklyFutureAxis(bars: readonly ChartBar[], lengthMs: number): FutureAxis | null {
  if (lengthMs >= WEEK_MS || bars.length === 0) return null;
  const newest = bars[bars.length - 1].time;
  const from = newest - PATTERN_WEEKS * WEEK_MS;
  const seen = new Map<number, number>();
  const weeks = new Set<number>();
  for (let i = bars.length - 1; i >= 0 && bars[i].time > from; i--) {
    const rel = bars[i].time - WEEK_EPOCH_MS;
    const week = Math.floor(rel / WEEK_MS);
    const offset = rel - week * WEEK_MS;
    weeks.add(week);
    seen.set(offset, (seen.get(offset) ?? 0) + 1);
  }
  if (weeks.size < 2) return null;
  const pattern = [...seen.entries()]
    .filter(([, count]) => count * 2 >= weeks.size)
    .map(([offset]) => offset)
    .sort((a, b) => a - b);
  if (pattern.length === 0) return null;
  return {
    timeAfter(t, slots) {
      const rel = t - WEEK_EPOCH_MS;
      let week = Math.floor(rel / WEEK_MS);
      const offset = rel - week * WEEK_MS;
      // The first pattern slot strictly after t is slot 1.
      let at = upperBound(pattern, offset) + Math.max(1, Math.floor(slots)) - 1;
      week += Math.floor(at / pattern.length);
      at %= pattern.length;
      return WEEK_EPOCH_MS + week * WEEK_MS + pattern[at];
    },
  };
}

function upperBound(sorted: readonly number[], value: number): number {
  let lo = 0;
  let hi = sorted.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (sorted[mid] <= value) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// Index of the last bar that opens at or before `t`, or -1 when `t` is before the first bar.
export function lastBarAtOrBefore(bars: readonly ChartBar[], t: number): number {
  let lo = 0;
  let hi = bars.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (bars[mid].time <= t) lo = mid + 1;
    else hi = mid;
  }
  return lo - 1;
}

const MAX_FUTURE_SLOTS = 4096;
const BELOW_ONE = 1 - 1e-9;

// The fractional bar index of a time: inside the loaded bars the index of the bar it falls in
// plus its share of that bar; before the first bar by the timeframe length; past the newest bar
// the whole future slots up to it plus the share of the next slot.
export function fractionalBarIndex(
  bars: readonly ChartBar[],
  lengthMs: number,
  t: number,
  future: FutureAxis | null = null,
): number | null {
  if (!Number.isFinite(t) || bars.length === 0 || !(lengthMs > 0)) return null;
  const first = bars[0].time;
  const lastIndex = bars.length - 1;
  const newest = bars[lastIndex].time;
  if (t < first) return (t - first) / lengthMs;
  if (t > newest) {
    if (!future) return lastIndex + (t - newest) / lengthMs;
    // Bisection for the largest whole slot count whose slot time is at or before t.
    let lo = 0;
    let hi = MAX_FUTURE_SLOTS;
    if (future.timeAfter(newest, hi) <= t) lo = hi;
    else {
      while (hi - lo > 1) {
        const mid = (lo + hi) >> 1;
        if (future.timeAfter(newest, mid) <= t) lo = mid;
        else hi = mid;
      }
    }
    const start = lo === 0 ? newest : future.timeAfter(newest, lo);
    const next = future.timeAfter(newest, lo + 1);
    const span = next - start;
    const frac = span > 0 ? Math.min(BELOW_ONE, Math.max(0, (t - start) / span)) : 0;
    return lastIndex + lo + frac;
  }
  const i = lastBarAtOrBefore(bars, t);
  const barTime = bars[i].time;
  const width = i < lastIndex ? Math.min(bars[i + 1].time - barTime, lengthMs) : lengthMs;
  return i + (width > 0 ? Math.min(BELOW_ONE, (t - barTime) / width) : 0);
}

// The time at a fractional bar index: the inverse of `fractionalBarIndex`.
export function timeAtIndex(
  bars: readonly ChartBar[],
  lengthMs: number,
  index: number,
  future: FutureAxis | null = null,
): number | null {
  if (!Number.isFinite(index) || bars.length === 0 || !(lengthMs > 0)) return null;
  const lastIndex = bars.length - 1;
  if (index < 0) return bars[0].time + index * lengthMs;
  if (index > lastIndex) {
    const newest = bars[lastIndex].time;
    if (!future) return newest + (index - lastIndex) * lengthMs;
    const whole = Math.min(MAX_FUTURE_SLOTS, Math.floor(index - lastIndex));
    const start = whole === 0 ? newest : future.timeAfter(newest, whole);
    const next = future.timeAfter(newest, whole + 1);
    return start + (index - lastIndex - whole) * (next - start);
  }
  const i = Math.floor(index);
  const barTime = bars[i].time;
  const width = i < lastIndex ? Math.min(bars[i + 1].time - barTime, lengthMs) : lengthMs;
  return barTime + (index - i) * width;
}
