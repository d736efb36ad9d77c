// The level pills beside the price axis: which pills a frame shows, their texts and buttons, and
// the layout that keeps them apart while each stays as near its level as it can.
import type { ProtectionProjection, StateFrame } from '../../shared/types';
import { levelOf } from './model';
import { type LegFigures, type LegKey, type PointerLeg, activePointerTicket, legFigures, pointerLegsOf, sameLeg } from './legs';
import { signedMoney } from './markers';

export type PillVariant = 'entry' | 'sl' | 'tp' | 'pointer' | 'pending';

export interface PillItem {
  id: string;
  variant: PillVariant;
  ticket: number;
  isSl: boolean; // sl and pointer-SL pills; false otherwise
  price: number;
  height: number;
}

export const PILL_HEIGHT: Record<PillVariant, number> = { entry: 26, sl: 22, tp: 22, pointer: 26, pending: 22 };

const num = (value: unknown): number =>
  typeof value === 'number' ? value : typeof value === 'bigint' ? Number(value) : Number(value);
const list = (value: unknown): Record<string, unknown>[] =>
  Array.isArray(value) ? value.filter((v): v is Record<string, unknown> => v !== null && typeof v === 'object') : [];

// The pills a frame asks for, before the pane decides which are visible. `held` is the leg a
// drop is waiting on: its pointer pill hides and the position's own level pill stays.
export function pillItems(frame: StateFrame | null, held: LegKey | null): PillItem[] {
  if (!frame) return [];
  const legs = pointerLegsOf(frame);
  const hasLeg = (ticket: number, isSl: boolean) =>
    legs.some((l) => l.ticket === ticket && l.isSl === isSl) && !sameLeg(held, { ticket, isSl });
  const items: PillItem[] = [];
  for (const p of list(frame.positions)) {
    const ticket = num(p.ticket);
    const open = num(p.open_price);
    if (Number.isFinite(open)) items.push({ id: `entry-${ticket}`, variant: 'entry', ticket, isSl: false, price: open, height: 26 });
    const sl = levelOf(p.sl);
    if (sl !== null && !hasLeg(ticket, true)) items.push({ id: `sl-${ticket}`, variant: 'sl', ticket, isSl: true, price: sl, height: 22 });
    const tp = levelOf(p.tp);
    if (tp !== null && !hasLeg(ticket, false)) items.push({ id: `tp-${ticket}`, variant: 'tp', ticket, isSl: false, price: tp, height: 22 });
  }
  for (const leg of legs) {
    if (sameLeg(held, leg)) continue;
    items.push({
      id: `pointer-${leg.ticket}-${leg.isSl ? 'sl' : 'tp'}`,
      variant: 'pointer',
      ticket: leg.ticket,
      isSl: leg.isSl,
      price: leg.price,
      height: 26,
    });
  }
  for (const o of list(frame.pending_orders)) {
    const ticket = num(o.ticket);
    const trigger = num(o.trigger_price);
    if (Number.isFinite(trigger)) items.push({ id: `pending-${ticket}`, variant: 'pending', ticket, isSl: false, price: trigger, height: 22 });
  }
  return items;
}

export interface PlacedPill {
  item: PillItem;
  rawY: number;
  top: number;
  // A leader joins the level to the pill when they are more than 1 px apart; it starts at the
  // level, or at the pane's edge the level lies beyond.
  leader: boolean;
  leaderFrom: number;
}

export const PILL_MIN_GAP = 22;
export const PILL_TOP = 4;

// Every pill with a level on the price scale, sorted by level then id, each near its level and at
// least max(22, both heights) from its neighbour, within 4 px of the top and the bottom limit. A
// level above or below the pane pins its pill to that edge, so the trader still sees, drags and
// clears it.
export function layoutPills(
  items: readonly PillItem[],
  yOf: (price: number) => number | null,
  paneHeight: number,
): PlacedPill[] {
  const placed: PlacedPill[] = [];
  for (const item of items) {
    const y = yOf(item.price);
    if (y === null || !Number.isFinite(y)) continue;
    placed.push({ item, rawY: y, top: 0, leader: false, leaderFrom: Math.min(paneHeight, Math.max(0, y)) });
  }
  placed.sort((a, b) => a.rawY - b.rawY || (a.item.id < b.item.id ? -1 : a.item.id > b.item.id ? 1 : 0));
  const lowest = (p: PlacedPill) => Math.max(PILL_TOP, paneHeight - Math.max(24, p.item.height + 4));
  const gap = (a: PlacedPill, b: PlacedPill) => Math.max(PILL_MIN_GAP, a.item.height, b.item.height);
  for (const p of placed) p.top = Math.min(lowest(p), Math.max(PILL_TOP, p.rawY - p.item.height / 2));
  for (let i = 1; i < placed.length; i++) {
    const want = placed[i - 1].top + gap(placed[i - 1], placed[i]);
    if (placed[i].top < want) placed[i].top = Math.min(lowest(placed[i]), want);
  }
  for (let i = placed.length - 2; i >= 0; i--) {
    const want = placed[i + 1].top - gap(placed[i], placed[i + 1]);
    if (placed[i].top > want) placed[i].top = Math.max(PILL_TOP, want);
  }
  for (const p of placed) p.leader = Math.abs(p.top + p.item.height / 2 - p.rawY) > 1;
  return placed;
}

