// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { MemoryStorage } from '../../../shared/testing/memoryStorage';
import { defaultStyle } from '../catalogue';
import type { Drawing, DrawingKind, DrawingStyle } from '../document';
import { PREFERENCE_KEYS, readTemplates, readToolDefaults } from '../preferences';
import { COMMIT_ERROR, TIME_FORMAT_ERROR } from '../settingsRules';
import type { SettingsPatch as ControllerPatch } from '../controller';
import { DrawingSettingsDialog, type DrawingSettingsDialogProps } from './DrawingSettingsDialog';

afterEach(() => {
  cleanup();
  document.body.replaceChildren();
});

const T0 = Date.UTC(2024, 2, 5, 10, 0);
const MIN = 60_000;
const BARS = [T0, T0 + MIN, T0 + 2 * MIN, T0 + 3 * MIN];

function drawing(kind: DrawingKind, style: DrawingStyle = {}, extra: Partial<Drawing> = {}): Drawing {
  return {
    id: 'host_000001',
    kind,
    anchors: [
      { t_msc: T0, price: 1.1 },
      { t_msc: T0 + 2 * MIN, price: 1.2 },
    ],
    style: { ...defaultStyle(kind), ...style },
    z: 1,
    ...extra,
  };
}

function open(over: Partial<DrawingSettingsDialogProps> = {}) {
  const calls = {
    onPreview: vi.fn<DrawingSettingsDialogProps['onPreview']>(),
    onRestore: vi.fn<DrawingSettingsDialogProps['onRestore']>(),
    onCommit: vi.fn<DrawingSettingsDialogProps['onCommit']>(),
    onClose: vi.fn<DrawingSettingsDialogProps['onClose']>(),
  };
  const props: DrawingSettingsDialogProps = { drawing: drawing('trendline'), barTimes: BARS, lockAll: false, storage: new MemoryStorage(), ...calls, ...over };
  render(<DrawingSettingsDialog {...props} />);
  return calls;
}

type Calls = ReturnType<typeof open>;
type Sent = Required<Pick<ControllerPatch, 'anchors' | 'style' | 'visibility' | 'name'>> & ControllerPatch;
// The patch of the nth preview (the last by default).
const sent = (p: Calls, n = -1): Sent => p.onPreview.mock.calls.at(n)![0] as Sent;

const tabNames = () => screen.getAllByRole('tab').map((t) => t.textContent);
const selectedTab = () => screen.getAllByRole('tab').find((t) => t.getAttribute('aria-selected') === 'true')?.textContent;
const escape = () => fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' });

describe('tabs', () => {
  it.each<[DrawingKind, string | undefined, string[], string]>([
    ['trendline', undefined, ['Style', 'Text', 'Coordinates', 'Visibility'], 'Style'],
    ['trendline', 'Coordinates', ['Style', 'Text', 'Coordinates', 'Visibility'], 'Coordinates'],
    ['text', undefined, ['Text', 'Coordinates', 'Visibility'], 'Text'],
    ['callout', 'Style', ['Text', 'Coordinates', 'Visibility'], 'Text'],
  ])('%s asked for %s', (kind, tab, tabs, first) => {
    open({ drawing: drawing(kind), tab: tab as DrawingSettingsDialogProps['tab'] });
    expect(tabNames()).toEqual(tabs);
    expect(selectedTab()).toBe(first);
  });

  it('shows the kind\'s sections and the no-text message', () => {
    open({ drawing: drawing('fib') });
    expect(within(screen.getByTestId('settings-levels')).getAllByRole('checkbox')).toHaveLength(24);
    expect(screen.getByLabelText('Fib levels based on log scale')).toBeTruthy();
    fireEvent.click(screen.getByTestId('settings-tab-Text'));
    expect(screen.getByText('This drawing has no on-chart text options.')).toBeTruthy();
  });
});

