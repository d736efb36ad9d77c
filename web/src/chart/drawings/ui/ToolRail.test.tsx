// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ToolId } from '../catalogue';
import { INITIAL_MAGNET, setMagnet, toggleMagnet, type MagnetState } from '../preferences';
import { flyoutHeight, flyoutPlacement } from './ToolFlyout';
import { ToolRail, type ToolRailProps } from './ToolRail';

afterEach(cleanup);

function callbacks() {
  return {
    onSelectTool: vi.fn(),
    onToggleStay: vi.fn(),
    onMagnetToggle: vi.fn(),
    onMagnetSet: vi.fn(),
    onToggleLock: vi.fn(),
    onToggleHide: vi.fn(),
    onRemoveAll: vi.fn(),
    onToggleMeasure: vi.fn(),
    onToggleFavorite: vi.fn(),
    onToggleObjectTree: vi.fn(),
  };
}

function railProps(over: Partial<ToolRailProps> = {}): ToolRailProps {
  return {
    activeTool: 'select',
    stayInTool: false,
    theme: 'dark',
    magnetMode: 'off',
    lockAll: false,
    hideAll: false,
    drawingCount: 0,
    measureActive: false,
    favorites: [],
    objectTreeOpen: false,
    ...callbacks(),
    ...over,
  };
}

function renderRail(over: Partial<ToolRailProps> = {}) {
  const props = railProps(over);
  const view = render(<ToolRail {...props} />);
  return { props, rerender: (next: Partial<ToolRailProps>) => view.rerender(<ToolRail {...props} {...next} />) };
}

const byId = (id: string) => screen.getByTestId(id);
const title = (id: string) => byId(id).getAttribute('title');