// ---- contents ----

export interface PillButton {
  label: string;
  aria: string;
  action: 'close' | 'clear' | 'confirm' | 'cancel' | 'cancelOrder' | 'chipSl' | 'chipTp';
}

export interface PillContent {
  texts: string[];
  figures: LegFigures | null;
  money: { text: string; value: number } | null;
  refused: boolean;
  dragHandle: boolean;
  buttons: PillButton[];
}

const projectionFor = (frame: StateFrame, ticket: number, metrics: boolean): ProtectionProjection | undefined => {
  const lists = metrics ? [frame.position_metrics, frame.protection_projections] : [frame.protection_projections];
  for (const l of lists) {
    const found = list(l).find((p) => num(p.ticket) === ticket);
    if (found) return found as unknown as ProtectionProjection;
  }
  return undefined;
};

const stagingTarget = (frame: StateFrame): number | null => {
  const t = num(frame.committed_staging?.target_ticket);
  return Number.isFinite(t) && t > 0 ? t : null;
};

export function pillContent(item: PillItem, frame: StateFrame, precision: number): PillContent {
  const digits = Math.max(0, Math.min(8, Math.floor(precision)));
  const base: PillContent = { texts: [], figures: null, money: null, refused: false, dragHandle: false, buttons: [] };
  const t = item.ticket;
  switch (item.variant) {
    case 'entry': {
      const p = list(frame.positions).find((x) => num(x.ticket) === t) ?? {};
      const profit = num(p.current_profit);
      return {
        ...base,
        texts: [`${num(p.pos_type) === 1 ? 'SELL' : 'BUY'} ${num(p.volume).toFixed(2)}`],
        money: { text: signedMoney(profit), value: profit },
        buttons: [
          { label: 'SL', aria: `Set stop loss for ${t}`, action: 'chipSl' },
          { label: 'TP', aria: `Set take profit for ${t}`, action: 'chipTp' },
          { label: '×', aria: `Close position ${t}`, action: 'close' },
        ],
      };
    }
    case 'sl':
    case 'tp':
      return {
        ...base,
        texts: [item.variant === 'sl' ? 'SL' : 'TP'],
        figures: legFigures(projectionFor(frame, t, true), item.isSl),
        dragHandle: true,
        buttons: [
          { label: '×', aria: `Clear ${item.isSl ? 'stop loss' : 'take profit'} for ${t}`, action: 'clear' },
        ],
      };
    case 'pointer': {
      const code = num(frame.modification_refusal_code);
      const refused = Number.isFinite(code) && code !== 0 && activePointerTicket(frame) === t;
      const buttons: PillButton[] =
        stagingTarget(frame) === t
          ? []
          : [
              { label: '✓', aria: `Confirm pointer levels for ${t}`, action: 'confirm' },
              { label: '✕', aria: `Cancel pointer levels for ${t}`, action: 'cancel' },
            ];
      const texts = [`#${t} ${item.isSl ? 'SL' : 'TP'} ${item.price.toFixed(digits)}`];
      if (refused) texts.push('Refused');
      return { ...base, texts, figures: legFigures(projectionFor(frame, t, false), item.isSl), refused, dragHandle: true, buttons };
    }
    case 'pending': {
      const o = list(frame.pending_orders).find((x) => num(x.ticket) === t) ?? {};
      const side = num(o.order_type) % 2 === 1 ? 'SELL' : 'BUY';
      const kind = o.kind === 'Limit' ? 'LMT' : 'STP';
      return {
        ...base,
        texts: [`#${t} ${side} ${kind} ${num(o.volume).toFixed(2)}`],
        buttons: [{ label: '×', aria: `Cancel pending order ${t}`, action: 'cancelOrder' }],
      };
    }
  }
}

export type { PointerLeg };
