// The session half of the store as pure functions: the state a page shows of the running
// session, how an engine frame changes it, the optimistic play/pause protocol and the reset.
// No function here reads a clock or touches storage: the time comes in as `now`.
import { pending_fill_message } from './messages';
import type {
  ChallengeState,
  ChartCalendarEvent,
  PendingFillRejection,
  ProtectionProjection,
  SimWireState,
  StateFrame,
  VirtualPendingOrder,
} from './types';

export const CLOSED_TRADES_CAP = 200;
export const PLAYBACK_SETTLE_MS = 2500;

export interface DrawerState {
  session_id: number;
  win_rate: number;
  profit_factor: number;
  net_profit: number;
  max_dd_cash: number;
  total_trades: number;
}

export interface PositionRow {
  ticket: number;
  open_time_msc: number;
  open_price: number;
  current_pnl: number;
  sl: number;
  tp: number;
  volume: number;
  pos_type: number;
}

export interface StagedRiskOrder {
  ticket: number;
  type: 'BUY' | 'SELL';
  mode: string;
  sizingVal: number;
  slPrice: number;
  calculatedLots: number;
  actualRiskCash: number;
  actualRiskPct: number;
  status: 'MIN_LOT_VIOLATION' | 'MARGIN_CAPPED' | 'READY';
  targetTicket: number;
  tpPrice: number | null;
  rewardCash: number;
  rrRatio: number;
  pendingKind: string | null;
  triggerPrice: number;
}

export interface ClosedTrade {
  ticket: number;
  positionTicket: number;
  side: 'BUY' | 'SELL';
  volume: number;
  openPrice: number;
  closePrice: number;
  closeTimeMsc: number;
  reason: string;
  netPnl: number | null;
}

export interface HeaderPnlPercents {
  floating: number | null;
  closed: number | null;
  total: number | null;
}

export interface PendingPlayback {
  playing: boolean;
  seq: number;
  minRevision: number;
  settledRevision: number | null;
  startedAtMs: number;
}

export interface CommandNotice {
  id: number;
  message: string;
}

export interface SessionState {
  simState: SimWireState | null;
  drawerState: DrawerState | null;
  positions: PositionRow[];
  pendingOrders: VirtualPendingOrder[];
  closedTrades: ClosedTrade[];
  closedTradesTotal: number;
  // The key the current closed-trade list was built for; null when forgotten.
  closedTradesKey: string | null;
  stagedRiskOrder: StagedRiskOrder | null;
  protectionProjections: ProtectionProjection[];
  positionMetrics: ProtectionProjection[];
  activePointerTicket: number | null;
  pendingFillRejection: PendingFillRejection | null;
  lastShownPendingFillSeq: number;
  challenge: ChallengeState | null;
  modificationRefusalCode: number;
  domainRevision: number;
  timelineId: number;
  lastAcceptedSessionId: number;
  headerPnlPercents: HeaderPnlPercents;
  activeSymbol: string;
  pipSize: number;
  isPlaying: boolean;
  pendingPlayback: PendingPlayback | null;
  speed: number;
  calendarEvents: ChartCalendarEvent[];
  commandNotice: CommandNotice | null;
}

const NO_PERCENTS: HeaderPnlPercents = { floating: null, closed: null, total: null };

export function initialSessionState(): SessionState {
  return {
    simState: null,
    drawerState: null,
    positions: [],
    pendingOrders: [],
    closedTrades: [],
    closedTradesTotal: 0,
    closedTradesKey: null,
    stagedRiskOrder: null,
    protectionProjections: [],
    positionMetrics: [],
    activePointerTicket: null,
    pendingFillRejection: null,
    lastShownPendingFillSeq: 0,
    challenge: null,
    modificationRefusalCode: 0,
    domainRevision: 0,
    timelineId: 0,
    lastAcceptedSessionId: 0,
    headerPnlPercents: NO_PERCENTS,
    activeSymbol: '',
    pipSize: 0,
    isPlaying: false,
    pendingPlayback: null,
    speed: 1,
    calendarEvents: [],
    commandNotice: null,
  };
}

// Number conversion as the frame's JSON allows it: numbers and BigInts as they are, anything
// else through Number().
export function num(value: unknown): number {
  return typeof value === 'number' ? value : Number(value);
}

const finiteOr = (value: unknown, fallback: number): number => {
  const n = num(value);
  return Number.isFinite(n) ? n : fallback;
};
const finiteOrNull = (value: unknown): number | null => {
  if (value === null || value === undefined) return null;
  const n = num(value);
  return Number.isFinite(n) ? n : null;
};
const isObject = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === 'object' && !Array.isArray(value);
const list = <T>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);

