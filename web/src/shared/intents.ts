// Engine intents as the web UI writes them: the `SimIntent` envelope, the JSON form of each
// `SimAction`, and the pure rules of the replay and trading controls (challenge locks, speeds,
// step sizes, sizing). A variant with data is an object with the variant name as its one key; a
// variant without data is the bare name.
import type { ChallengeState } from './types';

export type IntentOrigin = 'Helmdeck' | 'Chart' | 'Mt5Terminal' | 'SystemScheduler';
export type SimAction = string | Record<string, unknown>;

export interface SimIntent {
  origin: IntentOrigin;
  client_request_id: number;
  target_session_id: number;
  observed_revision: number;
  client_timestamp_msc: number;
  action: SimAction;
}

export interface IntentBuilder {
  build(action: SimAction, observedRevision?: number, targetSessionId?: number, origin?: IntentOrigin): SimIntent;
}

// A builder with its own request counter: the first intent it builds carries 1.
export function createIntentBuilder(now: () => number = () => Date.now()): IntentBuilder {
  let counter = 0;
  return {
    build(action, observedRevision = 0, targetSessionId = 0, origin = 'Helmdeck') {
      counter += 1;
      return {
        origin,
        client_request_id: counter,
        target_session_id: targetSessionId,
        observed_revision: observedRevision,
        client_timestamp_msc: now(),
        action,
      };
    },
  };
}

// The page's builder: the counter lives as long as the page.
export const pageIntentBuilder = createIntentBuilder();
export function build_sim_intent(
  action: SimAction,
  observedRevision = 0,
  targetSessionId = 0,
  origin: IntentOrigin = 'Helmdeck',
): SimIntent {
  return pageIntentBuilder.build(action, observedRevision, targetSessionId, origin);
}

export type Side = 0 | 1; // buy, sell
export type SizingMode = 'LOTS' | 'PERCENT' | 'CASH';

const positiveTicket = (ticket: unknown): ticket is number =>
  typeof ticket === 'number' && Number.isFinite(ticket) && ticket > 0;

export const Actions = {
  setPlaybackState: (playing: boolean): SimAction => ({ SetPlaybackState: playing ? 2 : 1 }),
  setSpeedMultiplier: (speed: number): SimAction => ({ SetSpeedMultiplier: speed }),
  stepReplay: (stepSeconds: number, autoPause: boolean): SimAction => ({
    StepReplay: { step_seconds: stepSeconds, auto_pause: autoPause },
  }),
  stepBackward: (stepSeconds: number, autoPause: boolean): SimAction => ({
    StepBackward: { step_seconds: stepSeconds, auto_pause: autoPause },
  }),
  armOrderStaging: (side: Side, mode: SizingMode, sizingValue: number, autoSlPoints: number, autoTpPoints: number): SimAction => ({
    ArmOrderStaging: { order_type: side, mode, sizing_value: sizingValue, auto_sl_points: autoSlPoints, auto_tp_points: autoTpPoints },
  }),
  armPendingOrderStaging: (side: Side, kind: 'Stop' | 'Limit', mode: SizingMode, sizingValue: number): SimAction => ({
    ArmPendingOrderStaging: { order_type: side, kind, mode, sizing_value: sizingValue },
  }),
  updateStagedPrice: (targetTicket: number, price: number): SimAction => ({ UpdateStagedPrice: { target_ticket: targetTicket, price } }),
  updateStagedTakeProfit: (targetTicket: number, price: number): SimAction => ({
    UpdateStagedTakeProfit: { target_ticket: targetTicket, price },
  }),
  updateStagedPendingPrice: (targetTicket: number, price: number): SimAction => ({
    UpdateStagedPendingPrice: { target_ticket: targetTicket, price },
  }),
  seedStagedOrderLeg: (targetTicket: number, isSl: boolean): SimAction => ({
    SeedStagedOrderLeg: { target_ticket: targetTicket, is_sl: isSl },
  }),
  confirmStagedOrder: (targetTicket: number): SimAction => ({ ConfirmStagedOrder: { target_ticket: targetTicket } }),
  cancelStaging: (targetTicket: number): SimAction => ({ CancelStaging: { target_ticket: targetTicket } }),
  armPendingOrderModification: (ticket: number): SimAction => ({ ArmPendingOrderModification: { ticket } }),
  cancelPendingOrder: (ticket: number): SimAction => ({ CancelPendingOrder: { ticket } }),
  clearPositionStop: (ticket: unknown, isSl: boolean): SimAction | null =>
    positiveTicket(ticket) ? { ClearPositionStop: { ticket, is_sl: isSl } } : null,
  setPositionBreakEven: (ticket: number): SimAction => ({ SetPositionBreakEven: { ticket } }),
  closePositionPartialByPercent: (ticket: number, percent: number): SimAction => ({
    ClosePositionPartialByPercent: { ticket, percent },
  }),
  // Ticket 0 closes the most recent position.
  closePositionFull: (ticket: number): SimAction => ({ ClosePositionFull: { ticket } }),
  // 0 all, 1 winners, 2 losers.
  closeBulkPositions: (filterMode: 0 | 1 | 2): SimAction => ({ CloseBulkPositions: { filter_mode: filterMode } }),
  seedModificationLeg: (ticket: number, isSl: boolean): SimAction => ({ SeedModificationLeg: { ticket, is_sl: isSl } }),
  confirmPointerLevels: (ticket: unknown): SimAction | null =>
    positiveTicket(ticket) ? { ConfirmPointerLevels: { ticket } } : null,
  cancelPointerLevels: (ticket: unknown): SimAction | null =>
    positiveTicket(ticket) ? { CancelPointerLevels: { ticket } } : null,
  concludeSession: (): SimAction => 'ConcludeSession',
  saveCheckpoint: (name: string): SimAction => ({ SaveCheckpoint: { checkpoint_name: name } }),
  continueAsPractice: (): SimAction => 'ContinueAsPractice',
};

