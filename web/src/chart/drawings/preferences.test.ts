import { describe, expect, it } from 'vitest';
import { BrokenStorage, MemoryStorage } from '../../shared/testing/memoryStorage';
import { defaultVisibility } from './document';
import {
  addCustomColor,
  applyTemplate,
  clampBar,
  colorButtonPatch,
  colorButtonValue,
  MIXED,
  sharedValue,
  shownFontSize,
  shownLineWidth,
  toolbarControls,
  deleteTemplate,
  favoritesBarWidth,
  forgetToolDefaults,
  initialGroupMemory,
  PREFERENCE_KEYS as K,
  readBarPosition,
  readCustomColors,
  readFavorites,
  readTemplates,
  readToolDefaults,
  rememberGroupTool,
  rememberToolStyle,
  removeAllLabel,
  restoreToolDefaults,
  saveTemplate,
  seededStyle,
  setMagnet,
  templateExists,
  templatesOf,
  toggleFavorite,
  toggleMagnet,
  INITIAL_MAGNET,
  visibilityPreset,
  writeBarPosition,
  writeFavorites,
  writeTemplates,
  writeToolDefaults,
} from './preferences';

const stored = (s: MemoryStorage, key: string) => JSON.parse(s.items.get(key) ?? 'null') as unknown;

describe('lenient readers', () => {
  it.each([
    ['favourites holding a number', K.favoriteTools, '["fib", 3]', readFavorites, []],
    ['favourites with duplicates and an unknown id', K.favoriteTools, '["fib","fib","nope"]', readFavorites, ['fib']],
    ['favourites not a list', K.favoriteTools, '{"a":1}', readFavorites, []],
    ['favourites broken JSON', K.favoriteTools, '["fib"', readFavorites, []],
    ['colours with non-text entries', K.customColors, '["#fff", 1, null, "#000"]', readCustomColors, ['#fff', '#000']],
    ['templates as a list', K.drawingTemplates, '[1,2]', readTemplates, {}],
    ['templates with bad entries and stub', K.drawingTemplates,
      '{"fib":[{"name":"a","style":{"color":"#f00"}},{"name":"","style":{}},{"name":"b"}],"stub":[{"name":"x","style":{}}],"ray":"x"}',
      readTemplates, { fib: [{ name: 'a', style: { color: '#f00' } }] }],
    ['tool defaults with foreign keys, stub and empty entries', K.toolDefaults,
      '{"ray":{"color":"#f00","levels":[1],"text":"t"},"stub":{"color":"#fff"},"fib":{"levels":[]},"nope":{"color":"#0f0"},"arrow":3}',
      readToolDefaults, { ray: { color: '#f00' } }],
    ['tool defaults as null', K.toolDefaults, 'null', readToolDefaults, {}],
  ] as const)('%s', (_name, key, text, read, want) => {
    expect((read as (s: MemoryStorage) => unknown)(new MemoryStorage({ [key]: text }))).toEqual(want);
  });

  it('keeps only the last 20 custom colours', () => {
    const list = Array.from({ length: 25 }, (_, i) => `#${String(i).padStart(6, '0')}`);
    expect(readCustomColors(new MemoryStorage({ [K.customColors]: JSON.stringify(list) }))).toEqual(list.slice(5));
  });

  it.each([
    ['{"left":10,"top":20.5}', { left: 10, top: 20.5 }],
    ['{"left":"10","top":20}', null],
    ['{"left":10}', null],
    ['{"left":1e999,"top":0}', null],
    ['[10,20]', null],
    ['oops', null],
  ])('bar position %s', (text, want) => {
    expect(readBarPosition(new MemoryStorage({ [K.favoriteToolsPos]: text }), K.favoriteToolsPos)).toEqual(want);
  });

  it('a refusing storage reads defaults and writes report failure without throwing', () => {
    const s = new BrokenStorage();
    expect(readFavorites(s)).toEqual([]);
    expect(readToolDefaults(s)).toEqual({});
    expect(readTemplates(s)).toEqual({});
    expect(readCustomColors(s)).toEqual([]);
    expect(readBarPosition(s, K.selectedToolbarPos)).toBeNull();
    expect(writeFavorites(s, ['fib'])).toBe(false);
    expect(writeBarPosition(s, K.selectedToolbarPos, { left: 1, top: 2 })).toBe(false);
    expect(rememberToolStyle(s, 'ray', { color: '#000' })).toBe(false);
    expect(restoreToolDefaults(s, 'ray', undefined)).toBe(false);
    expect(s.attempts).toContain(`set ${K.toolDefaults}`);
    expect(readFavorites(null)).toEqual([]);
    expect(writeTemplates(null, {})).toBe(false);
  });
});

