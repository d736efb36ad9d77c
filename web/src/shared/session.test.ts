import { describe, expect, it } from 'vitest';
import {
  type SessionState,
  beginPendingPlayback,
  initialSessionState,
  reduceDomainState,
  resetSessionState,
  resolvePendingPlayback,
} from './session';

// A frame as the engine writes it, with only what a case changes given.
function frame(session: number, revision: number, extra: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    session_id: session,
    timeline_id: 1,
    sim_time_msc: Date.UTC(2024, 2, 1, 13, 45, 30), // a Friday
    bid: 1.1,
    ask: 1.1002,
    playback_state: 1,
    speed_multiplier: 10,
    account: { initial_balance: 10000, balance: 10000, equity: 10010, margin: 0, free_margin: 10010, leverage: 100 },
    positions: [],
    deals: [],
    domain_revision: revision,
    pending_orders: [],
    protection_projections: [],
    symbol: 'eurusd',
    digits: 5,
    pip_size: 0.0001,
    ...extra,
  };
}

function deal(i: number): Record<string, unknown> {
  return {
    ticket: 1000 + i,
    position_ticket: 500 + i,
    symbol: 'EURUSD',
    deal_type: i % 2,
    volume: 0.1,
    open_price: 1.1,
    close_price: 1.2,
    open_time_msc: i,
    close_time_msc: 10_000 + i,
    profit: i,
    close_reason: i === 0 ? undefined : 'StopLoss',
  };
}

const apply = (state: SessionState, ...frames: Record<string, unknown>[]) =>
  frames.reduce((s, f) => reduceDomainState(s, f, 0), state);

describe('acceptance', () => {
  it.each([
    ['an older revision of the session', [5, 12], [5, 10], false],
    ['the same revision again', [5, 12], [5, 12], false],
    ['a newer revision', [5, 12], [5, 13], true],
    ['a newer session at any revision', [5, 12], [6, 1], true],
    ['an older session', [6, 1], [5, 99], false],
  ] as const)('%s is %s', (_name, [s0, r0], [s1, r1], accepted) => {
    const before = apply(initialSessionState(), frame(s0, r0));
    const after = reduceDomainState(before, frame(s1, r1, { bid: 2 }), 0);
    expect(after === before).toBe(!accepted);
    if (accepted) expect([after.lastAcceptedSessionId, after.domainRevision]).toEqual([s1, r1]);
  });

  it('ignores a frame that is no object and one without a readable id', () => {
    const state = apply(initialSessionState(), frame(5, 1));
    for (const junk of [null, 'frame', [frame(9, 9)], { domain_revision: 4 }]) {
      expect(reduceDomainState(state, junk, 0)).toBe(state);
    }
  });

  it('converts the frame into the wire form, the statistics and the staged order', () => {
    const s = apply(
      initialSessionState(),
      frame(1_700_000_000_123, 4, {
        playback_state: 2,
        positions: [
          { ticket: 9, symbol: 'EURUSD', pos_type: 1, volume: 0.5, open_price: 1.09, open_time_msc: 7, sl: null, tp: 1.08, current_profit: -3.5 },
        ],
        performance_stats: { win_rate_percent: 50, profit_factor: Infinity, net_profit: 12, max_drawdown_cash: 4, total_trades: 2, floating_pnl_percent: 0.1, net_profit_percent: 'x', total_pnl_percent: 0.3 },
        committed_staging: { intent_id: 77, order_type: 1, sizing_mode: 'PERCENT', sizing_val: 1, sl_price: 1.1, calculated_lots: 0.4, actual_risk_cash: 99, actual_risk_pct: 0.99, is_margin_capped: true },
        account: { initial_balance: 10000, balance: 10000, equity: 9996.5, margin: 100, free_margin: 9896.5, leverage: 100, floating_pnl: -3.5 },
        active_pointer_ticket: 0,
      }),
    );
    expect(s.simState).toEqual({
      session_id: 1_700_000_000_123,
      sim_time_msc: Date.UTC(2024, 2, 1, 13, 45, 30),
      bid: 1.1,
      ask: 1.1002,
      balance: 10000,
      equity: 9996.5,
      margin: 100,
      free_margin: 9896.5,
      floating_pnl: -3.5,
      total_pnl: 0,
      target_risk_cash: 99,
      staging_status: 1,
      wire_version: 3,
      playback_state: 2,
      speed: 10,
      digits: 5,
      open_positions: 1,
      day_of_week: 5,
      hour: 13,
      minute: 45,
      second: 30,
    });
    expect(s.drawerState).toEqual({ session_id: 1_700_000_000_123, win_rate: 50, profit_factor: 0, net_profit: 12, max_dd_cash: 4, total_trades: 2 });
    expect(s.positions).toEqual([{ ticket: 9, open_time_msc: 7, open_price: 1.09, current_pnl: -3.5, sl: 0, tp: 1.08, volume: 0.5, pos_type: 1 }]);
    expect(s.stagedRiskOrder).toMatchObject({ ticket: 77, type: 'SELL', mode: 'PERCENT', status: 'MARGIN_CAPPED', targetTicket: 0, tpPrice: null, rrRatio: 0, pendingKind: null, triggerPrice: 0 });
    expect(s.headerPnlPercents).toEqual({ floating: 0.1, closed: null, total: 0.3 });
    expect([s.activeSymbol, s.pipSize, s.isPlaying, s.activePointerTicket]).toEqual(['EURUSD', 0.0001, true, null]);
  });
});

