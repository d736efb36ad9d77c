import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { type LibraryDrawing, toLibDrawing } from '../catalogue';
import type { Drawing, DrawingKind } from '../document';
import { smoothFreehand } from '../figures';
import { type BuildContext, buildShapes, buildStub, extensionLength } from './builders';
import { type ChartCoords, createChartCoords, type CoordBar } from './coords';
import type { AnchorsShape, LineShape, Shape, TextShape } from './shapes';
import { fakeChart, fakeSeries } from './testing';
import { setTextMeasurer } from './text';

const T = 1_700_000_000; // seconds; M1 bars from here, 10 px apart
const W = 1000;
const H = 600;

function coordsFor(top: number, bottom: number, opts: { log?: boolean; minMove?: number } = {}): ChartCoords {
  const bars: CoordBar[] = Array.from({ length: 200 }, (_, i) => ({ time: T + i * 60, open: 1, high: 1, low: 1, close: 1, volume: 1000 }));
  return createChartCoords({
    chart: fakeChart({ times: bars.map((b) => b.time) }),
    series: fakeSeries(top, bottom, H, { log: opts.log, minMove: opts.minMove }),
    bars,
    timeframeMs: 60_000,
  });
}

let seq = 0;
function drawing(kind: DrawingKind, anchors: [number, number][], style: Record<string, unknown> = {}, extra: Partial<Drawing> = {}): Drawing {
  seq += 1;
  return { id: `d${seq}`, kind, anchors: anchors.map(([t, price]) => ({ t_msc: t * 1000, price })), style: { color: '#2962ff', ...style }, z: seq, ...extra };
}

function build(d: Drawing, coords: ChartCoords, state: Partial<BuildContext> = {}) {
  const lib = toLibDrawing(d, true) as LibraryDrawing;
  const pts = lib.points.map((p) => ({ x: coords.timeToX(p.time)!, y: coords.priceToY(p.price)! }));
  return buildShapes(lib, pts, {
    width: W,
    height: H,
    fontFamily: 'Test',
    pipSize: coords.pipSize,
    coords,
    selected: false,
    hovered: false,
    locked: false,
    ...state,
  });
}

const kinds = (shapes: Shape[]) => shapes.map((s) => s.kind);
const texts = (shapes: Shape[]): string[] =>
  shapes.flatMap((s) => (s.kind === 'text' ? [s.text] : s.kind === 'group' ? texts(s.items) : []));
const lines = (shapes: Shape[]) => shapes.filter((s): s is LineShape => s.kind === 'line');

beforeEach(() => setTextMeasurer((text, font) => text.length * (Number(/(\d+)px/.exec(font)?.[1]) / 2)));
afterEach(() => setTextMeasurer(null));

