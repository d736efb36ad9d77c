// The trader's drawing preferences in the chart window's storage (tool defaults, favourite
// tools, bar positions, custom colours, style templates) and the small state rules of the
// toolbars (split groups, magnet, favourites, visibility presets).
//
// Every reader is lenient: missing storage, a failing read or malformed JSON reads as the
// default, and a malformed part is dropped rather than failing the whole value where that keeps
// the rest usable. Writers never throw; they report whether the value was stored.
import { readKey, writeKey, type StorageLike } from '../../shared/storage';
import { defaultStyle, RAIL_GROUPS, TOOL_ORDER, type RailGroup, type ToolId, type ToolKind } from './catalogue';
import { defaultVisibility, isDrawingKind, VISIBILITY_UNITS, type DrawingKind, type DrawingStyle, type DrawingVisibility, type VisibilityUnit } from './document';
import type { MagnetMode } from './hit';

export const PREFERENCE_KEYS = {
  toolDefaults: 'zelk.chart.toolDefaults.v1',
  favoriteTools: 'zelk.chart.favoriteTools.v1',
  favoriteToolsPos: 'zelk.chart.favoriteToolsPos.v1',
  selectedToolbarPos: 'zelk.chart.selectedToolbarPos.v1',
  customColors: 'zelk.chart.customColors.v1',
  drawingTemplates: 'zelk.chart.drawingTemplates.v1',
} as const;

