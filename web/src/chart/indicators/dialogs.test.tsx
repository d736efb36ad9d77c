// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { MULTI_SYMBOL_TEXT } from './errors';
import { IndicatorLegend, legendInputsText } from './IndicatorLegend';
import { filterEntries, IndicatorPicker } from './IndicatorPicker';
import { IndicatorSettingsDialog, isActive } from './IndicatorSettingsDialog';
import { createRegistry } from './registry';
import type { IndicatorEntry, IndicatorInstance, IndicatorRegistry, InputDescription } from './types';

afterEach(cleanup);

function entry(id: string, extra: Partial<IndicatorEntry> = {}): IndicatorEntry {
  return {
    id,
    group: 'standard',
    name: `Name ${id}`,
    category: 'Momentum',
    defaultInputs: {},
    inputs: [],
    plots: [],
    calculate: () => ({ plots: {} }),
    ...extra,
  };
}

const manyEntries = (n: number) => Array.from({ length: n }, (_, i) => entry(`osc${i}`, { name: `Oscillator ${i}`, shortName: `OSC${i}` }));

describe('indicator picker', () => {
  const entries = [
    entry('sma', { name: 'Simple Moving Average', shortName: 'SMA', category: 'Moving Averages' }),
    entry('rsi', { name: 'Relative Strength Index', shortName: 'RSI', metadata: { shortTitle: 'RSI+' } }),
    entry('cmf', { name: 'Community Flow', category: 'Trend', group: 'community' }),
  ];

  it.each([
    ['All', '', ['sma', 'rsi', 'cmf']],
    ['Standard', '', ['sma', 'rsi']],
    ['Community', '', ['cmf']],
    ['Moving Averages', '', ['sma']],
    ['Volume', '', []],
    ['All', 'moving', ['sma']],
    ['All', 'RSI+', ['rsi']],
    ['All', '  CmF ', ['cmf']],
    ['Trend', 'sma', []],
  ] as const)('%s with "%s"', (pill, query, ids) => {
    expect(filterEntries(entries, pill, query).map((e) => e.id)).toEqual(ids);
  });

  const open = async (registry: Promise<IndicatorRegistry>, props: Partial<Parameters<typeof IndicatorPicker>[0]> = {}) => {
    const onAdd = vi.fn();
    const onClose = vi.fn();
    render(<IndicatorPicker open activeIds={[]} onAdd={onAdd} onClose={onClose} loadRegistry={() => registry} {...props} />);
    await act(async () => {
      await registry.catch(() => undefined);
    });
    return { onAdd, onClose };
  };

  it('shows the loading text until the registry is there', () => {
    render(<IndicatorPicker open activeIds={[]} onAdd={() => {}} onClose={() => {}} loadRegistry={() => new Promise(() => {})} />);
    expect(screen.getByText('Loading indicators...')).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByPlaceholderText('Search indicators'));
  });

  it('lists at most 100 of 250 matches with the truncation note', async () => {
    await open(Promise.resolve(createRegistry(manyEntries(250))));
    expect(document.querySelectorAll('[data-indicator-row]')).toHaveLength(100);
    expect(screen.getByText('Showing first 100 of 250 matches — refine search')).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText('Search indicators'), { target: { value: 'Oscillator 24' } });
    // 24 and 240..249
    expect(document.querySelectorAll('[data-indicator-row]')).toHaveLength(11);
    expect(screen.queryByText(/Showing first/)).toBeNull();
    fireEvent.change(screen.getByPlaceholderText('Search indicators'), { target: { value: 'nothing like it' } });
    expect(screen.getByText('No indicators match your search.')).toBeTruthy();
  });

  it('adds on a row click, marks active and added entries, and stays open', async () => {
    const { onAdd, onClose } = await open(Promise.resolve(createRegistry(entries)), { activeIds: ['rsi'] });
    const row = (id: string) => document.querySelector(`[data-indicator-row="${id}"]`) as HTMLElement;
    expect(within(row('rsi')).getByText('✓ Added')).toBeTruthy();
    expect(within(row('rsi')).getByText('RSI+')).toBeTruthy();
    expect(within(row('sma')).queryByText('✓ Added')).toBeNull();
    expect(within(row('cmf')).getByText('Community Flow')).toBeTruthy();
    expect(within(row('cmf')).getByText('Trend · community')).toBeTruthy();
    fireEvent.click(row('sma'));
    expect(onAdd).toHaveBeenCalledWith(entries[0]);
    expect(within(row('sma')).getByText('✓ Added')).toBeTruthy();
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByText('Volume (no data)'));
    expect(screen.getByText('No indicators match your search.')).toBeTruthy();
    fireEvent.click(screen.getByLabelText('Close indicators'));
    expect(onClose).toHaveBeenCalledTimes(1);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it('shows the empty-list text when the registry fails to load', async () => {
    await open(Promise.reject(new Error('chunk')));
    expect(screen.getByText('No indicators match your search.')).toBeTruthy();
  });

  it('writes entry names as text', async () => {
    await open(Promise.resolve(createRegistry([entry('x', { name: '<b>bold</b>' })])));
    expect(screen.getByText('<b>bold</b>')).toBeTruthy();
    expect(document.querySelector('b')).toBeNull();
  });
});

