// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { createCommands } from '../commands';
import { type DeckDeps, useDeckActionsWith } from '../deck';
import { type IntentOrigin, createIntentBuilder } from '../intents';
import { createSimStore } from '../store';
import { RecordingBridge } from '../testing/recordingBridge';
import { type PointerPriceReport, SessionPiecesProvider, type SessionPiecesEnv } from './context';
import { AXIS_LABEL_HEIGHT, RIBBON_HEIGHT, SessionRibbon } from './SessionRibbon';
import { StagingOverlay } from './StagingOverlay';
import { VerdictBanner } from './VerdictBanner';

afterEach(cleanup);

const T0 = Date.parse('2024-01-10T12:00:00Z');
const frame = (change: Record<string, unknown> = {}) => ({
  session_id: 5,
  domain_revision: 1,
  sim_time_msc: T0,
  bid: 1.09998,
  ask: 1.1,
  playback_state: 1,
  speed_multiplier: 1,
  account: { balance: 10000, equity: 10000 },
  positions: [],
  deals: [],
  digits: 5,
  pip_size: 0.0001,
  ...change,
});
const staging = (change: Record<string, unknown> = {}) => ({
  intent_id: 3,
  order_type: 0,
  sizing_mode: 'LOTS',
  sizing_val: 0.5,
  sl_price: 1.098,
  calculated_lots: 0.5,
  actual_risk_cash: 100,
  actual_risk_pct: 1,
  target_ticket: 0,
  ...change,
});

function setup(
  content: (actions: ReturnType<typeof useDeckActionsWith>) => ReactNode,
  origin: IntentOrigin = 'Helmdeck',
  extra: Partial<SessionPiecesEnv> = {},
) {
  const bridge = new RecordingBridge().answer('dispatch_engine_action', { outcome: { Accepted: { ticket: 1, execution_price: 1.1 } } });
  const commands = createCommands(bridge);
  const store = createSimStore({ storage: null });
  const deps: DeckDeps = { store, dispatchEngineAction: commands.dispatchEngineAction, intents: createIntentBuilder(() => 1) };
  function Page() {
    return <>{content(useDeckActionsWith(deps, origin))}</>;
  }
  render(
    <SessionPiecesProvider env={{ deck: deps, sendSimCommand: commands.sendSimCommand, updateDragCandidate: commands.updateDragCandidate, ...extra }}>
      <Page />
    </SessionPiecesProvider>,
  );
  const sent = () => bridge.argsOf('dispatch_engine_action').map((a) => a.intent as { origin: string; action: unknown });
  return { bridge, store, sent };
}

const flush = () => act(async () => {});

