// The start of the shared layer in a page: its store, the auto-save preference pushed to the
// native side, and the two preferences that follow the other windows' storage changes.
import { type SimStore, createSimStore } from './store';
import {
  STORAGE_KEYS,
  type StorageChangeTarget,
  type StorageLike,
  onStorageChange,
  parseMaxSpeed,
  parseOnUnlessZero,
} from './storage';

export interface SharedLayerDeps {
  storage: StorageLike | null;
  // `set_autosave_enabled`; its failures are swallowed by the wrapper.
  setAutosaveEnabled: (enabled: boolean) => Promise<void>;
  // Where the page hears other windows' storage writes (the page's window); none in tests
  // that do not need it.
  storageEvents?: StorageChangeTarget | null;
  now?: () => number;
}

export interface SharedLayer {
  store: SimStore;
  stop(): void;
}

export function startSharedLayer(deps: SharedLayerDeps): SharedLayer {
  const push = (enabled: boolean) => void deps.setAutosaveEnabled(enabled).catch(() => {});
  const store = createSimStore({ storage: deps.storage, pushAutoSave: push, now: deps.now });

  // Each page does this once, so the native flag follows the stored preference from the
  // first page load on.
  push(store.getState().isAutoSaveEnabled);

  // Only these two preferences are shared between windows.
  const stop = deps.storageEvents
    ? onStorageChange(deps.storageEvents, (key, value) => {
        if (key === STORAGE_KEYS.autosave) store.getState().syncAutoSave(parseOnUnlessZero(value));
        else if (key === STORAGE_KEYS.maxSpeed) store.getState().syncMaxSpeed(parseMaxSpeed(value));
      })
    : () => {};
  return { store, stop };
}
