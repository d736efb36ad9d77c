import { describe, expect, it } from 'vitest';
import { equity_curve_paths, equity_sparkline_paths, fan_paths, session_strip_bars } from './paths';
import { BrokenStorage, MemoryStorage } from './testing/memoryStorage';
import {
  challenge_badge,
  challenge_rows,
  close_reason_label,
  gate_fill,
  inspector_width_clamp,
  inspector_width_load,
  inspector_width_parse,
  inspector_width_save,
  is_autosave_checkpoint,
  is_checkpoint_changed_error,
  lru_put,
  page_cache_key,
  pick_inspected_path,
  remaining_rows,
  side_label,
  symbol_monogram,
  trade_outcome_filter,
  verdict_rule_label,
} from './views';

describe('labels', () => {
  it.each([
    ['XAUUSD.pro', ['XAU', 'USD'], 'XAUUSD.pro'],
    ['  EURUSD ', ['EUR', 'USD'], 'EURUSD'],
    ['US30', ['US30'], 'US30'],
    ['eurusd', ['eurus'], 'eurusd'],
    ['GER40Cash', ['GER40'], 'GER40Cash'],
    ['   ', ['?'], 'Unknown'],
    [null, ['?'], 'Unknown'],
  ])('symbol_monogram(%j)', (symbol, monogram, label) => {
    expect(symbol_monogram(symbol)).toEqual({ monogram, label });
  });

  it.each([
    [{ session_name: 'autosave_EURUSD' }, true],
    [{ session_name: 'abc', persistent_session_id: 'abc' }, true],
    [{ session_name: '', persistent_session_id: '' }, false],
    [{ session_name: 'my run', persistent_session_id: 'x' }, false],
  ])('is_autosave_checkpoint(%j) is %s', (summary, autosave) => {
    expect(is_autosave_checkpoint(summary)).toBe(autosave);
  });

  it.each([
    ['tp', 'TP'],
    ['Stop_Out', 'STOP_OUT'],
    ['challenge_breach', 'Challenge breach'],
    ['StopLoss', 'StopLoss'],
    ['', ''],
    [3, ''],
  ])('close_reason_label(%j) is %j', (reason, label) => {
    expect(close_reason_label(reason)).toBe(label);
  });

  it('labels sides, rules, tabs and errors', () => {
    expect([side_label('buy'), side_label('sell'), side_label('Short'), side_label(1)]).toEqual(['Buy', 'Sell', 'Short', '']);
    expect([verdict_rule_label('daily_loss'), verdict_rule_label('total_loss'), verdict_rule_label('x')]).toEqual([
      'Daily loss rule',
      'Total loss rule',
      'x',
    ]);
    expect(is_checkpoint_changed_error('checkpoint-changed')).toBe(true);
    expect(is_checkpoint_changed_error(new Error('checkpoint-changed'))).toBe(true);
    expect(is_checkpoint_changed_error({ message: 'checkpoint-changed' })).toBe(true);
    expect(is_checkpoint_changed_error('Checkpoint not found')).toBe(false);
    expect(is_checkpoint_changed_error(null)).toBe(false);
  });

  it('filters trades by outcome and picks the inspected path', () => {
    const rows = [{ net_pnl: 5 }, { net_pnl: -2 }, { net_pnl: 0 }, { net_pnl: Number.NaN }, {}];
    expect(trade_outcome_filter(rows, 'win')).toEqual([{ net_pnl: 5 }]);
    expect(trade_outcome_filter(rows, 'loss')).toEqual([{ net_pnl: -2 }]);
    expect(trade_outcome_filter(rows, 'even')).toHaveLength(3);
    const all = trade_outcome_filter(rows, 'all');
    expect(all).toEqual(rows);
    expect(all).not.toBe(rows);
    const list = [{ file_path: 'a' }, { file_path: 'b' }];
    expect([pick_inspected_path([], 'a'), pick_inspected_path(list, 'b'), pick_inspected_path(list, 'z'), pick_inspected_path(list, null)]).toEqual([
      null,
      'b',
      'a',
      'a',
    ]);
  });
});

