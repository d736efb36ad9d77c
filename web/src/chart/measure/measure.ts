// The measure tool: its state machine (idle, armed, dragging, pending, frozen), the figures of a
// measurement (price change, percent, pips, bars, duration) and where its label box goes.
import type { ArbiterPointerEvent, InteractionReason } from '../layers';

export type MeasurePhase = 'idle' | 'armed' | 'dragging' | 'pending' | 'frozen';

export interface Anchor {
  t_msc: number;
  price: number;
}

export interface MeasureSnapshot {
  phase: MeasurePhase;
  armed: boolean;
  a: Anchor | null;
  b: Anchor | null;
}

export const DRAG_DONE_PX = 4;

export interface MeasureToolDeps {
  // A pixel point as an anchor (already magnet-snapped when the magnet is on), or null.
  anchorAt(x: number, y: number): Anchor | null;
  beginMeasure(): void;
  onAnchors?(a: Anchor | null, b: Anchor | null): void;
  onArmed?(armed: boolean): void;
}

const copy = (a: Anchor | null) => (a ? { ...a } : null);

export class MeasureTool {
  private phase: MeasurePhase = 'idle';
  private armed = false;
  private a: Anchor | null = null;
  private b: Anchor | null = null;
  private pressX = 0;
  private pressY = 0;
  private maxDistance = 0;
  private button = 0;
  private armedBefore = false;
  private readonly deps: MeasureToolDeps;

  constructor(deps: MeasureToolDeps) {
    this.deps = deps;
  }

  getSnapshot(): MeasureSnapshot {
    return { phase: this.phase, armed: this.armed, a: copy(this.a), b: copy(this.b) };
  }

  // While not idle the arbiter offers the measure handler every press first.
  shouldPreempt = (): boolean => this.phase !== 'idle';

  toggleArm(): void {
    if (this.armed) this.disarm();
    else this.arm();
  }

  arm(): void {
    if (this.phase === 'idle') this.phase = 'armed';
    this.setArmed(true);
  }

  disarm(): void {
    if (this.phase === 'armed') this.phase = 'idle';
    this.setArmed(false);
  }

  reset(): void {
    this.phase = 'idle';
    this.setAnchors(null, null);
    this.setArmed(false);
  }

  // Escape is taken before other key handlers: true when it was used.
  handleEscape(): boolean {
    if (this.phase === 'idle' && !this.armed) return false;
    this.reset();
    return true;
  }

  onPointerDown = (e: ArbiterPointerEvent): boolean => {
    if (!e.insidePlot) return false;
    const primary = e.button === 0;
    const middle = e.button === 1;
    if (this.phase === 'frozen' && primary && !e.shiftKey && !this.armed) {
      this.reset();
      return true;
    }
    if (this.phase === 'pending' && (primary || middle)) {
      const b = this.deps.anchorAt(e.x, e.y);
      if (b) this.setAnchors(this.a, b);
      this.phase = 'frozen';
      return true;
    }
    const start = this.armed || middle || (primary && e.shiftKey && e.shiftEmptyFallback === true);
    if (!start) return false;
    const p = this.deps.anchorAt(e.x, e.y);
    if (!p) return false;
    this.pressX = e.x;
    this.pressY = e.y;
    this.maxDistance = 0;
    this.button = e.button;
    this.armedBefore = this.armed;
    this.phase = 'dragging';
    this.setAnchors(p, { ...p });
    this.deps.beginMeasure();
    return true;
  };

  onPointerMove = (e: ArbiterPointerEvent): boolean => {
    if (this.phase === 'dragging') {
      this.track(e);
      return true;
    }
    if (this.phase === 'pending') {
      const b = this.deps.anchorAt(e.x, e.y);
      if (b) this.setAnchors(this.a, b);
    }
    return false;
  };

  onPointerUp = (e: ArbiterPointerEvent): boolean => {
    if (this.phase !== 'dragging') return false;
    this.track(e);
    if (this.maxDistance >= DRAG_DONE_PX) {
      this.phase = 'frozen';
      this.setArmed(false);
      return true;
    }
    if (this.button === 1) {
      // A middle click toggles arming.
      if (this.armedBefore) {
        this.reset();
      } else {
        this.phase = 'armed';
        this.setAnchors(null, null);
        this.setArmed(true);
      }
      return true;
    }
    this.phase = 'pending';
    this.setArmed(false);
    return true;
  };

