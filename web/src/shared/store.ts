// `SimStore`: the page's one observable store of session state and session-panel preferences.
// Each page (window) has its own. Pages read fields through selectors and re-render when the
// selected value changes identity; the session reducer keeps unchanged parts identical.
import { createStore, type StoreApi } from 'zustand/vanilla';
import { useStore } from 'zustand';
import {
  beginPendingPlayback,
  initialSessionState,
  noticeAfter,
  reduceDomainState,
  resetSessionState,
  resolvePendingPlayback,
  type SessionState,
} from './session';
import {
  STORAGE_KEYS,
  type PnlMode,
  type SlTpMode,
  type StorageLike,
  clampMaxSpeed,
  flagText,
  parseMaxSpeed,
  parseOnUnlessZero,
  parseSlTpMode,
  readKey,
  writeKey,
} from './storage';
import type { ChartCalendarEvent } from './types';

export type SizingMode = 'LOTS' | 'PERCENT' | 'CASH';
export type OrderKind = 'MKT' | 'STOP' | 'LMT';
export type PanelTab = 'trades' | 'history' | 'stats' | 'calendar' | 'config' | 'save' | 'challenge';
export type HeaderPnlView = 'FLOATING' | 'CLOSED' | 'TOTAL';

export interface Preferences {
  maxSpeedMultiplier: number;
  stepSeconds: number;
  sizingMode: SizingMode;
  sizingLots: number;
  sizingPercent: number;
  sizingCash: number;
  autoSlPoints: number;
  autoTpPoints: number;
  pnlMode: PnlMode;
  slTpMode: SlTpMode;
  partialPercent: number;
  orderKind: OrderKind;
  isRibbonOpen: boolean;
  isPanelOpen: boolean;
  activeTab: PanelTab;
  isNewsVisible: boolean;
  isDealHistoryVisible: boolean;
  newsMinImpact: number;
  isAutoPauseOnStep: boolean;
  isAutoSaveEnabled: boolean;
  headerPnlView: HeaderPnlView;
  deckGrowDir: 'up' | 'down';
}

export interface SimActions {
  setDomainState(frame: unknown): void;
  beginPendingPlayback(playing: boolean): number;
  resolvePendingPlayback(seq: number, revision: number | null, failed: boolean): void;
  resetSession(): void;
  setActiveSymbol(symbol: string): void;
  setCalendarEvents(events: ChartCalendarEvent[]): void;
  setPlaying(playing: boolean): void;
  setSpeed(speed: number): void;
  setCommandNotice(message: string): void;
  clearCommandNotice(): void;

  setMaxSpeedMultiplier(value: number): void;
  setStepSeconds(value: number): void;
  setSizingMode(mode: SizingMode): void;
  setSizingLots(value: unknown): void;
  setSizingPercent(value: unknown): void;
  setSizingCash(value: unknown): void;
  setAutoSlPoints(value: number): void;
  setAutoTpPoints(value: number): void;
  setPnlMode(mode: PnlMode): void;
  setSlTpMode(mode: SlTpMode): void;
  setPartialPercent(value: number): void;
  setOrderKind(kind: OrderKind): void;
  setRibbonOpen(open: boolean): void;
  setPanelOpen(open: boolean): void;
  setActiveTab(tab: PanelTab): void;
  setNewsVisible(visible: boolean): void;
  setDealHistoryVisible(visible: boolean): void;
  setNewsMinImpact(value: unknown): void;
  setAutoPauseOnStep(on: boolean): void;
  setAutoSaveEnabled(on: boolean): void;
  setHeaderPnlView(view: HeaderPnlView): void;
  setDeckGrowDir(dir: 'up' | 'down'): void;
  // From another window's storage change: the value only, nothing written or sent.
  syncAutoSave(on: boolean): void;
  syncMaxSpeed(value: number): void;
}

export type SimState = SessionState & Preferences & SimActions;
export type SimStore = StoreApi<SimState>;

export interface SimStoreOptions {
  storage: StorageLike | null;
  // Tells the native side the auto-save preference; failures are the caller's to swallow.
  pushAutoSave?: (enabled: boolean) => void;
  now?: () => number;
}

const round2 = (value: number): number => Math.round(value * 100) / 100;
const clamp = (value: number, low: number, high: number): number => Math.min(high, Math.max(low, value));

// Sizing setters: a value that is no finite number counts as 0, then the limits, then cents.
export function clampSizing(value: unknown, low: number, high: number): number {
  const n = typeof value === 'number' ? value : Number(value);
  return round2(clamp(Number.isFinite(n) ? n : 0, low, high));
}

export function clampNewsImpact(value: unknown): number {
  const n = Math.round(typeof value === 'number' ? value : Number(value));
  return Number.isFinite(n) ? clamp(n, 1, 3) : 2;
}