describe('indicator settings dialog', () => {
  const inputs: InputDescription[] = [
    { id: 'on', type: 'bool', defval: true },
    { id: 'off', type: 'bool', defval: false },
    { id: 'mode', type: 'string', defval: 'fast', options: ['fast', 'slow'] },
  ];
  it.each([
    [undefined, {}, true],
    ['on', {}, true],
    ['off', {}, false],
    ['off', { off: true }, true],
    ['missing', {}, false],
    [{ not: 'off' }, {}, true],
    [{ any: ['off', 'on'] }, {}, true],
    [{ all: ['off', 'on'] }, {}, false],
    [{ input: 'mode', eq: 'fast' }, {}, true],
    [{ input: 'mode', eq: 'fast' }, { mode: 'slow' }, false],
    [{ input: 'mode', ne: 'fast' }, {}, false],
    [{ input: 'mode', eq: 'slow', ne: 'fast' }, { mode: 'slow' }, true],
  ] as const)('%j with %j is %s', (condition, values, expected) => {
    expect(isActive(condition as never, values, inputs)).toBe(expected);
  });

  const settingsEntry = entry('rsi', {
    shortName: 'RSI',
    defaultInputs: { length: 14, source: 'close', showMA: false, maLength: 14, note: 'a', kind: 'x' },
    inputs: [
      { id: 'length', title: 'Length', type: 'int', defval: 14, min: 1, tooltip: 'Bars in the window' },
      { id: 'source', title: 'Source', type: 'source', defval: 'close' },
      { id: 'showMA', title: 'Show smoothing', type: 'bool', defval: false, group: 'Smoothing', inline: 'ma' },
      { id: 'maLength', title: 'MA length', type: 'int', defval: 14, group: 'Smoothing', inline: 'ma', active: 'showMA' },
      { id: 'note', type: 'text_area', defval: 'a', group: 'Other' },
      { id: 'kind', title: 'Kind', type: 'string', defval: 'x', options: ['x', 'y'], group: 'Other' },
    ],
    plots: [
      { id: 'rsi', title: 'RSI', color: '#7E57C2', lineWidth: 2 },
      { id: 'ma', title: 'MA', color: '#FDD835' },
    ],
  });
  const instance: IndicatorInstance = {
    instanceId: 'i1',
    indicatorId: 'rsi',
    inputs: { length: 'junk', source: 'hl2', showMA: false, maLength: 9, note: 'n', kind: 'y' },
    plots: { ma: { visible: false } },
    visible: false,
  };

  const show = () => {
    const onOk = vi.fn();
    const onCancel = vi.fn();
    render(<IndicatorSettingsDialog open entry={settingsEntry} instance={instance} onOk={onOk} onCancel={onCancel} />);
    return { onOk, onCancel };
  };

  it('lays out the inputs by type, group and inline row, with active conditions', () => {
    show();
    expect(screen.getByRole('dialog', { name: 'Indicator settings' })).toBeTruthy();
    expect(screen.getByRole('heading', { name: 'RSI' })).toBeTruthy();
    expect((screen.getByLabelText('Length') as HTMLInputElement).value).toBe('0');
    expect((screen.getByLabelText('Length') as HTMLInputElement).step).toBe('1');
    expect(screen.getByTitle('Bars in the window')).toBeTruthy();
    expect((screen.getByLabelText('Source') as HTMLSelectElement).value).toBe('hl2');
    expect(Array.from((screen.getByLabelText('Source') as HTMLSelectElement).options).map((o) => o.value)).toEqual([
      'close', 'open', 'high', 'low', 'volume', 'hl2', 'hlc3', 'ohlc4',
    ]);
    expect(screen.getByLabelText('note').tagName).toBe('TEXTAREA');
    expect(screen.getByLabelText('Kind').tagName).toBe('SELECT');
    expect(screen.getAllByRole('heading').map((h) => h.textContent)).toEqual(['RSI', 'Smoothing', 'Other', 'Style']);
    const maRow = screen.getByLabelText('MA length').closest('[data-input-row]')!;
    expect(within(maRow as HTMLElement).getByLabelText('Show smoothing')).toBeTruthy();
    expect((screen.getByLabelText('MA length') as HTMLInputElement).disabled).toBe(true);
    fireEvent.click(screen.getByLabelText('Show smoothing'));
    expect((screen.getByLabelText('MA length') as HTMLInputElement).disabled).toBe(false);
    expect((screen.getByLabelText('Show smoothing') as HTMLInputElement).checked).toBe(true);
    expect((screen.getByLabelText('Show RSI') as HTMLInputElement).checked).toBe(true);
    expect((screen.getByLabelText('Show MA') as HTMLInputElement).checked).toBe(false);
  });

  it('stores edited inputs and plot overrides on Ok', () => {
    const { onOk } = show();
    fireEvent.change(screen.getByLabelText('Length'), { target: { value: '21' } });
    fireEvent.change(screen.getByLabelText('Colour of RSI'), { target: { value: '#000000' } });
    fireEvent.change(screen.getByLabelText('Line width of MA'), { target: { value: '9' } });
    fireEvent.click(screen.getByText('Ok'));
    expect(onOk).toHaveBeenCalledWith(
      { length: 21, source: 'hl2', showMA: false, maLength: 9, note: 'n', kind: 'y' },
      { rsi: { color: '#000000' }, ma: { visible: false, lineWidth: 4 } },
    );
  });

  it('resets to the defaults without overrides, and cancels by button or Escape', () => {
    const { onOk, onCancel } = show();
    fireEvent.click(screen.getByText('Reset Defaults'));
    expect((screen.getByLabelText('Length') as HTMLInputElement).value).toBe('14');
    fireEvent.click(screen.getByText('Ok'));
    expect(onOk).toHaveBeenCalledWith(settingsEntry.defaultInputs, undefined);
    fireEvent.click(screen.getByText('Cancel'));
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(onCancel).toHaveBeenCalledTimes(2);
  });
});