export function noticeAfter(current: CommandNotice | null, message: string): CommandNotice {
  return { id: current ? current.id + 1 : 1, message };
}

function stagedOrder(staging: unknown): StagedRiskOrder | null {
  if (!isObject(staging)) return null;
  const status = staging.is_min_lot_violation
    ? 'MIN_LOT_VIOLATION'
    : staging.is_margin_capped
      ? 'MARGIN_CAPPED'
      : 'READY';
  const tp = num(staging.tp_price);
  return {
    ticket: num(staging.intent_id),
    type: num(staging.order_type) === 1 ? 'SELL' : 'BUY',
    mode: String(staging.sizing_mode ?? ''),
    sizingVal: num(staging.sizing_val),
    slPrice: num(staging.sl_price),
    calculatedLots: num(staging.calculated_lots),
    actualRiskCash: num(staging.actual_risk_cash),
    actualRiskPct: num(staging.actual_risk_pct),
    status,
    targetTicket: staging.target_ticket === undefined ? 0 : num(staging.target_ticket),
    tpPrice: tp > 0 ? tp : null,
    rewardCash: num(staging.reward_cash),
    rrRatio: staging.rr_ratio === undefined ? 0 : num(staging.rr_ratio),
    pendingKind: staging.pending_kind === undefined || staging.pending_kind === null ? null : String(staging.pending_kind),
    triggerPrice: staging.trigger_price === undefined ? 0 : num(staging.trigger_price),
  };
}

const PENDING_FIELDS = [
  'ticket',
  'symbol',
  'order_type',
  'kind',
  'volume',
  'trigger_price',
  'sl',
  'tp',
  'created_time',
  'created_time_msc',
] as const;

function samePendingOrders(a: VirtualPendingOrder[], b: VirtualPendingOrder[]): boolean {
  return a.length === b.length && a.every((x, i) => PENDING_FIELDS.every((f) => Object.is(x[f], b[i][f])));
}

const PROJECTION_FIELDS = [
  'ticket',
  'entry_price',
  'sl_price',
  'tp_price',
  'risk_cash',
  'risk_pct',
  'reward_cash',
  'rr_ratio',
  'sl_pips',
  'tp_pips',
] as const;

function sameProjections(a: ProtectionProjection[], b: ProtectionProjection[]): boolean {
  return (
    a.length === b.length &&
    a.every((x, i) => PROJECTION_FIELDS.every((f) => Object.is(x[f] ?? null, b[i][f] ?? null)))
  );
}

function closedTradesKey(sessionId: number, timeline: number, deals: Record<string, unknown>[]): string {
  const last = deals[deals.length - 1];
  const ticket = last ? String(last.ticket) : '';
  const close = last ? String(last.close_time_msc) : '';
  return `${sessionId}|${timeline}|${deals.length}|${ticket}|${close}`;
}

function closedTradesOf(deals: Record<string, unknown>[], netPnl: unknown): ClosedTrade[] {
  const pnl = Array.isArray(netPnl) && netPnl.length === deals.length ? netPnl : null;
  const out: ClosedTrade[] = [];
  for (let i = deals.length - 1; i >= Math.max(0, deals.length - CLOSED_TRADES_CAP); i--) {
    const d = deals[i];
    out.push({
      ticket: num(d.ticket),
      positionTicket: num(d.position_ticket),
      side: num(d.deal_type) === 0 ? 'BUY' : 'SELL',
      volume: num(d.volume),
      openPrice: num(d.open_price),
      closePrice: num(d.close_price),
      closeTimeMsc: num(d.close_time_msc),
      reason: d.close_reason === undefined || d.close_reason === null ? '' : String(d.close_reason),
      netPnl: pnl ? finiteOrNull(pnl[i]) : null,
    });
  }
  return out;
}

// The standby form: no session on screen. Keeps what outlives a session.
function standby(state: SessionState): SessionState {
  return {
    ...state,
    simState: null,
    drawerState: null,
    stagedRiskOrder: null,
    activePointerTicket: null,
    pendingFillRejection: null,
    challenge: null,
    pendingPlayback: null,
    positions: [],
    pendingOrders: [],
    closedTrades: [],
    protectionProjections: [],
    positionMetrics: [],
    closedTradesTotal: 0,
    lastShownPendingFillSeq: 0,
    modificationRefusalCode: 0,
    domainRevision: 0,
    timelineId: 0,
    isPlaying: false,
    closedTradesKey: null,
  };
}

