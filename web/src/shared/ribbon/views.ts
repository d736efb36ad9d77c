// The session pieces' pure rules: market sessions and their time zones, the header and panel
// texts, the ticket's price split and the news warning. Shared by the Helmdeck deck and the
// chart window's ribbon. Nothing here reads a clock: every time comes in as an argument.
import { format_money } from '../format';
import type { ChallengeState, ChartCalendarEvent } from '../types';

const isFiniteNumber = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);

export const CHART_MODE_UNAVAILABLE = 'Not available in chart mode yet';

// ---- trading sessions ----

export type SessionLane = 'asia' | 'london' | 'ny';
export type SessionTone = 'pacific' | 'asia' | 'london' | 'ny' | 'nyse';

export interface MarketSession {
  name: string;
  zone: string;
  start: number; // local minute of day
  end: number;
  tone: SessionTone;
  lane: SessionLane;
  shortLabel: string | null;
  opacity: number;
}

export const MARKET_SESSIONS: readonly MarketSession[] = [
  { name: 'Sydney', zone: 'Australia/Sydney', start: 8 * 60, end: 17 * 60, tone: 'pacific', lane: 'asia', shortLabel: null, opacity: 0.95 },
  { name: 'Tokyo', zone: 'Asia/Tokyo', start: 9 * 60, end: 18 * 60, tone: 'asia', lane: 'asia', shortLabel: null, opacity: 0.8 },
  { name: 'London', zone: 'Europe/London', start: 8 * 60, end: 17 * 60, tone: 'london', lane: 'london', shortLabel: null, opacity: 0.95 },
  { name: 'New York', zone: 'America/New_York', start: 8 * 60, end: 17 * 60, tone: 'ny', lane: 'ny', shortLabel: 'NY', opacity: 0.95 },
  { name: 'NYSE', zone: 'America/New_York', start: 9 * 60 + 30, end: 16 * 60, tone: 'nyse', lane: 'ny', shortLabel: null, opacity: 0.9 },
];

export const SESSION_LANES: readonly { lane: SessionLane; label: string }[] = [
  { lane: 'asia', label: 'ASIA' },
  { lane: 'london', label: 'LONDON' },
  { lane: 'ny', label: 'NEW YORK' },
];

export const STANDARD_OFFSETS: Readonly<Record<string, number>> = {
  'Australia/Sydney': 600,
  'Asia/Tokyo': 540,
  'Europe/London': 0,
  'America/New_York': -300,
};

const mod = (a: number, n: number) => ((a % n) + n) % n;

// Formatter and offset caches for the life of the page; a zone without platform data keeps a
// null formatter so it is warned about once.
const zoneFormats = new Map<string, Intl.DateTimeFormat | null>();
const zoneOffsets = new Map<string, number>();
let warn: (message: string) => void = (message) => console.warn(message);

// Tests route the warning elsewhere and start from empty caches.
export function resetZoneCaches(log?: (message: string) => void): void {
  zoneFormats.clear();
  zoneOffsets.clear();
  if (log) warn = log;
}

function zoneFormat(zone: string): Intl.DateTimeFormat | null {
  if (zoneFormats.has(zone)) return zoneFormats.get(zone) ?? null;
  let format: Intl.DateTimeFormat | null = null;
  try {
    format = new Intl.DateTimeFormat('en-US', {
      timeZone: zone,
      hourCycle: 'h23',
      year: 'numeric',
      month: 'numeric',
      day: 'numeric',
      hour: 'numeric',
      minute: 'numeric',
      second: 'numeric',
    });
  } catch {
    warn(`sessionZones: Intl has no time zone data for ${zone}; using the standard offset`);
  }
  zoneFormats.set(zone, format);
  return format;
}

// Minutes east of UTC of `zone` at `timeMs`.
export function zone_offset_minutes(zone: string, timeMs: number): number {
  const standard = STANDARD_OFFSETS[zone] ?? 0;
  if (!isFiniteNumber(timeMs)) return standard;
  const key = `${zone}|${Math.floor(timeMs / 3_600_000)}`;
  const cached = zoneOffsets.get(key);
  if (cached !== undefined) return cached;
  const format = zoneFormat(zone);
  let offset = standard;
  if (format) {
    const whole = Math.floor(timeMs / 1000) * 1000;
    const parts: Record<string, number> = {};
    for (const p of format.formatToParts(new Date(whole))) {
      if (p.type !== 'literal') parts[p.type] = Number(p.value);
    }
    const wall = Date.UTC(parts.year, parts.month - 1, parts.day, parts.hour % 24, parts.minute, parts.second);
    if (Number.isFinite(wall)) offset = (wall - whole) / 60_000;
  }
  zoneOffsets.set(key, offset);
  return offset;
}

