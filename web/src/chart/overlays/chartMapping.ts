// The overlay layers' view of the chart: times and prices to pane pixels and back, through the
// chart library, past the newest bar through the view's future axis. Every library call is
// guarded, so one failing layer never stops the others.
import type { Logical } from 'lightweight-charts';
import type { ChartLayerContext } from '../layers';
import { timeframeMs } from '../timeframes';
import { type FutureAxis, fractionalBarIndex, timeAtIndex } from './timeMap';

export interface ChartMapping {
  lengthMs(): number;
  future(): FutureAxis | null;
  indexOf(timeMsc: number): number | null;
  xOfIndex(index: number): number | null;
  xOfTime(timeMsc: number): number | null;
  timeOfX(x: number): number | null;
  yOfPrice(price: number): number | null;
  priceOfY(y: number): number | null;
  pane(): { width: number; height: number };
}

function guard<T>(fn: () => T, fallback: T): T {
  try {
    return fn();
  } catch {
    return fallback;
  }
}

export function chartMapping(ctx: ChartLayerContext): ChartMapping {
  const lengthMs = () => timeframeMs(ctx.timeframe());
  const future = (): FutureAxis | null => guard(() => ctx.future(), null);
  const indexOf = (t: number) => fractionalBarIndex(ctx.bars(), lengthMs(), t, future());
  const xOfIndex = (index: number) =>
    guard(() => {
      const x = ctx.chart.timeScale().logicalToCoordinate(index as Logical);
      return x === null || !Number.isFinite(x) ? null : x;
    }, null);
  return {
    lengthMs,
    future,
    indexOf,
    xOfIndex,
    xOfTime(t) {
      const i = indexOf(t);
      return i === null ? null : xOfIndex(i);
    },
    timeOfX(x) {
      const logical = guard(() => ctx.chart.timeScale().coordinateToLogical(x), null);
      if (logical === null) return null;
      return timeAtIndex(ctx.bars(), lengthMs(), logical, future());
    },
    yOfPrice(price) {
      if (!Number.isFinite(price)) return null;
      return guard(() => {
        const y = ctx.series.priceToCoordinate(price);
        return y === null || !Number.isFinite(y) ? null : y;
      }, null);
    },
    priceOfY(y) {
      return guard(() => {
        const p = ctx.series.coordinateToPrice(y);
        return p === null || !Number.isFinite(p) ? null : (p as number);
      }, null);
    },
    pane() {
      return guard(
        () => {
          const s = ctx.chart.paneSize(0);
          return { width: s.width, height: s.height };
        },
        { width: ctx.overlayHost.clientWidth, height: ctx.overlayHost.clientHeight },
      );
    },
  };
}
