// The shared layer of this page, started when the page's script loads. Pages import it; tests
// build their own with startSharedLayer and the factories.
import { commands } from './commands';
import { type DeckDeps, dispatch_deck_intent, useDeckActionsWith } from './deck';
import { type IntentOrigin, type SimAction, pageIntentBuilder } from './intents';
import { startSharedLayer } from './startup';
import { pageStorage } from './storage';

export const pageLayer = startSharedLayer({
  storage: pageStorage(),
  setAutosaveEnabled: (enabled) => commands.setAutosaveEnabled(enabled),
  storageEvents: typeof window !== 'undefined' ? window : null,
});

export const simStore = pageLayer.store;

// The page's intent path: one request counter for the life of the page.
export const pageDeck: DeckDeps = {
  store: simStore,
  dispatchEngineAction: (intent) => commands.dispatchEngineAction(intent),
  intents: pageIntentBuilder,
};

export function dispatchDeckIntent(action: SimAction, origin: IntentOrigin = 'Helmdeck') {
  return dispatch_deck_intent(pageDeck, action, origin);
}

export function useDeckActions(options: { origin?: IntentOrigin } = {}) {
  return useDeckActionsWith(pageDeck, options.origin ?? 'Helmdeck');
}
