// The checkpoint list as the Checkpoints screen shows it: filters, sorting and groups, the kept
// selection, row texts, the session-results strip, the inspector width and the confirmation
// texts of delete and clean-up.
import { date_label, format_bytes } from '../../shared/format';
import type { CheckpointSummary } from '../../shared/types';

export type Checkpoint = CheckpointSummary & {
  file_name?: string;
  file_size_bytes?: number;
  saved_time_str?: string;
  session_start_msc?: number;
  sim_start_str?: string;
  duration_ms?: number;
  balance?: number;
  equity?: number;
  leverage?: number;
  open_positions_count?: number;
  deals_count?: number;
  performance_stats?: Record<string, unknown> | null;
  is_valid?: boolean;
  invalid_reason?: string | null;
  superseded_by?: string | null;
  challenge?: Record<string, unknown> | null;
};

const isFiniteNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const num = (v: unknown): number => (isFiniteNumber(v) ? v : 0);
const text = (v: unknown): string => (typeof v === 'string' ? v : '');

export const isValid = (c: Checkpoint): boolean => c.is_valid === true;
export const isSuperseded = (c: Checkpoint): boolean => typeof c.superseded_by === 'string' && c.superseded_by !== '';
export function isAutomatic(c: Checkpoint): boolean {
  const name = text(c.session_name);
  const id = text(c.persistent_session_id);
  return name.startsWith('autosave_') || (id !== '' && name === id);
}
export const hasTraded = (c: Checkpoint): boolean => num(c.deals_count) > 0 || num(c.open_positions_count) > 0;
export const symbolOf = (c: Checkpoint): string => text(c.symbol).trim();

export function symbolChoices(list: Checkpoint[]): string[] {
  const symbols = new Set<string>();
  for (const c of list) if (symbolOf(c) !== '') symbols.add(symbolOf(c));
  return ['ALL', ...[...symbols].sort()];
}

export interface Filters {
  search: string;
  symbol: string;
  tradedOnly: boolean;
  showSuperseded: boolean;
}

export const filtersActive = (f: Filters): boolean => f.search.trim() !== '' || f.symbol !== 'ALL' || f.tradedOnly;

export function filterCheckpoints(list: Checkpoint[], f: Filters): Checkpoint[] {
  const needle = f.search.trim().toLowerCase();
  return list.filter((c) => {
    if (!f.showSuperseded && isSuperseded(c)) return false;
    if (f.symbol !== 'ALL' && symbolOf(c) !== f.symbol) return false;
    if (f.tradedOnly && isValid(c) && !hasTraded(c)) return false;
    if (needle !== '') {
      const name = text(c.session_name).toLowerCase();
      const symbol = text(c.symbol).toLowerCase();
      if (!name.includes(needle) && !symbol.includes(needle)) return false;
    }
    return true;
  });
}

// ---- sorting and groups ----

export type SortKey = 'simDate' | 'saved' | 'performance' | 'duration';
export const SORT_CHOICES: { value: SortKey; label: string }[] = [
  { value: 'simDate', label: 'Sim date' },
  { value: 'saved', label: 'Last saved' },
  { value: 'performance', label: 'Performance' },
  { value: 'duration', label: 'Duration' },
];

export interface Group {
  key: string;
  label: string | null; // null: no header (ungrouped sorts)
  items: Checkpoint[];
}

const byPath = (a: Checkpoint, b: Checkpoint) => (a.file_path < b.file_path ? -1 : a.file_path > b.file_path ? 1 : 0);
const desc = (get: (c: Checkpoint) => number) => (a: Checkpoint, b: Checkpoint) => get(b) - get(a);
function chain(...orders: ((a: Checkpoint, b: Checkpoint) => number)[]) {
  return (a: Checkpoint, b: Checkpoint) => {
    for (const order of orders) {
      const r = order(a, b);
      if (r !== 0) return r;
    }
    return 0;
  };
}
const savedWall = (c: Checkpoint) => num(c.saved_wall_msc);
const savedSim = (c: Checkpoint) => num(c.saved_time_msc);

const WEEKDAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const DAY_MS = 86_400_000;

export function utcDayLabel(ms: number): string {
  const d = new Date(ms > 0 ? ms : 0);
  return `${WEEKDAYS[d.getUTCDay()]}, ${MONTHS[d.getUTCMonth()]} ${d.getUTCDate()}, ${d.getUTCFullYear()}`;
}

// The local calendar date of a wall time: its key and its label ("Mon, Mar 4, 2024").
export function localDay(ms: number, timeZone?: string): { key: string; label: string } {
  const parts = new Intl.DateTimeFormat('en-US', { weekday: 'short', month: 'short', day: 'numeric', year: 'numeric', timeZone }).formatToParts(
    new Date(ms),
  );
  const get = (type: string) => parts.find((p) => p.type === type)?.value ?? '';
  return { key: `${get('year')}-${get('month')}-${get('day')}`, label: `${get('weekday')}, ${get('month')} ${get('day')}, ${get('year')}` };
}

