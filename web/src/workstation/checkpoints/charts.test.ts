import { describe, expect, it } from 'vitest';
import { curveGeometry, fanGeometry, finiteEquities, usableFanPoints, verticalRange } from './charts';
import { challengeRows, dealProgress, drawdownText, insufficientFill, netPercentText, reasonTag, riskSufficient, sharpeHint } from './inspector';

describe('equity curve geometry', () => {
  it('draws two equal values equal to the initial balance flat at mid-height, the baseline on it', () => {
    const g = curveGeometry([1000, 1000], 460, 190, 6, 1000)!;
    expect(g.points).toEqual([
      { x: 6, y: 95 },
      { x: 454, y: 95 },
    ]);
    expect(g.baselineY).toBe(95);
    expect(g.rising).toBe(true);
  });

  it('spreads points evenly, spans the values and the initial balance, and rounds to hundredths', () => {
    expect(curveGeometry([1000, 1100, 1000.1], 100, 100, 4, 950)!.points[2].y).toBe(65.27);
    const g = curveGeometry([1000, 1100, 1050], 100, 100, 4, 900)!;
    expect(g.points.map((p) => p.x)).toEqual([4, 50, 96]);
    expect(g.points.map((p) => p.y)).toEqual([50, 4, 27]);
    expect(g.baselineY).toBe(96);
  });

  it('widens a varying range narrower than 1 % of the initial balance around the values', () => {
    expect(verticalRange([10000, 10010], 10000)).toEqual({ lo: 9955, hi: 10055 });
    // The initial balance stays inside the widened range.
    expect(verticalRange([10080, 10090], 10000)).toEqual({ lo: 10000, hi: 10100 });
    expect(verticalRange([9910, 9920], 10000)).toEqual({ lo: 9900, hi: 10000 });
    expect(verticalRange([10000, 10500], 10000)).toEqual({ lo: 10000, hi: 10500 });
  });

  it('colours by the last value against the first and needs two finite points', () => {
    expect(curveGeometry([1000, 990], 100, 40, 4, 1000)!.rising).toBe(false);
    expect(curveGeometry([1000], 100, 40, 4, 1000)).toBeNull();
    expect(finiteEquities([{ equity: 1 }, { equity: null }, null, { equity: 2 }])).toEqual([1, 2]);
  });
});

describe('Monte Carlo fan', () => {
  const point = (v: number) => ({ p5: v - 20, p25: v - 10, p50: v, p75: v + 10, p95: v + 20, actual: v + 5 });
  it('keeps only complete points and needs two', () => {
    expect(usableFanPoints([point(1), { ...point(2), p25: null }, 'x'])).toHaveLength(1);
    expect(fanGeometry([point(1000)], 460, 210, 6, 1000, 0, 0)).toBeNull();
  });

  it('spans every band and the start balance', () => {
    const g = fanGeometry([point(1000), point(1100)], 100, 100, 5, 900, 1080, 1120)!;
    // Range 900..1120: the start balance sits at the bottom, p95 of the end at the top.
    expect(g.baselineY).toBe(95);
    expect(g.endP95Y).toBe(5);
    expect(g.median.map((p) => p.x)).toEqual([5, 95]);
    expect(g.startBalance).toBe(900);
    expect(fanGeometry([point(1000), point(1100)], 100, 100, 5, null, 1, 1)!.startBalance).toBe(1005);
  });
});

describe('inspector figures', () => {
  it.each([
    [{ closed_deals: 12, min_deals: 30, recommended_deals: 100, confidence: 'insufficient' }, 0.4],
    [{ closed_deals: 50, min_deals: 30, recommended_deals: 100, confidence: 'insufficient' }, 0.5],
    [{ closed_deals: 50, min_deals: 30, recommended_deals: null, confidence: 'insufficient' }, 1],
  ])('insufficient bar of %o', (risk, fill) => expect(insufficientFill(risk)).toBeCloseTo(fill));

  it('reads the deal progress, the Sharpe hint and sufficiency', () => {
    expect(dealProgress({ closed_deals: 50, min_deals: 30, recommended_deals: 100, confidence: 'moderate' })).toEqual({ fill: 0.5, tick: 0.3 });
    expect(sharpeHint({ closed_deals: 1, min_deals: 30, confidence: 'x', sharpe: null, sharpe_min_days: 20 })).toBe('needs 20 trading days');
    expect(sharpeHint({ closed_deals: 1, min_deals: 30, confidence: 'x', sharpe: 1.2, sharpe_min_days: 20 })).toBe('daily P&L, annualized');
    expect(riskSufficient({ closed_deals: 40, min_deals: 30, confidence: 'moderate', monte_carlo: null })).toBe(false);
    expect(riskSufficient({ closed_deals: 40, min_deals: 30, confidence: 'moderate', monte_carlo: {} })).toBe(true);
    expect(drawdownText(12.345)).toBe('\u221212.3%');
  });

  it('words the net percent and the reason tags', () => {
    expect(netPercentText({ net_profit_percent: 1.234 })).toBe('(+1.23%)');
    expect(netPercentText({ net_profit_percent: -0.001 })).toBe('(0.00%)');
    expect(netPercentText({})).toBeNull();
    expect([reasonTag('CHALLENGE_BREACH'), reasonTag('TP'), reasonTag('TakeProfit')]).toEqual(['Challenge breach', 'TP', 'TakeProfit']);
  });

  it('lists a failed practice challenge', () => {
    const rows = challengeRows(
      {
        rule_set_name: 'Two step',
        provenance: '',
        status: 'failed',
        practice: true,
        verdict_rule: 'daily_loss',
        verdict_time_msc: Date.UTC(2024, 2, 4, 13, 5, 9),
        profit_pct: -2.5,
        trading_days: 3,
        closest_daily_loss_pct: 5,
        closest_total_loss_pct: null,
        limits: { profit_target_pct: 10, daily_loss_pct: 5, total_loss_pct: 10, min_trading_days: 4 },
      },
      (ms) => (ms ? 'Mar 4, 2024 13:05:09 UTC' : ''),
    );
    expect(rows).toEqual([
      ['Rule set', 'Two step'],
      ['Status', 'Failed (practice)'],
      ['Breached', 'Daily loss rule at Mar 4, 2024 13:05:09 UTC'],
      ['Profit', '-2.50% of 10% target'],
      ['Trading days', '3 of 4 minimum'],
      ['Closest daily loss', '5.00% of 5% limit'],
      ['Closest total loss', '-'],
    ]);
  });
});
