// The replay and trading controls both windows share (the Helmdeck deck and the chart ribbon):
// sending an intent and turning a refusal into the notice line, the optimistic play/pause, and
// the control set. Everything reads the store at the moment of the action.
import { useMemo } from 'react';
import { useStore } from 'zustand';
import {
  Actions,
  type IntentBuilder,
  type IntentOrigin,
  type Side,
  type SimAction,
  challenge_locks,
  next_order_kind,
  next_sizing_mode,
  next_step_seconds,
  speed_index,
  speed_options,
  step_label,
  stepped_sizing,
} from './intents';
import { rejection_message } from './messages';
import type { PanelTab, SimStore } from './store';
import type { SimIntentResult } from './types';

export interface DeckDeps {
  store: SimStore;
  dispatchEngineAction: (intent: unknown) => Promise<SimIntentResult>;
  intents: IntentBuilder;
  log?: Pick<Console, 'error'>;
}

export type DeckDispatch = (action: SimAction, origin?: IntentOrigin) => Promise<SimIntentResult | null>;

// Sends one action as an intent of this page. Never rejects: a failed call is logged and
// gives null.
export function dispatch_deck_intent(
  deps: DeckDeps,
  action: SimAction,
  origin: IntentOrigin = 'Helmdeck',
): Promise<SimIntentResult | null> {
  const { store } = deps;
  const log = deps.log ?? console;
  const intent = deps.intents.build(action, store.getState().domainRevision, 0, origin);
  store.getState().clearCommandNotice();
  return deps.dispatchEngineAction(intent).then(
    (result) => {
      const outcome = (result?.outcome ?? {}) as Record<string, Record<string, unknown> | undefined>;
      if (outcome.Rejected) {
        const text = rejection_message(outcome.Rejected.reason);
        if (text !== null) store.getState().setCommandNotice(text);
      } else if (outcome.Failed) {
        log.error('[deck] Intent failed in engine:', outcome.Failed.message);
      }
      return result;
    },
    (error: unknown) => {
      log.error('[deck] dispatchEngineAction failed:', error);
      return null;
    },
  );
}

// Resolves the pending play/pause request `seq` with the engine's answer.
export function settle_playback_result(store: SimStore, seq: number, result: SimIntentResult | null): void {
  const outcome = (result?.outcome ?? null) as Record<string, unknown> | null;
  const failed = !result || !outcome || 'Rejected' in outcome || 'Failed' in outcome;
  const revision = failed ? null : Number(result.resulting_revision);
  store.getState().resolvePendingPlayback(seq, revision !== null && Number.isFinite(revision) ? revision : null, failed);
}

// Pointer handlers hand the keyboard focus back to the page so its shortcuts keep working.
function releaseFocus(event?: { currentTarget?: unknown } | null): void {
  const target = event?.currentTarget as { blur?: () => void } | undefined;
  if (target && typeof target.blur === 'function') target.blur();
}

type PointerLike = { currentTarget?: unknown } | null | undefined;

