import { describe, expect, it, vi } from 'vitest';
import { createCommands } from './commands';
import { type DeckDeps, createDeckActions, dispatch_deck_intent, settle_playback_result } from './deck';
import {
  Actions,
  challenge_locks,
  createIntentBuilder,
  next_step_seconds,
  normalize_sizing,
  overlay_active,
  speed_index,
  speed_options,
  step_label,
  stepped_sizing,
} from './intents';
import { pending_fill_message, refusal_message, rejection_message, staging_status_message } from './messages';
import { createSimStore } from './store';
import { RecordingBridge } from './testing/recordingBridge';

describe('rejection_message', () => {
  it.each([
    ['[ProtectionPolicyRejected: TooClose]', 'Trading rules rejected those protection levels: a level must be at least 1 point from the current price.'],
    ['ProtectionPolicyRejected:InvalidSide', 'Trading rules rejected those protection levels: the level is on the wrong side of the market.'],
    ['ProtectionPolicyRejected: Sideways', 'Trading rules rejected those protection levels.'],
    ['ProtectionPolicyRejected', 'Trading rules rejected those protection levels.'],
    ['BrokerRejected', null],
    ['BrokerRejected: InsufficientMargin', 'The broker rejected this order: there is not enough free margin on the account.'],
    ['BrokerRejected: Closed', null],
    ['[BrokerRejected: TicketsExhausted]', 'The broker rejected this order: the account has used up its order tickets.'],
    ['PlacePendingRejected:MarginUnavailable', 'The broker rejected this order: the exchange rate needed to price the margin was unavailable.'],
    ['ModifyPendingRejected: MarginUnavailable', 'The broker rejected that pending order: the exchange rate needed to price the margin was unavailable.'],
    ['PartialFailed: TicketsExhausted', 'The broker rejected that partial close: the account has used up its order tickets.'],
    ['PartialFailed: InvalidVolume', 'The broker rejected that partial close: the part closed or the part left open is not a volume this market trades.'],
    ['PartialFailed: Closed', null],
    ['PositionNotFound:123', 'That position is no longer open.'],
    ['  PositionNotFound  ', 'That position is no longer open.'],
    ['[ChallengeEnded]', 'The challenge has ended. End the session or continue as practice.'],
    ['TriggerPriceInvalid', 'That trigger price is not valid for this market.'],
    ['ConfiguredTakeProfitDistanceRejected', 'That target distance is not valid here. Enter a different one, or clear it to let the engine place a target.'],
    ['StopLossRequired', null],
    ['EngineBackpressure', null],
    ['toString', null],
    ['', null],
    [42, null],
  ])('%j gives %j', (reason, text) => {
    expect(rejection_message(reason)).toBe(text);
  });
});

describe('staging, refusal and pending-fill sentences', () => {
  it.each([
    [null, null],
    [{ status: 'MIN_LOT_VIOLATION', calculatedLots: 0 }, 'Lot size falls below the minimum for this stop distance. Move the stop closer, or raise the risk you want to take.'],
    [{ status: 'MARGIN_CAPPED', calculatedLots: 1 }, 'Free margin caps this order, so the risk taken will be less than the amount you selected.'],
    [{ status: 'READY', calculatedLots: 0 }, 'This stop distance cannot be traded at the risk you selected.'],
    [{ status: 'READY', calculatedLots: 0.1 }, null],
  ])('staged %j gives %j', (staged, text) => {
    expect(staging_status_message(staged)).toBe(text);
  });

  it.each([
    [1, 'That level must be at least 1 point from the current price. Move it farther away.'],
    [3, 'The current level is within 1 point of the price. Move it farther away before editing it.'],
    [5, 'There is no risk distance to work from yet.'],
    [0, null],
    [6, null],
    ['1', null],
    [undefined, null],
  ])('refusal code %j gives %j', (code, text) => {
    expect(refusal_message(code)).toBe(text);
  });

  it.each([
    [{ reason: 'InsufficientMargin' }, /not enough free margin/],
    [{ reason: 0 }, /not enough free margin/],
    [{ reason: 'MarginUnavailable' }, /exchange rate/],
    [{ reason: 1 }, /exchange rate/],
    [{ reason: 2 }, null],
    [{ reason: 'Other' }, null],
    [null, null],
  ])('pending fill %j', (rejection, pattern) => {
    const text = pending_fill_message(rejection);
    if (pattern === null) expect(text).toBeNull();
    else expect(text).toMatch(pattern);
  });
});