describe('tool defaults', () => {
  it('merges allowed keys, seeds new drawings and copies the middle-line record', () => {
    const s = new MemoryStorage();
    const middle = { visible: true, color: '#111', width: 2, style: 'dashed' };
    rememberToolStyle(s, 'rectangle', { color: '#ff0000', levels: [], rectMiddleLine: middle });
    rememberToolStyle(s, 'rectangle', { lineWidth: 3 });
    rememberToolStyle(s, 'stub', { color: '#00ff00' });
    expect(stored(s, K.toolDefaults)).toEqual({ rectangle: { color: '#ff0000', lineWidth: 3, rectMiddleLine: middle } });
    const seeded = seededStyle('rectangle', readToolDefaults(s));
    expect(seeded).toEqual({ color: '#ff0000', lineWidth: 3, lineStyle: 'solid', rectMiddleLine: middle });
    middle.width = 4;
    expect((stored(s, K.toolDefaults) as { rectangle: { rectMiddleLine: { width: number } } }).rectangle.rectMiddleLine.width).toBe(2);
  });

  it('reset deletes only the kind, and restore puts an entry back or removes it', () => {
    const s = new MemoryStorage();
    writeToolDefaults(s, { ray: { color: '#f00' }, fib: { lineWidth: 2 } });
    forgetToolDefaults(s, 'ray');
    expect(readToolDefaults(s)).toEqual({ fib: { lineWidth: 2 } });
    restoreToolDefaults(s, 'ray', { color: '#0f0' });
    rememberToolStyle(s, 'fib', { color: '#abc' });
    restoreToolDefaults(s, 'fib', undefined);
    expect(readToolDefaults(s)).toEqual({ ray: { color: '#0f0' } });
    expect(seededStyle('highlighter', {})).toEqual({ color: '#f23645', lineWidth: 20, lineStyle: 'solid' });
  });
});

describe('favourites and bars', () => {
  it('toggles keep tool order and remove', () => {
    let f = toggleFavorite([], 'text');
    f = toggleFavorite(f, 'trendline');
    f = toggleFavorite(f, 'fib');
    expect(f).toEqual(['trendline', 'fib', 'text']);
    expect(toggleFavorite(f, 'fib')).toEqual(['trendline', 'text']);
    expect(toggleFavorite(f, 'bogus' as never)).toEqual(f);
  });

  it('clamps a bar inside the pane', () => {
    const bar = { width: favoritesBarWidth(2), height: 36 };
    expect(bar.width).toBe(84);
    expect(clampBar({ left: 500, top: -5 }, bar, { width: 300, height: 200 })).toEqual({ left: 216, top: 0 });
    expect(clampBar({ left: -9, top: 500 }, { width: 320, height: 38 }, { width: 600, height: 400 }, 8)).toEqual({ left: 8, top: 354 });
  });
});

describe('custom colours', () => {
  it('upper-cases, moves an existing colour to the end and drops the oldest past 20', () => {
    expect(addCustomColor(['#AAAAAA', '#BBBBBB'], '#aaaaaa')).toEqual(['#BBBBBB', '#AAAAAA']);
    const full = Array.from({ length: 20 }, (_, i) => `#0000${String(i).padStart(2, '0')}`);
    const next = addCustomColor(full, '#ffffff');
    expect(next).toHaveLength(20);
    expect(next[0]).toBe('#000001');
    expect(next[19]).toBe('#FFFFFF');
  });
});

