// The newest frame the chart holds, as React state. The chart view hands frames to the page
// store and keeps the newest for its layers; a store change or a view notice is the cue to look,
// and a slow poll covers a frame that came with neither.
import { useEffect, useState } from 'react';
import type { SimStore } from '../../shared/store';
import type { StateFrame } from '../../shared/types';
import type { ChartLayerContext } from '../layers';

const POLL_MS = 250;

export function useChartFrame(ctx: ChartLayerContext, store: SimStore): StateFrame | null {
  const [frame, setFrame] = useState<StateFrame | null>(() => ctx.frame());
  useEffect(() => {
    const look = () => {
      const next = ctx.frame();
      setFrame((prev) => (prev === next ? prev : next));
    };
    look();
    const offStore = store.subscribe(look);
    const offView = ctx.subscribe(look);
    const poll = setInterval(look, POLL_MS);
    return () => {
      offStore();
      offView();
      clearInterval(poll);
    };
  }, [ctx, store]);
  return frame;
}
