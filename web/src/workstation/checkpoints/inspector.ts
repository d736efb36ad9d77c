// The inspector's data: the page-wide ledger and risk caches, ledger paging, the trade filter
// and tags, and the figures of the Risk tab.
import { MINUS, format_percent_signed } from '../../shared/format';
import type { Checkpoint } from './model';

const isFiniteNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const num = (v: unknown): number => (isFiniteNumber(v) ? v : 0);

// An insertion-ordered store of at most `limit` entries: a write moves its key to the newest
// place and drops the oldest beyond the limit.
export class LruCache<V> {
  private readonly map = new Map<string, V>();
  constructor(readonly limit = 8) {}
  get(key: string): V | undefined {
    return this.map.get(key);
  }
  set(key: string, value: V): void {
    this.map.delete(key);
    this.map.set(key, value);
    while (this.map.size > this.limit) this.map.delete(this.map.keys().next().value as string);
  }
  // Drops every entry whose value matches.
  dropWhere(test: (value: V, key: string) => boolean): void {
    for (const [key, value] of [...this.map]) if (test(value, key)) this.map.delete(key);
  }
  keys(): string[] {
    return [...this.map.keys()];
  }
}

export const cacheKey = (c: Checkpoint): string => `${c.file_path}|${num(c.saved_wall_msc)}`;

export interface Trade {
  ticket?: number;
  side?: string;
  volume?: number;
  open_price?: number;
  close_price?: number;
  close_time_msc?: number;
  net_pnl?: number;
  close_reason?: string;
}

export interface Ledger {
  key: string;
  filePath: string;
  savedWallMsc: number;
  symbol: string;
  priceDigits: number;
  total: number;
  trades: Trade[];
}

export const LEDGER_PAGE = 500;
export const CHECKPOINT_CHANGED = 'checkpoint-changed';

export const ledgerCache = new LruCache<Ledger>(8);
export const riskCache = new LruCache<RiskView>(8);

export function readTradesPage(value: unknown): { symbol: string; priceDigits: number; total: number; trades: Trade[] } {
  const v = (value && typeof value === 'object' ? value : {}) as Record<string, unknown>;
  return {
    symbol: typeof v.symbol === 'string' ? v.symbol : '',
    priceDigits: num(v.price_digits),
    total: num(v.total),
    trades: Array.isArray(v.trades) ? (v.trades.filter((t) => t && typeof t === 'object') as Trade[]) : [],
  };
}

export const remainingTrades = (ledger: Ledger): number => Math.max(0, ledger.total - ledger.trades.length);

export function appendPage(ledger: Ledger, page: { total: number; trades: Trade[] }): Ledger {
  return { ...ledger, total: page.total, trades: [...ledger.trades, ...page.trades] };
}

// Every cached ledger and risk view of one file goes when that file changed.
export function dropFile(filePath: string): void {
  ledgerCache.dropWhere((l) => l.filePath === filePath);
  riskCache.dropWhere((_v, key) => key.startsWith(`${filePath}|`));
}

export type TradeFilter = 'all' | 'wins' | 'losses';

export function tradeMatches(trade: Trade, filter: TradeFilter): boolean {
  if (filter === 'all') return true;
  const pnl = num(trade.net_pnl);
  return filter === 'wins' ? pnl > 0 : pnl < 0;
}

const REASON_TAGS: Record<string, string> = {
  TP: 'TP',
  SL: 'SL',
  MANUAL: 'MANUAL',
  STOP_OUT: 'STOP_OUT',
  PARTIAL: 'PARTIAL',
  OTHER: 'OTHER',
  CHALLENGE_BREACH: 'Challenge breach',
};

export const reasonTag = (reason: unknown): string => {
  const r = typeof reason === 'string' ? reason : '';
  return Object.prototype.hasOwnProperty.call(REASON_TAGS, r) ? REASON_TAGS[r] : r;
};

export const sideText = (side: unknown): string => {
  const s = typeof side === 'string' ? side : '';
  if (s.toLowerCase() === 'buy') return 'Buy';
  if (s.toLowerCase() === 'sell') return 'Sell';
  return s;
};

// ---- risk ----

export interface RiskView {
  closed_deals: number;
  confidence: string;
  min_deals: number;
  recommended_deals?: number | null;
  sharpe?: number | null;
  sharpe_min_days?: number | null;
  monte_carlo?: {
    runs?: number;
    points?: unknown[];
    prob_profit_percent?: number;
    median_end?: number;
    end_p5?: number;
    end_p95?: number;
    drawdown_p95_percent?: number;
  } | null;
}