describe('challenge views', () => {
  const base = {
    rule_set_name: ' FTMO 2-Step ',
    provenance: 'Velmora',
    status: 'failed',
    practice: false,
    verdict_rule: 'daily_loss',
    verdict_time_msc: Date.UTC(2024, 2, 5, 14, 0, 0),
    profit_pct: -3.2,
    trading_days: 4.7,
    closest_daily_loss_pct: 5,
    closest_total_loss_pct: 6.5,
    limits: { profit_target_pct: 10, min_trading_days: 4, daily_loss_pct: 5, total_loss_pct: 10 },
  };

  it('lists the rows of a failed challenge', () => {
    expect(challenge_rows(base)).toEqual([
      { label: 'Rule set', value: 'FTMO 2-Step · Velmora' },
      { label: 'Status', value: 'Failed' },
      { label: 'Breached', value: 'Daily loss rule at Mar 5, 2024 14:00:00 UTC' },
      { label: 'Profit', value: '-3.20% of 10.00% target' },
      { label: 'Trading days', value: '4 of 4 minimum' },
      { label: 'Closest daily loss', value: '5.00% of 5.00% limit' },
      { label: 'Closest total loss', value: '6.50% of 10.00% limit' },
    ]);
  });

  it.each([
    [{ verdict_rule: null, verdict_time_msc: 0 }, null],
    [{ verdict_rule: 'total_loss', verdict_time_msc: -5 }, 'Total loss rule'],
    [{ verdict_rule: undefined, verdict_time_msc: Date.UTC(2024, 0, 1) }, 'Jan 1, 2024 00:00:00 UTC'],
  ])('the breach row of %j is %j', (verdict, row) => {
    const rows = challenge_rows({ ...base, ...verdict });
    expect(rows.find((r) => r.label === 'Breached')?.value ?? null).toBe(row);
  });

  it('names practice, missing values and other statuses', () => {
    const rows = challenge_rows({ status: 'active', practice: true, rule_set_name: '', provenance: '', profit_pct: Number.NaN, trading_days: -2, limits: null });
    expect(rows).toEqual([
      { label: 'Rule set', value: '-' },
      { label: 'Status', value: 'In progress (practice)' },
      { label: 'Profit', value: '- of - target' },
      { label: 'Trading days', value: '0 of - minimum' },
      { label: 'Closest daily loss', value: '- of - limit' },
      { label: 'Closest total loss', value: '- of - limit' },
    ]);
    expect(challenge_rows({ ...base, status: 'pending' })[1].value).toBe('pending');
    expect(challenge_rows(null)).toEqual([]);
    expect([
      challenge_badge(null),
      challenge_badge({ status: 'failed', practice: true }),
      challenge_badge({ status: 'active' }),
      challenge_badge({ status: 'passed' }),
      challenge_badge({ status: 'failed' }),
      challenge_badge({ status: 'x' }),
    ]).toEqual([
      null,
      { label: 'Practice', tone: 'practice' },
      { label: 'Active', tone: 'active' },
      { label: 'Passed', tone: 'pass' },
      { label: 'Failed', tone: 'fail' },
      null,
    ]);
  });
});

