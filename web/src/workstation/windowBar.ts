// The replay-window bar's arithmetic: days to pixels and back over the bar's measured width,
// edge moves that keep start ≤ end inside the archive's extent, whole-window drags, keys and
// presets. Days are day numbers (see dates.ts).

export interface Extent {
  start: number;
  end: number;
}

export const spanOf = (extent: Extent): number => Math.max(1, extent.end - extent.start);

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

export function dayToPx(day: number, extent: Extent, width: number): number {
  if (!(width > 0)) return 0;
  const d = clamp(day, extent.start, Math.max(extent.start, extent.end));
  return (width * (d - extent.start)) / spanOf(extent);
}

export function pxToDay(px: number, extent: Extent, width: number): number {
  if (!(width > 0)) return extent.start;
  const day = Math.round(extent.start + (px / width) * spanOf(extent));
  return clamp(day, extent.start, Math.max(extent.start, extent.end));
}

export interface Window {
  start: number;
  end: number;
}

export function moveStart(win: Window, day: number, extent: Extent): Window {
  return { start: clamp(day, extent.start, win.end), end: win.end };
}

export function moveEnd(win: Window, day: number, extent: Extent): Window {
  return { start: win.start, end: clamp(day, win.start, extent.end) };
}

// The whole window moved by `delta` days, keeping its length and staying inside the extent.
export function shiftWindow(win: Window, delta: number, extent: Extent): Window {
  const length = win.end - win.start;
  const start = clamp(win.start + delta, extent.start, Math.max(extent.start, extent.end - length));
  return { start, end: start + length };
}

// A press on the track moves the nearer edge (the start on a tie).
export const nearerEdge = (win: Window, day: number): 'start' | 'end' =>
  Math.abs(day - win.start) <= Math.abs(day - win.end) ? 'start' : 'end';

// A key on a handle; null when the key does nothing there.
export function keyMove(edge: 'start' | 'end', key: string, shift: boolean, win: Window, extent: Extent): Window | null {
  if (key === 'Home') return moveStart(win, extent.start, extent);
  if (key === 'End') return moveEnd(win, extent.end, extent);
  const delta =
    key === 'ArrowLeft' ? (shift ? -7 : -1)
    : key === 'ArrowRight' ? (shift ? 7 : 1)
    : key === 'PageUp' ? -30
    : key === 'PageDown' ? 30
    : null;
  if (delta === null) return null;
  return edge === 'start' ? moveStart(win, win.start + delta, extent) : moveEnd(win, win.end + delta, extent);
}

export const PRESETS = [
  { id: 'last30', label: 'Last 30D', days: 30 },
  { id: 'last90', label: 'Last 90D', days: 90 },
  { id: 'last365', label: 'Last 1Y', days: 365 },
  { id: 'full', label: 'Full archive', days: null },
] as const;

// The last N days ending at the extent's end (N days back from it), or the whole extent when
// N is not shorter than the extent's span.
export function presetWindow(days: number | null, extent: Extent): Window {
  if (days === null || days >= extent.end - extent.start) return { start: extent.start, end: extent.end };
  return { start: extent.end - days, end: extent.end };
}