function sessionLength(s: MarketSession): number {
  return mod(s.end - s.start, 1440);
}

export function session_open_at(s: MarketSession, timeMs: number): boolean {
  const length = sessionLength(s);
  if (length === 0 || !isFiniteNumber(timeMs)) return false;
  const local = Math.floor(mod(timeMs / 60_000 + zone_offset_minutes(s.zone, timeMs), 1440));
  return mod(local - s.start, 1440) < length;
}

export function open_sessions_at(timeMs: number): string[] {
  const names: string[] = [];
  for (const s of MARKET_SESSIONS) {
    if (session_open_at(s, timeMs) && !names.includes(s.name)) names.push(s.name);
  }
  return names;
}

export function session_label_at(timeMs: number): string {
  return session_label_of(MARKET_SESSIONS.filter((s) => s.name !== 'NYSE' && session_open_at(s, timeMs)));
}

function session_label_of(open: readonly MarketSession[]): string {
  if (open.length === 0) return 'Closed';
  if (open.length === 1) return open[0].name;
  return open.map((s) => s.shortLabel ?? s.name).join(' + ');
}

// The labels `session_label_at` can give with at most two sessions open together (the widest
// sizes the cell that shows them).
export const SESSION_LABEL_CHOICES: readonly string[] = (() => {
  const named = MARKET_SESSIONS.filter((s) => s.name !== 'NYSE');
  const labels = [session_label_of([]), ...named.map((s) => session_label_of([s]))];
  for (let i = 0; i < named.length; i++) {
    for (let j = i + 1; j < named.length; j++) labels.push(session_label_of([named[i], named[j]]));
  }
  return labels;
})();

const WEEKDAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const pad2 = (n: number) => String(n).padStart(2, '0');

export function session_date_label(timeMs: unknown): string | null {
  if (!isFiniteNumber(timeMs) || timeMs <= 0) return null;
  const d = new Date(timeMs);
  if (Number.isNaN(d.getTime())) return null;
  return `${WEEKDAYS[d.getUTCDay()]} ${pad2(d.getUTCDate())} ${MONTHS[d.getUTCMonth()]} ${d.getUTCFullYear()}`;
}

// ---- ribbon layout ----

export interface RibbonPiece {
  name: string;
  tone: SessionTone;
  lane: SessionLane;
  opacity: number;
  left: string; // percent of the day, three decimals
  width: string;
  label: string | null; // on the first piece only
}

const pct3 = (value: number) => `${value.toFixed(3)}%`;

// The bars of every session for the day of `referenceMs`, in UTC hours; a bar that passes 24:00
// continues from the left edge.
export function ribbon_pieces(referenceMs: number): RibbonPiece[] {
  const out: RibbonPiece[] = [];
  for (const s of MARKET_SESSIONS) {
    const length = sessionLength(s);
    if (length === 0) continue;
    const startHour = mod((s.start - zone_offset_minutes(s.zone, referenceMs)) / 60, 24);
    let rest = Math.min(24, length / 60);
    let at = startHour;
    let first = true;
    while (rest > 1e-9) {
      const span = Math.min(rest, 24 - at);
      out.push({
        name: s.name,
        tone: s.tone,
        lane: s.lane,
        opacity: s.opacity,
        left: pct3((at / 24) * 100),
        width: pct3((span / 24) * 100),
        label: first ? (s.shortLabel ?? s.name) : null,
      });
      first = false;
      rest -= span;
      at = 0;
    }
  }
  return out;
}

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));

// The needle's place from the replay clock fields, percent of the frame.
export function needle_percent(hour: number, minute: number, second: number): number {
  const h = clamp(isFiniteNumber(hour) ? hour : 0, 0, 24);
  const m = clamp(isFiniteNumber(minute) ? minute : 0, 0, 59);
  const s = clamp(isFiniteNumber(second) ? second : 0, 0, 59);
  return clamp(((h * 3600 + m * 60 + s) / 86_400) * 100, 0, 100);
}

// ---- header texts ----

export function signed_money(value: number): string {
  return `${value >= 0 ? '+$' : '-$'}${Math.abs(value).toFixed(2)}`;
}

export type PnlView = 'FLOATING' | 'CLOSED' | 'TOTAL';
export const PNL_CAPTIONS: Record<PnlView, string> = { FLOATING: 'FLT', CLOSED: 'CLS', TOTAL: 'NET' };
const PNL_CYCLE: PnlView[] = ['FLOATING', 'CLOSED', 'TOTAL'];
export const next_pnl_view = (view: PnlView): PnlView => PNL_CYCLE[(PNL_CYCLE.indexOf(view) + 1) % PNL_CYCLE.length];

