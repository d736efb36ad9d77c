// The pointer legs of a frame (proposed stop and target levels awaiting confirmation), their
// labels and the hit test of their dashed lines.
import type { ProtectionProjection, StateFrame } from '../../shared/types';
import { COLORS } from './model';
import { signedMoney } from './markers';

export interface PointerLeg {
  ticket: number;
  isSl: boolean;
  price: number;
}

export interface LegKey {
  ticket: number;
  isSl: boolean;
}

const num = (value: unknown): number =>
  typeof value === 'number' ? value : typeof value === 'bigint' ? Number(value) : NaN;

export const legKey = (leg: LegKey) => `${leg.ticket}:${leg.isSl ? 'sl' : 'tp'}`;
export const sameLeg = (a: LegKey | null | undefined, b: LegKey | null | undefined) =>
  !!a && !!b && a.ticket === b.ticket && a.isSl === b.isSl;

// Entries with fewer than three values or a non-numeric ticket or price are skipped.
export function pointerLegsOf(frame: StateFrame | null): PointerLeg[] {
  const raw = frame?.pointer_legs;
  if (!Array.isArray(raw)) return [];
  const legs: PointerLeg[] = [];
  for (const entry of raw) {
    if (!Array.isArray(entry) || entry.length < 3) continue;
    const ticket = num(entry[0]);
    const price = num(entry[2]);
    if (!Number.isFinite(ticket) || !Number.isFinite(price)) continue;
    legs.push({ ticket, isSl: entry[1] === true, price });
  }
  return legs;
}

// The frame's active pointer ticket when it is a finite number above 0.
export function activePointerTicket(frame: StateFrame | null): number | null {
  const t = num(frame?.active_pointer_ticket);
  return Number.isFinite(t) && t > 0 ? t : null;
}

export function projectionsOf(frame: StateFrame | null): Map<number, ProtectionProjection> {
  const map = new Map<number, ProtectionProjection>();
  const list = frame?.protection_projections;
  if (Array.isArray(list)) for (const p of list) if (p && typeof p === 'object') map.set(num(p.ticket), p);
  return map;
}

// +12.3p form; "--" when not a number.
export function pipsText(value: unknown): string {
  const n = typeof value === 'number' ? value : NaN;
  if (!Number.isFinite(n)) return '--';
  return `${n < 0 ? '-' : '+'}${Math.abs(n).toFixed(1)}p`;
}

export interface LegFigures {
  pips: string;
  money: string;
  moneyValue: number;
  rr: string | null;
}

export function legFigures(projection: ProtectionProjection | undefined, isSl: boolean): LegFigures | null {
  if (!projection) return null;
  const pips = isSl ? projection.sl_pips : projection.tp_pips;
  const money = num(isSl ? projection.risk_cash : projection.reward_cash);
  const rr = num(projection.rr_ratio);
  return {
    pips: pipsText(pips),
    money: signedMoney(money),
    moneyValue: money,
    rr: Number.isFinite(rr) ? `R:R 1:${rr.toFixed(2)}` : null,
  };
}

export function legLabel(leg: LegKey, projection: ProtectionProjection | undefined): string {
  let text = `#${leg.ticket} ${leg.isSl ? 'SL' : 'TP'} pointer`;
  const f = legFigures(projection, leg.isSl);
  if (f) {
    text += ` · ${f.pips} · ${f.money}`;
    if (f.rr) text += ` · ${f.rr}`;
  }
  return text;
}

export const legColor = (isSl: boolean) => (isSl ? COLORS.legSl : COLORS.legTp);

export const LEG_HIT_PX = 3;

// From the last leg to the first, the first whose line is within 3 px of the pointer.
export function hitLeg<T extends { y: number | null }>(placed: readonly T[], y: number): T | null {
  for (let i = placed.length - 1; i >= 0; i--) {
    const ly = placed[i].y;
    if (ly !== null && Math.abs(ly - y) <= LEG_HIT_PX) return placed[i];
  }
  return null;
}
