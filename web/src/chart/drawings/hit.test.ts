import { describe, expect, it } from 'vitest';
import type { DrawingKind } from './document';
import { effectiveMagnet, findHit, hitTest, magnetPrice, marqueeMeets, type PixelDrawing, type Pt, snap45 } from './hit';

const pane = { width: 1000, height: 600 };
const d = (kind: DrawingKind, points: Pt[], style: Record<string, unknown> = {}, extra: Partial<PixelDrawing> = {}): PixelDrawing => ({
  kind,
  points,
  style: { width: 1, ...style },
  selected: false,
  ...extra,
});
const P = (x: number, y: number): Pt => ({ x, y });
const line = [P(100, 300), P(500, 300)];

describe('hit testing', () => {
  it.each([
    ['a trend line 5 px away is missed (3 px line tolerance)', d('trendline', line), P(300, 305), null],
    ['an arrow 5 px away is hit (library tolerance 6)', d('arrow', line), P(300, 305), { hit: 'body' }],
    ['a trend line 3 px away is hit', d('trendline', line), P(300, 303), { hit: 'body' }],
    ['a trend line is not hit past its end', d('trendline', line), P(520, 300), null],
    ['a ray is hit far past its second anchor', d('ray', line), P(900, 301), { hit: 'body' }],
    ['a ray is missed behind its first anchor', d('ray', line), P(50, 300), null],
    ['an extended line is hit behind its first anchor', d('extended', line), P(20, 302), { hit: 'body' }],
    ['a line handle within 7 px', d('trendline', line), P(106, 300), { hit: 'handle', handleIndex: 0 }],
    ['an arrow handle within 12 px', d('arrow', line), P(510, 306), { hit: 'handle', handleIndex: 1 }],
    ['a horizontal line by its handle at 90 % of the width', d('horizontal', [P(100, 200)]), P(902, 201), { hit: 'handle', handleIndex: 0 }],
    ['a horizontal line elsewhere as a body', d('horizontal', [P(100, 200)]), P(400, 202), { hit: 'body' }],
    ['a horizontal ray left of its anchor only at the anchor', d('hray', [P(300, 200)]), P(250, 200), null],
    ['a vertical line by its handle at 90 % of the height', d('vertical', [P(300, 50)]), P(300, 540), { hit: 'handle', handleIndex: 0 }],
    ['a cross line on its vertical', d('cross', [P(300, 200)]), P(304, 500), { hit: 'body' }],
    ['an arrow extended right is hit far past its end', d('arrow', line, { extendRight: true }), P(900, 301), { hit: 'body' }],
    ['a filled rectangle extended left is hit left of its box', d('rectangle', [P(300, 100), P(500, 200)], { extendLeft: true }), P(40, 150), { hit: 'body' }],
    ['a rectangle label below the box is hit by its text box', d('rectangle', [P(300, 100), P(500, 200)], {}, { textBox: { left: 350, right: 450, top: 230, bottom: 250 } }), P(400, 245), { hit: 'body' }],
    ['a thick highlighter is hit 20 px off its path', d('highlighter', [P(100, 100), P(200, 100)], { width: 40 }), P(150, 120), { hit: 'body' }],
  ] as const)('%s', (_name, drawing, q, expected) => {
    expect(hitTest(drawing, q, pane)).toEqual(expected);
  });

  it('finds rectangle corners, then edge middles, then the outline and a filled inside', () => {
    const rect = d('rectangle', [P(100, 100), P(300, 200)]);
    expect(hitTest(rect, P(300, 100), pane)).toEqual({ hit: 'handle', handleIndex: 1 });
    expect(hitTest(rect, P(200, 200), pane)).toEqual({ hit: 'handle', handleIndex: 6 });
    expect(hitTest(rect, P(100, 150), pane)).toEqual({ hit: 'handle', handleIndex: 7 });
    expect(hitTest(rect, P(160, 103), pane)).toEqual({ hit: 'body' });
    expect(hitTest(rect, P(180, 160), pane)).toEqual({ hit: 'body' });
    expect(hitTest(d('rectangle', rect.points, { fillBackground: false }), P(180, 160), pane)).toBeNull();
    // extended right: the outline runs to the pane edge
    expect(hitTest(d('rectangle', rect.points, { extendRight: true, fillBackground: false }), P(800, 101), pane)).toEqual({ hit: 'body' });
  });

  it('tests an ellipse on its outline and, while filled, inside', () => {
    const e = d('ellipse', [P(100, 100), P(300, 300)]);
    expect(hitTest(e, P(271, 133), pane)).toEqual({ hit: 'body' });
    expect(hitTest(e, P(200, 104), pane)).toEqual({ hit: 'handle', handleIndex: 4 });
    expect(hitTest(e, P(200, 200), pane)).toEqual({ hit: 'body' });
    expect(hitTest(d('ellipse', e.points, { fillBackground: false }), P(200, 200), pane)).toBeNull();
    expect(hitTest(d('ellipse', e.points, { transparency: 100 }), P(200, 200), pane)).toBeNull();
    // the corner of the box is outside the ellipse but is a handle
    expect(hitTest(e, P(102, 102), pane)).toEqual({ hit: 'handle', handleIndex: 0 });
    expect(hitTest(e, P(118, 118), pane)).toBeNull();
  });

  it('numbers the channel handles and hits its band when filled', () => {
    const ch = d('parallelChannel', [P(100, 300), P(500, 300), P(100, 200)]);
    expect(hitTest(ch, P(100, 200), pane)).toEqual({ hit: 'handle', handleIndex: 2 });
    expect(hitTest(ch, P(300, 200), pane)).toEqual({ hit: 'handle', handleIndex: 4 });
    expect(hitTest(ch, P(300, 300), pane)).toEqual({ hit: 'handle', handleIndex: 5 });
    expect(hitTest(ch, P(220, 250), pane)).toEqual({ hit: 'body' }); // middle level
    expect(hitTest(ch, P(220, 230), pane)).toEqual({ hit: 'body' }); // inside the band
    expect(hitTest(d('parallelChannel', ch.points, { fillBackground: false }), P(220, 230), pane)).toBeNull();
  });

  it('gives a text its wrap handle only while selected with word wrap on', () => {
    const textBox = { left: 100, top: 100, right: 200, bottom: 130 };
    const text = d('text', [P(100, 100)], { wordWrap: true }, { textBox });
    expect(hitTest(text, P(200, 115), pane)).toEqual({ hit: 'body' });
    expect(hitTest({ ...text, selected: true }, P(200, 115), pane)).toEqual({ hit: 'handle', handleIndex: 1 });
    expect(hitTest(text, P(250, 115), pane)).toBeNull();
  });

  it('skips a drawing with an anchor that does not project, and takes the topmost', () => {
    const below = d('horizontal', [P(0, 300)]);
    const broken = d('trendline', [P(NaN, 300), P(500, 300)]);
    const top = d('trendline', line);
    expect(findHit([below, top], P(300, 300), pane)?.drawing).toBe(top);
    expect(findHit([below, broken], P(300, 300), pane)?.drawing).toBe(below);
  });
});

