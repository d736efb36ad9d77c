// The drawing settings dialog without its controls: which tabs and sections a kind has, how each
// field reads its shown value from the style and writes it back, the level table edits, the
// visibility rows, the anchor coordinates, and the patch the dialog previews and commits.
import { upperBound } from '../search';
import { parseColor } from './color';
import {
  CHANNEL_LEVELS,
  defaultLabelAlign,
  defaultStyle,
  FIB_LEVELS,
  textFamily,
  toolName,
  type LevelSpec,
} from './catalogue';
import {
  copyVisibility,
  defaultVisibility,
  type Drawing,
  type DrawingAnchor,
  type DrawingKind,
  type DrawingStyle,
  type DrawingVisibility,
  type VisibilityUnit,
} from './document';
import type { DrawingTemplate } from './preferences';

// ---- tabs and sections ----------------------------------------------------------------------

export type SettingsTab = 'Style' | 'Text' | 'Coordinates' | 'Visibility';
const ALL_TABS: readonly SettingsTab[] = ['Style', 'Text', 'Coordinates', 'Visibility'];

export function settingsTabs(kind: DrawingKind): SettingsTab[] {
  return kind === 'text' || kind === 'callout' ? ALL_TABS.filter((t) => t !== 'Style') : [...ALL_TABS];
}

// The caller's tab when the kind has it, else Style when present, else the first.
export function initialTab(kind: DrawingKind, wanted?: SettingsTab): SettingsTab {
  const tabs = settingsTabs(kind);
  if (wanted && tabs.includes(wanted)) return wanted;
  return tabs.includes('Style') ? 'Style' : tabs[0];
}

export type StyleSection =
  | 'line'
  | 'lineWithEnds'
  | 'lineWithoutStyle'
  | 'lineWithEndsWithoutStyle'
  | 'color'
  | 'thickness'
  | 'extend'
  | 'middlePoint'
  | 'middleLine'
  | 'verticalExtend'
  | 'priceLabel'
  | 'timeLabel'
  | 'stats'
  | 'background'
  | 'fibTrendLine'
  | 'levels'
  | 'reverse'
  | 'fibLabels'
  | 'logScale'
  | 'rectMiddleLine'
  | 'rangeExtend'
  | 'rangeStats'
  | 'rangeLabel'
  | 'rangeBorder'
  | 'positionColors'
  | 'positionText';

export interface SectionSpec {
  section: StyleSection;
  label?: string;
}

const s = (section: StyleSection, label?: string): SectionSpec => (label ? { section, label } : { section });

export function styleSections(kind: DrawingKind): SectionSpec[] {
  switch (kind) {
    case 'trendline':
    case 'ray':
    case 'extended':
    case 'arrow':
    case 'infoLine':
      return [s('lineWithEnds', 'Line'), s('extend'), s('middlePoint'), s('priceLabel', 'Price labels'), s('stats')];
    case 'horizontal':
    case 'hray':
      return [s('line', 'Line'), s('priceLabel', 'Price label')];
    case 'vertical':
      return [s('line', 'Line'), s('verticalExtend'), s('timeLabel')];
    case 'cross':
      return [s('line', 'Line'), s('priceLabel', 'Price label'), s('timeLabel')];
    case 'parallelChannel':
      return [s('line', 'Line'), s('extend'), s('middleLine'), s('background')];
    case 'fib':
    case 'fibExtension':
      return [s('fibTrendLine'), s('levels'), s('reverse'), s('fibLabels'), s('logScale')];
    case 'rectangle':
      return [s('extend'), s('line', 'Border'), s('rectMiddleLine'), s('background')];
    case 'ellipse':
    case 'triangle':
      return [s('line', 'Border'), s('background')];
    case 'priceRange':
    case 'dateRange':
      return [s('lineWithoutStyle', 'Line'), s('background'), s('rangeExtend'), s('rangeStats'), s('rangeLabel')];
    case 'datePriceRange':
      return [s('lineWithoutStyle', 'Line'), s('rangeBorder'), s('background'), s('rangeStats'), s('rangeLabel')];
    case 'brush':
      return [s('lineWithEndsWithoutStyle', 'Line'), s('background')];
    case 'highlighter':
      return [s('color', 'Line'), s('thickness')];
    case 'longPosition':
    case 'shortPosition':
      return [s('lineWithoutStyle', 'Lines'), s('positionColors'), s('positionText')];
    default:
      return [];
  }
}

