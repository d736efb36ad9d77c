import { describe, expect, it, vi } from 'vitest';
import type { ArbiterHandler, ArbiterMode, ArbiterPointerEvent, ChartArbiter, InteractionListener, InteractionReason } from '../layers';
import { DrawingController, type ToolDefaults } from './controller';
import { type Drawing, type DrawingKind, defaultVisibility } from './document';
import { resolutionOf } from './visibility';
import { MIN, gridCoords as coords } from './testing';

const A = (x: number, y: number) => ({ t_msc: x * MIN, price: 200 - y / 10 });

class FakeArbiter implements ChartArbiter {
  mode: ArbiterMode = 'pan-zoom';
  chart: ArbiterHandler[] = [];
  drawing: ArbiterHandler[] = [];
  listeners: InteractionListener[] = [];
  ended: InteractionReason[] = [];
  getMode = () => this.mode;
  isChartInteractive = () => true;
  didOrderActionReach = () => false;
  resetOrderActionFlag = () => {};
  registerPointerHandler = () => () => {};
  registerMeasureHandler = () => () => {};
  registerOrderHandler = () => () => {};
  registerChartHandler = (h: ArbiterHandler) => {
    this.chart.push(h);
    return () => {};
  };
  registerDrawingHandler = (h: ArbiterHandler) => {
    this.drawing.push(h);
    return () => {};
  };
  subscribeInteraction = (l: InteractionListener) => void this.listeners.push(l);
  unsubscribeInteraction = () => {};
  beginProtectionDrag = () => this.begin('protection-drag');
  beginMeasure = () => this.begin('measure');
  beginHandleDrag = () => this.begin('drag-handle');
  beginDrawingGesture = () => this.begin('drawing-gesture');
  beginMarqueeSelect = () => this.begin('marquee-select');
  endGesture = (reason: InteractionReason = 'end') => {
    const mode = this.mode;
    this.mode = 'pan-zoom';
    this.ended.push(reason);
    for (const l of this.listeners) l(reason, mode);
  };
  private begin(mode: ArbiterMode) {
    this.mode = mode;
    for (const l of this.listeners) l('begin', mode);
  }
  // Routes like the real arbiter: the chart handler while panning, the drawing handler in a gesture.
  send(e: Partial<ArbiterPointerEvent> & { x: number; y: number; phase: 'down' | 'move' | 'up' }): boolean {
    const full: ArbiterPointerEvent = { insidePlot: true, button: 0, buttons: e.phase === 'up' ? 0 : 1, shiftKey: false, ctrlKey: false, pointerId: 1, ...e };
    const hs = this.mode === 'pan-zoom' ? this.chart : this.drawing;
    return hs.some((h) => h(full));
  }
}

// Text boxes as the view would measure them: 40 x 20 px right and below the anchor.
const textBox = (d: Drawing) => {
  if (d.kind !== 'text') return undefined;
  const x = coords.timeToX(d.anchors[0].t_msc)!;
  const y = coords.priceToY(d.anchors[0].price)!;
  return { left: x, top: y, right: x + 40, bottom: y + 20 };
};

function setup(opts: { drawings?: Drawing[]; stayInTool?: boolean } = {}) {
  const arbiter = new FakeArbiter();
  const defaults = new Map<string, Record<string, unknown>>();
  const toolDefaults: ToolDefaults = {
    get: (k) => defaults.get(k),
    set: (k, s) => void defaults.set(k, s),
    remove: (k) => void defaults.delete(k),
  };
  const onChange = vi.fn();
  const onOpenSettings = vi.fn();
  const onEditingChange = vi.fn();
  const onMarqueeChange = vi.fn();
  const c = new DrawingController({
    arbiter,
    coords: () => coords,
    paneSize: () => ({ width: 1000, height: 600 }),
    toolDefaults,
    onChange,
    onOpenSettings,
    onEditingChange,
    onMarqueeChange,
    stayInTool: opts.stayInTool,
    textBox,
    log: () => {},
  });
  if (opts.drawings) c.setDrawings(opts.drawings);
  const mods = (m: string) => ({ shiftKey: m.includes('shift'), ctrlKey: m.includes('ctrl') });
  const down = (x: number, y: number, m = '') => arbiter.send({ x, y, phase: 'down', ...mods(m) });
  const move = (x: number, y: number, m = '', buttons = 1) => arbiter.send({ x, y, phase: 'move', buttons, ...mods(m) });
  const up = (x: number, y: number, m = '') => arbiter.send({ x, y, phase: 'up', ...mods(m) });
  const click = (x: number, y: number, m = '') => {
    down(x, y, m);
    up(x, y, m);
  };
  return { c, arbiter, defaults, onChange, onOpenSettings, onEditingChange, onMarqueeChange, down, move, up, click };
}

