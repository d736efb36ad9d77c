// The drawing record, the stored document and its validation. A document is rejected whole
// when any record is bad: a half-read list saved back would silently lose the rest.

export const DRAWING_KINDS = [
  'stub',
  'trendline',
  'ray',
  'extended',
  'arrow',
  'horizontal',
  'rectangle',
  'ellipse',
  'fib',
  'text',
  'vertical',
  'hray',
  'cross',
  'infoLine',
  'parallelChannel',
  'longPosition',
  'shortPosition',
  'triangle',
  'fibExtension',
  'callout',
  'priceRange',
  'dateRange',
  'datePriceRange',
  'brush',
  'highlighter',
] as const;

export type DrawingKind = (typeof DRAWING_KINDS)[number];

const KIND_SET: ReadonlySet<string> = new Set(DRAWING_KINDS);

export function isDrawingKind(value: unknown): value is DrawingKind {
  return typeof value === 'string' && KIND_SET.has(value);
}

export interface DrawingAnchor {
  t_msc: number;
  price: number;
}

export type LineStyle = 'solid' | 'dashed' | 'dotted';

// Open record: the core keys below plus kind-specific ones.
export interface DrawingStyle {
  color?: string;
  lineWidth?: number;
  lineStyle?: string;
  fillColor?: string;
  fillOpacity?: number;
  fontSize?: number;
  [key: string]: unknown;
}

export interface VisibilityRange {
  on: boolean;
  from: number;
  to: number;
}

export const VISIBILITY_UNITS = ['seconds', 'minutes', 'hours', 'days', 'weeks', 'months'] as const;
export type VisibilityUnit = (typeof VISIBILITY_UNITS)[number];

export interface DrawingVisibility {
  ticks: boolean;
  seconds: VisibilityRange;
  minutes: VisibilityRange;
  hours: VisibilityRange;
  days: VisibilityRange;
  weeks: VisibilityRange;
  months: VisibilityRange;
  ranges: boolean;
}

export type DrawingLayer = 'drawings' | 'trading-overlays';

export interface Drawing {
  id: string;
  kind: DrawingKind;
  anchors: DrawingAnchor[];
  style: DrawingStyle;
  z: number;
  locked?: boolean;
  hidden?: boolean;
  layer?: DrawingLayer;
  name?: string;
  text?: string;
  visibility?: DrawingVisibility;
}

export const DEFAULT_STYLE: Readonly<DrawingStyle> = { color: '#ffffff', lineWidth: 1, lineStyle: 'solid' };

const UNIT_RANGES: Record<VisibilityUnit, [number, number]> = {
  seconds: [1, 59],
  minutes: [1, 59],
  hours: [1, 24],
  days: [1, 366],
  weeks: [1, 52],
  months: [1, 12],
};

export function defaultVisibility(): DrawingVisibility {
  const unit = (u: VisibilityUnit): VisibilityRange => ({ on: true, from: UNIT_RANGES[u][0], to: UNIT_RANGES[u][1] });
  return {
    ticks: true,
    seconds: unit('seconds'),
    minutes: unit('minutes'),
    hours: unit('hours'),
    days: unit('days'),
    weeks: unit('weeks'),
    months: unit('months'),
    ranges: true,
  };
}

export function copyVisibility(v: DrawingVisibility): DrawingVisibility {
  return {
    ticks: v.ticks,
    seconds: { ...v.seconds },
    minutes: { ...v.minutes },
    hours: { ...v.hours },
    days: { ...v.days },
    weeks: { ...v.weeks },
    months: { ...v.months },
    ranges: v.ranges,
  };
}

// A deep copy: anchors, style (with nested arrays and objects such as Fibonacci levels) and the
// visibility record are never shared between two drawings.
export function copyDrawing(d: Drawing): Drawing {
  const copy: Drawing = {
    ...d,
    anchors: d.anchors.map((a) => ({ ...a })),
    style: structuredClone(d.style),
  };
  if (d.visibility) copy.visibility = copyVisibility(d.visibility);
  return copy;
}

// The next free "host_NNNNNN" id after `counter`, skipping ids in use.
export function nextDrawingId(counter: number, used: ReadonlySet<string>): { id: string; counter: number } {
  let n = counter;
  for (;;) {
    n += 1;
    const id = `host_${String(n).padStart(6, '0')}`;
    if (!used.has(id)) return { id, counter: n };
  }
}