export const riskSufficient = (risk: RiskView): boolean => risk.confidence !== 'insufficient' && !!risk.monte_carlo;

// The insufficient-deals bar: closed / minimum below the minimum, else closed / recommended,
// full without a recommendation.
export function insufficientFill(risk: RiskView): number {
  const closed = num(risk.closed_deals);
  const min = num(risk.min_deals);
  if (closed < min && min > 0) return Math.max(0, closed / min);
  const rec = num(risk.recommended_deals);
  if (rec <= 0) return 1;
  return Math.min(1, closed / rec);
}

export function dealProgress(risk: RiskView): { fill: number; tick: number } {
  const rec = num(risk.recommended_deals);
  if (rec <= 0) return { fill: 1, tick: 1 };
  return { fill: Math.min(1, num(risk.closed_deals) / rec), tick: Math.min(1, num(risk.min_deals) / rec) };
}

export const drawdownText = (percent: unknown): string => (isFiniteNumber(percent) ? `${MINUS}${Math.abs(percent).toFixed(1)}%` : '-');

export function sharpeHint(risk: RiskView): string {
  if (!isFiniteNumber(risk.sharpe) && isFiniteNumber(risk.sharpe_min_days)) return `needs ${risk.sharpe_min_days} trading days`;
  return 'daily P&L, annualized';
}

// "(+1.23%)" of the net profit percent; no sign for 0.00.
export function netPercentText(stats: unknown): string | null {
  const p = stats && typeof stats === 'object' ? (stats as { net_profit_percent?: unknown }).net_profit_percent : undefined;
  if (!isFiniteNumber(p)) return null;
  return `(${format_percent_signed(p)})`;
}

// ---- challenge ----

const STATUS_TEXTS: Record<string, string> = { active: 'In progress', passed: 'Passed', failed: 'Failed' };
const RULE_TEXTS: Record<string, string> = { daily_loss: 'Daily loss rule', total_loss: 'Total loss rule' };

export function challengeRows(challenge: Record<string, unknown>, breachTime: (ms: unknown) => string): [string, string][] {
  const str = (v: unknown) => (typeof v === 'string' ? v : '');
  const limits = (challenge.limits && typeof challenge.limits === 'object' ? challenge.limits : {}) as Record<string, unknown>;
  const ruleSet = [str(challenge.rule_set_name), str(challenge.provenance)].filter((s) => s !== '').join(' · ') || '-';
  const raw = str(challenge.status);
  let status = raw === '' ? '-' : (STATUS_TEXTS[raw] ?? raw);
  if (challenge.practice === true) status += ' (practice)';
  const rows: [string, string][] = [
    ['Rule set', ruleSet],
    ['Status', status],
  ];
  if (raw === 'failed') {
    const rule = str(challenge.verdict_rule);
    const when = breachTime(challenge.verdict_time_msc);
    rows.push(['Breached', `${RULE_TEXTS[rule] ?? (rule || '-')}${when ? ` at ${when}` : ''}`]);
  }
  const pct = (v: unknown) => (isFiniteNumber(v) ? `${v.toFixed(2)}%` : '-');
  const whole = (v: unknown) => (isFiniteNumber(v) ? String(Math.round(v)) : '-');
  rows.push([
    'Profit',
    isFiniteNumber(challenge.profit_pct) ? `${format_percent_signed(challenge.profit_pct)} of ${whole(limits.profit_target_pct)}% target` : '-',
  ]);
  rows.push(['Trading days', `${whole(challenge.trading_days)} of ${whole(limits.min_trading_days)} minimum`]);
  const closest = (v: unknown, limit: unknown) => (isFiniteNumber(v) ? `${pct(v)} of ${whole(limit)}% limit` : '-');
  rows.push(['Closest daily loss', closest(challenge.closest_daily_loss_pct, limits.daily_loss_pct)]);
  rows.push(['Closest total loss', closest(challenge.closest_total_loss_pct, limits.total_loss_pct)]);
  return rows;
}

export function challengeBadge(challenge: Record<string, unknown> | null | undefined): string | null {
  if (!challenge || typeof challenge !== 'object') return null;
  if (challenge.practice === true) return 'Practice';
  const s = challenge.status;
  return s === 'passed' ? 'Passed' : s === 'failed' ? 'Failed' : 'Active';
}
