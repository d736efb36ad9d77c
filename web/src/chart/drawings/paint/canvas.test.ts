import { describe, expect, it } from 'vitest';
import { linePieces, paintShapes } from './canvas';
import type { Shape } from './shapes';
import { recordingContext } from './testing';

const SIZE = { width: 100, height: 50 };
const names = (calls: { name: string }[]) => calls.map((c) => c.name);

describe('canvas painter', () => {
  it('strokes lines with their dash, width and cap, and resets the dash for solid lines', () => {
    const { ctx, calls } = recordingContext();
    paintShapes(ctx, [
      { kind: 'line', a: { x: 0, y: 0 }, b: { x: 10, y: 0 }, stroke: '#ff0000', width: 2, dash: [6, 4], cap: 'round' },
      { kind: 'line', a: { x: 0, y: 5 }, b: { x: 10, y: 5 }, stroke: '#00ff00' },
    ], SIZE);
    const dashes = calls.filter((c) => c.name === 'setLineDash').map((c) => c.args[0]);
    expect(dashes).toEqual([[6, 4], []]);
    expect(calls.filter((c) => c.name === '=lineCap').map((c) => c.args[0])).toEqual(['round', 'butt']);
    expect(calls.filter((c) => c.name === 'lineTo').map((c) => c.args)).toEqual([[10, 0], [10, 5]]);
    expect(calls.filter((c) => c.name === 'stroke')).toHaveLength(2);
  });

  it('strokes a line cut under labels in the pieces outside them, the dash carried on', () => {
    const { ctx, calls } = recordingContext();
    const box = (x0: number, x1: number) => [{ x: x0, y: -5 }, { x: x1, y: -5 }, { x: x1, y: 5 }, { x: x0, y: 5 }];
    const shapes: Shape[] = [
      { kind: 'clip', name: 'c1', polygons: [box(20, 30), box(60, 70)] },
      { kind: 'line', a: { x: 0, y: 0 }, b: { x: 100, y: 0 }, stroke: '#fff', dash: [6, 4], clip: 'c1' },
      { kind: 'line', a: { x: 0, y: 0 }, b: { x: 100, y: 0 }, stroke: '#fff' },
    ];
    paintShapes(ctx, shapes, SIZE);
    expect(calls.filter((c) => c.name === 'clip')).toEqual([]);
    expect(calls.filter((c) => c.name === 'moveTo').map((c) => c.args)).toEqual([[0, 0], [30, 0], [70, 0], [0, 0]]);
    expect(calls.filter((c) => c.name === 'lineTo').map((c) => c.args)).toEqual([[20, 0], [60, 0], [100, 0], [100, 0]]);
    expect(calls.filter((c) => c.name === '=lineDashOffset').map((c) => c.args[0])).toEqual([0, 30, 70, 0]);
  });

  it.each([
    ['a box across the middle', { x: 0, y: 0 }, { x: 10, y: 0 }, [[{ x: 4, y: -1 }, { x: 6, y: -1 }, { x: 6, y: 1 }, { x: 4, y: 1 }]], [[0, 0.4], [0.6, 1]]],
    ['a box off the line', { x: 0, y: 0 }, { x: 10, y: 0 }, [[{ x: 1, y: 1 }, { x: 5, y: 1 }, { x: 5, y: 5 }]], [[0, 1]]],
    ['a box over the whole line', { x: 2, y: 2 }, { x: 3, y: 3 }, [[{ x: 0, y: 0 }, { x: 0, y: 9 }, { x: 9, y: 9 }, { x: 9, y: 0 }]], []],
    ['a rotated box on a diagonal (clockwise points)', { x: 0, y: 0 }, { x: 10, y: 10 }, [[{ x: 5, y: 3 }, { x: 7, y: 5 }, { x: 5, y: 7 }, { x: 3, y: 5 }]], [[0, 0.4], [0.6, 1]]],
  ] as const)('a line minus %s', (_name, a, b, polys, expected) => {
    const got = linePieces(a, b, polys as unknown as { x: number; y: number }[][]);
    expect(got.length).toBe(expected.length);
    got.forEach(([s, e], i) => {
      expect(s).toBeCloseTo(expected[i][0], 9);
      expect(e).toBeCloseTo(expected[i][1], 9);
    });
  });

  it('fills at the fill opacity, then strokes at full opacity', () => {
    const { ctx, calls } = recordingContext();
    paintShapes(ctx, [{ kind: 'polygon', points: [{ x: 0, y: 0 }, { x: 5, y: 0 }, { x: 5, y: 5 }], fill: '#123456', fillOpacity: 0.25, stroke: '#654321', width: 1 }], SIZE);
    const alpha = calls.filter((c) => c.name === '=globalAlpha').map((c) => c.args[0]);
    expect(alpha).toEqual([0.25, 1]);
    const i = names(calls);
    expect(i.indexOf('fill')).toBeLessThan(i.indexOf('stroke'));
    expect(i).toContain('closePath');
  });

  it('draws handles as circles of radius 5 and the listed indices as rounded squares of side 10', () => {
    const { ctx, calls } = recordingContext();
    paintShapes(ctx, [{ kind: 'anchors', points: [{ x: 10, y: 10 }, { x: 30, y: 30 }], squares: [1], fill: '#131722', stroke: '#1e53e5' }], SIZE);
    expect(calls.filter((c) => c.name === 'arc').map((c) => c.args.slice(0, 3))).toEqual([[10, 10, 5]]);
    const arcTo = calls.filter((c) => c.name === 'arcTo');
    expect(arcTo).toHaveLength(4);
    expect(arcTo.every((c) => c.args[4] === 3)).toBe(true);
    expect(calls.find((c) => c.name === 'moveTo')!.args).toEqual([28, 25]);
    expect(calls.filter((c) => c.name === '=lineWidth').map((c) => c.args[0])).toEqual([2]);
  });

  it('paints groups translated and rotated, and rotated text about its point', () => {
    const { ctx, calls } = recordingContext();
    paintShapes(ctx, [
      { kind: 'group', translate: { x: 5, y: 6 }, rotate: 0.5, items: [{ kind: 'text', x: 1, y: 2, text: 'a', size: 12, anchor: 'middle', baseline: 'top', fill: '#fff' }] },
    ], SIZE);
    expect(calls.filter((c) => c.name === 'translate').map((c) => c.args)).toEqual([[5, 6]]);
    expect(calls.filter((c) => c.name === 'rotate').map((c) => c.args)).toEqual([[0.5]]);
    expect(calls.find((c) => c.name === 'fillText')!.args).toEqual(['a', 1, 2]);
    expect(calls.find((c) => c.name === '=textAlign')!.args).toEqual(['center']);
    expect(calls.find((c) => c.name === '=font')!.args).toEqual(['12px sans-serif']);
  });

  it('gives a rectangle its shadow for the fill only', () => {
    const { ctx, calls } = recordingContext();
    paintShapes(ctx, [{ kind: 'rect', x: 0, y: 0, w: 10, h: 10, radius: 4, fill: '#2e2e2e', shadow: { x: 0, y: 1, blur: 4, color: 'rgba(0,0,0,0.4)' } }], SIZE);
    const shadow = calls.filter((c) => c.name === '=shadowColor').map((c) => c.args[0]);
    expect(shadow).toEqual(['rgba(0,0,0,0.4)', 'transparent']);
    const i = names(calls);
    expect(i.indexOf('fill')).toBeLessThan(i.lastIndexOf('=shadowColor'));
  });
});
