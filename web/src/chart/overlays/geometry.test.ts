import { describe, expect, it } from 'vitest';
import type { ChartBar } from '../layers';
import { planKey } from './keys';
import { activePointerTicket, hitLeg, legLabel, pointerLegsOf } from './legs';
import { connectors, glyphPoints, hitMark, markKind, markLogical, markTooltip, tooltipPosition } from './markers';
import { buildTradeOverlayModel } from './model';
import { layoutPills, pillContent, pillItems } from './pills';
import { deal, frameOf, pending, position } from './testFrames';
import { FutureTimeAxis } from '../futureTimeAxis';
import { fractionalBarIndex, linearFutureAxis, timeAtIndex } from './timeMap';

function axisOf(bars: ChartBar[], tf = 'H1') {
  const axis = new FutureTimeAxis();
  axis.update(bars, tf);
  return axis;
}

const H1 = 3_600_000;
const bar = (time: number): ChartBar => ({ time, open: 1, high: 1, low: 1, close: 1 });

// H1 bars of weekdays only: Monday 2024-01-01 00:00 UTC for `weeks` weeks.
function weekdayBars(weeks: number): ChartBar[] {
  const monday = Date.UTC(2024, 0, 1);
  const out: ChartBar[] = [];
  for (let d = 0; d < weeks * 7; d++) {
    if (d % 7 >= 5) continue;
    for (let h = 0; h < 24; h++) out.push(bar(monday + d * 86_400_000 + h * H1));
  }
  return out;
}

describe('time to bar index', () => {
  const bars = [bar(0), bar(H1), bar(3 * H1)]; // a missing bar at 2h

  it.each([
    ['at a bar', H1, 1],
    ['inside a bar', H1 + H1 / 4, 1.25],
    ['inside a bar before a gap: the share of one timeframe', 2 * H1 - H1 / 2, 1.5],
    ['before the first bar', -H1 / 2, -0.5],
    ['past the newest bar, without a future axis', 5 * H1, 4],
  ])('%s', (_n, t, index) => {
    expect(fractionalBarIndex(bars, H1, t)).toBeCloseTo(index, 9);
  });

  it('past the newest bar the weekly pattern skips the weekend', () => {
    const b = weekdayBars(3);
    const newest = b[b.length - 1].time; // Friday 23:00
    const axis = axisOf(b);
    expect(axis.hasPattern()).toBe(true);
    // Monday 01:30 after the weekend: slots Mon 00:00 and 01:00 lie between, plus half a slot.
    const monday = newest + H1 + 2 * 86_400_000;
    expect(fractionalBarIndex(b, H1, monday + 1.5 * H1, axis)).toBeCloseTo(b.length - 1 + 2.5, 6);
    expect(fractionalBarIndex(b, H1, monday + 1.5 * H1, linearFutureAxis(H1))).toBeCloseTo(b.length - 1 + 50.5, 6);
  });

  it('turns an index back into its time, inside, before and past the bars', () => {
    const b = weekdayBars(3);
    const axis = axisOf(b);
    for (const t of [b[5].time + 600_000, b[0].time - 2 * H1, b[b.length - 1].time + 2 * 86_400_000 + 3.25 * H1]) {
      const i = fractionalBarIndex(b, H1, t, axis)!;
      expect(timeAtIndex(b, H1, i, axis)).toBeCloseTo(t, 0);
    }
  });
});

describe('trade marks', () => {
  const bars = [bar(0), bar(H1), bar(2 * H1)];

  it.each([
    ['inside an older bar: that bar', H1 + 10, 1],
    ['inside the newest bar: the newest bar', 2 * H1 + 10, 2],
    ['past the newest bar: its projected place', 3 * H1 + H1 / 2, 3.5],
    ['before the first bar: projected', -H1, -1],
  ])('x of a mark %s', (_n, t, logical) => {
    expect(markLogical(bars, H1, t, null)).toBeCloseTo(logical, 9);
  });

  it('kinds, glyphs, connectors, hit test and tooltip', () => {
    const f = frameOf({ positions: [position()], deals: [deal(), deal({ ticket: 32, deal_type: 0, profit: -4 })] } as never);
    const marks = buildTradeOverlayModel(f, true).markers;
    expect(marks.map(markKind)).toEqual(['buy', 'sell', 'win', 'buy', 'loss']);
    expect(glyphPoints('sell', 10, 10)).toEqual([
      [15, 15],
      [5, 5],
      [15, 5],
    ]);
    const placed = marks.map((mark, i) => ({ mark, kind: markKind(mark), x: 100 + i * 40, y: 50 }));
    expect(connectors(placed).map((c) => [c.from.x, c.to.x, c.color])).toEqual([
      [140, 180, '#089981'],
      [220, 260, '#f23645'],
    ]);
    expect(hitMark(placed, 147, 53)?.mark.id).toBe('deal-entry-31');
    expect(hitMark(placed, 120, 50)).toBeNull(); // 20 px from both
    expect(markTooltip(marks[0], 5)).toEqual({ heading: '#11 BUY 0.1 @ 1.10000', money: '+$12.50' });
    expect(markTooltip(marks[4], 5)).toEqual({ heading: '#32 BUY 0.3 @ 1.11000', money: '-$4.00' });
    expect(markTooltip({ ...marks[0], money: Number.NaN }, 2).money).toBe('--');
    // Kept 4 px inside the pane.
    expect(tooltipPosition(790, 10, { width: 800, height: 400 }, 40)).toEqual({ left: 566, top: 4 });
  });
});