describe('intent envelope and actions', () => {
  it('builds the envelope in key order with a counter from 1', () => {
    const build = createIntentBuilder(() => 1_700_000_000_000);
    const first = build.build(Actions.concludeSession());
    const second = build.build(Actions.setPlaybackState(true), 42, 0, 'Chart');
    expect(JSON.stringify(first)).toBe(
      '{"origin":"Helmdeck","client_request_id":1,"target_session_id":0,"observed_revision":0,"client_timestamp_msc":1700000000000,"action":"ConcludeSession"}',
    );
    expect(second).toMatchObject({ origin: 'Chart', client_request_id: 2, observed_revision: 42 });
  });

  it.each([
    [Actions.setPlaybackState(false), '{"SetPlaybackState":1}'],
    [Actions.setPlaybackState(true), '{"SetPlaybackState":2}'],
    [Actions.setSpeedMultiplier(250), '{"SetSpeedMultiplier":250}'],
    [Actions.stepReplay(300, true), '{"StepReplay":{"step_seconds":300,"auto_pause":true}}'],
    [Actions.stepBackward(60, false), '{"StepBackward":{"step_seconds":60,"auto_pause":false}}'],
    [Actions.armOrderStaging(1, 'PERCENT', 1.5, 20, 40), '{"ArmOrderStaging":{"order_type":1,"mode":"PERCENT","sizing_value":1.5,"auto_sl_points":20,"auto_tp_points":40}}'],
    [Actions.armPendingOrderStaging(0, 'Limit', 'LOTS', 0.1), '{"ArmPendingOrderStaging":{"order_type":0,"kind":"Limit","mode":"LOTS","sizing_value":0.1}}'],
    [Actions.updateStagedPrice(7, 0), '{"UpdateStagedPrice":{"target_ticket":7,"price":0}}'],
    [Actions.updateStagedTakeProfit(7, 1.2), '{"UpdateStagedTakeProfit":{"target_ticket":7,"price":1.2}}'],
    [Actions.updateStagedPendingPrice(7, 1.1), '{"UpdateStagedPendingPrice":{"target_ticket":7,"price":1.1}}'],
    [Actions.seedStagedOrderLeg(7, true), '{"SeedStagedOrderLeg":{"target_ticket":7,"is_sl":true}}'],
    [Actions.confirmStagedOrder(7), '{"ConfirmStagedOrder":{"target_ticket":7}}'],
    [Actions.cancelStaging(0), '{"CancelStaging":{"target_ticket":0}}'],
    [Actions.armPendingOrderModification(9), '{"ArmPendingOrderModification":{"ticket":9}}'],
    [Actions.cancelPendingOrder(9), '{"CancelPendingOrder":{"ticket":9}}'],
    [Actions.clearPositionStop(9, false), '{"ClearPositionStop":{"ticket":9,"is_sl":false}}'],
    [Actions.setPositionBreakEven(9), '{"SetPositionBreakEven":{"ticket":9}}'],
    [Actions.closePositionPartialByPercent(9, 50), '{"ClosePositionPartialByPercent":{"ticket":9,"percent":50}}'],
    [Actions.closePositionFull(0), '{"ClosePositionFull":{"ticket":0}}'],
    [Actions.closeBulkPositions(2), '{"CloseBulkPositions":{"filter_mode":2}}'],
    [Actions.seedModificationLeg(9, true), '{"SeedModificationLeg":{"ticket":9,"is_sl":true}}'],
    [Actions.confirmPointerLevels(9), '{"ConfirmPointerLevels":{"ticket":9}}'],
    [Actions.cancelPointerLevels(9), '{"CancelPointerLevels":{"ticket":9}}'],
    [Actions.concludeSession(), '"ConcludeSession"'],
    [Actions.saveCheckpoint('eod'), '{"SaveCheckpoint":{"checkpoint_name":"eod"}}'],
    [Actions.continueAsPractice(), '"ContinueAsPractice"'],
  ])('%j is written as %s', (action, json) => {
    expect(JSON.stringify(action)).toBe(json);
  });

  it.each([0, -1, Number.NaN, Infinity, '5', null])('pointer builders give null for ticket %j', (ticket) => {
    expect(Actions.confirmPointerLevels(ticket)).toBeNull();
    expect(Actions.cancelPointerLevels(ticket)).toBeNull();
    expect(Actions.clearPositionStop(ticket, true)).toBeNull();
  });
});

