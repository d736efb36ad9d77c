// Colours of drawings, read by the chart's one colour reader. Here a blank text is no colour
// (not transparent), and channels are whole bytes for the hex texts the dialogs show.
import { type Rgba, parseColor as readColor } from '../colors';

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