describe('templates', () => {
  it('saves, replaces by name, sorts naturally and removes the kind with its last template', () => {
    let book = saveTemplate({}, 'fib', '  9 ', { color: '#111' });
    book = saveTemplate(book, 'fib', '10', { color: '#222' }, 'hello');
    book = saveTemplate(book, 'fib', 'alpha', { color: '#333' });
    book = saveTemplate(book, 'fib', '9', { color: '#444' });
    expect(saveTemplate(book, 'fib', '   ', {})).toBe(book);
    expect(templatesOf(book, 'fib').map((t) => t.name)).toEqual(['9', '10', 'alpha']);
    expect(templatesOf(book, 'fib')[0].style).toEqual({ color: '#444' });
    expect(templateExists(book, 'fib', ' alpha')).toBe(true);
    const s = new MemoryStorage();
    writeTemplates(s, book);
    expect(readTemplates(s)).toEqual(book);
    let left = deleteTemplate(book, 'fib', '9');
    left = deleteTemplate(left, 'fib', '10');
    expect(Object.keys(left)).toEqual(['fib']);
    expect(deleteTemplate(left, 'fib', 'alpha')).toEqual({});
  });

  it('stores a copy of the style and applies over the kind default', () => {
    const style = { color: '#123456', rectMiddleLine: { visible: true } };
    const book = saveTemplate({}, 'rectangle', 'a', style, 'note');
    style.rectMiddleLine.visible = false;
    const t = templatesOf(book, 'rectangle')[0];
    expect(applyTemplate('rectangle', t)).toEqual({
      style: { color: '#123456', lineWidth: 1, lineStyle: 'solid', rectMiddleLine: { visible: true } },
      text: 'note',
    });
  });
});

describe('rail state', () => {
  it('split groups remember the last tool, set from anywhere', () => {
    const m0 = initialGroupMemory();
    expect(m0).toEqual({ trend: 'trendline', shapes: 'arrow', brushes: 'brush', position: 'longPosition', rangeTools: 'priceRange' });
    const m1 = rememberGroupTool(m0, 'ellipse');
    expect(m1.shapes).toBe('ellipse');
    expect(rememberGroupTool(m1, 'fib')).toBe(m1);
    expect(rememberGroupTool(m1, 'select')).toBe(m1);
  });

  it('the magnet toggles back to the last mode used', () => {
    let m = toggleMagnet(INITIAL_MAGNET);
    expect(m.mode).toBe('weak');
    m = setMagnet(m, 'strong');
    m = toggleMagnet(m);
    expect(m).toEqual({ mode: 'off', last: 'strong' });
    expect(toggleMagnet(m).mode).toBe('strong');
    expect(removeAllLabel(1)).toBe('Remove 1 drawing');
    expect(removeAllLabel(3)).toBe('Remove 3 drawings');
  });
});