describe('tool rail', () => {
  it('lists the rail from the cursor to the remove button, every button named by its title', () => {
    renderRail();
    const rail = byId('tool-rail');
    const names = within(rail)
      .getAllByRole('button')
      .map((b) => b.getAttribute('aria-label'));
    expect(names).toEqual([
      'Cursor',
      'Trendline (Alt+T)',
      'Trend tools',
      'Fib retracement (Alt+F)',
      'Arrow',
      'Geometric shapes',
      'Brush',
      'Brushes',
      'Text',
      'Long position',
      'Position tools',
      'Price range',
      'Range tools',
      'Keep drawing',
      'Measure',
      'Magnet',
      'Magnet tools',
      'Lock drawings',
      'Hide all drawings',
      'Object tree',
      'Remove drawings',
      'Remove drawings options',
    ]);
    for (const b of within(rail).getAllByRole('button')) expect(b.getAttribute('title')).toBe(b.getAttribute('aria-label'));
    expect(within(rail).getAllByRole('separator')).toHaveLength(3);
  });

  it('titles fly-out tools with their hotkeys and lists them under their section headers', () => {
    renderRail();
    fireEvent.click(byId('rail-trend-more'));
    const trend = byId('flyout-trend');
    expect(trend.getAttribute('aria-label')).toBe('Trend tools');
    expect(within(trend).getByText('Lines')).toBeTruthy();
    expect(title('tool-horizontal')).toBe('Horizontal line (Alt+H)');
    expect(title('tool-vertical')).toBe('Vertical line (Alt+V)');
    expect(title('tool-ray')).toBe('Ray');
    fireEvent.click(byId('rail-shapes-more'));
    expect(screen.queryByTestId('flyout-trend')).toBeNull();
    const shapes = byId('flyout-shapes');
    expect(within(shapes).getAllByRole('group').map((g) => g.getAttribute('aria-label'))).toEqual(['Arrows', 'Shapes']);
    expect(title('tool-rectangle')).toBe('Rectangle (Alt+Shift+R)');
  });

  it('a split group shows the tool last chosen from it and follows the active tool', () => {
    const { props, rerender } = renderRail();
    expect(byId('rail-trend').dataset.tool).toBe('trendline');
    fireEvent.click(byId('rail-trend-more'));
    fireEvent.click(byId('tool-ray'));
    expect(props.onSelectTool).toHaveBeenLastCalledWith('ray');
    expect(screen.queryByTestId('flyout-trend')).toBeNull();
    expect(byId('rail-trend').dataset.tool).toBe('ray');
    expect(title('rail-trend')).toBe('Ray');

    // Set from elsewhere (a hotkey, the favourites bar).
    rerender({ activeTool: 'hray' });
    expect(byId('rail-trend').dataset.tool).toBe('hray');
    expect(byId('rail-trend').getAttribute('aria-pressed')).toBe('true');
    rerender({ activeTool: 'fib' });
    expect(byId('rail-trend').dataset.tool).toBe('hray');
    expect(byId('rail-trend').getAttribute('aria-pressed')).toBe('false');
    expect(byId('tool-fib').getAttribute('aria-pressed')).toBe('true');

    // The shown tool is what the main button selects.
    fireEvent.click(byId('rail-trend'));
    expect(props.onSelectTool).toHaveBeenLastCalledWith('hray');
    // Other groups keep their own memory.
    expect(byId('rail-shapes').dataset.tool).toBe('arrow');
  });

  it('closes a fly-out on Escape, an outside press, a resize and a second press of its arrow', () => {
    renderRail();
    const open = () => fireEvent.click(byId('rail-brushes-more'));
    const isOpen = () => screen.queryByTestId('flyout-brushes') !== null;
    const closers: [string, () => void][] = [
      ['Escape', () => fireEvent.keyDown(window, { key: 'Escape' })],
      ['outside press', () => fireEvent.pointerDown(document.body)],
      ['resize', () => fireEvent(window, new Event('resize'))],
      ['arrow again', () => fireEvent.click(byId('rail-brushes-more'))],
    ];
    for (const [name, closeIt] of closers) {
      open();
      expect(isOpen(), name).toBe(true);
      act(closeIt);
      expect(isOpen(), name).toBe(false);
    }
    // A press inside the fly-out (its star, say) leaves it open.
    open();
    fireEvent.pointerDown(byId('star-highlighter'));
    expect(isOpen()).toBe(true);
    expect(byId('rail-brushes-more').getAttribute('aria-expanded')).toBe('true');
  });

  it('moves through the fly-out with the arrow keys and chooses with Enter', () => {
    const { props } = renderRail({ activeTool: 'hray' });
    fireEvent.click(byId('rail-trend-more'));
    // The active tool's row takes the focus.
    expect(document.activeElement).toBe(byId('tool-hray'));
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowDown' });
    expect(document.activeElement).toBe(byId('tool-cross'));
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowUp' });
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowUp' });
    expect(document.activeElement).toBe(byId('tool-vertical'));
    fireEvent.keyDown(document.activeElement!, { key: 'Enter' });
    expect(props.onSelectTool).toHaveBeenLastCalledWith('vertical');
    expect(screen.queryByTestId('flyout-trend')).toBeNull();
  });

  it('wraps around the ends of the fly-out', () => {
    renderRail();
    fireEvent.click(byId('rail-position-more'));
    expect(document.activeElement).toBe(byId('tool-longPosition'));
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowUp' });
    expect(document.activeElement).toBe(byId('tool-shortPosition'));
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowDown' });
    expect(document.activeElement).toBe(byId('tool-longPosition'));
  });

  it('toggles favourites by right click on the rail and by the fly-out stars', () => {
    const { props } = renderRail({ favorites: ['ray'] });
    const menu = fireEvent.contextMenu(byId('tool-fib'));
    expect(menu).toBe(false); // the browser menu is suppressed
    expect(props.onToggleFavorite).toHaveBeenLastCalledWith('fib');
    fireEvent.contextMenu(byId('rail-trend'));
    expect(props.onToggleFavorite).toHaveBeenLastCalledWith('trendline');
    fireEvent.contextMenu(byId('tool-select'));
    expect(props.onToggleFavorite).toHaveBeenLastCalledWith('select');

    fireEvent.click(byId('rail-trend-more'));
    expect(byId('star-ray').getAttribute('aria-label')).toBe('Remove Ray from favorites');
    expect(byId('star-ray').getAttribute('aria-pressed')).toBe('true');
    expect(byId('star-trendline').getAttribute('aria-label')).toBe('Add Trendline to favorites');
    fireEvent.click(byId('star-trendline'));
    expect(props.onToggleFavorite).toHaveBeenLastCalledWith('trendline');
    expect(props.onSelectTool).not.toHaveBeenCalled();
    expect(screen.queryByTestId('flyout-trend')).not.toBeNull();
  });

  it('magnet: the main button toggles off and back to the last mode; the fly-out sets a mode', () => {
    function Harness() {
      const [magnet, setState] = useState<MagnetState>(INITIAL_MAGNET);
      return (
        <ToolRail
          {...railProps()}
          magnetMode={magnet.mode}
          onMagnetToggle={() => setState(toggleMagnet)}
          onMagnetSet={(mode) => setState((s) => setMagnet(s, mode))}
        />
      );
    }
    render(<Harness />);
    const main = () => byId('rail-magnet');
    expect(title('rail-magnet')).toBe('Magnet');
    expect(main().getAttribute('aria-pressed')).toBe('false');
    fireEvent.click(main());
    expect(title('rail-magnet')).toBe('Weak magnet');
    expect(main().getAttribute('aria-pressed')).toBe('true');

    fireEvent.click(byId('rail-magnet-more'));
    const flyout = byId('flyout-magnet');
    expect(flyout.getAttribute('aria-label')).toBe('Magnet tools');
    expect(within(flyout).getAllByRole('menuitem').map((b) => b.textContent)).toEqual(['Weak magnet', 'Strong magnet']);
    expect(byId('magnet-weak').getAttribute('aria-current')).toBe('true');
    fireEvent.click(byId('magnet-strong'));
    expect(screen.queryByTestId('flyout-magnet')).toBeNull();
    expect(title('rail-magnet')).toBe('Strong magnet');

    fireEvent.click(main());
    expect(title('rail-magnet')).toBe('Magnet');
    fireEvent.click(main());
    expect(title('rail-magnet')).toBe('Strong magnet');
  });

  it.each([
    { count: 0, lockAll: false, disabled: true, main: 'Remove drawings', entry: null },
    { count: 1, lockAll: false, disabled: false, main: 'Remove drawing', entry: 'Remove 1 drawing' },
    { count: 3, lockAll: false, disabled: false, main: 'Remove drawings', entry: 'Remove 3 drawings' },
    { count: 3, lockAll: true, disabled: true, main: 'Remove drawings', entry: null },
  ])('remove with $count drawings, lockAll $lockAll', ({ count, lockAll, disabled, main, entry }) => {
    const { props } = renderRail({ drawingCount: count, lockAll });
    expect(title('rail-remove')).toBe(main);
    expect((byId('rail-remove') as HTMLButtonElement).disabled).toBe(disabled);
    expect((byId('rail-remove-more') as HTMLButtonElement).disabled).toBe(disabled);
    fireEvent.click(byId('rail-remove'));
    fireEvent.click(byId('rail-remove-more'));
    if (entry === null) {
      expect(screen.queryByTestId('flyout-remove')).toBeNull();
      expect(props.onRemoveAll).not.toHaveBeenCalled();
      return;
    }
    expect(byId('remove-all').textContent).toBe(entry);
    fireEvent.click(byId('remove-all'));
    expect(props.onRemoveAll).toHaveBeenCalledTimes(2);
    expect(screen.queryByTestId('flyout-remove')).toBeNull();
  });

  it.each([
    { id: 'rail-keep', on: { stayInTool: true }, off: 'Keep drawing', onTitle: 'Keep drawing', cb: 'onToggleStay' },
    { id: 'rail-measure', on: { measureActive: true }, off: 'Measure', onTitle: 'Measure', cb: 'onToggleMeasure' },
    { id: 'rail-lock', on: { lockAll: true }, off: 'Lock drawings', onTitle: 'Unlock drawings', cb: 'onToggleLock' },
    { id: 'rail-hide', on: { hideAll: true }, off: 'Hide all drawings', onTitle: 'Show all drawings', cb: 'onToggleHide' },
    { id: 'rail-tree', on: { objectTreeOpen: true }, off: 'Object tree', onTitle: 'Object tree', cb: 'onToggleObjectTree' },
  ] as const)('toggle $id', ({ id, on, off, onTitle, cb }) => {
    const { props, rerender } = renderRail();
    expect(title(id)).toBe(off);
    expect(byId(id).getAttribute('aria-pressed')).toBe('false');
    fireEvent.click(byId(id));
    expect(props[cb]).toHaveBeenCalledTimes(1);
    rerender(on);
    expect(title(id)).toBe(onTitle);
    expect(byId(id).getAttribute('aria-label')).toBe(onTitle);
    expect(byId(id).getAttribute('aria-pressed')).toBe('true');
  });
});