// ---- challenge locks ----

export interface ChallengeLocks {
  stepBack: boolean;
  transport: boolean;
  orders: boolean;
  reason: string | null;
}

const UNLOCKED: ChallengeLocks = { stepBack: false, transport: false, orders: false, reason: null };

export function challenge_locks(challenge: Pick<ChallengeState, 'status' | 'practice'> | null | undefined): ChallengeLocks {
  if (!challenge || challenge.practice) return UNLOCKED;
  if (challenge.status === 'active') {
    return { stepBack: true, transport: false, orders: false, reason: 'Rewind is disabled during a challenge.' };
  }
  if (challenge.status === 'passed' || challenge.status === 'failed') {
    return {
      stepBack: true,
      transport: true,
      orders: true,
      reason: 'The challenge has ended. End the session or continue as practice.',
    };
  }
  return UNLOCKED;
}

// True while the staging or modification overlay covers the deck's bar.
export function overlay_active(
  staged: unknown,
  projections: readonly { ticket: number }[],
  pointerTicket: number | null,
): boolean {
  if (staged) return true;
  return pointerTicket !== null && projections.some((p) => p.ticket === pointerTicket);
}

// ---- speeds ----

export const BASE_SPEEDS = [1, 2, 5, 10, 20, 30, 60, 120, 250, 500, 1000, 1500, 2000, 3000] as const;

export function speed_options(maxSpeed: number): number[] {
  const n = Number.isFinite(maxSpeed) ? Math.round(maxSpeed) : 60;
  const cap = Math.min(3000, Math.max(20, n));
  return [...BASE_SPEEDS.filter((s) => s < cap), cap];
}

// The first option of the smallest distance to `speed`.
export function speed_index(options: readonly number[], speed: number): number {
  let best = 0;
  for (let i = 1; i < options.length; i++) {
    if (Math.abs(options[i] - speed) < Math.abs(options[best] - speed)) best = i;
  }
  return best;
}

// ---- step sizes ----

export const STEP_SIZES = [
  { seconds: 60, label: '1m' },
  { seconds: 300, label: '5m' },
  { seconds: 900, label: '15m' },
  { seconds: 1800, label: '30m' },
  { seconds: 3600, label: '1H' },
  { seconds: 14400, label: '4H' },
  { seconds: 86400, label: '1D' },
] as const;

export function step_label(stepSeconds: number): string {
  return STEP_SIZES.find((s) => s.seconds === stepSeconds)?.label ?? '1m';
}

export function next_step_seconds(stepSeconds: number): number {
  const at = STEP_SIZES.findIndex((s) => s.seconds === stepSeconds);
  return STEP_SIZES[at < 0 ? 0 : (at + 1) % STEP_SIZES.length].seconds;
}

// ---- sizing ----

const SIZING_CYCLE: SizingMode[] = ['LOTS', 'PERCENT', 'CASH'];
export const next_sizing_mode = (mode: SizingMode): SizingMode =>
  SIZING_CYCLE[(SIZING_CYCLE.indexOf(mode) + 1) % SIZING_CYCLE.length];

export type OrderKind = 'MKT' | 'STOP' | 'LMT';
const KIND_CYCLE: OrderKind[] = ['MKT', 'STOP', 'LMT'];
export const next_order_kind = (kind: OrderKind): OrderKind =>
  KIND_CYCLE[(KIND_CYCLE.indexOf(kind) + 1) % KIND_CYCLE.length];

export const SIZING_STEP: Record<SizingMode, number> = { LOTS: 0.01, PERCENT: 0.25, CASH: 10 };

// The size field's and the step buttons' rule: cents, a non-number counting as 0, then the
// mode's limits (cash only needs to stay above 0).
export function normalize_sizing(mode: SizingMode, value: unknown): number {
  const n = typeof value === 'number' ? value : Number(value);
  const v = Math.round((Number.isFinite(n) ? n : 0) * 100) / 100;
  if (mode === 'CASH') return v <= 0 ? 0.01 : v;
  return Math.min(100, Math.max(0.01, v));
}

export function stepped_sizing(mode: SizingMode, current: number, delta: number): number {
  return normalize_sizing(mode, Math.round((current + delta * SIZING_STEP[mode]) * 100) / 100);
}
