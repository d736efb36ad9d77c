// Price- and time-axis labels of drawings, as the chart library's axis views.
import type { LibraryDrawing } from '../catalogue';
import { labelTextColor, toHex6 } from '../color';

export interface AxisLabelView {
  coordinate(): number;
  text(): string;
  textColor(): string;
  backColor(): string;
  visible(): boolean;
  tickVisible(): boolean;
}

export class AxisLabel implements AxisLabelView {
  constructor(
    readonly at: number,
    readonly label: string,
    readonly fg: string,
    readonly bg: string,
  ) {}
  coordinate(): number {
    return this.at;
  }
  text(): string {
    return this.label;
  }
  textColor(): string {
    return this.fg;
  }
  backColor(): string {
    return this.bg;
  }
  visible(): boolean {
    return true;
  }
  tickVisible(): boolean {
    return true;
  }
}

// The drawing's colour as the label background (alpha dropped) and the readable text on it.
export function labelColors(color: unknown): { back: string; text: string } {
  const back = (typeof color === 'string' && toHex6(color)) || '#ffffff';
  return { back, text: labelTextColor(back) };
}

export interface AxisLabelSource {
  priceToY(price: number): number | null;
  timeToX(seconds: number): number | null;
  formatPrice(price: number): string;
  formatTime(seconds: number): string;
}

// Time labels of vertical and cross lines with `showTime`; price labels at every point of any
// other kind with `showPriceLabels`.
export function libraryAxisLabels(d: LibraryDrawing, src: AxisLabelSource, price: AxisLabel[], time: AxisLabel[]): void {
  const s = d.style;
  const { back, text } = labelColors(s.color);
  if ((d.kind === 'vertical-line' || d.kind === 'cross-line') && s.showTime === true && d.points.length > 0) {
    const x = src.timeToX(d.points[0].time);
    if (x !== null && Number.isFinite(x)) time.push(new AxisLabel(x, src.formatTime(d.points[0].time), text, back));
  }
  if (d.kind !== 'vertical-line' && s.showPriceLabels === true) {
    for (const p of d.points) {
      const y = src.priceToY(p.price);
      if (y !== null && Number.isFinite(y)) price.push(new AxisLabel(y, src.formatPrice(p.price), text, back));
    }
  }
}
