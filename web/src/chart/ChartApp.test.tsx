// @vitest-environment jsdom
// The page root against a stand-in of the chart library: storage switches, theme variables,
// the indicator controls, and "End session".
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { DeckDeps } from '../shared/deck';
import { createIntentBuilder } from '../shared/intents';
import { createSimStore } from '../shared/store';
import { MemoryStorage } from '../shared/testing/memoryStorage';
import { makeScope } from './drawings/store';
import { FixtureBarSource, FixtureEngineClient } from './fixtures';
import { protectionDragActive } from './overlays/protectionFlag';
import { createThemeStore } from './theme';

vi.mock('lightweight-charts', () => {
  const noop = () => {};
  const timeScale = {
    applyOptions: noop,
    options: () => ({ barSpacing: 9 }),
    getVisibleLogicalRange: () => null,
    scrollPosition: () => 0,
    scrollToPosition: noop,
    setVisibleLogicalRange: noop,
    subscribeVisibleLogicalRangeChange: noop,
    unsubscribeVisibleLogicalRangeChange: noop,
    width: () => 800,
    height: () => 28,
  };
  const series = {
    applyOptions: noop,
    setData: noop,
    update: noop,
    createPriceLine: () => ({ applyOptions: noop }),
    removePriceLine: noop,
    coordinateToPrice: () => 1.1,
  };
  return {
    createChart: () => ({
      applyOptions: noop,
      options: () => ({ handleScroll: true, handleScale: true }),
      addSeries: () => series,
      timeScale: () => timeScale,
      priceScale: () => ({ applyOptions: noop, options: () => ({ autoScale: true }), width: () => 60 }),
      subscribeCrosshairMove: noop,
      unsubscribeCrosshairMove: noop,
      paneSize: () => ({ width: 800, height: 400 }),
      resize: noop,
      remove: noop,
    }),
    CandlestickSeries: {},
    ColorType: { Solid: 'solid' },
    CrosshairMode: { Normal: 0 },
    LineStyle: { Dotted: 1 },
  };
});

const { ChartApp } = await import('./ChartApp');

function mount(storageItems: Record<string, string> = {}, insideHost = false) {
  const storage = new MemoryStorage(storageItems);
  const store = createSimStore({ storage });
  const intents: unknown[] = [];
  const deck: DeckDeps = {
    store,
    dispatchEngineAction: async (intent) => {
      intents.push(intent);
      return { outcome: { Accepted: {} } } as never;
    },
    intents: createIntentBuilder(() => 5),
  };
  const closeWindow = vi.fn(async () => null);
  const themeStore = createThemeStore(storage);
  const view = render(
    <ChartApp
      engine={new FixtureEngineClient(undefined, { autoStart: false })}
      source={new FixtureBarSource()}
      insideHost={insideHost}
      simStore={store}
      deck={deck}
      themeStore={themeStore}
      storage={storage}
      scope={makeScope('', '')}
      closeWindow={closeWindow}
      sessionEnv={insideHost ? { deck, sendSimCommand: async () => null, updateDragCandidate: async () => {} } : undefined}
    />,
  );
  return { view, store, intents, closeWindow, themeStore, storage };
}

afterEach(() => {
  cleanup(); // a failed case leaves no page behind for the next one
  protectionDragActive.set(false);
  document.documentElement.removeAttribute('style');
  vi.restoreAllMocks();
});

