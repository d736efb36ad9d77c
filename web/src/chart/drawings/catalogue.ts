// The drawing tools: names, rail groups, hotkeys, clicks to place, the library kind that draws
// each, default styles, where each keeps its text, and the level tables. Also the conversion of
// a stored drawing into the drawing library's form and back.
import {
  copyVisibility,
  DEFAULT_STYLE,
  type Drawing,
  type DrawingKind,
  type DrawingStyle,
  type DrawingVisibility,
} from './document';

export type ToolKind = Exclude<DrawingKind, 'stub'>;
export type ToolId = 'select' | ToolKind;
export type RailGroup = 'trend' | 'fib' | 'shapes' | 'brushes' | 'text' | 'position' | 'rangeTools';
export type TextFamily = 'top-level' | 'style-text' | 'range-style-text' | 'none';
export type LibraryKind =
  | 'trend-line'
  | 'ray'
  | 'extended-line'
  | 'horizontal-line'
  | 'vertical-line'
  | 'horizontal-ray'
  | 'cross-line'
  | 'info-line'
  | 'parallel-channel'
  | 'fib-retracement'
  | 'arrow'
  | 'rectangle'
  | 'triangle'
  | 'callout'
  | 'brush'
  | 'highlighter'
  | 'text'
  | 'trend-based-fib-extension'
  | 'price-range'
  | 'date-range'
  | 'date-and-price-range';

export interface ToolSpec {
  kind: ToolKind;
  name: string;
  group: RailGroup;
  hotkey: string | null;
  // Anchors that complete a placement; 'freehand' takes a stream while the button is held.
  clicks: number | 'freehand';
  library: LibraryKind | null;
  text: TextFamily;
}

const tool = (
  kind: ToolKind,
  name: string,
  group: RailGroup,
  hotkey: string | null,
  clicks: number | 'freehand',
  library: LibraryKind | null,
  text: TextFamily,
): ToolSpec => ({ kind, name, group, hotkey, clicks, library, text });

export const TOOLS: readonly ToolSpec[] = [
  tool('trendline', 'Trendline', 'trend', 'Alt+T', 2, 'trend-line', 'style-text'),
  tool('ray', 'Ray', 'trend', null, 2, 'ray', 'style-text'),
  tool('extended', 'Extended line', 'trend', null, 2, 'extended-line', 'style-text'),
  tool('horizontal', 'Horizontal line', 'trend', 'Alt+H', 1, 'horizontal-line', 'style-text'),
  tool('vertical', 'Vertical line', 'trend', 'Alt+V', 1, 'vertical-line', 'style-text'),
  tool('hray', 'Horizontal ray', 'trend', null, 1, 'horizontal-ray', 'style-text'),
  tool('cross', 'Cross line', 'trend', null, 1, 'cross-line', 'none'),
  tool('infoLine', 'Info line', 'trend', null, 2, 'info-line', 'style-text'),
  tool('parallelChannel', 'Parallel channel', 'trend', null, 3, 'parallel-channel', 'style-text'),
  tool('fib', 'Fib retracement', 'fib', 'Alt+F', 2, 'fib-retracement', 'none'),
  tool('arrow', 'Arrow', 'shapes', null, 2, 'arrow', 'style-text'),
  tool('rectangle', 'Rectangle', 'shapes', 'Alt+Shift+R', 2, 'rectangle', 'top-level'),
  tool('ellipse', 'Ellipse', 'shapes', null, 2, 'rectangle', 'top-level'),
  tool('triangle', 'Triangle', 'shapes', null, 3, 'triangle', 'none'),
  tool('callout', 'Callout', 'shapes', null, 2, 'callout', 'top-level'),
  tool('brush', 'Brush', 'brushes', null, 'freehand', 'brush', 'none'),
  tool('highlighter', 'Highlighter', 'brushes', null, 'freehand', 'highlighter', 'none'),
  tool('text', 'Text', 'text', null, 1, 'text', 'top-level'),
  tool('longPosition', 'Long position', 'position', null, 1, null, 'none'),
  tool('shortPosition', 'Short position', 'position', null, 1, null, 'none'),
  tool('fibExtension', 'Fib extension', 'rangeTools', null, 3, 'trend-based-fib-extension', 'none'),
  tool('priceRange', 'Price range', 'rangeTools', null, 2, 'price-range', 'range-style-text'),
  tool('dateRange', 'Date range', 'rangeTools', null, 2, 'date-range', 'range-style-text'),
  tool('datePriceRange', 'Date & price range', 'rangeTools', null, 2, 'date-and-price-range', 'range-style-text'),
];