// Sanitised core style values, for painters and dialogs.
export interface CoreStyle {
  color: string;
  lineWidth: number;
  lineStyle: LineStyle;
  fillColor: string | undefined;
  fillOpacity: number;
  fontSize: number;
}

const finiteOr = (value: unknown, fallback: number): number =>
  typeof value === 'number' && Number.isFinite(value) ? value : fallback;
const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

export function coreStyle(style: DrawingStyle): CoreStyle {
  const lineStyle = style.lineStyle === 'dashed' || style.lineStyle === 'dotted' ? style.lineStyle : 'solid';
  const color = typeof style.color === 'string' && style.color !== '' ? style.color : '#ffffff';
  const fillColor = typeof style.fillColor === 'string' && style.fillColor !== '' ? style.fillColor : undefined;
  return {
    color,
    lineWidth: clamp(Math.round(finiteOr(style.lineWidth, 1)), 1, 40),
    lineStyle,
    fillColor,
    fillOpacity: clamp(finiteOr(style.fillOpacity, 0), 0, 1),
    fontSize: clamp(Math.round(finiteOr(style.fontSize, 12)), 8, 72),
  };
}

const isObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v);
const isFiniteNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

function validRange(v: unknown): boolean {
  return isObject(v) && typeof v.on === 'boolean' && isFiniteNumber(v.from) && isFiniteNumber(v.to);
}

function validVisibility(v: unknown): boolean {
  if (!isObject(v) || typeof v.ticks !== 'boolean' || typeof v.ranges !== 'boolean') return false;
  return VISIBILITY_UNITS.every((u) => validRange(v[u]));
}

export function isValidDrawing(value: unknown): value is Drawing {
  if (!isObject(value)) return false;
  const d = value;
  if (typeof d.id !== 'string' || d.id === '') return false;
  if (!isDrawingKind(d.kind)) return false;
  if (!Array.isArray(d.anchors) || d.anchors.length === 0) return false;
  if ((d.kind === 'longPosition' || d.kind === 'shortPosition') && d.anchors.length !== 3) return false;
  if (d.kind === 'text' && typeof d.text !== 'string') return false;
  if ('text' in d && d.text !== undefined && typeof d.text !== 'string') return false;
  if (!d.anchors.every((a) => isObject(a) && isFiniteNumber(a.t_msc) && isFiniteNumber(a.price))) return false;
  if (!isObject(d.style) || !isFiniteNumber(d.z)) return false;
  if (d.locked !== undefined && typeof d.locked !== 'boolean') return false;
  if (d.hidden !== undefined && typeof d.hidden !== 'boolean') return false;
  if (d.layer !== undefined && d.layer !== 'drawings' && d.layer !== 'trading-overlays') return false;
  if (d.name !== undefined && typeof d.name !== 'string') return false;
  if (d.visibility !== undefined && !validVisibility(d.visibility)) return false;
  return true;
}

export type DocumentReadResult = { ok: true; drawings: Drawing[] } | { ok: false; error: string };

export const DOCUMENT_VERSION = 1;

export function writeDrawingDocument(drawings: readonly Drawing[]): string {
  return JSON.stringify({ version: DOCUMENT_VERSION, drawings });
}

export function readDrawingDocument(input: unknown): DocumentReadResult {
  let value = input;
  if (typeof input === 'string') {
    try {
      value = JSON.parse(input);
    } catch (e) {
      const message = e instanceof Error && e.message ? e.message : 'parse error';
      return { ok: false, error: message };
    }
  }
  if (!isObject(value)) return { ok: false, error: 'not an object' };
  if (value.version !== DOCUMENT_VERSION) return { ok: false, error: 'unknown version' };
  if (!Array.isArray(value.drawings)) return { ok: false, error: 'drawings not array' };
  if (!value.drawings.every(isValidDrawing)) return { ok: false, error: 'bad drawing' };
  return { ok: true, drawings: value.drawings as Drawing[] };
}

// Only the trader's own drawings are stored; trading overlays live in memory.
export function isStoredLayer(d: Drawing): boolean {
  return d.layer === undefined || d.layer === 'drawings';
}
