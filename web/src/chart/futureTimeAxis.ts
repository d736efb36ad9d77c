// Times right of the newest bar. The market's weekly rhythm is learned from the loaded bars, so
// that a position n bars into the future skips the hours in which there are no bars (weekends,
// daily breaks). Weeks count from Monday 1969-12-29 00:00 UTC.
import type { ChartBar } from './layers';
import { lowerBound, upperBound } from './search';
import { WEEK_MS, WEEK_ORIGIN_MS, timeframeMs } from './timeframes';

const LEARN_WEEKS = 4;

const weekOf = (t: number) => Math.floor((t - WEEK_ORIGIN_MS) / WEEK_MS);

export class FutureTimeAxis {
  private learned: number[] | null = null;
  private key = '';
  private lengthMs = 60_000;
  private source: { bars: readonly ChartBar[]; key: string } | null = null;

  // Learns the pattern again only when the bar count, the first or the last time, or the
  // timeframe changed, and only when it is next asked for (a live replay appends bars every
  // frame; nobody may look right of the newest bar meanwhile).
  update(bars: readonly ChartBar[], timeframe: string): void {
    const key = `${timeframe}|${bars.length}|${bars[0]?.time ?? ''}|${bars[bars.length - 1]?.time ?? ''}`;
    this.lengthMs = timeframeMs(timeframe);
    this.source = key === this.key ? null : { bars, key };
  }

  private get pattern(): number[] | null {
    if (this.source) {
      this.key = this.source.key;
      this.learned = learnPattern(this.source.bars, this.lengthMs);
      this.source = null;
    }
    return this.learned;
  }

  hasPattern(): boolean {
    return this.pattern !== null;
  }

  // The time `n` (≥ 1) slots after `t`.
  timeAfter(t: number, n: number): number {
    const p = this.pattern;
    if (!p) return t + n * this.lengthMs;
    const w = weekOf(t);
    const k = upperBound(p, t - WEEK_ORIGIN_MS - w * WEEK_MS) + n - 1;
    const weeks = Math.floor(k / p.length);
    return WEEK_ORIGIN_MS + (w + weeks) * WEEK_MS + p[k - weeks * p.length];
  }

  // The time `n` (≥ 1) slots before `t`.
  timeBefore(t: number, n: number): number {
    const p = this.pattern;
    if (!p) return t - n * this.lengthMs;
    const w = weekOf(t);
    const k = lowerBound(p, t - WEEK_ORIGIN_MS - w * WEEK_MS) - 1 - (n - 1);
    const weeks = Math.floor(k / p.length);
    return WEEK_ORIGIN_MS + (w + weeks) * WEEK_MS + p[k - weeks * p.length];
  }

  // Slots in (a, b]; negative when b lies before a.
  slotsBetween(a: number, b: number): number {
    const p = this.pattern;
    if (!p) return Math.round((b - a) / this.lengthMs);
    const count = (t: number) => {
      const w = weekOf(t);
      return w * p.length + upperBound(p, t - WEEK_ORIGIN_MS - w * WEEK_MS);
    };
    return count(b) - count(a);
  }
}

// Offsets within the week that hold a bar in at least half of the distinct weeks seen in the
// last four weeks before the newest bar; none with fewer than two weeks or for weekly bars.
export function learnPattern(bars: readonly ChartBar[], lengthMs: number): number[] | null {
  if (lengthMs >= WEEK_MS || bars.length === 0) return null;
  const newest = bars[bars.length - 1].time;
  const from = newest - LEARN_WEEKS * WEEK_MS;
  const weeksByOffset = new Map<number, Set<number>>();
  const weeks = new Set<number>();
  for (let i = bars.length - 1; i >= 0; i--) {
    const bar = bars[i];
    if (bar.time <= from) break;
    if (bar.gap) continue;
    const w = weekOf(bar.time);
    const offset = bar.time - WEEK_ORIGIN_MS - w * WEEK_MS;
    weeks.add(w);
    let seen = weeksByOffset.get(offset);
    if (!seen) {
      seen = new Set();
      weeksByOffset.set(offset, seen);
    }
    seen.add(w);
  }
  if (weeks.size < 2) return null;
  const pattern: number[] = [];
  for (const [offset, seen] of weeksByOffset) if (seen.size * 2 >= weeks.size) pattern.push(offset);
  if (pattern.length === 0) return null;
  return pattern.sort((a, b) => a - b);
}