const TOOL_BY_KIND = new Map<string, ToolSpec>(TOOLS.map((t) => [t.kind, t]));

export function toolSpec(kind: string): ToolSpec | undefined {
  return TOOL_BY_KIND.get(kind);
}

export const TOOL_ORDER: readonly ToolId[] = [
  'select',
  'trendline',
  'ray',
  'extended',
  'horizontal',
  'vertical',
  'hray',
  'cross',
  'infoLine',
  'parallelChannel',
  'fib',
  'arrow',
  'rectangle',
  'ellipse',
  'triangle',
  'callout',
  'brush',
  'highlighter',
  'text',
  'longPosition',
  'shortPosition',
  'fibExtension',
  'priceRange',
  'dateRange',
  'datePriceRange',
];

export function toolName(id: string): string {
  if (id === 'select') return 'Cursor';
  if (id === 'stub') return 'Drawing';
  return TOOL_BY_KIND.get(id)?.name ?? id;
}

export interface RailGroupSpec {
  group: 'cursor' | RailGroup | 'keep';
  split: boolean;
  aria?: string;
  defaultTool?: ToolKind;
  sections?: { title: string; tools: ToolKind[] }[];
}

export const RAIL_GROUPS: readonly RailGroupSpec[] = [
  { group: 'cursor', split: false },
  {
    group: 'trend',
    split: true,
    aria: 'Trend tools',
    defaultTool: 'trendline',
    sections: [
      {
        title: 'Lines',
        tools: ['trendline', 'ray', 'extended', 'horizontal', 'vertical', 'hray', 'cross', 'infoLine', 'parallelChannel'],
      },
    ],
  },
  { group: 'fib', split: false, defaultTool: 'fib' },
  {
    group: 'shapes',
    split: true,
    aria: 'Geometric shapes',
    defaultTool: 'arrow',
    sections: [
      { title: 'Arrows', tools: ['arrow'] },
      { title: 'Shapes', tools: ['rectangle', 'ellipse', 'triangle', 'callout'] },
    ],
  },
  {
    group: 'brushes',
    split: true,
    aria: 'Brushes',
    defaultTool: 'brush',
    sections: [{ title: 'Brushes', tools: ['brush', 'highlighter'] }],
  },
  { group: 'text', split: false, defaultTool: 'text' },
  {
    group: 'position',
    split: true,
    aria: 'Position tools',
    defaultTool: 'longPosition',
    sections: [{ title: 'Positions', tools: ['longPosition', 'shortPosition'] }],
  },
  {
    group: 'rangeTools',
    split: true,
    aria: 'Range tools',
    defaultTool: 'priceRange',
    sections: [{ title: 'Fib & ranges', tools: ['fibExtension', 'priceRange', 'dateRange', 'datePriceRange'] }],
  },
  { group: 'keep', split: false },
];

// The tool of an Alt hotkey (letter case ignored; Shift only where the table has it).
export function toolForHotkey(e: { key: string; altKey: boolean; shiftKey: boolean; ctrlKey?: boolean; metaKey?: boolean }): ToolKind | null {
  if (!e.altKey || e.ctrlKey || e.metaKey) return null;
  const letter = e.key.length === 1 ? e.key.toUpperCase() : '';
  if (letter === '') return null;
  const wanted = `Alt+${e.shiftKey ? 'Shift+' : ''}${letter}`;
  return TOOLS.find((t) => t.hotkey === wanted)?.kind ?? null;
}

export function defaultStyle(kind: DrawingKind): DrawingStyle {
  switch (kind) {
    case 'brush':
      return { color: '#00bcd4', lineWidth: 2, lineStyle: 'solid', fillBackground: false, fillColor: '#00bcd4', fillOpacity: 0.2 };
    case 'highlighter':
      return { color: '#f23645', lineWidth: 20, lineStyle: 'solid' };
    case 'longPosition':
    case 'shortPosition':
      return { color: '#808080', lineWidth: 1, lineStyle: 'solid', fillOpacity: 0.2, showPriceLabels: true };
    default:
      return { ...DEFAULT_STYLE };
  }
}

export function textFamily(kind: string): TextFamily {
  return TOOL_BY_KIND.get(kind)?.text ?? 'none';
}

