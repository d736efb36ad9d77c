// News flags: which calendar events show, how they cluster into flags along the bottom of the
// price pane, where each flag paints, the hit test and the hover card's content. Pure; every text
// here comes from a calendar file and is only ever set as text.
import type { ChartCalendarEvent } from '../../shared/types';

export const FLAG = { width: 12, height: 14, cluster: 12, hitX: 9, hitY: 3 } as const;
export const IMPACT_COLORS: Record<1 | 2 | 3, string> = { 1: '#98a1b0', 2: '#daa520', 3: '#f06565' };
export const IMPACT_LABELS: Record<1 | 2 | 3, string> = { 1: 'Low', 2: 'Med', 3: 'High' };
export const CARD = { width: 244, maxItems: 5, inset: 4, gap: 4 } as const;

export type ImpactLevel = 1 | 2 | 3;

export interface NewsSettings {
  visible: boolean;
  minImpact: number | null;
}

const isNum = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

// 3 from impact 3 up, 2 from 2 up, else 1; null when the impact is not a number.
export function impactLevel(impact: unknown): ImpactLevel | null {
  if (typeof impact !== 'number' || Number.isNaN(impact)) return null;
  return impact >= 3 ? 3 : impact >= 2 ? 2 : 1;
}

export const isReleased = (e: ChartCalendarEvent) => e.released !== false;

export const eventId = (e: ChartCalendarEvent) => `${e.time_msc}-${typeof e.name === 'string' ? e.name : ''}`;

export function visibleEvents(events: readonly ChartCalendarEvent[], s: NewsSettings): ChartCalendarEvent[] {
  if (!s.visible) return [];
  return events.filter((e) => {
    if (!e || !isNum(e.time_msc) || impactLevel(e.impact) === null) return false;
    if (s.minImpact !== null && !(isNum(e.impact) && e.impact >= s.minImpact)) return false;
    return true;
  });
}

export interface NewsFlag {
  id: string;
  x: number;
  impact: ImpactLevel;
  released: boolean;
  count: number;
  eventIds: string[];
}