describe('standby', () => {
  it('clears the session view, keeps the calendar and the session id, and accepts that session again', () => {
    const calendar = [{ time_msc: 1, impact: 3, currency: 'USD', name: 'NFP' }];
    let s: SessionState = { ...initialSessionState(), calendarEvents: calendar, commandNotice: { id: 2, message: 'n' } };
    s = apply(s, frame(5, 12, { deals: [deal(0)], positions: [{ ticket: 1, symbol: 'EURUSD' }], playback_state: 2, speed_multiplier: 30 }));
    s = reduceDomainState(s, frame(0, 0), 0);
    expect(s).toMatchObject({
      simState: null,
      drawerState: null,
      positions: [],
      closedTrades: [],
      closedTradesTotal: 0,
      domainRevision: 0,
      timelineId: 0,
      isPlaying: false,
      lastAcceptedSessionId: 5,
      calendarEvents: calendar,
      activeSymbol: 'EURUSD',
      speed: 30,
      commandNotice: { id: 2, message: 'n' },
    });
    s = reduceDomainState(s, frame(5, 1), 0);
    expect([s.simState?.session_id, s.domainRevision]).toEqual([5, 1]);
  });
});

describe('closed trades', () => {
  it('keeps the 200 newest deals, newest first, with the net P&L of the same index', () => {
    const deals = Array.from({ length: 250 }, (_, i) => deal(i));
    const pnl = deals.map((_, i) => (i === 249 ? Number.NaN : i * 2));
    const s = apply(initialSessionState(), frame(5, 1, { deals, deal_net_pnl: pnl }));
    expect(s.closedTradesTotal).toBe(250);
    expect(s.closedTrades).toHaveLength(200);
    expect(s.closedTrades[0]).toEqual({ ticket: 1249, positionTicket: 749, side: 'SELL', volume: 0.1, openPrice: 1.1, closePrice: 1.2, closeTimeMsc: 10249, reason: 'StopLoss', netPnl: null });
    expect(s.closedTrades[1].netPnl).toBe(496);
    expect(s.closedTrades[199].ticket).toBe(1050);
  });

  it('takes no net P&L from a list of another length and an empty reason from a missing one', () => {
    const s = apply(initialSessionState(), frame(5, 1, { deals: [deal(0), deal(1)], deal_net_pnl: [1] }));
    expect(s.closedTrades.map((t) => [t.netPnl, t.reason, t.side])).toEqual([
      [null, 'StopLoss', 'SELL'],
      [null, '', 'BUY'],
    ]);
  });

  it('keeps the list while its key holds and rebuilds it when a deal, the timeline or the session changes', () => {
    const deals = [deal(0), deal(1)];
    const s1 = apply(initialSessionState(), frame(5, 1, { deals }));
    const s2 = apply(s1, frame(5, 2, { deals: deals.map((d) => ({ ...d })) }));
    expect(s2.closedTrades).toBe(s1.closedTrades);
    const s3 = apply(s2, frame(5, 3, { deals: [deal(0), { ...deal(1), close_time_msc: 1 }] }));
    expect(s3.closedTrades).not.toBe(s2.closedTrades);
    const s4 = apply(s3, frame(5, 4, { deals: s3.closedTrades.length ? [deal(0), { ...deal(1), close_time_msc: 1 }] : [], timeline_id: 2 }));
    expect(s4.closedTrades).not.toBe(s3.closedTrades);
    expect(s4.closedTrades).toEqual(s3.closedTrades);
  });
});

