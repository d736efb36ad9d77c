// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { IndicatorRenderer } from './renderer';
import { buildTable, placeTable, tableTextSize } from './tables';
import { FakeChart } from './testing/fakeChart';
import { fixtureBars } from './testing/fixtures';
import type { IndicatorEntry } from './types';

describe('result tables', () => {
  it('builds cells as text with merges, sizes and colours', () => {
    const table = buildTable(document, {
      position: 'top_right',
      columns: 3,
      rows: 2,
      cells: [
        { column: 0, row: 0, text: '<b>x</b>', mergeColumns: 2, textSize: 'huge', bgcolor: 'red' },
        { column: 2, row: 0, text: 'c', textColor: '#fff', halign: 'left', mergeRows: 9 },
        { column: 0, row: 1, text: 'a' },
      ],
    });
    expect(table.className).toBe('chart-table-overlay');
    const rows = Array.from(table.querySelectorAll('tr')).map((tr) => Array.from(tr.querySelectorAll('td')).map((td) => td.textContent));
    expect(rows).toEqual([['<b>x</b>', 'c'], ['a', '']]);
    expect(table.querySelector('b')).toBeNull();
    const [first, second] = Array.from(table.querySelectorAll('td'));
    expect([first.colSpan, first.style.fontSize, first.style.padding, first.style.color]).toEqual([2, '16px', '2px 6px', 'rgb(54, 58, 69)']);
    expect([second.rowSpan, second.style.textAlign]).toEqual([2, 'left']);
    expect(tableTextSize(7)).toBe(7);
    expect(tableTextSize('auto')).toBe(11);
  });

  it.each([
    ['top_left', { left: 18, top: 28 }],
    ['top_center', { left: 60, top: 28 }],
    ['middle_center', { left: 60, top: 95 }],
    ['bottom_right', { left: 102, top: 162 }],
    ['middle_left', { left: 18, top: 95 }],
  ])('places %s 8 px inside its pane', (position, at) => {
    expect(placeTable(position, { left: 10, top: 20, width: 200, height: 170 }, 100, 20)).toEqual(at);
  });

  it('shows the tables of a result in the host and removes them on clear', () => {
    const container = document.createElement('div');
    const renderer = new IndicatorRenderer(new FakeChart(), {
      paneIndex: 2,
      tableHost: { container, paneRect: (pane) => (pane === 2 ? { left: 0, top: 300, width: 400, height: 100 } : null) },
    });
    const entry: IndicatorEntry = {
      id: 't',
      group: 'standard',
      name: 'T',
      category: 'Trend',
      defaultInputs: {},
      inputs: [],
      plots: [],
      calculate: () => ({ plots: {} }),
    };
    const tables = [{ position: 'top_left', columns: 1, rows: 1, cells: [{ column: 0, row: 0, text: 'hello', width: 25, height: 50 }] }];
    renderer.render(entry, { plots: {}, tables }, fixtureBars(3), { inputs: {}, reuseSeries: false });
    renderer.render(entry, { plots: {}, tables }, fixtureBars(3), { inputs: {}, reuseSeries: true });
    const shown = container.querySelectorAll('.chart-table-overlay');
    expect(shown).toHaveLength(1);
    expect((shown[0] as HTMLElement).style.top).toBe('308px');
    const td = shown[0].querySelector('td')!;
    expect([td.style.width, td.style.height]).toEqual(['100px', '50px']);
    renderer.clear();
    expect(container.children).toHaveLength(0);
  });
});