describe('tool hotkeys', () => {
  const press = (init: KeyboardEventInit, target: Window | Element = window) => fireEvent.keyDown(target, init);

  it.each<[string, KeyboardEventInit, ToolId | null]>([
    ['Alt+T', { key: 't', code: 'KeyT', altKey: true }, 'trendline'],
    ['Alt+T upper case', { key: 'T', code: 'KeyT', altKey: true }, 'trendline'],
    ['Alt+H', { key: 'h', code: 'KeyH', altKey: true }, 'horizontal'],
    ['Alt+V', { key: 'v', code: 'KeyV', altKey: true }, 'vertical'],
    ['Alt+F', { key: 'f', code: 'KeyF', altKey: true }, 'fib'],
    ['Alt+Shift+R', { key: 'R', code: 'KeyR', altKey: true, shiftKey: true }, 'rectangle'],
    ['Alt+R without Shift', { key: 'r', code: 'KeyR', altKey: true }, null],
    ['Alt+Shift+T', { key: 'T', code: 'KeyT', altKey: true, shiftKey: true }, null],
    ['T without Alt', { key: 't', code: 'KeyT' }, null],
    ['Ctrl+Alt+T', { key: 't', code: 'KeyT', altKey: true, ctrlKey: true }, null],
    ['Meta+Alt+T', { key: 't', code: 'KeyT', altKey: true, metaKey: true }, null],
    ['Alt+T on a layout that turns it into a symbol', { key: '†', code: 'KeyT', altKey: true }, 'trendline'],
  ])('%s', (_name, init, tool) => {
    const { props } = renderRail();
    const notPrevented = press(init);
    if (tool === null) {
      expect(props.onSelectTool).not.toHaveBeenCalled();
      expect(notPrevented).toBe(true);
    } else {
      expect(props.onSelectTool).toHaveBeenCalledWith(tool);
      expect(notPrevented).toBe(false);
    }
  });

  it('are ignored while typing into inputs, text areas and editable elements', () => {
    const { props } = renderRail();
    const input = document.createElement('input');
    const area = document.createElement('textarea');
    const editable = document.createElement('div');
    editable.setAttribute('contenteditable', 'true');
    const inner = document.createElement('span');
    editable.appendChild(inner);
    document.body.append(input, area, editable);
    try {
      for (const target of [input, area, editable, inner]) {
        expect(press({ key: 't', code: 'KeyT', altKey: true }, target)).toBe(true);
      }
      expect(props.onSelectTool).not.toHaveBeenCalled();
      press({ key: 't', code: 'KeyT', altKey: true }, document.body);
      expect(props.onSelectTool).toHaveBeenCalledWith('trendline');
    } finally {
      input.remove();
      area.remove();
      editable.remove();
    }
  });

  it('a hotkey tool shows on its split group at once', () => {
    renderRail();
    press({ key: 'h', code: 'KeyH', altKey: true });
    expect(byId('rail-trend').dataset.tool).toBe('horizontal');
  });

  it('stop listening when the rail goes away', () => {
    const { props } = renderRail();
    cleanup();
    press({ key: 't', code: 'KeyT', altKey: true });
    expect(props.onSelectTool).not.toHaveBeenCalled();
  });
});

