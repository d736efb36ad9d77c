// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { BrokenStorage, MemoryStorage } from '../../../shared/testing/memoryStorage';
import type { StorageLike } from '../../../shared/storage';
import type { ToolId } from '../catalogue';
import { PREFERENCE_KEYS } from '../preferences';
import { FavoritesBar, type FavoritesBarProps } from './FavoritesBar';

afterEach(cleanup);

const POS = PREFERENCE_KEYS.favoriteToolsPos;
const PANE = { width: 800, height: 600 };

function renderBar(over: Partial<FavoritesBarProps> = {}) {
  const onSelect = vi.fn();
  const props: FavoritesBarProps = { favorites: ['trendline', 'ray'], activeTool: 'select', paneSize: PANE, storage: new MemoryStorage(), onSelect, ...over };
  const view = render(<FavoritesBar {...props} />);
  return { onSelect, rerender: (next: Partial<FavoritesBarProps>) => view.rerender(<FavoritesBar {...props} {...next} />) };
}

const bar = () => screen.getByTestId('favorites-bar');
const placed = () => ({ left: parseFloat(bar().style.left), top: parseFloat(bar().style.top), width: parseFloat(bar().style.width) });
const stored = (s: MemoryStorage) => JSON.parse(s.getItem(POS) ?? 'null') as unknown;

function drag(from: { x: number; y: number }, to: { x: number; y: number } | null) {
  const grip = screen.getByTestId('fav-grip');
  fireEvent.pointerDown(grip, { pointerId: 1, button: 0, clientX: from.x, clientY: from.y });
  if (to) fireEvent.pointerMove(window, { pointerId: 1, clientX: to.x, clientY: to.y });
  return () => fireEvent.pointerUp(window, { pointerId: 1, clientX: (to ?? from).x, clientY: (to ?? from).y });
}

describe('favourites bar', () => {
  it('is hidden without favourites and appears with the first one', () => {
    const { rerender } = renderBar({ favorites: [] });
    expect(screen.queryByTestId('favorites-bar')).toBeNull();
    rerender({ favorites: ['fib'] });
    expect(placed()).toEqual({ left: 64, top: 80, width: 20 + 28 + 8 });
  });

  it.each<[string, StorageLike | null, { left: number; top: number }]>([
    ['no storage', null, { left: 64, top: 80 }],
    ['a refusing storage', new BrokenStorage(), { left: 64, top: 80 }],
    ['nothing stored', new MemoryStorage(), { left: 64, top: 80 }],
    ['a stored position', new MemoryStorage({ [POS]: '{"left":200,"top":150}' }), { left: 200, top: 150 }],
    ['a malformed position', new MemoryStorage({ [POS]: '{"left":"200","top":150}' }), { left: 64, top: 80 }],
    // Kept inside the pane: 800 - (20 + 2 x 28 + 8) = 716.
    ['a position off the pane', new MemoryStorage({ [POS]: '{"left":5000,"top":-20}' }), { left: 716, top: 0 }],
  ])('starts at the default or stored position: %s', (_name, storage, want) => {
    renderBar({ storage });
    const { left, top, width } = placed();
    expect({ left, top }).toEqual(want);
    expect(width).toBe(84);
  });

  it('lists one button per favourite in favourite order, the grip first', () => {
    renderBar({ favorites: ['fib', 'select', 'rectangle'] });
    const buttons = screen.getAllByRole('button');
    expect(buttons.map((b) => b.getAttribute('aria-label'))).toEqual(['Drag to move favorites', 'Fib retracement (Alt+F)', 'Cursor', 'Rectangle (Alt+Shift+R)']);
    expect(screen.getByTestId('fav-grip').textContent).toBe('⠿');
    expect(placed().width).toBe(20 + 3 * 28 + 8);
  });

  it('drags by the grip, kept inside the pane, and stores the position on release only', () => {
    const storage = new MemoryStorage();
    renderBar({ storage });
    drag({ x: 100, y: 100 }, { x: 150, y: 130 });
    expect({ left: placed().left, top: placed().top }).toEqual({ left: 114, top: 110 });
    expect(storage.getItem(POS)).toBeNull();
    expect(bar().dataset.dragging).toBe('true');
    // Past the bottom-right corner: left 800 - 84, top 600 - 36.
    fireEvent.pointerMove(window, { pointerId: 1, clientX: 2000, clientY: 2000 });
    expect({ left: placed().left, top: placed().top }).toEqual({ left: 716, top: 564 });
    fireEvent.pointerUp(window, { pointerId: 1, clientX: 2000, clientY: 2000 });
    expect(stored(storage)).toEqual({ left: 716, top: 564 });
    expect(bar().dataset.dragging).toBeUndefined();
    // Moves after the release do nothing.
    fireEvent.pointerMove(window, { pointerId: 1, clientX: 0, clientY: 0 });
    expect(placed().left).toBe(716);
  });

  it('stores the position after a click on the grip without movement', () => {
    const storage = new MemoryStorage();
    renderBar({ storage });
    drag({ x: 70, y: 90 }, null)();
    expect(stored(storage)).toEqual({ left: 64, top: 80 });
  });

  it('ignores another pointer while dragging', () => {
    const storage = new MemoryStorage();
    renderBar({ storage });
    const release = drag({ x: 100, y: 100 }, { x: 110, y: 100 });
    fireEvent.pointerMove(window, { pointerId: 2, clientX: 400, clientY: 400 });
    fireEvent.pointerUp(window, { pointerId: 2, clientX: 400, clientY: 400 });
    expect(storage.getItem(POS)).toBeNull();
    release();
    expect(stored(storage)).toEqual({ left: 74, top: 80 });
  });

  it('a button selects its tool, or the cursor when its tool is active', () => {
    const { onSelect, rerender } = renderBar({ activeTool: 'trendline' });
    expect(screen.getByTestId('fav-trendline').getAttribute('aria-pressed')).toBe('true');
    expect(screen.getByTestId('fav-ray').getAttribute('aria-pressed')).toBe('false');
    fireEvent.click(screen.getByTestId('fav-ray'));
    expect(onSelect).toHaveBeenLastCalledWith('ray');
    fireEvent.click(screen.getByTestId('fav-trendline'));
    expect(onSelect).toHaveBeenLastCalledWith('select');
    rerender({ activeTool: 'ray' as ToolId });
    fireEvent.click(screen.getByTestId('fav-ray'));
    expect(onSelect).toHaveBeenLastCalledWith('select');
  });

  it('keeps presses on the bar from reaching the chart', () => {
    const chart = { pointerDown: vi.fn(), mouseDown: vi.fn(), click: vi.fn(), contextMenu: vi.fn() };
    render(
      <div onPointerDown={chart.pointerDown} onMouseDown={chart.mouseDown} onClick={chart.click} onContextMenu={chart.contextMenu}>
        <FavoritesBar favorites={['fib']} activeTool="select" paneSize={PANE} storage={null} onSelect={() => {}} />
      </div>,
    );
    for (const target of [screen.getByTestId('fav-fib'), screen.getByTestId('fav-grip')]) {
      fireEvent.pointerDown(target, { pointerId: 1, button: 0 });
      fireEvent.mouseDown(target);
      fireEvent.click(target);
      fireEvent.contextMenu(target);
      fireEvent.pointerUp(window, { pointerId: 1 });
    }
    expect(chart.pointerDown).not.toHaveBeenCalled();
    expect(chart.mouseDown).not.toHaveBeenCalled();
    expect(chart.click).not.toHaveBeenCalled();
    expect(chart.contextMenu).not.toHaveBeenCalled();
  });
});