// ---- colours --------------------------------------------------------------------------------

export interface ShownColor {
  hex: string; // "#RRGGBB"
  opacity: number; // 0..100
}

const hex2 = (v: number) => v.toString(16).padStart(2, '0').toUpperCase();

// Any readable colour as upper-case hex and an opacity; anything else is white at 100.
export function readColor(text: unknown): ShownColor {
  const c = typeof text === 'string' ? parseColor(text) : null;
  if (!c) return { hex: '#FFFFFF', opacity: 100 };
  return { hex: `#${hex2(c.r)}${hex2(c.g)}${hex2(c.b)}`, opacity: Math.round(c.a * 100) };
}

// "#rrggbb" at full opacity, else "rgba(r, g, b, a)".
export function writeColor(color: ShownColor): string {
  const c = parseColor(color.hex) ?? { r: 255, g: 255, b: 255, a: 1 };
  const opacity = clamp(Math.round(color.opacity), 0, 100);
  if (opacity === 100) return `#${hex2(c.r)}${hex2(c.g)}${hex2(c.b)}`;
  return `rgba(${c.r}, ${c.g}, ${c.b}, ${opacity / 100})`;
}

// ---- numbers and choices --------------------------------------------------------------------

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

export const LINE_WIDTHS = [1, 2, 3, 4] as const;
export const HIGHLIGHTER_WIDTHS = [8, 12, 20, 32, 48, 64, 80, 96] as const;
export const LABEL_FONT_SIZES = [10, 11, 12, 14, 16, 20, 24, 28, 32, 40] as const;
export const LINE_STYLES = ['solid', 'dashed', 'dotted'] as const;

// A line width of 1 to 4 (rounded), `fallback` when unset or not a number.
export function readLineWidth(value: unknown, fallback = 1): number {
  return finite(value) ? clamp(Math.round(value), 1, 4) : fallback;
}

export function readLineStyle(value: unknown): (typeof LINE_STYLES)[number] {
  return value === 'dashed' || value === 'dotted' ? value : 'solid';
}

// A value from a fixed list, else the shown default.
export function readChoice<T extends number | string>(value: unknown, list: readonly T[], fallback: T): T {
  return list.includes(value as T) ? (value as T) : fallback;
}

export const tickedUnlessFalse = (v: unknown): boolean => v !== false;
export const tickedOnlyWhenTrue = (v: unknown): boolean => v === true;

const PRICE_LABEL_ON_KINDS: ReadonlySet<string> = new Set(['horizontal', 'hray', 'cross', 'longPosition', 'shortPosition']);

export function priceLabelTicked(kind: DrawingKind, style: DrawingStyle): boolean {
  if (typeof style.showPriceLabels === 'boolean') return style.showPriceLabels;
  return PRICE_LABEL_ON_KINDS.has(kind);
}

export const STATS_POSITIONS = ['Left', 'Center', 'Right', 'Auto'] as const;

export function readStatsPosition(value: unknown): number {
  return finite(value) && Number.isInteger(value) && value >= 0 && value <= 3 ? value : 2;
}

export const STATS_CHOICES = [
  ['showPriceRange', 'Price range'],
  ['showPercentPriceRange', 'Percent change'],
  ['showPipsPriceRange', 'Pips range'],
  ['showBarsRange', 'Bars range'],
  ['showDateTimeRange', 'Date/time range'],
  ['showDistance', 'Distance'],
  ['showAngle', 'Angle'],
] as const;

export function extendLabel(style: DrawingStyle): string {
  const parts: string[] = [];
  if (style.extendLeft === true) parts.push('Extend left');
  if (style.extendRight === true) parts.push('Extend right');
  return parts.length === 0 ? "Don't extend" : parts.join(', ');
}

// The background section: `fillColor` (else `color`) at `fillOpacity` (else 50 %).
export function readBackground(style: DrawingStyle): { on: boolean; color: ShownColor } {
  const base = readColor(typeof style.fillColor === 'string' ? style.fillColor : style.color);
  const opacity = finite(style.fillOpacity) ? clamp(Math.round(style.fillOpacity * 100), 0, 100) : 50;
  return { on: style.fillBackground === true, color: { hex: base.hex, opacity } };
}

export function writeBackground(style: DrawingStyle, color: ShownColor): DrawingStyle {
  return { ...style, fillColor: writeColor({ hex: color.hex, opacity: 100 }), fillOpacity: clamp(Math.round(color.opacity), 0, 100) / 100 };
}