describe('staging overlay', () => {
  it('snaps the target to a multiple of the stop distance from the ask', async () => {
    const { store, sent } = setup((a) => <StagingOverlay actions={a} />);
    act(() => store.getState().setDomainState(frame({ committed_staging: staging({ tp_price: 1.103, reward_cash: 150, rr_ratio: 1.5 }) })));
    fireEvent.click(screen.getByTitle('Snap TP to 2R'));
    await flush();
    expect(sent().map((i) => i.action)).toEqual([{ UpdateStagedTakeProfit: { target_ticket: 0, price: 1.104 } }]);
  });

  it('commits an edited stop on leaving the field, and ignores a text that is no price', async () => {
    const { store, sent } = setup((a) => <StagingOverlay actions={a} />);
    act(() => store.getState().setDomainState(frame({ committed_staging: staging() })));
    const field = screen.getByLabelText('Staged SL price') as HTMLInputElement;
    expect(field.value).toBe('1.09800');
    fireEvent.focus(field);
    fireEvent.change(field, { target: { value: '1.0975' } });
    fireEvent.blur(field);
    fireEvent.focus(field);
    fireEvent.change(field, { target: { value: '' } });
    fireEvent.blur(field);
    await flush();
    expect(sent().map((i) => i.action)).toEqual([{ UpdateStagedPrice: { target_ticket: 0, price: 1.0975 } }]);
  });

  it('refuses to confirm under a minimum-lot violation', () => {
    const { store } = setup((a) => <StagingOverlay actions={a} />);
    act(() => store.getState().setDomainState(frame({ committed_staging: staging({ is_min_lot_violation: true }) })));
    expect(screen.getByText('Lots: --')).toBeTruthy();
    expect(screen.getByText('[MIN LOT VIOLATION]')).toBeTruthy();
    expect((screen.getByTestId('overlay-confirm') as HTMLButtonElement).disabled).toBe(true);
  });

  it('shows CONFIRMING... until the answer arrives, and cancel also clears the drag candidate', async () => {
    const { bridge, store, sent } = setup((a) => <StagingOverlay actions={a} />);
    bridge.hold('dispatch_engine_action');
    act(() => store.getState().setDomainState(frame({ committed_staging: staging() })));
    fireEvent.click(screen.getByTestId('overlay-confirm'));
    await flush();
    expect(screen.getByTestId('overlay-confirm').textContent).toBe('CONFIRMING...');
    expect((screen.getByTestId('overlay-confirm') as HTMLButtonElement).disabled).toBe(true);
    await act(async () => bridge.deferred[0].resolve({ outcome: { Accepted: { ticket: 7, execution_price: 1.1 } } }));
    expect(screen.getByTestId('overlay-confirm').textContent).toBe('CONFIRM (Enter)');
    fireEvent.click(screen.getByText('CANCEL (Esc)'));
    await flush();
    expect(sent().map((i) => i.action)).toEqual([{ ConfirmStagedOrder: { target_ticket: 0 } }, { CancelStaging: { target_ticket: 0 } }]);
    expect(bridge.argsOf('update_drag_candidate')).toEqual([{ candidate: null }]);
  });

  it('edits an open position in modification mode', async () => {
    const { store, sent } = setup((a) => <StagingOverlay actions={a} />);
    const position = { ticket: 42, pos_type: 1, volume: 0.3, open_price: 1.1, open_time_msc: T0, sl: 1.101, tp: 0, current_profit: 3 };
    const row = { ticket: 42, entry_price: 1.1, sl_price: 1.099, tp_price: null, risk_cash: 30, risk_pct: 0.3, reward_cash: 0, rr_ratio: null };
    act(() => store.getState().setDomainState(frame({ positions: [position], protection_projections: [row], active_pointer_ticket: 42 })));
    expect(screen.getByTestId('overlay-title').textContent).toBe('MOD #42');
    expect(screen.getByTestId('overlay-risk').textContent).toBe('Locked Profit @ SL: +$30.00 (+0.30%)');
    fireEvent.click(screen.getByTitle('Clear Stop Loss'));
    fireEvent.click(screen.getByText('+ Add Take Profit'));
    fireEvent.click(screen.getByText('CONFIRM (Enter)'));
    await flush();
    expect(sent().map((i) => i.action)).toEqual([
      { ClearPositionStop: { ticket: 42, is_sl: true } },
      { SeedModificationLeg: { ticket: 42, is_sl: false } },
      { ConfirmPointerLevels: { ticket: 42 } },
    ]);
  });

  describe('snapping the target of a position being modified', () => {
    const position = { ticket: 42, pos_type: 0, volume: 0.3, open_price: 1.1, open_time_msc: T0, sl: 1.098, tp: 1.103, current_profit: 3 };
    const row = { ticket: 42, entry_price: 1.1, sl_price: 1.098, tp_price: 1.103, risk_cash: -60, risk_pct: 0.6, reward_cash: 90, rr_ratio: 1.5 };
    const modifying = frame({ domain_revision: 9, positions: [position], protection_projections: [row], active_pointer_ticket: 42 });

    it('moves the target leg to the snapped price, as a drag of its line would, and confirms nothing', async () => {
      const reports: PointerPriceReport[] = [];
      const { store, sent } = setup((a) => <StagingOverlay actions={a} origin="Chart" />, 'Chart', {
        reportPointerPrice: async (r) => {
          reports.push(r);
          return null;
        },
      });
      act(() => store.getState().setDomainState(modifying));
      fireEvent.click(screen.getByTitle('Snap TP to 2R'));
      await flush();
      expect(reports).toEqual([{ session_id: 5, revision: 9, ticket: 42, is_sl: false, price: 1.104 }]);
      expect(sent()).toEqual([]);
    });

    it('says why when the leg could not be moved', async () => {
      const { store } = setup((a) => <StagingOverlay actions={a} origin="Chart" />, 'Chart', {
        reportPointerPrice: () => Promise.reject(new Error('StaleSession')),
      });
      act(() => store.getState().setDomainState(modifying));
      fireEvent.click(screen.getByTitle('Snap TP to 3R'));
      await flush();
      expect(store.getState().commandNotice?.message).toBe('Snap TP failed: StaleSession');
    });

    it('offers no snap where the page cannot move legs', () => {
      const { store } = setup((a) => <StagingOverlay actions={a} />);
      act(() => store.getState().setDomainState(modifying));
      expect(screen.getByTestId('overlay-title').textContent).toBe('MOD #42');
      expect(screen.queryByTitle('Snap TP to 2R')).toBeNull();
    });
  });

  it('draws nothing without a staged order or a projected pointer', () => {
    const { store } = setup((a) => <StagingOverlay actions={a} />);
    act(() => store.getState().setDomainState(frame({ active_pointer_ticket: 42 })));
    expect(screen.queryByTestId('staging-overlay')).toBeNull();
  });
});

