import { describe, expect, it } from 'vitest';
import type { StateFrame } from '../../shared/types';
import { buildTradeOverlayModel, overlayKey, planLines } from './model';
import { deal, frameOf, pending, position } from './testFrames';

describe('the overlay model of a frame', () => {
  const lineIds = (f: StateFrame) => buildTradeOverlayModel(f, true).lines.map((l) => [l.id, l.price, l.color, l.style]);

  it.each([
    ['a buy without levels', [position()], [], [['pos-entry-11', 1.1, '#2962ff', 'solid']]],
    [
      'a sell with stop and target',
      [position({ pos_type: 1, sl: 1.105, tp: 1.09 })],
      [],
      [
        ['pos-entry-11', 1.1, '#f23645', 'solid'],
        ['pos-sl-11', 1.105, '#ff9800', 'solid'],
        ['pos-tp-11', 1.09, '#089981', 'solid'],
      ],
    ],
    ['a position whose stop is 0 has no stop line', [position({ sl: 0, tp: 0 })], [], [['pos-entry-11', 1.1, '#2962ff', 'solid']]],
    [
      'a pending order with a stop: trigger dashed, stop solid',
      [],
      [pending({ sl: 1.1 })],
      [
        ['order-trigger-21', 1.095, '#f59e0b', 'dashed'],
        ['order-sl-21', 1.1, '#ff9800', 'solid'],
      ],
    ],
    // No line at price 0 for an order without a level, however the level is written.
    ['a pending order whose levels are 0 or null', [], [pending({ sl: 0, tp: null })], [['order-trigger-21', 1.095, '#f59e0b', 'dashed']]],
  ])('%s', (_name, positions, pending_orders, lines) => {
    expect(lineIds(frameOf({ positions, pending_orders } as never))).toEqual(lines);
  });

  it('marks positions always and deals only while deal history is shown', () => {
    const f = frameOf({ positions: [position({ pos_type: 1 })], deals: [deal(), deal({ ticket: 32, deal_type: 0, profit: -4 })] } as never);
    const shown = buildTradeOverlayModel(f, true).markers;
    expect(shown.map((m) => [m.id, m.position, m.shape, m.color, m.text, m.price])).toEqual([
      ['pos-entry-marker-11', 'aboveBar', 'arrowDown', '#f23645', '#11', 1.1],
      ['deal-entry-31', 'aboveBar', 'arrowDown', '#f23645', '#31 open', 1.12],
      ['deal-exit-31', 'belowBar', 'circle', '#089981', '#31 close', 1.11],
      ['deal-entry-32', 'belowBar', 'arrowUp', '#2962FF', '#32 open', 1.12],
      ['deal-exit-32', 'aboveBar', 'circle', '#f23645', '#32 close', 1.11],
    ]);
    expect(buildTradeOverlayModel(f, false).markers.map((m) => m.id)).toEqual(['pos-entry-marker-11']);
  });

  it('keys frames by what the overlays show', () => {
    const a = frameOf({ positions: [position()], deals: [deal()] } as never);
    const sameOverlays = frameOf({ positions: [position({ current_profit: 99 })], deals: [deal()], domain_revision: 11 } as never);
    const movedStop = frameOf({ positions: [position({ sl: 1.09 })], deals: [deal()] } as never);
    const newDeal = frameOf({ positions: [position()], deals: [deal(), deal({ ticket: 40 })] } as never);
    expect(overlayKey(sameOverlays, true)).toBe(overlayKey(a, true));
    expect(overlayKey(movedStop, true)).not.toBe(overlayKey(a, true));
    expect(overlayKey(newDeal, true)).not.toBe(overlayKey(a, true));
    // Deals only count while they are shown.
    expect(overlayKey(newDeal, false)).toBe(overlayKey(a, false));
    expect(overlayKey(a, false)).not.toBe(overlayKey(a, true));
  });

  it('plans removals, changes and creations of price lines', () => {
    const old = buildTradeOverlayModel(frameOf({ positions: [position({ sl: 1.09 }), position({ ticket: 12 })] } as never), true).lines;
    const shown = new Map(old.map((l) => [l.id, l]));
    const wanted = buildTradeOverlayModel(frameOf({ positions: [position({ sl: 1.08, tp: 1.2 })] } as never), true).lines;
    const plan = planLines(shown, wanted);
    expect(plan.remove).toEqual(['pos-entry-12']);
    expect(plan.change.map((l) => [l.id, l.price])).toEqual([['pos-sl-11', 1.08]]);
    expect(plan.create.map((l) => l.id)).toEqual(['pos-tp-11']);
  });
});

