import { describe, expect, it } from 'vitest';
import { paintBroken } from './paint';

describe('broken lines', () => {
  it('breaks at missing values, steps and fills to the base', () => {
    const ops: string[] = [];
    const ctx = new Proxy(
      {},
      {
        get: (_t, name: string) => (...args: unknown[]) => ops.push(`${name}(${args.join(',')})`),
        set: (_t, name: string, value) => {
          ops.push(`${name}=${value}`);
          return true;
        },
      },
    ) as unknown as CanvasRenderingContext2D;
    const painter = { x: (t: number) => t, y: (v: number) => 100 - v, width: 100, height: 100 };
    const points = [
      { time: 0, value: 10 },
      { time: 10, value: 20, color: 'red' },
      { time: 20, value: 30 },
      { time: 30, value: null },
      { time: 40, value: 50 },
    ];
    paintBroken(points, 'blue', 2, { stepped: true, base: 0, fill: 'green' })(ctx, painter);
    expect(ops.filter((o) => /^(lineTo|moveTo|fillRect)/.test(o))).toEqual([
      // the fill of the first run, down to the base at y 100
      'moveTo(0,100)', 'lineTo(0,90)', 'lineTo(10,80)', 'lineTo(20,70)', 'lineTo(20,100)',
      // two stepped segments
      'moveTo(0,90)', 'lineTo(10,90)', 'lineTo(10,80)',
      'moveTo(10,80)', 'lineTo(20,80)', 'lineTo(20,70)',
      // the lone point after the gap
      'fillRect(39,49,2,2)',
    ]);
    expect(ops.filter((o) => o.startsWith('strokeStyle'))).toEqual(['strokeStyle=blue', 'strokeStyle=red']);
  });
});
