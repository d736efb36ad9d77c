// Geometry and texts of the trade marks painted over the candles: where a mark sits, its glyph,
// the dashed connector from a deal's entry to its exit, the hit test and the hover tooltip.
import type { ChartBar } from '../layers';
import { type OverlayMarker, COLORS } from './model';
import { type FutureAxis, fractionalBarIndex, lastBarAtOrBefore } from './timeMap';

export type MarkKind = 'buy' | 'sell' | 'win' | 'loss';

const MARK_PREFIXES = ['pos-entry-marker-', 'deal-entry-', 'deal-exit-'];

export const isTradeMark = (m: OverlayMarker) => MARK_PREFIXES.some((p) => m.id.startsWith(p));
const isExit = (m: OverlayMarker) => m.id.startsWith('deal-exit-');

export function markKind(m: OverlayMarker): MarkKind {
  if (isExit(m)) return m.color.toLowerCase() === COLORS.loss ? 'loss' : 'win';
  return m.shape === 'arrowDown' ? 'sell' : 'buy';
}

// The logical index a mark is drawn at: its bar when that bar is not the newest or the time
// lies inside the newest bar's period, else the time's projected place.
export function markLogical(
  bars: readonly ChartBar[],
  lengthMs: number,
  t: number,
  future: FutureAxis | null,
): number | null {
  if (!Number.isFinite(t) || bars.length === 0) return null;
  const i = lastBarAtOrBefore(bars, t);
  const last = bars.length - 1;
  if (i >= 0 && (i < last || t < bars[last].time + lengthMs)) return i;
  return fractionalBarIndex(bars, lengthMs, t, future);
}

export const GLYPH = 5;

// The glyph's outline as a closed polygon.
export function glyphPoints(kind: MarkKind, x: number, y: number): [number, number][] {
  const s = GLYPH;
  switch (kind) {
    case 'buy':
      return [
        [x + s, y - s],
        [x - s, y + s],
        [x + s, y + s],
      ];
    case 'sell':
      return [
        [x + s, y + s],
        [x - s, y - s],
        [x + s, y - s],
      ];
    default:
      return [
        [x, y - s],
        [x + s, y],
        [x, y + s],
        [x - s, y],
      ];
  }
}

export interface PlacedMark {
  mark: OverlayMarker;
  kind: MarkKind;
  x: number;
  y: number;
}

export interface Connector {
  from: { x: number; y: number };
  to: { x: number; y: number };
  color: string;
}

// A dashed line from each deal's entry mark to its exit mark (ids share the deal ticket).
export function connectors(placed: readonly PlacedMark[]): Connector[] {
  const entries = new Map<string, PlacedMark>();
  const exits = new Map<string, PlacedMark>();
  for (const p of placed) {
    if (p.mark.id.startsWith('deal-entry-')) entries.set(p.mark.id.slice('deal-entry-'.length), p);
    else if (isExit(p.mark)) exits.set(p.mark.id.slice('deal-exit-'.length), p);
  }
  const out: Connector[] = [];
  for (const [ticket, entry] of entries) {
    const exit = exits.get(ticket);
    if (exit) out.push({ from: { x: entry.x, y: entry.y }, to: { x: exit.x, y: exit.y }, color: exit.mark.color });
  }
  return out;
}

export const MARK_HIT_PX = 8;

export function hitMark(placed: readonly PlacedMark[], x: number, y: number): PlacedMark | null {
  let best: PlacedMark | null = null;
  let bestD = MARK_HIT_PX;
  for (const p of placed) {
    const d = Math.hypot(p.x - x, p.y - y);
    if (d <= bestD) {
      best = p;
      bestD = d;
    }
  }
  return best;
}

// Sign, "$" and the absolute amount with two decimals; "--" when not a number.
export function signedMoney(value: number): string {
  if (!Number.isFinite(value)) return '--';
  return `${value < 0 ? '-' : '+'}$${Math.abs(value).toFixed(2)}`;
}

export function markTooltip(mark: OverlayMarker, precision: number): { heading: string; money: string } {
  const price = Number.isFinite(mark.price) ? mark.price.toFixed(Math.max(0, Math.min(8, precision))) : '--';
  return { heading: `#${mark.ticket} ${mark.side} ${mark.volume} @ ${price}`, money: signedMoney(mark.money) };
}

export const TOOLTIP = { width: 230, dx: 14, dy: 36, inset: 4 } as const;

export function tooltipPosition(
  x: number,
  y: number,
  pane: { width: number; height: number },
  height: number,
): { left: number; top: number } {
  const maxLeft = pane.width - TOOLTIP.width - TOOLTIP.inset;
  const maxTop = pane.height - height - TOOLTIP.inset;
  return {
    left: Math.max(TOOLTIP.inset, Math.min(maxLeft, x + TOOLTIP.dx)),
    top: Math.max(TOOLTIP.inset, Math.min(maxTop, y - TOOLTIP.dy)),
  };
}