export interface MiddleLine {
  visible: boolean;
  color: string;
  width: number;
  style: string;
}

export function readRectMiddleLine(style: DrawingStyle): MiddleLine {
  const r = typeof style.rectMiddleLine === 'object' && style.rectMiddleLine !== null ? (style.rectMiddleLine as Record<string, unknown>) : {};
  return {
    visible: r.visible === true,
    color: typeof r.color === 'string' ? r.color : typeof style.color === 'string' ? style.color : '#ffffff',
    width: readLineWidth(r.width),
    style: r.style === undefined ? 'dashed' : readLineStyle(r.style),
  };
}

// ---- text tab -------------------------------------------------------------------------------

const RANGE_KINDS: ReadonlySet<string> = new Set(['priceRange', 'dateRange', 'datePriceRange']);
const ALIGN_KINDS: ReadonlySet<string> = new Set([
  'trendline',
  'ray',
  'extended',
  'arrow',
  'infoLine',
  'horizontal',
  'hray',
  'vertical',
  'parallelChannel',
  'rectangle',
  'ellipse',
]);

export const NO_TEXT_OPTIONS = 'This drawing has no on-chart text options.';

export interface TextKeys {
  color: string;
  bold: string;
  italic: string;
  size: string;
}

export function textKeys(kind: DrawingKind): TextKeys {
  if (RANGE_KINDS.has(kind)) return { color: 'customTextColor', bold: 'customTextBold', italic: 'customTextItalic', size: 'customTextSize' };
  return { color: kind === 'text' ? 'color' : 'textColor', bold: 'bold', italic: 'italic', size: 'fontSize' };
}

export function textAreaRows(kind: DrawingKind): number {
  return kind === 'text' || kind === 'callout' ? 9 : 5;
}

export function readTextFontSize(kind: DrawingKind, style: DrawingStyle): number {
  const shown = kind === 'horizontal' || kind === 'hray' || RANGE_KINDS.has(kind) ? 12 : 14;
  return readChoice(style[textKeys(kind).size], LABEL_FONT_SIZES, shown);
}

export const hasAlignControls = (kind: DrawingKind): boolean => ALIGN_KINDS.has(kind);

// The vertical choices as shown, with the value each stores: the label sits on the opposite
// side of its anchor line from the stored word.
export function verticalAlignChoices(kind: DrawingKind): { label: string; value: 'top' | 'middle' | 'bottom' }[] {
  return [
    { label: 'Top', value: 'bottom' },
    { label: kind === 'rectangle' || kind === 'ellipse' ? 'Inside' : 'Middle', value: 'middle' },
    { label: 'Bottom', value: 'top' },
  ];
}

export function readAlign(kind: DrawingKind, style: DrawingStyle): { horz: string; vert: string } {
  const d = defaultLabelAlign(kind);
  const horz = readChoice(style.horzLabelsAlign, ['left', 'center', 'right'], d.horz);
  const vert = readChoice(style.vertLabelsAlign, ['top', 'middle', 'bottom'], d.vert);
  return { horz, vert };
}

// Text and callout backgrounds are stored as `backgroundColor` and `transparency` (100 - opacity).
export function readTextBackground(kind: DrawingKind, style: DrawingStyle): ShownColor {
  const source = typeof style.backgroundColor === 'string' ? style.backgroundColor : kind === 'callout' && typeof style.color === 'string' ? style.color : '#FFFFFF';
  const transparency = finite(style.transparency) ? clamp(style.transparency, 0, 100) : kind === 'callout' ? 50 : 75;
  return { hex: readColor(source).hex, opacity: Math.round(100 - transparency) };
}

export function writeTextBackground(style: DrawingStyle, color: ShownColor): DrawingStyle {
  return { ...style, backgroundColor: writeColor({ hex: color.hex, opacity: 100 }), transparency: 100 - clamp(Math.round(color.opacity), 0, 100) };
}

// ---- levels ---------------------------------------------------------------------------------

// The style's levels when non-empty, else a copy of the kind's table.
export function levelsOf(kind: DrawingKind, style: DrawingStyle): LevelSpec[] {
  if (Array.isArray(style.levels) && style.levels.length > 0) return (style.levels as LevelSpec[]).map((l) => ({ ...l }));
  const table = kind === 'parallelChannel' ? CHANNEL_LEVELS : kind === 'fib' || kind === 'fibExtension' ? FIB_LEVELS : [];
  return table.map((l) => ({ ...l }));
}

