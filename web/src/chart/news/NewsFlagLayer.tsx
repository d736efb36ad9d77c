import type { ChartLayerContext } from '../layers';

// Placeholder until the news flags land.
export function NewsFlagLayer(_props: { ctx: ChartLayerContext }) {
  return null;
}