// Applies one engine frame. A frame of an older session, or of the same session at a revision
// already shown, returns `state` itself. Unchanged lists and records keep their identity so the
// panels that select them do not re-render.
export function reduceDomainState(state: SessionState, frame: unknown, now: number): SessionState {
  if (!isObject(frame)) return state;
  const f = frame as StateFrame;
  const sessionId = num(f.session_id);
  const revision = num(f.domain_revision);

  if (sessionId === 0) return standby(state);

  const isNew = sessionId > state.lastAcceptedSessionId;
  if (!isNew && !(sessionId === state.lastAcceptedSessionId && revision > state.domainRevision)) return state;

  const framePositions = list<Record<string, unknown>>(f.positions);
  const positions: PositionRow[] =
    framePositions.length === 0 && state.positions.length === 0
      ? state.positions
      : framePositions.map((p) => ({
          ticket: num(p.ticket),
          open_time_msc: num(p.open_time_msc),
          open_price: num(p.open_price),
          current_pnl: num(p.current_profit),
          sl: num(p.sl),
          tp: num(p.tp),
          volume: num(p.volume),
          pos_type: num(p.pos_type),
        }));

  const framePending = list<VirtualPendingOrder>(f.pending_orders);
  const pendingOrders = samePendingOrders(state.pendingOrders, framePending) ? state.pendingOrders : framePending;

  const staged = stagedOrder(f.committed_staging);

  const stats = isObject(f.performance_stats) ? f.performance_stats : null;
  const drawerState: DrawerState = {
    session_id: sessionId > 0 ? sessionId : 1,
    win_rate: stats ? num(stats.win_rate_percent) : 0,
    profit_factor: stats ? finiteOr(stats.profit_factor, 0) : 0,
    net_profit: stats ? num(stats.net_profit) : 0,
    max_dd_cash: stats ? num(stats.max_drawdown_cash) : 0,
    total_trades: stats ? num(stats.total_trades) : 0,
  };

  const account = isObject(f.account) ? f.account : ({} as Record<string, unknown>);
  const simTime = num(f.sim_time_msc);
  const clock = new Date(simTime);
  const frameDigits = num(f.digits);
  const digits =
    frameDigits > 0 ? frameDigits : !isNew && state.simState ? state.simState.digits : 5;
  const simState: SimWireState = {
    // The real id: a consumer reading the session from the wire form must get this session.
    session_id: sessionId,
    sim_time_msc: simTime,
    bid: num(f.bid),
    ask: num(f.ask),
    balance: num(account.balance),
    equity: num(account.equity),
    margin: num(account.margin),
    free_margin: num(account.free_margin),
    floating_pnl: account.floating_pnl === undefined ? 0 : num(account.floating_pnl),
    total_pnl: account.total_pnl === undefined ? 0 : num(account.total_pnl),
    target_risk_cash: staged ? staged.actualRiskCash : 0,
    staging_status: staged ? (staged.status === 'MIN_LOT_VIOLATION' ? 2 : staged.status === 'MARGIN_CAPPED' ? 1 : 0) : 0,
    wire_version: 3,
    playback_state: num(f.playback_state),
    speed: num(f.speed_multiplier),
    digits,
    open_positions: framePositions.length,
    day_of_week: clock.getUTCDay(),
    hour: clock.getUTCHours(),
    minute: clock.getUTCMinutes(),
    second: clock.getUTCSeconds(),
  };

  const timelineId = f.timeline_id === undefined ? 0 : finiteOr(f.timeline_id, 0);
  const timelineAdvanced = !isNew && state.timelineId > 0 && timelineId > state.timelineId;

  const deals = list<Record<string, unknown>>(f.deals);
  const key = closedTradesKey(sessionId, timelineId, deals);
  const closedTrades =
    key === state.closedTradesKey ? state.closedTrades : closedTradesOf(deals, f.deal_net_pnl);

  const frameIsPlaying = num(f.playback_state) === 2;
  let isPlaying = frameIsPlaying;
  let pendingPlayback: PendingPlayback | null = null;
  const pending = state.pendingPlayback;
  if (!isNew && pending) {
    const settled =
      frameIsPlaying === pending.playing ||
      (pending.settledRevision !== null && revision >= pending.settledRevision) ||
      now - pending.startedAtMs > PLAYBACK_SETTLE_MS;
    if (!settled) {
      pendingPlayback = pending;
      isPlaying = pending.playing;
    }
  }

  const frameProjections = list<ProtectionProjection>(f.protection_projections);
  const protectionProjections = sameProjections(state.protectionProjections, frameProjections)
    ? state.protectionProjections
    : frameProjections;
  const frameMetrics = list<ProtectionProjection>(f.position_metrics);
  const positionMetrics = sameProjections(state.positionMetrics, frameMetrics) ? state.positionMetrics : frameMetrics;

  const percents: HeaderPnlPercents = {
    floating: stats ? finiteOrNull(stats.floating_pnl_percent) : null,
    closed: stats ? finiteOrNull(stats.net_profit_percent) : null,
    total: stats ? finiteOrNull(stats.total_pnl_percent) : null,
  };
  const h = state.headerPnlPercents;
  const headerPnlPercents =
    h.floating === percents.floating && h.closed === percents.closed && h.total === percents.total ? h : percents;

  const pointer = num(f.active_pointer_ticket);
  const pendingFillRejection = isObject(f.pending_fill_rejection)
    ? (f.pending_fill_rejection as unknown as PendingFillRejection)
    : null;
  const refusal = f.modification_refusal_code === undefined ? 0 : num(f.modification_refusal_code);

  let lastShownPendingFillSeq = isNew ? 0 : state.lastShownPendingFillSeq;
  let commandNotice = state.commandNotice;
  if (pendingFillRejection) {
    const seq = num(pendingFillRejection.seq);
    if (seq > lastShownPendingFillSeq) {
      const text = pending_fill_message(pendingFillRejection);
      if (text !== null) commandNotice = noticeAfter(commandNotice, text);
      lastShownPendingFillSeq = seq;
    }
  }

  let activeSymbol = state.activeSymbol;
  if (typeof f.symbol === 'string' && f.symbol.trim() !== '') {
    activeSymbol = f.symbol.trim().toUpperCase();
  } else if (activeSymbol === '' && framePositions.length > 0 && typeof framePositions[0].symbol === 'string') {
    activeSymbol = framePositions[0].symbol.trim().toUpperCase();
  }

  const framePip = num(f.pip_size);
  const pipSize = framePip > 0 ? framePip : isNew ? 0 : state.pipSize;

  return {
    ...state,
    simState,
    drawerState,
    positions,
    pendingOrders,
    closedTrades,
    closedTradesTotal: deals.length,
    closedTradesKey: key,
    stagedRiskOrder: staged,
    protectionProjections,
    positionMetrics,
    activePointerTicket: Number.isFinite(pointer) && pointer !== 0 ? pointer : null,
    pendingFillRejection,
    lastShownPendingFillSeq,
    challenge: isObject(f.challenge) ? (f.challenge as ChallengeState) : null,
    modificationRefusalCode: timelineAdvanced ? 0 : Number.isFinite(refusal) ? refusal : 0,
    domainRevision: revision,
    timelineId,
    lastAcceptedSessionId: isNew ? sessionId : state.lastAcceptedSessionId,
    headerPnlPercents,
    activeSymbol,
    pipSize,
    isPlaying,
    pendingPlayback,
    speed: num(f.speed_multiplier),
    commandNotice,
  };
}

