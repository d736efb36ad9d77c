// Fills between two plots or two horizontal lines, painted by a series primitive in the pane of
// the indicator. Coordinates come from the host series' price scale and the chart's time scale.
import type { CanvasRenderingTarget2D } from 'fancy-canvas';
import { parseColor, rgbaText, withOpacity } from '../colors';
import type { HLineDescription, PlotPoint } from './types';

export const DEFAULT_PLOT_FILL = '#2962FF40';
export const DEFAULT_HLINE_FILL = 'rgba(41,98,255,0.1)';

// A fill of a result: between plots `plot1` and `plot2`, or between hlines `hline1` and `hline2`
// (ids). `colors` gives a colour per bar (null skips the bar); `transp` is 0..100.
export interface FillDescription {
  plot1?: string;
  plot2?: string;
  hline1?: string;
  hline2?: string;
  color?: string;
  transp?: number;
  colors?: (string | null | undefined)[];
  // A gradient: each bar's colour interpolated between the two by the first plot's value.
  topValue?: number;
  bottomValue?: number;
  topColor?: string;
  bottomColor?: string;
}

export interface FillQuad {
  t0: number;
  t1: number;
  a0: number;
  a1: number;
  b0: number;
  b1: number;
  color: string;
}

export interface FillBand {
  top: number;
  bottom: number;
  color: string;
}

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

export function fillColor(description: FillDescription, fallback: string, perBar?: string | null): string | null {
  const base = perBar ?? description.color ?? fallback;
  if (finite(description.transp)) return withOpacity(base, 1 - Math.min(100, Math.max(0, description.transp)) / 100) ?? null;
  const parsed = parseColor(base);
  return parsed && parsed.a > 0 ? rgbaText(parsed) : null;
}

export function gradientColor(description: FillDescription, value: number): string | null {
  const { topValue, bottomValue, topColor, bottomColor } = description;
  if (!finite(topValue) || !finite(bottomValue)) return null;
  const top = parseColor(topColor);
  const bottom = parseColor(bottomColor);
  if (!top || !bottom) return null;
  const span = topValue - bottomValue;
  const f = span === 0 ? 1 : Math.min(1, Math.max(0, (value - bottomValue) / span));
  const mix = (a: number, b: number) => a + (b - a) * f;
  return rgbaText({ r: mix(bottom.r, top.r), g: mix(bottom.g, top.g), b: mix(bottom.b, top.b), a: mix(bottom.a, top.a) });
}

// One quad per pair of neighbouring bars where both plots have values at both bars.
export function plotFillQuads(a: readonly PlotPoint[], b: readonly PlotPoint[], description: FillDescription): FillQuad[] {
  const quads: FillQuad[] = [];
  const byTime = new Map(b.map((p) => [p.time, p.value]));
  for (let i = 0; i + 1 < a.length; i++) {
    const a0 = a[i].value;
    const a1 = a[i + 1].value;
    const b0 = byTime.get(a[i].time);
    const b1 = byTime.get(a[i + 1].time);
    if (!finite(a0) || !finite(a1) || !finite(b0) || !finite(b1)) continue;
    const perBar = description.colors ? description.colors[i] : (gradientColor(description, a0) ?? undefined);
    if (description.colors && !perBar) continue;
    const color = fillColor(description, DEFAULT_PLOT_FILL, perBar);
    if (!color) continue;
    quads.push({ t0: a[i].time, t1: a[i + 1].time, a0, a1, b0, b1, color });
  }
  return quads;
}

// Per-bar colours or a gradient between two horizontal lines: a band per bar.
export function hlineFillQuads(lines: readonly HLineDescription[], description: FillDescription, times: readonly number[]): FillQuad[] {
  const one = lines.find((l) => l.id === description.hline1);
  const two = lines.find((l) => l.id === description.hline2);
  if (!one || !two || !finite(one.price) || !finite(two.price)) return [];
  const a = times.map((time) => ({ time, value: one.price }));
  const b = times.map((time) => ({ time, value: two.price }));
  return plotFillQuads(a, b, { ...description, plot1: undefined, plot2: undefined });
}

export function hlineFillBand(lines: readonly HLineDescription[], description: FillDescription): FillBand | null {
  const one = lines.find((l) => l.id === description.hline1);
  const two = lines.find((l) => l.id === description.hline2);
  if (!one || !two || !finite(one.price) || !finite(two.price)) return null;
  const color = fillColor(description, DEFAULT_HLINE_FILL);
  if (!color) return null;
  return { top: Math.max(one.price, two.price), bottom: Math.min(one.price, two.price), color };
}

export interface FillHost {
  priceToCoordinate(price: number): number | null;
}

export interface TimeScaleLike {
  timeToCoordinate(time: never): number | null;
}

interface Attached {
  chart: { timeScale(): TimeScaleLike };
  series: FillHost;
  requestUpdate(): void;
}

// The primitive: paints its quads and bands under the series of its pane.
export class FillPrimitive {
  private attachedTo: Attached | null = null;
  constructor(
    readonly quads: readonly FillQuad[],
    readonly bands: readonly FillBand[],
  ) {}

  attached(param: Attached): void {
    this.attachedTo = param;
  }

  detached(): void {
    this.attachedTo = null;
  }

  updateAllViews(): void {}

  paneViews() {
    return [{ zOrder: () => 'bottom' as const, renderer: () => ({ draw: (target: CanvasRenderingTarget2D) => this.draw(target) }) }];
  }

  private draw(target: CanvasRenderingTarget2D): void {
    const host = this.attachedTo;
    if (!host) return;
    const timeScale = host.chart.timeScale();
    const x = (t: number) => timeScale.timeToCoordinate(t as never);
    const y = (p: number) => host.series.priceToCoordinate(p);
    target.useMediaCoordinateSpace(({ context, mediaSize }) => {
      for (const band of this.bands) {
        const top = y(band.top);
        const bottom = y(band.bottom);
        if (top === null || bottom === null) continue;
        context.fillStyle = band.color;
        context.fillRect(0, Math.min(top, bottom), mediaSize.width, Math.abs(bottom - top));
      }
      for (const q of this.quads) {
        const x0 = x(q.t0);
        const x1 = x(q.t1);
        const ya0 = y(q.a0);
        const ya1 = y(q.a1);
        const yb0 = y(q.b0);
        const yb1 = y(q.b1);
        if (x0 === null || x1 === null || ya0 === null || ya1 === null || yb0 === null || yb1 === null) continue;
        context.fillStyle = q.color;
        context.beginPath();
        context.moveTo(x0, ya0);
        context.lineTo(x1, ya1);
        context.lineTo(x1, yb1);
        context.lineTo(x0, yb0);
        context.closePath();
        context.fill();
      }
    });
  }
}
