// The trade overlays of one state frame: the price lines of positions and pending orders, and
// the entry and exit marks of positions and closed deals. Pure: the layer diffs the result
// against what the chart shows.
import type { StateFrame } from '../../shared/types';

export const COLORS = {
  sell: '#f23645',
  buy: '#2962ff',
  dealBuy: '#2962FF',
  sl: '#ff9800',
  tp: '#089981',
  trigger: '#f59e0b',
  win: '#089981',
  loss: '#f23645',
  legSl: '#ff7043',
  legTp: '#2dd4bf',
} as const;

export type LineDash = 'solid' | 'dashed';

export interface OverlayLine {
  id: string;
  price: number;
  color: string;
  style: LineDash;
  // Kept for reference; this chart suppresses line titles because the pills carry the text.
  title: string;
}

export type MarkerShape = 'arrowUp' | 'arrowDown' | 'circle';

export interface OverlayMarker {
  id: string;
  ticket: number;
  time: number; // ms UTC
  position: 'aboveBar' | 'belowBar';
  shape: MarkerShape;
  color: string;
  text: string;
  price: number;
  side: 'BUY' | 'SELL';
  volume: number;
  // The position's floating profit or the deal's profit.
  money: number;
}

export interface TradeOverlayModel {
  lines: OverlayLine[];
  markers: OverlayMarker[];
}

const num = (value: unknown): number => (typeof value === 'number' ? value : Number(value));
const list = (value: unknown): Record<string, unknown>[] =>
  Array.isArray(value) ? value.filter((v): v is Record<string, unknown> => v !== null && typeof v === 'object') : [];

// A stop or target the engine holds: a finite price other than 0 (the engine writes "none" as
// null, older frames as 0; neither may become a line at price 0).
export function levelOf(value: unknown): number | null {
  if (value === null || value === undefined) return null;
  const n = num(value);
  return Number.isFinite(n) && n !== 0 ? n : null;
}

export function buildTradeOverlayModel(frame: StateFrame | null, showDeals: boolean): TradeOverlayModel {
  const lines: OverlayLine[] = [];
  const markers: OverlayMarker[] = [];
  if (!frame) return { lines, markers };

  for (const p of list(frame.positions)) {
    const ticket = num(p.ticket);
    const sell = num(p.pos_type) === 1;
    const side = sell ? 'sell' : 'buy';
    const open = num(p.open_price);
    const volume = num(p.volume);
    if (Number.isFinite(open)) {
      lines.push({
        id: `pos-entry-${ticket}`,
        price: open,
        color: sell ? COLORS.sell : COLORS.buy,
        style: 'solid',
        title: `#${ticket} ${side} ${volume}`,
      });
    }
    const sl = levelOf(p.sl);
    if (sl !== null) lines.push({ id: `pos-sl-${ticket}`, price: sl, color: COLORS.sl, style: 'solid', title: `#${ticket} SL` });
    const tp = levelOf(p.tp);
    if (tp !== null) lines.push({ id: `pos-tp-${ticket}`, price: tp, color: COLORS.tp, style: 'solid', title: `#${ticket} TP` });
    markers.push({
      id: `pos-entry-marker-${ticket}`,
      ticket,
      time: num(p.open_time_msc),
      position: sell ? 'aboveBar' : 'belowBar',
      shape: sell ? 'arrowDown' : 'arrowUp',
      color: sell ? COLORS.sell : COLORS.buy,
      text: `#${ticket}`,
      price: open,
      side: sell ? 'SELL' : 'BUY',
      volume,
      money: num(p.current_profit),
    });
  }

  for (const o of list(frame.pending_orders)) {
    const ticket = num(o.ticket);
    const trigger = num(o.trigger_price);
    if (Number.isFinite(trigger)) {
      lines.push({
        id: `order-trigger-${ticket}`,
        price: trigger,
        color: COLORS.trigger,
        style: 'dashed',
        title: `#${ticket} ${String(o.kind ?? '')}`,
      });
    }
    const sl = levelOf(o.sl);
    if (sl !== null) lines.push({ id: `order-sl-${ticket}`, price: sl, color: COLORS.sl, style: 'solid', title: `#${ticket} SL` });
    const tp = levelOf(o.tp);
    if (tp !== null) lines.push({ id: `order-tp-${ticket}`, price: tp, color: COLORS.tp, style: 'solid', title: `#${ticket} TP` });
  }

  if (showDeals) {
    for (const d of list(frame.deals)) {
      const ticket = num(d.ticket);
      const sell = num(d.deal_type) === 1;
      const profit = num(d.profit);
      const volume = num(d.volume);
      markers.push({
        id: `deal-entry-${ticket}`,
        ticket,
        time: num(d.open_time_msc),
        position: sell ? 'aboveBar' : 'belowBar',
        shape: sell ? 'arrowDown' : 'arrowUp',
        color: sell ? COLORS.sell : COLORS.dealBuy,
        text: `#${ticket} open`,
        price: num(d.open_price),
        side: sell ? 'SELL' : 'BUY',
        volume,
        money: profit,
      });
      const win = profit >= 0;
      markers.push({
        id: `deal-exit-${ticket}`,
        ticket,
        time: num(d.close_time_msc),
        position: sell ? 'belowBar' : 'aboveBar',
        shape: 'circle',
        color: win ? COLORS.win : COLORS.loss,
        text: `#${ticket} close`,
        price: num(d.close_price),
        side: sell ? 'SELL' : 'BUY',
        volume,
        money: profit,
      });
    }
  }
  return { lines, markers };
}

// What a frame contributes to the overlays; equal keys mean the overlays need no rebuild.
export function overlayKey(frame: StateFrame | null, showDeals: boolean): string {
  if (!frame) return 'none';
  const parts: unknown[] = [showDeals];
  for (const p of list(frame.positions)) {
    parts.push(['p', p.ticket, p.pos_type, p.volume, p.open_price, p.open_time_msc, p.sl, p.tp]);
  }
  for (const o of list(frame.pending_orders)) {
    parts.push(['o', o.ticket, o.order_type, o.kind, o.volume, o.trigger_price, o.sl, o.tp]);
  }
  if (showDeals) {
    const deals = list(frame.deals);
    const last = deals[deals.length - 1];
    parts.push(['d', deals.length, last?.ticket, last?.close_time_msc]);
  }
  return JSON.stringify(parts, (_k, v) => (typeof v === 'bigint' ? v.toString() : v));
}

export interface LinePlan {
  remove: string[];
  change: OverlayLine[];
  create: OverlayLine[];
}

const sameLine = (a: OverlayLine, b: OverlayLine) =>
  a.price === b.price && a.color === b.color && a.style === b.style && a.title === b.title;

// The edits that turn the shown lines into the wanted ones.
export function planLines(shown: ReadonlyMap<string, OverlayLine>, wanted: readonly OverlayLine[]): LinePlan {
  const plan: LinePlan = { remove: [], change: [], create: [] };
  const ids = new Set(wanted.map((l) => l.id));
  for (const id of shown.keys()) if (!ids.has(id)) plan.remove.push(id);
  for (const line of wanted) {
    const old = shown.get(line.id);
    if (!old) plan.create.push(line);
    else if (!sameLine(old, line)) plan.change.push(line);
  }
  return plan;
}