// A horizontal trend line from (100,300) to (300,300).
const line = (id: string, z: number, extra: Partial<Drawing> = {}): Drawing => ({
  id,
  kind: 'trendline',
  anchors: [A(100, 300 + z * 50), A(300, 300 + z * 50)],
  style: { color: '#ffffff', lineWidth: 1, lineStyle: 'solid' },
  z,
  layer: 'drawings',
  ...extra,
});

describe('placement', () => {
  it('places a two-point drawing by click, move, click', () => {
    const { c, arbiter, click, move } = setup();
    c.setTool('trendline');
    click(100, 100);
    expect(c.getDrawings()).toHaveLength(0);
    expect(c.drawingCount()).toBe(1); // the pending placement counts
    move(200, 150, '', 0);
    expect(c.previewDrawing()?.anchors).toEqual([A(100, 100), A(200, 150)]);
    click(200, 150);
    const [d] = c.getDrawings();
    expect(d).toMatchObject({ kind: 'trendline', anchors: [A(100, 100), A(200, 150)], layer: 'drawings' });
    expect(d.id).toMatch(/^host_\d{6}$/);
    expect(c.getSelection()).toEqual([d.id]);
    expect(c.previewDrawing()).toBeNull();
    expect(arbiter.mode).toBe('pan-zoom');
  });

  it('places a two-point drawing by press, drag, release', () => {
    const { c, down, move, up } = setup();
    c.setTool('rectangle');
    down(100, 100);
    move(150, 130);
    move(200, 150);
    up(200, 150);
    expect(c.getDrawings().map((d) => d.anchors)).toEqual([[A(100, 100), A(200, 150)]]);
  });

  it('places nothing when a drag ends on its start', () => {
    const { c, down, move, up } = setup();
    c.setTool('trendline');
    down(100, 100);
    move(200, 200);
    up(100, 100);
    expect(c.getDrawings()).toHaveLength(0);
    expect(c.drawingCount()).toBe(0);
    expect(c.previewDrawing()).toBeNull();
  });

  it.each([
    [false, 'select'],
    [true, 'horizontal'],
  ])('with stayInTool %s the tool afterwards is %s', (stay, tool) => {
    const { c, click } = setup({ stayInTool: stay });
    c.setTool('horizontal');
    click(100, 100);
    expect(c.getDrawings()).toHaveLength(1);
    expect(c.getTool()).toBe(tool);
    if (stay) {
      click(100, 200);
      expect(c.getDrawings()).toHaveLength(2);
    }
  });

  it('completes a three-point kind only on the third anchor, previewing it as a trend line before', () => {
    const { c, click, move } = setup();
    c.setTool('triangle');
    click(100, 100);
    click(200, 100);
    expect(c.getDrawings()).toHaveLength(0);
    move(150, 200, '', 0);
    expect(c.previewDrawing()).toMatchObject({ id: 'preview', kind: 'triangle' });
    click(150, 200);
    expect(c.getDrawings()[0].anchors).toHaveLength(3);
  });

  it('seeds the style from the stored tool defaults and gives a text "Text" and starts editing it', () => {
    const { c, click, defaults, onEditingChange } = setup();
    defaults.set('text', { color: '#123456' });
    c.setTool('text');
    click(100, 100);
    const [d] = c.getDrawings();
    expect(d).toMatchObject({ kind: 'text', text: 'Text', style: { color: '#123456' } });
    expect(c.getEditing()).toEqual({ id: d.id, value: 'Text' });
    expect(onEditingChange).toHaveBeenLastCalledWith(d.id, 'Text');
    c.setEditingValue('Hello');
    c.commitTextEdit();
    expect(c.getDrawings()[0].text).toBe('Hello');
    expect(c.getEditing().id).toBeNull();
    c.undo();
    expect(c.getDrawings()[0].text).toBe('Text');
  });

  it('commits a freehand stroke from its samples, and drops a stroke that never moved', () => {
    const { c, down, move, up } = setup({ stayInTool: true });
    c.setTool('brush');
    down(100, 100);
    move(101, 100); // below the 2 px sample distance
    move(110, 105);
    move(120, 110);
    up(121, 110);
    expect(c.getDrawings()[0].anchors).toEqual([A(100, 100), A(110, 105), A(120, 110), A(121, 110)]);
    down(300, 300);
    up(300, 300);
    expect(c.getDrawings()).toHaveLength(1);
  });

  it('places a one-click kind where a press-drag is released', () => {
    const { c, down, move, up } = setup();
    c.setTool('horizontal');
    down(100, 100);
    move(150, 200);
    up(150, 200);
    expect(c.getDrawings()[0].anchors).toEqual([A(150, 200)]);
  });

  it('places a long position with its three anchors in one click', () => {
    const { c, click } = setup();
    c.setTool('longPosition');
    click(100, 300);
    const [d] = c.getDrawings();
    expect(d.anchors).toHaveLength(3);
    expect(d.anchors[0]).toEqual(A(100, 300));
    expect(d.anchors[1].price).toBeGreaterThan(d.anchors[0].price);
    expect(d.anchors[2].price).toBeLessThan(d.anchors[0].price);
  });

  it('snaps a Shift-placed trend line to horizontal keeping the first price', () => {
    const { c, down, move, up } = setup();
    c.setTool('trendline');
    down(100, 100);
    move(200, 104, 'shift');
    up(200, 104, 'shift');
    expect(c.getDrawings()[0].anchors[1].price).toBe(A(100, 100).price);
  });

  it('snaps the anchor to the bar with the magnet; the rail button toggles back to the last mode', () => {
    const arbiter = new FakeArbiter();
    const bar = { open: 190, high: 195, low: 180, close: 185 };
    const c = new DrawingController({ arbiter, coords: () => ({ ...coords, barAt: () => bar }), paneSize: () => ({ width: 1000, height: 600 }) });
    c.setMagnet('strong');
    expect(c.toggleMagnet()).toBe('off');
    expect(c.toggleMagnet()).toBe('strong');
    c.setTool('horizontal');
    arbiter.send({ x: 100, y: 40, phase: 'down' }); // price 196: nearest is the high
    arbiter.send({ x: 100, y: 40, phase: 'up' });
    expect(c.getDrawings()[0].anchors).toEqual([{ t_msc: 100 * MIN, price: 195 }]);
  });

  it('keeps a pending placement when the pointer leaves, drops it on a hard interrupt', () => {
    const { c, arbiter, click } = setup();
    c.setTool('trendline');
    click(100, 100);
    arbiter.endGesture('leave');
    expect(c.drawingCount()).toBe(1);
    arbiter.endGesture('hard');
    expect(c.drawingCount()).toBe(0);
    expect(c.previewDrawing()).toBeNull();
  });

  it('starts nothing while the chart has no coordinates', () => {
    const arbiter = new FakeArbiter();
    const c = new DrawingController({ arbiter, coords: () => null, paneSize: () => null });
    c.setTool('trendline');
    expect(arbiter.send({ x: 10, y: 10, phase: 'down' })).toBe(false);
    expect(c.drawingCount()).toBe(0);
  });
});

