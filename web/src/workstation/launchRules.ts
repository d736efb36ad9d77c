// The Launchpad's pure rules: the archive list and choice, the replay-window derivations, the
// launch checks in their fixed order, the readiness list, the summary line, the launch-error
// filter and the challenge options.
import { MONTHS } from '../shared/format';
import type { CheckpointSummary } from '../shared/types';
import { dayLabel, formatDay, parseDay, todayText } from './dates';

export const LOOKBACK_FULL = 2147483647;
export const BALANCE_MIN = 1;
export const BALANCE_MAX = 10_000_000;
export const LEVERAGE_MIN = 1;
export const LEVERAGE_MAX = 1000;

export const CHART_THEMES = [
  { value: 0, label: 'TV Dark (Default)' },
  { value: 1, label: 'Obsidian Navy' },
  { value: 2, label: 'Paper Light' },
  { value: 3, label: 'Classic MT5' },
  { value: 4, label: 'Custom (sim_custom.tpl)' },
] as const;

export interface CoverageArchive {
  symbol: string;
  category: string;
  source: string;
  file_path: string;
  start_date: string | null;
  end_date: string | null;
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');

// The archives of a scan answer that the Launchpad lists: broker archives never are.
export function listedArchives(coverage: unknown): CoverageArchive[] {
  const list = (coverage as { archives?: unknown } | null)?.archives;
  if (!Array.isArray(list)) return [];
  return list
    .filter((a): a is Record<string, unknown> => !!a && typeof a === 'object')
    .map((a) => ({
      symbol: text(a.symbol),
      category: text(a.category),
      source: text(a.source),
      file_path: text(a.file_path),
      start_date: typeof a.start_date === 'string' ? a.start_date : null,
      end_date: typeof a.end_date === 'string' ? a.end_date : null,
    }))
    .filter((a) => a.source.toLowerCase() !== 'broker');
}

export const CATEGORY_BUTTONS = ['All', 'Forex', 'Metals', 'Indices', 'Comms', 'Crypto'] as const;
export type CategoryButton = (typeof CATEGORY_BUTTONS)[number];

export function archiveMatches(archive: CoverageArchive, filter: string, category: CategoryButton): boolean {
  const needle = filter.trim().toUpperCase();
  if (needle && !archive.symbol.toUpperCase().includes(needle)) return false;
  if (category === 'All' || archive.category === '') return true;
  const wanted = category === 'Comms' ? 'commodities' : category.toLowerCase();
  return archive.category.toLowerCase() === wanted;
}

export interface WindowDates {
  startDate: string;
  endDate: string;
}

// Choosing an archive: its first date plus a week when the archive is that long, to its end.
export function datesForArchive(archive: CoverageArchive): WindowDates {
  const first = parseDay(archive.start_date);
  const last = parseDay(archive.end_date);
  if (first === null || last === null) return { startDate: archive.start_date ?? '', endDate: archive.end_date ?? '' };
  return { startDate: formatDay(last - first >= 7 ? first + 7 : first), endDate: formatDay(last) };
}

export const sameSymbol = (a: string, b: string): boolean => a.trim().toUpperCase() === b.trim().toUpperCase();

export type ArchiveChip = 'No dataset selected' | 'Archive ready' | 'No archive found';

export function archiveChip(symbol: string, filtered: CoverageArchive[]): ArchiveChip {
  if (symbol.trim() === '') return 'No dataset selected';
  return filtered.some((a) => sameSymbol(a.symbol, symbol)) ? 'Archive ready' : 'No archive found';
}

// "+1W" and friends: start + N days, not beyond the archive's last day; null without a valid start.
export function durationEnd(startDate: string, days: number, archiveEnd: string | null): string | null {
  const start = parseDay(startDate);
  if (start === null) return null;
  const last = parseDay(archiveEnd);
  const end = start + days;
  return formatDay(last !== null ? Math.min(end, last) : end);
}

export function effectiveLookback(lookback: number, archiveStart: string | null, startDate: string): number {
  const first = parseDay(archiveStart);
  const start = parseDay(startDate);
  if (first === null || start === null) return lookback;
  return Math.min(lookback, Math.max(0, start - first));
}

export function contextFromLabel(startDate: string, lookback: number): string | null {
  const start = parseDay(startDate);
  if (start === null || !(lookback > 0)) return null;
  return `Context from ${dayLabel(start - lookback)}`;
}

export type IssueField = 'symbol' | 'start' | 'end' | 'window' | 'balance' | 'leverage' | 'lookback';
export interface LaunchIssue {
  field: IssueField;
  message: string;
}

export interface LaunchForm {
  symbol: string;
  startDate: string;
  endDate: string;
  balance: number;
  leverage: number;
  preloadDays: number;
}

export function validateLaunch(form: LaunchForm, archive: CoverageArchive | null, staged: boolean): LaunchIssue[] {
  const issues: LaunchIssue[] = [];
  if (form.symbol.trim() === '') issues.push({ field: 'symbol', message: 'Choose a symbol.' });
  const start = parseDay(form.startDate);
  const end = parseDay(form.endDate);
  if (form.startDate.trim() === '') issues.push({ field: 'start', message: 'Set a start date.' });
  else if (start === null) issues.push({ field: 'start', message: 'Start date is not a real calendar date.' });
  if (form.endDate.trim() === '') issues.push({ field: 'end', message: 'Set an end date.' });
  else if (end === null) issues.push({ field: 'end', message: 'End date is not a real calendar date.' });
  if (start !== null && end !== null) {
    if (end < start) issues.push({ field: 'window', message: 'End date is before start date.' });
    else if (archive && sameSymbol(archive.symbol, form.symbol)) {
      const first = parseDay(archive.start_date);
      const last = parseDay(archive.end_date);
      if (first !== null && last !== null && (start < first || end > last)) {
        issues.push({ field: 'window', message: `Window must be within ${archive.start_date} and ${archive.end_date}.` });
      }
    }
  }
  if (!staged) {
    if (!Number.isFinite(form.balance)) issues.push({ field: 'balance', message: 'Set a starting balance.' });
    else if (form.balance < BALANCE_MIN || form.balance > BALANCE_MAX) {
      issues.push({ field: 'balance', message: 'Starting balance must be between $1 and $10,000,000.' });
    }
    if (!Number.isFinite(form.leverage) || !Number.isInteger(form.leverage)) issues.push({ field: 'leverage', message: 'Set a leverage.' });
    else if (form.leverage < LEVERAGE_MIN || form.leverage > LEVERAGE_MAX) {
      issues.push({ field: 'leverage', message: 'Leverage must be between 1:1 and 1:1000.' });
    }
  }
  if (!Number.isInteger(form.preloadDays) || form.preloadDays < 0 || form.preloadDays > LOOKBACK_FULL) {
    issues.push({ field: 'lookback', message: 'Lookback must be 0 days or more.' });
  }
  return issues;
}

export interface ReadinessItem {
  id: string;
  label: string;
  ok: boolean;
  need: string;
}

export function readiness(form: LaunchForm, issues: LaunchIssue[], chip: ArchiveChip, preflightIssues: string[]): ReadinessItem[] {
  const startSet = form.startDate.trim() !== '';
  const endSet = form.endDate.trim() !== '';
  // What is wrong with the dates that are set comes first: a date not set is a step of its own.
  const dateIssue =
    issues.find((i) => (i.field === 'start' && startSet) || (i.field === 'end' && endSet) || i.field === 'window') ??
    issues.find((i) => i.field === 'start' || i.field === 'end');
  const items: ReadinessItem[] = [
    { id: 'symbol', label: 'Symbol set', ok: form.symbol.trim() !== '', need: 'Choose a symbol' },
    { id: 'start', label: 'Start date set', ok: startSet, need: 'Set a start date' },
    { id: 'end', label: 'End date set', ok: endSet, need: 'Set an end date' },
    {
      id: 'range',
      label: 'Date range valid',
      ok: startSet && endSet && !dateIssue,
      need: dateIssue?.message ?? 'Set a valid date range',
    },
    { id: 'archive', label: 'Archive verified', ok: chip === 'Archive ready', need: 'Select an archive' },
  ];
  const account = issues.find((i) => i.field === 'balance' || i.field === 'leverage' || i.field === 'lookback');
  if (account) items.push({ id: account.field, label: account.message, ok: false, need: account.message });
  preflightIssues.forEach((message, i) => items.push({ id: `preflight-${i}`, label: message, ok: false, need: message }));
  return items;
}

// The unmet steps as the readiness line says them, each once: a date that is not set is its own
// step, and the range that also waits for it does not say it again.
export function readinessNeeds(items: readonly ReadinessItem[]): ReadinessItem[] {
  const said = new Set<string>();
  return items.filter((i) => {
    if (i.ok) return false;
    const key = i.need.trim().replace(/\.$/, '').toLowerCase();
    if (said.has(key)) return false;
    said.add(key);
    return true;
  });
}

function dayParts(day: number): { d: number; m: string; y: number } {
  const date = new Date(day * 86_400_000);
  return { d: date.getUTCDate(), m: MONTHS[date.getUTCMonth()], y: date.getUTCFullYear() };
}

// "9 Jan 2024", "9–11 Jan 2024", "9 Jan – 11 Mar 2024", "9 Dec 2023 – 11 Jan 2024".
export function windowLabel(startDay: number, endDay: number): string {
  const a = dayParts(startDay);
  const b = dayParts(endDay);
  if (startDay === endDay) return `${a.d} ${a.m} ${a.y}`;
  if (a.y === b.y && a.m === b.m) return `${a.d}\u2013${b.d} ${b.m} ${b.y}`;
  if (a.y === b.y) return `${a.d} ${a.m} \u2013 ${b.d} ${b.m} ${b.y}`;
  return `${a.d} ${a.m} ${a.y} \u2013 ${b.d} ${b.m} ${b.y}`;
}

// "$" with separators, and cents only when there are any.
export function balanceText(value: number): string | null {
  if (!Number.isFinite(value)) return null;
  const cents = Math.round(value * 100) % 100 !== 0;
  const body = Math.abs(value).toLocaleString('en-US', {
    minimumFractionDigits: cents ? 2 : 0,
    maximumFractionDigits: cents ? 2 : 0,
  });
  return `${value < 0 ? '-' : ''}$${body}`;
}

export interface SummaryInput extends LaunchForm {
  effectiveLookback: number;
  challengeName: string | null;
  maxSpeed: number;
}

export function summaryLine(s: SummaryInput): string {
  if (s.symbol.trim() === '') return 'Pick an archive below to set the symbol and replay window.';
  const parts: string[] = [];
  const start = parseDay(s.startDate);
  const end = parseDay(s.endDate);
  if (start !== null && end !== null && end >= start) {
    parts.push(windowLabel(start, end));
    const n = end - start + 1;
    parts.push(n === 1 ? '1 day' : `${n} days`);
  }
  if (s.effectiveLookback !== LOOKBACK_FULL && Number.isFinite(s.effectiveLookback)) {
    parts.push(s.effectiveLookback > 0 ? `${s.effectiveLookback}D lookback` : 'No lookback');
  }
  const balance = balanceText(s.balance);
  if (balance) parts.push(balance);
  if (Number.isFinite(s.leverage)) parts.push(`1:${Math.floor(s.leverage)}`);
  if (s.challengeName) parts.push(`Challenge: ${s.challengeName}`);
  if (Number.isFinite(s.maxSpeed)) parts.push(`Max ${Math.round(s.maxSpeed)}x`);
  return parts.join(' \u00b7 ');
}

export const LAUNCH_FAILED = 'Session launch failed. Please try again.';

// Words of our own stack that mark a message as an internal one: the window host's toolkit and
// the implementation language.
const TECHNICAL = [
  /missing field/i,
  /workers/i,
  /protocol/i,
  /decode/i,
  /0x[0-9a-f]/i,
  /T\d{2}:\d{2}.*Z/,
  /\{[^]*\}/,
  /\bipc\b/i,
  /\b(?:gtk|webkit|webkitgtk|glib)\b/i,
  /(?:^|[^\w+])c\+\+(?![\w+])/i,
];

export function launchErrorText(error: unknown): string {
  const t = (error instanceof Error ? error.message : String(error ?? '')).trim();
  if (t === '' || t.length > 120 || TECHNICAL.some((re) => re.test(t))) return LAUNCH_FAILED;
  return t;
}

// The launch request's whole-number arguments.
export function preloadDaysArg(lookback: number): number {
  if (typeof lookback !== 'number' || Number.isNaN(lookback)) return 0;
  return Math.min(LOOKBACK_FULL, Math.max(0, Math.floor(lookback)));
}

export function chartThemeArg(theme: number): number {
  if (typeof theme !== 'number' || !Number.isFinite(theme) || theme < 0 || theme > 4) return 0;
  return Math.floor(theme);
}

export interface ChallengeOption {
  id: string | null;
  title: string;
  subtitle: string;
  provenance: string | null;
  chips: string[];
  initialBalance: number | null;
  leverage: number | null;
}

export const NO_CHALLENGE: ChallengeOption = {
  id: null,
  title: 'None (free practice)',
  subtitle: 'Launch a practice session with no challenge attached.',
  provenance: null,
  chips: [],
  initialBalance: null,
  leverage: null,
};

export function challengeOptions(ruleSets: unknown): ChallengeOption[] {
  const out: ChallengeOption[] = [NO_CHALLENGE];
  if (!Array.isArray(ruleSets)) return out;
  for (const entry of ruleSets) {
    const info = (entry as { info?: Record<string, unknown> } | null)?.info;
    if (!info || typeof info !== 'object') continue;
    const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
    out.push({
      id: text(info.id),
      title: text(info.firm_label),
      subtitle: text(info.name),
      provenance: text(info.verification) || null,
      chips: [info.daily_rule_label, info.total_rule_label, info.day_reset_label].map(text).filter((c) => c !== ''),
      initialBalance: num(info.initial_balance),
      leverage: num(info.leverage),
    });
  }
  return out;
}

export type ChallengeMode = 'resume_challenge' | 'resume_plain' | 'fresh' | 'free';

export interface CheckpointChallenge {
  rule_set_id?: string;
  rule_set_name?: string;
  practice?: boolean;
  status?: string;
}

export const checkpointChallenge = (cp: CheckpointSummary | null): CheckpointChallenge | null => {
  const c = cp?.challenge;
  return c && typeof c === 'object' ? (c as CheckpointChallenge) : null;
};

export function challengeMode(staged: CheckpointSummary | null, selectedId: string | null): ChallengeMode {
  if (staged) return checkpointChallenge(staged) ? 'resume_challenge' : 'resume_plain';
  return selectedId ? 'fresh' : 'free';
}

export function challengeBadge(c: CheckpointChallenge): 'Practice' | 'Active' | 'Passed' | 'Failed' {
  if (c.practice) return 'Practice';
  const s = String(c.status ?? '').toLowerCase();
  if (s === 'passed') return 'Passed';
  if (s === 'failed') return 'Failed';
  return 'Active';
}

export function mt5ButtonLabel(o: { preparing: boolean; ipcConnected: boolean; staged: CheckpointSummary | null; mode: ChallengeMode }): string {
  if (o.preparing) return 'Preparing session...';
  if (!o.ipcConnected) return 'Waiting for MT5...';
  const c = checkpointChallenge(o.staged);
  if (o.staged && c && String(c.status ?? '').toLowerCase() === 'active') return 'Resume challenge';
  if (o.mode === 'fresh') return 'Start challenge';
  if (o.staged) return 'Resume checkpoint in MT5';
  return 'Launch in MT5';
}

// The form values a staged checkpoint brings; fields it cannot give keep their value.
export function stagedFormValues(
  cp: CheckpointSummary,
  form: Pick<LaunchForm, 'symbol' | 'balance' | 'leverage' | 'startDate' | 'endDate'>,
  nowMs: number,
): Pick<LaunchForm, 'symbol' | 'balance' | 'leverage' | 'startDate' | 'endDate'> {
  const firstWord = (v: unknown) => (typeof v === 'string' && v.trim() ? v.trim().split(/\s+/)[0].replace(/\./g, '-') : null);
  const symbol = typeof cp.symbol === 'string' && cp.symbol.trim() ? cp.symbol : form.symbol;
  const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  const balance = num(cp.initial_balance) > 0 ? num(cp.initial_balance) : form.balance;
  const leverage = num(cp.leverage) > 0 ? num(cp.leverage) : form.leverage;
  const startDate = firstWord(cp.sim_start_str) ?? form.startDate;
  const endDate = form.endDate.trim() ? form.endDate : (firstWord(cp.saved_time_str) ?? todayText(nowMs));
  return { symbol, balance, leverage, startDate, endDate };
}

// Preflight bounds: the start day's midnight to the end day's last millisecond, UTC.
export function preflightWindow(startDate: string, endDate: string): { startMsc: number; endMsc: number } | null {
  const a = parseDay(startDate);
  const b = parseDay(endDate);
  if (a === null || b === null) return null;
  return { startMsc: a * 86_400_000, endMsc: b * 86_400_000 + 86_399_999 };
}

export const PREFLIGHT_UNAVAILABLE = {
  ok: false,
  issues: [{ code: 'PreflightUnavailable', message: 'Could not verify challenge rules for these dates. Please try again.' }],
};
