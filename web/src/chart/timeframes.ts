// The chart's timeframes: their order, fixed lengths, the bucket rule that groups second bars
// into longer ones, and the texts the toolbar, the drawing and indicator layers use for them.

export const TIMEFRAMES = [
  'S1', 'S5', 'S10', 'S15', 'S30',
  'M1', 'M2', 'M3', 'M5', 'M10', 'M15', 'M30', 'M45',
  'H1', 'H2', 'H3', 'H4', 'H6', 'H8', 'H12',
  'D1', 'W1', 'MN1',
] as const;
export type Timeframe = (typeof TIMEFRAMES)[number];

export const DEFAULT_TIMEFRAME: Timeframe = 'M1';

const SECOND = 1000;
const MINUTE = 60 * SECOND;
const DAY = 1440 * MINUTE;

// MN1 counts as 30 days wherever a fixed length is needed (future slots, tool maths).
const LENGTH_MS: Record<Timeframe, number> = {
  S1: SECOND, S5: 5 * SECOND, S10: 10 * SECOND, S15: 15 * SECOND, S30: 30 * SECOND,
  M1: MINUTE, M2: 2 * MINUTE, M3: 3 * MINUTE, M5: 5 * MINUTE, M10: 10 * MINUTE,
  M15: 15 * MINUTE, M30: 30 * MINUTE, M45: 45 * MINUTE,
  H1: 60 * MINUTE, H2: 120 * MINUTE, H3: 180 * MINUTE, H4: 240 * MINUTE, H6: 360 * MINUTE,
  H8: 480 * MINUTE, H12: 720 * MINUTE,
  D1: DAY, W1: 7 * DAY, MN1: 30 * DAY,
};

const INTERVAL_TEXT: Record<Timeframe, string> = {
  S1: '1S', S5: '5S', S10: '10S', S15: '15S', S30: '30S',
  M1: '1', M2: '2', M3: '3', M5: '5', M10: '10', M15: '15', M30: '30', M45: '45',
  H1: '60', H2: '120', H3: '180', H4: '240', H6: '360', H8: '480', H12: '720',
  D1: '1D', W1: '1W', MN1: '1M',
};

const LONG_LABEL: Record<Timeframe, string> = {
  S1: '1 second', S5: '5 seconds', S10: '10 seconds', S15: '15 seconds', S30: '30 seconds',
  M1: '1 minute', M2: '2 minutes', M3: '3 minutes', M5: '5 minutes', M10: '10 minutes',
  M15: '15 minutes', M30: '30 minutes', M45: '45 minutes',
  H1: '1 hour', H2: '2 hours', H3: '3 hours', H4: '4 hours', H6: '6 hours', H8: '8 hours',
  H12: '12 hours', D1: '1 day', W1: '1 week', MN1: '1 month',
};

export function isTimeframe(value: unknown): value is Timeframe {
  return typeof value === 'string' && (TIMEFRAMES as readonly string[]).includes(value);
}

export function timeframeIndex(tf: string): number {
  return (TIMEFRAMES as readonly string[]).indexOf(tf);
}

export function timeframeMs(tf: string): number {
  return isTimeframe(tf) ? LENGTH_MS[tf] : MINUTE;
}

export function isSecondTimeframe(tf: string): boolean {
  return isTimeframe(tf) && tf.startsWith('S');
}

export function intervalText(tf: string): string {
  return isTimeframe(tf) ? INTERVAL_TEXT[tf] : tf;
}

export type TimeframeUnit = 'seconds' | 'minutes' | 'hours' | 'days' | 'weeks' | 'months';

export function timeframeUnit(tf: Timeframe): TimeframeUnit {
  if (tf === 'MN1') return 'months';
  switch (tf[0]) {
    case 'S':
      return 'seconds';
    case 'M':
      return 'minutes';
    case 'H':
      return 'hours';
    case 'D':
      return 'days';
    default:
      return 'weeks';
  }
}

export const UNIT_TITLES: Record<TimeframeUnit, string> = {
  seconds: 'Seconds',
  minutes: 'Minutes',
  hours: 'Hours',
  days: 'Days',
  weeks: 'Weeks',
  months: 'Months',
};

// Minute timeframes read "m1", "m5", …; every other one by its name.
export function shortLabel(tf: Timeframe): string {
  return timeframeUnit(tf) === 'minutes' ? `m${tf.slice(1)}` : tf;
}

export function longLabel(tf: Timeframe): string {
  return LONG_LABEL[tf];
}

// Monday 1969-12-29 00:00 UTC: the week origin of W1 buckets and of the future time axis.
export const WEEK_ORIGIN_MS = -259_200_000;
export const WEEK_MS = 7 * DAY;

// The open time of the bar that holds `ms`: a fixed-length floor, W1 from Monday 00:00 UTC,
// MN1 from the first of the month 00:00 UTC.
export function bucketStart(tf: Timeframe, ms: number): number {
  if (tf === 'MN1') {
    const d = new Date(ms);
    return Date.UTC(d.getUTCFullYear(), d.getUTCMonth(), 1);
  }
  if (tf === 'W1') return WEEK_ORIGIN_MS + Math.floor((ms - WEEK_ORIGIN_MS) / WEEK_MS) * WEEK_MS;
  const len = LENGTH_MS[tf];
  return Math.floor(ms / len) * len;
}
