import { describe, expect, it } from 'vitest';
import { type PaneCoords, placePosition, positionDrag, positionHit, positionLabels, positionPixels, positionStats } from './positions';
import { positionPane as pane, T0 } from './testing';

describe('position tools', () => {
  it('places a long position with the stop 12 % and the target 24 % of the span away', () => {
    const a = placePosition('long', T0 + 600_000, 1.105, pane, 5);
    expect(a[1].price).toBeCloseTo(1.1074, 9);
    expect(a[2].price).toBeCloseTo(1.1038, 9);
    // 25 % of 1000 px is capped at 160 px = 16 minutes
    expect(a[1].t_msc).toBe(T0 + 600_000 + 16 * 60_000);
    expect(a[2].t_msc).toBe(a[1].t_msc);
    expect(positionStats('long', a, 0.0001).ratio).toBeCloseTo(2, 9);
  });

  it('places a short position mirrored, and falls back without a pane', () => {
    const a = placePosition('short', T0, 1.105, pane, 5);
    expect(a[1].price).toBeLessThan(1.105);
    expect(a[2].price).toBeGreaterThan(1.105);
    const blind: PaneCoords = { width: null, height: null, timeToX: () => null, xToTime: () => null, priceToY: () => null, yToPrice: () => null };
    const b = placePosition('long', T0, 2, blind, 5);
    expect(b[1].t_msc).toBe(T0 + 3_600_000);
    expect(b[2].price).toBeCloseTo(1.98, 9);
  });

  // The prices stand as they are; only the distance from the entry carries a sign.
  it.each([
    ['long, in pips', 'long', [1.1, 1.102, 1.099], 0.0001, 5, ['Target 1.10200 · +20.0p', 'Stop 1.09900 · -10.0p', 'R:R 2.00']],
    ['long, in percent without a pip size', 'long', [1.1, 1.102, 1.099], 0, 5, ['Target 1.10200 · +0.18%', 'Stop 1.09900 · -0.09%', 'R:R 2.00']],
    ['short, in pips', 'short', [1.1, 1.097, 1.101], 0.0001, 5, ['Target 1.09700 · -30.0p', 'Stop 1.10100 · +10.0p', 'R:R 3.00']],
    ['a target on the entry, zero distance', 'long', [150, 150, 149], 0.01, 3, ['Target 150.000 · +0.0p', 'Stop 149.000 · -100.0p', 'R:R 0.00']],
    ['prices below zero keep their own minus', 'long', [-2, -1.5, -3], 0.01, 2, ['Target -1.50 · +50.0p', 'Stop -3.00 · -100.0p', 'R:R 0.50']],
  ] as const)('labels %s', (_name, side, [entry, target, stop], pip, digits, [t, s, r]) => {
    const a = [
      { t_msc: T0, price: entry },
      { t_msc: T0 + 1, price: target },
      { t_msc: T0 + 1, price: stop },
    ];
    expect(positionLabels(positionStats(side, a, pip), digits)).toEqual({ target: t, stop: s, ratio: r });
  });

  const long = [
    { t_msc: T0 + 600_000, price: 1.105 },
    { t_msc: T0 + 1_200_000, price: 1.107 },
    { t_msc: T0 + 1_200_000, price: 1.104 },
  ];
  const start = (pointer: { x: number; y: number }) => ({
    side: 'long' as const,
    anchors: long,
    startPx: long.map((a) => ({ x: pane.timeToX(a.t_msc)!, y: pane.priceToY(a.price)! })),
    pointerStart: pointer,
    digits: 5,
  });

  it('keeps a dragged stop one price step below the entry', () => {
    const out = positionDrag(start({ x: 0, y: 0 }), { hit: 'handle', handleIndex: 2 }, { x: 0, y: 0 }, { t_msc: T0, price: 1.106 }, pane);
    expect(out[2].price).toBeCloseTo(1.10499, 9);
  });

  it('refuses a body move that would break the order, and moves a sound one', () => {
    // A sound move goes through; one that lands the target below the entry is refused whole.
    const s = start({ x: 150, y: 300 });
    const moved = positionDrag(s, { hit: 'body' }, { x: 160, y: 240 }, { t_msc: 0, price: 0 }, pane);
    expect(moved[0].price).toBeCloseTo(1.106, 9);
    const flipped: PaneCoords = { ...pane, yToPrice: (y) => (y > 200 ? 1.2 : 1.0) };
    expect(positionDrag(s, { hit: 'body' }, { x: 160, y: 240 }, { t_msc: 0, price: 0 }, flipped)).toEqual(long);
  });

  it('stops the right edge 16 px right of the entry', () => {
    const out = positionDrag(start({ x: 0, y: 0 }), { hit: 'handle', handleIndex: 3 }, { x: 0, y: 0 }, { t_msc: T0, price: 1.105 }, pane);
    expect(out[1].t_msc).toBe(T0 + 600_000 + 96_000);
    expect(out[2].t_msc).toBe(out[1].t_msc);
  });

  it('hits handles within 7 px, then the zones', () => {
    const px = positionPixels(long, pane)!;
    expect(positionHit(px, { x: px.x0 + 2, y: px.entry + 2 })).toEqual({ hit: 'handle', handleIndex: 0 });
    expect(positionHit(px, { x: px.x0 + 30, y: (px.entry + px.target) / 2 })).toEqual({ hit: 'body' });
    expect(positionHit(px, { x: px.x1 + 20, y: px.entry })).toBeNull();
  });
});
