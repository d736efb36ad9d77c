// What the chart view hands to the layers drawn over its candles (trade overlays, news flags,
// the measure tool): the chart objects, the loaded bars and the pointer arbiter. The view owns
// all of them; a layer only attaches to them and lets go when it unmounts.
import type { IChartApi, ISeriesApi, Time } from 'lightweight-charts';
import type { StateFrame } from '../shared/types';

export interface ChartBar {
  time: number; // open time, ms UTC
  open: number;
  high: number;
  low: number;
  close: number;
  gap?: boolean;
}

export type ArbiterMode =
  | 'pan-zoom'
  | 'drawing-gesture'
  | 'drag-handle'
  | 'protection-drag'
  | 'measure'
  | 'marquee-select';

export type ArbiterPhase = 'down' | 'move' | 'up';

// A pointer event in CSS pixels relative to the chart container's top-left corner.
export interface ArbiterPointerEvent {
  x: number;
  y: number;
  insidePlot: boolean;
  button: number;
  buttons: number;
  shiftKey: boolean;
  ctrlKey: boolean;
  pointerId: number;
  phase?: ArbiterPhase;
  shiftEmptyFallback?: boolean;
}

export type ArbiterHandler = (e: ArbiterPointerEvent) => boolean;
export type InteractionReason = 'begin' | 'end' | 'leave' | 'cancel' | 'hard';
export type InteractionListener = (reason: InteractionReason, mode: ArbiterMode) => void;

// The part of the pointer arbiter the layers use; registrations answer their removal.
export interface ChartArbiter {
  getMode(): ArbiterMode;
  isChartInteractive(): boolean;
  didOrderActionReach(): boolean;
  resetOrderActionFlag(): void;
  registerPointerHandler(h: ArbiterHandler): () => void;
  registerMeasureHandler(h: ArbiterHandler, shouldPreempt?: (e: ArbiterPointerEvent) => boolean): () => void;
  registerOrderHandler(h: ArbiterHandler): () => void;
  registerChartHandler(h: ArbiterHandler): () => void;
  registerDrawingHandler(h: ArbiterHandler): () => void;
  subscribeInteraction(l: InteractionListener): void;
  unsubscribeInteraction(l: InteractionListener): void;
  beginProtectionDrag(): void;
  beginMeasure(): void;
  beginHandleDrag(): void;
  beginDrawingGesture(): void;
  beginMarqueeSelect(): void;
  endGesture(reason?: InteractionReason): void;
}

// Notices the view sends its layers: bars replaced or extended, the visible range or size changed;
// 'reset' when the timeframe changed or the replay was rewound (clear hover, flags and the
// measurement); 'theme' when the colour theme changed.
export type ChartNotice = 'bars' | 'view' | 'reset' | 'theme';

// Times right of the newest bar, following the market's weekly rhythm (see futureTimeAxis.ts).
export interface FutureTimes {
  timeAfter(t: number, n: number): number;
  timeBefore(t: number, n: number): number;
  slotsBetween(a: number, b: number): number;
}

export interface ChartLayerContext {
  chart: IChartApi;
  series: ISeriesApi<'Candlestick'>;
  // The element over the chart pane that layers put their own DOM into (absolutely positioned).
  overlayHost: HTMLElement;
  arbiter: ChartArbiter;
  bars(): readonly ChartBar[];
  timeframe(): string;
  // Decimals of the series' price format.
  precision(): number;
  // The newest frame the page holds, or null.
  frame(): StateFrame | null;
  subscribe(listener: (notice: ChartNotice) => void): () => void;
  // ms UTC <-> the chart library's time (seconds).
  toChartTime(ms: number): Time;
  // The learned future time axis of the loaded bars.
  future(): FutureTimes;
  // The active theme's colours, by group and key (canvas.bg, candle.up, trade.sell, ...).
  palette(): Readonly<Record<string, Readonly<Record<string, string>>>>;
  // The measure tool's arming switch, for controls outside the chart pane (a toolbar button or
  // a shortcut). The measure layer installs it; null until then.
  measureControl: MeasureControl;
}

// A small slot the measure layer fills: `set` installs its arming toggle, `toggle` calls it.
export interface MeasureControl {
  set(toggle: (() => void) | null): void;
  toggle(): void;
  // Whether the measure tool is armed or measuring (the context menu stays shut then).
  isActive(): boolean;
  setActive(active: boolean): void;
}