// Chained clustering: an event less than 12 px right of the previous event joins its flag.
export function layoutFlags(
  events: readonly ChartCalendarEvent[],
  xOf: (timeMsc: number) => number | null,
  paneWidth: number,
): NewsFlag[] {
  const placed: { e: ChartCalendarEvent; x: number; id: string }[] = [];
  for (const e of events) {
    const x = xOf(e.time_msc);
    if (x === null || !Number.isFinite(x) || x < 0 || x > paneWidth) continue;
    placed.push({ e, x, id: eventId(e) });
  }
  placed.sort((a, b) => a.x - b.x || a.e.time_msc - b.e.time_msc || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  const flags: NewsFlag[] = [];
  let current: NewsFlag | null = null;
  let prevX = -Infinity;
  for (const p of placed) {
    const level = impactLevel(p.e.impact) ?? 1;
    if (current && p.x - prevX < FLAG.cluster) {
      current.count += 1;
      current.eventIds.push(p.id);
      if (level > current.impact) current.impact = level;
      current.released = current.released && isReleased(p.e);
    } else {
      current = { id: `flag-${p.id}`, x: p.x, impact: level, released: isReleased(p.e), count: 1, eventIds: [p.id] };
      flags.push(current);
    }
    prevX = p.x;
  }
  return flags;
}

export const flagTop = (paneHeight: number) => Math.max(0, Math.round(paneHeight) - 2 - FLAG.height);

export interface FlagShape {
  color: string;
  filled: boolean;
  pole: { x: number; top: number; width: number; height: number };
  pennant: [number, number][];
  badge: { cx: number; cy: number; r: number; text: string } | null;
}

// The painted form of a flag: a pole, a pennant (filled when released, outlined when not) and a
// count badge for clusters.
export function flagShape(flag: NewsFlag, paneHeight: number): FlagShape {
  const c = Math.round(flag.x - 6);
  const top = flagTop(paneHeight);
  const poleX = c + 1;
  const filled = flag.released;
  const dy = filled ? 0 : 0.75;
  const px = filled ? poleX + 2 : c + 2;
  return {
    color: IMPACT_COLORS[flag.impact],
    filled,
    pole: filled ? { x: poleX, top, width: 2, height: FLAG.height } : { x: c + 2, top, width: 0, height: FLAG.height },
    pennant: [
      [px, top + dy],
      [px + 9, top + FLAG.height / 4 + dy],
      [px, top + FLAG.height / 2 + dy],
    ],
    badge: flag.count > 1 ? { cx: c + 10, cy: top + 11, r: 4.5, text: String(flag.count) } : null,
  };
}

export function hitFlag(flags: readonly NewsFlag[], x: number, y: number, paneHeight: number): NewsFlag | null {
  const top = flagTop(paneHeight);
  if (y < top - FLAG.hitY || y > paneHeight - 2 + FLAG.hitY) return null;
  let hit: NewsFlag | null = null;
  for (const f of flags) if (Math.abs(x - f.x) <= FLAG.hitX) hit = f;
  return hit;
}

// ---- hover card ----

export interface CardRow {
  label: 'Forecast' | 'Previous' | 'Actual';
  value: string;
}

export interface CardItem {
  id: string;
  when: string;
  impactLabel: string;
  impactColor: string;
  currency: string;
  name: string;
  rows: CardRow[];
}

export interface CardContent {
  heading: string | null;
  items: CardItem[];
  empty: boolean; // "No event data"
  more: string | null;
}

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const pad2 = (n: number) => String(n).padStart(2, '0');

export function eventTimeText(ms: number): string {
  const d = new Date(ms);
  if (Number.isNaN(d.getTime())) return '';
  return `${pad2(d.getUTCDate())} ${MONTHS[d.getUTCMonth()]} ${d.getUTCFullYear()} · ${pad2(d.getUTCHours())}:${pad2(d.getUTCMinutes())} UTC`;
}

const trimmed = (v: unknown) => (typeof v === 'string' ? v.trim() : '');

export function cardContent(flag: NewsFlag, events: readonly ChartCalendarEvent[]): CardContent {
  const byId = new Map<string, ChartCalendarEvent>();
  for (const e of events) if (e && isNum(e.time_msc)) byId.set(eventId(e), e);
  const found = flag.eventIds.map((id) => byId.get(id)).filter((e): e is ChartCalendarEvent => !!e);
  const items: CardItem[] = found.slice(0, CARD.maxItems).map((e) => {
    const level = impactLevel(e.impact) ?? 1;
    const rows: CardRow[] = [];
    const add = (label: CardRow['label'], v: unknown) => {
      const t = trimmed(v);
      if (t !== '') rows.push({ label, value: t });
    };
    add('Forecast', e.forecast);
    add('Previous', e.previous);
    if (isReleased(e)) add('Actual', e.actual);
    return {
      id: eventId(e),
      when: eventTimeText(e.time_msc),
      impactLabel: IMPACT_LABELS[level],
      impactColor: IMPACT_COLORS[level],
      currency: typeof e.currency === 'string' ? e.currency : '',
      name: trimmed(e.name),
      rows,
    };
  });
  return {
    heading: flag.count > 1 ? `${flag.count} events`.toUpperCase() : null,
    items,
    empty: found.length === 0,
    more: flag.count > items.length && items.length > 0 ? `+${flag.count - items.length} more` : null,
  };
}

// The card centred over the flag, moved left of the flag when it would come within 4 px of the
// pane's right edge, its bottom 4 px above the flag top.
export function cardPosition(
  flag: NewsFlag,
  cardHeight: number,
  pane: { width: number; height: number },
): { left: number; top: number } {
  let left = flag.x - CARD.width / 2;
  if (left + CARD.width > pane.width - CARD.inset) left = flag.x - CARD.inset - CARD.width;
  left = Math.max(CARD.inset, left);
  return { left, top: flagTop(pane.height) - CARD.gap - cardHeight };
}