describe('shapes per kind', () => {
  const c = coordsFor(120, 100); // 120 at y 0, 100 at y 600 (30 px per unit)
  const a: [number, number] = [T + 600, 115]; // x 100, y 150
  const b: [number, number] = [T + 1800, 105]; // x 300, y 450
  it.each<[DrawingKind, [number, number][], Record<string, unknown>, string[]]>([
    ['trendline', [a, b], {}, ['line']],
    ['ray', [a, b], {}, ['line']],
    ['arrow', [a, b], {}, ['line', 'polyline']],
    ['horizontal', [a], {}, ['line']],
    ['hray', [a], {}, ['line']],
    ['vertical', [a], {}, ['line']],
    ['cross', [a], {}, ['line', 'line']],
    ['rectangle', [a, b], {}, ['rect']],
    ['ellipse', [a, b], {}, ['ellipse']],
    ['triangle', [a, b, [T + 3000, 115]], {}, ['polygon']],
    ['highlighter', [a, b], {}, ['polyline']],
    ['brush', [a, b], { fillBackground: true }, ['polygon', 'polyline']],
  ])('%s', (kind, anchors, style, expected) => {
    expect(kinds(build(drawing(kind, anchors, style), c).shapes)).toEqual(expected);
  });

  it('lays lines at the anchors and across the pane', () => {
    const E = extensionLength(W, H);
    expect(lines(build(drawing('trendline', [a, b]), c).shapes)[0]).toMatchObject({ a: { x: 100, y: 150 }, b: { x: 300, y: 450 }, cap: 'round' });
    // a ray runs E past the second anchor along the line
    const ray = lines(build(drawing('ray', [a, b]), c).shapes)[0];
    const len = Math.hypot(200, 300);
    expect(ray.b.x).toBeCloseTo(300 + (200 / len) * E, 6);
    expect(ray.b.y).toBeCloseTo(450 + (300 / len) * E, 6);
    expect(ray.a).toEqual({ x: 100, y: 150 });
    const ext = lines(build(drawing('extended', [a, b]), c).shapes)[0];
    expect(ext.a.x).toBeCloseTo(100 - (200 / len) * E, 6);
    expect(lines(build(drawing('horizontal', [a]), c).shapes)[0]).toMatchObject({ a: { x: 0, y: 150 }, b: { x: W, y: 150 } });
    expect(lines(build(drawing('hray', [a]), c).shapes)[0]).toMatchObject({ a: { x: 100, y: 150 }, b: { x: W, y: 150 } });
    expect(lines(build(drawing('vertical', [a]), c).shapes)[0]).toMatchObject({ a: { x: 100, y: 0 }, b: { x: 100, y: H } });
    // dashed lines get the 6/4 pattern and no round caps
    expect(lines(build(drawing('trendline', [a, b], { lineStyle: 'dashed' }), c).shapes)[0]).toMatchObject({ dash: [6, 4], cap: 'butt' });
    expect(lines(build(drawing('trendline', [a, b], { lineStyle: 'dotted' }), c).shapes)[0].dash).toEqual([2, 3]);
  });

  it('draws an arrow head 5 widths back and 5 to either side', () => {
    const head = build(drawing('arrow', [[T + 600, 110], [T + 1800, 110]], { lineWidth: 2 }), c).shapes[1];
    expect(head).toMatchObject({ kind: 'polyline', points: [{ x: 290, y: 310 }, { x: 300, y: 300 }, { x: 290, y: 290 }], join: 'round' });
  });

  it('draws the parallel channel levels with bands between them', () => {
    const shapes = build(drawing('parallelChannel', [a, b, [T + 600, 110]]), c).shapes;
    // three shown default levels (0, 0.5, 1): two bands, three lines
    expect(kinds(shapes)).toEqual(['polygon', 'polygon', 'line', 'line', 'line']);
    const ls = lines(shapes);
    expect(ls.map((l) => l.a.y)).toEqual([150, 225, 300]);
    expect(ls.map((l) => l.dash)).toEqual([undefined, [6, 4], undefined]);
  });

  it('smooths freehand strokes', () => {
    const pts: [number, number][] = [[T + 600, 115], [T + 1200, 110], [T + 1800, 115]];
    const shapes = build(drawing('brush', pts), c).shapes;
    const stroke = shapes.find((s) => s.kind === 'polyline')!;
    expect(stroke).toMatchObject({ join: 'round', cap: 'round' });
    expect((stroke as { points: unknown }).points).toEqual(
      smoothFreehand([
        { x: 100, y: 150 },
        { x: 200, y: 300 },
        { x: 300, y: 150 },
      ]),
    );
    const hl = build(drawing('highlighter', pts, { lineWidth: 20 }), c).shapes[0];
    expect(hl).toMatchObject({ kind: 'polyline', opacity: 0.2, width: 20 });
  });

  it('paints a stub as a polyline of the anchors that project, dotted as 2/2', () => {
    const d = drawing('stub', [a, b, [T, 900]], { lineStyle: 'dotted' });
    const shapes = buildStub(d, (t, p) => (p > 500 ? null : { x: t / 1000 - T, y: p }));
    expect(shapes).toEqual([{ kind: 'polyline', points: [{ x: 600, y: 115 }, { x: 1800, y: 105 }], stroke: '#2962ff', width: 1, dash: [2, 2] }]);
    expect(buildStub(drawing('stub', [a]), () => ({ x: 0, y: 0 }))).toEqual([]);
  });
});

