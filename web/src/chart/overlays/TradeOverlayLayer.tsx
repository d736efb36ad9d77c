import type { ChartLayerContext } from '../layers';

// Placeholder until the trade overlays land.
export function TradeOverlayLayer(_props: { ctx: ChartLayerContext }) {
  return null;
}