export function setLevel(levels: readonly LevelSpec[], index: number, patch: Partial<LevelSpec>): LevelSpec[] {
  return levels.map((l, i) => (i === index ? { ...l, ...patch } : { ...l }));
}

// "Levels line": one width and style for every level.
export function setLevelsLine(levels: readonly LevelSpec[], width: number, style: string): LevelSpec[] {
  const w = readLineWidth(width);
  const st = readLineStyle(style);
  return levels.map((l) => ({ ...l, width: w, style: st }));
}

export function setAllLevelColors(levels: readonly LevelSpec[], color: string): LevelSpec[] {
  return levels.map((l) => ({ ...l, color }));
}

// The shared colour of the levels, or null (shown as mixed) when they differ.
export function commonLevelColor(levels: readonly LevelSpec[]): string | null {
  if (levels.length === 0) return null;
  const first = readColor(levels[0].color).hex;
  return levels.every((l) => readColor(l.color).hex === first) ? levels[0].color : null;
}

// A typed coefficient, or null to keep the old one.
export function parseCoefficient(text: string): number | null {
  const t = text.trim();
  if (!/^[-+]?(\d+\.?\d*|\.\d+)(e[-+]?\d+)?$/i.test(t)) return null;
  const v = Number(t);
  return Number.isFinite(v) ? v : null;
}

export function writeLevels(style: DrawingStyle, levels: readonly LevelSpec[]): DrawingStyle {
  return { ...style, levels: levels.map((l) => ({ ...l })) };
}

export function readTransparency(style: DrawingStyle): number {
  return finite(style.transparency) ? clamp(Math.round(style.transparency), 0, 100) : 80;
}

// ---- visibility -----------------------------------------------------------------------------

export const UNIT_MAX: Record<VisibilityUnit, number> = { seconds: 59, minutes: 59, hours: 24, days: 366, weeks: 52, months: 12 };

export const UNIT_LABELS: Record<VisibilityUnit, string> = {
  seconds: 'Seconds',
  minutes: 'Minutes',
  hours: 'Hours',
  days: 'Days',
  weeks: 'Weeks',
  months: 'Months',
};

function typedUnitValue(unit: VisibilityUnit, typed: string | number): number | null {
  const v = typeof typed === 'number' ? typed : typed.trim() === '' ? Number.NaN : Number(typed);
  if (!Number.isFinite(v)) return null;
  return clamp(Math.round(v), 1, UNIT_MAX[unit]);
}

// A typed "from": rounded and clamped; a non-number keeps the old one; above "to" raises "to".
export function setUnitFrom(v: DrawingVisibility, unit: VisibilityUnit, typed: string | number): DrawingVisibility {
  const next = copyVisibility(v);
  const from = typedUnitValue(unit, typed);
  if (from === null) return next;
  next[unit].from = from;
  if (next[unit].to < from) next[unit].to = from;
  return next;
}

// A typed "to": rounded and clamped; a non-number keeps the old one; below "from" it is raised
// to "from", so a row never holds an empty range.
export function setUnitTo(v: DrawingVisibility, unit: VisibilityUnit, typed: string | number): DrawingVisibility {
  const next = copyVisibility(v);
  const to = typedUnitValue(unit, typed);
  if (to === null) return next;
  next[unit].to = Math.max(to, next[unit].from);
  return next;
}

export function setUnitOn(v: DrawingVisibility, unit: VisibilityUnit, on: boolean): DrawingVisibility {
  const next = copyVisibility(v);
  next[unit].on = on;
  return next;
}

// ---- coordinates ----------------------------------------------------------------------------

export const NO_ANCHORS = 'This drawing has no editable anchors.';
export const TIME_FORMAT_ERROR = 'Enter the time as YYYY-MM-DDTHH:MM or YYYY-MM-DDTHH:MM:SS (UTC), or add a zone such as Z or +02:00.';
export const COMMIT_ERROR = 'Enter a finite price and a valid UTC time for every anchor.';

export interface AnchorFields {
  price: boolean;
  bar: boolean;
  time: boolean;
}

