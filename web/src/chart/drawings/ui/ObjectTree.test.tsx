// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { defaultVisibility, type Drawing } from '../document';
import { ObjectTree, type ObjectTreeProps } from './ObjectTree';

afterEach(cleanup);

function drawing(id: string, z: number, extra: Partial<Drawing> = {}): Drawing {
  return { id, kind: 'trendline', anchors: [{ t_msc: 0, price: 1 }], style: { color: '#ffffff' }, z, ...extra } as Drawing;
}

function renderTree(over: Partial<ObjectTreeProps> = {}) {
  const props: ObjectTreeProps = {
    drawings: [],
    selectedIds: [],
    resolution: '15',
    lockAll: false,
    onSelect: vi.fn(),
    onMove: vi.fn(),
    onToggleHidden: vi.fn(),
    onToggleLocked: vi.fn(),
    onSettings: vi.fn(),
    onDelete: vi.fn(),
    onClose: vi.fn(),
    ...over,
  };
  const view = render(<ObjectTree {...props} />);
  return { props, rerender: (next: Partial<ObjectTreeProps>) => view.rerender(<ObjectTree {...props} {...next} />) };
}

const rowIds = () => screen.getAllByTestId(/^tree-row-/).map((r) => r.dataset.testid!.slice('tree-row-'.length));
const button = (id: string) => screen.getByTestId(id) as HTMLButtonElement;

describe('object tree', () => {
  it('lists the user drawings highest z first with their display names', () => {
    renderTree({
      drawings: [
        drawing('a', 1),
        drawing('b', 5, { kind: 'rectangle', text: 'Zone' }),
        drawing('c', 3, { kind: 'fib', name: 'My fib' }),
        drawing('stub1', 9, { kind: 'stub' }),
        drawing('ov', 8, { layer: 'trading-overlays' }),
      ],
    });
    expect(rowIds()).toEqual(['b', 'c', 'a']);
    expect(screen.getAllByTestId(/^tree-row-/).map((r) => r.textContent?.match(/^[^↑]*/)?.[0])).toEqual(['Zone', 'My fib', 'Trendline']);
  });

  it('reads "No drawings" when there is nothing to list', () => {
    renderTree({ drawings: [drawing('s', 1, { kind: 'stub' })] });
    expect(screen.getByTestId('tree-empty').textContent).toBe('No drawings');
    expect(screen.queryAllByTestId(/^tree-row-/)).toHaveLength(0);
  });

  it('marks drawings that do not show at the current resolution', () => {
    const minutesUpTo5 = { ...defaultVisibility(), minutes: { on: true, from: 1, to: 5 } };
    const { rerender } = renderTree({ drawings: [drawing('a', 2, { visibility: minutesUpTo5 }), drawing('b', 1)] });
    expect(screen.getByTestId('tree-badge-a').textContent).toBe('Off interval');
    expect(screen.queryByTestId('tree-badge-b')).toBeNull();
    rerender({ resolution: '5' });
    expect(screen.queryByTestId('tree-badge-a')).toBeNull();
    // A drawing hidden by hand is not "off interval".
    rerender({ resolution: '5', drawings: [drawing('a', 2, { visibility: minutesUpTo5, hidden: true })] });
    expect(screen.queryByTestId('tree-badge-a')).toBeNull();
  });

  it('disables the order buttons at the ends and the lock and delete buttons by the lock rules', () => {
    const { rerender } = renderTree({ drawings: [drawing('top', 3), drawing('mid', 2, { locked: true }), drawing('low', 1)] });
    const disabled = (id: string) =>
      ['up', 'front', 'down', 'back', 'visible', 'lock', 'settings', 'delete'].filter((b) => button(`tree-${b}-${id}`).disabled);
    expect(disabled('top')).toEqual(['up', 'front']);
    expect(disabled('mid')).toEqual(['delete']);
    expect(disabled('low')).toEqual(['down', 'back']);
    rerender({ lockAll: true });
    expect(disabled('top')).toEqual(['up', 'front', 'lock', 'delete']);
    expect(disabled('mid')).toEqual(['lock', 'delete']);
    rerender({ drawings: [drawing('only', 1)], lockAll: false });
    expect(disabled('only')).toEqual(['up', 'front', 'down', 'back']);
  });

  it('names the buttons by the drawing state', () => {
    renderTree({ drawings: [drawing('a', 2, { hidden: true, locked: true }), drawing('b', 1)] });
    const names = (id: string) =>
      within(screen.getByTestId(`tree-row-${id}`))
        .getAllByRole('button')
        .map((b) => `${b.getAttribute('aria-label')}|${b.getAttribute('title')}|${b.textContent}`);
    expect(names('a')).toEqual([
      'Bring forward|Bring forward|↑',
      'Bring to front|Bring to front|Front',
      'Send backward|Send backward|↓',
      'Send to back|Send to back|Back',
      'Show drawing|Show|',
      'Unlock drawing|Unlock|',
      'Drawing settings|Settings|Set',
      'Delete drawing|Delete|Del',
    ]);
    expect(names('b').slice(4, 6)).toEqual(['Hide drawing|Hide|', 'Lock drawing|Lock|']);
    expect(screen.getByTestId('tree-close').getAttribute('title')).toBe('Close');
  });

  it('selects by row click, marks selected rows and runs each button for its drawing only', () => {
    const { props } = renderTree({ drawings: [drawing('a', 2), drawing('b', 1)], selectedIds: ['b'] });
    expect(screen.getByTestId('tree-row-b').dataset.selected).toBe('true');
    expect(screen.getByTestId('tree-row-a').dataset.selected).toBeUndefined();
    fireEvent.click(screen.getByTestId('tree-row-a'));
    expect(props.onSelect).toHaveBeenCalledWith('a');

    const cases: [string, ReturnType<typeof vi.fn>, unknown[]][] = [
      ['tree-down-a', props.onMove as ReturnType<typeof vi.fn>, ['a', 'down']],
      ['tree-back-a', props.onMove as ReturnType<typeof vi.fn>, ['a', 'back']],
      ['tree-up-b', props.onMove as ReturnType<typeof vi.fn>, ['b', 'up']],
      ['tree-front-b', props.onMove as ReturnType<typeof vi.fn>, ['b', 'front']],
      ['tree-visible-b', props.onToggleHidden as ReturnType<typeof vi.fn>, ['b']],
      ['tree-lock-b', props.onToggleLocked as ReturnType<typeof vi.fn>, ['b']],
      ['tree-settings-a', props.onSettings as ReturnType<typeof vi.fn>, ['a']],
      ['tree-delete-a', props.onDelete as ReturnType<typeof vi.fn>, ['a']],
    ];
    for (const [id, fn, args] of cases) {
      fireEvent.click(screen.getByTestId(id));
      expect(fn, id).toHaveBeenLastCalledWith(...args);
    }
    expect(props.onSelect).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByTestId('tree-close'));
    expect(props.onClose).toHaveBeenCalledTimes(1);
  });
});
