// One colour reader for the drawings: hex with 3, 4, 6 or 8 digits and rgb()/rgba().

export interface Rgba {
  r: number;
  g: number;
  b: number;
  a: number; // 0..1
}

const HEX = /^#([0-9a-f]{3}|[0-9a-f]{4}|[0-9a-f]{6}|[0-9a-f]{8})$/i;
const RGB = /^rgba?\(\s*([\d.]+)\s*,\s*([\d.]+)\s*,\s*([\d.]+)\s*(?:,\s*([\d.]+%?)\s*)?\)$/i;

const clampByte = (v: number) => Math.min(255, Math.max(0, Math.round(v)));

export function parseColor(text: string): Rgba | null {
  const s = text.trim();
  const hex = HEX.exec(s);
  if (hex) {
    let digits = hex[1];
    if (digits.length <= 4) digits = [...digits].map((c) => c + c).join('');
    const n = (i: number) => Number.parseInt(digits.slice(i, i + 2), 16);
    return { r: n(0), g: n(2), b: n(4), a: digits.length === 8 ? n(6) / 255 : 1 };
  }
  const rgb = RGB.exec(s);
  if (rgb) {
    const [r, g, b] = [rgb[1], rgb[2], rgb[3]].map(Number);
    if (![r, g, b].every(Number.isFinite)) return null;
    let a = 1;
    if (rgb[4] !== undefined) {
      a = rgb[4].endsWith('%') ? Number(rgb[4].slice(0, -1)) / 100 : Number(rgb[4]);
      if (!Number.isFinite(a)) return null;
      a = Math.min(1, Math.max(0, a));
    }
    return { r: clampByte(r), g: clampByte(g), b: clampByte(b), a };
  }
  return null;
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
