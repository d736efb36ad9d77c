// The chart window's theme: dark or light, seeded once from the launch, and the grid switch
// kept in storage.
import { createStore } from 'zustand/vanilla';
import { STORAGE_KEYS, type StorageLike, flagText, parseFlag, readKey, writeKey } from '../storage';

export type ChartThemeMode = 'dark' | 'light';

export interface ChartThemeState {
  mode: ChartThemeMode;
  seeded: boolean;
  gridVisible: boolean;
  toggle(): void;
  set(mode: ChartThemeMode): void;
  seed(mode: ChartThemeMode): void;
  toggleGrid(): void;
  setGridVisible(visible: boolean): void;
  reset(): void;
}

export function createChartThemeStore(storage: StorageLike | null) {
  const writeGrid = (visible: boolean) => {
    writeKey(storage, STORAGE_KEYS.chartGrid, flagText(visible));
  };
  return createStore<ChartThemeState>()((set, get) => ({
    mode: 'dark',
    seeded: false,
    gridVisible: parseFlag(readKey(storage, STORAGE_KEYS.chartGrid), true),
    toggle: () => set({ mode: get().mode === 'dark' ? 'light' : 'dark' }),
    set: (mode) => set({ mode }),
    seed: (mode) => {
      if (!get().seeded) set({ mode, seeded: true });
    },
    toggleGrid: () => {
      const gridVisible = !get().gridVisible;
      writeGrid(gridVisible);
      set({ gridVisible });
    },
    setGridVisible: (gridVisible) => {
      writeGrid(gridVisible);
      set({ gridVisible });
    },
    reset: () => set({ mode: 'dark', seeded: false, gridVisible: true }),
  }));
}