describe('controls', () => {
  it.each([
    [null, [false, false, false, null]],
    [{ status: 'active', practice: true }, [false, false, false, null]],
    [{ status: 'active', practice: false }, [true, false, false, 'Rewind is disabled during a challenge.']],
    [{ status: 'passed', practice: false }, [true, true, true, 'The challenge has ended. End the session or continue as practice.']],
    [{ status: 'failed', practice: false }, [true, true, true, 'The challenge has ended. End the session or continue as practice.']],
    [{ status: 'pending', practice: false }, [false, false, false, null]],
  ])('challenge %j locks %j', (challenge, [stepBack, transport, orders, reason]) => {
    expect(challenge_locks(challenge)).toEqual({ stepBack, transport, orders, reason });
  });

  it.each([
    [3000, [1, 2, 5, 10, 20, 30, 60, 120, 250, 500, 1000, 1500, 2000, 3000]],
    [25, [1, 2, 5, 10, 20, 25]],
    [60, [1, 2, 5, 10, 20, 30, 60]],
    [100, [1, 2, 5, 10, 20, 30, 60, 100]],
    [5, [1, 2, 5, 10, 20]],
    [99999, [1, 2, 5, 10, 20, 30, 60, 120, 250, 500, 1000, 1500, 2000, 3000]],
  ])('a cap of %d gives %j', (cap, options) => {
    expect(speed_options(cap)).toEqual(options);
  });

  it.each([
    [45, 5],
    [1, 0],
    [0, 0],
    [59, 6],
    [10000, 6],
  ])('speed %d selects option %d of the default list', (speed, index) => {
    expect(speed_index(speed_options(60), speed)).toBe(index);
  });

  it.each([
    [60, '1m', 300],
    [300, '5m', 900],
    [3600, '1H', 14400],
    [86400, '1D', 60],
    [7, '1m', 60],
  ])('step %d labels %s and cycles to %d', (seconds, label, next) => {
    expect(step_label(seconds)).toBe(label);
    expect(next_step_seconds(seconds)).toBe(next);
  });

  it.each([
    ['LOTS', 0.004, 0.01],
    ['LOTS', 150, 100],
    ['PERCENT', 0.001, 0.01],
    ['PERCENT', 'x', 0.01],
    ['CASH', 0, 0.01],
    ['CASH', -5, 0.01],
    ['CASH', 250000.456, 250000.46],
  ] as const)('sizing %s %j normalises to %d', (mode, value, out) => {
    expect(normalize_sizing(mode, value)).toBe(out);
  });

  it('steps sizing by the mode step', () => {
    expect(stepped_sizing('LOTS', 0.1, 3)).toBe(0.13);
    expect(stepped_sizing('PERCENT', 1, -2)).toBe(0.5);
    expect(stepped_sizing('CASH', 100, 1)).toBe(110);
    expect(stepped_sizing('LOTS', 0.01, -1)).toBe(0.01);
  });

  it('shows the overlay for a staged order or a pointer ticket with a projection row', () => {
    expect(overlay_active({}, [], null)).toBe(true);
    expect(overlay_active(null, [{ ticket: 4 }], 4)).toBe(true);
    expect(overlay_active(null, [{ ticket: 4 }], 5)).toBe(false);
    expect(overlay_active(null, [{ ticket: 4 }], null)).toBe(false);
  });
});

// A deck wired to a recording bridge, its store holding a session at revision 7.
function deck(playing: boolean, extra: Record<string, unknown> = {}) {
  const bridge = new RecordingBridge();
  const store = createSimStore({ storage: null, now: () => 0 });
  store.getState().setDomainState({
    session_id: 5,
    domain_revision: 7,
    playback_state: playing ? 2 : 1,
    account: {},
    positions: [],
    deals: [],
    ...extra,
  });
  const log = { error: vi.fn() };
  const deps: DeckDeps = {
    store,
    dispatchEngineAction: createCommands(bridge).dispatchEngineAction,
    intents: createIntentBuilder(() => 99),
    log,
  };
  const sent = () => bridge.argsOf('dispatch_engine_action').map((a) => (a.intent as { action: unknown }).action);
  return { bridge, store, deps, log, actions: createDeckActions(deps), sent };
}

const accepted = (revision: number) => ({
  engine_intent_seq: 1,
  client_request_id: 1,
  origin: 'Helmdeck',
  session_id: 5,
  resulting_revision: revision,
  outcome: { Accepted: { ticket: 0, execution_price: 0 } },
});