describe('pointer legs', () => {
  it('reads legs leniently and labels them with their projection', () => {
    const f = frameOf({
      pointer_legs: [[11, true, 1.09], [12, false], ['x', true, 1], [13, false, 1.2]],
      active_pointer_ticket: 11,
      protection_projections: [{ ticket: 11, sl_pips: -12.34, risk_cash: -25, reward_cash: 50, rr_ratio: 2 }],
    } as never);
    const legs = pointerLegsOf(f);
    expect(legs).toEqual([
      { ticket: 11, isSl: true, price: 1.09 },
      { ticket: 13, isSl: false, price: 1.2 },
    ]);
    expect(activePointerTicket(f)).toBe(11);
    expect(activePointerTicket(frameOf({ active_pointer_ticket: -1 } as never))).toBeNull();
    const proj = f.protection_projections![0];
    expect(legLabel(legs[0], proj)).toBe('#11 SL pointer · -12.3p · -$25.00 · R:R 1:2.00');
    expect(legLabel({ ticket: 11, isSl: false }, { ...proj, rr_ratio: null })).toBe('#11 TP pointer · -- · +$50.00');
    expect(legLabel(legs[1], undefined)).toBe('#13 TP pointer');
  });

  it('hits the last leg within 3 px', () => {
    const placed = [
      { id: 'a', y: 100 },
      { id: 'b', y: 102 },
      { id: 'c', y: null },
    ];
    expect(hitLeg(placed, 99)?.id).toBe('b');
    expect(hitLeg(placed, 97)?.id).toBe('a');
    expect(hitLeg(placed, 106)).toBeNull();
  });
});

