import { describe, expect, it } from 'vitest';
import { MemoryStorage } from '../../shared/testing/memoryStorage';
import { FIB_LEVELS } from './catalogue';
import { defaultVisibility, type Drawing, type DrawingKind } from './document';
import { readToolDefaults, rememberToolStyle, restoreToolDefaults } from './preferences';
import {
  anchorLabel,
  applyChannelOffset,
  applyDefaultsToSettings,
  applyTemplateToSettings,
  barIndexForTime,
  buildPatch,
  channelOffset,
  commitSettings,
  COMMIT_ERROR,
  commonLevelColor,
  extendLabel,
  formatAnchorTime,
  initialTab,
  levelsOf,
  openSettings,
  parseAnchorTime,
  parseCoefficient,
  priceLabelTicked,
  readBackground,
  readColor,
  readLineWidth,
  readStatsPosition,
  readTextBackground,
  readTextFontSize,
  renameValue,
  resetSettings,
  setAllLevelColors,
  setLevelsLine,
  settingsTabs,
  setUnitFrom,
  setUnitTo,
  styleSections,
  textKeys,
  timeForBar,
  TIME_FORMAT_ERROR,
  writeColor,
} from './settingsRules';

const T0 = Date.UTC(2024, 2, 5, 10, 30);
const make = (kind: DrawingKind, extra: Partial<Drawing> = {}): Drawing => ({
  id: 'd1',
  kind,
  anchors: [
    { t_msc: T0, price: 1.1 },
    { t_msc: T0 + 60_000, price: 1.2 },
  ],
  style: { color: '#ff0000', lineWidth: 2 },
  z: 1,
  ...extra,
});

describe('tabs and sections', () => {
  it.each([
    ['trendline', undefined, 'Style', 4],
    ['trendline', 'Visibility', 'Visibility', 4],
    ['text', undefined, 'Text', 3],
    ['callout', 'Style', 'Text', 3],
  ] as const)('%s asked %s opens %s', (kind, wanted, tab, count) => {
    expect(initialTab(kind, wanted)).toBe(tab);
    expect(settingsTabs(kind)).toHaveLength(count);
  });

  it('lists sections per kind in order with their labels', () => {
    expect(styleSections('rectangle')).toEqual([
      { section: 'extend' },
      { section: 'line', label: 'Border' },
      { section: 'rectMiddleLine' },
      { section: 'background' },
    ]);
    expect(styleSections('datePriceRange').map((x) => x.section)).toEqual(['lineWithoutStyle', 'rangeBorder', 'background', 'rangeStats', 'rangeLabel']);
    expect(styleSections('stub')).toEqual([]);
    expect(styleSections('text')).toEqual([]);
  });
});

