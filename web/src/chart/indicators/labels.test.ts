import { describe, expect, it } from 'vitest';
import { arrowHeight, labelShapeSize, labelTextSize, paintArrows, paintLabels, paintMarkers } from './labels';
import type { Painter } from './paint';

const painter: Painter = { x: (t) => t, y: (v) => 100 - v, width: 300, height: 100, barSpacing: 10 };
const bars = [
  { time: 10, open: 40, high: 50, low: 30, close: 45, volume: 0 },
  { time: 20, open: 45, high: 60, low: 40, close: 55, volume: 0 },
];

function recorder() {
  const ops: string[] = [];
  const ctx = new Proxy(
    {},
    {
      get: (_t, name: string) =>
        name === 'measureText'
          ? (text: string) => ({ width: text.length * 5 })
          : (...args: unknown[]) => ops.push(`${name}(${args.map((a) => JSON.stringify(typeof a === 'number' ? Math.round(a * 100) / 100 : a)).join(',')})`),
      set: (_t, name: string, value) => {
        ops.push(`${name}=${value}`);
        return true;
      },
    },
  ) as unknown as CanvasRenderingContext2D;
  return { ops, ctx };
}

describe('labels and arrows', () => {
  it.each([
    ['tiny', 9, 3],
    ['huge', 20, 13],
    [undefined, 13, 5],
    [6, 6, 3],
    [0.5, 1, 2],
  ] as const)('size %s gives text %s px and shape %s px', (size, text, shape) => {
    expect(labelTextSize(size)).toBe(text);
    expect(labelShapeSize(size)).toBe(shape);
  });

  it('places a label 4 px above the bar high, in a box with a pointer, text as given', () => {
    const { ops, ctx } = recorder();
    paintLabels([{ x: 20, xloc: 'bar_time', yloc: 'abovebar', text: '<b>Hi</b>', format: 3 }], bars)(ctx, painter);
    // High 60 is at y 40; the point is 4 px above; the box (45 + 8 wide, 13 * 1.2 + 8 high)
    // sits centred 6 px above that.
    expect(ops).toContain('font=italic bold 13px sans-serif');
    expect(ops).toContain('roundRect(-6.5,6.4,53,23.6,3)');
    expect(ops).toContain('fillText("<b>Hi</b>",20,18.2)');
    expect(ops).toContain('moveTo(20,36)');
  });

  it('draws text-only and shape labels', () => {
    const { ops, ctx } = recorder();
    paintLabels(
      [
        { x: 0, y: 50, style: 'text_outline', text: 'T', color: 'red' },
        { x: 1, y: 50, style: 'circle', text: 'C', size: 'normal' },
        { x: 5, y: 50, text: 'off the bars' },
      ],
      bars,
    )(ctx, painter);
    expect(ops).toContain('strokeText("T",10,50)');
    expect(ops).toContain('arc(20,50,6,0,6.28)');
    // Bar index 5 lies four bar spacings right of the newest bar (x 20).
    expect(ops.filter((o) => o.startsWith('fillText'))).toEqual(['fillText("T",10,50)', 'fillText("C",20,65.8)', 'fillText("off the bars",60,32.2)']);
  });

  it('sizes arrows by value and draws them up from the bottom or down from the top', () => {
    expect(arrowHeight(5, 10)).toBe(52.5);
    expect(arrowHeight(-10, 10, 5, 20)).toBe(20);
    expect(arrowHeight(1, 0)).toBe(5);
    const { ops, ctx } = recorder();
    paintArrows([{ points: [{ time: 10, value: 10 }, { time: 20, value: -5 }, { time: 30, value: null }] }], bars)(ctx, painter);
    expect(ops.filter((o) => o.startsWith('fillStyle'))).toEqual(['fillStyle=#4CAF50', 'fillStyle=#F44336']);
    // Up: tip 100 px above the pane bottom; down: 52.5 px below the top.
    expect(ops).toContain('moveTo(10,0)');
    expect(ops).toContain('moveTo(20,52.5)');
  });

  it('paints the markers the library cannot draw: characters, other shapes, the pane edges', () => {
    const { ops, ctx } = recorder();
    paintMarkers(
      [
        { time: 10, location: 'belowbar', shape: 'flag', char: '★', text: 'a\nb', textColor: '#fff', size: 1 },
        { time: 20, location: 'top', shape: 'diamond', size: 0.5 },
        { time: 20, location: 'absolute', shape: 'xcross' },
      ],
      bars,
    )(ctx, painter);
    // Low 30 is at y 70; the character sits 6 + 4 px below it, the two text lines below that.
    expect(ops).toContain('fillText("★",10,80)');
    expect(ops).toContain('fillText("a",10,94.5)');
    expect(ops).toContain('fillText("b",10,107.5)');
    expect(ops).toContain('moveTo(20,2)');
    // The absolute marker without a price is left out.
    expect(ops.filter((o) => o.startsWith('moveTo')).length).toBe(1);
  });
});