export function anchorFields(kind: DrawingKind): AnchorFields {
  if (kind === 'horizontal' || kind === 'hray') return { price: true, bar: false, time: false };
  if (kind === 'vertical') return { price: false, bar: true, time: true };
  return { price: true, bar: true, time: true };
}

export function anchorLabel(kind: DrawingKind, index: number): string {
  const fields = kind === 'horizontal' || kind === 'hray' ? 'price' : kind === 'vertical' ? 'bar' : 'price, bar';
  return `#${index + 1} (${fields})`;
}

// The first 19 characters of the ISO UTC form; blank for a time that has none.
export function formatAnchorTime(t_msc: number): string {
  if (!Number.isFinite(t_msc)) return '';
  const d = new Date(t_msc);
  return Number.isNaN(d.getTime()) ? '' : d.toISOString().slice(0, 19);
}

// Date "T" time, optional seconds and fraction, optional zone. Without a zone the time is UTC:
// the machine's own zone must never move an anchor, so no text goes to the lenient date parser.
const TIME_FORM = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,3}))?)?(Z|[+-]\d{2}:\d{2})?$/i;

export type TimeReading = { ok: true; t_msc: number } | { ok: false; error: string };

export function parseAnchorTime(text: string): TimeReading {
  const m = TIME_FORM.exec(text.trim());
  if (!m) return { ok: false, error: TIME_FORMAT_ERROR };
  const [, y, mo, d, h, mi, sec = '00', frac = '', zone = 'Z'] = m;
  const [year, month, day, hour, minute, second] = [y, mo, d, h, mi, sec].map(Number);
  const ms = frac === '' ? 0 : Number(frac.padEnd(3, '0'));
  let t = Date.UTC(year, month - 1, day, hour, minute, second, ms);
  const check = new Date(t);
  const fieldsHold =
    check.getUTCFullYear() === year &&
    check.getUTCMonth() === month - 1 &&
    check.getUTCDate() === day &&
    check.getUTCHours() === hour &&
    check.getUTCMinutes() === minute &&
    check.getUTCSeconds() === second;
  if (!fieldsHold) return { ok: false, error: `"${text.trim()}" is not a calendar date and time.` };
  if (zone.toUpperCase() !== 'Z') {
    const sign = zone[0] === '-' ? -1 : 1;
    const zh = Number(zone.slice(1, 3));
    const zm = Number(zone.slice(4, 6));
    if (zh > 23 || zm > 59) return { ok: false, error: `"${zone}" is not a time zone offset.` };
    t -= sign * (zh * 60 + zm) * 60_000;
  }
  if (!Number.isFinite(t)) return { ok: false, error: TIME_FORMAT_ERROR };
  return { ok: true, t_msc: t };
}

// A typed price, or null when it is not a finite number.
export function parsePrice(text: string): number | null {
  const t = text.trim();
  if (t === '') return null;
  const v = Number(t);
  return Number.isFinite(v) ? v : null;
}

// The bar index of a time on the chart's ascending bar times: the last bar opening at or before
// it (0 before the first); null without bars.
export function barIndexForTime(barTimes: readonly number[], t_msc: number): number | null {
  if (barTimes.length === 0) return null;
  return Math.max(0, upperBound(barTimes, t_msc) - 1);
}

// The time of a typed bar index, or null when it names no bar.
export function timeForBar(barTimes: readonly number[], typed: string): number | null {
  const t = typed.trim();
  if (!/^\d+$/.test(t)) return null;
  const i = Number(t);
  return i < barTimes.length ? barTimes[i] : null;
}

export interface CoordinateEntry {
  price: string;
  time: string;
  bar: string;
  // The anchor's own time: the field shows whole seconds, and an untouched field must not
  // round a placed anchor's milliseconds away.
  t_msc?: number;
}

export function coordinateEntries(anchors: readonly DrawingAnchor[], barTimes: readonly number[]): CoordinateEntry[] {
  return anchors.map((a) => {
    const bar = barIndexForTime(barTimes, a.t_msc);
    return { price: String(a.price), time: formatAnchorTime(a.t_msc), bar: bar === null ? '' : String(bar), t_msc: a.t_msc };
  });
}

// The time of an entry: the anchor's own while its field still shows it, else the typed one.
function entryTime(e: CoordinateEntry): TimeReading {
  if (e.t_msc !== undefined && Number.isFinite(e.t_msc) && e.time === formatAnchorTime(e.t_msc)) return { ok: true, t_msc: e.t_msc };
  return parseAnchorTime(e.time);
}