describe('dispatch_deck_intent', () => {
  it('sends the store revision, clears the notice and shows a refusal sentence', async () => {
    const { bridge, store, deps } = deck(false);
    store.getState().setCommandNotice('old');
    bridge.answer('dispatch_engine_action', { ...accepted(8), outcome: { Rejected: { reason: '[PositionNotFound: 12]' } } });
    const result = await dispatch_deck_intent(deps, Actions.closePositionFull(12), 'Chart');
    expect(result?.outcome).toEqual({ Rejected: { reason: '[PositionNotFound: 12]' } });
    expect(bridge.argsOf('dispatch_engine_action')[0].intent).toEqual({
      origin: 'Chart',
      client_request_id: 1,
      target_session_id: 0,
      observed_revision: 7,
      client_timestamp_msc: 99,
      action: { ClosePositionFull: { ticket: 12 } },
    });
    expect(store.getState().commandNotice).toEqual({ id: 1, message: 'That position is no longer open.' });
  });

  it('logs failures, never rejects, and leaves the notice empty without a sentence', async () => {
    const { bridge, store, deps, log } = deck(false);
    store.getState().setCommandNotice('old');
    bridge.answer(
      'dispatch_engine_action',
      { ...accepted(8), outcome: { Rejected: { reason: 'EngineBackpressure' } } },
      { ...accepted(8), outcome: { Failed: { error_code: -3, message: 'broker down' } } },
      { fail: 'Engine is in standby (no active simulation engine)' },
    );
    await dispatch_deck_intent(deps, Actions.concludeSession());
    expect(store.getState().commandNotice).toBeNull();
    await dispatch_deck_intent(deps, Actions.concludeSession());
    await expect(dispatch_deck_intent(deps, Actions.concludeSession())).resolves.toBeNull();
    expect(log.error.mock.calls).toEqual([
      ['[deck] Intent failed in engine:', 'broker down'],
      ['[deck] dispatchEngineAction failed:', 'Engine is in standby (no active simulation engine)'],
    ]);
  });

  it('settles the playback request as failed for no result, a refusal or a failure', () => {
    for (const [result, failed] of [
      [null, true],
      [{ ...accepted(9), outcome: { Rejected: { reason: 'x' } } }, true],
      [{ ...accepted(9), outcome: { Failed: { error_code: 1, message: 'x' } } }, true],
      [accepted(9), false],
    ] as const) {
      const { store } = deck(false);
      const resolve = vi.spyOn(store.getState(), 'resolvePendingPlayback');
      settle_playback_result(store, 3, result as never);
      expect(resolve).toHaveBeenCalledWith(3, failed ? null : 9, failed);
    }
  });
});