describe('magnet', () => {
  const bar = { open: 1.1, high: 1.2, low: 1.0, close: 1.15 };
  // 1 price unit = 1000 px: 0.049 is 49 px.
  const priceToY = (p: number) => 1000 * (2 - p);
  it.each([
    ['weak, 49 px from the high, snaps', 'weak', 1.249, 1.2],
    ['weak, 50 px from the high, stays', 'weak', 1.25, 1.25],
    ['strong snaps from afar', 'strong', 1.9, 1.2],
    ['off stays', 'off', 1.199, 1.199],
  ] as const)('%s', (_name, mode, price, expected) => {
    expect(magnetPrice(price, bar, mode, priceToY)).toBeCloseTo(expected, 12);
  });

  it('lets Shift switch it off and Ctrl turn an off magnet strong', () => {
    expect(effectiveMagnet('strong', { shiftKey: true })).toBe('off');
    expect(effectiveMagnet('off', { ctrlKey: true })).toBe('strong');
    expect(effectiveMagnet('weak', { ctrlKey: true })).toBe('weak');
  });
});

describe('Shift while placing', () => {
  it.each([
    [P(200, 103), P(200, 100), 'price'],
    [P(103, 250), P(100, 250), 'time'],
    [P(190, 170), P(190, 190), null],
    [P(100.5, 100.2), P(100.5, 100.2), null],
  ] as const)('constrains %j to %j', (pointer, point, keep) => {
    expect(snap45(P(100, 100), pointer)).toEqual({ point, keep });
  });
});

describe('marquee', () => {
  it.each([
    ['a segment crossing it', d('trendline', [P(0, 0), P(400, 400)]), P(150, 250), P(250, 150), true],
    ['a segment beside it', d('trendline', [P(0, 0), P(100, 0)]), P(150, 250), P(250, 150), false],
    ['a ray reaching it beyond its anchors', d('ray', [P(0, 0), P(10, 10)]), P(300, 290), P(320, 310), true],
    ['a ray pointing away', d('ray', [P(400, 400), P(410, 410)]), P(300, 290), P(320, 310), false],
    ['a horizontal line within 3 px', d('horizontal', [P(0, 100)]), P(10, 50), P(20, 97.5), true],
    ['a horizontal ray left of the box', d('hray', [P(500, 100)]), P(10, 50), P(20, 150), false],
    ['a text by its 12 px box', d('text', [P(100, 100)]), P(104, 104), P(120, 120), true],
    ['a stub never', d('stub', [P(0, 0), P(500, 500)]), P(0, 0), P(600, 600), false],
  ] as const)('selects %s: %s', (_name, drawing, from, to, expected) => {
    expect(marqueeMeets(drawing, from, to, pane)).toBe(expected);
  });
});