describe('fills', () => {
  const c = coordsFor(120, 100);
  const box: [number, number][] = [[T + 600, 115], [T + 1800, 105]];
  it.each<[DrawingKind, Record<string, unknown>, boolean, number | null]>([
    ['rectangle', {}, false, 0.5], // library default transparency 50
    ['rectangle', {}, true, 0.56],
    ['rectangle', { fillOpacity: 0.3 }, false, 0.3],
    ['rectangle', { fillBackground: false }, false, null],
    ['triangle', {}, false, 0.2], // library default transparency 80
    ['ellipse', { fillOpacity: 0.98 }, true, 1],
  ])('%s %j hovered %s → opacity %s', (kind, style, hovered, opacity) => {
    const anchors = kind === 'triangle' ? [...box, [T + 3000, 115] as [number, number]] : box;
    const area = build(drawing(kind, anchors, style), c, { hovered }).shapes[0] as { fill?: string; fillOpacity?: number };
    if (opacity === null) expect(area.fill).toBeUndefined();
    else expect(area.fillOpacity).toBeCloseTo(opacity, 9);
  });

  it('falls back to the kind default when the style has no transparency', () => {
    const lib = toLibDrawing(drawing('triangle', [...box, [T + 3000, 115]]), false) as LibraryDrawing;
    const pts = [
      { x: 100, y: 150 },
      { x: 300, y: 450 },
      { x: 500, y: 150 },
    ];
    const shapes = buildShapes(lib, pts, { width: W, height: H, fontFamily: 'T', pipSize: 0.01, coords: c, selected: false, hovered: true, locked: false }).shapes;
    expect((shapes[0] as { fillOpacity: number }).fillOpacity).toBeCloseTo(0.08 + 0.06, 9);
  });
});

