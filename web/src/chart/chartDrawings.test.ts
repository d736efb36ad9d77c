import { describe, expect, it } from 'vitest';
import { MemoryStorage } from '../shared/testing/memoryStorage';
import { InteractionArbiter } from './arbiter';
import { ChartDrawings, type DrawingPainter } from './chartDrawings';
import type { Drawing } from './drawings/document';
import { DrawingStore, type EnumerableStorage, makeScope } from './drawings/store';
import type { ThemeMode } from './theme';
import type { ArbiterPointerEvent, ChartLayerContext, ChartNotice } from './layers';
import { MIN, gridCoords as coords } from './drawings/testing';

class WalkableStorage extends MemoryStorage implements EnumerableStorage {
  get length() {
    return this.items.size;
  }
  key(i: number) {
    return [...this.items.keys()][i] ?? null;
  }
}


class RecordingPainter implements DrawingPainter {
  drawings: readonly Drawing[] = [];
  selected: readonly string[] = [];
  interval: string | null = null;
  hideAll = false;
  lockAll = false;
  context: { digits: number; pipSize: number; theme: ThemeMode } | null = null;
  preview: Drawing | null = null;
  setDrawings = (list: readonly Drawing[]) => void (this.drawings = list);
  setSelectedIds = (ids: readonly string[]) => void (this.selected = ids);
  setHoveredId = () => {};
  setInProgress = (d: Drawing | null) => void (this.preview = d);
  setHideAll = (b: boolean) => void (this.hideAll = b);
  setLockAll = (b: boolean) => void (this.lockAll = b);
  setInterval = (r: string | null) => void (this.interval = r);
  setPositionDisplayContext = (c: { digits: number; pipSize: number; theme: ThemeMode }) => void (this.context = c);
  coords = () => coords;
  textBox = () => undefined;
}

function world(storage = new WalkableStorage()) {
  const arbiter = new InteractionArbiter(() => {});
  const listeners = new Set<(n: ChartNotice) => void>();
  let timeframe = 'M1';
  let measureActive = false;
  let theme = 'dark';
  const element = { style: { cursor: '' } };
  const ctx = {
    chart: { paneSize: () => ({ width: 800, height: 400 }), chartElement: () => element },
    arbiter,
    timeframe: () => timeframe,
    precision: () => 5,
    subscribe: (l: (n: ChartNotice) => void) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    measureControl: {
      set: () => {},
      toggle: () => void (measureActive = !measureActive),
      isActive: () => measureActive,
      setActive: (b: boolean) => void (measureActive = b),
    },
  } as unknown as ChartLayerContext;
  const painter = new RecordingPainter();
  const drawings = new ChartDrawings({ ctx, painter, storage, pipSize: () => 0.0001, theme: () => theme });
  const ev = (x: number, y: number, phase: 'down' | 'move' | 'up'): ArbiterPointerEvent => ({
    x,
    y,
    insidePlot: true,
    button: 0,
    buttons: phase === 'up' ? 0 : 1,
    shiftKey: false,
    ctrlKey: false,
    pointerId: 1,
  });
  // Press, drag and release through the real arbiter, as the chart's pointer listeners do.
  const dragLine = (x0: number, y0: number, x1: number, y1: number) => {
    arbiter.pointerDown(ev(x0, y0, 'down'));
    arbiter.pointerMove(ev(x1, y1, 'move'));
    arbiter.pointerUp(ev(x1, y1, 'up'));
  };
  return {
    drawings,
    painter,
    storage,
    dragLine,
    element,
    notify: (n: ChartNotice) => listeners.forEach((l) => l(n)),
    setTimeframe: (tf: string) => void (timeframe = tf),
    setTheme: (t: string) => void (theme = t),
    measure: () => measureActive,
  };
}

describe('ChartDrawings', () => {
  it('places a drawing through the arbiter, paints it and saves it under the scope', () => {
    const w = world();
    const store = new DrawingStore(w.storage);
    const scope = makeScope('s-1', 'EURUSD');
    w.drawings.useScope(scope, store);
    w.drawings.selectTool('trendline');
    expect(w.drawings.getSnapshot().tool).toBe('trendline');
    w.dragLine(100, 100, 200, 50);
    const snap = w.drawings.getSnapshot();
    expect(snap.drawings).toHaveLength(1);
    expect(snap.drawings[0].kind).toBe('trendline');
    expect(snap.tool).toBe('select');
    expect(snap.selection).toEqual([snap.drawings[0].id]);
    expect(w.painter.drawings).toHaveLength(1);
    expect(w.painter.selected).toEqual(snap.selection);
    expect(store.load(scope).map((d) => d.anchors)).toEqual([snap.drawings[0].anchors]);
  });

  it('a new scope loads its own document with an empty history', () => {
    const storage = new WalkableStorage();
    const store = new DrawingStore(storage);
    const a = makeScope('s-1', 'EURUSD');
    const b = makeScope('s-2', 'EURUSD');
    const stored: Drawing = { id: 'host_000001', kind: 'horizontal', anchors: [{ t_msc: MIN, price: 190 }], style: {}, z: 1 };
    store.save(b, [stored]);
    const w = world(storage);
    w.drawings.useScope(a, store);
    w.drawings.selectTool('trendline');
    w.dragLine(100, 100, 200, 50);
    expect(store.load(a)).toHaveLength(1);

    w.drawings.useScope(b, store);
    expect(w.drawings.getSnapshot().drawings.map((d) => d.id)).toEqual(['host_000001']);
    expect(w.painter.drawings.map((d) => d.id)).toEqual(['host_000001']);
    expect(w.drawings.controller.undo()).toBe(false);
    expect(store.load(b)).toEqual([stored]);
    expect(store.load(a)).toHaveLength(1);

    // An unsaved session (empty id) keeps drawings in memory only.
    w.drawings.useScope(makeScope('', 'EURUSD'), store);
    expect(w.drawings.getSnapshot().drawings).toEqual([]);
  });

  it('follows the timeframe and the theme, and tool choice disarms the measure tool', () => {
    const w = world();
    expect(w.painter.interval).toBe('1');
    w.setTimeframe('H12');
    w.notify('reset');
    expect(w.painter.interval).toBe('720');
    expect(w.drawings.getSnapshot().resolution).toBe('720');
    w.setTheme('light');
    w.notify('theme');
    expect(w.painter.context).toEqual({ digits: 5, pipSize: 0.0001, theme: 'light' });

    w.drawings.toggleMeasure();
    expect(w.measure()).toBe(true);
    w.drawings.selectTool('rectangle');
    expect(w.measure()).toBe(false);
    expect(w.drawings.getSnapshot().tool).toBe('rectangle');
  });

  it('hide all reaches the painter and a drawing tool shows everything again', () => {
    const w = world();
    w.drawings.setHideAll(true);
    expect(w.painter.hideAll).toBe(true);
    w.drawings.selectTool('trendline');
    expect(w.drawings.getSnapshot().hideAll).toBe(false);
    expect(w.painter.hideAll).toBe(false);
    w.drawings.setLockAll(true);
    expect(w.painter.lockAll).toBe(true);
    expect(w.drawings.getSnapshot().lockAll).toBe(true);
  });
});