describe('style sections', () => {
  it.each<[DrawingKind, string[], string[]]>([
    ['rectangle', ['Extend left', 'Border color', 'Middle line', 'Background', 'Fill color'], ['Stats position', 'Left end']],
    ['trendline', ['Left end', 'Right end', 'Extend right', 'Middle point', 'Price labels', 'Percent change', 'Stats position', 'Always show stats'], ['Fill color']],
    ['highlighter', ['Line color', 'Thickness'], ['Line width', 'Line style']],
    ['longPosition', ['Lines color', 'Stop color', 'Target color', 'Text color', 'Price labels'], ['Line style']],
    ['datePriceRange', ['Border', 'Label background', 'Bars range'], ['Line style', 'Stats position']],
  ])('%s', (kind, present, absent) => {
    open({ drawing: drawing(kind) });
    const panel = screen.getByTestId('settings-panel-Style');
    for (const label of present) expect(within(panel).queryAllByLabelText(label).length, label).toBeGreaterThan(0);
    for (const label of absent) expect(within(panel).queryAllByLabelText(label), label).toHaveLength(0);
  });

  it('writes the background colour and opacity and the whole level list', () => {
    const p = open({ drawing: drawing('fib', { levels: [{ coeff: 0, color: '#ff0000', visible: true }, { coeff: 1, color: '#00ff00', visible: true }] }) });
    expect(screen.getByTestId('settings-color-levels-all').getAttribute('data-color')).toBe('mixed');
    fireEvent.click(screen.getByTestId('settings-color-levels-all'));
    fireEvent.click(screen.getByTestId('swatch-#2962FF'));
    expect(sent(p).style.levels).toEqual([
      { coeff: 0, color: '#2962FF', visible: true },
      { coeff: 1, color: '#2962FF', visible: true },
    ]);
    const coeff = screen.getByLabelText('Level 2 coefficient') as HTMLInputElement;
    fireEvent.change(coeff, { target: { value: '1.5' } });
    fireEvent.keyDown(coeff, { key: 'Enter' });
    expect((sent(p).style.levels as { coeff: number }[])[1].coeff).toBe(1.5);
    cleanup();

    const q = open({ drawing: drawing('ellipse', { color: '#2962ff' }) });
    fireEvent.click(screen.getByTestId('settings-background'));
    fireEvent.click(screen.getByTestId('settings-color-fill'));
    fireEvent.change(screen.getByTestId('opacity-field'), { target: { value: '25' } });
    expect(sent(q).style).toMatchObject({ fillBackground: true, fillColor: '#2962FF', fillOpacity: 0.25 });
  });
});