// Starts an optimistic play/pause request: the button shows `playing` at once.
export function beginPendingPlayback(
  state: SessionState,
  playing: boolean,
  now: number,
): { state: SessionState; seq: number } {
  const seq = state.pendingPlayback ? state.pendingPlayback.seq + 1 : 1;
  return {
    seq,
    state: {
      ...state,
      isPlaying: playing,
      pendingPlayback: { playing, seq, minRevision: state.domainRevision, settledRevision: null, startedAtMs: now },
    },
  };
}

// Settles request `seq` with the engine's answer: failed, or the revision that carries it.
export function resolvePendingPlayback(
  state: SessionState,
  seq: number,
  revision: number | null,
  failed: boolean,
): SessionState {
  const pending = state.pendingPlayback;
  if (!pending || pending.seq !== seq) return state;
  const engineShows = state.simState ? state.simState.playback_state === 2 : null;
  if (failed) {
    return { ...state, pendingPlayback: null, isPlaying: engineShows ?? !pending.playing };
  }
  if (revision !== null && state.domainRevision >= revision) {
    return { ...state, pendingPlayback: null, isPlaying: engineShows ?? state.isPlaying };
  }
  return { ...state, pendingPlayback: { ...pending, settledRevision: revision } };
}

// The session view after the user ended the session. The closed trades, the revision and the
// last session id stay, so only a newer frame is accepted afterwards.
export function resetSessionState(state: SessionState): SessionState {
  return {
    ...state,
    simState: null,
    drawerState: null,
    stagedRiskOrder: null,
    activePointerTicket: null,
    pendingFillRejection: null,
    challenge: null,
    pendingPlayback: null,
    positions: [],
    pendingOrders: [],
    calendarEvents: [],
    protectionProjections: [],
    positionMetrics: [],
    isPlaying: false,
    lastShownPendingFillSeq: 0,
    modificationRefusalCode: 0,
    pipSize: 0,
    headerPnlPercents: NO_PERCENTS,
    activeSymbol: '',
  };
}
