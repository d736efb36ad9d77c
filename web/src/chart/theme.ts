// The chart window's two colour themes, the CSS variables they become, and the small theme
// store (mode and background grid) the chart view and its toolbar share.
import { createStore, type StoreApi } from 'zustand/vanilla';
import { STORAGE_KEYS, type StorageLike, flagText, parseFlag, readKey, writeKey } from '../shared/storage';

export type ThemeMode = 'dark' | 'light';

const PALETTE_ROWS: [group: string, key: string, dark: string, light: string][] = [
  ['canvas', 'bg', '#0f0f0f', '#ffffff'],
  ['canvas', 'axisText', '#b8b8b8', '#575757'],
  ['canvas', 'grid', 'rgba(242,242,242,0.12)', 'rgba(15,15,15,0.08)'],
  ['canvas', 'scaleBorder', '#2e2e2e', '#ebebeb'],
  ['canvas', 'crosshairLabelBg', '#3d3d3d', '#0f0f0f'],
  ['candle', 'up', '#089981', '#089981'],
  ['candle', 'down', '#f23645', '#f23645'],
  ['chrome', 'bg', '#0f0f0f', '#ffffff'],
  ['chrome', 'border', '#2e2e2e', '#ebebeb'],
  ['chrome', 'divider', '#4a4a4a', '#dbdbdb'],
  ['chrome', 'hover', '#2e2e2e', '#f2f2f2'],
  ['text', 'strong', '#f2f2f2', '#0f0f0f'],
  ['text', 'primary', '#dbdbdb', '#1f1f1f'],
  ['text', 'secondary', '#9c9c9c', '#575757'],
  ['text', 'muted', '#8c8c8c', '#666666'],
  ['accent', 'base', '#5b9cf6', '#1e53e5'],
  ['accent', 'bg', '#142e61', '#e6efff'],
  ['accent', 'border', '#2962ff', '#2962ff'],
  ['control', 'bg', '#1f1f1f', '#ffffff'],
  ['control', 'capBg', '#161616', '#f2f2f2'],
  ['control', 'border', '#3d3d3d', '#dbdbdb'],
  ['control', 'hairline', '#2e2e2e', '#ebebeb'],
  ['toolbar', 'pillSelected', '#3d3d3d', '#ebebeb'],
  ['toolbar', 'pillSelectedHover', '#4a4a4a', '#e0e0e0'],
  ['toolbar', 'pillSelectedText', '#dbdbdb', '#0f0f0f'],
  ['toolbar', 'toggleActiveBg', '#f2f2f2', '#0f0f0f'],
  ['toolbar', 'toggleActiveHover', '#dbdbdb', '#2e2e2e'],
  ['toolbar', 'toggleActiveText', '#0f0f0f', '#ffffff'],
  ['toolbar', 'symbolPillBg', '#2e2e2e', '#f2f2f2'],
  ['trade', 'buy', '#2472c8', '#2472c8'],
  ['trade', 'buyLight', '#5b9cf6', '#1f63b5'],
  ['trade', 'sell', '#dc3c3c', '#dc3c3c'],
  ['trade', 'sellLight', '#f06565', '#c93636'],
  ['trade', 'success', '#2ea064', '#167a49'],
  ['trade', 'dangerBg', 'rgba(220,60,60,0.10)', 'rgba(220,60,60,0.08)'],
  ['trade', 'dangerBorder', 'rgba(220,60,60,0.35)', 'rgba(220,60,60,0.40)'],
  ['trade', 'onFill', '#ffffff', '#ffffff'],
  ['trade', 'caution', '#daa520', '#846c00'],
];

export type Palette = Readonly<Record<string, Readonly<Record<string, string>>>>;

function buildPalette(column: 2 | 3): Palette {
  const palette: Record<string, Record<string, string>> = {};
  for (const row of PALETTE_ROWS) {
    (palette[row[0]] ??= {})[row[1]] = row[column];
  }
  return palette;
}

const DARK = buildPalette(2);
const LIGHT = buildPalette(3);

// Any name other than "light" is the dark theme.
export function themeMode(name: unknown): ThemeMode {
  return name === 'light' ? 'light' : 'dark';
}

export function paletteOf(mode: unknown): Palette {
  return themeMode(mode) === 'light' ? LIGHT : DARK;
}

// A lower-case letter or digit followed by a capital gets a hyphen; then all lower case.
export function kebab(text: string): string {
  return text.replace(/([a-z0-9])([A-Z])/g, '$1-$2').toLowerCase();
}

export function cssVarName(group: string, key: string): string {
  return `--c-${kebab(group)}-${kebab(key)}`;
}

// Every variable of a theme, name to value.
export function themeVariables(mode: unknown): Record<string, string> {
  const palette = paletteOf(mode);
  const vars: Record<string, string> = {};
  for (const [group, keys] of Object.entries(palette)) {
    for (const [key, value] of Object.entries(keys)) vars[cssVarName(group, key)] = value;
  }
  return vars;
}

interface StyleTarget {
  style: { setProperty(name: string, value: string): void; removeProperty(name: string): void };
  setAttribute?(name: string, value: string): void;
}

// Writes a theme's variables onto an element (the document root, or a floating layer placed
// outside the page root); answers the function that removes them again.
export function applyThemeVariables(target: StyleTarget, mode: unknown): () => void {
  const vars = themeVariables(mode);
  for (const [name, value] of Object.entries(vars)) target.style.setProperty(name, value);
  return () => {
    for (const name of Object.keys(vars)) target.style.removeProperty(name);
  };
}

// ---- the theme store ----

export interface ThemeState {
  mode: ThemeMode;
  gridVisible: boolean;
  seeded: boolean;
  // The first call sets the mode (the launch's chosen theme); later calls change nothing.
  seed(mode: unknown): void;
  toggle(): void;
  toggleGrid(): void;
}

export type ThemeStore = StoreApi<ThemeState>;

// The mode is not stored (every chart window opens in its launch theme, else dark); only the
// grid switch is, under the shared key.
export function createThemeStore(storage: StorageLike | null): ThemeStore {
  return createStore<ThemeState>()((set, get) => ({
    mode: 'dark',
    gridVisible: parseFlag(readKey(storage, STORAGE_KEYS.chartGrid), true),
    seeded: false,
    seed: (mode) => {
      if (get().seeded) return;
      set({ seeded: true, mode: themeMode(mode) });
    },
    toggle: () => set({ mode: get().mode === 'dark' ? 'light' : 'dark' }),
    toggleGrid: () => {
      const gridVisible = !get().gridVisible;
      writeKey(storage, STORAGE_KEYS.chartGrid, flagText(gridVisible));
      set({ gridVisible });
    },
  }));
}
