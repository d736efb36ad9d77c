// The shapes shared by the indicator registry, the manager, the renderer and the three dialogs.
// The registry and the renderer load lazily; everything here is types and so costs nothing.

// A bar as `calculate` sees it: time in seconds, volume always 0 (the archive is bid-only).
export interface IndicatorBar {
  time: number;
  open: number;
  high: number;
  low: number;
  close: number;
  volume: number;
}

export interface IndicatorContext {
  timeframe: string;
  timezone: string;
  tickerid: string;
  mintick: number;
  symbolType: string;
  lastBarConfirmed: boolean;
  foregroundColor: string;
  backgroundColor: string;
  leftVisibleBarTime?: number;
  rightVisibleBarTime?: number;
}

export type InputValue = string | number | boolean;

// An `active` condition: an input id (true when that input is true), or a combination.
export type ActiveCondition =
  | string
  | { not: ActiveCondition }
  | { any: ActiveCondition[] }
  | { all: ActiveCondition[] }
  | { input: string; eq?: InputValue; ne?: InputValue };

export type InputType = 'bool' | 'int' | 'float' | 'time' | 'source' | 'text_area' | 'string' | 'symbol';

export interface InputDescription {
  id: string;
  type: InputType;
  defval: InputValue;
  title?: string;
  tooltip?: string;
  group?: string;
  inline?: string;
  min?: number;
  max?: number;
  step?: number;
  options?: string[];
  active?: ActiveCondition;
}

export type PlotStyle =
  | 'line'
  | 'histogram'
  | 'columns'
  | 'circles'
  | 'cross'
  | 'stepline'
  | 'stepline_diamond'
  | 'linebr'
  | 'steplinebr'
  | 'area'
  | 'areabr';

export interface PlotDescription {
  id: string;
  title?: string;
  style?: PlotStyle;
  color?: string;
  lineWidth?: number;
  // "all" (default), "none", "data_window" or "status_line".
  display?: string;
  // A boolean, or the id of an input (else of a result visibility entry) that decides.
  visible?: boolean | string;
  histbase?: number;
  forceOverlay?: boolean;
}

export type LineStyleName = 'solid' | 'dashed' | 'dotted';

export interface HLineDescription {
  id?: string;
  price: number;
  title?: string;
  color?: string;
  lineWidth?: number;
  lineStyle?: LineStyleName;
  display?: string;
}

// A value per bar; null (or a non-finite number) where the plot has none.
export interface PlotPoint {
  time: number;
  value: number | null;
  color?: string;
}

export interface ShapeMarker {
  time: number;
  // "abovebar", "belowbar", "absolute" (at `price`), "top" or "bottom".
  location: string;
  shape: string;
  price?: number;
  color?: string;
  text?: string;
  textColor?: string;
  char?: string;
  size?: string | number;
}

export interface OhlcPoint {
  time: number;
  open: number;
  high: number;
  low: number;
  close: number;
  color?: string;
}

// What `calculate` answers. Only `plots` is required; the other kinds are optional, and the
// renderer draws those it knows (see IndicatorRenderer for which).
export interface IndicatorResult {
  plots: Record<string, PlotPoint[]>;
  visibility?: Record<string, boolean>;
  hlines?: HLineDescription[];
  fills?: unknown[];
  markers?: ShapeMarker[];
  arrows?: unknown[];
  barColors?: unknown[];
  bgColors?: unknown[];
  plotCandles?: Record<string, OhlcPoint[]>;
  plotBars?: Record<string, OhlcPoint[]>;
  labels?: unknown[];
  lines?: unknown[];
  boxes?: unknown[];
  linefills?: unknown[];
  polylines?: unknown[];
  tables?: unknown[];
}

export interface IndicatorMetadata {
  title?: string;
  shortTitle?: string;
  overlay?: boolean;
  usesVisibleRange?: boolean;
}

export type IndicatorGroup = 'standard' | 'community';

export interface IndicatorEntry {
  id: string;
  group: IndicatorGroup;
  name: string;
  shortName?: string;
  category: string;
  overlay?: boolean;
  // Decimals of its values on its own price axis, for indicators whose values are not prices
  // (RSI 0..100); without it the chart's price precision.
  precision?: number;
  metadata?: IndicatorMetadata;
  defaultInputs: Record<string, InputValue>;
  inputs: InputDescription[];
  plots: PlotDescription[];
  hlineConfig?: HLineDescription[];
  calculate(bars: readonly IndicatorBar[], inputs: Record<string, unknown>, context: IndicatorContext): IndicatorResult;
  // The same calculation kept live (see IndicatorStream); entries without it are calculated
  // afresh on every change.
  stream?(inputs: Record<string, unknown>, context: IndicatorContext): IndicatorStream;
}

// A calculation that keeps its state between calls, for live bars. `from` is the index of the
// first bar that differs from the bars of the previous call (0 on the first). The answer's plot
// lists are the previous call's, changed from `from` on; null when the calculation cannot go on
// from there, and the caller then calculates afresh.
export interface IndicatorStream {
  update(bars: readonly IndicatorBar[], from: number): IndicatorResult | null;
}

export interface IndicatorRegistry {
  entries: readonly IndicatorEntry[];
  get(id: string): IndicatorEntry | undefined;
}

export interface PlotOverride {
  visible?: boolean;
  color?: string;
  lineWidth?: number;
}

export interface IndicatorInstance {
  instanceId: string;
  indicatorId: string;
  inputs: Record<string, unknown>;
  plots?: Record<string, PlotOverride>;
  visible: boolean;
}

export interface IndicatorStatus {
  instanceId: string;
  indicatorId: string;
  title: string;
  shortTitle: string;
  overlay: boolean;
  paneIndex: number;
  visible: boolean;
  error: string | null;
}

export const entryTitle = (entry: IndicatorEntry | undefined, id: string): string =>
  entry?.metadata?.title || entry?.name || id;

export const entryShortTitle = (entry: IndicatorEntry | undefined, id: string): string =>
  entry?.metadata?.shortTitle || entry?.shortName || id;

export const isOverlayEntry = (entry: IndicatorEntry): boolean => entry.overlay === true || entry.metadata?.overlay === true;