describe('visibility presets', () => {
  it('"and above" on M15', () => {
    const v = visibilityPreset('15', 'above');
    const full = defaultVisibility();
    expect(v).toEqual({ ...full, ticks: false, seconds: { ...full.seconds, on: false }, minutes: { on: true, from: 15, to: 59 } });
  });

  it.each([
    ['1D', 'only', (v: ReturnType<typeof defaultVisibility>) => v.days.on && v.days.from === 1 && v.days.to === 1 && !v.hours.on && !v.weeks.on && !v.ticks],
    ['240', 'below', (v: ReturnType<typeof defaultVisibility>) => v.ticks && v.minutes.on && v.hours.from === 1 && v.hours.to === 4 && !v.days.on && !v.ranges],
    ['120S', 'only', (v: ReturnType<typeof defaultVisibility>) => v.minutes.on && v.minutes.from === 2 && v.minutes.to === 2 && !v.seconds.on],
    ['90', 'only', (v: ReturnType<typeof defaultVisibility>) => v.hours.from === 2 && v.hours.to === 2],
    ['1T', 'above', (v: ReturnType<typeof defaultVisibility>) => JSON.stringify(v) === JSON.stringify(defaultVisibility())],
    ['5R', 'below', (v: ReturnType<typeof defaultVisibility>) => JSON.stringify(v) === JSON.stringify(defaultVisibility())],
    ['5R', 'only', (v: ReturnType<typeof defaultVisibility>) => v.ranges && !v.ticks && !v.months.on],
    ['junk', 'only', (v: ReturnType<typeof defaultVisibility>) => JSON.stringify(v) === JSON.stringify(defaultVisibility())],
  ] as const)('%s %s', (res, preset, check) => {
    expect(check(visibilityPreset(res, preset))).toBe(true);
  });

  it('uses 1D when no resolution is known', () => {
    expect(visibilityPreset(null, 'only')).toEqual(visibilityPreset('1D', 'only'));
  });
});

describe('selected-drawing toolbar controls', () => {
  it.each([
    ['trendline', {}, ['line', 'text'], 4, true, false],
    ['rectangle', {}, ['line', 'background', 'text'], 4, true, false],
    ['rectangle', { fillBackground: false }, ['line', 'text'], 4, true, false],
    ['brush', { fillBackground: false }, ['line', 'background'], 4, false, false],
    ['highlighter', {}, ['line'], 8, false, false],
    ['longPosition', {}, ['text', 'profit', 'stop'], 0, false, false],
    ['text', {}, ['text', 'background'], 0, false, true],
    ['stub', {}, [], 0, false, false],
  ] as const)('%s %o', (kind, style, colors, widths, lineStyle, fonts) => {
    const c = toolbarControls(kind, style);
    expect(c.colors.map((b) => b.id)).toEqual(colors);
    expect(c.widths?.length ?? 0).toBe(widths);
    expect(c.lineStyle).toBe(lineStyle);
    expect(c.fontSizes !== null).toBe(fonts);
  });

  it('reads and writes what each button edits', () => {
    expect(toolbarControls('priceRange', {}).colors.map((b) => b.label)).toEqual(['Color', 'Background color', 'Text color']);
    expect(colorButtonValue('dateRange', {}, 'text')).toEqual({ color: '#2962ff', opacity: 1 });
    expect(colorButtonValue('brush', { color: '#00bcd4' }, 'background')).toEqual({ color: '#00bcd4', opacity: 0.2 });
    expect(colorButtonValue('rectangle', {}, 'background').opacity).toBe(0.08);
    expect(colorButtonValue('brush', { fillBackground: false, fillOpacity: 0.5 }, 'background').opacity).toBe(0);
    expect(colorButtonValue('shortPosition', {}, 'stop')).toEqual({ color: '#f23645', opacity: 0.2 });
    expect(colorButtonPatch('text', 'text', '#111')).toEqual({ color: '#111' });
    expect(colorButtonPatch('rectangle', 'background', '#222', 0)).toEqual({ fillColor: '#222', fillOpacity: 0, fillBackground: false });
    expect(colorButtonPatch('brush', 'background', '#222', 0.4)).toEqual({ fillColor: '#222', fillOpacity: 0.4, fillBackground: true });
    expect(colorButtonPatch('longPosition', 'profit', '#333', 0.3)).toEqual({ targetColor: '#333', fillOpacity: 0.3 });
    expect([shownLineWidth('brush', {}), shownLineWidth('highlighter', {}), shownLineWidth('ray', { lineWidth: 3 }), shownFontSize({})]).toEqual([2, 20, 3, 14]);
  });

  it('two trend lines with different widths show mixed', () => {
    expect(sharedValue([1, 2])).toBe(MIXED);
    expect(sharedValue([3, 3])).toBe(3);
    expect(sharedValue([])).toBeUndefined();
  });
});
