// Number, money and date texts of all three pages. Every function is pure; a value that is not
// a finite number gives the function's placeholder. Dates are UTC unless the name says local.

const isFiniteNumber = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);

export const MINUS = '\u2212';

export function format_duration(ms: unknown): string {
  if (!isFiniteNumber(ms) || ms <= 0) return 'unknown';
  const m = Math.round(ms / 60_000);
  if (m < 1) return '<1m';
  const d = Math.floor(m / 1440);
  const h = Math.floor((m % 1440) / 60);
  const r = m % 60;
  if (d > 0) return h > 0 ? `${d}d ${h}h` : `${d}d`;
  if (h > 0) return r > 0 ? `${h}h ${r}m` : `${h}h`;
  return `${r}m`;
}

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

export function format_bytes(bytes: unknown): string {
  if (!isFiniteNumber(bytes) || bytes <= 0) return '0 B';
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  return unit === 0 ? `${Math.round(value)} B` : `${value.toFixed(2)} ${BYTE_UNITS[unit]}`;
}

const moneyFormats = new Map<string, Intl.NumberFormat>();
function moneyFormat(locale?: string): Intl.NumberFormat {
  const key = locale ?? '';
  let format = moneyFormats.get(key);
  if (!format) {
    format = new Intl.NumberFormat(locale, { minimumFractionDigits: 2, maximumFractionDigits: 2, useGrouping: true });
    moneyFormats.set(key, format);
  }
  return format;
}

export function format_money(value: unknown, locale?: string): string {
  if (!isFiniteNumber(value)) return '-';
  return `${value < 0 ? '-' : ''}$${moneyFormat(locale).format(Math.abs(value))}`;
}

export function format_money_signed(value: unknown, locale?: string): string {
  if (!isFiniteNumber(value)) return '-';
  if (value === 0) return '$0.00';
  return `${value > 0 ? '+' : '-'}${format_money(Math.abs(value), locale)}`;
}

export function format_percent_whole(value: unknown): string {
  return isFiniteNumber(value) ? `${Math.round(value)}%` : '-';
}

export function format_number_2(value: unknown): string {
  return isFiniteNumber(value) ? value.toFixed(2) : '-';
}

export function format_percent_signed(value: unknown): string {
  if (!isFiniteNumber(value)) return '';
  const text = Math.abs(value).toFixed(2);
  if (text === '0.00') return '0.00%';
  return `${value > 0 ? '+' : '-'}${text}%`;
}

export function format_percent_2(value: unknown): string {
  return isFiniteNumber(value) ? `${value.toFixed(2)}%` : '-';
}

export function format_price(value: unknown, digits: unknown): string {
  if (!isFiniteNumber(value)) return '-';
  const decimals = isFiniteNumber(digits) && digits > 0 ? Math.min(Math.floor(digits), 8) : 0;
  return value.toFixed(decimals);
}

const counted = (count: unknown) => isFiniteNumber(count) && count > 0;

export function format_gated_percent(value: unknown, count: unknown): string {
  return counted(count) && isFiniteNumber(value) ? `${Math.round(value)}%` : '-';
}

export const PROFIT_FACTOR_CAP = 999;

export function format_gated_profit_factor(value: unknown, count: unknown): string {
  if (!counted(count) || !isFiniteNumber(value)) return '-';
  return value >= PROFIT_FACTOR_CAP ? '∞' : value.toFixed(2);
}

export function format_gated_drawdown_percent(value: unknown, count: unknown): string {
  return counted(count) && isFiniteNumber(value) ? `${MINUS}${Math.abs(value).toFixed(1)}%` : '-';
}

export function format_gated_drawdown_cash(value: unknown, count: unknown, locale?: string): string {
  return counted(count) && isFiniteNumber(value) ? `${MINUS}${format_money(Math.abs(value), locale)}` : '-';
}

// ---- dates (UTC) ----

export const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'] as const;

export interface CalendarParts {
  year: number;
  month: number; // 1..12
  day: number;
  hours: number;
  minutes: number;
  seconds: number;
  hasTime: boolean;
}

const pad2 = (n: number) => String(n).padStart(2, '0');

export function parts_from_millis(ms: unknown): CalendarParts | null {
  if (!isFiniteNumber(ms) || ms <= 0) return null;
  const d = new Date(ms);
  if (Number.isNaN(d.getTime())) return null;
  return {
    year: d.getUTCFullYear(),
    month: d.getUTCMonth() + 1,
    day: d.getUTCDate(),
    hours: d.getUTCHours(),
    minutes: d.getUTCMinutes(),
    seconds: d.getUTCSeconds(),
    hasTime: true,
  };
}

const isLeap = (y: number) => (y % 4 === 0 && y % 100 !== 0) || y % 400 === 0;
const DAYS_IN_MONTH = [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];

const DATE_TEXT = /^(\d{4})-(\d{2})-(\d{2})(?:[ T](\d{2}):(\d{2})(?::(\d{2}))?)?$/;

export function parts_from_text(text: unknown): CalendarParts | null {
  if (typeof text !== 'string') return null;
  const m = DATE_TEXT.exec(text.trim());
  if (!m) return null;
  const [year, month, day] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const hasTime = m[4] !== undefined;
  const [hours, minutes, seconds] = hasTime ? [Number(m[4]), Number(m[5]), m[6] ? Number(m[6]) : 0] : [0, 0, 0];
  if (month < 1 || month > 12 || day < 1) return null;
  const last = month === 2 && isLeap(year) ? 29 : DAYS_IN_MONTH[month - 1];
  if (day > last || hours > 23 || minutes > 59 || seconds > 59) return null;
  return { year, month, day, hours, minutes, seconds, hasTime };
}

export function format_date(parts: CalendarParts): string {
  return `${MONTHS[parts.month - 1]} ${parts.day}, ${parts.year}`;
}

const clockText = (parts: CalendarParts) => `${pad2(parts.hours)}:${pad2(parts.minutes)}:${pad2(parts.seconds)}`;

export function format_date_time(parts: CalendarParts): string {
  return `${format_date(parts)} ${clockText(parts)} UTC`;
}

export function date_label(ms: unknown, text?: unknown): string {
  const parts = parts_from_millis(ms) ?? parts_from_text(text);
  return parts ? format_date(parts) : '';
}

export function date_time_label(ms: unknown): string {
  const parts = parts_from_millis(ms);
  return parts ? format_date_time(parts) : '';
}

export function date_and_time(ms: unknown, text?: unknown): { date: string; time: string } {
  const parts = parts_from_millis(ms) ?? parts_from_text(text);
  if (!parts) return { date: '', time: '' };
  return { date: format_date(parts), time: parts.hasTime ? clockText(parts) : '' };
}

export function short_date_time(ms: unknown): string {
  const parts = parts_from_millis(ms);
  if (!parts) return '';
  return `${MONTHS[parts.month - 1]} ${pad2(parts.day)} ${pad2(parts.hours)}:${pad2(parts.minutes)}`;
}

// The platform's form in local time; tests pass a locale and a zone.
export function local_date_time(ms: unknown, locale?: string, timeZone?: string): string {
  if (!isFiniteNumber(ms) || ms <= 0) return '';
  const d = new Date(ms);
  if (Number.isNaN(d.getTime())) return '';
  return new Intl.DateTimeFormat(locale, {
    year: 'numeric',
    month: 'short',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    timeZone,
  }).format(d);
}
