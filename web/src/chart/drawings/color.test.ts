import { describe, expect, it } from 'vitest';
import { DEFAULT_DRAWING_COLOR, paintedColor, paintedStyle } from './color';
import { DEFAULT_STYLE } from './document';

const LIGHT_TEXT = '#0f0f0f';

describe('painted drawing colours', () => {
  // Only the untouched default white changes, and only on the light chart; a white the trader
  // picked is written in upper case or as rgba and stays as chosen.
  it.each([
    ['the default white on the light chart', '#ffffff', 'light', LIGHT_TEXT],
    ['the default white on the dark chart', '#ffffff', 'dark', '#ffffff'],
    ['a picked white', '#FFFFFF', 'light', '#FFFFFF'],
    ['a picked white with opacity', 'rgba(255, 255, 255, 0.5)', 'light', 'rgba(255, 255, 255, 0.5)'],
    ['another colour', '#2962ff', 'light', '#2962ff'],
  ] as const)('%s', (_name, stored, theme, painted) => {
    expect(paintedColor(stored, theme)).toBe(painted);
  });

  it('is the colour new drawings get', () => {
    expect(DEFAULT_STYLE.color).toBe(DEFAULT_DRAWING_COLOR);
  });

  it('maps the colour and the levels taken from it, and leaves the stored style alone', () => {
    const style = {
      color: '#ffffff',
      width: 2,
      levels: [
        { coeff: 0, color: '#ffffff', visible: true },
        { coeff: 1, color: '#f23645', visible: true },
      ],
    };
    const copy = structuredClone(style);
    const light = paintedStyle(style, 'light');
    expect(light).toEqual({
      color: LIGHT_TEXT,
      width: 2,
      levels: [
        { coeff: 0, color: LIGHT_TEXT, visible: true },
        { coeff: 1, color: '#f23645', visible: true },
      ],
    });
    expect(style).toEqual(copy);
    // Nothing to map: the very same object, so painting caches hold.
    expect(paintedStyle(style, 'dark')).toBe(style);
    const chosen = { color: '#FFFFFF', levels: [{ coeff: 0, color: '#2962ff' }] };
    expect(paintedStyle(chosen, 'light')).toBe(chosen);
  });
});