describe('preview and commit', () => {
  it('previews every change after opening and commits once with the snapshot on Ok', () => {
    const d = drawing('rectangle', { lineWidth: 1 });
    const p = open({ drawing: d });
    expect(p.onPreview).not.toHaveBeenCalled();
    fireEvent.change(screen.getByTestId('settings-line-width'), { target: { value: '3' } });
    expect(p.onPreview).toHaveBeenCalledTimes(1);
    expect(sent(p, 0).style.lineWidth).toBe(3);
    fireEvent.click(screen.getByTestId('settings-tab-Text'));
    fireEvent.change(screen.getByTestId('settings-text'), { target: { value: 'hello' } });
    expect(p.onPreview).toHaveBeenCalledTimes(2);
    expect(sent(p, 1)).toMatchObject({ text: 'hello', name: '', anchors: d.anchors });

    fireEvent.click(screen.getByTestId('settings-ok'));
    expect(p.onCommit).toHaveBeenCalledTimes(1);
    const [snapshot, patch, reset] = p.onCommit.mock.calls[0];
    expect(snapshot).toEqual(d);
    expect(patch.style!).toMatchObject({ lineWidth: 3 });
    expect(patch.text).toBe('hello');
    expect(reset).toBe(false);
    expect(p.onClose).toHaveBeenCalledTimes(1);
    expect(p.onRestore).not.toHaveBeenCalled();
  });

  it.each<DrawingKind>(['priceRange', 'trendline'])('keeps the text of %s in the style', (kind) => {
    const p = open({ drawing: drawing(kind) });
    fireEvent.click(screen.getByTestId('settings-tab-Text'));
    fireEvent.change(screen.getByTestId('settings-text'), { target: { value: 'range' } });
    const patch = sent(p, 0);
    expect(patch.style.text).toBe('range');
    expect(patch.text).toBeUndefined();
  });

  it('neither previews nor commits a locked drawing, and says so', () => {
    for (const over of [{ drawing: drawing('trendline', {}, { locked: true }) }, { lockAll: true }]) {
      const p = open(over);
      expect((screen.getByTestId('settings-ok') as HTMLButtonElement).disabled).toBe(true);
      expect(screen.getByLabelText('Drawing is locked').textContent).toBe('Locked');
      fireEvent.change(screen.getByTestId('settings-line-width'), { target: { value: '4' } });
      fireEvent.click(screen.getByTestId('settings-ok'));
      expect(p.onPreview).not.toHaveBeenCalled();
      expect(p.onCommit).not.toHaveBeenCalled();
      cleanup();
    }
  });

  it('Cancel restores the drawing and the tool defaults of the opening', () => {
    const storage = new MemoryStorage({ [PREFERENCE_KEYS.toolDefaults]: JSON.stringify({ trendline: { color: '#111111' }, ray: { lineWidth: 2 } }) });
    const d = drawing('trendline');
    const p = open({ drawing: d, storage });
    fireEvent.change(screen.getByTestId('settings-line-width'), { target: { value: '2' } });
    // Meanwhile the kind's defaults changed (a style change of the same kind elsewhere).
    storage.setItem(PREFERENCE_KEYS.toolDefaults, JSON.stringify({ trendline: { color: '#999999' }, ray: { lineWidth: 3 } }));
    fireEvent.click(screen.getByTestId('settings-cancel'));
    expect(p.onRestore).toHaveBeenCalledWith(d);
    expect(p.onCommit).not.toHaveBeenCalled();
    expect(p.onClose).toHaveBeenCalledTimes(1);
    expect(readToolDefaults(storage)).toEqual({ trendline: { color: '#111111' }, ray: { lineWidth: 3 } });
  });

  it('Cancel after a colour change and "Apply defaults" removes defaults the kind did not have', () => {
    const storage = new MemoryStorage();
    const d = drawing('trendline', { color: '#abcdef' });
    const p = open({ drawing: d, storage });
    fireEvent.click(screen.getByTestId('settings-color-line'));
    fireEvent.click(screen.getByTestId('swatch-#F23645'));
    fireEvent.click(screen.getByTestId('settings-template'));
    fireEvent.click(screen.getByTestId('template-defaults'));
    storage.setItem(PREFERENCE_KEYS.toolDefaults, JSON.stringify({ trendline: { color: '#F23645' } }));
    escape();
    expect(p.onRestore).toHaveBeenCalledWith(d);
    expect(readToolDefaults(storage)).toEqual({});
  });

  it('Escape closes an open template menu first, then cancels', () => {
    const p = open();
    fireEvent.click(screen.getByTestId('settings-template'));
    escape();
    expect(screen.queryByTestId('templates-menu')).toBeNull();
    expect(p.onClose).not.toHaveBeenCalled();
    escape();
    expect(p.onRestore).toHaveBeenCalledTimes(1);
    expect(p.onClose).toHaveBeenCalledTimes(1);
  });
});