describe('chart page root', () => {
  it.each([
    ['1', '0', 'maybe', true, false, false],
    ['0', '1', '1', false, true, true],
    ['yes', '', '0', true, true, false],
  ])('news %j, deal history %j, auto-pause %j', (news, deals, pause, newsOn, dealsOn, pauseOn) => {
    const { store, view } = mount({ zelk_cfg_news: news, zelk_cfg_deal_history: deals, zelk_cfg_autopause: pause });
    expect(store.getState()).toMatchObject({ isNewsVisible: newsOn, isDealHistoryVisible: dealsOn, isAutoPauseOnStep: pauseOn });
    view.unmount();
  });

  it('publishes the theme on the document root and rewrites it on a switch', async () => {
    const { view, themeStore } = mount();
    const root = document.documentElement;
    expect(root.style.getPropertyValue('--c-canvas-bg')).toBe('#0f0f0f');
    expect(view.container.querySelector('[data-chart-theme]')?.getAttribute('data-chart-theme')).toBe('dark');
    act(() => themeStore.getState().toggle());
    expect(root.style.getPropertyValue('--c-canvas-bg')).toBe('#ffffff');
    expect(root.style.getPropertyValue('--c-trade-buy-light')).toBe('#1f63b5');
    expect(view.container.querySelector('[data-chart-theme]')?.getAttribute('data-chart-theme')).toBe('light');
    view.unmount();
    expect(root.style.getPropertyValue('--c-canvas-bg')).toBe('');
  });

  it('shows the fixture session in its readout', async () => {
    const { view } = mount();
    await waitFor(() => expect(screen.getByTestId('chart-bid').textContent).toBe('Bid: 1.1'));
    expect(screen.getByTestId('chart-symbol').textContent).toBe('EURUSD');
    expect(screen.getByTestId('chart-positions-count').textContent).toBe('Positions: 0');
    view.unmount();
  });

  it('"End session" then "End session" concludes with origin Chart and closes the window; "Cancel" changes nothing', async () => {
    const { view, intents, closeWindow } = mount({}, true);
    fireEvent.click(screen.getByRole('button', { name: 'End session' }));
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Cancel' }));
    expect(intents).toEqual([]);
    expect(closeWindow).not.toHaveBeenCalled();

    fireEvent.click(screen.getAllByRole('button', { name: 'End session' })[0]);
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'End session' }));
    await waitFor(() => expect(closeWindow).toHaveBeenCalledTimes(1));
    expect(intents).toMatchObject([{ origin: 'Chart', action: 'ConcludeSession' }]);
    view.unmount();
  });

  it('covers the deck with the pointer ticket\'s bar except while one of its levels is dragged', () => {
    const { view, store } = mount({}, true);
    const overlay = () => view.container.querySelector('[data-testid=staging-overlay]');
    const deckInert = () => view.container.querySelector('[data-testid=chart-deck-bar]')?.hasAttribute('inert');
    expect(overlay()).toBeNull();
    act(() =>
      store.setState({
        activePointerTicket: 7,
        protectionProjections: [
          { ticket: 7, entry_price: 1.1, sl_price: 1.098, tp_price: null, risk_cash: 20, risk_pct: 0.2, reward_cash: 0, rr_ratio: null },
        ],
      }),
    );
    expect(overlay()).not.toBeNull();
    expect(deckInert()).toBe(true);
    act(() => protectionDragActive.set(true));
    expect(overlay()).toBeNull();
    act(() => protectionDragActive.set(false));
    expect(overlay()).not.toBeNull();
    // A staged order's bar stays up through a drag of its levels.
    act(() => protectionDragActive.set(true));
    act(() => store.setState({ activePointerTicket: null, stagedRiskOrder: { type: 'BUY', mode: 'LOTS', sizingVal: 0.1, slPrice: 1.098, tpPrice: null, pendingKind: null } as never }));
    expect(overlay()).not.toBeNull();
    act(() => protectionDragActive.set(false));
    view.unmount();
  });

  it('lists the stored indicators, adds through the picker, and removes them all from the chart menu', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const stored = [
      { instanceId: 'a', indicatorId: 'sma', inputs: { length: 9 }, visible: true },
      { instanceId: 'b', indicatorId: 'rsi', inputs: { length: 14 }, visible: true },
    ];
    const { view, storage } = mount({ 'zelk.chart.indicators.v1': JSON.stringify(stored) });
    const chips = () => [...view.container.querySelectorAll('[data-indicator-chip]')].map((c) => c.getAttribute('data-indicator-chip'));
    // The indicator library loads lazily: a loaded machine needs more than the default second.
    await waitFor(() => expect(chips()).toEqual(['a', 'b']), { timeout: 10_000 });
    expect(screen.getByTestId('chart-indicators-count').textContent).toBe('2');

    fireEvent.click(screen.getByTestId('chart-indicators-button'));
    // The picker's list loads on first open; on a busy machine that takes more than a second.
    const row = await waitFor(() => {
      const el = document.querySelector('[data-indicator-row=ema]');
      expect(el).not.toBeNull();
      return el as HTMLElement;
    }, { timeout: 10_000 });
    fireEvent.click(row.querySelector('button') ?? row);
    await waitFor(() => expect(chips()).toHaveLength(3), { timeout: 10_000 });
    expect(JSON.parse(storage.getItem('zelk.chart.indicators.v1') ?? '[]').map((i: { indicatorId: string }) => i.indicatorId)).toEqual(['sma', 'rsi', 'ema']);
    fireEvent.click(screen.getByRole('button', { name: 'Close indicators' }));

    const menuItem = () => {
      fireEvent.contextMenu(screen.getByTestId('chart-container'), { clientX: 100, clientY: 100 });
      return screen.getByRole('menuitem', { name: 'Remove indicators' });
    };
    fireEvent.click(menuItem());
    await waitFor(() => expect(chips()).toEqual([]), { timeout: 10_000 });
    expect(storage.getItem('zelk.chart.indicators.v1')).toBeNull();
    expect(screen.queryByTestId('chart-indicators-count')).toBeNull();
    expect((menuItem() as HTMLButtonElement).disabled).toBe(true);
    view.unmount();
  });
});
