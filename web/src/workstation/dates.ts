// UTC calendar days of the Launchpad: "YYYY-MM-DD" texts and day numbers (days since
// 1970-01-01). A text is a date only when it survives the trip to a UTC date and back, so
// 2024-02-30 is no date rather than 1 March.
import { MONTHS } from '../shared/format';

const DAY_MS = 86_400_000;
const DATE_RE = /^(\d{4})-(\d{2})-(\d{2})$/;

export function parseDay(text: unknown): number | null {
  if (typeof text !== 'string') return null;
  const match = DATE_RE.exec(text.trim());
  if (!match) return null;
  const [y, m, d] = [Number(match[1]), Number(match[2]), Number(match[3])];
  const ms = Date.UTC(y, m - 1, d);
  const back = new Date(ms);
  // Date.UTC maps years 0..99 onto 1900..1999; setUTCFullYear keeps them.
  back.setUTCFullYear(y, m - 1, d);
  if (back.getUTCFullYear() !== y || back.getUTCMonth() !== m - 1 || back.getUTCDate() !== d) return null;
  return Math.round(back.getTime() / DAY_MS);
}

export const isRealDate = (text: unknown): boolean => parseDay(text) !== null;

export function formatDay(day: number): string {
  const date = new Date(day * DAY_MS);
  const y = String(date.getUTCFullYear()).padStart(4, '0');
  const m = String(date.getUTCMonth() + 1).padStart(2, '0');
  const d = String(date.getUTCDate()).padStart(2, '0');
  return `${y}-${m}-${d}`;
}

export const dayToMs = (day: number): number => day * DAY_MS;
export const msToDay = (ms: number): number => Math.floor(ms / DAY_MS);
export const todayText = (nowMs: number): string => formatDay(msToDay(nowMs));

// 0 = Sunday … 6 = Saturday.
export function weekday(day: number): number {
  return new Date(day * DAY_MS).getUTCDay();
}

// Moves by whole months, keeping the day of month but not beyond the new month's last day.
export function addMonths(day: number, months: number): number {
  const date = new Date(day * DAY_MS);
  const index = date.getUTCFullYear() * 12 + date.getUTCMonth() + months;
  const year = Math.floor(index / 12);
  const month = index - year * 12;
  const last = new Date(0);
  last.setUTCFullYear(year, month + 1, 0);
  const dom = Math.min(date.getUTCDate(), last.getUTCDate());
  const out = new Date(0);
  out.setUTCFullYear(year, month, dom);
  return Math.round(out.getTime() / DAY_MS);
}

// As typed: digits only, at most 8, dashes after the year and the month.
export function normalizeTypedDate(text: string): string {
  const digits = text.replace(/\D/g, '').slice(0, 8);
  if (digits.length <= 4) return digits;
  if (digits.length <= 6) return `${digits.slice(0, 4)}-${digits.slice(4)}`;
  return `${digits.slice(0, 4)}-${digits.slice(4, 6)}-${digits.slice(6)}`;
}

// "4 Mar 2024".
export function dayLabel(day: number): string {
  const date = new Date(day * DAY_MS);
  return `${date.getUTCDate()} ${MONTHS[date.getUTCMonth()]} ${date.getUTCFullYear()}`;
}

// "YYYY-MM" of a day.
export function monthLabel(day: number): string {
  return formatDay(day).slice(0, 7);
}

// The first day of the day's month.
export function monthStart(day: number): number {
  const date = new Date(day * DAY_MS);
  const out = new Date(0);
  out.setUTCFullYear(date.getUTCFullYear(), date.getUTCMonth(), 1);
  return Math.round(out.getTime() / DAY_MS);
}

// The 42 days of a month page: six weeks from the Monday on or before the first of the month.
export function calendarDays(anyDayOfMonth: number): number[] {
  const first = monthStart(anyDayOfMonth);
  const back = (weekday(first) + 6) % 7;
  return Array.from({ length: 42 }, (_, i) => first - back + i);
}

// Whether `day` lies within the optional bounds (a bound that does not parse is ignored).
export function withinBounds(day: number, min?: string | null, max?: string | null): boolean {
  const lo = min ? parseDay(min) : null;
  const hi = max ? parseDay(max) : null;
  return (lo === null || day >= lo) && (hi === null || day <= hi);
}

// Clamps a date text into the bounds; a text that does not parse comes back unchanged.
export function clampDateText(text: string, min?: string | null, max?: string | null): string {
  const day = parseDay(text);
  if (day === null) return text;
  const lo = min ? parseDay(min) : null;
  const hi = max ? parseDay(max) : null;
  let out = day;
  if (lo !== null && out < lo) out = lo;
  if (hi !== null && out > hi) out = hi;
  return formatDay(out);
}
