import { describe, expect, it } from 'vitest';
import type { DrawingAnchor, DrawingKind } from './document';
import { bodyDrag, type DragCoords, type DragStart, handleDrag } from './drag';

// M1 bars from T0, 10 px apart; 1 price unit = 1000 px.
const T0 = 1_700_000_000_000;
const coords: DragCoords = {
  timeToX: (ms) => ((ms - T0) / 60_000) * 10,
  xToTime: (x) => T0 + (x / 10) * 60_000,
  priceToY: (p) => (2 - p) * 1000,
  yToPrice: (y) => 2 - y / 1000,
  barIndexOf: (ms) => Math.floor((ms - T0) / 60_000),
  barTimeOf: (i) => T0 + i * 60_000,
};
const A = (bar: number, price: number, ms = 0): DrawingAnchor => ({ t_msc: T0 + bar * 60_000 + ms, price });
const px = (a: DrawingAnchor) => ({ x: coords.timeToX(a.t_msc)!, y: coords.priceToY(a.price)! });
const start = (kind: DrawingKind, anchors: DrawingAnchor[], pointerStart = px(anchors[0])): DragStart => ({
  kind,
  anchors,
  startPx: anchors.map(px),
  pointerStart,
});

describe('body drag', () => {
  it('keeps both times to the millisecond on a price-only move within the bars', () => {
    const s = start('trendline', [A(10, 1.1, 123), A(20, 1.2, 456)]);
    const moved = bodyDrag(s, { x: s.pointerStart.x + 3, y: s.pointerStart.y - 50 }, coords);
    expect(moved.map((a) => a.t_msc)).toEqual([T0 + 600_123, T0 + 1_200_456]);
    expect(moved[0].price).toBeCloseTo(1.15, 9);
    expect(moved[1].price).toBeCloseTo(1.25, 9);
  });

  it('moves the times once an anchor leaves its bar', () => {
    const s = start('trendline', [A(10, 1.1), A(20, 1.2)]);
    const moved = bodyDrag(s, { x: s.pointerStart.x + 20, y: s.pointerStart.y }, coords);
    expect(moved.map((a) => coords.barIndexOf(a.t_msc))).toEqual([12, 22]);
  });

  it.each([
    ['free under 10 px', -8, 9, [1, 1]],
    ['horizontal when the x delta is larger', 30, 12, [1, 0]],
    ['vertical when the y delta is larger', 12, -30, [0, 1]],
  ] as const)('with Shift moves %s', (_name, dx, dy, [mx, my]) => {
    const s = start('rectangle', [A(10, 1.1), A(20, 1.2)]);
    const moved = bodyDrag(s, { x: s.pointerStart.x + dx, y: s.pointerStart.y + dy }, coords, true);
    expect(coords.timeToX(moved[0].t_msc)! - s.startPx[0].x).toBeCloseTo(mx * dx, 6);
    expect(coords.priceToY(moved[0].price)! - s.startPx[0].y).toBeCloseTo(my * dy, 6);
  });
});

