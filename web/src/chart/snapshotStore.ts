// The chart page's own small store: the newest engine frame and the newest bar's prices (the
// chart view writes them, the OHLC readout reads them). Separate from the shared `SimStore`.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { StateFrame } from '../shared/types';
import { type OhlcBar, sameOhlc } from './bars';

export interface ChartSnapshotState {
  snapshot: StateFrame | null;
  lastBar: OhlcBar | null;
  setSnapshot(frame: StateFrame | null): void;
  // Stores the bar only when it differs from the held one.
  setLastBar(bar: OhlcBar | null): void;
  reset(): void;
}

export type ChartSnapshotStore = StoreApi<ChartSnapshotState>;

export function createChartSnapshotStore(): ChartSnapshotStore {
  return createStore<ChartSnapshotState>()((set, get) => ({
    snapshot: null,
    lastBar: null,
    setSnapshot: (snapshot) => set({ snapshot }),
    setLastBar: (bar) => {
      if (sameOhlc(get().lastBar, bar)) return;
      set({ lastBar: bar ? { open: bar.open, high: bar.high, low: bar.low, close: bar.close } : null });
    },
    reset: () => set({ snapshot: null, lastBar: null }),
  }));
}
