import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { Drawing } from '../document';
import { placePosition, positionPixels } from '../positions';
import { buildPositionShapes, positionLabelBoxes, positionPriceLabels } from './positionPainter';
import type { Shape } from './shapes';
import { positionPane as pane, T0 } from '../testing';
import { setTextMeasurer } from './text';

const dark = { digits: 5, pipSize: 0.0001, theme: 'dark' as const };
const state = { display: dark, fontFamily: 'Test', selected: false, hovered: false, locked: false };

function longAt(price = 1.105, style: Record<string, unknown> = {}): Drawing {
  return { id: 'p1', kind: 'longPosition', anchors: placePosition('long', T0 + 600_000, price, pane, 5), style: { color: '#808080', ...style }, z: 1 };
}

const texts = (shapes: Shape[]) => shapes.flatMap((s) => (s.kind === 'text' ? [s.text] : []));

beforeEach(() => setTextMeasurer((text, font) => text.length * (Number(/(\d+)px/.exec(font)?.[1]) / 2)));
afterEach(() => setTextMeasurer(null));

describe('position painting', () => {
  it('labels the placed example: stop 0.0012 below, target 0.0024 above, R:R 2.00', () => {
    const d = longAt();
    expect(d.anchors[1].price - d.anchors[0].price).toBeCloseTo(0.0024, 9);
    expect(d.anchors[0].price - d.anchors[2].price).toBeCloseTo(0.0012, 9);
    const shapes = buildPositionShapes(d, positionPixels(d.anchors, pane)!, state);
    expect(texts(shapes)).toEqual(['Target 1.10740 · +24.0p', 'Stop 1.10380 · -12.0p', 'R:R 2.00']);
  });

  it('shows percent distances with 2 decimals without a pip size', () => {
    const d = longAt();
    const shapes = buildPositionShapes(d, positionPixels(d.anchors, pane)!, { ...state, display: { ...dark, pipSize: 0 } });
    expect(texts(shapes)).toEqual(['Target 1.10740 · +0.22%', 'Stop 1.10380 · -0.11%', 'R:R 2.00']);
  });

  it('fills both zones at the fill opacity (+0.06 hovered) and clamps the line width', () => {
    const d = longAt(1.105, { lineWidth: 9, lineStyle: 'dotted', fillOpacity: 0.3 });
    const px = positionPixels(d.anchors, pane)!;
    const shapes = buildPositionShapes(d, px, { ...state, hovered: true });
    expect(shapes[0]).toMatchObject({ kind: 'rect', x: px.x0, y: px.target, h: px.entry - px.target, fill: '#089981' });
    expect(shapes[1]).toMatchObject({ kind: 'rect', y: px.entry, h: px.stop - px.entry, fill: '#f23645' });
    expect((shapes[0] as { fillOpacity: number }).fillOpacity).toBeCloseTo(0.36, 9);
    const ls = shapes.filter((s) => s.kind === 'line');
    expect(ls.map((l) => (l as { stroke: string }).stroke)).toEqual(['#808080', '#089981', '#f23645']);
    expect(ls.every((l) => (l as { width: number }).width === 4 && (l as { dash: readonly number[] }).dash.join('/') === '2/3')).toBe(true);
    // the style's own zone colours win over the theme
    const custom = buildPositionShapes(longAt(1.105, { targetColor: '#0000ff', slFillColor: '#ff00ff' }), px, state);
    expect([custom[0], custom[1]].map((s) => (s as { fill: string }).fill)).toEqual(['#0000ff', '#ff00ff']);
  });

  it('moves the labels out on a box narrower than the widest label plus 22', () => {
    const d = longAt();
    const px = positionPixels(d.anchors, pane)!;
    const wide = positionLabelBoxes(d, { ...px, x1: px.x0 + 400 }, dark, 'Test');
    // "Target 1.10740 · +24.0p": 23 glyphs × 6 px + 8 padding
    expect(wide.target.w).toBe(146);
    expect(wide.narrow).toBe(false);
    const h = 12 + 8;
    expect(wide.target.y).toBeCloseTo(px.target - 2 - h, 9);
    expect(wide.stop.y).toBeCloseTo(px.stop + 2, 9);
    expect(wide.ratio.y + h / 2).toBeCloseTo(px.entry, 9);
    const narrow = positionLabelBoxes(d, { ...px, x1: px.x0 + 146 + 21 }, dark, 'Test');
    expect(narrow.narrow).toBe(true);
    expect(narrow.target.y).toBeCloseTo(wide.target.y - 14, 9);
    expect(narrow.stop.y).toBeCloseTo(wide.stop.y + 14, 9);
    expect(Math.abs(narrow.ratio.y + h / 2 - px.entry)).toBeCloseTo(h / 2 + 14, 9);
    // labels are centred on the box
    expect(wide.target.x + wide.target.w / 2).toBeCloseTo(px.x0 + 200, 9);
  });

  it('draws four handles while selected (entry round, the others square), lock markers when locked', () => {
    const d = longAt();
    const px = positionPixels(d.anchors, pane)!;
    const sel = buildPositionShapes(d, px, { ...state, selected: true }).at(-1)!;
    expect(sel).toMatchObject({ kind: 'anchors', squares: [1, 2, 3], fill: '#0f0f0f', stroke: '#1e53e5' });
    expect((sel as { points: unknown[] }).points).toHaveLength(4);
    const light = buildPositionShapes(d, px, { ...state, selected: true, display: { ...dark, theme: 'light' } }).at(-1)!;
    expect((light as { fill: string }).fill).toBe('#ffffff');
    const locked = buildPositionShapes(d, px, { ...state, selected: true, locked: true });
    expect(locked.filter((s) => s.kind === 'anchors')).toHaveLength(0);
    expect(locked.filter((s) => s.kind === 'group')).toHaveLength(4);
  });
});

describe('position price labels', () => {
  it('labels entry, target and stop, formatted by the series or with the display digits', () => {
    const d = longAt();
    const labels = positionPriceLabels(d, dark, null);
    expect(labels.map((l) => [l.text, l.back, l.textColor])).toEqual([
      ['1.10500', '#787b86', '#ffffff'],
      ['1.10740', '#089981', '#ffffff'],
      ['1.10380', '#f23645', '#ffffff'],
    ]);
    expect(positionPriceLabels(d, dark, (p) => `<${p.toFixed(2)}>`)[0].text).toBe('<1.10>');
    expect(positionPriceLabels(longAt(1.105, { showPriceLabels: false }), dark, null)).toEqual([]);
  });
});