export function createDeckActions(deps: DeckDeps, origin: IntentOrigin = 'Helmdeck') {
  const { store } = deps;
  const state = () => store.getState();
  const dispatch: DeckDispatch = (action, o = origin) => dispatch_deck_intent(deps, action, o);
  const locks = () => challenge_locks(state().challenge);

  // A playing replay is paused before the action. The action waits for the pause's answer
  // (whatever it is), because the native side runs each call as its own task and would
  // otherwise let the action overtake the pause.
  const dispatchAfterPause = async (action: SimAction): Promise<SimIntentResult | null> => {
    if (state().isPlaying) {
      const seq = state().beginPendingPlayback(false);
      const paused = await dispatch(Actions.setPlaybackState(false));
      settle_playback_result(store, seq, paused);
    }
    return dispatch(action);
  };

  const setSpeedTo = (index: number) => {
    const options = speed_options(state().maxSpeedMultiplier);
    const i = Math.min(options.length - 1, Math.max(0, Math.trunc(index)));
    state().setSpeed(options[i]);
    return dispatch(Actions.setSpeedMultiplier(options[i]));
  };

  const applyOrderArm = async (side: Side, event?: PointerLike) => {
    releaseFocus(event);
    const s = state();
    if (locks().orders || s.stagedRiskOrder) return null;
    const value = s.sizingMode === 'LOTS' ? s.sizingLots : s.sizingMode === 'PERCENT' ? s.sizingPercent : s.sizingCash;
    const action =
      s.orderKind === 'MKT'
        ? Actions.armOrderStaging(side, s.sizingMode, value, s.autoSlPoints, s.autoTpPoints)
        : Actions.armPendingOrderStaging(side, s.orderKind === 'STOP' ? 'Stop' : 'Limit', s.sizingMode, value);
    return dispatchAfterPause(action);
  };

  return {
    dispatch,
    dispatchAfterPause,
    setSpeedTo,
    stepSpeed: (delta: number) => {
      const options = speed_options(state().maxSpeedMultiplier);
      return setSpeedTo(speed_index(options, state().speed) + delta);
    },
    handlePlayToggle: async (event?: PointerLike) => {
      releaseFocus(event);
      if (locks().transport) return;
      const playing = !state().isPlaying;
      const seq = state().beginPendingPlayback(playing);
      const result = await dispatch(Actions.setPlaybackState(playing));
      settle_playback_result(store, seq, result);
    },
    handleStepBackward: (event?: PointerLike) => {
      releaseFocus(event);
      if (locks().stepBack) return Promise.resolve(null);
      return dispatch(Actions.stepBackward(state().stepSeconds, state().isAutoPauseOnStep));
    },
    handleStepForward: (event?: PointerLike) => {
      releaseFocus(event);
      if (locks().transport) return Promise.resolve(null);
      return dispatch(Actions.stepReplay(state().stepSeconds, state().isAutoPauseOnStep));
    },
    cycleStepSize: (event?: PointerLike) => {
      releaseFocus(event);
      state().setStepSeconds(next_step_seconds(state().stepSeconds));
    },
    handleBuy: (event?: PointerLike) => applyOrderArm(0, event),
    handleSell: (event?: PointerLike) => applyOrderArm(1, event),
    applyOrderArm,
    cycleSizingMode: (event?: PointerLike) => {
      releaseFocus(event);
      state().setSizingMode(next_sizing_mode(state().sizingMode));
    },
    stepSizing: (delta: number) => {
      const s = state();
      if (s.sizingMode === 'LOTS') s.setSizingLots(stepped_sizing('LOTS', s.sizingLots, delta));
      else if (s.sizingMode === 'PERCENT') s.setSizingPercent(stepped_sizing('PERCENT', s.sizingPercent, delta));
      else s.setSizingCash(stepped_sizing('CASH', s.sizingCash, delta));
    },
    cycleOrderKind: (event?: PointerLike) => {
      releaseFocus(event);
      state().setOrderKind(next_order_kind(state().orderKind));
    },
    handleCloseLast: (event?: PointerLike) => {
      releaseFocus(event);
      return dispatch(Actions.closePositionFull(0));
    },
    handleCloseAll: (event?: PointerLike) => {
      releaseFocus(event);
      return dispatch(Actions.closeBulkPositions(0));
    },
    togglePanelTab: (tab: PanelTab) => {
      const s = state();
      if (s.isPanelOpen && s.activeTab === tab) {
        s.setPanelOpen(false);
      } else {
        s.setActiveTab(tab);
        s.setPanelOpen(true);
      }
    },
    togglePanel: () => state().setPanelOpen(!state().isPanelOpen),
    handleClearModifyLeg: (isSl: boolean) => {
      const action = Actions.clearPositionStop(state().activePointerTicket, isSl);
      return action ? dispatch(action) : Promise.resolve(null);
    },
    handleConfirmModify: () => {
      if (locks().orders) return Promise.resolve(null);
      const action = Actions.confirmPointerLevels(state().activePointerTicket);
      return action ? dispatch(action) : Promise.resolve(null);
    },
    handleCancelModify: () => {
      const action = Actions.cancelPointerLevels(state().activePointerTicket);
      return action ? dispatch(action) : Promise.resolve(null);
    },
    dispatchProtectionAction: (action: SimAction) => dispatch(action),
  };
}
export type DeckActions = ReturnType<typeof createDeckActions>;

// The control set for a component: the actions plus the speed list, the current option and the
// step label, which follow the store.
export function useDeckActionsWith(deps: DeckDeps, origin: IntentOrigin = 'Helmdeck') {
  const actions = useMemo(() => createDeckActions(deps, origin), [deps, origin]);
  const maxSpeed = useStore(deps.store, (s) => s.maxSpeedMultiplier);
  const speed = useStore(deps.store, (s) => s.speed);
  const stepSeconds = useStore(deps.store, (s) => s.stepSeconds);
  const speedOptions = useMemo(() => speed_options(maxSpeed), [maxSpeed]);
  return {
    ...actions,
    speedOptions,
    speedIndex: speed_index(speedOptions, speed),
    stepLabel: step_label(stepSeconds),
  };
}
