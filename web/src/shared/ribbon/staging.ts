// What the staging overlay and the verdict banner show, as pure functions of the store's state:
// the overlay's mode and values, its texts, the snap targets, and the banner's sentences.
import { date_time_label, format_money } from '../format';
import type { PositionRow, StagedRiskOrder } from '../session';
import type { ChallengeState, ProtectionProjection, SimWireState } from '../types';

const isFiniteNumber = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);
const orZero = (value: unknown) => (isFiniteNumber(value) ? value : 0);

export interface OverlayModel {
  mode: 'staging' | 'modification';
  ticket: number;
  side: 'BUY' | 'SELL';
  pending: boolean;
  pendingKind: string | null;
  trigger: number;
  sizingText: string;
  lots: number;
  minLotViolation: boolean;
  marginCapped: boolean;
  stop: number;
  target: number | null;
  riskCash: number;
  riskPct: number;
  rewardCash: number;
  ratio: number | null;
  reference: number;
  digits: number;
}

export interface OverlaySources {
  stagedRiskOrder: StagedRiskOrder | null;
  protectionProjections: readonly ProtectionProjection[];
  activePointerTicket: number | null;
  positions: readonly PositionRow[];
  simState: SimWireState | null;
}

// The overlay's values, or null when it is not shown.
export function overlay_model(s: OverlaySources): OverlayModel | null {
  const digits = s.simState && s.simState.digits > 0 ? s.simState.digits : 5;
  const bid = s.simState ? s.simState.bid : 1;
  const ask = s.simState ? s.simState.ask : 1;
  const staged = s.stagedRiskOrder;
  if (staged) {
    const pending = staged.pendingKind !== null;
    const side = staged.type;
    const lots = isFiniteNumber(staged.calculatedLots) ? staged.calculatedLots : 0.1;
    const sizing = staged.mode === 'PERCENT' || staged.mode === 'CASH' ? staged.sizingVal : lots;
    return {
      mode: 'staging',
      ticket: orZero(staged.ticket),
      side,
      pending,
      pendingKind: staged.pendingKind,
      trigger: orZero(staged.triggerPrice),
      sizingText: orZero(sizing).toFixed(2),
      lots,
      minLotViolation: staged.status === 'MIN_LOT_VIOLATION',
      marginCapped: staged.status === 'MARGIN_CAPPED',
      stop: orZero(staged.slPrice),
      target: staged.tpPrice,
      riskCash: orZero(staged.actualRiskCash),
      riskPct: orZero(staged.actualRiskPct),
      rewardCash: orZero(staged.rewardCash),
      ratio: orZero(staged.rrRatio),
      reference: pending ? orZero(staged.triggerPrice) : side === 'BUY' ? ask : bid,
      digits,
    };
  }
  const pointer = s.activePointerTicket;
  if (pointer === null) return null;
  const row = s.protectionProjections.find((p) => p.ticket === pointer);
  if (!row) return null;
  const position = s.positions.find((p) => p.ticket === row.ticket);
  const side = position ? (position.pos_type === 0 ? 'BUY' : 'SELL') : 'SELL';
  return {
    mode: 'modification',
    ticket: row.ticket,
    side,
    pending: false,
    pendingKind: null,
    trigger: 0,
    sizingText: '',
    lots: position ? position.volume : 0.1,
    minLotViolation: false,
    marginCapped: false,
    stop: orZero(row.sl_price),
    target: isFiniteNumber(row.tp_price) && row.tp_price > 0 ? row.tp_price : null,
    riskCash: orZero(row.risk_cash),
    riskPct: orZero(row.risk_pct),
    rewardCash: orZero(row.reward_cash),
    ratio: isFiniteNumber(row.rr_ratio) ? row.rr_ratio : null,
    reference: position ? position.open_price : side === 'BUY' ? ask : bid,
    digits,
  };
}

export function overlay_title(m: OverlayModel): string {
  if (m.mode === 'modification') return `MOD #${m.ticket}`;
  const kind = m.pending && m.pendingKind ? `${m.pendingKind.toUpperCase()} ` : '';
  return `${m.side} ${kind}${m.sizingText}`;
}

export function lots_text(m: OverlayModel): string {
  return `Lots: ${m.minLotViolation ? '--' : m.lots.toFixed(2)}`;
}