// The parallel channel's "Price offset": third anchor's price minus the first's.
export function channelOffset(entries: readonly CoordinateEntry[]): string {
  if (entries.length < 3) return '';
  const a = parsePrice(entries[0].price);
  const c = parsePrice(entries[2].price);
  return a === null || c === null ? '' : String(c - a);
}

export function applyChannelOffset(entries: readonly CoordinateEntry[], typed: string): CoordinateEntry[] {
  const offset = parsePrice(typed);
  const base = entries.length >= 3 ? parsePrice(entries[0].price) : null;
  if (offset === null || base === null) return entries.map((e) => ({ ...e }));
  return entries.map((e, i) => (i === 2 ? { ...e, price: String(base + offset) } : { ...e }));
}

// ---- dialog state and patch -----------------------------------------------------------------

export interface SettingsState {
  name: string;
  text: string;
  style: DrawingStyle;
  visibility: DrawingVisibility;
  coordinates: CoordinateEntry[];
  resetDefaults: boolean;
  error: string;
}

export interface SettingsPatch {
  name: string;
  anchors: DrawingAnchor[];
  style: DrawingStyle;
  visibility: DrawingVisibility;
  text?: string;
}

export function dialogText(d: Drawing): string {
  switch (textFamily(d.kind)) {
    case 'top-level':
      return d.text ?? '';
    case 'style-text':
    case 'range-style-text':
      return typeof d.style.text === 'string' ? d.style.text : (d.text ?? '');
    default:
      return '';
  }
}

export function openSettings(d: Drawing, barTimes: readonly number[] = []): SettingsState {
  return {
    name: d.name ?? '',
    text: dialogText(d),
    style: structuredClone(d.style),
    visibility: d.visibility ? copyVisibility(d.visibility) : defaultVisibility(),
    coordinates: coordinateEntries(d.anchors, barTimes),
    resetDefaults: false,
    error: '',
  };
}

// The patch of the dialog's state, or null while an anchor lacks a finite price or valid time.
export function buildPatch(kind: DrawingKind, state: SettingsState): SettingsPatch | null {
  const anchors: DrawingAnchor[] = [];
  for (const e of state.coordinates) {
    const price = parsePrice(e.price);
    const time = entryTime(e);
    if (price === null || !time.ok) return null;
    anchors.push({ t_msc: time.t_msc, price });
  }
  const style = structuredClone(state.style);
  const patch: SettingsPatch = { name: state.name, anchors, style, visibility: copyVisibility(state.visibility) };
  const family = textFamily(kind);
  if (family === 'top-level') patch.text = state.text;
  else if (family === 'style-text' || family === 'range-style-text') style.text = state.text;
  return patch;
}

// "Ok": the patch to commit, or the state with the error shown.
export function commitSettings(kind: DrawingKind, state: SettingsState): { patch: SettingsPatch } | { state: SettingsState } {
  const patch = buildPatch(kind, state);
  return patch ? { patch } : { state: { ...state, error: COMMIT_ERROR } };
}

// "Reset Defaults": name and text as at opening, the kind's plain default style, everything
// visible; the stored tool defaults are not consulted.
export function resetSettings(d: Drawing, state: SettingsState): SettingsState {
  return { ...state, name: d.name ?? '', text: dialogText(d), style: defaultStyle(d.kind), visibility: defaultVisibility(), error: '' };
}

export function applyTemplateToSettings(kind: DrawingKind, state: SettingsState, template: DrawingTemplate): SettingsState {
  const next: SettingsState = { ...state, style: { ...defaultStyle(kind), ...structuredClone(template.style) } };
  if (template.text !== undefined) next.text = template.text;
  return next;
}

// "Apply defaults": the plain default style, and the commit will delete the kind's tool defaults.
export function applyDefaultsToSettings(kind: DrawingKind, state: SettingsState): SettingsState {
  return { ...state, style: defaultStyle(kind), resetDefaults: true };
}

export function dialogTitle(d: Drawing): string {
  return d.name ? d.name : toolName(d.kind);
}

// A rename takes the trimmed value when it is non-empty and differs; null leaves the name.
export function renameValue(typed: string, current: string | undefined): string | null {
  const v = typed.trim();
  return v === '' || v === (current ?? '') ? null : v;
}

export const okEnabled = (d: Drawing, lockAll: boolean): boolean => !d.locked && !lockAll;
