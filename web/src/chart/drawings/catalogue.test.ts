import { describe, expect, it } from 'vitest';
import {
  defaultStyle,
  displayName,
  drawingText,
  FIB_LEVELS,
  fromLibDrawing,
  RAIL_GROUPS,
  TOOL_ORDER,
  toLibDrawing,
  toolForHotkey,
  toolName,
  TOOLS,
  withStyle,
} from './catalogue';
import { defaultVisibility, type Drawing, type DrawingKind, DRAWING_KINDS } from './document';

const make = (kind: DrawingKind, extra: Partial<Drawing> = {}): Drawing => ({
  id: 'd1',
  kind,
  anchors: [
    { t_msc: 1_700_000_000_123, price: 1.1 },
    { t_msc: 1_700_000_060_456, price: 1.2 },
  ],
  style: defaultStyle(kind),
  z: 3,
  ...extra,
});

describe('tool catalogue', () => {
  it('covers every stored kind but the stub, in the rail order', () => {
    expect(TOOLS.map((t) => t.kind).sort()).toEqual(DRAWING_KINDS.filter((k) => k !== 'stub').sort());
    expect(TOOL_ORDER).toEqual(['select', ...TOOLS.map((t) => t.kind)]);
    const railTools = RAIL_GROUPS.flatMap((g) => (g.sections ?? []).flatMap((s) => s.tools));
    expect(new Set([...railTools, 'fib', 'text'])).toEqual(new Set(TOOLS.map((t) => t.kind)));
  });

  it.each([
    ['select', 'Cursor'],
    ['stub', 'Drawing'],
    ['datePriceRange', 'Date & price range'],
    ['hray', 'Horizontal ray'],
  ])('names %s "%s"', (id, name) => expect(toolName(id)).toBe(name));

  it.each([
    [{ key: 't', altKey: true, shiftKey: false }, 'trendline'],
    [{ key: 'H', altKey: true, shiftKey: false }, 'horizontal'],
    [{ key: 'v', altKey: true, shiftKey: false }, 'vertical'],
    [{ key: 'f', altKey: true, shiftKey: false }, 'fib'],
    [{ key: 'R', altKey: true, shiftKey: true }, 'rectangle'],
    [{ key: 'r', altKey: true, shiftKey: false }, null],
    [{ key: 't', altKey: false, shiftKey: false }, null],
    [{ key: 't', altKey: true, shiftKey: true }, null],
    [{ key: 't', altKey: true, shiftKey: false, ctrlKey: true }, null],
  ])('hotkey %j picks %s', (e, expected) => expect(toolForHotkey(e)).toBe(expected));
});

describe('text families', () => {
  it.each([
    ['rectangle', { text: 'top' }, {}, 'top'],
    ['trendline', { text: 'record' }, { text: 'style' }, 'style'],
    ['trendline', { text: 'record' }, {}, 'record'],
    ['priceRange', { text: 'record' }, { text: 7 }, 'record'],
    ['fib', { text: 'ignored' }, {}, undefined],
  ] as const)('%s keeps its text where its family says', (kind, extra, style, expected) => {
    expect(drawingText(make(kind, { ...extra, style: { ...style } }))).toBe(expected);
  });

  it('drops the record text when a style-text kind saves a style with text', () => {
    expect(withStyle(make('trendline', { text: 'old' }), { text: 'new' }).text).toBeUndefined();
    expect(withStyle(make('rectangle', { text: 'kept' }), { text: 'x' }).text).toBe('kept');
  });

  it('names a drawing by its name, its text, then its tool', () => {
    expect(displayName(make('text', { text: 'hello', name: 'mine' }))).toBe('mine');
    expect(displayName(make('text', { text: 'hello' }))).toBe('hello');
    expect(displayName(make('ellipse'))).toBe('Ellipse');
  });
});

describe('library form', () => {
  it('paints a new rectangle filled purple at half opacity until a fill is chosen', () => {
    const painted = toLibDrawing(make('rectangle'), true)!;
    expect(painted.style).toMatchObject({ color: '#ffffff', width: 1, backgroundColor: '#9c27b0', transparency: 50 });
    const filled = toLibDrawing(make('rectangle', { style: { color: '#fff', fillColor: '#00ff00', fillOpacity: 0.25 } }), true)!;
    expect(filled.style).toMatchObject({ backgroundColor: '#00ff00', transparency: 75 });
  });

  it('paints the eleven shown Fibonacci levels in the drawing colour until levels are stored', () => {
    const levels = toLibDrawing(make('fib', { style: { color: '#abcdef' } }), true)!.style.levels as { color: string; visible: boolean }[];
    expect(levels).toHaveLength(FIB_LEVELS.length);
    expect(levels.filter((l) => l.visible)).toHaveLength(11);
    expect(new Set(levels.map((l) => l.color))).toEqual(new Set(['#abcdef']));
    const own = [{ coeff: 0.5, color: '#111111', visible: true }];
    expect(toLibDrawing(make('fib', { style: { levels: own } }), true)!.style.levels).toEqual(own);
  });

  it('copies a record text into the style of line kinds when the style has none', () => {
    expect(toLibDrawing(make('horizontal', { text: 'R1' }), true)!.style.text).toBe('R1');
    expect(toLibDrawing(make('horizontal', { text: 'R1', style: { text: 'own' } }), true)!.style.text).toBe('own');
    expect(toLibDrawing(make('rectangle', { text: 'box' }), true)!.style.text).toBeUndefined();
  });

  it.each(['stub', 'longPosition', 'shortPosition'] as const)('has no library form for %s', (kind) => {
    expect(toLibDrawing(make(kind))).toBeNull();
  });

  it('has none for a trading overlay', () => {
    expect(toLibDrawing(make('horizontal', { layer: 'trading-overlays' }))).toBeNull();
  });

  it('round-trips style, kind, times and flags; an ellipse stays an ellipse', () => {
    const d = make('ellipse', {
      style: { color: '#123456', lineWidth: 3, lineStyle: 'dotted', fillColor: '#654321', fillOpacity: 0.4, fontSize: 16, bold: true },
      locked: true,
      name: 'zone',
      visibility: defaultVisibility(),
      layer: 'drawings',
    });
    const lib = toLibDrawing(d)!;
    expect(lib.kind).toBe('rectangle');
    expect(lib.points[0].time).toBeCloseTo(1_700_000_000.123, 6);
    const back = fromLibDrawing(lib, d);
    expect(back).toEqual({ ...d, style: { ...d.style, fillOpacity: expect.closeTo(0.4, 9) } });
    expect(back.visibility).not.toBe(d.visibility);
  });

  it('fails on a non-numeric time and on a kind without a product mapping', () => {
    const d = make('trendline');
    const lib = toLibDrawing(d)!;
    expect(() => fromLibDrawing({ ...lib, points: [{ time: '2024-01-01' as unknown as number, price: 1 }] }, d)).toThrow(
      'fromLibDrawing: expected a numeric (UTCTimestamp) time; the library produced a non-numeric anchor time',
    );
    expect(() => fromLibDrawing({ ...lib, kind: 'spiral' as never }, d)).toThrow('fromLibDrawing: library kind "spiral" has no product mapping');
  });
});