export interface PnlSources {
  simState: { floating_pnl: number; total_pnl: number } | null;
  drawerState: { net_profit: number } | null;
  headerPnlPercents: { floating: number | null; closed: number | null; total: number | null };
}

// The header's value and percentage of one view; null where the session has none.
export function pnl_view(view: PnlView, s: PnlSources): { caption: string; value: number | null; percent: number | null } {
  const finiteOrNull = (v: unknown) => (isFiniteNumber(v) ? v : null);
  const value =
    view === 'FLOATING'
      ? finiteOrNull(s.simState?.floating_pnl)
      : view === 'CLOSED'
        ? finiteOrNull(s.drawerState?.net_profit)
        : finiteOrNull(s.simState?.total_pnl);
  const percent =
    view === 'FLOATING' ? s.headerPnlPercents.floating : view === 'CLOSED' ? s.headerPnlPercents.closed : s.headerPnlPercents.total;
  return { caption: PNL_CAPTIONS[view], value, percent };
}

export function pnl_percent_text(value: number | null | undefined): string {
  if (value === null || value === undefined || !Number.isFinite(value)) return '--';
  return `${value >= 0 ? '+' : '-'}${Math.abs(value).toFixed(2)}%`;
}

export type ImpactFilter = 'ALL' | 'MED_HIGH' | 'HIGH';
export const IMPACT_THRESHOLD: Record<ImpactFilter, number> = { ALL: 1, MED_HIGH: 2, HIGH: 3 };
export function impact_filter_of(threshold: number): ImpactFilter {
  return threshold >= 3 ? 'HIGH' : threshold === 2 ? 'MED_HIGH' : 'ALL';
}

export type ChallengeTone = 'safe' | 'caution' | 'danger' | 'passed' | 'failed' | 'practice';

export function challenge_status_line(challenge: ChallengeState | null | undefined): { text: string; tone: ChallengeTone } | null {
  if (!challenge) return null;
  if (challenge.practice) return { text: 'Practice - unscored', tone: 'practice' };
  if (challenge.status === 'passed') return { text: 'Passed', tone: 'passed' };
  if (challenge.status === 'failed') return { text: 'Failed', tone: 'failed' };
  if (challenge.status !== 'active') return null;
  const level = challenge.level === 'caution' || challenge.level === 'danger' ? challenge.level : 'safe';
  const day = challenge.day_number;
  if (challenge.binding_rule === 'daily_loss') {
    return { text: `Daily room ${format_money(challenge.daily_room, 'en-US')} - Day ${day}`, tone: level };
  }
  if (challenge.binding_rule === 'total_loss') {
    return { text: `Total room ${format_money(challenge.total_room, 'en-US')} - Day ${day}`, tone: level };
  }
  return null;
}

export function relative_time(eventMs: number, replayMs: number): string {
  const seconds = Math.floor(Math.abs(eventMs - replayMs) / 1000);
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const duration = h > 0 ? `${h}h ${m}m` : `${m}m`;
  return eventMs > replayMs ? `in ${duration}` : `${duration} ago`;
}

export function relevant_currencies(symbol: string): string[] {
  let s = symbol.trim().toUpperCase();
  if (s.startsWith('SIM_')) s = s.slice(4);
  const dot = s.indexOf('.');
  if (dot >= 0) s = s.slice(0, dot);
  return s.length >= 6 ? [s.slice(0, 3), s.slice(3, 6), 'USD'] : ['USD', s];
}

export function currency_relevant(currency: string, symbol: string): boolean {
  return relevant_currencies(symbol).includes(String(currency).trim().toUpperCase());
}

export function split_price(text: string, digits: number, pipSize: number): { prefix: string; big: string; pipette: string } | null {
  if (!isFiniteNumber(pipSize) || pipSize <= 0 || !isFiniteNumber(digits) || digits < 0) return null;
  const dot = text.indexOf('.');
  if (dot < 0) return null;
  const decimals = text.slice(dot + 1);
  if (decimals.length !== digits || decimals.length < 2) return null;
  const cut = decimals.length === 2 ? 2 : 3;
  const head = text.slice(0, text.length - cut);
  const tail = text.slice(text.length - cut);
  return { prefix: head, big: tail.slice(0, 2), pipette: tail.slice(2) };
}

export function nearest_index(values: readonly number[], value: number): number {
  let best = 0;
  for (let i = 1; i < values.length; i++) {
    if (Math.abs(values[i] - value) < Math.abs(values[best] - value)) best = i;
  }
  return best;
}

