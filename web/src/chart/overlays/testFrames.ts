// Frames and records for the overlay tests.
import type { StateFrame } from '../../shared/types';

export function frameOf(extra: Partial<StateFrame> & Record<string, unknown> = {}): StateFrame {
  return {
    session_id: 7,
    sim_time_msc: 1_704_800_000_000,
    bid: 1.1,
    ask: 1.1002,
    playback_state: 1,
    speed_multiplier: 1,
    account: { initial_balance: 10000, balance: 10000, equity: 10000, margin: 0, free_margin: 10000, leverage: 100 },
    positions: [],
    deals: [],
    domain_revision: 10,
    ...extra,
  } as StateFrame;
}

export const position = (over: Record<string, unknown> = {}) => ({
  ticket: 11,
  symbol: 'EURUSD',
  pos_type: 0,
  volume: 0.1,
  open_price: 1.1,
  open_time_msc: 1_704_790_000_000,
  sl: null,
  tp: null,
  current_profit: 12.5,
  ...over,
});

export const pending = (over: Record<string, unknown> = {}) => ({
  ticket: 21,
  symbol: 'EURUSD',
  order_type: 3,
  kind: 'Stop',
  volume: 0.2,
  trigger_price: 1.095,
  sl: null,
  tp: null,
  created_time: 0,
  created_time_msc: 0,
  ...over,
});

export const deal = (over: Record<string, unknown> = {}) => ({
  ticket: 31,
  position_ticket: 5,
  symbol: 'EURUSD',
  deal_type: 1,
  volume: 0.3,
  open_price: 1.12,
  close_price: 1.11,
  open_time_msc: 1_704_700_000_000,
  close_time_msc: 1_704_710_000_000,
  profit: 30,
  ...over,
});