describe('level pills', () => {
  const frame = frameOf({
    positions: [position({ sl: 1.09, tp: 1.12 })],
    pending_orders: [pending()],
    pointer_legs: [[11, true, 1.085]],
  } as never);

  it('a pointer leg replaces the level pill, unless that leg is held', () => {
    expect(pillItems(frame, null).map((i) => i.id)).toEqual(['entry-11', 'tp-11', 'pointer-11-sl', 'pending-21']);
    expect(pillItems(frame, { ticket: 11, isSl: true }).map((i) => i.id)).toEqual(['entry-11', 'sl-11', 'tp-11', 'pending-21']);
  });

  it('lays out levels 5 px apart at least 22 px apart, inside the pane', () => {
    const items = pillItems(frameOf({ positions: [position({ sl: 1.0995 })] } as never), null);
    const y = (p: number) => (p === 1.1 ? 10 : 15);
    const placed = layoutPills(items, y, 400);
    expect(placed.map((p) => p.item.id)).toEqual(['entry-11', 'sl-11']);
    expect(placed[0].top).toBeGreaterThanOrEqual(4);
    expect(placed[1].top - placed[0].top).toBeGreaterThanOrEqual(26); // the taller pill decides
    expect(placed.every((p) => p.leader)).toBe(true);
  });

  it('pushes pills up from the bottom limit and pins levels below the pane to it', () => {
    const items = pillItems(frame, null);
    const ys: Record<string, number> = { 1.1: 395, 1.12: 396, 1.085: 398, 1.095: 500 };
    const placed = layoutPills(items, (p) => ys[String(p)] ?? null, 400);
    expect(placed.map((p) => p.item.id)).toEqual(['entry-11', 'tp-11', 'pointer-11-sl', 'pending-21']);
    const tops = placed.map((p) => p.top);
    expect(tops[3]).toBe(400 - 26); // the pending pill's lowest place, though its level lies below
    expect(tops[2]).toBe(400 - 26 - 26); // the taller pointer pill keeps 26 px from it
    expect(tops[2] - tops[1]).toBeGreaterThanOrEqual(26);
    expect(tops[1] - tops[0]).toBeGreaterThanOrEqual(26);
    // The off-pane level's leader runs from the pane's bottom edge to its pill.
    expect([placed[3].leader, placed[3].leaderFrom]).toEqual([true, 400]);
    expect(placed[0].leaderFrom).toBe(395);
  });

  it('pins a target above the pane to the top, where it still takes its place among the pills', () => {
    const f = frameOf({ positions: [position({ sl: 1.09, tp: 1.2 })] } as never);
    const ys: Record<string, number> = { 1.1: 200, 1.09: 300, 1.2: -180 };
    const placed = layoutPills(pillItems(f, null), (p) => ys[String(p)] ?? null, 400);
    expect(placed.map((p) => [p.item.id, p.top, p.leader, p.leaderFrom])).toEqual([
      ['tp-11', 4, true, 0],
      ['entry-11', 200 - 13, false, 200],
      ['sl-11', 300 - 11, false, 300],
    ]);
    // A level the scale cannot place (no coordinate) has no pill.
    expect(layoutPills(pillItems(f, null), (p) => (p === 1.2 ? null : ys[String(p)]), 400).map((p) => p.item.id)).toEqual([
      'entry-11',
      'sl-11',
    ]);
  });

  it('writes the pill texts and buttons', () => {
    const f = frameOf({
      positions: [position({ pos_type: 1, volume: 0.5, sl: 1.09, current_profit: -3.456 })],
      pending_orders: [pending({ order_type: 2, kind: 'Limit', volume: 1 })],
      pointer_legs: [[11, false, 1.08]],
      active_pointer_ticket: 11,
      modification_refusal_code: 2,
      protection_projections: [{ ticket: 11, tp_pips: 20, reward_cash: 40, risk_cash: -20, rr_ratio: 2 }],
    } as never);
    const items = pillItems(f, null);
    const byId = (id: string) => pillContent(items.find((i) => i.id === id)!, f, 5);
    const entry = byId('entry-11');
    expect([entry.texts, entry.money?.text, entry.buttons.map((b) => b.aria)]).toEqual([
      ['SELL 0.50'],
      '-$3.46',
      ['Set stop loss for 11', 'Set take profit for 11', 'Close position 11'],
    ]);
    expect(byId('sl-11').buttons.map((b) => b.aria)).toEqual(['Clear stop loss for 11']);
    const pointer = byId('pointer-11-tp');
    expect([pointer.texts, pointer.refused, pointer.figures?.rr, pointer.buttons.map((b) => b.aria)]).toEqual([
      ['#11 TP 1.08000', 'Refused'],
      true,
      'R:R 1:2.00',
      ['Confirm pointer levels for 11', 'Cancel pointer levels for 11'],
    ]);
    expect(byId('pending-21').texts).toEqual(['#21 BUY LMT 1.00']);
    // A staged order on the ticket takes the confirm and cancel buttons away.
    const staged = { ...f, committed_staging: { target_ticket: 11 } } as never;
    expect(pillContent(items.find((i) => i.id === 'pointer-11-tp')!, staged, 5).buttons).toEqual([]);
  });
});

describe('keys', () => {
  const base = {
    repeat: false,
    inTextField: false,
    activePointerTicket: 11 as number | null,
    ordersLocked: false,
    lineDragLive: false,
    pillDragPressed: false,
    mode: 'pan-zoom',
  };

  it.each([
    ['Enter confirms the active pointer ticket', { key: 'Enter' }, { confirmTicket: 11 }],
    ['Enter does nothing while the challenge locks orders', { key: 'Enter', ordersLocked: true }, { confirmTicket: null }],
    ['Enter does nothing on key repeat', { key: 'Enter', repeat: true }, { confirmTicket: null }],
    ['Enter does nothing in a text field', { key: 'Enter', inTextField: true }, { confirmTicket: null }],
    [
      'Escape cancels the active pointer levels and takes the key',
      { key: 'Escape', mode: 'protection-drag' },
      { cancelTicket: 11, clearFlag: true, endProtectionGesture: true, cancelPending: true, preventDefault: true },
    ],
    [
      'Escape without pointer levels leaves the key to others',
      { key: 'Escape', activePointerTicket: null, pillDragPressed: true },
      { cancelTicket: null, cancelPillDrag: true, preventDefault: false },
    ],
  ])('%s', (_n, over, expected) => {
    expect(planKey({ ...base, ...over } as never)).toMatchObject(expected);
  });
});