describe('fly-out placement', () => {
  const WIN = { width: 1000, height: 500 };
  it.each([
    ['beside its button', { right: 52, top: 100 }, 200, { left: 56, top: 100, maxHeight: 492 }],
    ['shifted up to end inside the window', { right: 52, top: 400 }, 200, { left: 56, top: 296, maxHeight: 492 }],
    ['taller than the window: at the top, scrolled', { right: 52, top: 400 }, 900, { left: 56, top: 4, maxHeight: 492 }],
    ['kept off the right edge', { right: 990, top: 10 }, 100, { left: 776, top: 10, maxHeight: 492 }],
  ] as const)('%s', (_name, anchor, height, want) => {
    expect(flyoutPlacement(anchor, height, WIN)).toEqual(want);
  });

  it('sizes rows at 40 and section headers at 26 pixels', () => {
    // Two headers, five rows and 4 pixels of padding at each end.
    expect(flyoutHeight([{ title: 'Arrows', items: [item()] }, { title: 'Shapes', items: [item(), item(), item(), item()] }])).toBe(8 + 2 * 26 + 5 * 40);
    expect(flyoutHeight([{ items: [item(), item()] }])).toBe(8 + 2 * 40);
  });
});

function item() {
  return { id: 'x', label: 'x', testId: 'x' };
}
