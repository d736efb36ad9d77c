// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { MemoryStorage } from '../../../shared/testing/memoryStorage';
import { defaultStyle } from '../catalogue';
import type { Drawing, DrawingKind, DrawingStyle } from '../document';
import { PREFERENCE_KEYS, readTemplates } from '../preferences';
import { SelectedToolbar, type SelectedToolbarProps } from './SelectedToolbar';

afterEach(() => {
  cleanup();
  document.body.replaceChildren();
});

let next = 0;
function drawing(kind: DrawingKind, style: DrawingStyle = {}, extra: Partial<Drawing> = {}): Drawing {
  next += 1;
  return { id: `d${next}`, kind, anchors: [{ t_msc: 1_000, price: 1.1 }], style: { ...defaultStyle(kind), ...style }, z: next, ...extra };
}

function setup(over: Partial<SelectedToolbarProps> = {}) {
  const calls = {
    onApplyMixed: vi.fn(),
    onApplyBatch: vi.fn(),
    onOpenSettings: vi.fn(),
    onToggleLocked: vi.fn(),
    onRemove: vi.fn(),
    onZOrder: vi.fn(),
    onClone: vi.fn(),
    onHide: vi.fn(),
    onShow: vi.fn(),
  };
  const storage = (over.storage as MemoryStorage | undefined) ?? new MemoryStorage();
  const props: SelectedToolbarProps = {
    drawings: [drawing('trendline')],
    anchorPoints: [{ x: 300, y: 200 }],
    paneSize: { width: 1000, height: 600 },
    storage,
    interactive: true,
    resolution: '15',
    clipboard: null,
    ...calls,
    ...over,
  };
  const view = render(<SelectedToolbar {...props} />);
  return { ...calls, storage, view, props };
}

const bar = () => screen.getByTestId('drawing-toolbar');
const at = () => ({ left: parseFloat(bar().style.left), top: parseFloat(bar().style.top) });

describe('selected-drawing toolbar position', () => {
  it.each([
    ['100 left of and 48 above the anchor centre', [{ x: 300, y: 260 }, { x: 500, y: 200 }], null, { left: 300, top: 152 }],
    ['at least 8 from the left and top edges', [{ x: 50, y: 20 }], null, { left: 8, top: 8 }],
    ['kept 8 inside the right and bottom edges (320 x 38 until measured)', [{ x: 990, y: 700 }], null, { left: 672, top: 554 }],
    ['centred at the top without anchors', [], null, { left: 340, top: 8 }],
    ['the stored position wins', [{ x: 300, y: 200 }], { left: 20, top: 30 }, { left: 20, top: 30 }],
    ['a stored position outside the pane is clamped', [{ x: 300, y: 200 }], { left: -50, top: 5000 }, { left: 8, top: 554 }],
  ])('%s', (_name, points, stored, expected) => {
    const storage = new MemoryStorage(stored ? { [PREFERENCE_KEYS.selectedToolbarPos]: JSON.stringify(stored) } : {});
    setup({ anchorPoints: points, storage });
    expect(at()).toEqual(expected);
  });

  it('stores the position after a drag of the grip, and not after a click on it', () => {
    const { storage } = setup();
    const grip = screen.getByRole('button', { name: 'Drag toolbar' });
    fireEvent.pointerDown(grip, { clientX: 100, clientY: 100, button: 0 });
    fireEvent.pointerUp(window, { clientX: 100, clientY: 100 });
    expect(storage.getItem(PREFERENCE_KEYS.selectedToolbarPos)).toBeNull();

    fireEvent.pointerDown(grip, { clientX: 100, clientY: 100, button: 0 });
    fireEvent.pointerMove(window, { clientX: 130, clientY: 90, buttons: 1 });
    expect(at()).toEqual({ left: 230, top: 142 });
    fireEvent.pointerUp(window, { clientX: 150, clientY: 80 });
    expect(JSON.parse(storage.getItem(PREFERENCE_KEYS.selectedToolbarPos)!)).toEqual({ left: 250, top: 132 });
    expect(at()).toEqual({ left: 250, top: 132 });
  });

  it('takes no pointer input unless interactive', () => {
    setup({ interactive: false });
    expect(bar().style.pointerEvents).toBe('none');
  });
});

