// The shared layer of this page, started when the page's script loads. Pages import it; tests
// build their own with startSharedLayer.
import { commands } from './commands';
import { startSharedLayer } from './startup';
import { pageStorage } from './storage';

export const pageLayer = startSharedLayer({
  storage: pageStorage(),
  setAutosaveEnabled: (enabled) => commands.setAutosaveEnabled(enabled),
  storageEvents: typeof window !== 'undefined' ? window : null,
});

export const simStore = pageLayer.store;
