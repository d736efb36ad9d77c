// View functions of the checkpoint screens and the session panels: labels, challenge summaries,
// the trades-page cache and the inspector width. Pure, except the two inspector-width functions
// that read and write their storage key.
import { date_time_label, format_percent_2, format_percent_signed } from './format';
import { STORAGE_KEYS, type StorageLike, readKey, writeKey } from './storage';
import type { CheckpointSummary } from './types';

export const CLOSED_TRADES_CAP = 200;
export const TRADES_PAGE_SIZE = 500;
export const TRADES_CACHE_SIZE = 8;
export const CHECKPOINT_BREAKPOINT_PX = 960;
export const EQUITY_CHART_HEIGHT = 190;
export const EQUITY_MIN_RANGE_FACTOR = 0.01;
export const SESSION_STRIP = { width: 326, height: 34, barWidth: 6, barGap: 4 } as const;
export const INSPECTOR_WIDTH = { default: 500, min: 420, max: 640 } as const;

const isFiniteNumber = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);

// ---- symbols and labels ----

export function symbol_monogram(symbol: unknown): { monogram: string[]; label: string } {
  const text = typeof symbol === 'string' ? symbol.trim() : '';
  if (text === '') return { monogram: ['?'], label: 'Unknown' };
  const monogram = /^[A-Z]{6}/.test(text) ? [text.slice(0, 3), text.slice(3, 6)] : [Array.from(text).slice(0, 5).join('')];
  return { monogram, label: text };
}

export function is_autosave_checkpoint(summary: Pick<CheckpointSummary, 'session_name' | 'persistent_session_id'>): boolean {
  const name = typeof summary.session_name === 'string' ? summary.session_name : '';
  const persistent = typeof summary.persistent_session_id === 'string' ? summary.persistent_session_id : '';
  return name.startsWith('autosave_') || (persistent !== '' && persistent === name);
}

export function side_label(side: unknown): string {
  if (typeof side !== 'string') return '';
  return side === 'buy' ? 'Buy' : side === 'sell' ? 'Sell' : side;
}

const KEPT_REASONS = new Set(['TP', 'SL', 'MANUAL', 'STOP_OUT', 'PARTIAL', 'OTHER']);

export function close_reason_label(reason: unknown): string {
  if (typeof reason !== 'string' || reason === '') return '';
  const upper = reason.toUpperCase();
  if (KEPT_REASONS.has(upper)) return upper;
  if (upper === 'CHALLENGE_BREACH') return 'Challenge breach';
  return reason;
}

export type TradeOutcome = 'all' | 'win' | 'loss' | 'even';

export function trade_outcome_filter<T extends { net_pnl?: unknown }>(rows: readonly T[], outcome: TradeOutcome): T[] {
  if (outcome === 'all') return [...rows];
  return rows.filter((row) => {
    const pnl = row.net_pnl;
    if (!isFiniteNumber(pnl)) return outcome === 'even';
    return outcome === 'win' ? pnl > 0 : outcome === 'loss' ? pnl < 0 : pnl === 0;
  });
}

export const checkpoint_tab_id = (id: string) => `cp-tab-${id}`;
export const checkpoint_tabpanel_id = (id: string) => `cp-tabpanel-${id}`;

export function pick_inspected_path(list: readonly { file_path: string }[], path: string | null | undefined): string | null {
  if (list.length === 0) return null;
  return list.some((entry) => entry.file_path === path) ? (path as string) : list[0].file_path;
}

export function is_checkpoint_changed_error(error: unknown): boolean {
  if (error === 'checkpoint-changed') return true;
  return (
    error !== null && typeof error === 'object' && (error as { message?: unknown }).message === 'checkpoint-changed'
  );
}

// ---- challenge views ----

export interface ChallengeView {
  status?: unknown;
  practice?: unknown;
  rule_set_name?: unknown;
  provenance?: unknown;
  verdict_rule?: unknown;
  verdict_time_msc?: unknown;
  profit_pct?: unknown;
  trading_days?: unknown;
  closest_daily_loss_pct?: unknown;
  closest_total_loss_pct?: unknown;
  limits?: {
    profit_target_pct?: unknown;
    min_trading_days?: unknown;
    daily_loss_pct?: unknown;
    total_loss_pct?: unknown;
  } | null;
}

export function challenge_badge(challenge: ChallengeView | null | undefined): { label: string; tone: string } | null {
  if (!challenge) return null;
  if (challenge.practice === true) return { label: 'Practice', tone: 'practice' };
  switch (challenge.status) {
    case 'active':
      return { label: 'Active', tone: 'active' };
    case 'passed':
      return { label: 'Passed', tone: 'pass' };
    case 'failed':
      return { label: 'Failed', tone: 'fail' };
    default:
      return null;
  }
}

export function verdict_rule_label(rule: unknown): string {
  if (rule === 'daily_loss') return 'Daily loss rule';
  if (rule === 'total_loss') return 'Total loss rule';
  return typeof rule === 'string' ? rule : '';
}

const trimmed = (value: unknown) => (typeof value === 'string' ? value.trim() : '');
const wholeDays = (value: unknown) => (isFiniteNumber(value) ? String(Math.max(0, Math.floor(value))) : '-');