export function sortAndGroup(list: Checkpoint[], sort: SortKey, timeZone?: string): Group[] {
  const valid = list.filter(isValid);
  const unreadable = list.filter((c) => !isValid(c)).sort((a, b) => {
    const an = text(a.file_name);
    const bn = text(b.file_name);
    return an < bn ? -1 : an > bn ? 1 : byPath(a, b);
  });
  const groups: Group[] = [];
  if (sort === 'performance' || sort === 'duration') {
    const get = sort === 'performance' ? (c: Checkpoint) => num(c.net_profit) : (c: Checkpoint) => num(c.duration_ms);
    const items = [...valid].sort(chain(desc(get), desc(savedWall), byPath));
    if (items.length) groups.push({ key: sort, label: null, items });
  } else if (sort === 'simDate') {
    const byDay = new Map<number, Checkpoint[]>();
    for (const c of valid) {
      const day = savedSim(c) > 0 ? Math.floor(savedSim(c) / DAY_MS) : 0;
      byDay.set(day, [...(byDay.get(day) ?? []), c]);
    }
    const made = [...byDay.entries()].map(([day, items]) => {
      items.sort(chain(desc(savedSim), desc(savedWall), byPath));
      return { key: `sim-${day}`, label: utcDayLabel(savedSim(items[0])), items, latest: savedSim(items[0]) };
    });
    made.sort((a, b) => b.latest - a.latest);
    for (const g of made) groups.push({ key: g.key, label: g.label, items: g.items });
  } else {
    const known = valid.filter((c) => savedWall(c) > 0);
    const unknown = valid.filter((c) => savedWall(c) <= 0).sort(chain(desc(savedSim), byPath));
    const byDay = new Map<string, { label: string; items: Checkpoint[] }>();
    for (const c of known) {
      const day = localDay(savedWall(c), timeZone);
      const entry = byDay.get(day.key) ?? { label: day.label, items: [] };
      entry.items.push(c);
      byDay.set(day.key, entry);
    }
    const made = [...byDay.entries()].map(([key, g]) => {
      g.items.sort(chain(desc(savedWall), byPath));
      return { key: `saved-${key}`, label: g.label, items: g.items, latest: savedWall(g.items[0]) };
    });
    made.sort((a, b) => b.latest - a.latest);
    for (const g of made) groups.push({ key: g.key, label: g.label, items: g.items });
    if (unknown.length) groups.push({ key: 'saved-unknown', label: 'Date unknown', items: unknown });
  }
  if (unreadable.length) groups.push({ key: 'unreadable', label: 'Unreadable files', items: unreadable });
  return groups;
}

export const shownOrder = (groups: Group[]): Checkpoint[] => groups.flatMap((g) => g.items);

export const countLabel = (n: number, one: string, many: string): string => `${n} ${n === 1 ? one : many}`;

// ---- selection ----

// The selection after a reload: the selected path when still present, else the one that
// followed it in the order last shown and is still present, else the nearest preceding one.
export function keepSelection(selected: string | null, lastOrder: string[], present: Set<string>): string | null {
  if (selected === null || present.has(selected)) return selected;
  const at = lastOrder.indexOf(selected);
  if (at < 0) return null;
  for (let i = at + 1; i < lastOrder.length; i++) if (present.has(lastOrder[i])) return lastOrder[i];
  for (let i = at - 1; i >= 0; i--) if (present.has(lastOrder[i])) return lastOrder[i];
  return null;
}

export function effectiveSelection(selected: string | null, order: Checkpoint[]): Checkpoint | null {
  return order.find((c) => c.file_path === selected) ?? order[0] ?? null;
}

// ---- row texts ----

// A six-letter capital symbol on two lines of three, others their first five characters.
export function monogram(symbol: unknown): string[] {
  const s = text(symbol).trim();
  if (s === '') return ['?'];
  if (/^[A-Z]{6}$/.test(s)) return [s.slice(0, 3), s.slice(3)];
  return [[...s].slice(0, 5).join('')];
}

export const simStart = (c: Checkpoint): string => date_label(c.session_start_msc, c.sim_start_str) || 'unknown';
export const simStop = (c: Checkpoint): string => date_label(c.saved_time_msc, c.saved_time_str) || 'unknown';

// ---- session-results strip ----

export const STRIP_MAX_BARS = 32;
export const STRIP_HALF = 17;

export interface StripBar {
  checkpoint: Checkpoint;
  height: number;
  direction: 'up' | 'down' | 'flat';
}

