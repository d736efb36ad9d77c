// The chart's time texts, all in UTC: the time axis's tick labels and the crosshair label.
// Both answer an empty text for times before the oldest loaded bar.
import { isSecondTimeframe } from './timeframes';

export const MONTH_NAMES = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
export const WEEKDAY_NAMES = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];

// The chart library's tick kinds, by their numbers (Year, Month, DayOfMonth, Time, TimeWithSeconds).
export const TickKind = { Year: 0, Month: 1, DayOfMonth: 2, Time: 3, TimeWithSeconds: 4 } as const;

const two = (n: number) => String(n).padStart(2, '0');

export function tickMarkMaxLength(timeframe: string): number {
  return isSecondTimeframe(timeframe) ? 8 : 6;
}

// `ms` is the tick's time in UTC milliseconds; `oldestMs` the oldest loaded bar's (or null).
export function tickMarkLabel(ms: number, kind: number, timeframe: string, oldestMs: number | null): string {
  if (!Number.isFinite(ms) || (oldestMs !== null && ms < oldestMs)) return '';
  const d = new Date(ms);
  switch (kind) {
    case TickKind.Year:
      return String(d.getUTCFullYear());
    case TickKind.Month:
      return MONTH_NAMES[d.getUTCMonth()];
    case TickKind.DayOfMonth:
      return `${two(d.getUTCDate())} ${MONTH_NAMES[d.getUTCMonth()]}`;
    case TickKind.TimeWithSeconds:
      if (isSecondTimeframe(timeframe)) return `${two(d.getUTCHours())}:${two(d.getUTCMinutes())}:${two(d.getUTCSeconds())}`;
      return `${two(d.getUTCHours())}:${two(d.getUTCMinutes())}`;
    default:
      return `${two(d.getUTCHours())}:${two(d.getUTCMinutes())}`;
  }
}

// "Tue 14/11/2023 22:13" and its variants by timeframe: D1 and W1 stop at the date, MN1 shows
// the month and year, second timeframes add the seconds.
export function crosshairLabel(ms: number, timeframe: string, oldestMs: number | null): string {
  if (!Number.isFinite(ms) || (oldestMs !== null && ms < oldestMs)) return '';
  const d = new Date(ms);
  if (timeframe === 'MN1') return `${MONTH_NAMES[d.getUTCMonth()]} ${d.getUTCFullYear()}`;
  const date = `${WEEKDAY_NAMES[d.getUTCDay()]} ${two(d.getUTCDate())}/${two(d.getUTCMonth() + 1)}/${d.getUTCFullYear()}`;
  if (timeframe === 'D1' || timeframe === 'W1') return date;
  const time = `${two(d.getUTCHours())}:${two(d.getUTCMinutes())}`;
  return isSecondTimeframe(timeframe) ? `${date} ${time}:${two(d.getUTCSeconds())}` : `${date} ${time}`;
}