describe('coordinates', () => {
  it('reads ISO times as UTC and keeps the bar index in step', () => {
    const p = open({ tab: 'Coordinates' });
    expect(screen.getByText('#1 (price, bar)')).toBeTruthy();
    expect((screen.getByTestId('settings-time-0') as HTMLInputElement).value).toBe('2024-03-05T10:00:00');
    fireEvent.change(screen.getByTestId('settings-time-0'), { target: { value: '2024-03-05T10:01' } });
    expect((screen.getByTestId('settings-bar-0') as HTMLInputElement).value).toBe('1');
    expect(sent(p).anchors[0]).toEqual({ t_msc: T0 + MIN, price: 1.1 });
    fireEvent.change(screen.getByTestId('settings-time-0'), { target: { value: '2024-03-05T10:03:15' } });
    expect(sent(p).anchors[0].t_msc).toBe(T0 + 3 * MIN + 15_000);
    fireEvent.change(screen.getByTestId('settings-bar-1'), { target: { value: '3' } });
    expect((screen.getByTestId('settings-time-1') as HTMLInputElement).value).toBe('2024-03-05T10:03:00');
  });

  it('shows the format message for a bad time and blocks Ok with the error text', () => {
    const p = open({ tab: 'Coordinates' });
    const previews = p.onPreview.mock.calls.length;
    fireEvent.change(screen.getByTestId('settings-time-0'), { target: { value: '2024-03-05 10:30' } });
    expect(screen.getByTestId('settings-time-error-0').textContent).toBe(TIME_FORMAT_ERROR);
    expect(p.onPreview).toHaveBeenCalledTimes(previews);
    fireEvent.click(screen.getByTestId('settings-ok'));
    expect(screen.getByTestId('settings-error').textContent).toBe(COMMIT_ERROR);
    expect(p.onCommit).not.toHaveBeenCalled();
    expect(p.onClose).not.toHaveBeenCalled();

    fireEvent.change(screen.getByTestId('settings-time-0'), { target: { value: '' } });
    fireEvent.click(screen.getByTestId('settings-ok'));
    expect(p.onCommit).not.toHaveBeenCalled();
  });

  it('sets the channel\'s third price from the price offset', () => {
    const d: Drawing = { ...drawing('parallelChannel'), anchors: [{ t_msc: T0, price: 1 }, { t_msc: T0 + MIN, price: 2 }, { t_msc: T0, price: 1.5 }] };
    const p = open({ drawing: d, tab: 'Coordinates' });
    const offset = screen.getByTestId('settings-price-offset') as HTMLInputElement;
    expect(offset.value).toBe('0.5');
    fireEvent.change(offset, { target: { value: '-0.25' } });
    fireEvent.keyDown(offset, { key: 'Enter' });
    expect(sent(p).anchors[2].price).toBe(0.75);
  });
});

describe('visibility', () => {
  it('clamps a typed "from" and raises "to" to it', () => {
    const p = open({ tab: 'Visibility' });
    const from = screen.getByTestId('settings-minutes-from');
    fireEvent.change(from, { target: { value: '70' } });
    fireEvent.blur(from);
    expect(sent(p).visibility.minutes).toEqual({ on: true, from: 59, to: 59 });
    const to = screen.getByTestId('settings-minutes-to');
    fireEvent.change(to, { target: { value: '0' } });
    fireEvent.blur(to);
    expect(sent(p).visibility.minutes).toEqual({ on: true, from: 59, to: 59 });
    fireEvent.click(screen.getByTestId('settings-unit-hours'));
    expect(sent(p).visibility.hours.on).toBe(false);
    expect((screen.getByTestId('settings-hours-from') as HTMLInputElement).disabled).toBe(true);
  });
});