// The user's text of a drawing, wherever its family keeps it.
export function drawingText(d: Drawing): string | undefined {
  switch (textFamily(d.kind)) {
    case 'top-level':
      return d.text;
    case 'style-text':
    case 'range-style-text':
      return typeof d.style.text === 'string' ? d.style.text : d.text;
    default:
      return undefined;
  }
}

// Saving a style for a kind that keeps its text in the style drops the record's own text.
export function withStyle(d: Drawing, style: DrawingStyle): Drawing {
  const next: Drawing = { ...d, style };
  if ('text' in style && textFamily(d.kind) !== 'top-level') delete next.text;
  return next;
}

const SMALL_LABEL_KINDS: ReadonlySet<string> = new Set(['horizontal', 'hray', 'priceRange', 'dateRange', 'datePriceRange']);

export function defaultLabelFontSize(kind: string): number {
  return SMALL_LABEL_KINDS.has(kind) ? 12 : 14;
}

export function defaultLabelAlign(kind: string): { horz: 'left' | 'center'; vert: 'top' | 'middle' | 'bottom' } {
  switch (kind) {
    case 'horizontal':
    case 'vertical':
    case 'rectangle':
    case 'ellipse':
      return { horz: 'center', vert: 'middle' };
    case 'hray':
      return { horz: 'center', vert: 'top' };
    case 'parallelChannel':
      return { horz: 'left', vert: 'bottom' };
    default:
      return { horz: 'center', vert: 'bottom' };
  }
}

export function displayName(d: Drawing): string {
  if (d.name) return d.name;
  const text = drawingText(d);
  if (text) return text;
  return toolName(d.kind);
}

export interface LevelSpec {
  coeff: number;
  color: string;
  visible: boolean;
  width?: number;
  style?: 'solid' | 'dashed' | 'dotted';
  label?: string;
  text?: string;
}

const fibRow = (coeff: number, color: string, visible: boolean): LevelSpec => ({ coeff, color, visible });

export const FIB_LEVELS: readonly LevelSpec[] = [
  fibRow(0, '#808080', true),
  fibRow(0.236, '#f23645', true),
  fibRow(0.382, '#ff9800', true),
  fibRow(0.5, '#4caf50', true),
  fibRow(0.618, '#089981', true),
  fibRow(0.786, '#00bcd4', true),
  fibRow(1, '#808080', true),
  fibRow(1.618, '#2962ff', true),
  fibRow(2.618, '#f23645', true),
  fibRow(3.618, '#9c27b0', true),
  fibRow(4.236, '#e91e63', true),
  fibRow(1.272, '#ff9800', false),
  fibRow(1.414, '#f23645', false),
  fibRow(2.272, '#ff9800', false),
  fibRow(2.414, '#4caf50', false),
  fibRow(2, '#089981', false),
  fibRow(3, '#00bcd4', false),
  fibRow(3.272, '#808080', false),
  fibRow(3.414, '#2962ff', false),
  fibRow(4, '#f23645', false),
  fibRow(4.272, '#9c27b0', false),
  fibRow(4.414, '#e91e63', false),
  fibRow(4.618, '#ff9800', false),
  fibRow(4.764, '#089981', false),
];

const channelRow = (coeff: number, visible: boolean, width: number, style: 'solid' | 'dashed'): LevelSpec => ({
  coeff,
  color: '#2962ff',
  visible,
  width,
  style,
});

export const CHANNEL_LEVELS: readonly LevelSpec[] = [
  channelRow(-0.25, false, 1, 'solid'),
  channelRow(0, true, 2, 'solid'),
  channelRow(0.25, false, 1, 'solid'),
  channelRow(0.5, true, 1, 'dashed'),
  channelRow(0.75, false, 1, 'solid'),
  channelRow(1, true, 2, 'solid'),
  channelRow(1.25, false, 1, 'solid'),
];

export const FIB_TREND_LINE = { visible: true, color: '#808080', width: 2, style: 'dashed' } as const;

const TREND_LABELS = { textColor: '#2962ff', fontSize: 14, horzLabelsAlign: 'center', vertLabelsAlign: 'bottom' };
const RANGE_DEFAULTS = {
  fillBackground: true,
  backgroundColor: '#2962ff',
  transparency: 85,
  textColor: '#ffffff',
  fontSize: 12,
  customTextColor: '#2962ff',
  customTextSize: 12,
};
const copyLevels = (levels: readonly LevelSpec[]) => levels.map((l) => ({ ...l }));

