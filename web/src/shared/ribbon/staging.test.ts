import { describe, expect, it } from 'vitest';
import type { PositionRow, StagedRiskOrder } from '../session';
import type { ChallengeState, ProtectionProjection, SimWireState } from '../types';
import {
  can_confirm,
  lots_text,
  overlay_flags,
  overlay_model,
  overlay_title,
  parse_price_edit,
  ratio_view,
  risk_text,
  snap_target,
  target_text,
  verdict_view,
} from './staging';

const sim = { bid: 1.0998, ask: 1.1, digits: 5 } as SimWireState;
const staged = (change: Partial<StagedRiskOrder> = {}): StagedRiskOrder => ({
  ticket: 7,
  type: 'BUY',
  mode: 'LOTS',
  sizingVal: 0.5,
  slPrice: 1.098,
  calculatedLots: 0.5,
  actualRiskCash: 100,
  actualRiskPct: 1,
  status: 'READY',
  targetTicket: 0,
  tpPrice: 1.104,
  rewardCash: 200,
  rrRatio: 2,
  pendingKind: null,
  triggerPrice: 0,
  ...change,
});
const projection = (change: Partial<ProtectionProjection> = {}): ProtectionProjection => ({
  ticket: 42,
  entry_price: 1.1,
  sl_price: 1.101,
  tp_price: null,
  risk_cash: 12.5,
  risk_pct: 0.125,
  reward_cash: 0,
  rr_ratio: null,
  ...change,
});
const position: PositionRow = { ticket: 42, open_time_msc: 1, open_price: 1.1, current_pnl: 3, sl: 0, tp: 0, volume: 0.3, pos_type: 1 };

const sources = (change: Record<string, unknown> = {}) => ({
  stagedRiskOrder: null,
  protectionProjections: [],
  activePointerTicket: null,
  positions: [],
  simState: sim,
  ...change,
});

describe('staging overlay model', () => {
  it('is absent without a staged order or a projected pointer ticket', () => {
    expect(overlay_model(sources())).toBeNull();
    expect(overlay_model(sources({ activePointerTicket: 42, protectionProjections: [projection({ ticket: 41 })] }))).toBeNull();
  });

  it('shows a staged market buy with its texts', () => {
    const m = overlay_model(sources({ stagedRiskOrder: staged() }))!;
    expect(m.reference).toBe(1.1);
    expect([overlay_title(m), lots_text(m), risk_text(m), target_text(m), ratio_view(m)]).toEqual([
      'BUY 0.50',
      'Lots: 0.50',
      'Risk @ SL: -$100.00 (-1.00%)',
      'Target @ TP: +$200.00',
      { text: '2.00R', tone: 'success' },
    ]);
  });

  it('shows a pending sell stop sized by percent, referenced to its trigger', () => {
    const m = overlay_model(
      sources({ stagedRiskOrder: staged({ type: 'SELL', mode: 'PERCENT', sizingVal: 1.5, pendingKind: 'Stop', triggerPrice: 1.095, slPrice: 0, tpPrice: null }) }),
    )!;
    expect([overlay_title(m), risk_text(m), target_text(m), ratio_view(m).text, m.reference]).toEqual([
      'SELL STOP 1.50',
      'Risk: Open (No SL)',
      'Target: Open (No TP)',
      '-- R',
      1.095,
    ]);
  });

  it('marks a minimum-lot violation and refuses to confirm it', () => {
    const order = staged({ status: 'MIN_LOT_VIOLATION', rrRatio: 1.2 });
    const m = overlay_model(sources({ stagedRiskOrder: order }))!;
    expect([lots_text(m), overlay_flags(m), ratio_view(m).tone]).toEqual(['Lots: --', ['[MIN LOT VIOLATION]'], 'amber']);
    expect(can_confirm(order)).toBe(false);
    expect(can_confirm(staged({ calculatedLots: 0 }))).toBe(false);
    expect(can_confirm(staged())).toBe(true);
    expect(overlay_flags(overlay_model(sources({ stagedRiskOrder: staged({ status: 'MARGIN_CAPPED' }) }))!)).toEqual(['[MARGIN CAPPED]']);
  });

  it.each([
    [12.5, 0.125, 'Locked Profit @ SL: +$12.50 (+0.13%)'],
    [0.0004, 0, 'Breakeven @ SL: $0.00 (0.00%)'],
    [-30, -0.3, 'Risk @ SL: -$30.00 (-0.30%)'],
  ])('modification risk of %s', (cash, pct, text) => {
    const m = overlay_model(
      sources({ activePointerTicket: 42, protectionProjections: [projection({ risk_cash: cash, risk_pct: pct })], positions: [position] }),
    )!;
    expect([m.mode, overlay_title(m), m.side, m.lots, m.reference, risk_text(m)]).toEqual(['modification', 'MOD #42', 'SELL', 0.3, 1.1, text]);
  });

  it('a modification row without its position uses the market and 0.1 lots', () => {
    const m = overlay_model(sources({ activePointerTicket: 42, protectionProjections: [projection({ rr_ratio: 0.5, tp_price: 1.09 })] }))!;
    expect([m.lots, m.reference, ratio_view(m)]).toEqual([0.1, 1.0998, { text: '0.50R', tone: 'loss' }]);
  });

  it('counts bid and ask as 1 and 5 digits without a session', () => {
    const m = overlay_model(sources({ simState: null, stagedRiskOrder: staged() }))!;
    expect([m.reference, m.digits]).toEqual([1, 5]);
  });
});