describe('verdict banner', () => {
  const challenge = (change: Record<string, unknown>) => ({ rule_set_name: 'Rules', status: 'failed', practice: false, prev_open_positions: 0, ...change });

  it('continues as practice with the page origin', async () => {
    let ended = 0;
    const { store, sent } = setup(() => <VerdictBanner origin="Chart" onEndSession={() => ended++} />, 'Chart');
    act(() => store.getState().setDomainState(frame({ challenge: challenge({}) })));
    expect(screen.getByTestId('verdict-banner').textContent).toContain('Challenge failed — RulesThe challenge ended in a failed verdict.');
    fireEvent.click(screen.getByText('End session'));
    fireEvent.click(screen.getByText('Continue as practice'));
    await flush();
    expect(ended).toBe(1);
    expect(sent().map((i) => [i.origin, i.action])).toEqual([['Chart', 'ContinueAsPractice']]);
  });

  it('is a thin strip once playing on as practice, and absent while active', () => {
    const { store } = setup(() => <VerdictBanner onEndSession={() => {}} />);
    act(() => store.getState().setDomainState(frame({ challenge: challenge({ status: 'active' }) })));
    expect(screen.queryByTestId('verdict-banner')).toBeNull();
    expect(screen.queryByTestId('verdict-practice')).toBeNull();
    act(() => store.getState().setDomainState(frame({ domain_revision: 2, challenge: challenge({ status: 'passed', practice: true }) })));
    expect(screen.getByTestId('verdict-practice').textContent).toBe(
      'Practice — unscoredThe challenge passed. Playing on as practice is unscored, and the original verdict stands.',
    );
    expect(screen.queryByTestId('verdict-banner')).toBeNull();
  });
});

describe('session ribbon', () => {
  it('lays out the replay day with a needle, and the wall clock without one in standby', () => {
    const { store } = setup(() => <SessionRibbon />);
    expect(screen.queryByTestId('ribbon-needle')).toBeNull();
    expect(screen.getAllByText('London').length).toBe(1);
    act(() => store.getState().setDomainState(frame()));
    expect(Number.parseFloat((screen.getByTestId('ribbon-needle') as HTMLElement).style.left)).toBe(50);
    const sydney = document.querySelectorAll('[data-session="Sydney"]');
    expect([...sydney].map((e) => Number.parseFloat((e as HTMLElement).style.left))).toEqual([87.5, 0]);
  });

  it('keeps every bar, NYSE inside New York too, above the hour labels', () => {
    const { store } = setup(() => <SessionRibbon />);
    act(() => store.getState().setDomainState(frame()));
    // The frame is the ribbon less its 1-pixel border; the labels take its bottom.
    const labelsTop = RIBBON_HEIGHT - 1 - AXIS_LABEL_HEIGHT;
    const bars = [...document.querySelectorAll<HTMLElement>('[data-session]')].map((e) => ({
      name: e.dataset.session,
      top: Number.parseFloat(e.style.top),
      bottom: Number.parseFloat(e.style.top) + Number.parseFloat(e.style.height),
    }));
    expect(new Set(bars.map((b) => b.name))).toEqual(new Set(['Sydney', 'Tokyo', 'London', 'New York', 'NYSE']));
    for (const b of bars) expect(b.bottom, b.name).toBeLessThanOrEqual(labelsTop);
    // New York shows above the exchange hours it holds.
    const ny = bars.find((b) => b.name === 'New York')!;
    const nyse = bars.find((b) => b.name === 'NYSE')!;
    expect(ny.top).toBeLessThan(nyse.top);
    expect(ny.bottom).toBeGreaterThanOrEqual(nyse.bottom);
  });
});