// The latest 32 valid checkpoints by saving time, oldest first, with their bar heights.
export function stripBars(order: Checkpoint[]): StripBar[] {
  const picked = order
    .filter(isValid)
    .sort(chain(desc(savedWall), desc(savedSim), byPath))
    .slice(0, STRIP_MAX_BARS)
    .reverse();
  const largest = Math.max(0, ...picked.map((c) => Math.abs(num(c.net_profit))));
  return picked.map((c) => {
    const p = num(c.net_profit);
    if (p === 0 || largest === 0) return { checkpoint: c, height: 1, direction: 'flat' as const };
    const height = Math.min(STRIP_HALF, Math.max(1, Math.round((Math.abs(p) / largest) * STRIP_HALF)));
    return { checkpoint: c, height, direction: p > 0 ? ('up' as const) : ('down' as const) };
  });
}

// ---- inspector width ----

export const INSPECTOR_DEFAULT = 500;
export const INSPECTOR_MIN = 420;
export const INSPECTOR_MAX = 640;

export function readInspectorWidth(stored: string | null): number {
  const value = stored === null ? NaN : Number(stored);
  return Number.isFinite(value) && value >= INSPECTOR_MIN && value <= INSPECTOR_MAX ? Math.round(value) : INSPECTOR_DEFAULT;
}

// At least 420, at most the smaller of 640 and the container width less 440.
export function clampInspectorWidth(width: number, containerWidth: number): number {
  const upper = Math.min(INSPECTOR_MAX, containerWidth - 440);
  return Math.max(INSPECTOR_MIN, Math.min(upper, Math.round(width)));
}

export const storedInspectorWidth = (width: number): string =>
  String(Math.max(INSPECTOR_MIN, Math.min(INSPECTOR_MAX, Math.round(width))));

// ---- delete and clean-up ----

const TRASH_TAIL = 'It will be moved to the checkpoints/_trash folder and can be restored for 10 seconds.';

export function deleteMessage(c: Checkpoint): string {
  if (!isValid(c)) return `Move ${text(c.file_name)} (unreadable file) to the trash? ${TRASH_TAIL}`;
  const symbol = symbolOf(c) || 'Unknown';
  const deals = num(c.deals_count);
  return `Move ${text(c.session_name)} (${symbol}, ${deals} ${deals === 1 ? 'deal' : 'deals'}) to the trash? ${TRASH_TAIL}`;
}

export const trashedName = (c: Checkpoint): string => (isValid(c) ? text(c.session_name) : text(c.file_name));

export interface CleanupPlan {
  candidates: { file_path: string }[];
  untraded_count: number;
  superseded_count: number;
  total_bytes: number;
}

export function readCleanupPlan(value: unknown): CleanupPlan {
  const v = (value && typeof value === 'object' ? value : {}) as Record<string, unknown>;
  const candidates = Array.isArray(v.candidates)
    ? v.candidates.filter((c): c is { file_path: string } => !!c && typeof (c as { file_path?: unknown }).file_path === 'string')
    : [];
  return { candidates, untraded_count: num(v.untraded_count), superseded_count: num(v.superseded_count), total_bytes: num(v.total_bytes) };
}

export const CLEANUP_MIN_AGE_DAYS = 7;

export function cleanupConfirm(plan: CleanupPlan): { title: string; message: string } {
  const n = plan.candidates.length;
  const u = plan.untraded_count;
  const s = plan.superseded_count;
  return {
    title: `Move ${countLabel(n, 'checkpoint', 'checkpoints')} to trash?`,
    message:
      `Move ${u} untraded ${u === 1 ? 'session' : 'sessions'} (older than ${CLEANUP_MIN_AGE_DAYS} days) and ${s} superseded autosave ` +
      `${s === 1 ? 'copy' : 'copies'} (${format_bytes(plan.total_bytes)}) to the trash? Sessions with trades are moved only as superseded ` +
      'copies whose session is saved in a newer file; the running session and the staged checkpoint are never included.',
  };
}

export interface TrashOutcome {
  moved: { trash_path: string }[];
  refused: { reason: string }[];
}

export function readTrashOutcome(value: unknown): TrashOutcome {
  const v = (value && typeof value === 'object' ? value : {}) as Record<string, unknown>;
  const moved = Array.isArray(v.moved)
    ? v.moved.filter((m): m is { trash_path: string } => !!m && typeof (m as { trash_path?: unknown }).trash_path === 'string')
    : [];
  const refused = Array.isArray(v.refused)
    ? v.refused.map((r) => ({ reason: text((r as { reason?: unknown })?.reason) || 'Refused' }))
    : [];
  return { moved, refused };
}

export function cleanupMovedText(moved: number, refused: number): string {
  return `Moved ${countLabel(moved, 'checkpoint', 'checkpoints')} to the trash${refused > 0 ? ` (${refused} refused)` : ''}`;
}