describe('field readers and writers', () => {
  it.each([
    ['#abc', { hex: '#AABBCC', opacity: 100 }],
    ['#2962ff', { hex: '#2962FF', opacity: 100 }],
    ['#2962ff80', { hex: '#2962FF', opacity: 50 }],
    ['rgba(41, 98, 255, 0.25)', { hex: '#2962FF', opacity: 25 }],
    ['rgb(1,2,3)', { hex: '#010203', opacity: 100 }],
    ['red', { hex: '#FFFFFF', opacity: 100 }],
    [undefined, { hex: '#FFFFFF', opacity: 100 }],
    [42, { hex: '#FFFFFF', opacity: 100 }],
  ])('reads colour %s', (text, want) => {
    expect(readColor(text)).toEqual(want);
  });

  it.each([
    [{ hex: '#2962FF', opacity: 100 }, '#2962FF'],
    [{ hex: '#2962FF', opacity: 40 }, 'rgba(41, 98, 255, 0.4)'],
    [{ hex: '#2962FF', opacity: 0 }, 'rgba(41, 98, 255, 0)'],
    [{ hex: '#2962FF', opacity: 140 }, '#2962FF'],
  ])('writes colour %o', (color, want) => {
    expect(writeColor(color)).toBe(want);
    expect(readColor(want).hex).toBe('#2962FF');
  });

  it('bounds numbers and reads the shown defaults', () => {
    expect([readLineWidth(0), readLineWidth(9), readLineWidth(2.6), readLineWidth('3'), readLineWidth(Number.NaN)]).toEqual([1, 4, 3, 1, 1]);
    expect([readStatsPosition(0), readStatsPosition(3), readStatsPosition(4), readStatsPosition(1.5), readStatsPosition('1')]).toEqual([0, 3, 2, 2, 2]);
    expect(priceLabelTicked('hray', {})).toBe(true);
    expect(priceLabelTicked('trendline', {})).toBe(false);
    expect(priceLabelTicked('cross', { showPriceLabels: false })).toBe(false);
    expect(extendLabel({})).toBe("Don't extend");
    expect(extendLabel({ extendLeft: true, extendRight: true })).toBe('Extend left, Extend right');
    expect(readBackground({ color: '#ff0000' })).toEqual({ on: false, color: { hex: '#FF0000', opacity: 50 } });
    expect(readBackground({ fillColor: '#00ff00', fillOpacity: 0.2, fillBackground: true })).toEqual({ on: true, color: { hex: '#00FF00', opacity: 20 } });
  });

  it('text tab keys, sizes and backgrounds depend on the kind', () => {
    expect(textKeys('dateRange').size).toBe('customTextSize');
    expect(textKeys('text').color).toBe('color');
    expect(textKeys('rectangle').color).toBe('textColor');
    expect([readTextFontSize('hray', {}), readTextFontSize('ray', {}), readTextFontSize('ray', { fontSize: 13 }), readTextFontSize('priceRange', { customTextSize: 20 })]).toEqual([12, 14, 14, 20]);
    expect(readTextBackground('text', {})).toEqual({ hex: '#FFFFFF', opacity: 25 });
    expect(readTextBackground('callout', { color: '#0097a7' })).toEqual({ hex: '#0097A7', opacity: 50 });
  });
});

describe('levels', () => {
  it('uses the kind table when the style has none, and edits the whole list', () => {
    const levels = levelsOf('fib', { levels: [] });
    expect(levels).toEqual(FIB_LEVELS);
    expect(levels[0]).not.toBe(FIB_LEVELS[0]);
    expect(commonLevelColor(levels)).toBeNull();
    const one = setAllLevelColors(levels, '#123456');
    expect(commonLevelColor(one)).toBe('#123456');
    const lined = setLevelsLine(one, 7, 'wavy');
    expect(lined.every((l) => l.width === 4 && l.style === 'solid')).toBe(true);
    expect(levelsOf('parallelChannel', {})).toHaveLength(7);
    expect(levelsOf('ray', {})).toEqual([]);
  });

  it.each([
    ['0.618', 0.618],
    [' -1.5 ', -1.5],
    ['.5', 0.5],
    ['1e2', 100],
    ['', null],
    ['abc', null],
    ['1,5', null],
    ['Infinity', null],
  ])('coefficient %j', (text, want) => {
    expect(parseCoefficient(text)).toBe(want);
  });
});

describe('visibility rows', () => {
  it('clamps, rounds, keeps the old from on a non-number and keeps from ≤ to', () => {
    let v = setUnitFrom(defaultVisibility(), 'minutes', '70');
    expect(v.minutes).toEqual({ on: true, from: 59, to: 59 });
    v = setUnitTo(v, 'minutes', '0');
    expect(v.minutes).toEqual({ on: true, from: 59, to: 59 });
    v = setUnitFrom(v, 'minutes', 'x');
    expect(v.minutes.from).toBe(59);
    v = setUnitFrom(defaultVisibility(), 'hours', '2.6');
    expect(v.hours).toEqual({ on: true, from: 3, to: 24 });
    v = setUnitTo(v, 'hours', '99');
    expect(v.hours.to).toBe(24);
    expect(setUnitTo(v, 'days', '400').days.to).toBe(366);
    expect(setUnitFrom(v, 'months', -5).months.from).toBe(1);
    const base = defaultVisibility();
    setUnitFrom(base, 'weeks', '10');
    expect(base.weeks.from).toBe(1);
  });
});