  onInteractionEnded = (reason: InteractionReason): void => {
    if (reason === 'begin' || reason === 'end') return;
    if (reason === 'leave' || reason === 'cancel') {
      if (this.phase === 'dragging') {
        this.phase = this.armed ? 'armed' : 'idle';
        this.setAnchors(null, null);
      }
      return;
    }
    this.reset();
  };

  private track(e: ArbiterPointerEvent): void {
    this.maxDistance = Math.max(this.maxDistance, Math.hypot(e.x - this.pressX, e.y - this.pressY));
    const b = this.deps.anchorAt(e.x, e.y);
    if (b) this.setAnchors(this.a, b);
  }

  private setAnchors(a: Anchor | null, b: Anchor | null): void {
    this.a = a;
    this.b = b;
    this.deps.onAnchors?.(copy(a), copy(b));
  }

  private setArmed(on: boolean): void {
    if (this.armed === on) return;
    this.armed = on;
    this.deps.onArmed?.(on);
  }
}

// ---- figures ----

export interface MeasureMetrics {
  delta: number;
  percent: number;
  priceText: string;
  pipsText: string | null;
  bars: number;
  durationMs: number;
  barsText: string;
  bullish: boolean;
}

export function measureDigits(precision: unknown): number {
  const n = typeof precision === 'number' && Number.isFinite(precision) ? Math.floor(precision) : 5;
  return Math.max(0, Math.min(8, n));
}

export function durationText(spanMs: number, timeframeMs: number): string {
  const neg = spanMs < 0;
  const abs = Math.abs(spanMs);
  const secondsMode = timeframeMs < 60_000 || abs < 60_000;
  let text: string;
  if (abs < 60_000 && secondsMode) text = `${(abs / 1000).toFixed(1)}s`;
  else if (abs < 3_600_000) {
    const minutes = Math.floor(abs / 60_000);
    text = secondsMode ? `${minutes}m ${Math.round((abs - minutes * 60_000) / 1000)}s` : `${minutes}m`;
  } else if (abs < 86_400_000) text = `${Math.floor(abs / 3_600_000)}h`;
  else text = `${Math.floor(abs / 86_400_000)}d`;
  return neg ? `-${text}` : text;
}

export function measureMetrics(
  a: Anchor,
  b: Anchor,
  opts: { precision: number; pipSize: number; indexOf: (t: number) => number | null; timeframeMs: number },
): MeasureMetrics {
  const digits = measureDigits(opts.precision);
  const delta = b.price - a.price;
  const sign = delta >= 0 ? '+' : '-';
  const percent = a.price === 0 ? 0 : (delta / Math.abs(a.price)) * 100;
  const priceText = `${sign}${Math.abs(delta).toFixed(digits)} (${sign}${Math.abs(percent).toFixed(2)}%)`;
  const pipsText = opts.pipSize > 0 ? `${sign}${Math.abs(delta / opts.pipSize).toFixed(1)}p` : null;
  const ia = opts.indexOf(a.t_msc);
  const ib = opts.indexOf(b.t_msc);
  const bars = ia !== null && ib !== null ? Math.round(ib - ia) : 0;
  const durationMs = b.t_msc - a.t_msc;
  const barsText = `${bars}${Math.abs(bars) === 1 ? ' bar' : ' bars'}, ${durationText(durationMs, opts.timeframeMs)}`;
  return { delta, percent, priceText, pipsText, bars, durationMs, barsText, bullish: delta >= 0 };
}

// ---- label box ----

export const LABEL = { height: 34, padX: 12, inset: 6, gap: 8 } as const;

export function labelBox(
  pa: { x: number; y: number },
  pb: { x: number; y: number },
  textWidth: number,
  bullish: boolean,
  pane: { width: number; height: number },
): { left: number; top: number; width: number; height: number } {
  const width = textWidth + 2 * LABEL.padX;
  const h = LABEL.height;
  const clampX = (x: number) => Math.max(LABEL.inset, Math.min(pane.width - LABEL.inset - width, x));
  const clampY = (y: number) => Math.max(LABEL.inset, Math.min(pane.height - LABEL.inset - h, y));
  const left = clampX((pa.x + pb.x) / 2 - width / 2);
  const higher = Math.min(pa.y, pb.y);
  const lower = Math.max(pa.y, pb.y);
  const above = higher - LABEL.gap - h;
  const below = lower + LABEL.gap;
  let top = bullish ? above : below;
  if (bullish && above < LABEL.inset) top = below;
  else if (!bullish && below + h > pane.height - LABEL.inset) top = above;
  return { left, top: clampY(top), width, height: h };
}