describe('controls per kind', () => {
  const ALL = ['toolbar-color-line', 'toolbar-color-background', 'toolbar-color-text', 'toolbar-color-profit', 'toolbar-color-stop', 'toolbar-width', 'toolbar-line-style', 'toolbar-font-size'];
  it.each<[string, DrawingKind, DrawingStyle, string[]]>([
    ['trend line', 'trendline', {}, ['toolbar-color-line', 'toolbar-color-text', 'toolbar-width', 'toolbar-line-style']],
    ['cross', 'cross', {}, ['toolbar-color-line', 'toolbar-width', 'toolbar-line-style']],
    ['rectangle', 'rectangle', { fillBackground: true }, ['toolbar-color-line', 'toolbar-color-background', 'toolbar-color-text', 'toolbar-width', 'toolbar-line-style']],
    ['rectangle without background', 'rectangle', { fillBackground: false }, ['toolbar-color-line', 'toolbar-color-text', 'toolbar-width', 'toolbar-line-style']],
    ['brush without background keeps its button', 'brush', { fillBackground: false }, ['toolbar-color-line', 'toolbar-color-background', 'toolbar-width']],
    ['fib', 'fib', {}, ['toolbar-color-line', 'toolbar-width']],
    ['position', 'longPosition', {}, ['toolbar-color-text', 'toolbar-color-profit', 'toolbar-color-stop']],
    ['text', 'text', {}, ['toolbar-color-text', 'toolbar-color-background', 'toolbar-font-size']],
    ['stub', 'stub', {}, []],
  ])('%s', (_name, kind, style, shown) => {
    setup({ drawings: [drawing(kind, style)] });
    for (const id of ALL) expect(screen.queryByTestId(id) !== null, id).toBe(shown.includes(id));
    for (const id of ['toolbar-grip', 'toolbar-templates', 'toolbar-settings', 'toolbar-lock', 'toolbar-remove', 'toolbar-more']) expect(screen.getByTestId(id)).toBeTruthy();
  });

  it('names the range tools\' colours and shows the highlighter widths', () => {
    setup({ drawings: [drawing('priceRange')] });
    expect(screen.getByTestId('toolbar-color-line').getAttribute('aria-label')).toBe('Color');
    cleanup();
    setup({ drawings: [drawing('highlighter')] });
    expect(screen.getByTestId('toolbar-width').textContent).toBe('20px');
    fireEvent.click(screen.getByTestId('toolbar-width'));
    const menu = screen.getByRole('menu', { name: 'Line tool width' });
    expect(within(menu).getAllByRole('menuitemradio').map((b) => b.textContent)).toEqual(['8px', '12px', '20px', '32px', '48px', '64px', '80px', '96px']);
  });

  it('wires settings, lock, remove to the first drawing and the selection', () => {
    const a = drawing('trendline', {}, { locked: true });
    const t = setup({ drawings: [a, drawing('ray')] });
    expect(screen.getByTestId('toolbar-lock').getAttribute('aria-label')).toBe('Unlock');
    fireEvent.click(screen.getByTestId('toolbar-settings'));
    fireEvent.click(screen.getByTestId('toolbar-lock'));
    fireEvent.click(screen.getByTestId('toolbar-remove'));
    expect(t.onOpenSettings).toHaveBeenCalledWith(a.id);
    expect(t.onToggleLocked).toHaveBeenCalledTimes(1);
    expect(t.onRemove).toHaveBeenCalledTimes(1);
  });
});

describe('mixed values', () => {
  it('shows a mixed width and sets 3 on both trend lines in one call', () => {
    const a = drawing('trendline', { lineWidth: 1 });
    const b = drawing('trendline', { lineWidth: 2 });
    const t = setup({ drawings: [a, b] });
    expect(screen.getByTestId('toolbar-width').textContent).toBe('—');
    fireEvent.click(screen.getByTestId('toolbar-width'));
    fireEvent.click(screen.getByTestId('width-3'));
    expect(t.onApplyMixed).toHaveBeenCalledTimes(1);
    expect(t.onApplyMixed).toHaveBeenCalledWith([
      { id: a.id, patch: { lineWidth: 3 } },
      { id: b.id, patch: { lineWidth: 3 } },
    ]);
    expect(screen.queryByRole('menu')).toBeNull();
  });

  it('applies a control only to the drawings that have it', () => {
    const a = drawing('trendline', { lineStyle: 'solid' });
    const b = drawing('fib');
    const c = drawing('ray', { lineStyle: 'dotted' });
    const t = setup({ drawings: [a, b, c] });
    expect(screen.getByTestId('toolbar-line-style').getAttribute('data-value')).toBe('mixed');
    fireEvent.click(screen.getByTestId('toolbar-line-style'));
    fireEvent.click(screen.getByTestId('style-dashed'));
    expect(t.onApplyMixed).toHaveBeenCalledWith([
      { id: a.id, patch: { lineStyle: 'dashed' } },
      { id: c.id, patch: { lineStyle: 'dashed' } },
    ]);
  });

  it('shows "—" for differing font sizes and 14 when unset', () => {
    setup({ drawings: [drawing('text', { fontSize: 12 }), drawing('callout', { fontSize: 16 })] });
    expect(screen.getByTestId('toolbar-font-size').textContent).toBe('—');
    cleanup();
    const t = setup({ drawings: [drawing('text', { fontSize: undefined })] });
    expect(screen.getByTestId('toolbar-font-size').textContent).toBe('14');
    fireEvent.click(screen.getByTestId('toolbar-font-size'));
    fireEvent.click(screen.getByTestId('font-size-40'));
    expect(t.onApplyMixed).toHaveBeenCalledWith([{ id: t.props.drawings[0].id, patch: { fontSize: 40 } }]);
  });
});

