// The page's store and intent path, as the chart layers reach them. Inside the window host that
// is the shared layer of the page (loaded on first use, the same instance the rest of the chart
// page uses); outside it, where the page runs on fixtures and must not talk to a native side, a
// local store whose engine actions fail quietly.
import { useEffect, useState } from 'react';
import { hostBridge } from '../../shared/bridge';
import { type DeckDeps, dispatch_deck_intent } from '../../shared/deck';
import { type SimAction, pageIntentBuilder } from '../../shared/intents';
import { createSimStore } from '../../shared/store';
import type { SimIntentResult } from '../../shared/types';

let deck: Promise<DeckDeps> | null = null;

export function chartDeck(): Promise<DeckDeps> {
  if (!deck) {
    deck = hostBridge.insideHost()
      ? import('../../shared/page').then((m) => m.pageDeck)
      : Promise.resolve({
          store: createSimStore({ storage: null }),
          dispatchEngineAction: () => Promise.reject(new Error('no window host')),
          intents: pageIntentBuilder,
          log: { error: () => {} },
        });
  }
  return deck;
}

export function useChartDeck(): DeckDeps | null {
  const [value, setValue] = useState<DeckDeps | null>(null);
  useEffect(() => {
    let live = true;
    chartDeck().then(
      (d) => live && setValue(d),
      (error: unknown) => console.error('[chart] the page store could not load', error),
    );
    return () => {
      live = false;
    };
  }, []);
  return value;
}

// Every engine action of the chart carries origin Chart.
export const chartDispatch =
  (d: DeckDeps) =>
  (action: SimAction): Promise<SimIntentResult | null> =>
    dispatch_deck_intent(d, action, 'Chart');