describe('Fibonacci', () => {
  it('puts a retracement from 1.1000 up to 1.2000 at 0 → 1.2, 0.5 → 1.15, 1 → 1.1, and flips with reverse', () => {
    const c = coordsFor(1.25, 1.05, { minMove: 0.00001 });
    const d = drawing('fib', [[T + 600, 1.1], [T + 1800, 1.2]], { levels: [{ coeff: 0, color: '#111111', visible: true }, { coeff: 0.5, color: '#222222', visible: true }, { coeff: 1, color: '#333333', visible: true }, { coeff: 0.618, color: '#444444', visible: false }] });
    const shapes = build(d, c).shapes;
    expect(texts(shapes)).toEqual(['0 (1.20000)', '0.5 (1.15000)', '1 (1.10000)']);
    const levelLines = lines(shapes).filter((l) => l.a.y === l.b.y);
    expect(levelLines.map((l) => l.a.y)).toEqual([150, 300, 450].map((y) => expect.closeTo(y, 6)));
    // bands take the colour of the level with the larger coefficient
    expect(shapes.filter((s) => s.kind === 'rect').map((s) => (s as { fill: string }).fill)).toEqual(['#222222', '#333333']);
    // the dashed grey trend line between the anchors
    expect(lines(shapes).at(-1)).toMatchObject({ a: { x: 100 }, b: { x: 300 }, stroke: '#808080', width: 2, dash: [6, 4] });
    const rev = build({ ...d, style: { ...d.style, reverse: true, fibLevelsAsPercents: true, showPrices: false } }, c).shapes;
    expect(texts(rev)).toEqual(['0.00%', '50.00%', '100.00%']);
    expect(lines(rev).filter((l) => l.a.y === l.b.y)[0].a.y).toBeCloseTo(450, 6);
  });

  it('interpolates log-scale levels in price and in pixels between the anchors', () => {
    const c = coordsFor(500, 50, { log: true });
    const d = drawing('fib', [[T + 600, 100], [T + 1800, 400]], { fibLevelsBasedOnLogScale: true, showCoeffs: false, levels: [{ coeff: 0.5, color: '#222222', visible: true }] });
    const shapes = build(d, c).shapes;
    expect(texts(shapes)).toEqual(['(200.00)']);
    const yA = c.priceToY(100)!;
    const yB = c.priceToY(400)!;
    expect(lines(shapes)[0].a.y).toBeCloseTo((yA + yB) / 2, 6);
  });

  it('lays extension levels from C by the pixel height of the move, across B and C', () => {
    const c = coordsFor(1.25, 1.05);
    const d = drawing('fibExtension', [[T + 600, 1.1], [T + 1200, 1.2], [T + 1800, 1.15]], { levels: [{ coeff: 1, color: '#222222', visible: true }] });
    const shapes = build(d, c).shapes;
    const level = lines(shapes)[0];
    const [yA, yB, yC] = [1.1, 1.2, 1.15].map((p) => c.priceToY(p)!);
    expect(level.a.y).toBeCloseTo(yC + (yB - yA), 6);
    expect([level.a.x, level.b.x]).toEqual([200, 300]);
    expect(texts(shapes)).toEqual(['1 (1.25)']);
    // two trend lines A-B and B-C
    expect(lines(shapes).slice(1).map((l) => [l.a.x, l.b.x])).toEqual([[100, 200], [200, 300]]);
  });

  it('places linear extension levels on a log scale at their own price', () => {
    const c = coordsFor(500, 50, { log: true });
    const d = drawing('fibExtension', [[T + 600, 100], [T + 1200, 200], [T + 1800, 150]], { levels: [{ coeff: 1, color: '#222222', visible: true }] });
    const level = lines(build(d, c).shapes)[0];
    expect(level.a.y).toBeCloseTo(c.priceToY(250)!, 6);
    const logLevels = lines(build({ ...d, style: { ...d.style, fibLevelsBasedOnLogScale: true } }, c).shapes)[0];
    const [yA, yB, yC] = [100, 200, 150].map((p) => c.priceToY(p)!);
    expect(logLevels.a.y).toBeCloseTo(yC + (yB - yA), 6);
    expect(logLevels.a.y).toBeCloseTo(c.priceToY(300)!, 6);
  });

  it.each([
    [{}, 'end', 96],
    [{ extendLeft: true }, 'start', 0],
    [{ horzLabelsAlign: 'right' }, 'start', 304],
    [{ horzLabelsAlign: 'right', extendRight: true }, 'end', W],
    [{ horzLabelsAlign: 'center' }, 'middle', 200],
  ])('places level labels by %j', (style, anchor, x) => {
    const c = coordsFor(1.25, 1.05);
    const d = drawing('fib', [[T + 600, 1.1], [T + 1800, 1.2]], { ...style, levels: [{ coeff: 0.5, color: '#222222', visible: true }] });
    const label = build(d, c).shapes.find((s): s is TextShape => s.kind === 'text')!;
    expect(label.anchor).toBe(anchor);
    expect(label.x).toBe(x);
  });
});

