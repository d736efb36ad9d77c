// Quick Roll: a random start day from the archive, on chosen weekdays and within optional
// bounds. The random source is passed in, so a draw can be replayed.
import { parseDay, weekday } from './dates';

export type RandomSource = () => number;

export const NO_MATCH = 'No dates match these days and bounds.';

export const SPANS = [
  { id: 'keep', label: 'Keep current', days: null },
  { id: '1w', label: '1W', days: 7 },
  { id: '1m', label: '1M', days: 30 },
  { id: '3m', label: '3M', days: 90 },
  { id: 'end', label: 'To end', days: 100000 },
] as const;
export type SpanId = (typeof SPANS)[number]['id'];

export interface RollInput {
  extentStart: string;
  extentEnd: string;
  from: string;
  to: string;
  // Selected weekdays, 0 = Sunday … 6 = Saturday.
  weekdays: ReadonlySet<number>;
  populatedDays: readonly string[] | null;
  currentStart: string;
  span: SpanId;
}

export type RollResult = { ok: true; startDay: number; endDay: number | null } | { ok: false; message: string };

export function quickRollEnabled(extentStart: string, extentEnd: string): boolean {
  const a = parseDay(extentStart);
  const b = parseDay(extentEnd);
  return a !== null && b !== null && b >= a;
}

export function rollCandidates(input: RollInput): { days: number[]; windowEnd: number } | null {
  const a = parseDay(input.extentStart);
  const b = parseDay(input.extentEnd);
  if (a === null || b === null) return null;
  const from = parseDay(input.from);
  const to = parseDay(input.to);
  const lo = from !== null ? Math.max(a, from) : a;
  const hi = to !== null ? Math.min(b, to) : b;
  if (hi < lo) return null;
  let days: number[];
  if (input.populatedDays) {
    const seen = new Set<number>();
    for (const text of input.populatedDays) {
      const day = parseDay(text);
      if (day !== null && day >= lo && day <= hi && input.weekdays.has(weekday(day))) seen.add(day);
    }
    days = [...seen].sort((x, y) => x - y);
  } else {
    days = [];
    for (let day = lo; day <= hi; day++) if (input.weekdays.has(weekday(day))) days.push(day);
  }
  return { days, windowEnd: hi };
}

export function quickRoll(input: RollInput, random: RandomSource): RollResult {
  const found = rollCandidates(input);
  if (!found || found.days.length === 0) return { ok: false, message: NO_MATCH };
  let { days } = found;
  const current = parseDay(input.currentStart);
  if (days.length >= 2 && current !== null) {
    const others = days.filter((d) => d !== current);
    if (others.length > 0) days = others;
  }
  const index = Math.min(days.length - 1, Math.max(0, Math.floor(random() * days.length)));
  const startDay = days[index];
  const span = SPANS.find((s) => s.id === input.span)?.days ?? null;
  const endDay = span === null ? null : Math.min(startDay + span - 1, found.windowEnd);
  return { ok: true, startDay, endDay };
}
