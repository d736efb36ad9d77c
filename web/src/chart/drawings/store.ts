// Drawings in the chart window's local storage: one document per session and symbol, an index
// of the 200 most recently saved documents, and the purge of the retired first layout. Storage
// can refuse any call; every access is guarded and a refusal leaves the stored data as it was.
import type { StorageLike } from '../../shared/storage';
import { type Drawing, isStoredLayer, readDrawingDocument, writeDrawingDocument } from './document';

export interface DrawingScope {
  workspaceId: string;
  sessionId: string;
  symbol: string;
}

// Storage that can also be walked key by key (the browser's own can).
export interface EnumerableStorage extends StorageLike {
  readonly length: number;
  key(index: number): string | null;
}

export const DOCUMENT_KEY_PREFIX = 'zelk.chart.drawings.v2:';
export const INDEX_KEY = 'zelk.chart.drawings.v2.index';
export const LEGACY_KEY_PREFIX = 'zelk.chart.drawings.v1:';
export const MAX_DOCUMENTS = 200;
export const WORKSPACE_ID = 'default';

export function makeScope(sessionId: string, symbol: string): DrawingScope {
  return { workspaceId: WORKSPACE_ID, sessionId: sessionId.trim(), symbol: symbol.trim() };
}

export function isPersistable(scope: DrawingScope | null): scope is DrawingScope {
  return scope !== null && scope.sessionId.trim() !== '';
}

export function documentKey(scope: DrawingScope): string {
  return `${DOCUMENT_KEY_PREFIX}${scope.workspaceId}:${scope.sessionId}:${scope.symbol}`;
}

// The scope after a new frame: unchanged (the same object) when the frame shows the same
// session and symbol; otherwise the frame's session id, even an empty one (which stops
// persistence), and its symbol or, when it has none, the previous symbol.
export function followScope(
  current: DrawingScope,
  frame: { symbol?: unknown; persistent_session_id?: unknown } | null,
): DrawingScope {
  if (!frame) return current;
  const symbol = typeof frame.symbol === 'string' ? frame.symbol.trim() : '';
  const sessionId = typeof frame.persistent_session_id === 'string' ? frame.persistent_session_id.trim() : '';
  if (symbol === current.symbol && sessionId === current.sessionId) return current;
  return { workspaceId: current.workspaceId, sessionId, symbol: symbol !== '' ? symbol : current.symbol };
}

interface IndexEntry {
  key: string;
  touchedMs: number;
}

export class DrawingStore {
  constructor(
    private readonly storage: EnumerableStorage | null,
    private readonly now: () => number = Date.now,
  ) {}

  load(scope: DrawingScope): Drawing[] {
    if (!this.storage || !isPersistable(scope)) return [];
    try {
      const text = this.storage.getItem(documentKey(scope));
      if (!text) return [];
      const read = readDrawingDocument(text);
      return read.ok ? read.drawings.filter(isStoredLayer) : [];
    } catch {
      return [];
    }
  }

  save(scope: DrawingScope, drawings: readonly Drawing[]): void {
    if (!this.storage || !isPersistable(scope)) return;
    const key = documentKey(scope);
    const kept = drawings.filter(isStoredLayer);
    if (kept.length === 0) {
      this.tryRemove(key);
      this.writeIndex(this.readIndex().filter((e) => e.key !== key));
      return;
    }
    try {
      this.storage.setItem(key, writeDrawingDocument(kept));
    } catch {
      return; // storage full or refused: the previous document stays
    }
    this.touch(key);
  }

  // Removes every key of the retired layout; answers how many went.
  purgeLegacyV1Keys(): number {
    const storage = this.storage;
    if (!storage) return 0;
    const doomed: string[] = [];
    for (let i = 0; i < storage.length; i += 1) {
      const key = storage.key(i);
      if (key !== null && key.startsWith(LEGACY_KEY_PREFIX)) doomed.push(key);
    }
    for (const key of doomed) this.tryRemove(key);
    return doomed.length;
  }

  private touch(key: string): void {
    const entries = this.readIndex().filter((e) => e.key !== key);
    entries.push({ key, touchedMs: this.now() });
    let kept = entries;
    if (entries.length > MAX_DOCUMENTS) {
      const sorted = [...entries].sort((a, b) => a.touchedMs - b.touchedMs);
      const dropped = sorted.slice(0, sorted.length - MAX_DOCUMENTS);
      kept = sorted.slice(sorted.length - MAX_DOCUMENTS);
      for (const e of dropped) this.tryRemove(e.key);
    }
    this.writeIndex(kept);
  }

  private readIndex(): IndexEntry[] {
    let parsed: unknown;
    try {
      parsed = JSON.parse(this.storage?.getItem(INDEX_KEY) ?? '[]');
    } catch {
      return [];
    }
    if (!Array.isArray(parsed)) return [];
    return parsed.filter(
      (e): e is IndexEntry =>
        typeof e === 'object' &&
        e !== null &&
        typeof e.key === 'string' &&
        e.key !== '' &&
        typeof e.touchedMs === 'number' &&
        Number.isFinite(e.touchedMs),
    );
  }

  private writeIndex(entries: IndexEntry[]): void {
    try {
      this.storage?.setItem(INDEX_KEY, JSON.stringify(entries.map((e) => ({ key: e.key, touchedMs: e.touchedMs }))));
    } catch {
      // an index that cannot be written only makes a later trim see fewer entries
    }
  }

  private tryRemove(key: string): void {
    try {
      this.storage?.removeItem(key);
    } catch {
      // ignored: the key stays
    }
  }
}

// One per chart view: the current scope and store, and the guard that keeps a load from being
// written straight back.
export class DrawingPersistence {
  private scope: DrawingScope | null = null;
  private store: DrawingStore | null = null;
  private suppressed = false;

  update(scope: DrawingScope | null, store: DrawingStore | null): void {
    this.scope = scope;
    this.store = store;
  }

  loadInto(receiver: (drawings: Drawing[]) => void): void {
    if (!this.scope || !this.store) return;
    this.suppressed = true;
    try {
      receiver(this.store.load(this.scope));
    } catch {
      // a failing receiver leaves the controller as it was
    } finally {
      this.suppressed = false;
    }
  }

  handleChange(drawings: readonly Drawing[]): void {
    if (this.suppressed || !this.scope || !this.store) return;
    try {
      this.store.save(this.scope, drawings);
    } catch {
      // swallowed: saving must never break drawing
    }
  }
}

// The page's local storage as walkable storage, or null when refused.
export function pageDrawingStorage(): EnumerableStorage | null {
  try {
    return typeof window !== 'undefined' ? window.localStorage : null;
  } catch {
    return null;
  }
}