describe('indicator legend', () => {
  const instances: IndicatorInstance[] = [
    { instanceId: 'a', indicatorId: 'rsi', inputs: { length: 14, source: 'close', obj: { x: 1 }, showMA: false, extra: 1 }, visible: true },
    { instanceId: 'b', indicatorId: 'correlation', inputs: {}, visible: false },
    { instanceId: 'c', indicatorId: 'gone', inputs: { name: '<i>x</i>' }, visible: true },
  ];
  const statuses = [
    { instanceId: 'a', indicatorId: 'rsi', title: 'Relative Strength Index', shortTitle: 'RSI', overlay: false, paneIndex: 1, visible: true, error: null },
    { instanceId: 'b', indicatorId: 'correlation', title: 'Correlation Coefficient', shortTitle: 'CC', overlay: false, paneIndex: -1, visible: false, error: MULTI_SYMBOL_TEXT },
  ];

  it('shows titles, inputs and errors as text, and wires the buttons', () => {
    const onToggleVisible = vi.fn();
    const onOpenSettings = vi.fn();
    const onRemove = vi.fn();
    render(<IndicatorLegend instances={instances} statuses={statuses} onToggleVisible={onToggleVisible} onOpenSettings={onOpenSettings} onRemove={onRemove} />);
    const chip = (id: string) => document.querySelector(`[data-indicator-chip="${id}"]`) as HTMLElement;
    expect(within(chip('a')).getByText('RSI')).toBeTruthy();
    expect(within(chip('a')).getByText('length: 14  source: close  showMA: false', { normalizer: (t) => t })).toBeTruthy();
    expect(within(chip('b')).getByText(MULTI_SYMBOL_TEXT)).toBeTruthy();
    expect(chip('b').title).toBe(MULTI_SYMBOL_TEXT);
    expect(within(chip('c')).getByText('name: <i>x</i>')).toBeTruthy();
    expect(document.querySelector('i')).toBeNull();
    fireEvent.click(screen.getByLabelText('Hide Relative Strength Index'));
    fireEvent.click(screen.getByLabelText('Show Correlation Coefficient'));
    fireEvent.click(screen.getByLabelText('Settings for Relative Strength Index'));
    fireEvent.click(screen.getByLabelText('Remove gone'));
    expect(onToggleVisible.mock.calls).toEqual([['a'], ['b']]);
    expect(onOpenSettings.mock.calls).toEqual([['a']]);
    expect(onRemove.mock.calls).toEqual([['c']]);
    expect(within(chip('a')).getByTitle('Remove').textContent).toBe('×');
  });

  it('shows nothing without instances', () => {
    const { container } = render(<IndicatorLegend instances={[]} statuses={[]} onToggleVisible={() => {}} onOpenSettings={() => {}} onRemove={() => {}} />);
    expect(container.innerHTML).toBe('');
    expect(legendInputsText({ a: 1, b: null, c: 'x', d: true, e: 2 })).toBe('a: 1  c: x  d: true');
  });
});