// Keys the library supplies where the stored style is silent.
export function libraryDefaults(kind: LibraryKind): Record<string, unknown> {
  switch (kind) {
    case 'trend-line':
      return { ...TREND_LABELS };
    case 'ray':
      return { ...TREND_LABELS, extendRight: true };
    case 'extended-line':
      return { ...TREND_LABELS, extendLeft: true, extendRight: true };
    case 'arrow':
      return { ...TREND_LABELS, leftEnd: 0, rightEnd: 1 };
    case 'info-line':
      return {
        ...TREND_LABELS,
        showStats: true,
        showPriceRange: true,
        showPercentPriceRange: true,
        showPipsPriceRange: true,
        showBarsRange: true,
        showDateTimeRange: true,
        showDistance: true,
        showAngle: true,
      };
    case 'horizontal-line':
      return { textColor: '#2962ff', showPriceLabels: true };
    case 'horizontal-ray':
      return { showPriceLabels: true };
    case 'vertical-line':
      return { textColor: '#2962ff', showTime: true, extendLine: true };
    case 'cross-line':
      return { textColor: '#ffffff', showPriceLabels: true, showTime: true };
    case 'parallel-channel':
      return {
        levels: copyLevels(CHANNEL_LEVELS),
        fillBackground: true,
        transparency: 80,
        textColor: '#2962ff',
        fontSize: 14,
        horzLabelsAlign: 'left',
        vertLabelsAlign: 'bottom',
      };
    case 'fib-retracement':
    case 'trend-based-fib-extension':
      return { levels: copyLevels(FIB_LEVELS), fillBackground: true, transparency: 80 };
    case 'rectangle':
      return {
        fillBackground: true,
        backgroundColor: '#9c27b0',
        transparency: 50,
        rectMiddleLine: { visible: false, color: '#9c27b0', width: 1, style: 'dashed' },
      };
    case 'triangle':
      return { fillBackground: true, backgroundColor: '#089981', transparency: 80 };
    case 'price-range':
    case 'date-range':
    case 'date-and-price-range':
      return { ...RANGE_DEFAULTS };
    case 'brush':
      return { fillBackground: false, backgroundColor: '#00bcd4', transparency: 80, leftEnd: 0, rightEnd: 0 };
    case 'highlighter':
      return {};
    case 'text':
      return {
        fontSize: 14,
        fillBackground: false,
        backgroundColor: '#2962ff',
        transparency: 75,
        drawBorder: false,
        borderColor: '#707070',
        wordWrap: false,
        wordWrapWidth: 200,
      };
    case 'callout':
      return { textColor: '#ffffff', fontSize: 14, backgroundColor: '#0097a7', transparency: 50, wordWrap: false, wordWrapWidth: 200 };
  }
}

export interface LibraryPoint {
  time: number; // seconds, fractional
  price: number;
}

export interface LibraryDrawing {
  id: string;
  kind: LibraryKind;
  // The product kind when it differs from the table's way back (an ellipse drawn as a rectangle).
  productKind: ToolKind;
  points: LibraryPoint[];
  style: Record<string, unknown>;
  locked?: boolean;
  hidden?: boolean;
  text?: string;
  name?: string;
  visibility?: DrawingVisibility;
}

const CORE_STYLE_KEYS = new Set(['color', 'lineWidth', 'lineStyle', 'fillColor', 'fillOpacity', 'fontSize', 'width', 'backgroundColor', 'transparency']);
const TEXT_INTO_STYLE: ReadonlySet<LibraryKind> = new Set([
  'horizontal-line',
  'horizontal-ray',
  'vertical-line',
  'trend-line',
  'ray',
  'extended-line',
  'info-line',
  'arrow',
  'parallel-channel',
  'price-range',
  'date-range',
  'date-and-price-range',
]);

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

