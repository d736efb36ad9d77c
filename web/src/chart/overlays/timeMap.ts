// Time to bar-index arithmetic shared by the overlay layers: where a time falls among the loaded
// bars, and how far past the newest bar it lies on the future axis. The layers turn the
// fractional index into an x through the chart's logical coordinate, so a time between two bars
// lands between them and a time past the newest bar skips the market's closed hours.
import type { ChartBar } from '../layers';
import { upperBound } from '../search';

// The times right of the newest bar: the time `slots` bar slots after `t` (the chart view's
// `FutureTimeAxis` answers this).
export interface FutureAxis {
  timeAfter(t: number, slots: number): number;
}

export const linearFutureAxis = (lengthMs: number): FutureAxis => ({
  timeAfter: (t, slots) => t + slots * lengthMs,
});

// Index of the last bar that opens at or before `t`, or -1 when `t` is before the first bar.
export function lastBarAtOrBefore(bars: readonly ChartBar[], t: number): number {
  return upperBound(bars, t, (b) => b.time) - 1;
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
