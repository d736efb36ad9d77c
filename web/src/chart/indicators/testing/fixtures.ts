import type { IndicatorBar, IndicatorContext } from '../types';

// A calm, wavy EURUSD-like series: deterministic, with highs above and lows below every body.
export function fixtureBars(count = 200, start = 1_700_000_000): IndicatorBar[] {
  const bars: IndicatorBar[] = [];
  let previous = 1.1;
  for (let i = 0; i < count; i++) {
    const close = 1.1 + 0.004 * Math.sin(i / 6) + 0.0015 * Math.cos(i / 2.3) + 0.00002 * i;
    const open = previous;
    const high = Math.max(open, close) + 0.0004 + 0.0002 * ((i * 7) % 3);
    const low = Math.min(open, close) - 0.0004 - 0.0002 * ((i * 5) % 4);
    bars.push({ time: start + i * 60, open, high, low, close, volume: 0 });
    previous = close;
  }
  return bars;
}

// Bars from closes alone, with a fixed spread of high and low around them.
export function barsFromCloses(closes: number[], spread = 0): IndicatorBar[] {
  return closes.map((close, i) => ({ time: 1000 + i * 60, open: close, high: close + spread, low: close - spread, close, volume: 0 }));
}

export const testContext: IndicatorContext = {
  timeframe: '1',
  timezone: 'UTC',
  tickerid: 'EURUSD',
  mintick: 0.00001,
  symbolType: 'forex',
  lastBarConfirmed: false,
  foregroundColor: '#d1d4dc',
  backgroundColor: '#131722',
};