describe('select, drag, clone and marquee', () => {
  it('drags a body as one undoable set-anchors step', () => {
    const { c, down, move, up } = setup({ drawings: [line('a', 1)] });
    down(200, 350);
    expect(c.getSelection()).toEqual(['a']);
    move(220, 370);
    up(220, 370);
    expect(c.getDrawings()[0].anchors).toEqual([A(120, 370), A(320, 370)]);
    expect(c.undo()).toBe(true);
    expect(c.getDrawings()[0].anchors).toEqual(line('a', 1).anchors);
    expect(c.undo()).toBe(false);
  });

  it('reshapes by a handle, moving only that anchor', () => {
    const { c, down, move, up } = setup({ drawings: [line('a', 1)] });
    down(300, 350);
    move(320, 300);
    up(320, 300);
    expect(c.getDrawings()[0].anchors).toEqual([A(100, 350), A(320, 300)]);
  });

  it('reverts a drag the arbiter cancels', () => {
    const { c, arbiter, down, move } = setup({ drawings: [line('a', 1)] });
    down(200, 350);
    move(220, 400);
    arbiter.endGesture('cancel');
    expect(c.getDrawings()[0].anchors).toEqual(line('a', 1).anchors);
    expect(c.canUndo()).toBe(false);
  });

  it('only selects a locked drawing, and pans (not consumed) on empty space clearing the selection', () => {
    const { c, arbiter, down, move, up } = setup({ drawings: [line('a', 1, { locked: true })] });
    expect(down(200, 350)).toBe(true);
    expect(arbiter.mode).toBe('pan-zoom');
    move(250, 400);
    up(250, 400);
    expect(c.getDrawings()[0].anchors).toEqual(line('a', 1).anchors);
    expect(c.getSelection()).toEqual(['a']);
    expect(down(600, 50)).toBe(false);
    expect(c.getSelection()).toEqual([]);
  });

  it('shows a pointer over a drawing and the default cursor elsewhere', () => {
    const onHover = vi.fn();
    const arbiter = new FakeArbiter();
    const c = new DrawingController({ arbiter, coords: () => coords, paneSize: () => ({ width: 1000, height: 600 }), onHover });
    c.setDrawings([line('a', 1)]);
    arbiter.send({ x: 200, y: 351, phase: 'move', buttons: 0 });
    expect(onHover).toHaveBeenLastCalledWith('a', 'pointer');
    arbiter.send({ x: 200, y: 500, phase: 'move', buttons: 0 });
    expect(onHover).toHaveBeenLastCalledWith(null, 'default');
    expect(c.getHovered()).toBeNull();
  });

  it('toggles with Shift', () => {
    const { c, click } = setup({ drawings: [line('a', 1), line('b', 2)] });
    click(200, 350);
    click(200, 400, 'shift');
    expect(c.getSelection().sort()).toEqual(['a', 'b']);
    click(200, 350, 'shift');
    expect(c.getSelection()).toEqual(['b']);
  });

  it('clones a body with Ctrl-drag as one undoable add, leaving the source', () => {
    const { c, down, move, up } = setup({ drawings: [line('a', 1)] });
    down(200, 350, 'ctrl');
    move(201, 351, 'ctrl');
    expect(c.getDrawings()).toHaveLength(1); // below 4 px
    move(200, 380, 'ctrl');
    up(200, 380, 'ctrl');
    const list = c.getDrawings();
    expect(list).toHaveLength(2);
    const copy = list.find((d) => d.id !== 'a')!;
    expect(list.find((d) => d.id === 'a')!.anchors).toEqual(line('a', 1).anchors);
    expect(copy.anchors).toEqual([A(100, 380), A(300, 380)]);
    expect(copy.z).toBe(2);
    expect(c.getSelection()).toEqual([copy.id]);
    expect(c.undo()).toBe(true);
    expect(c.getDrawings().map((d) => d.id)).toEqual(['a']);
    expect(c.getSelection()).toEqual([]);
    expect(c.undo()).toBe(false);
  });

  it('changes nothing on a Ctrl-click without moving, not even the selection', () => {
    const { c, click, onChange } = setup({ drawings: [line('a', 1), line('b', 2)] });
    click(200, 400);
    onChange.mockClear();
    click(200, 350, 'ctrl');
    expect(c.getSelection()).toEqual(['b']);
    expect(c.getDrawings().map((d) => d.id)).toEqual(['a', 'b']);
    expect(c.canUndo()).toBe(false);
  });

  it('selects the shown drawings a Ctrl-marquee meets, adding with Shift', () => {
    const { c, down, move, up, onMarqueeChange } = setup({ drawings: [line('a', 1), line('b', 2), line('c', 3, { hidden: true })] });
    down(50, 320, 'ctrl');
    expect(onMarqueeChange).toHaveBeenLastCalledWith({ left: 50, top: 320, width: 0, height: 0 });
    move(350, 360, 'ctrl');
    up(350, 360, 'ctrl');
    expect(c.getSelection()).toEqual(['a']);
    expect(onMarqueeChange).toHaveBeenLastCalledWith(null);
    down(50, 380, 'ctrl shift');
    up(350, 500, 'ctrl shift');
    expect(c.getSelection().sort()).toEqual(['a', 'b']);
  });
});

