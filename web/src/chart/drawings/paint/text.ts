// Text widths, measured on one shared off-screen canvas (a cache keeps repeated labels cheap).
export type TextMeasurer = (text: string, font: string) => number;

let canvasCtx: CanvasRenderingContext2D | null | undefined;
let measurer: TextMeasurer | null = null;
const cache = new Map<string, number>();
const CACHE_LIMIT = 4_000;

function sharedContext(): CanvasRenderingContext2D | null {
  if (canvasCtx !== undefined) return canvasCtx;
  canvasCtx = null;
  try {
    if (typeof OffscreenCanvas !== 'undefined') {
      canvasCtx = new OffscreenCanvas(1, 1).getContext('2d') as unknown as CanvasRenderingContext2D | null;
    } else if (typeof document !== 'undefined') {
      canvasCtx = document.createElement('canvas').getContext('2d');
    }
  } catch {
    canvasCtx = null;
  }
  return canvasCtx;
}

// Replaces the measurer (tests, or a page without canvas); null restores the canvas.
export function setTextMeasurer(m: TextMeasurer | null): void {
  measurer = m;
  cache.clear();
}

export function fontText(size: number, family: string, bold = false, italic = false): string {
  return `${italic ? 'italic ' : ''}${bold ? 'bold ' : ''}${size}px ${family}`;
}

export function measureText(text: string, font: string): number {
  if (measurer) return measurer(text, font);
  const key = `${font}\u0000${text}`;
  const hit = cache.get(key);
  if (hit !== undefined) return hit;
  const ctx = sharedContext();
  let width: number;
  if (ctx) {
    ctx.font = font;
    width = ctx.measureText(text).width;
  } else {
    const size = Number(/(\d+(?:\.\d+)?)px/.exec(font)?.[1] ?? 12);
    width = text.length * size * 0.6;
  }
  if (cache.size >= CACHE_LIMIT) cache.clear();
  cache.set(key, width);
  return width;
}

// Greedy word wrap at `maxWidth`; explicit line breaks always break.
export function wrapLines(text: string, font: string, maxWidth: number | null): string[] {
  const out: string[] = [];
  for (const para of text.split('\n')) {
    if (maxWidth === null || maxWidth <= 0) {
      out.push(para);
      continue;
    }
    let line = '';
    for (const word of para.split(' ')) {
      const next = line === '' ? word : `${line} ${word}`;
      if (line !== '' && measureText(next, font) > maxWidth) {
        out.push(line);
        line = word;
      } else {
        line = next;
      }
    }
    out.push(line);
  }
  return out;
}