describe('deck actions', () => {
  it('BUY while playing with LMT pauses first and arms once the pause is answered', async () => {
    const { bridge, store, actions, sent } = deck(true);
    store.getState().setOrderKind('LMT');
    bridge.hold('dispatch_engine_action');
    const blur = vi.fn();
    const arming = actions.handleBuy({ currentTarget: { blur } });
    await Promise.resolve();
    expect(blur).toHaveBeenCalled();
    expect(sent()).toEqual([{ SetPlaybackState: 1 }]);
    expect(store.getState().isPlaying).toBe(false);

    bridge.deferred.shift()!.resolve(accepted(8));
    await vi.waitFor(() => expect(bridge.deferred).toHaveLength(1));
    expect(sent()).toEqual([
      { SetPlaybackState: 1 },
      { ArmPendingOrderStaging: { order_type: 0, kind: 'Limit', mode: 'LOTS', sizing_value: 0.1 } },
    ]);
    bridge.deferred.shift()!.resolve(accepted(9));
    await arming;
    expect(store.getState().pendingPlayback?.settledRevision).toBe(8);
  });

  it('arms a market order with the automatic points and the current sizing, paused', async () => {
    const { store, actions, sent } = deck(false);
    store.getState().setSizingMode('CASH');
    store.getState().setSizingCash(250);
    store.getState().setAutoSlPoints(150);
    await actions.handleSell();
    expect(sent()).toEqual([{ ArmOrderStaging: { order_type: 1, mode: 'CASH', sizing_value: 250, auto_sl_points: 150, auto_tp_points: 0 } }]);
  });

  it.each([
    ['a staged order exists', { committed_staging: { intent_id: 1, order_type: 0, sizing_mode: 'LOTS', calculated_lots: 1 } }],
    ['the challenge has ended', { challenge: { status: 'failed', practice: false } }],
  ])('BUY sends nothing when %s', async (_why, extra) => {
    const { actions, sent } = deck(true, extra);
    await actions.handleBuy();
    expect(sent()).toEqual([]);
  });

  it('play toggle shows the request at once and follows the locks', async () => {
    const { bridge, store, actions, sent } = deck(false);
    bridge.answer('dispatch_engine_action', accepted(12));
    const toggling = actions.handlePlayToggle();
    expect(store.getState().isPlaying).toBe(true);
    await toggling;
    expect(sent()).toEqual([{ SetPlaybackState: 2 }]);
    expect(store.getState().pendingPlayback?.settledRevision).toBe(12);

    const locked = deck(false, { challenge: { status: 'passed', practice: false } });
    await locked.actions.handlePlayToggle();
    await locked.actions.handleStepForward();
    await locked.actions.handleStepBackward();
    expect(locked.sent()).toEqual([]);
    expect(locked.store.getState().isPlaying).toBe(false);
  });

  it('steps with the store step size, rewind locked during an active challenge', async () => {
    const { store, actions, sent } = deck(false, { challenge: { status: 'active', practice: false } });
    actions.cycleStepSize();
    store.getState().setAutoPauseOnStep(true);
    await actions.handleStepBackward();
    await actions.handleStepForward();
    expect(sent()).toEqual([{ StepReplay: { step_seconds: 300, auto_pause: true } }]);
  });

  it('moves between speed options and sends the chosen one', async () => {
    const { store, actions, sent } = deck(false);
    store.getState().setSpeed(45);
    await actions.stepSpeed(1);
    expect(store.getState().speed).toBe(60);
    await actions.setSpeedTo(99);
    await actions.setSpeedTo(-3);
    expect(sent()).toEqual([{ SetSpeedMultiplier: 60 }, { SetSpeedMultiplier: 60 }, { SetSpeedMultiplier: 1 }]);
  });

  it('cycles sizing and order kind, steps sizing within limits, and toggles the drawer', () => {
    const { store, actions } = deck(false);
    actions.stepSizing(-20);
    expect(store.getState().sizingLots).toBe(0.01);
    actions.cycleSizingMode();
    actions.stepSizing(2);
    expect([store.getState().sizingMode, store.getState().sizingPercent]).toEqual(['PERCENT', 1.5]);
    actions.cycleSizingMode();
    actions.cycleSizingMode();
    expect(store.getState().sizingMode).toBe('LOTS');
    actions.cycleOrderKind();
    actions.cycleOrderKind();
    actions.cycleOrderKind();
    expect(store.getState().orderKind).toBe('MKT');

    actions.togglePanelTab('history');
    expect([store.getState().isPanelOpen, store.getState().activeTab]).toEqual([true, 'history']);
    actions.togglePanelTab('stats');
    expect([store.getState().isPanelOpen, store.getState().activeTab]).toEqual([true, 'stats']);
    actions.togglePanelTab('stats');
    expect(store.getState().isPanelOpen).toBe(false);
    actions.togglePanel();
    expect(store.getState().isPanelOpen).toBe(true);
  });

  it('edits the pointer ticket only when there is one and orders are not locked', async () => {
    const none = deck(false);
    await none.actions.handleConfirmModify();
    await none.actions.handleCancelModify();
    await none.actions.handleClearModifyLeg(true);
    expect(none.sent()).toEqual([]);

    const { actions, sent } = deck(false, { active_pointer_ticket: 31 });
    await actions.handleClearModifyLeg(true);
    await actions.handleConfirmModify();
    await actions.handleCancelModify();
    await actions.handleCloseLast();
    await actions.handleCloseAll();
    expect(sent()).toEqual([
      { ClearPositionStop: { ticket: 31, is_sl: true } },
      { ConfirmPointerLevels: { ticket: 31 } },
      { CancelPointerLevels: { ticket: 31 } },
      { ClosePositionFull: { ticket: 0 } },
      { CloseBulkPositions: { filter_mode: 0 } },
    ]);

    const ended = deck(false, { active_pointer_ticket: 31, challenge: { status: 'failed', practice: false } });
    await ended.actions.handleConfirmModify();
    expect(ended.sent()).toEqual([]);
  });
});