describe('operations', () => {
  it('deletes nothing when the selection holds a locked drawing', () => {
    const { c } = setup({ drawings: [line('a', 1), line('b', 2, { locked: true })] });
    c.selectById('a');
    c.selectById('b', true);
    expect(c.handleKeyDown({ key: 'Delete' })).toBe(true);
    expect(c.getDrawings()).toHaveLength(2);
    c.selectById('a');
    c.handleKeyDown({ key: 'Backspace' });
    expect(c.getDrawings().map((d) => d.id)).toEqual(['b']);
    expect(c.getSelection()).toEqual([]);
  });

  it('refuses edits under lockAll', () => {
    const { c } = setup({ drawings: [line('a', 1)] });
    c.setLockAll(true);
    c.selectById('a');
    c.deleteSelected();
    c.editStyle('a', { color: '#ff0000' });
    c.moveZOrder('a', 'front');
    c.removeAllDrawings();
    expect(c.getDrawings()).toEqual([line('a', 1)]);
    expect(c.canUndo()).toBe(false);
  });

  it('duplicates the selection with z counting up, as one step', () => {
    const { c } = setup({ drawings: [line('a', 1), line('b', 2)] });
    c.selectById('a');
    c.selectById('b', true);
    c.duplicateSelected();
    const list = c.getDrawings();
    expect(list.map((d) => d.z)).toEqual([1, 2, 3, 4]);
    expect(c.getSelection().sort()).toEqual([list[2].id, list[3].id].sort());
    c.undo();
    expect(c.getDrawings()).toHaveLength(2);
    expect(c.getSelection()).toEqual([]);
  });

  it('moves z order and renumbers the layer', () => {
    const { c } = setup({ drawings: [line('a', 1), line('b', 2), line('c', 5)] });
    c.moveZOrder('c', 'back');
    expect(c.getDrawings().map((d) => [d.id, d.z])).toEqual([
      ['c', 1],
      ['a', 2],
      ['b', 3],
    ]);
    c.moveZOrder('c', 'back');
    expect(c.canRedo()).toBe(false);
    c.undo();
    expect(c.getDrawings().map((d) => d.id)).toEqual(['a', 'b', 'c']);
  });

  it('hides a drawing and drops it from the selection', () => {
    const { c } = setup({ drawings: [line('a', 1), line('b', 2, { locked: true })] });
    c.selectById('a');
    c.toggleHidden('a');
    expect(c.getSelection()).toEqual([]);
    c.hideDrawings(['b']);
    expect(c.getDrawings().find((d) => d.id === 'b')!.hidden).toBeUndefined();
  });

  it('removes all unlocked drawings in one step and undo restores the order', () => {
    const overlay: Drawing = { ...line('o', 9), layer: 'trading-overlays' };
    const { c } = setup({ drawings: [line('a', 1), line('b', 2, { locked: true }), line('c', 3), overlay] });
    c.removeAllDrawings();
    expect(c.getDrawings().map((d) => d.id)).toEqual(['b', 'o']);
    c.undo();
    expect(c.getDrawings().map((d) => d.id)).toEqual(['a', 'b', 'c', 'o']);
  });

  it.each([
    ['H12', 'hours', 12],
    ['M45', 'minutes', 45],
    ['MN1', 'months', 1],
  ] as const)('at %s deselects a drawing whose %s range leaves out %i', (tf, unit, n) => {
    const vis = defaultVisibility();
    vis[unit] = { on: true, from: n + 1, to: n + 5 };
    const visible = defaultVisibility();
    visible[unit] = { on: true, from: n, to: n };
    const { c } = setup({ drawings: [line('a', 1, { visibility: vis }), line('b', 2, { visibility: visible })] });
    c.selectById('a');
    c.selectById('b', true);
    c.setInterval(resolutionOf(tf));
    expect(c.getSelection()).toEqual(['b']);
  });

  it('stores the patch as tool defaults of the kinds edited', () => {
    const { c, defaults } = setup({ drawings: [line('a', 1), { ...line('b', 2), kind: 'ray' as DrawingKind }] });
    c.selectById('a');
    c.selectById('b', true);
    c.editSelectedStyles({ color: '#00ff00' });
    expect(c.getDrawings().map((d) => d.style.color)).toEqual(['#00ff00', '#00ff00']);
    expect(defaults.get('trendline')).toEqual({ color: '#00ff00' });
    expect(defaults.get('ray')).toEqual({ color: '#00ff00' });
  });
});

