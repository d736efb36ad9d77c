// Shared by the drawing tests: a pane where one pixel is one minute and ten pixels one price unit
// (y 0 = price 200), so anchors and pixels convert by eye.
import type { DrawingCoords } from './controller';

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
