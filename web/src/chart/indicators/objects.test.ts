import { describe, expect, it } from 'vitest';
import { extendSegment, makeX, modeSlot, paintObjects } from './objects';
import type { Painter } from './paint';

const painter: Painter = { x: (t) => t / 10, y: (v) => 100 - v, width: 300, height: 100, barSpacing: 6 };

function recorder() {
  const ops: string[] = [];
  const ctx = new Proxy(
    {},
    {
      get: (_t, name: string) => (...args: unknown[]) => ops.push(`${name}(${args.map((a) => (typeof a === 'number' ? Math.round(a * 100) / 100 : JSON.stringify(a))).join(',')})`),
      set: (_t, name: string, value) => {
        ops.push(`${name}=${value}`);
        return true;
      },
    },
  ) as unknown as CanvasRenderingContext2D;
  return { ops, ctx };
}

describe('drawing objects', () => {
  it('takes the most frequent gap as the slot, the smaller on a tie', () => {
    expect(modeSlot([0, 60, 120, 300, 360])).toBe(60);
    expect(modeSlot([0, 60, 180])).toBe(60);
    expect(modeSlot([5])).toBeNull();
  });

  it('places bar times, bar indices and future places', () => {
    const times = [100, 160, 220, 400];
    const x = makeX(times, painter, 6);
    expect(x(160, 'bar_time')).toBe(16);
    // Between bars: the bar before.
    expect(x(200, 'bar_time')).toBe(16);
    expect(x(50, 'bar_time')).toBeNull();
    // Two slots of 60 right of the newest bar.
    expect(x(520, 'bar_time')).toBe(40 + 12);
    expect(x(2, undefined)).toBe(22);
    expect(x(5, 'bar_index')).toBe(40 + 12);
    expect(x(-1, undefined)).toBeNull();
    expect(makeX([100], painter, 6)(200, 'bar_time')).toBeNull();
  });

  it.each([
    ['none', [{ x: 20, y: 20 }, { x: 10, y: 10 }]],
    ['right', [{ x: 10, y: 10 }, { x: 300, y: 300 }]],
    ['left', [{ x: 0, y: 0 }, { x: 20, y: 20 }]],
    ['both', [{ x: 0, y: 0 }, { x: 300, y: 300 }]],
  ])('extends a line %s', (extend, expected) => {
    expect(extendSegment({ x: 20, y: 20 }, { x: 10, y: 10 }, extend, 300, 100)).toEqual(expected);
  });

  it('spans a vertical line with any extension over the pane height', () => {
    expect(extendSegment({ x: 5, y: 40 }, { x: 5, y: 60 }, 'right', 300, 100)).toEqual([{ x: 5, y: 0 }, { x: 5, y: 100 }]);
  });

  it('paints lines with dashes and arrow heads, boxes and line fills', () => {
    const { ops, ctx } = recorder();
    paintObjects(
      {
        lines: [
          { x1: 0, y1: 10, x2: 1, y2: 20, style: 'dashed', color: 'red', width: 2 },
          { x1: 0, y1: 30, x2: 1, y2: 30, style: 'arrow_both' },
          { x1: 0, y1: Number.NaN, x2: 1, y2: 30 },
        ],
        linefills: [{ line1: 0, line2: 1, color: 'blue' }, { line1: 0, line2: 2 }],
        boxes: [{ left: 100, top: 50, right: 160, bottom: 40, xloc: 'bar_time', bgcolor: 'green', text: 'hi' }],
      },
      [100, 160],
    )(ctx, painter);
    expect(ops.filter((o) => o.startsWith('fillStyle'))).toEqual(['fillStyle=blue', 'fillStyle=green', 'fillStyle=#000000']);
    expect(ops).toContain('fillRect(10,50,6,10)');
    expect(ops).toContain('fillText("hi",13,55)');
    expect(ops).toContain('setLineDash([6,3])');
    // Two lines (the third has no price) and the two heads of the double arrow.
    expect(ops.filter((o) => o === 'stroke()')).toHaveLength(2 + 2);
    expect(ops).toContain('strokeRect(10,50,6,10)');
  });
});