describe('snap targets', () => {
  it.each([
    ['BUY', 1.1, 1.098, 2, 1.104],
    ['BUY', 1.1, 1.098, 1.5, 1.103],
    ['SELL', 1.1, 1.102, 3, 1.094],
    ['BUY', 1.1, 0, 2, null],
    ['BUY', 1.1, 1.1, 2, null],
  ] as const)('%s at %s with stop %s and %sR', (side, ref, stop, r, target) => {
    expect(snap_target(side, ref, stop, r, 5)).toBe(target);
  });
});

it('commits price edits by the field rules', () => {
  expect([parse_price_edit('1.2', false), parse_price_edit('0', false), parse_price_edit('0', true), parse_price_edit('x', true), parse_price_edit(' ', true), parse_price_edit('-1', true)]).toEqual([
    1.2,
    null,
    0,
    null,
    null,
    null,
  ]);
});

describe('verdict banner', () => {
  const challenge = (change: Record<string, unknown>) =>
    ({ rule_set_name: 'Trailing Drawdown 100K', status: 'failed', practice: false, prev_open_positions: 0, ...change }) as unknown as ChallengeState;
  const verdict = { rule: 'daily_loss', sim_time_msc: Date.parse('2024-01-10T13:05:09Z'), equity: 96950.5, floor: 97000 };

  it.each([
    [{ status: 'active' }, null],
    [
      { practice: true, status: 'passed' },
      { kind: 'practice', text: 'The challenge passed. Playing on as practice is unscored, and the original verdict stands.' },
    ],
    [{ status: 'passed' }, { kind: 'passed', headline: 'Challenge passed — Trailing Drawdown 100K', detail: 'The challenge passed.' }],
    [
      { status: 'passed', verdict: { ...verdict, rule: null, equity: 108000 } },
      {
        kind: 'passed',
        headline: 'Challenge passed — Trailing Drawdown 100K',
        detail: 'The challenge passed at Jan 10, 2024 13:05:09 UTC, with equity at $108,000.00 against a floor of $97,000.00.',
      },
    ],
    [{}, { kind: 'failed', headline: 'Challenge failed — Trailing Drawdown 100K', detail: 'The challenge ended in a failed verdict.' }],
    [
      { verdict, prev_open_positions: 2 },
      {
        kind: 'failed',
        headline: 'Challenge failed — Trailing Drawdown 100K',
        detail:
          'The daily loss rule was breached at Jan 10, 2024 13:05:09 UTC: equity was $96,950.50 against a floor of $97,000.00. Positions still open cannot be closed until you continue as practice.',
      },
    ],
    [{ verdict: { ...verdict, rule: 'odd' } }, expect.objectContaining({ detail: expect.stringMatching(/^The challenge rule was breached at /) })],
  ])('%o', (change, view) => {
    expect(verdict_view(challenge(change))).toEqual(view);
  });
});