describe('identity of unchanged parts', () => {
  it('keeps pending orders, projections, metrics, percents and empty positions when they are equal', () => {
    const pending = [{ ticket: 3, symbol: 'EURUSD', order_type: 0, kind: 'Limit', volume: 1, trigger_price: 1.05, sl: null, tp: null, created_time: 1, created_time_msc: 1000 }];
    const projection = { ticket: 3, entry_price: 1.05, sl_price: 1.04, tp_price: null, risk_cash: 10, risk_pct: 0.1, reward_cash: 0, rr_ratio: null };
    const stats = { win_rate_percent: 0, profit_factor: 0, net_profit: 0, max_drawdown_cash: 0, total_trades: 0, floating_pnl_percent: 1, net_profit_percent: 2, total_pnl_percent: 3 };
    const f = (rev: number, extra: Record<string, unknown> = {}) =>
      frame(5, rev, { pending_orders: pending.map((p) => ({ ...p })), protection_projections: [{ ...projection, sl_pips: undefined }], position_metrics: [{ ...projection }], performance_stats: { ...stats }, ...extra });
    const a = apply(initialSessionState(), f(1));
    const b = apply(a, f(2));
    expect(b.pendingOrders).toBe(a.pendingOrders);
    expect(b.protectionProjections).toBe(a.protectionProjections);
    expect(b.positionMetrics).toBe(a.positionMetrics);
    expect(b.headerPnlPercents).toBe(a.headerPnlPercents);
    expect(b.positions).toBe(a.positions);

    const c = apply(b, f(3, { pending_orders: [{ ...pending[0], trigger_price: 1.06 }], protection_projections: [{ ...projection, sl_pips: 10 }] }));
    expect(c.pendingOrders).not.toBe(b.pendingOrders);
    expect(c.protectionProjections).not.toBe(b.protectionProjections);
    expect(c.positionMetrics).toBe(b.positionMetrics);
    const d = apply(c, f(4, { position_metrics: undefined }));
    expect(d.positionMetrics).toEqual([]);
  });
});

describe('playback settling', () => {
  const playing = (s: SessionState, rev: number, play: boolean, now: number, session = 5) =>
    reduceDomainState(s, frame(session, rev, { playback_state: play ? 2 : 1 }), now);

  it('holds an optimistic play until the frame shows it, the settled revision arrives, or 2.5 s pass', () => {
    const start = apply(initialSessionState(), frame(5, 10));
    const { state: pressed, seq } = beginPendingPlayback(start, true, 1000);
    expect([pressed.isPlaying, seq, pressed.pendingPlayback?.minRevision]).toEqual([true, 1, 10]);

    // A paused frame inside the window keeps the button on play.
    let s = playing(pressed, 11, false, 3400);
    expect([s.isPlaying, s.pendingPlayback?.seq]).toEqual([true, 1]);
    // The frame shows playing: settled.
    expect(playing(s, 12, true, 3400)).toMatchObject({ isPlaying: true, pendingPlayback: null });
    // More than 2.5 s: the frame wins.
    expect(playing(s, 12, false, 3501)).toMatchObject({ isPlaying: false, pendingPlayback: null });
    expect(playing(s, 12, false, 3500)).toMatchObject({ isPlaying: true });

    // The command answered with revision 14: frames below it wait, 14 settles.
    s = resolvePendingPlayback(s, 1, 14, false);
    expect(s.pendingPlayback?.settledRevision).toBe(14);
    s = playing(s, 13, false, 1500);
    expect(s.isPlaying).toBe(true);
    s = playing(s, 14, false, 1500);
    expect([s.isPlaying, s.pendingPlayback]).toEqual([false, null]);
  });

  it('drops the request at a new session and follows the engine when the request fails or is already passed', () => {
    const start = apply(initialSessionState(), frame(5, 10, { playback_state: 2 }));
    const { state: pressed } = beginPendingPlayback(start, false, 0);
    expect(playing(pressed, 1, true, 0, 6)).toMatchObject({ isPlaying: true, pendingPlayback: null });
    expect(resolvePendingPlayback(pressed, 1, null, true)).toMatchObject({ isPlaying: true, pendingPlayback: null });
    expect(resolvePendingPlayback(pressed, 1, 9, false)).toMatchObject({ isPlaying: true, pendingPlayback: null });
    expect(resolvePendingPlayback(pressed, 2, null, true)).toBe(pressed);
    // Without a session the failed request shows the opposite of what was asked.
    const { state: idle, seq } = beginPendingPlayback(initialSessionState(), true, 0);
    expect(resolvePendingPlayback(idle, seq, null, true)).toMatchObject({ isPlaying: false, pendingPlayback: null });
    expect(beginPendingPlayback(idle, false, 0).seq).toBe(2);
  });
});