export function risk_text(m: OverlayModel): string {
  if (!(m.stop > 0)) return 'Risk: Open (No SL)';
  const cash = Math.abs(m.riskCash).toFixed(2);
  const pct = Math.abs(m.riskPct).toFixed(2);
  if (m.mode === 'modification') {
    if (m.riskCash > 0.001) return `Locked Profit @ SL: +$${cash} (+${pct}%)`;
    if (Math.abs(m.riskCash) <= 0.001) return 'Breakeven @ SL: $0.00 (0.00%)';
  }
  return `Risk @ SL: -$${cash} (-${pct}%)`;
}

export function target_text(m: OverlayModel): string {
  return m.target !== null ? `Target @ TP: +$${m.rewardCash.toFixed(2)}` : 'Target: Open (No TP)';
}

export function ratio_view(m: OverlayModel): { text: string; tone: 'success' | 'amber' | 'loss' | 'muted' } {
  if (m.target === null || m.ratio === null) return { text: '-- R', tone: 'muted' };
  return { text: `${m.ratio.toFixed(2)}R`, tone: m.ratio >= 2 ? 'success' : m.ratio >= 1 ? 'amber' : 'loss' };
}

export function overlay_flags(m: OverlayModel): string[] {
  const flags: string[] = [];
  if (m.marginCapped) flags.push('[MARGIN CAPPED]');
  if (m.minLotViolation) flags.push('[MIN LOT VIOLATION]');
  return flags;
}

// The target `r` times the stop distance away from the reference, or null when there is no
// stop or no distance.
export function snap_target(side: 'BUY' | 'SELL', reference: number, stop: number, r: number, digits: number): number | null {
  if (!(stop > 0) || !isFiniteNumber(reference)) return null;
  const distance = Math.abs(reference - stop);
  if (!(distance > 0)) return null;
  const raw = side === 'BUY' ? reference + r * distance : reference - r * distance;
  return Number(raw.toFixed(Math.max(0, Math.min(8, Math.floor(digits)))));
}

export const SNAP_RATIOS = [
  { r: 1.5, label: '1.5R' },
  { r: 2, label: '2R' },
  { r: 3, label: '3R' },
] as const;

// Whether the staged order can be confirmed as it stands.
export function can_confirm(staged: StagedRiskOrder | null): boolean {
  return !!staged && staged.status !== 'MIN_LOT_VIOLATION' && staged.calculatedLots > 0;
}

// A price field's commit: the number, or null when the text gives none it may send.
export function parse_price_edit(text: string, allowZero: boolean): number | null {
  if (text.trim() === '') return null;
  const n = Number(text);
  if (!Number.isFinite(n)) return null;
  return allowZero ? (n >= 0 ? n : null) : n > 0 ? n : null;
}

// ---- verdict banner ----

export type VerdictView =
  | { kind: 'practice'; text: string }
  | { kind: 'passed' | 'failed'; headline: string; detail: string };

const RULE_NAMES: Record<string, string> = { daily_loss: 'daily loss rule', total_loss: 'total loss rule' };

export function verdict_view(challenge: ChallengeState | null | undefined): VerdictView | null {
  if (!challenge || (challenge.status !== 'passed' && challenge.status !== 'failed')) return null;
  const passed = challenge.status === 'passed';
  if (challenge.practice) {
    return {
      kind: 'practice',
      text: `${passed ? 'The challenge passed. ' : 'The challenge failed. '}Playing on as practice is unscored, and the original verdict stands.`,
    };
  }
  const verdict = challenge.verdict ?? null;
  const money = (v: unknown) => format_money(v, 'en-US');
  let detail: string;
  if (passed) {
    detail = verdict
      ? `The challenge passed at ${date_time_label(verdict.sim_time_msc)}, with equity at ${money(verdict.equity)} against a floor of ${money(verdict.floor)}.`
      : 'The challenge passed.';
  } else {
    const rule = (verdict && typeof verdict.rule === 'string' && RULE_NAMES[verdict.rule]) || 'challenge rule';
    detail = verdict
      ? `The ${rule} was breached at ${date_time_label(verdict.sim_time_msc)}: equity was ${money(verdict.equity)} against a floor of ${money(verdict.floor)}.`
      : 'The challenge ended in a failed verdict.';
  }
  if (orZero(challenge.prev_open_positions) > 0) {
    detail += ' Positions still open cannot be closed until you continue as practice.';
  }
  return {
    kind: passed ? 'passed' : 'failed',
    headline: `Challenge ${passed ? 'passed' : 'failed'} — ${challenge.rule_set_name}`,
    detail,
  };
}