describe('handle drag', () => {
  it('makes a dragged rectangle corner and its opposite the two anchors', () => {
    const s = start('rectangle', [A(10, 1.2), A(20, 1.1)]);
    // handle 2 is the bottom-right corner; top-left stays
    const r = handleDrag(s, { handleIndex: 2, pointer: A(25, 1.05), pointerPx: px(A(25, 1.05)) }, coords);
    expect(r.anchors).toEqual([A(25, 1.05), A(10, 1.2)]);
  });

  it('moves only the dragged edge of a rectangle', () => {
    const s = start('ellipse', [A(10, 1.1), A(20, 1.2)]);
    const top = handleDrag(s, { handleIndex: 4, pointer: A(15, 1.3), pointerPx: px(A(15, 1.3)) }, coords);
    expect(top.anchors).toEqual([A(10, 1.1), A(20, 1.3)]);
    const left = handleDrag(s, { handleIndex: 7, pointer: A(5, 1.0), pointerPx: px(A(5, 1.0)) }, coords);
    expect(left.anchors).toEqual([A(5, 1.1), A(20, 1.2)]);
  });

  it('keeps a Shift-dragged rectangle corner square on whole bars', () => {
    const s = start('rectangle', [A(10, 1.2), A(20, 1.1)]);
    const pointer = A(26, 1.13, 30_000);
    const r = handleDrag(s, { handleIndex: 2, pointer, pointerPx: px(pointer), shift: true }, coords);
    const [dragged, opposite] = r.anchors;
    const w = Math.abs(coords.timeToX(dragged.t_msc)! - coords.timeToX(opposite.t_msc)!);
    const h = Math.abs(coords.priceToY(dragged.price)! - coords.priceToY(opposite.price)!);
    expect(w).toBeCloseTo(h, 6);
    expect((dragged.t_msc - T0) % 60_000).toBe(0);
  });

  it('constrains a Shift-dragged line end against the other end', () => {
    const s = start('trendline', [A(10, 1.1), A(20, 1.2)]);
    const level = handleDrag(s, { handleIndex: 1, pointer: A(30, 1.101), pointerPx: px(A(30, 1.101)), shift: true }, coords);
    expect(level.anchors[1]).toEqual({ t_msc: A(30, 0).t_msc, price: 1.1 });
    const upright = handleDrag(s, { handleIndex: 1, pointer: A(10, 1.3, 5_000), pointerPx: px(A(10, 1.3, 5_000)), shift: true }, coords);
    expect(upright.anchors[1]).toEqual({ t_msc: A(10, 0).t_msc, price: 1.3 });
  });

  it.each([
    // handle, pointer, expected [time of anchor 0 bar, price 0, bar 1, price 1]
    ['top edge up by 0.1 grows the height by 0.05 above and below', 4, A(15, 1.3), [10, 1.05, 20, 1.25]],
    ['bottom edge down by 0.1 grows it the same way', 6, A(15, 1.0), [10, 1.05, 20, 1.25]],
    ['right edge 4 bars out widens by 2 bars on each side', 5, A(24, 1.0), [8, 1.1, 22, 1.2]],
    ['left edge 3 bars in narrows by 1 whole bar on each side', 7, A(13, 1.0), [11, 1.1, 19, 1.2]],
  ] as const)('with Shift a rectangle edge: %s', (_name, handleIndex, pointer, [b0, p0, b1, p1]) => {
    const s = start('rectangle', [A(10, 1.1), A(20, 1.2)]);
    const r = handleDrag(s, { handleIndex, pointer, pointerPx: px(pointer), shift: true }, coords);
    expect(r.anchors.map((a) => coords.barIndexOf(a.t_msc))).toEqual([b0, b1]);
    expect(r.anchors[0].price).toBeCloseTo(p0, 9);
    expect(r.anchors[1].price).toBeCloseTo(p1, 9);
  });

  it('with Shift holds a channel handle level or upright against the anchor it turns around', () => {
    const anchors = [A(10, 1.1), A(20, 1.15), A(10, 1.2)];
    // Handle 1 turns around anchor 0: nearly level becomes level at anchor 0's price.
    const s1 = start('parallelChannel', anchors, px(anchors[1]));
    const level = handleDrag(s1, { handleIndex: 1, pointer: A(30, 1.101), pointerPx: px(A(30, 1.101)), shift: true }, coords);
    expect(level.anchors[1].price).toBeCloseTo(1.1, 9);
    expect(coords.barIndexOf(level.anchors[1].t_msc)).toBe(30);
    expect(level.anchors[0]).toEqual(anchors[0]);
    // Handle 0 turns around anchor 1: straight above it keeps anchor 1's time; the offset
    // anchor moves along with anchor 0.
    const s0 = start('parallelChannel', anchors, px(anchors[0]));
    const upright = handleDrag(s0, { handleIndex: 0, pointer: A(20, 1.4, 5_000), pointerPx: px(A(20, 1.4, 5_000)), shift: true }, coords);
    expect(upright.anchors[0].t_msc).toBe(anchors[1].t_msc);
    expect(upright.anchors[0].price).toBeCloseTo(1.4, 9);
    expect(upright.anchors[2].t_msc).toBe(upright.anchors[0].t_msc);
    expect(upright.anchors[2].price - upright.anchors[0].price).toBeCloseTo(0.1, 9);
  });

  it('reshapes a channel by its six handles', () => {
    const anchors = [A(10, 1.1), A(20, 1.15), A(10, 1.2)];
    const s = start('parallelChannel', anchors, px(anchors[2]));
    const wider = handleDrag(s, { handleIndex: 4, pointer: A(15, 1.25), pointerPx: { x: s.pointerStart.x + 40, y: s.pointerStart.y - 50 } }, coords);
    expect(wider.anchors[0]).toEqual(anchors[0]);
    expect(wider.anchors[1]).toEqual(anchors[1]);
    expect(wider.anchors[2].t_msc).toBe(anchors[2].t_msc);
    expect(wider.anchors[2].price).toBeCloseTo(1.25, 9);
    const lifted = handleDrag(s, { handleIndex: 5, pointer: A(15, 1.25), pointerPx: { x: s.pointerStart.x + 40, y: s.pointerStart.y - 100 } }, coords);
    expect(lifted.anchors.map((a) => a.price)).toEqual([expect.closeTo(1.2, 9), expect.closeTo(1.25, 9), expect.closeTo(1.3, 9)]);
    expect(lifted.anchors.map((a) => a.t_msc)).toEqual(anchors.map((a) => a.t_msc));
  });

  it('sets a text box wrap width from its handle, never under 100', () => {
    const s = start('text', [A(10, 1.1)]);
    const text = { box: { left: 100, right: 300 }, anchorX: 100, fontSize: 12, wordWrapWidth: 200 };
    expect(handleDrag(s, { handleIndex: 1, pointer: A(0, 0), pointerPx: { x: 352.9, y: 0 } }, coords, text).style).toEqual({ wordWrapWidth: 250 });
    expect(handleDrag(s, { handleIndex: 1, pointer: A(0, 0), pointerPx: { x: 150, y: 0 } }, coords, text).style).toEqual({ wordWrapWidth: 100 });
  });

  it('moves a horizontal line by price only and a vertical line by time only', () => {
    expect(handleDrag(start('horizontal', [A(10, 1.1)]), { handleIndex: 0, pointer: A(40, 1.3), pointerPx: px(A(40, 1.3)) }, coords).anchors).toEqual([A(10, 1.3)]);
    expect(handleDrag(start('vertical', [A(10, 1.1)]), { handleIndex: 0, pointer: A(40, 1.3), pointerPx: px(A(40, 1.3)) }, coords).anchors).toEqual([A(40, 1.1)]);
  });
});