describe('caches and sizes', () => {
  it('keys pages by path and stamp', () => {
    expect(page_cache_key('a.json', 42)).toBe('a.json|42');
    expect(page_cache_key(null, Number.NaN)).toBe('|0');
    expect(page_cache_key('a', 18446744073709551615n)).toBe('a|18446744073709551615');
  });

  it.each([
    [[['a', 1], ['b', 2], ['c', 3]], 'a', 9, 8, [['b', 2], ['c', 3], ['a', 9]]],
    [[['a', 1], ['b', 2], ['c', 3]], 'd', 4, 3, [['b', 2], ['c', 3], ['d', 4]]],
    [[['a', 1], ['b', 2]], 'c', 3, 2.9, [['b', 2], ['c', 3]]],
    [[['a', 1]], 'b', 2, 0, []],
    [[['a', 1]], 'b', 2, Number.NaN, []],
  ] as const)('lru_put into %j of %s = %d with limit %d', (entries, key, value, limit, out) => {
    const before = new Map<string, number>(entries.map(([k, v]) => [k, v]));
    const after = lru_put(before, key, value, limit);
    expect([...after]).toEqual(out);
    expect(after).not.toBe(before);
    expect(before.size).toBe(entries.length);
  });

  it.each([
    [10, 4, 6],
    [4, 10, 0],
    [10.9, 3.2, 7],
    [-5, -9, 0],
    [Number.NaN, 1, 0],
  ])('remaining_rows(%d, %d) is %d', (total, loaded, rest) => {
    expect(remaining_rows(total, loaded)).toBe(rest);
  });

  it.each([
    [500, 1920, 500],
    [1000, 1920, 640],
    [100, 1920, 420],
    [Number.NaN, 1920, 500],
    [600, 900, 460],
    [600, 700, 260],
    [600, Number.NaN, -440],
  ])('inspector_width_clamp(%d, %d) is %d', (width, viewport, out) => {
    expect(inspector_width_clamp(width, viewport)).toBe(out);
  });

  it('parses, loads and saves the inspector width through guarded storage', () => {
    expect(['', '  ', '419', '641', 'abc', null, '560'].map(inspector_width_parse)).toEqual([500, 500, 500, 500, 500, 500, 560]);
    const storage = new MemoryStorage({ zelk_cfg_checkpoint_inspector_w: '600' });
    expect(inspector_width_load(storage)).toBe(600);
    inspector_width_save(storage, 9000);
    expect(storage.getItem('zelk_cfg_checkpoint_inspector_w')).toBe('640');
    inspector_width_save(storage, Number.NaN);
    expect(storage.getItem('zelk_cfg_checkpoint_inspector_w')).toBe('640');
    const broken = new BrokenStorage();
    expect(inspector_width_load(broken)).toBe(500);
    expect(() => inspector_width_save(broken, 450)).not.toThrow();
  });

  it.each([
    [5, 0, 10, { gated: false, fillPercent: 0, tickPercent: 0 }],
    [5, 20, 50, { gated: true, fillPercent: 25, tickPercent: 0 }],
    [30, 20, 0, { gated: false, fillPercent: 100, tickPercent: 0 }],
    [30, 20, 50, { gated: false, fillPercent: 60, tickPercent: 40 }],
    [80, 20, 50, { gated: false, fillPercent: 100, tickPercent: 40 }],
    [-3, 20, 50, { gated: true, fillPercent: 0, tickPercent: 0 }],
    [30, 20, Number.NaN, { gated: false, fillPercent: 100, tickPercent: 0 }],
  ])('gate_fill(%d, %d, %d)', (value, gate, target, out) => {
    expect(gate_fill(value, gate, target)).toEqual(out);
  });
});

