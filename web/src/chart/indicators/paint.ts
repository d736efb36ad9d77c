// A series primitive that paints with a callback: background bands and cross plots.
import type { CanvasRenderingTarget2D } from 'fancy-canvas';
import type { PlotPoint } from './types';

export interface Painter {
  // Coordinates of a bar time and a price; null where the chart cannot place them.
  x(time: number): number | null;
  y(price: number): number | null;
  width: number;
  height: number;
  // The chart's bar spacing in px (for places right of the newest bar).
  barSpacing?: number;
}

interface Attached {
  chart: { timeScale(): { timeToCoordinate(time: never): number | null; options?(): { barSpacing?: number } } };
  series: { priceToCoordinate(price: number): number | null };
}

export class PaintPrimitive {
  private host: Attached | null = null;
  constructor(
    readonly kind: string,
    private readonly paint: (ctx: CanvasRenderingContext2D, painter: Painter) => void,
    private readonly z: 'bottom' | 'normal' = 'normal',
  ) {}

  attached(param: Attached): void {
    this.host = param;
  }

  detached(): void {
    this.host = null;
  }

  updateAllViews(): void {}

  paneViews() {
    return [{ zOrder: () => this.z, renderer: () => ({ draw: (target: CanvasRenderingTarget2D) => this.draw(target) }) }];
  }

  private draw(target: CanvasRenderingTarget2D): void {
    const host = this.host;
    if (!host) return;
    const timeScale = host.chart.timeScale();
    target.useMediaCoordinateSpace(({ context, mediaSize }) => {
      this.paint(context, {
        x: (t) => timeScale.timeToCoordinate(t as never),
        y: (p) => host.series.priceToCoordinate(p),
        width: mediaSize.width,
        height: mediaSize.height,
        barSpacing: timeScale.options?.().barSpacing,
      });
    });
  }
}

export interface BackgroundBar {
  time: number;
  color: string | null;
}

// Full-height bands, each from halfway to the previous bar to halfway to the next.
export function paintBackground(bars: readonly BackgroundBar[], times: readonly number[]) {
  return (ctx: CanvasRenderingContext2D, p: Painter) => {
    const index = new Map(times.map((t, i) => [t, i]));
    for (const bar of bars) {
      if (!bar.color) continue;
      const i = index.get(bar.time);
      if (i === undefined) continue;
      const x = p.x(bar.time);
      if (x === null) continue;
      const prev = i > 0 ? p.x(times[i - 1]) : null;
      const next = i + 1 < times.length ? p.x(times[i + 1]) : null;
      const half = next !== null ? (next - x) / 2 : prev !== null ? (x - prev) / 2 : 3;
      const left = prev !== null ? (x + prev) / 2 : x - half;
      ctx.fillStyle = bar.color;
      ctx.fillRect(left, 0, x + half - left, p.height);
    }
  };
}

// Crosses of size three times the line width at each value.
export function paintCrosses(points: readonly PlotPoint[], color: string, lineWidth: number) {
  const arm = (3 * lineWidth) / 2;
  return (ctx: CanvasRenderingContext2D, p: Painter) => {
    ctx.lineWidth = 1;
    for (const point of points) {
      if (point.value === null || !Number.isFinite(point.value)) continue;
      const x = p.x(point.time);
      const y = p.y(point.value);
      if (x === null || y === null) continue;
      ctx.strokeStyle = point.color ?? color;
      ctx.beginPath();
      ctx.moveTo(x - arm, y);
      ctx.lineTo(x + arm, y);
      ctx.moveTo(x, y - arm);
      ctx.lineTo(x, y + arm);
      ctx.stroke();
    }
  };
}

// A line (or stepped line) broken wherever a value is missing, with an optional fill to a base
// price for the broken area style.
export function paintBroken(
  points: readonly PlotPoint[],
  color: string,
  lineWidth: number,
  options: { stepped?: boolean; base?: number; fill?: string } = {},
) {
  return (ctx: CanvasRenderingContext2D, p: Painter) => {
    const runs: { x: number; y: number; color?: string }[][] = [];
    let run: { x: number; y: number; color?: string }[] = [];
    for (const point of points) {
      const x = point.value === null || !Number.isFinite(point.value) ? null : p.x(point.time);
      const y = x === null ? null : p.y(point.value as number);
      if (x === null || y === null) {
        if (run.length) runs.push(run);
        run = [];
        continue;
      }
      run.push({ x, y, color: point.color });
    }
    if (run.length) runs.push(run);
    const baseY = options.base !== undefined ? p.y(options.base) : null;
    for (const r of runs) {
      if (options.fill && baseY !== null && r.length > 1) {
        ctx.fillStyle = options.fill;
        ctx.beginPath();
        ctx.moveTo(r[0].x, baseY);
        for (const pt of r) ctx.lineTo(pt.x, pt.y);
        ctx.lineTo(r[r.length - 1].x, baseY);
        ctx.closePath();
        ctx.fill();
      }
      ctx.lineWidth = lineWidth;
      if (r.length === 1) {
        ctx.fillStyle = r[0].color ?? color;
        ctx.fillRect(r[0].x - lineWidth / 2, r[0].y - lineWidth / 2, lineWidth, lineWidth);
        continue;
      }
      for (let i = 0; i + 1 < r.length; i++) {
        // Each segment takes the colour of the point it starts from.
        ctx.strokeStyle = r[i].color ?? color;
        ctx.beginPath();
        ctx.moveTo(r[i].x, r[i].y);
        if (options.stepped) ctx.lineTo(r[i + 1].x, r[i].y);
        ctx.lineTo(r[i + 1].x, r[i + 1].y);
        ctx.stroke();
      }
    }
  };
}