function readJson(storage: StorageLike | null, key: string): unknown {
  const text = readKey(storage, key);
  if (text === null) return undefined;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

function writeJson(storage: StorageLike | null, key: string, value: unknown): boolean {
  return writeKey(storage, key, JSON.stringify(value));
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const isStoredKind = (v: unknown): v is Exclude<DrawingKind, 'stub'> => isDrawingKind(v) && v !== 'stub';

// ---- tool defaults --------------------------------------------------------------------------

// The style keys a kind's remembered defaults may hold; everything else (anchors-derived values,
// levels, texts) belongs to one drawing only.
export const TOOL_DEFAULT_KEYS = [
  'color',
  'lineWidth',
  'lineStyle',
  'fillColor',
  'fillOpacity',
  'fillBackground',
  'fontSize',
  'extendLeft',
  'extendRight',
  'showStats',
  'rectMiddleLine',
  'middleLine',
  'textColor',
  'bold',
  'italic',
  'horzLabelsAlign',
  'vertLabelsAlign',
  'showPriceLabels',
  'showTime',
] as const;
const TOOL_DEFAULT_KEY_SET: ReadonlySet<string> = new Set(TOOL_DEFAULT_KEYS);

export type ToolDefaults = Partial<Record<Exclude<DrawingKind, 'stub'>, DrawingStyle>>;

// The allowed keys of `style`; `rectMiddleLine` is copied so the entry never shares it.
export function toolDefaultsEntry(style: DrawingStyle): DrawingStyle {
  const out: DrawingStyle = {};
  for (const [k, v] of Object.entries(style)) {
    if (!TOOL_DEFAULT_KEY_SET.has(k) || v === undefined) continue;
    if (k === 'rectMiddleLine') {
      if (isRecord(v)) out.rectMiddleLine = { ...v };
      continue;
    }
    out[k] = v;
  }
  return out;
}

function cleanToolDefaults(value: unknown): ToolDefaults {
  const out: ToolDefaults = {};
  if (!isRecord(value)) return out;
  for (const [kind, style] of Object.entries(value)) {
    if (!isStoredKind(kind) || !isRecord(style)) continue;
    const entry = toolDefaultsEntry(style);
    if (Object.keys(entry).length > 0) out[kind] = entry;
  }
  return out;
}

export function readToolDefaults(storage: StorageLike | null): ToolDefaults {
  return cleanToolDefaults(readJson(storage, PREFERENCE_KEYS.toolDefaults));
}

export function writeToolDefaults(storage: StorageLike | null, defaults: ToolDefaults): boolean {
  return writeJson(storage, PREFERENCE_KEYS.toolDefaults, cleanToolDefaults(defaults));
}

// The style a new drawing of `kind` starts with: the kind's default overlaid with its entry.
export function seededStyle(kind: DrawingKind, defaults: ToolDefaults): DrawingStyle {
  const entry = kind === 'stub' ? undefined : defaults[kind];
  return { ...defaultStyle(kind), ...(entry ? toolDefaultsEntry(entry) : {}) };
}

// `defaults` with the allowed keys of `patch` merged into the kind's entry (stub never stored).
export function mergeToolDefaults(defaults: ToolDefaults, kind: DrawingKind, patch: DrawingStyle): ToolDefaults {
  if (!isStoredKind(kind)) return defaults;
  const changed = toolDefaultsEntry(patch);
  if (Object.keys(changed).length === 0) return defaults;
  return { ...defaults, [kind]: { ...(defaults[kind] ?? {}), ...changed } };
}

// "Apply defaults": the kind forgets its remembered style.
export function resetToolDefaults(defaults: ToolDefaults, kind: DrawingKind): ToolDefaults {
  if (!isStoredKind(kind) || !(kind in defaults)) return defaults;
  const next = { ...defaults };
  delete next[kind];
  return next;
}

// Reads, merges and writes in one step, the way a style change through the toolbar does.
export function rememberToolStyle(storage: StorageLike | null, kind: DrawingKind, patch: DrawingStyle): boolean {
  return writeToolDefaults(storage, mergeToolDefaults(readToolDefaults(storage), kind, patch));
}

export function forgetToolDefaults(storage: StorageLike | null, kind: DrawingKind): boolean {
  return writeToolDefaults(storage, resetToolDefaults(readToolDefaults(storage), kind));
}

// Puts a kind's entry back to what it was (the settings dialog's Cancel): written back, or
// removed when there was none.
export function restoreToolDefaults(storage: StorageLike | null, kind: DrawingKind, entry: DrawingStyle | undefined): boolean {
  const current = resetToolDefaults(readToolDefaults(storage), kind);
  if (!entry || !isStoredKind(kind)) return writeToolDefaults(storage, current);
  return writeToolDefaults(storage, { ...current, [kind]: toolDefaultsEntry(entry) });
}

// ---- favourite tools ------------------------------------------------------------------------

const TOOL_RANK = new Map<string, number>(TOOL_ORDER.map((id, i) => [id, i]));

export function cleanFavorites(value: unknown): ToolId[] {
  if (!Array.isArray(value)) return [];
  if (value.some((v) => typeof v !== 'string')) return [];
  const out: ToolId[] = [];
  for (const id of value as string[]) {
    if (TOOL_RANK.has(id) && !out.includes(id as ToolId)) out.push(id as ToolId);
  }
  return out;
}

export function readFavorites(storage: StorageLike | null): ToolId[] {
  return cleanFavorites(readJson(storage, PREFERENCE_KEYS.favoriteTools));
}

export function writeFavorites(storage: StorageLike | null, favorites: readonly ToolId[]): boolean {
  return writeJson(storage, PREFERENCE_KEYS.favoriteTools, cleanFavorites(favorites));
}

// Adds or removes `tool`; an added tool takes its place in the rail's tool order so the bar
// keeps a stable layout however the favourites were picked.
export function toggleFavorite(favorites: readonly ToolId[], tool: ToolId): ToolId[] {
  if (!TOOL_RANK.has(tool)) return [...favorites];
  if (favorites.includes(tool)) return favorites.filter((t) => t !== tool);
  return [...favorites, tool].sort((a, b) => (TOOL_RANK.get(a) ?? 0) - (TOOL_RANK.get(b) ?? 0));
}

// The favourites bar: a favourite's button selects its tool, or the cursor when it is active.
export function favoriteButtonTool(favorite: ToolId, active: ToolId): ToolId {
  return favorite === active ? 'select' : favorite;
}

// ---- bar positions --------------------------------------------------------------------------

export interface BarPosition {
  left: number;
  top: number;
}

export type BarKey = typeof PREFERENCE_KEYS.favoriteToolsPos | typeof PREFERENCE_KEYS.selectedToolbarPos;

export function readBarPosition(storage: StorageLike | null, key: BarKey): BarPosition | null {
  const v = readJson(storage, key);
  if (!isRecord(v)) return null;
  const { left, top } = v;
  if (typeof left !== 'number' || typeof top !== 'number' || !Number.isFinite(left) || !Number.isFinite(top)) return null;
  return { left, top };
}

export function writeBarPosition(storage: StorageLike | null, key: BarKey, pos: BarPosition): boolean {
  if (!Number.isFinite(pos.left) || !Number.isFinite(pos.top)) return false;
  return writeJson(storage, key, { left: pos.left, top: pos.top });
}

export const FAVORITES_BAR_DEFAULT: Readonly<BarPosition> = { left: 64, top: 80 };
export const FAVORITES_BAR_HEIGHT = 36;

export function favoritesBarWidth(count: number): number {
  return 20 + 28 * count + 8;
}

// A bar's position kept inside the pane (left first, so a bar wider than the pane sits at 0).
export function clampBar(pos: BarPosition, bar: { width: number; height: number }, pane: { width: number; height: number }, margin = 0): BarPosition {
  const fit = (v: number, size: number, room: number) => Math.max(margin, Math.min(v, room - size - margin));
  return { left: fit(pos.left, bar.width, pane.width), top: fit(pos.top, bar.height, pane.height) };
}

// ---- custom colours -------------------------------------------------------------------------

export const MAX_CUSTOM_COLORS = 20;

export function cleanCustomColors(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  return value.filter((v): v is string => typeof v === 'string').slice(-MAX_CUSTOM_COLORS);
}

export function readCustomColors(storage: StorageLike | null): string[] {
  return cleanCustomColors(readJson(storage, PREFERENCE_KEYS.customColors));
}

export function writeCustomColors(storage: StorageLike | null, colors: readonly string[]): boolean {
  return writeJson(storage, PREFERENCE_KEYS.customColors, cleanCustomColors([...colors]));
}

// The list after adding `color`: upper-cased, moved to the end, only the last 20 kept.
export function addCustomColor(colors: readonly string[], color: string): string[] {
  const c = color.trim().toUpperCase();
  if (c === '') return [...colors];
  return [...colors.filter((x) => x.toUpperCase() !== c), c].slice(-MAX_CUSTOM_COLORS);
}

// ---- templates ------------------------------------------------------------------------------

export interface DrawingTemplate {
  name: string;
  style: DrawingStyle;
  text?: string;
}

export type TemplateBook = Partial<Record<Exclude<DrawingKind, 'stub'>, DrawingTemplate[]>>;

export const MAX_TEMPLATE_NAME = 64;

function cleanTemplate(v: unknown): DrawingTemplate | null {
  if (!isRecord(v) || typeof v.name !== 'string' || v.name.trim() === '' || !isRecord(v.style)) return null;
  const t: DrawingTemplate = { name: v.name, style: structuredClone(v.style) };
  if (typeof v.text === 'string') t.text = v.text;
  return t;
}

export function cleanTemplates(value: unknown): TemplateBook {
  const out: TemplateBook = {};
  if (!isRecord(value)) return out;
  for (const [kind, list] of Object.entries(value)) {
    if (!isStoredKind(kind) || !Array.isArray(list)) continue;
    const kept = list.map(cleanTemplate).filter((t): t is DrawingTemplate => t !== null);
    if (kept.length > 0) out[kind] = kept;
  }
  return out;
}

export function readTemplates(storage: StorageLike | null): TemplateBook {
  return cleanTemplates(readJson(storage, PREFERENCE_KEYS.drawingTemplates));
}

export function writeTemplates(storage: StorageLike | null, book: TemplateBook): boolean {
  return writeJson(storage, PREFERENCE_KEYS.drawingTemplates, cleanTemplates(book));
}

const NAME_ORDER = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

// A kind's templates as the menu lists them: by name, numbers in number order ("9" before "10").
export function templatesOf(book: TemplateBook, kind: DrawingKind): DrawingTemplate[] {
  if (!isStoredKind(kind)) return [];
  return [...(book[kind] ?? [])].sort((a, b) => NAME_ORDER.compare(a.name, b.name));
}

// The name a save would use, or null when it cannot be saved (blank).
export function templateName(typed: string): string | null {
  const name = typed.trim().slice(0, MAX_TEMPLATE_NAME);
  return name === '' ? null : name;
}

// Whether saving under `typed` asks to replace an existing template.
export function templateExists(book: TemplateBook, kind: DrawingKind, typed: string): boolean {
  const name = templateName(typed);
  return name !== null && templatesOf(book, kind).some((t) => t.name === name);
}

// Stores a copy of `style` (and the text, when given); a template of the same name is replaced.
export function saveTemplate(book: TemplateBook, kind: DrawingKind, typed: string, style: DrawingStyle, text?: string): TemplateBook {
  const name = templateName(typed);
  if (name === null || !isStoredKind(kind)) return book;
  const template: DrawingTemplate = { name, style: structuredClone(style) };
  if (text !== undefined) template.text = text;
  const list = book[kind] ?? [];
  const at = list.findIndex((t) => t.name === name);
  const next = at >= 0 ? list.map((t, i) => (i === at ? template : t)) : [...list, template];
  return { ...book, [kind]: next };
}

// Removing the last template of a kind removes the kind's entry.
export function deleteTemplate(book: TemplateBook, kind: DrawingKind, name: string): TemplateBook {
  if (!isStoredKind(kind) || !book[kind]) return book;
  const rest = book[kind].filter((t) => t.name !== name);
  const next = { ...book };
  if (rest.length > 0) next[kind] = rest;
  else delete next[kind];
  return next;
}

// A drawing's whole style after applying `template` (the kind's default overlaid with it) and
// the text it brings, if any.
export function applyTemplate(kind: DrawingKind, template: DrawingTemplate): { style: DrawingStyle; text?: string } {
  const out: { style: DrawingStyle; text?: string } = { style: { ...defaultStyle(kind), ...structuredClone(template.style) } };
  if (template.text !== undefined) out.text = template.text;
  return out;
}

// ---- split groups ---------------------------------------------------------------------------

export type GroupMemory = Partial<Record<RailGroup, ToolKind>>;

// Every split group starts on its default tool.
export function initialGroupMemory(): GroupMemory {
  const out: GroupMemory = {};
  for (const g of RAIL_GROUPS) if (g.split && g.defaultTool) out[g.group as RailGroup] = g.defaultTool;
  return out;
}

export function groupOfTool(tool: ToolId): RailGroup | null {
  for (const g of RAIL_GROUPS) {
    if (!g.split || !g.sections) continue;
    if (g.sections.some((s) => s.tools.includes(tool as ToolKind))) return g.group as RailGroup;
  }
  return null;
}

// The memory after `tool` became active (from the rail, a hotkey or the favourites).
export function rememberGroupTool(memory: GroupMemory, tool: ToolId): GroupMemory {
  const group = groupOfTool(tool);
  if (group === null || memory[group] === tool) return memory;
  return { ...memory, [group]: tool as ToolKind };
}

// ---- magnet ---------------------------------------------------------------------------------

export interface MagnetState {
  mode: MagnetMode;
  // The last mode other than off, which the main button turns back on.
  last: Exclude<MagnetMode, 'off'>;
}

export const INITIAL_MAGNET: Readonly<MagnetState> = { mode: 'off', last: 'weak' };

export function toggleMagnet(state: MagnetState): MagnetState {
  return state.mode === 'off' ? { mode: state.last, last: state.last } : { mode: 'off', last: state.mode };
}

export function setMagnet(state: MagnetState, mode: MagnetMode): MagnetState {
  return mode === 'off' ? { mode, last: state.mode === 'off' ? state.last : state.mode } : { mode, last: mode };
}

export function magnetTitle(mode: MagnetMode): string {
  return mode === 'weak' ? 'Weak magnet' : mode === 'strong' ? 'Strong magnet' : 'Magnet';
}

// ---- remove button --------------------------------------------------------------------------

export function removeDisabled(count: number, lockAll: boolean): boolean {
  return count === 0 || lockAll;
}

export function removeTitle(count: number): string {
  return count === 1 ? 'Remove drawing' : 'Remove drawings';
}

export function removeAllLabel(count: number): string {
  return `Remove ${count} drawing${count === 1 ? '' : 's'}`;
}

// ---- visibility presets ---------------------------------------------------------------------

export type VisibilityPreset = 'above' | 'below' | 'only' | 'all';

export const VISIBILITY_PRESET_LABELS: Record<VisibilityPreset, string> = {
  above: 'Current interval and above',
  below: 'Current interval and below',
  only: 'Current interval only',
  all: 'All intervals',
};

type PresetUnit = 'ticks' | VisibilityUnit | 'ranges';
const PRESET_WALK: readonly PresetUnit[] = ['ticks', ...VISIBILITY_UNITS, 'ranges'];

function readResolution(resolution: string): { unit: PresetUnit; n: number } | null {
  const m = /^(\d+)([A-Z]?)$/.exec(resolution.trim().toUpperCase());
  if (!m) return null;
  const n = Number(m[1]);
  if (!Number.isFinite(n) || n < 1) return null;
  switch (m[2]) {
    case 'T':
      return { unit: 'ticks', n };
    case 'R':
      return { unit: 'ranges', n };
    case 'S': {
      if (n < 60) return { unit: 'seconds', n };
      return minutesOrHours(Math.floor(n / 60));
    }
    case 'D':
      return { unit: 'days', n };
    case 'W':
      return { unit: 'weeks', n };
    case 'M':
      return { unit: 'months', n };
    default:
      return minutesOrHours(n);
  }
}

function minutesOrHours(n: number): { unit: PresetUnit; n: number } {
  if (n < 60) return { unit: 'minutes', n };
  return { unit: 'hours', n: n % 60 === 0 ? n / 60 : Math.round(n / 60) };
}

// The visibility record a "More" menu preset gives at the chart's current resolution.
export function visibilityPreset(resolution: string | null, preset: VisibilityPreset): DrawingVisibility {
  const full = defaultVisibility();
  const current = readResolution(resolution ?? '1D');
  if (preset === 'all' || current === null) return full;
  if (current.unit === 'ticks' && preset === 'above') return full;
  if (current.unit === 'ranges' && preset === 'below') return full;
  const out = defaultVisibility();
  out.ticks = false;
  out.ranges = false;
  for (const u of VISIBILITY_UNITS) out[u].on = false;
  const at = PRESET_WALK.indexOf(current.unit);
  PRESET_WALK.forEach((unit, i) => {
    const whole = (i < at && preset === 'below') || (i > at && preset === 'above');
    if (unit === 'ticks' || unit === 'ranges') {
      if (whole || i === at) out[unit] = true;
      return;
    }
    if (whole) {
      out[unit] = { ...full[unit] };
    } else if (i === at) {
      const r = { ...full[unit], on: true };
      if (preset !== 'below') r.from = current.n;
      if (preset !== 'above') r.to = current.n;
      out[unit] = r;
    }
  });
  return out;
}

// ---- selected-drawing toolbar controls ------------------------------------------------------

export const TOOLBAR_LINE_WIDTHS = [1, 2, 3, 4] as const;
export const TOOLBAR_HIGHLIGHTER_WIDTHS = [8, 12, 20, 32, 48, 64, 80, 96] as const;
export const TOOLBAR_FONT_SIZES = [8, 10, 11, 12, 14, 16, 18, 20, 22, 24, 28, 32, 40] as const;
export const TOOLBAR_LINE_STYLES = [
  ['solid', 'Line'],
  ['dashed', 'Dashed line'],
  ['dotted', 'Dotted line'],
] as const;

export type ColorButtonId = 'line' | 'background' | 'text' | 'profit' | 'stop';

export interface ColorButton {
  id: ColorButtonId;
  label: string;
}

export interface ToolbarControls {
  colors: ColorButton[];
  widths: readonly number[] | null;
  lineStyle: boolean;
  fontSizes: readonly number[] | null;
}

const LINE: ColorButton = { id: 'line', label: 'Line color' };
const BACKGROUND: ColorButton = { id: 'background', label: 'Background color' };
const TEXT: ColorButton = { id: 'text', label: 'Text color' };

function controlsOf(kind: DrawingKind): ToolbarControls {
  const lines = (colors: ColorButton[], lineStyle: boolean): ToolbarControls => ({ colors, widths: TOOLBAR_LINE_WIDTHS, lineStyle, fontSizes: null });
  switch (kind) {
    case 'trendline':
    case 'ray':
    case 'extended':
    case 'arrow':
    case 'horizontal':
    case 'hray':
    case 'vertical':
    case 'infoLine':
      return lines([LINE, TEXT], true);
    case 'cross':
      return lines([LINE], true);
    case 'rectangle':
      return lines([LINE, BACKGROUND, TEXT], true);
    case 'ellipse':
    case 'parallelChannel':
      return lines([LINE, BACKGROUND, TEXT], false);
    case 'triangle':
    case 'brush':
      return lines([LINE, BACKGROUND], false);
    case 'fib':
    case 'fibExtension':
      return lines([LINE], false);
    case 'priceRange':
    case 'dateRange':
    case 'datePriceRange':
      return lines([{ id: 'line', label: 'Color' }, BACKGROUND, TEXT], false);
    case 'longPosition':
    case 'shortPosition':
      return {
        colors: [TEXT, { id: 'profit', label: 'Profit background color' }, { id: 'stop', label: 'Stop background color' }],
        widths: null,
        lineStyle: false,
        fontSizes: null,
      };
    case 'text':
    case 'callout':
      return { colors: [TEXT, BACKGROUND], widths: null, lineStyle: false, fontSizes: TOOLBAR_FONT_SIZES };
    case 'highlighter':
      return { colors: [LINE], widths: TOOLBAR_HIGHLIGHTER_WIDTHS, lineStyle: false, fontSizes: null };
    default:
      return { colors: [], widths: null, lineStyle: false, fontSizes: null };
  }
}

// The toolbar's controls for one drawing; the background button is left out while the drawing
// has no background, except for the brush, whose button is how its fill is turned on.
export function toolbarControls(kind: DrawingKind, style: DrawingStyle): ToolbarControls {
  const c = controlsOf(kind);
  if (kind !== 'brush' && style.fillBackground === false) return { ...c, colors: c.colors.filter((b) => b.id !== 'background') };
  return c;
}

const isRangeKind = (kind: DrawingKind) => kind === 'priceRange' || kind === 'dateRange' || kind === 'datePriceRange';

// The style key a colour button edits.
export function colorButtonKey(kind: DrawingKind, id: ColorButtonId): string {
  switch (id) {
    case 'line':
      return 'color';
    case 'background':
      return 'fillColor';
    case 'profit':
      return 'targetColor';
    case 'stop':
      return 'stopColor';
    case 'text':
      return kind === 'text' ? 'color' : isRangeKind(kind) ? 'customTextColor' : 'textColor';
  }
}

const num = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

// What a colour button shows: the colour text and, for the fills, the opacity 0..1.
export function colorButtonValue(kind: DrawingKind, style: DrawingStyle, id: ColorButtonId): { color: string; opacity: number } {
  const key = colorButtonKey(kind, id);
  const stored = typeof style[key] === 'string' ? (style[key] as string) : undefined;
  const fallback: Record<ColorButtonId, string> = {
    line: '#ffffff',
    background: typeof style.color === 'string' ? style.color : '#ffffff',
    text: isRangeKind(kind) ? '#2962ff' : '#ffffff',
    profit: '#089981',
    stop: '#f23645',
  };
  const color = stored ?? fallback[id];
  if (id === 'background') {
    const opacity = style.fillBackground === false ? 0 : num(style.fillOpacity) ? style.fillOpacity : kind === 'brush' ? 0.2 : 0.08;
    return { color, opacity };
  }
  if (id === 'profit' || id === 'stop') return { color, opacity: num(style.fillOpacity) ? style.fillOpacity : 0.2 };
  return { color, opacity: 1 };
}

// The style patch of a colour chosen on a button; a fill chosen at opacity 0 turns the fill off.
export function colorButtonPatch(kind: DrawingKind, id: ColorButtonId, color: string, opacity = 1): DrawingStyle {
  const patch: DrawingStyle = { [colorButtonKey(kind, id)]: color };
  const o = Math.min(1, Math.max(0, opacity));
  if (id === 'background') {
    patch.fillOpacity = o;
    patch.fillBackground = o > 0;
  } else if (id === 'profit' || id === 'stop') {
    patch.fillOpacity = o;
  }
  return patch;
}

export const MIXED = Symbol('mixed');

// The value every selected drawing shares, or MIXED when they differ (undefined for none).
export function sharedValue<T>(values: readonly T[]): T | typeof MIXED | undefined {
  if (values.length === 0) return undefined;
  return values.every((v) => v === values[0]) ? values[0] : MIXED;
}

// The width and font size the toolbar shows when the style has none.
export function shownLineWidth(kind: DrawingKind, style: DrawingStyle): number {
  if (num(style.lineWidth)) return style.lineWidth;
  return kind === 'brush' ? 2 : kind === 'highlighter' ? 20 : 1;
}

export function shownFontSize(style: DrawingStyle): number {
  return num(style.fontSize) ? style.fontSize : 14;
}
