// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { MemoryStorage } from '../../../shared/testing/memoryStorage';
import { PREFERENCE_KEYS, readCustomColors } from '../preferences';
import { ColorPanel, hexToHsv, hsvToHex, PALETTE, readHexField, type ColorPanelProps } from './ColorPanel';

afterEach(() => {
  cleanup();
  document.body.replaceChildren();
});

function panel(over: Partial<ColorPanelProps> = {}) {
  const props: ColorPanelProps = {
    color: '#2962ff',
    opacity: 100,
    storage: new MemoryStorage(),
    at: { left: 10, top: 10 },
    onPick: vi.fn(),
    onOpacity: vi.fn(),
    onClose: vi.fn(),
    ...over,
  };
  render(<ColorPanel {...props} />);
  return props;
}

const stored = (colors: string[]) => new MemoryStorage({ [PREFERENCE_KEYS.customColors]: JSON.stringify(colors) });

function addCustom(hex: string, root: HTMLElement = document.body) {
  fireEvent.click(within(root).getByTestId('custom-color-add'));
  fireEvent.change(within(root).getByTestId('custom-color-hex'), { target: { value: hex } });
  fireEvent.click(within(root).getByTestId('custom-color-save'));
}

describe('colour panel', () => {
  it('shows the 8 x 10 palette and marks the current colour by its hex value', () => {
    panel({ color: 'rgba(41, 98, 255, 0.5)' });
    const swatches = within(screen.getByTestId('color-palette')).getAllByRole('button');
    expect(swatches).toHaveLength(80);
    expect(swatches.map((s) => s.getAttribute('aria-label'))).toEqual(PALETTE.flat());
    expect(swatches.filter((s) => s.getAttribute('aria-pressed') === 'true').map((s) => s.getAttribute('aria-label'))).toEqual(['#2962FF']);
  });

  it('applies a picked swatch at the panel\'s current opacity and closes', () => {
    const p = panel({ opacity: 40 });
    fireEvent.change(screen.getByTestId('opacity-field'), { target: { value: '65' } });
    expect(p.onOpacity).toHaveBeenLastCalledWith(65);
    fireEvent.click(screen.getByTestId('swatch-#FF9800'));
    expect(p.onPick).toHaveBeenCalledWith('#FF9800', 65);
    expect(p.onClose).toHaveBeenCalledTimes(1);
  });

  it('takes whole percents in the opacity field and ignores other text', () => {
    const p = panel({ opacity: 40 });
    const field = screen.getByTestId('opacity-field') as HTMLInputElement;
    fireEvent.change(field, { target: { value: '150' } });
    expect(p.onOpacity).toHaveBeenLastCalledWith(100);
    fireEvent.change(field, { target: { value: '4.5' } });
    fireEvent.change(field, { target: { value: 'x' } });
    expect(p.onOpacity).toHaveBeenCalledTimes(1);
    fireEvent.blur(field);
    expect(field.value).toBe('100');
    expect((screen.getByTestId('opacity-slider') as HTMLInputElement).value).toBe('100');
  });

  it('has no opacity section for a caller without opacity, and thickness and style only when asked', () => {
    const onWidth = vi.fn();
    panel({ opacity: null, thickness: { value: 2, onChange: onWidth }, lineStyle: { value: 'dashed', onChange: vi.fn() } });
    expect(screen.queryByTestId('opacity-slider')).toBeNull();
    expect(screen.getByTestId('thickness-2').getAttribute('aria-checked')).toBe('true');
    expect(screen.getByTestId('linestyle-dashed').getAttribute('aria-checked')).toBe('true');
    fireEvent.click(screen.getByTestId('thickness-4'));
    expect(onWidth).toHaveBeenCalledWith(4);
    cleanup();
    panel();
    expect(screen.queryByRole('radiogroup', { name: 'Thickness' })).toBeNull();
    expect(screen.queryByRole('radiogroup', { name: 'Line style' })).toBeNull();
  });
});

describe('custom colours', () => {
  it('adds a colour upper-cased, applies it and returns to the palette', () => {
    const storage = new MemoryStorage();
    const p = panel({ storage, opacity: 70 });
    addCustom('abc123');
    expect(readCustomColors(storage)).toEqual(['#ABC123']);
    expect(p.onPick).toHaveBeenCalledWith('#ABC123', 70);
    expect(p.onClose).not.toHaveBeenCalled();
    expect(screen.getByTestId('custom-swatch-#ABC123')).toBeTruthy();
    expect(screen.queryByTestId('custom-color-form')).toBeNull();
  });

  it('drops the oldest for the 21st and moves an existing colour to the end', () => {
    const twenty = Array.from({ length: 20 }, (_, i) => `#0000${(i + 1).toString(16).padStart(2, '0').toUpperCase()}`);
    const storage = stored(twenty);
    panel({ storage });
    addCustom('#FF0000');
    expect(readCustomColors(storage)).toEqual([...twenty.slice(1), '#FF0000']);
    addCustom('#000005');
    const list = readCustomColors(storage);
    expect(list).toHaveLength(20);
    expect(list.at(-1)).toBe('#000005');
    expect(list.filter((c) => c === '#000005')).toHaveLength(1);
  });

  it('adds on Enter in the hex field, refuses a malformed hex, and refreshes every open panel', () => {
    const storage = new MemoryStorage();
    render(
      <div>
        <div data-testid="one">
          <ColorPanel color="#fff" opacity={100} storage={storage} at={{ left: 0, top: 0 }} onPick={vi.fn()} onClose={vi.fn()} />
        </div>
        <div data-testid="two">
          <ColorPanel color="#fff" opacity={100} storage={storage} at={{ left: 0, top: 0 }} onPick={vi.fn()} onClose={vi.fn()} />
        </div>
      </div>,
    );
    const one = screen.getByTestId('one');
    fireEvent.click(within(one).getByTestId('custom-color-add'));
    fireEvent.change(within(one).getByTestId('custom-color-hex'), { target: { value: '#12345' } });
    expect((within(one).getByTestId('custom-color-save') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(within(one).getByTestId('custom-color-hex'), { target: { value: '#0f0' } });
    fireEvent.keyDown(within(one).getByTestId('custom-color-hex'), { key: 'Enter' });
    expect(readCustomColors(storage)).toEqual(['#00FF00']);
    expect(within(screen.getByTestId('two')).getByTestId('custom-swatch-#00FF00')).toBeTruthy();
  });
});

describe('hex field and HSV', () => {
  it.each([
    ['#abc', { hex: '#AABBCC', opacity: 100 }],
    ['2962ff', { hex: '#2962FF', opacity: 100 }],
    ['#2962FF80', { hex: '#2962FF', opacity: 50 }],
    ['#2962F', null],
    ['#2962ff8', null],
    ['red', null],
  ])('%s', (typed, expected) => {
    expect(readHexField(typed)).toEqual(expected);
  });

  it('round-trips palette colours through HSV', () => {
    for (const hex of ['#2962FF', '#F23645', '#000000', '#FFFFFF', '#808080', '#089981']) expect(hsvToHex(hexToHsv(hex))).toBe(hex);
  });
});