describe('header, reset and templates', () => {
  it('renames with the trimmed value; Escape leaves the name alone', () => {
    const p = open();
    expect(screen.getByTestId('settings-title').textContent).toBe('Trendline');
    fireEvent.click(screen.getByTestId('settings-rename'));
    fireEvent.change(screen.getByTestId('settings-name'), { target: { value: '  Support  ' } });
    fireEvent.keyDown(screen.getByTestId('settings-name'), { key: 'Enter' });
    expect(screen.getByTestId('settings-title').textContent).toBe('Support');
    expect(sent(p).name).toBe('Support');
    fireEvent.click(screen.getByTestId('settings-rename'));
    fireEvent.change(screen.getByTestId('settings-name'), { target: { value: 'Other' } });
    escape();
    expect(screen.getByTestId('settings-title').textContent).toBe('Support');
    expect(p.onClose).not.toHaveBeenCalled();
  });

  it('stores the inverted vertical alignment words', () => {
    const p = open({ tab: 'Text' });
    const select = screen.getByTestId('settings-vertical-align') as HTMLSelectElement;
    expect(Array.from(select.options).map((o) => [o.text, o.value])).toEqual([
      ['Top', 'bottom'],
      ['Middle', 'middle'],
      ['Bottom', 'top'],
    ]);
    fireEvent.change(select, { target: { value: 'bottom' } });
    expect(sent(p).style.vertLabelsAlign).toBe('bottom');
  });

  it('applies a template and "Apply defaults" in the dialog; Ok then forgets the kind\'s defaults', () => {
    const storage = new MemoryStorage({ [PREFERENCE_KEYS.drawingTemplates]: JSON.stringify({ trendline: [{ name: 'Bold', style: { color: '#00ff00', lineWidth: 4 } }] }) });
    const p = open({ drawing: drawing('trendline', { extendRight: true }), storage });
    fireEvent.click(screen.getByTestId('settings-template'));
    const menu = screen.getByTestId('templates-menu');
    expect(within(menu).getByTestId('template-save').textContent).toBe('Save as…');
    expect(within(menu).getByTestId('template-defaults').textContent).toBe('Apply defaults');
    fireEvent.click(screen.getByTestId('template-apply-Bold'));
    const style = sent(p).style;
    expect(style).toMatchObject({ ...defaultStyle('trendline'), color: '#00ff00', lineWidth: 4 });
    expect(style.extendRight).toBeUndefined();

    fireEvent.click(screen.getByTestId('settings-template'));
    fireEvent.click(screen.getByTestId('template-defaults'));
    expect(sent(p).style).toMatchObject(defaultStyle('trendline'));
    fireEvent.click(screen.getByTestId('settings-ok'));
    expect(p.onCommit.mock.calls[0][2]).toBe(true);
  });

  it('saves the dialog\'s style and removes a template after the dialog\'s question', () => {
    const storage = new MemoryStorage({ [PREFERENCE_KEYS.drawingTemplates]: JSON.stringify({ trendline: [{ name: 'Old', style: {} }] }) });
    open({ drawing: drawing('trendline', { color: '#123456' }), storage });
    fireEvent.click(screen.getByTestId('settings-template'));
    fireEvent.click(screen.getByTestId('template-save'));
    fireEvent.change(screen.getByTestId('template-name'), { target: { value: 'Mine' } });
    fireEvent.click(screen.getByTestId('template-save-ok'));
    expect(readTemplates(storage).trendline!.map((t) => t.name)).toEqual(['Old', 'Mine']);
    expect(readTemplates(storage).trendline![1].style.color).toBe('#123456');

    fireEvent.click(screen.getByTestId('settings-template'));
    fireEvent.click(screen.getByTestId('template-remove-Old'));
    const question = screen.getByText("Do you really want to delete drawing template 'Old' ?").closest('[role="dialog"]') as HTMLElement;
    expect(within(question).getByText('Confirmation')).toBeTruthy();
    fireEvent.click(within(question).getByText('No'));
    expect(readTemplates(storage).trendline).toHaveLength(2);
    fireEvent.click(screen.getByTestId('template-remove-Old'));
    fireEvent.click(screen.getByText('Yes'));
    expect(readTemplates(storage).trendline!.map((t) => t.name)).toEqual(['Mine']);
  });

  it('Reset Defaults returns to the plain default style without committing', () => {
    const storage = new MemoryStorage({ [PREFERENCE_KEYS.toolDefaults]: JSON.stringify({ trendline: { color: '#111111' } }) });
    const p = open({ drawing: drawing('trendline', { color: '#abcdef', lineWidth: 3 }, { name: 'N' }), storage });
    fireEvent.click(screen.getByTestId('settings-reset'));
    expect(sent(p).style).toMatchObject(defaultStyle('trendline'));
    expect(sent(p).name).toBe('N');
    expect(p.onCommit).not.toHaveBeenCalled();
  });
});
