import { describe, expect, it } from 'vitest';
import {
  copyDrawing,
  coreStyle,
  defaultVisibility,
  type Drawing,
  nextDrawingId,
  readDrawingDocument,
  writeDrawingDocument,
} from './document';

const line: Drawing = {
  id: 'host_000001',
  kind: 'trendline',
  anchors: [
    { t_msc: 1_700_000_000_000, price: 1.1 },
    { t_msc: 1_700_000_060_000, price: 1.2 },
  ],
  style: { color: '#ff0000', levels: [{ value: 0.5, on: true }] },
  z: 1,
};

const position = (anchors: number): Drawing => ({
  id: 'p',
  kind: 'longPosition',
  anchors: Array.from({ length: anchors }, (_, i) => ({ t_msc: i, price: 1 + i })),
  style: {},
  z: 0,
});

describe('drawing document', () => {
  it('round-trips a list with keys in the stored order', () => {
    const text = writeDrawingDocument([line]);
    expect(text.startsWith('{"version":1,"drawings":[{"id":"host_000001"')).toBe(true);
    expect(readDrawingDocument(text)).toEqual({ ok: true, drawings: [line] });
    expect(readDrawingDocument(JSON.parse(text))).toEqual({ ok: true, drawings: [line] });
  });

  it.each([
    ['not JSON', '{', null],
    ['an array', '[]', 'not an object'],
    ['null', 'null', 'not an object'],
    ['version 2', '{"version":2,"drawings":[]}', 'unknown version'],
    ['drawings an object', '{"version":1,"drawings":{}}', 'drawings not array'],
  ])('rejects %s', (_name, text, error) => {
    const read = readDrawingDocument(text);
    expect(read.ok).toBe(false);
    if (!read.ok && error !== null) expect(read.error).toBe(error);
    if (!read.ok && error === null) expect(read.error.length).toBeGreaterThan(0);
  });

  const bad: [string, unknown][] = [
    ['an empty id', { ...line, id: '' }],
    ['an unknown kind', { ...line, kind: 'spiral' }],
    ['a long position with two anchors', position(2)],
    ['a text without text', { ...line, kind: 'text' }],
    ['a numeric text', { ...line, text: 5 }],
    ['no anchors', { ...line, anchors: [] }],
    ['an anchor without price', { ...line, anchors: [{ t_msc: 1 }] }],
    ['an infinite anchor time', { ...line, anchors: [{ t_msc: Infinity, price: 1 }] }],
    ['a null style', { ...line, style: null }],
    ['a text z', { ...line, z: '1' }],
    ['a numeric locked flag', { ...line, locked: 1 }],
    ['an unknown layer', { ...line, layer: 'top' }],
    ['a numeric name', { ...line, name: 3 }],
    ['a visibility without months', { ...line, visibility: { ...defaultVisibility(), months: undefined } }],
    ['a visibility range with text bounds', { ...line, visibility: { ...defaultVisibility(), hours: { on: true, from: '1', to: 24 } } }],
  ];
  it.each(bad)('rejects the whole document for %s', (_name, record) => {
    const text = JSON.stringify({ version: 1, drawings: [line, record] });
    expect(readDrawingDocument(text)).toEqual({ ok: false, error: 'bad drawing' });
  });

  it('accepts a long position with three anchors and a text with text', () => {
    const text = JSON.stringify({ version: 1, drawings: [position(3), { ...line, id: 't', kind: 'text', text: 'hi' }] });
    expect(readDrawingDocument(text).ok).toBe(true);
  });
});

describe('drawing helpers', () => {
  it('copies deeply: levels and visibility are not shared', () => {
    const original: Drawing = { ...line, visibility: defaultVisibility() };
    const copy = copyDrawing(original);
    (copy.style.levels as { value: number }[])[0].value = 9;
    copy.anchors[0].price = 9;
    copy.visibility!.hours.on = false;
    expect((original.style.levels as { value: number }[])[0].value).toBe(0.5);
    expect(original.anchors[0].price).toBe(1.1);
    expect(original.visibility!.hours.on).toBe(true);
  });

  it('numbers new ids with six digits and skips those in use', () => {
    expect(nextDrawingId(0, new Set())).toEqual({ id: 'host_000001', counter: 1 });
    expect(nextDrawingId(0, new Set(['host_000001', 'host_000002']))).toEqual({ id: 'host_000003', counter: 3 });
  });

  it.each([
    [{}, { color: '#ffffff', lineWidth: 1, lineStyle: 'solid', fillColor: undefined, fillOpacity: 0, fontSize: 12 }],
    [
      { color: '', lineWidth: 99.6, lineStyle: 'wavy', fillColor: '', fillOpacity: 3, fontSize: 2 },
      { color: '#ffffff', lineWidth: 40, lineStyle: 'solid', fillColor: undefined, fillOpacity: 1, fontSize: 8 },
    ],
    [
      { color: '#123', lineWidth: 2.4, lineStyle: 'dotted', fillColor: '#fff', fillOpacity: 0.25, fontSize: 80 },
      { color: '#123', lineWidth: 2, lineStyle: 'dotted', fillColor: '#fff', fillOpacity: 0.25, fontSize: 72 },
    ],
    [{ lineWidth: NaN, fontSize: 13.5, lineStyle: 'dashed' }, { color: '#ffffff', lineWidth: 1, lineStyle: 'dashed', fillColor: undefined, fillOpacity: 0, fontSize: 14 }],
  ])('sanitises the core style %j', (style, expected) => {
    expect(coreStyle(style)).toEqual(expected);
  });
});
