// The chart's one colour reader: hex forms (3, 4, 6 or 8 digits), rgb()/rgba() with commas or
// blanks and a slash, "transparent" and the names a 2D canvas knows. Written back as rgba() texts.

export interface Rgba {
  r: number;
  g: number;
  b: number;
  a: number;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const round4 = (v: number) => Math.round(v * 10000) / 10000;

export const rgbaText = ({ r, g, b, a }: Rgba): string =>
  `rgba(${Math.round(r)}, ${Math.round(g)}, ${Math.round(b)}, ${round4(a)})`;

function parseHex(hex: string): Rgba | null {
  if (!/^[0-9a-f]+$/i.test(hex)) return null;
  const digit = (i: number) => parseInt(hex[i] + hex[i], 16);
  const pair = (i: number) => parseInt(hex.slice(i, i + 2), 16);
  switch (hex.length) {
    case 3:
      return { r: digit(0), g: digit(1), b: digit(2), a: 1 };
    case 4:
      return { r: digit(0), g: digit(1), b: digit(2), a: digit(3) / 255 };
    case 6:
      return { r: pair(0), g: pair(2), b: pair(4), a: 1 };
    case 8:
      return { r: pair(0), g: pair(2), b: pair(4), a: pair(6) / 255 };
    default:
      return null;
  }
}

function channel(text: string): number | null {
  const t = text.trim();
  if (t.endsWith('%')) {
    const n = Number(t.slice(0, -1));
    return Number.isFinite(n) ? clamp((n / 100) * 255, 0, 255) : null;
  }
  const n = Number(t);
  return t !== '' && Number.isFinite(n) ? clamp(n, 0, 255) : null;
}

function alpha(text: string): number | null {
  const t = text.trim();
  if (t.endsWith('%')) {
    const n = Number(t.slice(0, -1));
    return Number.isFinite(n) ? clamp(n / 100, 0, 1) : null;
  }
  const n = Number(t);
  return t !== '' && Number.isFinite(n) ? clamp(n, 0, 1) : null;
}

function parseFunctional(body: string): Rgba | null {
  let parts: string[];
  let alphaText: string | undefined;
  if (body.includes(',')) {
    parts = body.split(',');
    if (parts.length === 4) alphaText = parts.pop();
  } else {
    const [colour, slash, ...rest] = body.split('/');
    if (rest.length) return null;
    parts = colour.trim().split(/\s+/);
    alphaText = slash;
  }
  if (parts.length !== 3) return null;
  const [r, g, b] = parts.map(channel);
  if (r === null || g === null || b === null) return null;
  const a = alphaText === undefined ? 1 : alpha(alphaText);
  if (a === null) return null;
  return { r, g, b, a };
}

let canvasContext: CanvasRenderingContext2D | null | undefined;

// A name the page's canvas accepts, through the canvas's own parser.
function parseNamed(name: string): Rgba | null {
  if (canvasContext === undefined) {
    try {
      canvasContext = typeof document !== 'undefined' ? document.createElement('canvas').getContext('2d') : null;
    } catch {
      canvasContext = null;
    }
  }
  const ctx = canvasContext;
  if (!ctx) return null;
  // Two different starting values tell an accepted name from a refused one.
  ctx.fillStyle = '#000000';
  ctx.fillStyle = name;
  const first = String(ctx.fillStyle);
  ctx.fillStyle = '#ffffff';
  ctx.fillStyle = name;
  if (String(ctx.fillStyle) !== first) return null;
  return first.startsWith('#') ? parseHex(first.slice(1)) : parseColorForm(first);
}

function parseColorForm(text: string): Rgba | null {
  const t = text.trim().toLowerCase();
  if (t === '' || t === 'transparent') return { r: 0, g: 0, b: 0, a: 0 };
  if (t.startsWith('#')) return parseHex(t.slice(1));
  const fn = /^rgba?\((.*)\)$/.exec(t);
  if (fn) return parseFunctional(fn[1]);
  return null;
}

// Painting hundreds of drawings reads the same few colour texts every frame.
const parsedColors = new Map<string, Readonly<Rgba> | null>();
const PARSED_COLORS_MAX = 512;

export function parseColor(text: string | null | undefined): Readonly<Rgba> | null {
  if (typeof text !== 'string') return null;
  const known = parsedColors.get(text);
  if (known !== undefined) return known;
  const parsed = parseColorForm(text) ?? (/^[a-z]+$/i.test(text.trim()) ? parseNamed(text.trim()) : null);
  const result = parsed ? Object.freeze(parsed) : null;
  if (parsedColors.size >= PARSED_COLORS_MAX) parsedColors.clear();
  parsedColors.set(text, result);
  return result;
}

// The colour with its alpha multiplied; nothing when the result would be invisible or the
// text is no colour.
export function withOpacity(text: string | null | undefined, opacity: number): string | undefined {
  const color = parseColor(text);
  if (!color) return undefined;
  const a = round4(clamp(color.a * opacity, 0, 1));
  if (a === 0) return undefined;
  return rgbaText({ ...color, a });
}

export function isTransparent(text: string | null | undefined): boolean {
  if (text === '' || text === null || text === undefined) return true;
  const color = parseColor(text);
  return color !== null && color.a === 0;
}