// The stored drawing in the library's form, or null for kinds the library does not draw.
// With `forPainting` the library's defaults are laid under the style.
export function toLibDrawing(d: Drawing, forPainting = false): LibraryDrawing | null {
  if (d.kind === 'stub' || d.layer === 'trading-overlays') return null;
  const spec = TOOL_BY_KIND.get(d.kind);
  if (!spec || !spec.library) return null;
  const style: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(d.style)) if (!CORE_STYLE_KEYS.has(k)) style[k] = v;
  style.color = typeof d.style.color === 'string' && d.style.color !== '' ? d.style.color : '#ffffff';
  style.width = finite(d.style.lineWidth) ? d.style.lineWidth : 1;
  style.lineStyle = d.style.lineStyle === 'dashed' || d.style.lineStyle === 'dotted' ? d.style.lineStyle : 'solid';
  if (finite(d.style.fontSize)) style.fontSize = d.style.fontSize;
  if (typeof d.style.fillColor === 'string' && d.style.fillColor !== '') style.backgroundColor = d.style.fillColor;
  if (finite(d.style.fillOpacity)) style.transparency = 100 - d.style.fillOpacity * 100;

  const lib: LibraryDrawing = {
    id: d.id,
    kind: spec.library,
    productKind: spec.kind,
    points: d.anchors.map((a) => ({ time: a.t_msc / 1000, price: a.price })),
    style,
  };
  if (d.locked !== undefined) lib.locked = d.locked;
  if (d.hidden !== undefined) lib.hidden = d.hidden;
  if (d.text !== undefined) lib.text = d.text;
  if (d.name !== undefined) lib.name = d.name;
  if (d.visibility) lib.visibility = copyVisibility(d.visibility);
  if (forPainting) lib.style = paintingStyle(lib, d);
  return lib;
}

function paintingStyle(lib: LibraryDrawing, d: Drawing): Record<string, unknown> {
  const style: Record<string, unknown> = { ...libraryDefaults(lib.kind), ...lib.style };
  if (!('levels' in lib.style)) {
    const defaults = libraryDefaults(lib.kind).levels;
    if (Array.isArray(defaults)) {
      style.levels = (defaults as LevelSpec[]).map((l) => ({ ...l, color: lib.style.color as string }));
    }
  }
  if (TEXT_INTO_STYLE.has(lib.kind) && typeof d.text === 'string' && d.text !== '' && !('text' in lib.style)) {
    style.text = d.text;
  }
  return style;
}

const PRODUCT_OF_LIBRARY = new Map<LibraryKind, ToolKind>();
for (const t of TOOLS) if (t.library && !PRODUCT_OF_LIBRARY.has(t.library)) PRODUCT_OF_LIBRARY.set(t.library, t.kind);

// Back from the library's form after a drag; the record keeps its id, z and layer.
export function fromLibDrawing(lib: LibraryDrawing, original: Drawing): Drawing {
  const mapped = PRODUCT_OF_LIBRARY.get(lib.kind);
  if (!mapped) throw new Error(`fromLibDrawing: library kind "${lib.kind}" has no product mapping`);
  const kind: ToolKind = lib.kind === 'rectangle' && lib.productKind === 'ellipse' ? 'ellipse' : mapped;
  const anchors = lib.points.map((p) => {
    if (typeof p.time !== 'number' || Number.isNaN(p.time)) {
      throw new Error('fromLibDrawing: expected a numeric (UTCTimestamp) time; the library produced a non-numeric anchor time');
    }
    return { t_msc: Math.round(p.time * 1000), price: p.price };
  });
  const style: DrawingStyle = {};
  for (const [k, v] of Object.entries(lib.style)) if (!CORE_STYLE_KEYS.has(k)) style[k] = v;
  if (lib.style.color !== undefined) style.color = lib.style.color as string;
  if (lib.style.width !== undefined) style.lineWidth = lib.style.width as number;
  if (lib.style.lineStyle !== undefined) style.lineStyle = lib.style.lineStyle as string;
  if (lib.style.fontSize !== undefined) style.fontSize = lib.style.fontSize as number;
  if (lib.style.backgroundColor !== undefined) style.fillColor = lib.style.backgroundColor as string;
  if (finite(lib.style.transparency)) style.fillOpacity = (100 - lib.style.transparency) / 100;
  const d: Drawing = { id: original.id, kind, anchors, style, z: original.z };
  if (original.layer !== undefined) d.layer = original.layer;
  if (lib.locked !== undefined) d.locked = lib.locked;
  if (lib.hidden !== undefined) d.hidden = lib.hidden;
  if (lib.text !== undefined) d.text = lib.text;
  if (lib.name !== undefined) d.name = lib.name;
  if (lib.visibility) d.visibility = copyVisibility(lib.visibility);
  return d;
}
