// Colours of drawings, read by the chart's one colour reader. Here a blank text is no colour
// (not transparent), and channels are whole bytes for the hex texts the dialogs show.
import { type Rgba, parseColor as readColor } from '../colors';
import { paletteOf, type ThemeMode } from '../theme';

export type { Rgba };

export function parseColor(text: string): Rgba | null {
  if (text.trim() === '') return null;
  const c = readColor(text);
  return c ? { r: Math.round(c.r), g: Math.round(c.g), b: Math.round(c.b), a: c.a } : null;
}

const two = (v: number) => v.toString(16).padStart(2, '0');

// "#rrggbb" (alpha dropped); null when the text is no colour.
export function toHex6(text: string): string | null {
  const c = parseColor(text);
  return c ? `#${two(c.r)}${two(c.g)}${two(c.b)}` : null;
}

// The text colour of an axis label on a background of `color`.
export function labelTextColor(color: string): '#000000' | '#ffffff' {
  const c = parseColor(color);
  if (!c) return '#ffffff';
  return 0.199 * c.r + 0.687 * c.g + 0.114 * c.b >= 150 ? '#000000' : '#ffffff';
}

// The colour a new drawing gets when the trader has chosen none. Colours the trader picks (the
// colour panel, the settings, the toolbar) are written in upper case ("#FFFFFF") or as rgba, so
// this exact text in a stored style is the untouched default, never a choice.
export const DEFAULT_DRAWING_COLOR = '#ffffff';

// The colour painted for a stored one: the default white is made for the dark chart and would be
// white on white on the light one, so there it is painted in the light theme's strong text
// colour. The stored style keeps its value, so the drawing is white again back in the dark theme.
export function paintedColor(color: string, theme: ThemeMode): string {
  return theme === 'light' && color === DEFAULT_DRAWING_COLOR ? paletteOf('light').text.strong : color;
}

// A drawing's painting style with `paintedColor` applied to its colour and to the level colours
// taken from it; the same object when nothing changes.
export function paintedStyle(style: Readonly<Record<string, unknown>>, theme: ThemeMode): Readonly<Record<string, unknown>> {
  if (theme !== 'light') return style;
  let out: Record<string, unknown> | null = null;
  if (typeof style.color === 'string' && paintedColor(style.color, theme) !== style.color) {
    out = { ...style, color: paintedColor(style.color, theme) };
  }
  const levels = style.levels;
  if (Array.isArray(levels) && levels.some((l) => typeof l?.color === 'string' && paintedColor(l.color, theme) !== l.color)) {
    out ??= { ...style };
    out.levels = levels.map((l) => (typeof l?.color === 'string' ? { ...l, color: paintedColor(l.color, theme) } : l));
  }
  return out ?? style;
}
