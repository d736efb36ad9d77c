// The deck's pure rules: the zoom shield and the height it reports, the size field's
// keystrokes and commit, the ticket's figures and the keyboard shortcuts.
import { normalize_sizing } from '../shared/intents';
import type { SizingMode } from '../shared/store';

export const DECK = {
  width: 950,
  collapsed: 74,
  bar: 72,
  ribbon: 64,
  drawer: 276,
  panel: 340,
  full: 414,
} as const;

const positiveFinite = (v: number) => Number.isFinite(v) && v > 0;

// How much the web view shrinks the page: 950 over the page's client width, 0.5..3.
export function shield_zoom(clientWidth: number): number {
  if (!positiveFinite(clientWidth)) return 1;
  return Math.min(3, Math.max(0.5, DECK.width / clientWidth));
}

// The inner box's CSS zoom, or null when the shield zoom counts as 1.
export function inner_zoom(shield: number): number | null {
  if (!positiveFinite(shield) || (shield >= 0.995 && shield <= 1.005)) return null;
  return 1 / shield;
}

// The deck's height in logical pixels of the window.
export function reported_height(outerHeight: number, shield: number): number {
  if (!positiveFinite(outerHeight) || !positiveFinite(shield)) return 0;
  return Math.ceil(outerHeight * shield - 0.01);
}

export function zoom_warning_due(shield: number): boolean {
  return shield < 0.98 || shield > 1.02;
}

export function zoom_warning(shield: number): string {
  return `[Helmdeck] controller webview zoom is ${shield.toFixed(4)}, expected 1. The deck is compensating with a CSS-zoom shield.`;
}

// A size-field text the field may hold: digits with at most one decimal point.
export function size_text_ok(text: string): boolean {
  return /^\d*\.?\d*$/.test(text.trim());
}

// The committed size, or null to keep the current one.
export function committed_size(text: string, mode: SizingMode): number | null {
  const t = text.trim();
  if (t === '') return null;
  return normalize_sizing(mode, Number(t));
}

export const SIZE_STEP: Record<SizingMode, number> = { LOTS: 0.01, PERCENT: 0.25, CASH: 10 };

export function spread_text(bid: number, ask: number, pip: number, standby: boolean): string {
  if (standby || !(pip > 0)) return '--';
  return `${((ask - bid) / pip).toFixed(1)}p`;
}

export function positions_text(count: number): string {
  if (count <= 0) return 'Flat';
  return `${count} ${count === 1 ? 'position' : 'positions'}`;
}

// ---- keyboard ----

export type ShortcutEffect =
  | 'cancelStaging'
  | 'cancelPointer'
  | 'hide'
  | 'confirmStaged'
  | 'confirmPointer'
  | 'playToggle'
  | 'stepForward'
  | 'stepBackward'
  | 'swallow'
  | null;

export interface ShortcutContext {
  staged: boolean;
  pointer: boolean;
  overlayActive: boolean;
  locks: { transport: boolean; stepBack: boolean; orders: boolean };
}

// What a key does; null leaves the key to the page.
export function shortcut_effect(key: string, code: string, ctx: ShortcutContext): ShortcutEffect {
  switch (key) {
    case 'Escape':
      return ctx.staged ? 'cancelStaging' : ctx.pointer ? 'cancelPointer' : 'hide';
    case 'Enter':
      if (ctx.locks.orders) return 'swallow';
      return ctx.staged ? 'confirmStaged' : ctx.pointer ? 'confirmPointer' : null;
    case ' ':
      return ctx.overlayActive || ctx.locks.transport ? 'swallow' : 'playToggle';
    case 'ArrowRight':
      return ctx.overlayActive || ctx.locks.transport ? 'swallow' : 'stepForward';
    case 'ArrowLeft':
      return ctx.overlayActive || ctx.locks.stepBack ? 'swallow' : 'stepBackward';
    default:
      return code === 'NumpadEnter' ? shortcut_effect('Enter', '', ctx) : null;
  }
}
