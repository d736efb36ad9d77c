// What the chart page knows of drawing storage before the drawing layer exists: the scope a
// session's drawings belong to, and the start-up removal of the retired first storage layout.

export interface DrawingScope {
  workspace: string;
  session: string;
  symbol: string;
}

const LEGACY_PREFIX = 'zelk.chart.drawings.v1:';

// A missing or non-text value counts as empty; texts are trimmed.
export function drawingScopeOf(frame: unknown): DrawingScope {
  const f = (frame ?? {}) as Record<string, unknown>;
  const text = (v: unknown) => (typeof v === 'string' ? v.trim() : '');
  return { workspace: 'default', session: text(f.persistent_session_id), symbol: text(f.symbol) };
}

interface KeyedStorage {
  readonly length: number;
  key(index: number): string | null;
  removeItem(key: string): void;
}

// Removes every key of the retired layout; answers how many went (0 without storage).
export function purgeLegacyV1Keys(storage: KeyedStorage | null): number {
  if (!storage) return 0;
  const doomed: string[] = [];
  for (let i = 0; i < storage.length; i++) {
    const key = storage.key(i);
    if (key !== null && key.startsWith(LEGACY_PREFIX)) doomed.push(key);
  }
  for (const key of doomed) storage.removeItem(key);
  return doomed.length;
}
