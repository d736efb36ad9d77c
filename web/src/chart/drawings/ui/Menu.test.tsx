// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { Menu, type MenuItem } from './Menu';

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  document.body.replaceChildren();
});

function rect(left: number, top: number, width: number, height: number): DOMRect {
  return { left, top, width, height, right: left + width, bottom: top + height, x: left, y: top, toJSON: () => ({}) } as DOMRect;
}

describe('menu', () => {
  it('skips disabled items with the arrows and never chooses them', () => {
    const chosen = vi.fn();
    const items: MenuItem[] = [
      { id: 'a', label: 'A', onChoose: () => chosen('a') },
      { id: 'b', label: 'B', disabled: true, onChoose: () => chosen('b') },
      { id: 'c', label: 'C', onChoose: () => chosen('c') },
    ];
    const onClose = vi.fn();
    render(<Menu items={items} at={{ left: 0, top: 0 }} label="M" onClose={onClose} />);
    expect(document.activeElement?.textContent).toBe('A');
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowDown' });
    expect(document.activeElement?.textContent).toBe('C');
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowDown' });
    expect(document.activeElement?.textContent).toBe('A');
    fireEvent.click(screen.getByText('B'));
    expect(chosen).not.toHaveBeenCalled();
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowUp' });
    fireEvent.keyDown(document.activeElement!, { key: 'Enter' });
    expect(chosen).toHaveBeenCalledWith('c');
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('keeps the menu inside the window and opens a sub-menu 2 px left of the item\'s right edge, 6 px above it', () => {
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      if (this.getAttribute('role') === 'menu') return rect(0, 0, 180, 100);
      return rect(900, 300, 180, 28);
    });
    vi.spyOn(window, 'innerWidth', 'get').mockReturnValue(1600);
    vi.spyOn(window, 'innerHeight', 'get').mockReturnValue(800);
    const items: MenuItem[] = [{ id: 'sub', label: 'Sub', items: [{ id: 'x', label: 'X' }] }];
    render(<Menu items={items} at={{ left: 5000, top: 5000 }} label="Main" onClose={vi.fn()} />);
    const main = screen.getByRole('menu', { name: 'Main' });
    expect([main.style.left, main.style.top]).toEqual(['1420px', '700px']);
    fireEvent.mouseEnter(screen.getByText('Sub').closest('button')!);
    const sub = screen.getByRole('menu', { name: 'Sub' });
    expect([sub.style.left, sub.style.top]).toEqual(['1078px', '294px']);
    // Hovering opens without taking the focus away from the main menu.
    expect(document.activeElement?.textContent).toContain('Sub');
  });
});