describe('colour buttons', () => {
  it('marks the current colour and applies a picked one to every drawing with the button', () => {
    const a = drawing('trendline', { color: '#2962ff' });
    const b = drawing('text', { color: '#ffffff' });
    const c = drawing('ray', { color: '#2962FF' });
    const t = setup({ drawings: [a, b, c] });
    fireEvent.click(screen.getByTestId('toolbar-color-line'));
    const panel = screen.getByTestId('color-panel');
    expect(within(panel).getByTestId('swatch-#2962FF').getAttribute('aria-pressed')).toBe('true');
    expect(within(panel).getByTestId('swatch-#FFFFFF').getAttribute('aria-pressed')).toBe('false');
    fireEvent.click(within(panel).getByTestId('swatch-#F23645'));
    expect(t.onApplyMixed).toHaveBeenCalledTimes(1);
    expect(t.onApplyMixed).toHaveBeenCalledWith([
      { id: a.id, patch: { color: '#F23645' } },
      { id: c.id, patch: { color: '#F23645' } },
    ]);
    expect(screen.queryByTestId('color-panel')).toBeNull();
  });

  it('edits the text colour under each kind\'s own key', () => {
    const a = drawing('trendline');
    const b = drawing('priceRange');
    const t = setup({ drawings: [a, b] });
    fireEvent.click(screen.getByTestId('toolbar-color-text'));
    fireEvent.click(screen.getByTestId('swatch-#4CAF50'));
    expect(t.onApplyMixed).toHaveBeenCalledWith([
      { id: a.id, patch: { textColor: '#4CAF50' } },
      { id: b.id, patch: { customTextColor: '#4CAF50' } },
    ]);
  });

  it('picks a background at the panel\'s opacity; opacity 0 turns the fill off', () => {
    const a = drawing('rectangle', { fillBackground: true, fillColor: '#ff0000', fillOpacity: 0.3 });
    const t = setup({ drawings: [a] });
    fireEvent.click(screen.getByTestId('toolbar-color-background'));
    expect((screen.getByTestId('opacity-field') as HTMLInputElement).value).toBe('30');
    fireEvent.click(screen.getByTestId('swatch-#2962FF'));
    expect(t.onApplyMixed).toHaveBeenLastCalledWith([{ id: a.id, patch: { fillColor: '#2962FF', fillOpacity: 0.3, fillBackground: true } }]);

    fireEvent.click(screen.getByTestId('toolbar-color-background'));
    fireEvent.change(screen.getByTestId('opacity-field'), { target: { value: '0' } });
    expect(t.onApplyMixed).toHaveBeenLastCalledWith([{ id: a.id, patch: { fillColor: '#FF0000', fillOpacity: 0, fillBackground: false } }]);
  });

  it('closes the panel on a press outside and on Escape', () => {
    setup();
    fireEvent.click(screen.getByTestId('toolbar-color-line'));
    fireEvent.pointerDown(screen.getByTestId('swatch-#000000'));
    expect(screen.getByTestId('color-panel')).toBeTruthy();
    fireEvent.pointerDown(document.body);
    expect(screen.queryByTestId('color-panel')).toBeNull();
    fireEvent.click(screen.getByTestId('toolbar-color-line'));
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByTestId('color-panel')).toBeNull();
  });
});

