// The JSON records the pages receive from the native side, as far as the web layer reads them.
// Fields are typed as the native writer sends them; readers still check values that come from
// outside before doing arithmetic with them.

export interface VirtualAccount {
  initial_balance: number;
  balance: number;
  equity: number;
  margin: number;
  free_margin: number;
  leverage: number;
  floating_pnl?: number;
  total_pnl?: number;
  commission_paid?: number;
  swap_paid?: number;
}

export interface VirtualPosition {
  ticket: number;
  symbol: string;
  pos_type: number; // 0 buy, 1 sell
  volume: number;
  open_price: number;
  open_time?: number;
  open_time_msc: number;
  sl: number | null;
  tp: number | null;
  current_profit: number;
  swap?: number;
}

export interface VirtualPendingOrder {
  ticket: number;
  symbol: string;
  order_type: number;
  kind: string; // "Stop" | "Limit"
  volume: number;
  trigger_price: number;
  sl: number | null;
  tp: number | null;
  created_time: number;
  created_time_msc: number;
}

export interface VirtualDeal {
  ticket: number;
  position_ticket: number;
  symbol: string;
  deal_type: number;
  volume: number;
  open_price: number;
  close_price: number;
  open_time?: number;
  close_time?: number;
  open_time_msc: number;
  close_time_msc: number;
  profit: number;
  commission?: number;
  swap?: number;
  close_reason?: string;
}

export interface CommittedStagingSnapshot {
  intent_id: number;
  order_type: number;
  sizing_mode: string;
  sizing_val: number;
  sl_price: number;
  calculated_lots: number;
  actual_risk_cash: number;
  actual_risk_pct: number;
  target_ticket?: number;
  tp_price?: number;
  reward_cash?: number;
  rr_ratio?: number;
  pending_kind?: string | null;
  trigger_price?: number;
  is_margin_capped?: boolean;
  is_min_lot_violation?: boolean;
}

export interface ProtectionProjection {
  ticket: number;
  entry_price: number;
  sl_price: number | null;
  tp_price: number | null;
  risk_cash: number;
  risk_pct: number;
  reward_cash: number;
  rr_ratio: number | null;
  sl_pips?: number | null;
  tp_pips?: number | null;
}

export interface PendingFillRejection {
  ticket: number;
  reason: string | number;
  trigger_price: number;
  seq: number;
}

export interface PerformanceStats {
  total_trades: number;
  winning_trades: number;
  losing_trades: number;
  win_rate_percent: number;
  gross_profit: number;
  gross_loss: number;
  net_profit: number;
  profit_factor: number;
  max_drawdown_cash: number;
  max_drawdown_percent: number;
  avg_win: number;
  avg_loss: number;
  expectancy: number;
  total_pnl_percent?: number;
  net_profit_percent?: number;
  floating_pnl_percent?: number;
}

export interface ChallengeLimits {
  profit_target_pct: number;
  daily_loss_pct: number;
  total_loss_pct: number;
  min_trading_days: number;
  pass_requires_flat: boolean;
}

export interface ChallengeVerdict {
  rule: string | null;
  sim_time_msc: number;
  equity: number;
  floor: number;
}

export interface ChallengeState {
  rule_set_id: string;
  rule_set_name: string;
  provenance: string;
  limits: ChallengeLimits;
  status: string; // "active" | "passed" | "failed"
  practice: boolean;
  trading_days: number;
  profit_pct: number;
  closest_daily_loss_pct: number;
  closest_total_loss_pct: number;
  verdict?: ChallengeVerdict | null;
  // The Workstation's summaries carry the breach directly.
  verdict_rule?: string | null;
  verdict_time_msc?: number | null;
  [member: string]: unknown;
}

export interface StateFrame {
  session_id: number;
  timeline_id?: number;
  sim_time_msc: number;
  bid: number;
  ask: number;
  playback_state: number;
  speed_multiplier: number;
  account: VirtualAccount;
  positions: VirtualPosition[];
  deals: VirtualDeal[];
  committed_staging?: CommittedStagingSnapshot | null;
  modification_refusal_code?: number;
  domain_revision: number;
  pending_orders?: VirtualPendingOrder[];
  performance_stats?: PerformanceStats | null;
  protection_projections?: ProtectionProjection[];
  position_metrics?: ProtectionProjection[];
  active_pointer_ticket?: number;
  pending_fill_rejection?: PendingFillRejection | null;
  persistent_session_id?: string;
  symbol?: string;
  digits?: number;
  pip_size?: number;
  challenge?: ChallengeState | null;
  deal_net_pnl?: number[];
  [member: string]: unknown;
}

// The terminal's state record (`get_sim_state`), and the form the store keeps of a frame.
export interface SimWireState {
  session_id: number;
  sim_time_msc: number;
  bid: number;
  ask: number;
  balance: number;
  equity: number;
  margin: number;
  free_margin: number;
  floating_pnl: number;
  total_pnl: number;
  target_risk_cash: number;
  staging_status: number;
  wire_version: number;
  playback_state: number;
  speed: number;
  digits: number;
  open_positions: number;
  day_of_week: number;
  hour: number;
  minute: number;
  second: number;
}

export type IntentOutcome =
  | { Accepted: { ticket: number; execution_price: number } }
  | { Staged: { intent_id: number; proposed_price: number; calculated_lots: number } }
  | { Rejected: { reason: string } }
  | { Failed: { error_code: number; message: string } };

export interface SimIntentResult {
  engine_intent_seq: number;
  client_request_id: number;
  origin: string;
  session_id: number;
  resulting_revision: number;
  outcome: IntentOutcome;
}

export interface ChartCalendarEvent {
  time_msc: number;
  impact: number;
  color_rgba?: number;
  currency: string;
  name: string;
  actual?: string | null;
  forecast?: string | null;
  previous?: string | null;
  label?: string;
  released?: boolean;
}

// "sim://launch-progress", with the 64-bit request id as exact decimal text.
export interface LaunchProgress {
  request_id: string;
  target: string;
  phase: string;
  detail: string;
}

export interface CheckpointSummary {
  file_path: string;
  session_name?: string;
  symbol?: string;
  net_profit?: number;
  saved_wall_msc?: number;
  saved_time_msc?: number;
  persistent_session_id?: string;
  equity_curve?: { equity: number }[];
  initial_balance?: number;
  [member: string]: unknown;
}