export function createSimStore(options: SimStoreOptions): SimStore {
  const { storage } = options;
  const now = options.now ?? (() => Date.now());
  const push = options.pushAutoSave ?? (() => {});

  return createStore<SimState>()((set, get) => ({
    ...initialSessionState(),

    maxSpeedMultiplier: parseMaxSpeed(readKey(storage, STORAGE_KEYS.maxSpeed)),
    stepSeconds: 60,
    sizingMode: 'LOTS',
    sizingLots: 0.1,
    sizingPercent: 1,
    sizingCash: 100,
    autoSlPoints: 0,
    autoTpPoints: 0,
    pnlMode: 'CASH',
    slTpMode: parseSlTpMode(readKey(storage, STORAGE_KEYS.slTpMode)),
    partialPercent: 50,
    orderKind: 'MKT',
    isRibbonOpen: false,
    isPanelOpen: false,
    activeTab: 'trades',
    isNewsVisible: true,
    isDealHistoryVisible: true,
    newsMinImpact: 2,
    isAutoPauseOnStep: false,
    isAutoSaveEnabled: parseOnUnlessZero(readKey(storage, STORAGE_KEYS.autosave)),
    headerPnlView: 'TOTAL',
    deckGrowDir: 'down',

    setDomainState: (frame) => {
      const current = get();
      const next = reduceDomainState(current, frame, now());
      if (next !== current) set(next);
    },
    beginPendingPlayback: (playing) => {
      const { state, seq } = beginPendingPlayback(get(), playing, now());
      set(state);
      return seq;
    },
    resolvePendingPlayback: (seq, revision, failed) => {
      const current = get();
      const next = resolvePendingPlayback(current, seq, revision, failed);
      if (next !== current) set(next);
    },
    resetSession: () =>
      set({
        ...resetSessionState(get()),
        headerPnlView: 'TOTAL',
        newsMinImpact: 2,
        maxSpeedMultiplier: parseMaxSpeed(readKey(storage, STORAGE_KEYS.maxSpeed)),
      }),
    setActiveSymbol: (symbol) => set({ activeSymbol: String(symbol).trim().toUpperCase() }),
    setCalendarEvents: (calendarEvents) => set({ calendarEvents }),
    setPlaying: (isPlaying) => set({ isPlaying }),
    setSpeed: (speed) => set({ speed }),
    setCommandNotice: (message) => set({ commandNotice: noticeAfter(get().commandNotice, message) }),
    clearCommandNotice: () => set({ commandNotice: null }),

    setMaxSpeedMultiplier: (value) => {
      const maxSpeedMultiplier = clampMaxSpeed(value);
      writeKey(storage, STORAGE_KEYS.maxSpeed, String(maxSpeedMultiplier));
      set({ maxSpeedMultiplier });
    },
    setStepSeconds: (stepSeconds) => set({ stepSeconds }),
    setSizingMode: (sizingMode) => set({ sizingMode }),
    setSizingLots: (value) => set({ sizingLots: clampSizing(value, 0.01, 100) }),
    setSizingPercent: (value) => set({ sizingPercent: clampSizing(value, 0.1, 100) }),
    setSizingCash: (value) => set({ sizingCash: clampSizing(value, 10, 100000) }),
    setAutoSlPoints: (autoSlPoints) => set({ autoSlPoints }),
    setAutoTpPoints: (autoTpPoints) => set({ autoTpPoints }),
    setPnlMode: (pnlMode) => set({ pnlMode }),
    setSlTpMode: (mode) => {
      const slTpMode = parseSlTpMode(mode);
      writeKey(storage, STORAGE_KEYS.slTpMode, slTpMode);
      set({ slTpMode });
    },
    setPartialPercent: (value) => set({ partialPercent: clamp(value, 1, 99) }),
    setOrderKind: (orderKind) => set({ orderKind }),
    setRibbonOpen: (isRibbonOpen) => set({ isRibbonOpen }),
    setPanelOpen: (isPanelOpen) => set({ isPanelOpen }),
    setActiveTab: (activeTab) => set({ activeTab }),
    setNewsVisible: (isNewsVisible) => set({ isNewsVisible }),
    setDealHistoryVisible: (isDealHistoryVisible) => set({ isDealHistoryVisible }),
    setNewsMinImpact: (value) => set({ newsMinImpact: clampNewsImpact(value) }),
    setAutoPauseOnStep: (isAutoPauseOnStep) => set({ isAutoPauseOnStep }),
    setAutoSaveEnabled: (on) => {
      writeKey(storage, STORAGE_KEYS.autosave, flagText(on));
      try {
        push(on);
      } catch {
        // The native flag catches up at the next page start; the switch still follows the user.
      }
      set({ isAutoSaveEnabled: on });
    },
    setHeaderPnlView: (headerPnlView) => set({ headerPnlView }),
    setDeckGrowDir: (deckGrowDir) => set({ deckGrowDir }),
    syncAutoSave: (isAutoSaveEnabled) => set({ isAutoSaveEnabled }),
    syncMaxSpeed: (value) => set({ maxSpeedMultiplier: clampMaxSpeed(value) }),
  }));
}

// React binding: the selected part of a store, re-rendering when it changes identity.
export function useSimStore<T>(store: SimStore, selector: (state: SimState) => T): T {
  return useStore(store, selector);
}