describe('"More" menu', () => {
  const focused = () => document.activeElement?.textContent ?? '';

  it('lists its items with shortcut texts, focused on the first', () => {
    setup();
    fireEvent.click(screen.getByTestId('toolbar-more'));
    const menu = screen.getByRole('menu', { name: 'More' });
    expect(within(menu).getAllByRole('menuitem').map((b) => b.textContent)).toEqual(['Visual order›', 'Visibility on intervals›', 'CloneCtrl + Drag', 'CopyCtrl + C', 'Hide']);
    expect(focused()).toBe('Visual order›');
  });

  it('moves with the arrows, opens and closes sub-menus, and chooses with Enter', () => {
    const a = drawing('trendline');
    const b = drawing('rectangle');
    const t = setup({ drawings: [a, b], resolution: '15' });
    fireEvent.click(screen.getByTestId('toolbar-more'));
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowUp' });
    expect(focused()).toBe('Hide');
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowDown' });
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowDown' });
    expect(focused()).toBe('Visibility on intervals›');
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowRight' });
    expect(screen.getByRole('menu', { name: 'Visibility on intervals' })).toBeTruthy();
    expect(focused()).toBe('Current interval and above');
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowLeft' });
    expect(screen.queryByRole('menu', { name: 'Visibility on intervals' })).toBeNull();
    expect(focused()).toBe('Visibility on intervals›');
    fireEvent.keyDown(document.activeElement!, { key: 'Enter' });
    expect(focused()).toBe('Current interval and above');
    fireEvent.keyDown(document.activeElement!, { key: 'Enter' });

    expect(screen.queryByRole('menu')).toBeNull();
    expect(t.onApplyBatch).toHaveBeenCalledTimes(1);
    const [updates, reset] = t.onApplyBatch.mock.calls[0];
    expect(reset).toEqual([]);
    expect(updates.map((u: { id: string }) => u.id)).toEqual([a.id, b.id]);
    const v = updates[0].patch.visibility;
    expect(v.minutes).toEqual({ on: true, from: 15, to: 59 });
    expect([v.ticks, v.seconds.on, v.hours.on, v.months.on, v.ranges]).toEqual([false, false, true, true, true]);
  });

  it('chooses with Space, and closes on Escape and on Tab', () => {
    const t = setup();
    fireEvent.click(screen.getByTestId('toolbar-more'));
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect(screen.queryByRole('menu')).toBeNull();
    fireEvent.click(screen.getByTestId('toolbar-more'));
    fireEvent.keyDown(document.activeElement!, { key: 'Tab' });
    expect(screen.queryByRole('menu')).toBeNull();
    fireEvent.click(screen.getByTestId('toolbar-more'));
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowDown' });
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowDown' });
    fireEvent.keyDown(document.activeElement!, { key: ' ' });
    expect(t.onClone).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole('menu')).toBeNull();
  });

  it('runs the visual order on the first drawing and Show or Hide on all', () => {
    const a = drawing('trendline', {}, { hidden: true });
    const b = drawing('ray');
    const t = setup({ drawings: [a, b] });
    fireEvent.click(screen.getByTestId('toolbar-more'));
    fireEvent.mouseEnter(screen.getByTestId('more-order'));
    fireEvent.click(screen.getByTestId('order-back'));
    expect(t.onZOrder).toHaveBeenCalledWith(a.id, 'back');
    fireEvent.click(screen.getByTestId('toolbar-more'));
    fireEvent.click(screen.getByTestId('more-show'));
    expect(t.onShow).toHaveBeenCalledWith([a.id, b.id]);
    expect(screen.queryByTestId('more-hide')).toBeNull();
  });

  it('copies the selection as JSON; a refused clipboard is ignored', async () => {
    const a = drawing('text', { color: '#fff' }, { text: 'note', name: 'Mine' });
    const b = drawing('trendline');
    const writeText = vi.fn((_text: string) => Promise.resolve());
    setup({ drawings: [a, b], clipboard: { writeText } });
    fireEvent.click(screen.getByTestId('toolbar-more'));
    fireEvent.click(screen.getByTestId('more-copy'));
    expect(JSON.parse(writeText.mock.calls[0][0])).toEqual([
      { kind: 'text', anchors: a.anchors, style: a.style, z: a.z, layer: 'drawings', text: 'note', name: 'Mine' },
      { kind: 'trendline', anchors: b.anchors, style: b.style, z: b.z, layer: 'drawings' },
    ]);
    cleanup();

    const refused = vi.fn(() => Promise.reject(new DOMException('denied', 'NotAllowedError')));
    setup({ clipboard: { writeText: refused } });
    fireEvent.click(screen.getByTestId('toolbar-more'));
    fireEvent.click(screen.getByTestId('more-copy'));
    await act(async () => {});
    expect(refused).toHaveBeenCalledTimes(1);
  });
});

