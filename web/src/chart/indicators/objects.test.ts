import { describe, expect, it } from 'vitest';
import { extendSegment, fitBoxText, makeX, modeSlot, paintObjects } from './objects';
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
    expect(ops.filter((o) => o.startsWith('fillStyle'))).toEqual(['fillStyle=blue', 'fillStyle=green']);
    expect(ops).toContain('fillRect(10,50,6,10)');
    // A 6 by 10 px box leaves no room for text of at least 4 px.
    expect(ops.some((o) => o.startsWith('fillText'))).toBe(false);
    expect(ops).toContain('setLineDash([6,3])');
    // Two lines (the third has no price) and the two heads of the double arrow.
    expect(ops.filter((o) => o === 'stroke()')).toHaveLength(2 + 2);
    expect(ops).toContain('strokeRect(10,50,6,10)');
  });

  it('fits box text: the largest size up to 64 px, wrapped at words when asked', () => {
    let font = 10;
    const ctx = {
      set font(value: string) {
        font = Number.parseFloat(value);
      },
      measureText: (text: string) => ({ width: text.length * font * 0.5 }),
    } as unknown as CanvasRenderingContext2D;
    // "ab cd" is 2.5 em wide and 1.2 em high: the 100 by 30 px inside allows 25 px.
    expect(fitBoxText(ctx, { left: 0, top: 0, right: 0, bottom: 0, text: 'ab cd' }, 100, 30)).toEqual({ size: 25, lines: ['ab cd'] });
    // Wrapped into two lines of one em each: height allows 30 / 2.4, 12 px.
    expect(fitBoxText(ctx, { left: 0, top: 0, right: 0, bottom: 0, text: 'ab cd', textWrap: true }, 20, 30)).toEqual({ size: 12, lines: ['ab', 'cd'] });
    expect(fitBoxText(ctx, { left: 0, top: 0, right: 0, bottom: 0, text: 'ab', textSize: 'huge' }, 1, 1)).toEqual({ size: 20, lines: ['ab'] });
    expect(fitBoxText(ctx, { left: 0, top: 0, right: 0, bottom: 0, text: 'abcdef' }, 5, 100)).toBeNull();
  });
});
