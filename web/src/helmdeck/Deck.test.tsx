// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createCommands } from '../shared/commands';
import { type DeckDeps, useDeckActionsWith } from '../shared/deck';
import { createIntentBuilder } from '../shared/intents';
import { SessionPiecesProvider, type SessionPiecesEnv } from '../shared/ribbon/context';
import { createSimStore } from '../shared/store';
import { MemoryStorage } from '../shared/testing/memoryStorage';
import { RecordingBridge } from '../shared/testing/recordingBridge';
import { Deck, type DeckHost } from './Deck';
import { createControllerNative } from './native';

const T0 = Date.parse('2024-01-10T12:00:00Z');

function frame(change: Record<string, unknown> = {}) {
  return {
    session_id: 5,
    domain_revision: 1,
    timeline_id: 1,
    sim_time_msc: T0,
    bid: 1.1,
    ask: 1.10012,
    playback_state: 2,
    speed_multiplier: 1,
    account: { balance: 10000, equity: 10000, margin: 0, free_margin: 10000, floating_pnl: 0, total_pnl: 0 },
    positions: [],
    deals: [],
    symbol: 'EURUSD',
    digits: 5,
    pip_size: 0.0001,
    ...change,
  };
}

const staging = { intent_id: 3, order_type: 0, sizing_mode: 'PERCENT', sizing_val: 1, sl_price: 1.098, calculated_lots: 0.5, actual_risk_cash: 100, actual_risk_pct: 1, target_ticket: 0 };

function setup(storage = new MemoryStorage()) {
  const bridge = new RecordingBridge()
    .answer('get_ipc_status', true)
    .answer('get_session_calendar', [])
    .answer('get_controller_grow_dir', 'down')
    .answer('dispatch_engine_action', { outcome: { Accepted: { ticket: 0, execution_price: 0 } }, resulting_revision: 2 });
  const commands = createCommands(bridge);
  const store = createSimStore({ storage });
  const deps: DeckDeps = { store, dispatchEngineAction: commands.dispatchEngineAction, intents: createIntentBuilder(() => 1) };
  const env: SessionPiecesEnv = {
    deck: deps,
    sendSimCommand: commands.sendSimCommand,
    updateDragCandidate: commands.updateDragCandidate,
  };
  const host: DeckHost = {
    native: createControllerNative(commands, bridge, { warn: vi.fn() }),
    commands,
    getActiveSessionSymbol: () => bridge.invoke('get_active_session_symbol', {}),
    onCalendarUpdate: (h) => bridge.listen('sim://calendar-update', (e) => h(e.payload as never)),
    storage,
    log: { warn: vi.fn() },
  };
  function Page() {
    const actions = useDeckActionsWith(deps);
    return <Deck host={host} actions={actions} />;
  }
  render(
    <SessionPiecesProvider env={env}>
      <Page />
    </SessionPiecesProvider>,
  );
  const actions = () => bridge.argsOf('dispatch_engine_action').map((a) => (a.intent as { action: unknown }).action);
  return { bridge, store, storage, actions };
}

const flush = () => act(async () => {});