describe('templates from the toolbar', () => {
  const book = (list: { name: string; style: DrawingStyle; text?: string }[]) => new MemoryStorage({ [PREFERENCE_KEYS.drawingTemplates]: JSON.stringify({ trendline: list }) });

  it('lists the kind\'s templates in natural order and applies one to the drawings of the first kind in one batch', () => {
    const storage = book([
      { name: '10', style: { color: '#00ff00', lineWidth: 4 } },
      { name: '9', style: { color: '#0000ff' } },
      { name: 'alpha', style: {} },
    ]);
    const a = drawing('trendline', { extendLeft: true, textColor: '#123456' });
    const b = drawing('rectangle');
    const c = drawing('trendline');
    const t = setup({ drawings: [a, b, c], storage });
    fireEvent.click(screen.getByTestId('toolbar-templates'));
    const menu = screen.getByTestId('templates-menu');
    expect(within(menu).getAllByTestId('template-row').map((r) => r.firstChild!.textContent)).toEqual(['9', '10', 'alpha']);
    expect(within(menu).getByTestId('template-save').textContent).toBe('Save Drawing Template As…');
    expect(within(menu).getByTestId('template-defaults').textContent).toBe('Apply Default Drawing Template');

    fireEvent.click(screen.getByTestId('template-apply-10'));
    expect(t.onApplyBatch).toHaveBeenCalledTimes(1);
    const [updates, reset] = t.onApplyBatch.mock.calls[0];
    expect(reset).toEqual([]);
    expect(updates.map((u: { id: string }) => u.id)).toEqual([a.id, c.id]);
    expect(updates[0].patch.style).toEqual({ ...defaultStyle('trendline'), color: '#00ff00', lineWidth: 4, extendLeft: undefined, textColor: undefined });
  });

  it('applies the default style of the first kind to all and forgets every selected kind\'s defaults', () => {
    const a = drawing('brush', { color: '#ff0000' });
    const b = drawing('trendline');
    const t = setup({ drawings: [a, b] });
    fireEvent.click(screen.getByTestId('toolbar-templates'));
    fireEvent.click(screen.getByTestId('template-defaults'));
    const [updates, reset] = t.onApplyBatch.mock.calls[0];
    expect(reset).toEqual(['brush', 'trendline']);
    expect(updates[0].patch.style).toEqual(defaultStyle('brush'));
    expect(updates[1].patch.style).toMatchObject(defaultStyle('brush'));
  });

  it('saves a template under a typed name and asks before replacing one', () => {
    const storage = book([{ name: '9', style: { color: '#0000ff' } }]);
    const a = drawing('trendline', { color: '#abcdef' });
    setup({ drawings: [a], storage });
    fireEvent.click(screen.getByTestId('toolbar-templates'));
    fireEvent.click(screen.getByTestId('template-save'));
    const save = screen.getByTestId('template-save-ok') as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    fireEvent.change(screen.getByTestId('template-name'), { target: { value: '   ' } });
    expect(save.disabled).toBe(true);
    fireEvent.click(screen.getByTestId('template-names'));
    expect(within(screen.getByTestId('template-name-list')).getAllByRole('option').map((o) => o.textContent)).toEqual(['9']);
    fireEvent.change(screen.getByTestId('template-name'), { target: { value: ' 9 ' } });
    fireEvent.click(save);
    expect(screen.getByText('Drawing template "9" already exists. Do you really want to replace it?')).toBeTruthy();
    fireEvent.click(screen.getByTestId('template-replace'));
    expect(readTemplates(storage).trendline).toEqual([{ name: '9', style: a.style }]);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('removes a template after the toolbar\'s question', () => {
    const storage = book([{ name: '9', style: {} }]);
    setup({ storage });
    fireEvent.click(screen.getByTestId('toolbar-templates'));
    fireEvent.click(screen.getByTestId('template-remove-9'));
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).getByText('Delete this template?')).toBeTruthy();
    expect(within(dialog).getByText('Doing this will permanently delete your "9" drawing template.')).toBeTruthy();
    fireEvent.click(within(dialog).getByText('Delete'));
    expect(readTemplates(storage)).toEqual({});
    expect(storage.getItem(PREFERENCE_KEYS.drawingTemplates)).toBe('{}');
  });
});