describe('SVG paths', () => {
  it('draws an equity curve with its area, end and baseline', () => {
    const curve = equity_curve_paths([{ equity: 100 }, { equity: 110 }, { equity: Number.NaN }, { equity: 90 }], 200, 100, 10, 100);
    expect(curve).toEqual({
      hasCurve: true,
      linePath: 'M10.00 50.00 L100.00 10.00 L190.00 90.00',
      areaPath: 'M10.00 50.00 L100.00 10.00 L190.00 90.00 L190.00 90.00 L10.00 90.00 Z',
      end: { x: 190, y: 90 },
      startBalance: 100,
      first: 100,
      last: 90,
      min: 90,
      max: 110,
      count: 3,
      baselineY: 50,
      minY: 90,
      maxY: 10,
    });
  });

  it('keeps a start balance below two equal values at the bottom of the range', () => {
    const curve = equity_curve_paths([{ equity: 100 }, { equity: 100 }], 100, 50, 0, 90)!;
    expect(curve.baselineY).toBe(50);
    expect(curve.linePath).toBe('M0.00 0.00 L100.00 0.00');
  });

  it('centres a minimum range on the values and widens it to the start balance', () => {
    // Values 1000..1002 with a minimum range of 100: 951..1051, widened to the start at 940.
    const curve = equity_curve_paths([{ equity: 1000 }, { equity: 1002 }], 100, 111, 0, 940, 100)!;
    expect(curve.baselineY).toBe(111);
    expect(curve.linePath).toBe('M0.00 51.00 L100.00 49.00');
  });

  it('gives no curve for fewer than two values and nothing for a bad size', () => {
    expect(equity_curve_paths([{ equity: 5 }], 100, 50, 0, Number.NaN)).toMatchObject({ hasCurve: false, linePath: '', count: 1, startBalance: 0, baselineY: null, end: null });
    expect(equity_curve_paths([], 100, 50, 0, 10)).toMatchObject({ hasCurve: false, baselineY: 25 });
    expect(equity_curve_paths([{ equity: 1 }, { equity: 2 }], 0, 50, 0, 0)).toBeNull();
    expect(equity_curve_paths([{ equity: 1 }, { equity: 2 }], 100, 50, 25, 0)).toBeNull();
  });

  it('draws a sparkline only with a positive range', () => {
    expect(equity_sparkline_paths([{ equity: 2 }, { equity: 2 }], 10, 10, 0)).toBeNull();
    expect(equity_sparkline_paths([{ equity: 1 }, { equity: 3 }], 10, 10, 1)).toEqual({
      linePath: 'M1.00 9.00 L9.00 1.00',
      areaPath: 'M1.00 9.00 L9.00 1.00 L9.00 9.00 L1.00 9.00 Z',
      end: { x: 9, y: 1 },
      first: 1,
      last: 3,
      count: 2,
    });
  });

  it('draws the Monte Carlo fan with bands running forward and back', () => {
    const rows = [
      { p5: 90, p25: 95, p50: 100, p75: 105, p95: 110, actual: 100 },
      { p5: 80, p25: 90, p50: 100, p75: 110, p95: 120, actual: 115 },
      { p5: 1, p25: 2, p50: Number.NaN, p75: 4, p95: 5, actual: 6 },
    ];
    const fan = fan_paths(rows, 100, 40, 0, 100)!;
    expect(fan).toMatchObject({
      hasFan: true,
      medianPath: 'M0.00 20.00 L100.00 20.00',
      actualPath: 'M0.00 20.00 L100.00 5.00',
      outerBandPath: 'M0.00 10.00 L100.00 0.00 L100.00 40.00 L0.00 30.00 Z',
      innerBandPath: 'M0.00 15.00 L100.00 10.00 L100.00 30.00 L0.00 25.00 Z',
      end: { x: 100, y: 5 },
      baselineY: 20,
      first: 100,
      last: 115,
      min: 80,
      max: 120,
      count: 2,
      endP5: 80,
      endP95: 120,
    });
    expect(fan_paths(rows.slice(2), 100, 40, 0, Number.NaN)).toMatchObject({ hasFan: false, baselineY: null, count: 0, min: null });
  });

  it('builds the session strip oldest first, scaled to the largest result', () => {
    const bars = session_strip_bars(
      [
        { file_path: 'c', session_name: 'C', symbol: 'EURUSD', net_profit: -50, saved_wall_msc: 3 },
        { file_path: 'a', net_profit: 200, saved_wall_msc: 1 },
        { file_path: 'b', session_name: 7, net_profit: 0, saved_wall_msc: 2 },
        { file_path: '', net_profit: 1e9, saved_wall_msc: 9 },
        { file_path: 'z', net_profit: 1, saved_wall_msc: 0, saved_time_msc: 5 },
        { file_path: 'y', net_profit: 'x', saved_wall_msc: 0, saved_time_msc: 5 },
      ],
      'b',
      4,
    );
    expect(bars.map((b) => [b.path, b.name, b.symbol, b.direction, b.heightPx, b.isInspected])).toEqual([
      ['y', 'y', '', 'flat', 1, false],
      ['a', 'a', '', 'up', 17, false],
      ['b', 'b', '', 'flat', 1, true],
      ['c', 'C', 'EURUSD', 'down', 4, false],
    ]);
    expect(session_strip_bars([{ file_path: 'a', net_profit: 5 }], null, 0)).toEqual([]);
    expect(session_strip_bars([{ file_path: 'a', net_profit: 0 }], null)[0].heightPx).toBe(1);
  });
});