describe('keyboard and double click', () => {
  it('Escape with a tool active and nothing in progress returns to select keeping the selection', () => {
    const { c } = setup({ drawings: [line('a', 1)] });
    c.selectById('a');
    c.setTool('trendline');
    c.selectById('a');
    expect(c.handleKeyDown({ key: 'Escape' })).toBe(true);
    expect(c.getTool()).toBe('select');
    expect(c.getSelection()).toEqual(['a']);
    c.handleKeyDown({ key: 'Escape' });
    expect(c.getSelection()).toEqual([]);
  });

  it('Escape cancels a pending placement before leaving the tool', () => {
    const { c, click } = setup();
    c.setTool('trendline');
    click(100, 100);
    c.handleKeyDown({ key: 'Escape' });
    expect(c.drawingCount()).toBe(0);
    expect(c.getTool()).toBe('trendline');
  });

  it.each([
    [{ key: 'z', ctrlKey: true }, 'undo'],
    [{ key: 'Z', metaKey: true }, 'undo'],
    [{ key: 'y', ctrlKey: true }, 'redo'],
    [{ key: 'Z', ctrlKey: true, shiftKey: true }, 'redo'],
  ])('%o runs %s', (key, what) => {
    const { c } = setup({ drawings: [line('a', 1)] });
    c.editStyle('a', { color: '#ff0000' });
    if (what === 'redo') c.undo();
    expect(c.handleKeyDown(key)).toBe(true);
    expect(c.getDrawings()[0].style.color).toBe(what === 'undo' ? '#ffffff' : '#ff0000');
  });

  it('ignores keys typed into an input', () => {
    const { c } = setup({ drawings: [line('a', 1)] });
    c.selectById('a');
    expect(c.handleKeyDown({ key: 'Delete', target: { tagName: 'input' } })).toBe(false);
    expect(c.getDrawings()).toHaveLength(1);
  });

  it('double click edits an unlocked text and opens the settings of other drawings', () => {
    const text: Drawing = { id: 't', kind: 'text', anchors: [A(500, 100)], style: {}, z: 3, text: 'Hi', layer: 'drawings' };
    const { c, onOpenSettings } = setup({ drawings: [line('a', 1), text] });
    c.handleDoubleClick({ x: 200, y: 350 });
    expect(onOpenSettings).toHaveBeenCalledWith('a');
    c.handleDoubleClick({ x: 510, y: 105 });
    expect(c.getEditing()).toEqual({ id: 't', value: 'Hi' });
    c.handleKeyDown({ key: 'Escape' });
    expect(c.getEditing().id).toBeNull();
    expect(c.getDrawings()[1].text).toBe('Hi');
    c.toggleLocked('t');
    c.handleDoubleClick({ x: 510, y: 105 });
    expect(c.getEditing().id).toBeNull();
    expect(onOpenSettings).toHaveBeenLastCalledWith('t');
  });
});

