import { describe, expect, it } from 'vitest';
import { BrokenStorage, MemoryStorage } from '../../shared/testing/memoryStorage';
import type { Drawing } from './document';
import {
  documentKey,
  DrawingPersistence,
  DrawingStore,
  type EnumerableStorage,
  followScope,
  INDEX_KEY,
  makeScope,
} from './store';

class WalkableStorage extends MemoryStorage implements EnumerableStorage {
  get length() {
    return this.items.size;
  }
  key(i: number) {
    return [...this.items.keys()][i] ?? null;
  }
}

class RefusingWalkable extends BrokenStorage implements EnumerableStorage {
  length = 0;
  key() {
    return null;
  }
}

const drawing = (id: string, layer?: Drawing['layer']): Drawing => ({
  id,
  kind: 'horizontal',
  anchors: [{ t_msc: 0, price: 1.1 }],
  style: {},
  z: 0,
  ...(layer ? { layer } : {}),
});

const scope = makeScope(' s-1 ', ' EURUSD ');

function index(storage: MemoryStorage) {
  return JSON.parse(storage.getItem(INDEX_KEY) ?? '[]') as { key: string; touchedMs: number }[];
}

describe('drawing store', () => {
  it('saves the drawings layer only and loads it back', () => {
    const storage = new WalkableStorage();
    const store = new DrawingStore(storage, () => 42);
    store.save(scope, [drawing('a'), drawing('b', 'trading-overlays'), drawing('c', 'drawings')]);
    expect(documentKey(scope)).toBe('zelk.chart.drawings.v2:default:s-1:EURUSD');
    expect(store.load(scope).map((d) => d.id)).toEqual(['a', 'c']);
    expect(index(storage)).toEqual([{ key: documentKey(scope), touchedMs: 42 }]);
  });

  it('deletes the document and its index entry when nothing storable is left', () => {
    const storage = new WalkableStorage();
    const store = new DrawingStore(storage, () => 1);
    store.save(scope, [drawing('a')]);
    store.save(scope, [drawing('x', 'trading-overlays')]);
    expect(storage.getItem(documentKey(scope))).toBeNull();
    expect(index(storage)).toEqual([]);
  });

  it('loads a rejected or unknown-version document as empty, and the next save replaces it', () => {
    const storage = new WalkableStorage({ [documentKey(scope)]: '{"version":2,"drawings":[]}' });
    const store = new DrawingStore(storage);
    expect(store.load(scope)).toEqual([]);
    store.save(scope, [drawing('n')]);
    expect(store.load(scope).map((d) => d.id)).toEqual(['n']);
  });

  it('keeps the 200 most recently saved scopes', () => {
    const storage = new WalkableStorage();
    let clock = 1000;
    const store = new DrawingStore(storage, () => clock++);
    const scopes = Array.from({ length: 201 }, (_, i) => makeScope(`s${i}`, 'EURUSD'));
    scopes.slice(0, 200).forEach((s) => store.save(s, [drawing('a')]));
    // Saving the first again moves it to the end; the second is then the oldest.
    store.save(scopes[0], [drawing('a')]);
    store.save(scopes[200], [drawing('a')]);
    expect(storage.getItem(documentKey(scopes[1]))).toBeNull();
    expect(storage.getItem(documentKey(scopes[0]))).not.toBeNull();
    const entries = index(storage);
    expect(entries).toHaveLength(200);
    expect(entries.at(-1)!.key).toBe(documentKey(scopes[200]));
  });

  it('reads a damaged index leniently', () => {
    const storage = new WalkableStorage({ [INDEX_KEY]: '[{"key":"","touchedMs":1},{"key":"k","touchedMs":"x"},{"key":"ok","touchedMs":5}]' });
    new DrawingStore(storage, () => 9).save(scope, [drawing('a')]);
    expect(index(storage)).toEqual([{ key: 'ok', touchedMs: 5 }, { key: documentKey(scope), touchedMs: 9 }]);
    storage.setItem(INDEX_KEY, 'not json');
    new DrawingStore(storage, () => 10).save(scope, [drawing('a')]);
    expect(index(storage)).toEqual([{ key: documentKey(scope), touchedMs: 10 }]);
  });

  it('does nothing for a blank session id', () => {
    const storage = new WalkableStorage();
    const store = new DrawingStore(storage);
    const blank = makeScope('   ', 'EURUSD');
    store.save(blank, [drawing('a')]);
    expect(storage.items.size).toBe(0);
    expect(store.load(blank)).toEqual([]);
  });

  it('purges the retired layout only', () => {
    const storage = new WalkableStorage({
      'zelk.chart.drawings.v1:a': '1',
      'zelk.chart.drawings.v1:b': '2',
      'zelk.chart.drawings.v2:default:s:EURUSD': '3',
      zelk_cfg_news: '1',
    });
    expect(new DrawingStore(storage).purgeLegacyV1Keys()).toBe(2);
    expect([...storage.items.keys()]).toEqual(['zelk.chart.drawings.v2:default:s:EURUSD', 'zelk_cfg_news']);
  });

  it('goes on without storage or with a refusing one', () => {
    for (const storage of [null, new RefusingWalkable()]) {
      const store = new DrawingStore(storage);
      expect(() => store.save(scope, [drawing('a')])).not.toThrow();
      expect(store.load(scope)).toEqual([]);
      expect(store.purgeLegacyV1Keys()).toBe(0);
    }
  });
});

describe('drawing persistence', () => {
  it('does not write a load straight back, and saves later changes', () => {
    const storage = new WalkableStorage();
    const store = new DrawingStore(storage, () => 1);
    store.save(scope, [drawing('a')]);
    const writes: string[] = [];
    const spy = new Proxy(store, {
      get(target, prop, receiver) {
        if (prop === 'save') return (s: typeof scope, d: Drawing[]) => (writes.push(d.map((x) => x.id).join()), target.save(s, d));
        return Reflect.get(target, prop, receiver);
      },
    });
    const persistence = new DrawingPersistence();
    persistence.update(scope, spy);
    persistence.loadInto((list) => persistence.handleChange([...list, drawing('echo')]));
    expect(writes).toEqual([]);
    persistence.loadInto(() => {
      throw new Error('receiver failed');
    });
    persistence.handleChange([drawing('b')]);
    expect(writes).toEqual(['b']);
  });
});

describe('scope follow-up', () => {
  const current = makeScope('s-1', 'EURUSD');
  it.each([
    ['the same pair keeps the object', { symbol: 'EURUSD', persistent_session_id: ' s-1 ' }, current],
    ['a new session', { symbol: 'EURUSD', persistent_session_id: 's-2' }, makeScope('s-2', 'EURUSD')],
    ['an empty symbol keeps the old one but takes the empty session', { symbol: '', persistent_session_id: '' }, makeScope('', 'EURUSD')],
    ['a non-text session id stops persistence; the symbol is trimmed', { symbol: ' GBPUSD ', persistent_session_id: 7 }, makeScope('', 'GBPUSD')],
    ['no frame', null, current],
  ])('%s', (_name, frame, expected) => {
    const next = followScope(current, frame);
    expect(next).toEqual(expected);
    if (expected === current) expect(next).toBe(current);
  });
});
