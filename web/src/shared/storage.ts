// The page's browser storage: the layer's keys, how their texts read, guarded reads and writes,
// and the change notices that carry one window's writes to the others.
//
// Storage can fail at every step: the storage object itself may be refused (storage disabled),
// a read may throw, and a write may throw (quota). A read that fails counts as a missing key; a
// write that fails is reported by its result and never thrown, because the writers are setters
// that run inside event handlers.

export interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export const STORAGE_KEYS = {
  autosave: 'zelk_cfg_autosave',
  maxSpeed: 'zelk_cfg_max_speed',
  slTpMode: 'zelk_cfg_sltp_mode',
  news: 'zelk_cfg_news',
  dealHistory: 'zelk_cfg_deal_history',
  autopause: 'zelk_cfg_autopause',
  pnlMode: 'zelk_cfg_pnl_mode',
  chartGrid: 'zelk_cfg_chart_grid',
  checkpointInspectorWidth: 'zelk_cfg_checkpoint_inspector_w',
  workspaceDir: 'zelk_workspace_dir',
} as const;

export const MAX_SPEED_DEFAULT = 60;
export const MAX_SPEED_MIN = 20;
export const MAX_SPEED_MAX = 3000;

// The page's local storage, or null when the browser refuses it.
export function pageStorage(): StorageLike | null {
  try {
    return typeof window !== 'undefined' ? window.localStorage : null;
  } catch {
    return null;
  }
}

export function readKey(storage: StorageLike | null, key: string): string | null {
  if (!storage) return null;
  try {
    return storage.getItem(key);
  } catch {
    return null;
  }
}

// True when the value was stored.
export function writeKey(storage: StorageLike | null, key: string, value: string): boolean {
  if (!storage) return false;
  try {
    storage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

export const flagText = (on: boolean): string => (on ? '1' : '0');

// Anything but "0" (a missing key too) means on.
export function parseOnUnlessZero(text: string | null): boolean {
  return text !== '0';
}

// "1" or "0"; any other text keeps the caller's default.
export function parseFlag(text: string | null, fallback: boolean): boolean {
  if (text === '1') return true;
  if (text === '0') return false;
  return fallback;
}

// A decimal integer (base 10, leading digits count), clamped to 20..3000; 60 when there is none.
export function parseMaxSpeed(text: string | null): number {
  if (text === null || text.trim() === '') return MAX_SPEED_DEFAULT;
  const value = Number.parseInt(text, 10);
  if (!Number.isFinite(value)) return MAX_SPEED_DEFAULT;
  return clampMaxSpeed(value);
}

export function clampMaxSpeed(value: number): number {
  if (!Number.isFinite(value)) return MAX_SPEED_DEFAULT;
  return Math.min(MAX_SPEED_MAX, Math.max(MAX_SPEED_MIN, Math.round(value)));
}

export type SlTpMode = 'PRICE' | 'PIPS';
export const parseSlTpMode = (text: string | null): SlTpMode => (text === 'PIPS' ? 'PIPS' : 'PRICE');

export type PnlMode = 'CASH' | 'PIPS';
export function parsePnlMode(text: string | null, fallback: PnlMode = 'CASH'): PnlMode {
  return text === 'CASH' || text === 'PIPS' ? text : fallback;
}

export interface StorageChangeTarget {
  addEventListener(type: 'storage', listener: (event: StorageEvent) => void): void;
  removeEventListener(type: 'storage', listener: (event: StorageEvent) => void): void;
}

// Calls `handler` with the key and new text of every change another window makes (a cleared
// storage reports a null key). Returns the function that stops listening.
export function onStorageChange(
  target: StorageChangeTarget,
  handler: (key: string | null, value: string | null) => void,
): () => void {
  const listener = (event: StorageEvent) => handler(event.key, event.newValue);
  target.addEventListener('storage', listener);
  return () => target.removeEventListener('storage', listener);
}