describe('pending-fill notices', () => {
  const rejection = (seq: number, reason: unknown = 'InsufficientMargin') => ({
    pending_fill_rejection: { ticket: 4, reason, trigger_price: 1.1, seq },
  });

  it('shows each rejection once, counts notice ids up, and starts over with a new session', () => {
    let s = apply(initialSessionState(), frame(5, 1, rejection(3)), frame(5, 2, rejection(3)));
    expect(s.commandNotice).toEqual({
      id: 1,
      message: 'A pending order reached its trigger price but could not fill: there is not enough free margin. No position was opened.',
    });
    expect(s.lastShownPendingFillSeq).toBe(3);
    s = apply(s, frame(5, 3, rejection(4, 1)));
    expect(s.commandNotice?.id).toBe(2);
    expect(s.commandNotice?.message).toMatch(/exchange rate/);
    // An unknown reason shows nothing but still counts as shown.
    s = apply(s, frame(5, 4, rejection(5, 'Other')));
    expect([s.commandNotice?.id, s.lastShownPendingFillSeq]).toEqual([2, 5]);
    s = apply(s, frame(6, 1, rejection(1)));
    expect([s.commandNotice?.id, s.lastShownPendingFillSeq]).toEqual([3, 1]);
  });
});

describe('timeline, symbol, digits and pip size', () => {
  it('clears the refusal code when the timeline advances', () => {
    const s = apply(initialSessionState(), frame(5, 1, { modification_refusal_code: 2 }));
    expect(s.modificationRefusalCode).toBe(2);
    expect(apply(s, frame(5, 2, { modification_refusal_code: 2 })).modificationRefusalCode).toBe(2);
    expect(apply(s, frame(5, 2, { modification_refusal_code: 2, timeline_id: 2 })).modificationRefusalCode).toBe(0);
  });

  it('keeps or falls back for the symbol, digits and pip size by the frame and the session', () => {
    let s = apply(initialSessionState(), frame(5, 1, { symbol: '  ', positions: [{ ticket: 1, symbol: ' xauusd ' }], digits: 2, pip_size: 0.1 }));
    expect([s.activeSymbol, s.simState?.digits, s.pipSize]).toEqual(['XAUUSD', 2, 0.1]);
    s = apply(s, frame(5, 2, { symbol: undefined, positions: [{ ticket: 1, symbol: 'GBPUSD' }], digits: 0, pip_size: 0 }));
    expect([s.activeSymbol, s.simState?.digits, s.pipSize]).toEqual(['XAUUSD', 2, 0.1]);
    s = apply(s, frame(6, 1, { symbol: 'usdjpy', digits: undefined, pip_size: undefined }));
    expect([s.activeSymbol, s.simState?.digits, s.pipSize]).toEqual(['USDJPY', 5, 0]);
  });
});

describe('reset', () => {
  it('clears the session view but keeps closed trades, revision and session id', () => {
    const s = apply(initialSessionState(), frame(5, 7, { deals: [deal(0)], challenge: { status: 'active' } }));
    const r = resetSessionState({ ...s, calendarEvents: [{ time_msc: 1, impact: 1, currency: 'USD', name: 'x' }] });
    expect(r).toMatchObject({ simState: null, challenge: null, calendarEvents: [], activeSymbol: '', pipSize: 0, domainRevision: 7, lastAcceptedSessionId: 5, closedTradesTotal: 1 });
    expect(r.closedTrades).toBe(s.closedTrades);
    expect(reduceDomainState(r, frame(5, 7), 0)).toBe(r);
    expect(reduceDomainState(r, frame(5, 8), 0).simState).not.toBeNull();
  });
});