// ---- news warning ----

export const NEWS_WINDOW_MS = 3_600_000;
export const NEWS_CRITICAL_MS = 300_000;

export interface NewsWarning {
  event: ChartCalendarEvent;
  critical: boolean;
}

export function imminent_news(events: readonly ChartCalendarEvent[], replayMs: number, symbol: string): NewsWarning | null {
  if (!isFiniteNumber(replayMs) || replayMs <= 0 || events.length === 0) return null;
  let best: ChartCalendarEvent | null = null;
  for (const e of events) {
    const t = Number(e.time_msc);
    if (!(Number(e.impact) >= 3) || !(t > replayMs) || t - replayMs > NEWS_WINDOW_MS) continue;
    if (symbol.trim() !== '' && !currency_relevant(e.currency, symbol)) continue;
    if (!best || t < Number(best.time_msc)) best = e;
  }
  return best ? { event: best, critical: Number(best.time_msc) - replayMs <= NEWS_CRITICAL_MS } : null;
}

// ---- drawer rows ----

export type TimeHorizon = 'TODAY' | 'WEEK';
export type CurrencyFilter = 'ALL' | 'RELEVANT';

const DAY_MS = 86_400_000;

export function filter_calendar(
  events: readonly ChartCalendarEvent[],
  options: { impact: ImpactFilter; currency: CurrencyFilter; horizon: TimeHorizon; symbol: string; replayMs: number },
): ChartCalendarEvent[] {
  const min = IMPACT_THRESHOLD[options.impact];
  let from = -Infinity;
  let to = Infinity;
  if (isFiniteNumber(options.replayMs) && options.replayMs > 0) {
    const day = Math.floor(options.replayMs / DAY_MS);
    if (options.horizon === 'TODAY') {
      from = day * DAY_MS;
      to = from + DAY_MS - 1;
    } else {
      const monday = day - mod(day + 3, 7); // day 0 (1970-01-01) was a Thursday
      from = monday * DAY_MS;
      to = from + 7 * DAY_MS - 1;
    }
  }
  const symbol = options.symbol.trim();
  return events
    .filter((e) => Number(e.impact) >= min)
    .filter((e) => options.currency !== 'RELEVANT' || symbol === '' || currency_relevant(e.currency, symbol))
    .filter((e) => Number(e.time_msc) >= from && Number(e.time_msc) <= to)
    .slice()
    .sort((a, b) => Number(a.time_msc) - Number(b.time_msc));
}

// Pips with a sign: one decimal, or a whole number from 1000 up.
export function pips_text(value: number): string {
  const sign = value > 0 ? '+' : value < 0 ? '-' : '';
  const abs = Math.abs(value);
  return `${sign}${abs >= 1000 ? Math.round(abs).toString() : abs.toFixed(1)}`;
}

export type SignTone = 'neutral' | 'success' | 'loss';
export function sign_tone(value: number, decimals: number): SignTone {
  const r = Number(value.toFixed(decimals));
  return r === 0 ? 'neutral' : r > 0 ? 'success' : 'loss';
}

const REASON_LABELS: Record<string, string> = {
  SL: 'SL',
  TP: 'TP',
  MANUAL: 'Manual',
  STOP_OUT: 'Stop-out',
  PARTIAL: 'Partial',
  CHALLENGE_BREACH: 'Breach',
  OTHER: 'Other',
  // Live deals carry the engine's variant names; they get the same labels.
  StopLoss: 'SL',
  TakeProfit: 'TP',
  Manual: 'Manual',
  StopOut: 'Stop-out',
  Partial: 'Partial',
  ChallengeBreach: 'Breach',
  Other: 'Other',
};

export function history_reason_label(reason: string): string {
  return Object.prototype.hasOwnProperty.call(REASON_LABELS, reason) ? REASON_LABELS[reason] : reason;
}

export function history_close_time(ms: number): string {
  if (!isFiniteNumber(ms) || ms <= 0) return '--';
  const d = new Date(ms);
  if (Number.isNaN(d.getTime())) return '--';
  return `${pad2(d.getUTCDate())} ${MONTHS[d.getUTCMonth()]} ${pad2(d.getUTCHours())}:${pad2(d.getUTCMinutes())}`;
}

// The clock block's time: two digits each, or the standby placeholder.
export function clock_text(sim: { hour: number; minute: number; second: number } | null): string {
  if (!sim) return '--:--:--';
  return `${pad2(sim.hour)}:${pad2(sim.minute)}:${pad2(sim.second)}`;
}