describe('anchor times', () => {
  it.each([
    ['2024-03-05T10:30', T0],
    ['2024-03-05T10:30:15', T0 + 15_000],
    ['2024-03-05T10:30:15.5', T0 + 15_500],
    ['2024-03-05T10:30:15Z', T0 + 15_000],
    ['2024-03-05T12:30:00+02:00', T0],
    ['2024-03-05T05:30-05:00', T0],
    [' 2024-03-05t10:30z ', T0],
  ])('reads %j as UTC', (text, want) => {
    expect(parseAnchorTime(text)).toEqual({ ok: true, t_msc: want });
  });

  it.each(['', '   ', '2024-03-05', '2024-03-05 10:30', 'March 5 2024 10:30', '2024-03-05T10', '1709634600000', '2024-03-05T10:30+0200'])(
    'refuses %j with the format message',
    (text) => {
      expect(parseAnchorTime(text)).toEqual({ ok: false, error: TIME_FORMAT_ERROR });
    },
  );

  it.each(['2024-02-30T10:00', '2024-13-01T00:00', '2024-03-05T24:00', '2024-03-05T10:60'])('refuses the impossible %j', (text) => {
    const r = parseAnchorTime(text);
    expect(r.ok).toBe(false);
    if (!r.ok) expect(r.error).toContain('not a calendar date');
  });

  it('refuses an impossible zone and round-trips the shown form', () => {
    expect(parseAnchorTime('2024-03-05T10:30+25:00').ok).toBe(false);
    expect(formatAnchorTime(T0 + 15_999)).toBe('2024-03-05T10:30:15');
    expect(parseAnchorTime(formatAnchorTime(T0))).toEqual({ ok: true, t_msc: T0 });
  });

  it('maps bars and times', () => {
    const bars = [T0, T0 + 60_000, T0 + 120_000];
    expect([barIndexForTime(bars, T0 - 1), barIndexForTime(bars, T0 + 90_000), barIndexForTime(bars, T0 + 999_999), barIndexForTime([], T0)]).toEqual([0, 1, 2, null]);
    expect([timeForBar(bars, '2'), timeForBar(bars, '3'), timeForBar(bars, '-1'), timeForBar(bars, '1.5')]).toEqual([T0 + 120_000, null, null, null]);
    expect([anchorLabel('hray', 0), anchorLabel('vertical', 1), anchorLabel('fib', 2)]).toEqual(['#1 (price)', '#2 (bar)', '#3 (price, bar)']);
  });
});

