import type { ChartLayerContext } from '../layers';

// Placeholder until the measure tool lands.
export function MeasureLayer(_props: { ctx: ChartLayerContext }) {
  return null;
}
