// Shared by the drawing tests: a pane where one pixel is one minute and ten pixels one price unit
// (y 0 = price 200), so anchors and pixels convert by eye.
import type { DrawingCoords } from './controller';
import type { PaneCoords } from './positions';

export const MIN = 60_000;

export const gridCoords: DrawingCoords = {
  timeToX: (ms) => ms / MIN,
  xToTime: (x) => x * MIN,
  priceToY: (p) => (200 - p) * 10,
  yToPrice: (y) => 200 - y / 10,
  barIndexOf: (ms) => Math.floor(ms / MIN),
  barTimeOf: (i) => i * MIN,
  barAt: () => null,
};

// The position tests' pane: 600 px showing 1.1000 .. 1.1100 (a span of 0.0100); 10 px per minute
// from T0.
export const T0 = 1_700_000_000_000;
export const positionPane: PaneCoords = {
  width: 1000,
  height: 600,
  timeToX: (ms) => ((ms - T0) / 60_000) * 10,
  xToTime: (x) => T0 + (x / 10) * 60_000,
  priceToY: (p) => ((1.11 - p) / 0.01) * 600,
  yToPrice: (y) => 1.11 - (y / 600) * 0.01,
};