describe('dialog state and patch', () => {
  it('puts the text where the kind keeps it', () => {
    const ray = openSettings(make('ray', { text: 'old', style: { color: '#fff', text: 'styled' } }));
    expect(ray.text).toBe('styled');
    expect(buildPatch('ray', { ...ray, text: 'new' })).toEqual({
      name: '',
      anchors: make('ray').anchors,
      style: { color: '#fff', text: 'new' },
      visibility: defaultVisibility(),
    });
    const rect = openSettings(make('rectangle', { text: 'hello', name: 'Box' }));
    expect(buildPatch('rectangle', rect)).toMatchObject({ name: 'Box', text: 'hello' });
    expect(buildPatch('fib', openSettings(make('fib', { text: 'x' })))).not.toHaveProperty('text');
  });

  it('an empty time or a bad price blocks Ok with the error text', () => {
    const st = openSettings(make('trendline'));
    st.coordinates[1].time = '';
    expect(commitSettings('trendline', st)).toEqual({ state: { ...st, error: COMMIT_ERROR } });
    const st2 = openSettings(make('trendline'));
    st2.coordinates[0].price = 'NaN';
    expect(buildPatch('trendline', st2)).toBeNull();
    st2.coordinates[0].price = '1.5';
    st2.coordinates[0].time = '2024-03-05T10:30';
    expect(commitSettings('trendline', st2)).toEqual({ patch: expect.objectContaining({ anchors: [{ t_msc: T0, price: 1.5 }, { t_msc: T0 + 60_000, price: 1.2 }] }) });
  });

  it('keeps an anchor time the field shows only to the second until the field is edited', () => {
    // A placed anchor lies between whole seconds (the pointer maps to fractional times).
    const placed = make('trendline', { anchors: [{ t_msc: T0 + 36_667, price: 1.1 }, { t_msc: T0 + 96_250, price: 1.2 }] });
    const st = openSettings(placed);
    expect(st.coordinates[0].time).toBe('2024-03-05T10:30:36');
    st.coordinates[1].price = '1.25';
    expect(buildPatch('trendline', st)?.anchors).toEqual([{ t_msc: T0 + 36_667, price: 1.1 }, { t_msc: T0 + 96_250, price: 1.25 }]);
    st.coordinates[0].time = '2024-03-05T10:31:00';
    st.coordinates[1].time = '2024-03-05T10:31:36Z';
    expect(buildPatch('trendline', st)?.anchors).toEqual([{ t_msc: T0 + 60_000, price: 1.1 }, { t_msc: T0 + 96_000, price: 1.25 }]);
  });

  it('does not share the style with the drawing', () => {
    const d = make('rectangle', { style: { rectMiddleLine: { visible: true } } });
    const st = openSettings(d);
    (st.style.rectMiddleLine as { visible: boolean }).visible = false;
    expect(d.style.rectMiddleLine).toEqual({ visible: true });
  });

  it('reset, templates and apply defaults', () => {
    const d = make('ray', { name: 'N', style: { color: '#fff', text: 't' }, visibility: { ...defaultVisibility(), ticks: false } });
    const edited = { ...openSettings(d), name: 'other', text: 'changed', error: 'e' };
    const reset = resetSettings(d, edited);
    expect(reset).toMatchObject({ name: 'N', text: 't', style: { color: '#ffffff', lineWidth: 1, lineStyle: 'solid' }, visibility: defaultVisibility(), error: '' });
    const tpl = applyTemplateToSettings('ray', edited, { name: 'a', style: { color: '#000' }, text: 'from template' });
    expect(tpl.style).toEqual({ color: '#000', lineWidth: 1, lineStyle: 'solid' });
    expect(tpl.text).toBe('from template');
    expect(applyDefaultsToSettings('ray', edited).resetDefaults).toBe(true);
  });

  it('cancel after changes and apply defaults leaves the stored defaults as they were', () => {
    const s = new MemoryStorage();
    rememberToolStyle(s, 'ray', { color: '#111111' });
    const atOpen = readToolDefaults(s).ray;
    rememberToolStyle(s, 'ray', { color: '#222222' });
    rememberToolStyle(s, 'arrow', { color: '#333333' });
    restoreToolDefaults(s, 'ray', atOpen);
    restoreToolDefaults(s, 'arrow', undefined);
    expect(readToolDefaults(s)).toEqual({ ray: { color: '#111111' } });
  });

  it('parallel channel offset and renames', () => {
    const entries = [
      { price: '1.5', time: '', bar: '' },
      { price: '1.6', time: '', bar: '' },
      { price: '1.75', time: '', bar: '' },
    ];
    expect(channelOffset(entries)).toBe('0.25');
    expect(applyChannelOffset(entries, '-0.5')[2].price).toBe('1');
    expect(applyChannelOffset(entries, 'x')[2].price).toBe('1.75');
    expect([renameValue('  A ', 'B'), renameValue('B', 'B'), renameValue('  ', 'B'), renameValue('x', undefined)]).toEqual(['A', null, null, 'x']);
  });
});