describe('settings dialog', () => {
  it('previews without a command and commits one replace step from the snapshot', () => {
    const { c, defaults } = setup({ drawings: [line('a', 1)] });
    const snapshot = c.getDrawings()[0];
    c.previewDrawingSettings('a', { style: { color: '#ff0000' } });
    expect(c.getDrawings()[0].style.color).toBe('#ff0000');
    expect(c.canUndo()).toBe(false);
    c.commitDrawingSettings('a', snapshot, { style: { color: '#0000ff' }, name: 'mine' });
    expect(c.getDrawings()[0]).toMatchObject({ name: 'mine', style: { color: '#0000ff' } });
    expect(defaults.get('trendline')).toEqual({ color: '#0000ff' });
    c.undo();
    expect(c.getDrawings()[0]).toEqual(snapshot);
    c.commitDrawingSettings('a', snapshot, { style: { color: '#0000ff' } }, true);
    expect(defaults.has('trendline')).toBe(false);
  });

  it('applies batch updates to unlocked drawings as one step, resetting the listed kinds', () => {
    const { c, defaults } = setup({ drawings: [line('a', 1), line('b', 2, { locked: true })] });
    defaults.set('trendline', { color: '#111111' });
    c.applyBatchUpdates(
      [
        { id: 'a', patch: { style: { color: '#222222' } } },
        { id: 'b', patch: { style: { color: '#333333' } } },
      ],
      ['trendline'],
    );
    expect(c.getDrawings().map((d) => d.style.color)).toEqual(['#222222', '#ffffff']);
    expect(defaults.has('trendline')).toBe(false);
    c.undo();
    expect(c.getDrawings()[0].style.color).toBe('#ffffff');
  });
});
