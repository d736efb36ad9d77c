import { describe, expect, it } from 'vitest';
import type { ChartLayerContext } from '../layers';
import { chartMapping } from './chartMapping';

const M1 = 60_000;
const bars = [0, M1, 2 * M1].map((time) => ({ time, open: 1, high: 1, low: 1, close: 1 }));

// A chart where logical index i sits at x = 100 + 10 i and price p at y = 1000 (2 - p).
function stubContext(over: { throws?: boolean; future?: () => unknown } = {}): ChartLayerContext {
  const fail = () => {
    throw new Error('chart disposed');
  };
  return {
    chart: {
      timeScale: () => ({
        logicalToCoordinate: (i: number) => (over.throws ? fail() : 100 + 10 * i),
        coordinateToLogical: (x: number) => (over.throws ? fail() : (x - 100) / 10),
      }),
      paneSize: () => (over.throws ? fail() : { width: 800, height: 400 }),
    },
    series: {
      priceToCoordinate: (p: number) => (over.throws ? fail() : 1000 * (2 - p)),
      coordinateToPrice: (y: number) => (over.throws ? fail() : 2 - y / 1000),
    },
    overlayHost: { clientWidth: 860, clientHeight: 430 },
    bars: () => bars,
    timeframe: () => 'M1',
    future: over.future ?? (() => ({ timeAfter: (t: number, n: number) => t + n * 2 * M1 })),
  } as unknown as ChartLayerContext;
}

describe('the chart mapping of the overlay layers', () => {
  it('maps times through the bar index and the view future axis, and back', () => {
    const map = chartMapping(stubContext());
    expect(map.xOfTime(M1 + M1 / 2)).toBe(115);
    // Past the newest bar the view's axis (two minutes a slot here) decides.
    expect(map.xOfTime(2 * M1 + 3 * M1)).toBe(100 + 10 * 3.5);
    expect(map.timeOfX(135)).toBe(5 * M1);
    expect(map.yOfPrice(1.1)).toBeCloseTo(900, 9);
    expect(map.priceOfY(900)).toBeCloseTo(1.1, 9);
    expect(map.pane()).toEqual({ width: 800, height: 400 });
  });

  it('answers nothing, never throws, when the chart fails', () => {
    const map = chartMapping(stubContext({ throws: true, future: () => { throw new Error('gone'); } }));
    expect(map.xOfTime(M1)).toBeNull();
    expect(map.timeOfX(100)).toBeNull();
    expect(map.yOfPrice(1)).toBeNull();
    expect(map.priceOfY(1)).toBeNull();
    expect(map.pane()).toEqual({ width: 860, height: 430 });
    // Without the view's axis, future times go by the timeframe length.
    expect(map.indexOf(2 * M1 + 3 * M1)).toBe(5);
  });
});
