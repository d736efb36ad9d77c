import { describe, expect, it } from 'vitest';
import { MemoryStorage } from '../shared/testing/memoryStorage';
import { applyThemeVariables, createThemeStore, cssVarName, paletteOf, themeVariables } from './theme';

describe('theme variables', () => {
  it.each([
    ['trade', 'buyLight', '--c-trade-buy-light'],
    ['control', 'capBg', '--c-control-cap-bg'],
    ['canvas', 'crosshairLabelBg', '--c-canvas-crosshair-label-bg'],
    ['toolbar', 'pillSelectedHover', '--c-toolbar-pill-selected-hover'],
    ['chrome', 'bg', '--c-chrome-bg'],
  ])('%s.%s is %s', (group, key, name) => {
    expect(cssVarName(group, key)).toBe(name);
  });

  it('has 38 variables in each theme, with the light values only for "light"', () => {
    const dark = themeVariables('dark');
    const light = themeVariables('light');
    expect(Object.keys(dark)).toHaveLength(38);
    expect(Object.keys(light)).toEqual(Object.keys(dark));
    expect(dark['--c-canvas-bg']).toBe('#0f0f0f');
    expect(light['--c-canvas-bg']).toBe('#ffffff');
    expect(light['--c-trade-caution']).toBe('#846c00');
    expect(themeVariables('sepia')).toEqual(dark);
    expect(paletteOf(undefined).candle.up).toBe('#089981');
  });

  it('rewrites every variable on a switch and removes them again', () => {
    const props = new Map<string, string>();
    const target = { style: { setProperty: (n: string, v: string) => props.set(n, v), removeProperty: (n: string) => props.delete(n) } };
    const removeDark = applyThemeVariables(target, 'dark');
    removeDark();
    expect(props.size).toBe(0);
    applyThemeVariables(target, 'light');
    expect(Object.fromEntries(props)).toEqual(themeVariables('light'));
  });
});

describe('theme store', () => {
  it('seeds the mode once, toggles it, and stores only the grid', () => {
    const storage = new MemoryStorage({ zelk_cfg_chart_grid: '0' });
    const store = createThemeStore(storage);
    expect(store.getState().gridVisible).toBe(false);
    expect(store.getState().mode).toBe('dark');
    store.getState().seed('light');
    store.getState().seed('dark');
    expect(store.getState().mode).toBe('light');
    store.getState().toggle();
    expect(store.getState().mode).toBe('dark');
    store.getState().toggleGrid();
    expect(store.getState().gridVisible).toBe(true);
    expect(storage.getItem('zelk_cfg_chart_grid')).toBe('1');
    expect(createThemeStore(new MemoryStorage()).getState().gridVisible).toBe(true);
  });
});