beforeEach(() => vi.useFakeTimers({ shouldAdvanceTime: true }));
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('Helmdeck deck', () => {
  it('shows standby, then the session a frame brings', async () => {
    const { store } = setup();
    await flush();
    expect(screen.getByTestId('deck-clock').textContent).toBe('--:--:--');
    expect(screen.getByTestId('ribbon-toggle').textContent).toBe('Standby');
    expect(screen.getByTestId('symbol-block').textContent).toBe('No session');
    expect(screen.getByTestId('link-dot').getAttribute('title')).toBe('IPC connected');
    expect((screen.getByTestId('buy-button') as HTMLButtonElement).disabled).toBe(true);

    act(() => store.getState().setDomainState(frame()));
    expect(screen.getByTestId('deck-clock').textContent).toBe('12:00:00');
    expect(screen.getByTestId('deck-date').textContent).toBe('Wed 10 Jan 2024');
    expect(screen.getByTestId('ribbon-toggle').textContent).toBe('London');
    expect(screen.getByTestId('ribbon-toggle').getAttribute('title')).toBe('Open sessions: London. Click to toggle the session ribbon.');
    expect(screen.getByTestId('symbol-block').textContent).toBe('EURUSDFlat');
    expect(screen.getByTitle('Spread in pips').textContent).toBe('1.2p');
    expect(screen.getByTestId('sell-button').textContent).toBe('SELL1.10000');
  });

  it('keeps calendar events an empty poll answer would clear', async () => {
    const { bridge } = setup();
    await flush();
    act(() => bridge.emit('sim://calendar-update', [{ time_msc: T0 + 600_000, impact: 3, currency: 'USD', name: 'CPI' }]));
    await act(async () => {
      vi.advanceTimersByTime(5000);
    });
    expect(bridge.argsOf('get_session_calendar').length).toBeGreaterThanOrEqual(2);
    expect(screen.getByTitle('Calendar').textContent).toBe('Calendar1');
  });

  it('warns of imminent news and opens today\'s calendar from the warning', async () => {
    const { bridge, store } = setup();
    await flush();
    act(() => {
      store.getState().setDomainState(frame());
      bridge.emit('sim://calendar-update', [
        { time_msc: T0 + 240_000, impact: 3, currency: 'USD', name: 'CPI' },
        { time_msc: T0 + 120_000, impact: 3, currency: 'JPY', name: 'BoJ' },
      ]);
    });
    const warning = screen.getByTestId('news-warning');
    expect(warning.textContent).toBe('NEWS in 4mUSD CPI');
    expect(warning.getAttribute('title')).toBe('Critical news release: USD CPI (in 4m). Click to view the calendar.');
    fireEvent.click(warning);
    expect(store.getState().isPanelOpen).toBe(true);
    expect(screen.getByRole('tab', { name: 'Today' }).getAttribute('aria-selected')).toBe('true');
  });

  it('gives Escape, Enter and Space to the staged order first', async () => {
    const { bridge, store, actions } = setup();
    await flush();
    act(() => store.getState().setDomainState(frame({ committed_staging: staging })));
    expect(screen.getByTestId('overlay-title').textContent).toBe('BUY 1.00');
    fireEvent.keyDown(window, { key: ' ' });
    fireEvent.keyDown(window, { key: 'Enter' });
    fireEvent.keyDown(window, { key: 'Escape' });
    await flush();
    expect(actions()).toEqual([{ ConfirmStagedOrder: { target_ticket: 0 } }, { CancelStaging: { target_ticket: 0 } }]);

    act(() => store.getState().setDomainState(frame({ domain_revision: 3, playback_state: 1 })));
    fireEvent.keyDown(window, { key: 'Escape', repeat: true });
    fireEvent.keyDown(window, { key: 'Escape' });
    await flush();
    expect(bridge.names().filter((n) => n === 'hide_controller_window')).toHaveLength(1);
  });

  it('turns the drawer toggles into terminal commands and stored preferences', async () => {
    const { bridge, store, storage } = setup(new MemoryStorage({ zelk_cfg_news: '1', zelk_cfg_autopause: '1' }));
    await flush();
    expect(store.getState().isAutoPauseOnStep).toBe(true);
    act(() => store.getState().setDomainState(frame()));
    fireEvent.click(screen.getByRole('button', { name: 'Toggle panel' }));
    fireEvent.click(screen.getByRole('tab', { name: 'Config' }));
    fireEvent.click(screen.getByRole('switch', { name: 'Chart news markers' }));
    fireEvent.click(screen.getByRole('switch', { name: 'Chart deal history' }));
    await flush();
    expect(bridge.argsOf('send_sim_command')).toEqual([
      { cmd: 21, param1: 0, param2: null, ticket: null, autoSlPoints: null, autoTpPoints: null },
      { cmd: 22, param1: 0, param2: null, ticket: null, autoSlPoints: null, autoTpPoints: null },
    ]);
    expect([storage.getItem('zelk_cfg_news'), storage.getItem('zelk_cfg_deal_history')]).toEqual(['0', '0']);
  });

  it('ends the session through the dialog: conclude, reset, hide', async () => {
    const { bridge, store, actions } = setup();
    await flush();
    act(() => store.getState().setDomainState(frame()));
    fireEvent.click(screen.getByRole('button', { name: 'Toggle panel' }));
    fireEvent.click(screen.getByRole('tab', { name: 'Save' }));
    fireEvent.click(screen.getByRole('button', { name: 'End session' }));
    expect(screen.getByRole('dialog').textContent).toContain('This concludes the active simulation, closes the chart window and returns to Standby.');
    expect(document.activeElement?.textContent).toBe('Cancel');
    fireEvent.click(screen.getAllByRole('button', { name: 'End session' }).at(-1)!);
    await flush();
    expect(actions()).toEqual(['ConcludeSession']);
    expect(bridge.names().at(-1)).toBe('hide_controller_window');
    expect(store.getState().simState).toBeNull();
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('lays the drawer out above the bar when the window grows up', async () => {
    const { bridge, store } = setup();
    await flush();
    act(() => {
      bridge.emit('controller-grow-dir', 'up');
      store.getState().setPanelOpen(true);
    });
    const frameElement = screen.getByTestId('deck-frame');
    expect(frameElement.className).toContain('flex-col-reverse');
    expect(screen.getByTestId('session-drawer').className).toContain('border-b');
  });

  it('arms a modification of an open position after pausing the replay', async () => {
    const { store, actions } = setup();
    await flush();
    const position = { ticket: 9, symbol: 'EURUSD', pos_type: 0, volume: 0.5, open_price: 1.1, open_time_msc: T0, sl: 0, tp: 0, current_profit: 12.5 };
    act(() => store.getState().setDomainState(frame({ positions: [position] })));
    act(() => store.getState().setPanelOpen(true));
    expect(screen.getByText('#9').closest('tr')?.textContent).toMatch(/^#9BUY 0\.501\.10000----\+\$12\.50/);
    fireEvent.click(screen.getByTitle('Place pointer lines for the stop and target, then drag them on the chart'));
    await flush();
    expect(actions()).toEqual([
      { SetPlaybackState: 1 },
      { SeedModificationLeg: { ticket: 9, is_sl: true } },
      { SeedModificationLeg: { ticket: 9, is_sl: false } },
    ]);
  });
});