describe('labels', () => {
  const c = coordsFor(120, 100);
  const flat: [number, number][] = [[T + 600, 110], [T + 1800, 110]]; // y 300 from x 100 to 300

  it.each([
    ['bottom', -14 - 2 * (14 / 3), false],
    ['top', 0, false],
    ['middle', -(14 + 2 * (14 / 3)) / 2, true],
  ])('a %s-aligned line label sits on the line (block top %d); middle cuts the line', (vert, top, cut) => {
    const shapes = build(drawing('trendline', flat, { text: 'Hi', vertLabelsAlign: vert }), c).shapes;
    const group = shapes.find((s) => s.kind === 'group') as Extract<Shape, { kind: 'group' }>;
    expect(group.translate).toEqual({ x: 100, y: 300 });
    expect(group.rotate).toBeCloseTo(0, 12);
    const t = group.items[0] as TextShape;
    // centred: the text starts half its width (2 × 7 px) left of the middle
    expect(t.x).toBeCloseTo(100 - 7, 9);
    expect(t.y).toBeCloseTo(top + 14 / 3, 9);
    expect(shapes.some((s) => s.kind === 'clip')).toBe(cut);
    expect(lines(shapes)[0].clip !== undefined).toBe(cut);
  });

  it('keeps text upright on a line drawn right to left and starts left-aligned text inside the end', () => {
    const shapes = build(drawing('trendline', [flat[1], flat[0]], { text: 'Hi', horzLabelsAlign: 'left' }), c).shapes;
    const group = shapes.find((s) => s.kind === 'group') as Extract<Shape, { kind: 'group' }>;
    expect(group.translate).toEqual({ x: 100, y: 300 });
    expect((group.items[0] as TextShape).x).toBeCloseTo(14 / 3, 9);
  });

  it('cuts a horizontal line under its middle label and writes it at the chosen place', () => {
    const shapes = build(drawing('horizontal', [flat[0]], { text: 'L', horzLabelsAlign: 'left' }), c).shapes;
    expect(kinds(shapes)).toEqual(['clip', 'line', 'text']);
    expect(shapes[2]).toMatchObject({ x: 3, anchor: 'start', size: 12 });
  });

  it('wraps a middle-aligned rectangle label to the box and reports its box', () => {
    const r = build(drawing('rectangle', [[T + 600, 115], [T + 1200, 105]], {}, { text: 'aaaa bbbb cccc' }), c);
    // box 100 px wide; 7 px per glyph: "aaaa bbbb" (63 px) fits inside the padding, three words do not
    expect(texts(r.shapes)).toEqual(['aaaa bbbb', 'cccc']);
    expect(r.textBox).toBeDefined();
    expect(r.textBox!.top + r.textBox!.bottom).toBeCloseTo(150 + 450, 9);
  });
});

describe('statistics', () => {
  const c = coordsFor(110, 90, { minMove: 0.01 });
  const down: [number, number][] = [[T + 600, 100], [T + 6000, 95]];

  it('shows the price range row "−5.00 (−5.00%) −500" and the arrow only on a tall range', () => {
    const shapes = build(drawing('priceRange', down), c).shapes;
    expect(texts(shapes)).toEqual(['\u22125.00 (\u22125.00%) \u2212500']);
    expect(shapes.some((s) => s.kind === 'polyline')).toBe(true); // 150 px ≥ 15 × 1
    const flat = build(drawing('priceRange', [[T + 600, 100], [T + 6000, 99.8]], { lineWidth: 1 }), c).shapes; // 6 px tall
    expect(flat.some((s) => s.kind === 'polyline')).toBe(false);
    const label = shapes.find((s) => s.kind === 'rect' && s.radius === 4)!;
    expect(label).toMatchObject({ fill: '#2e2e2e', shadow: { x: 0, y: 1, blur: 4, color: 'rgba(0,0,0,0.4)' } });
  });

  it('counts 90 bars and 1h 30m on a date range over 90 minutes', () => {
    const shapes = build(drawing('dateRange', [[T + 600, 100], [T + 600 + 5400, 100]], { showVolume: true }), c).shapes;
    expect(texts(shapes)).toEqual(['90 bars, 1h 30m', 'Vol 91.00 K']);
  });

  it('places the label beyond Q, or on the other side when it would leave the pane', () => {
    const below = build(drawing('priceRange', [[T + 600, 100], [T + 6000, 95]]), c).shapes.find((s) => s.kind === 'rect' && s.radius === 4)!;
    expect((below as { y: number }).y).toBeGreaterThan(450);
    const edge = build(drawing('priceRange', [[T + 600, 100], [T + 6000, 90.1]]), c).shapes.find((s) => s.kind === 'rect' && s.radius === 4)!;
    expect((edge as { y: number }).y).toBeLessThan(300);
  });

  it('shows the info line box, but never a trend line box without statistics flags', () => {
    const info = build(drawing('infoLine', down), c).shapes;
    expect(texts(info)).toEqual(['\u22125.00 (\u22125.00%), \u2212500', '90 bars (1h 30m), distance: 912 px', '-9.46º']);
    // 900 px right and 150 px down: atan(150 / 900) below the horizontal
    const box = info.find((s) => s.kind === 'rect')!;
    expect(box).toMatchObject({ fill: '#464646', fillOpacity: 230 / 255, radius: 4 });
    expect((box as { w: number }).w % 2).toBe(0);
    const trend = build(drawing('trendline', down), c, { selected: true, hovered: true }).shapes;
    expect(trend.some((s) => s.kind === 'rect')).toBe(false);
    const flagged = build(drawing('trendline', down, { showAngle: true }), c, { selected: true }).shapes;
    expect(texts(flagged)).toEqual(['-9.46º']);
  });
});