export function challenge_rows(challenge: ChallengeView | null | undefined): { label: string; value: string }[] {
  if (!challenge) return [];
  const limits = challenge.limits ?? {};
  const rows: { label: string; value: string }[] = [];

  const name = trimmed(challenge.rule_set_name);
  const provenance = trimmed(challenge.provenance);
  rows.push({ label: 'Rule set', value: [name, provenance].filter((s) => s !== '').join(' · ') || '-' });

  const status =
    challenge.status === 'active'
      ? 'In progress'
      : challenge.status === 'passed'
        ? 'Passed'
        : challenge.status === 'failed'
          ? 'Failed'
          : typeof challenge.status === 'string' && challenge.status !== ''
            ? challenge.status
            : '-';
  rows.push({ label: 'Status', value: challenge.practice === true ? `${status} (practice)` : status });

  if (challenge.status === 'failed') {
    const rule = verdict_rule_label(challenge.verdict_rule);
    const when = isFiniteNumber(challenge.verdict_time_msc) && challenge.verdict_time_msc > 0 ? date_time_label(challenge.verdict_time_msc) : '';
    const breached = rule && when ? `${rule} at ${when}` : rule || when;
    if (breached) rows.push({ label: 'Breached', value: breached });
  }

  const profit = format_percent_signed(challenge.profit_pct) || '-';
  rows.push({ label: 'Profit', value: `${profit} of ${format_percent_2(limits.profit_target_pct)} target` });
  rows.push({
    label: 'Trading days',
    value: `${wholeDays(challenge.trading_days)} of ${wholeDays(limits.min_trading_days)} minimum`,
  });
  rows.push({
    label: 'Closest daily loss',
    value: `${format_percent_2(challenge.closest_daily_loss_pct)} of ${format_percent_2(limits.daily_loss_pct)} limit`,
  });
  rows.push({
    label: 'Closest total loss',
    value: `${format_percent_2(challenge.closest_total_loss_pct)} of ${format_percent_2(limits.total_loss_pct)} limit`,
  });
  return rows;
}

// ---- caches and sizes ----

export function page_cache_key(path: unknown, stamp: unknown): string {
  const p = typeof path === 'string' ? path : '';
  const s = typeof stamp === 'bigint' ? stamp.toString() : isFiniteNumber(stamp) ? String(stamp) : '0';
  return `${p}|${s}`;
}

// A new map: every other entry in its order, then the key last; the oldest go while there are
// more than `limit`.
export function lru_put<K, V>(map: ReadonlyMap<K, V>, key: K, value: V, limit: number = TRADES_CACHE_SIZE): Map<K, V> {
  const out = new Map<K, V>();
  for (const [k, v] of map) if (k !== key) out.set(k, v);
  out.set(key, value);
  const keep = isFiniteNumber(limit) && limit > 0 ? Math.floor(limit) : 0;
  for (const k of out.keys()) {
    if (out.size <= keep) break;
    out.delete(k);
  }
  return out;
}

export function remaining_rows(total: unknown, loaded: unknown): number {
  if (!isFiniteNumber(total) || !isFiniteNumber(loaded)) return 0;
  return Math.max(0, Math.max(0, Math.floor(total)) - Math.max(0, Math.floor(loaded)));
}

export function inspector_width_clamp(width: unknown, viewport: unknown): number {
  const w = isFiniteNumber(width) ? width : INSPECTOR_WIDTH.default;
  const clamped = Math.min(INSPECTOR_WIDTH.max, Math.max(INSPECTOR_WIDTH.min, w));
  const v = isFiniteNumber(viewport) ? viewport : 0;
  return Math.min(clamped, Math.min(INSPECTOR_WIDTH.max, v - 20 - INSPECTOR_WIDTH.min));
}

export function inspector_width_parse(text: unknown): number {
  if (typeof text !== 'string' || text.trim() === '') return INSPECTOR_WIDTH.default;
  const n = Number(text);
  return Number.isFinite(n) && n >= INSPECTOR_WIDTH.min && n <= INSPECTOR_WIDTH.max ? n : INSPECTOR_WIDTH.default;
}

export function inspector_width_load(storage: StorageLike | null): number {
  return inspector_width_parse(readKey(storage, STORAGE_KEYS.checkpointInspectorWidth));
}

export function inspector_width_save(storage: StorageLike | null, width: unknown): void {
  if (!isFiniteNumber(width)) return;
  const clamped = Math.min(INSPECTOR_WIDTH.max, Math.max(INSPECTOR_WIDTH.min, width));
  writeKey(storage, STORAGE_KEYS.checkpointInspectorWidth, String(clamped));
}

const positive = (value: unknown) => (isFiniteNumber(value) && value > 0 ? value : 0);
const percent = (value: number) => Math.min(100, Math.max(0, value));

// Progress toward the minimum (gate) and the recommended number (target) of closed deals.
export function gate_fill(value: unknown, gate: unknown, target: unknown): { gated: boolean; fillPercent: number; tickPercent: number } {
  const v = positive(value);
  const g = positive(gate);
  const t = positive(target);
  if (g === 0) return { gated: false, fillPercent: 0, tickPercent: 0 };
  if (v < g) return { gated: true, fillPercent: percent((v / g) * 100), tickPercent: 0 };
  if (t === 0) return { gated: false, fillPercent: 100, tickPercent: 0 };
  return { gated: false, fillPercent: percent((v / t) * 100), tickPercent: percent((g / t) * 100) };
}