describe('text and callout', () => {
  const c = coordsFor(120, 100);
  it('measures the text box, with the faint placeholder when empty', () => {
    const r = build(drawing('text', [[T + 600, 115]], { fontSize: 12 }, { text: 'abc' }), c);
    // 3 glyphs × 6 px plus 2 px padding each side; one 12 px line plus padding
    expect(r.textBox).toEqual({ left: 100, top: 150, right: 122, bottom: 166 });
    const empty = build(drawing('text', [[T + 600, 115]], {}, { text: '' }), c, { selected: true });
    const t = empty.shapes.find((s): s is TextShape => s.kind === 'text')!;
    expect(t).toMatchObject({ text: 'Add text', opacity: 0.5 });
    expect(empty.shapes.at(-1)).toMatchObject({ kind: 'rect', stroke: '#2962ff' });
  });

  it('sizes the callout box around the text, centred on the second anchor, with a pointer to the target', () => {
    const r = build(drawing('callout', [[T + 600, 115], [T + 2400, 105]], { fontSize: 10 }, { text: 'hello' }), c);
    // 5 glyphs × 5 px + 20 by 10 + 20
    expect(r.textBox).toEqual({ left: 400 - 22.5, top: 450 - 15, right: 400 + 22.5, bottom: 450 + 15 });
    const balloon = r.shapes[0] as { points: { x: number; y: number }[]; fillOpacity: number };
    expect(balloon.points).toContainEqual({ x: 100, y: 150 });
    expect(balloon.fillOpacity).toBe(0.5);
    expect(r.shapes[1]).toMatchObject({ kind: 'text', x: 400 - 22.5 + 10, text: 'hello', fill: '#ffffff' });
  });
});

describe('handles and lock markers', () => {
  const c = coordsFor(120, 100);
  const anchorsOf = (shapes: Shape[]) => shapes.find((s): s is AnchorsShape => s.kind === 'anchors');

  it('shows handles only while selected, squares at the listed indices', () => {
    expect(anchorsOf(build(drawing('rectangle', [[T + 600, 115], [T + 1800, 105]]), c).shapes)).toBeUndefined();
    const rect = anchorsOf(build(drawing('rectangle', [[T + 600, 115], [T + 1800, 105]]), c, { selected: true }).shapes)!;
    expect(rect.points).toHaveLength(8);
    expect(rect.squares).toEqual([4, 5, 6, 7]);
    expect(rect).toMatchObject({ stroke: '#1e53e5', fill: '#131722' });
    const h = anchorsOf(build(drawing('horizontal', [[T + 600, 115]]), c, { selected: true }).shapes)!;
    expect(h.points).toEqual([{ x: 900, y: 150 }]);
    expect(h.squares).toEqual([0]);
    const ch = anchorsOf(build(drawing('parallelChannel', [[T + 600, 115], [T + 1800, 105], [T + 600, 110]]), c, { selected: true }).shapes)!;
    expect(ch.squares).toEqual([4, 5]);
    expect(anchorsOf(build(drawing('trendline', [[T + 600, 115], [T + 1800, 105]]), c, { selected: true }).shapes)!.squares).toEqual([]);
  });

  it('shows lock markers at the points of a selected locked drawing instead', () => {
    const shapes = build(drawing('trendline', [[T + 600, 115], [T + 1800, 105]], { color: '#ff0000' }), c, { selected: true, locked: true }).shapes;
    expect(anchorsOf(shapes)).toBeUndefined();
    const markers = shapes.filter((s) => s.kind === 'group');
    expect(markers).toHaveLength(2);
    expect((markers[0] as Extract<Shape, { kind: 'group' }>).items[0]).toEqual({ kind: 'circle', x: 100, y: 150, r: 9, fill: '#ffffff', stroke: '#ff0000', width: 1.5 });
  });
});
