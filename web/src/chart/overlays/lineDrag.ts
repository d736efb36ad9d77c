// The drag of a pointer leg's dashed line, routed through the pointer arbiter: a press on the
// line begins a protection drag, moves stream prices through the sender, the release confirms
// the level (and takes it back when the engine refuses).
import { Actions, type SimAction } from '../../shared/intents';
import type { SimIntentResult, StateFrame } from '../../shared/types';
import type { ArbiterMode, ArbiterPointerEvent, InteractionReason } from '../layers';
import { isRefused, refusalToastText } from './drops';
import { type PointerLeg, hitLeg } from './legs';

export interface LineDragDeps {
  frame(): StateFrame | null;
  // The legs as drawn now, with their y (null when off the scale).
  placedLegs(): { leg: PointerLeg; y: number | null }[];
  priceAt(y: number): number | null;
  hasStagedRiskOrder(): boolean;
  setFlag(on: boolean): void;
  beginProtectionDrag(): void;
  sender: {
    handlePointerPrice(target: { ticket: number; isSl: boolean }, price: number): void;
    flushPending(): Promise<void>;
  };
  dispatch(action: SimAction): Promise<SimIntentResult | null>;
  toast(text: string): void;
  repaint(): void;
}

export interface LiveLineDrag {
  leg: PointerLeg;
  y: number;
  moved: boolean;
}

const num = (v: unknown) => (typeof v === 'number' ? v : Number(v));

export class PointerLineDrag {
  private drag: LiveLineDrag | null = null;
  private readonly deps: LineDragDeps;

  constructor(deps: LineDragDeps) {
    this.deps = deps;
  }

  get live(): LiveLineDrag | null {
    return this.drag;
  }

  // The arbiter's pointer handler.
  handle = (e: ArbiterPointerEvent): boolean => {
    if (e.phase === 'down') return this.down(e);
    if (e.phase === 'move') return this.move(e);
    if (e.phase === 'up') {
      void this.up();
      return true;
    }
    return false;
  };

  down(e: ArbiterPointerEvent): boolean {
    if (this.drag) return true;
    const hit = hitLeg(
      this.deps.placedLegs().map((p) => ({ ...p })),
      e.y,
    );
    if (!hit) return false;
    this.drag = { leg: hit.leg, y: e.y, moved: false };
    if (!this.deps.hasStagedRiskOrder()) this.deps.setFlag(true);
    this.deps.beginProtectionDrag();
    return true;
  }

  move(e: ArbiterPointerEvent): boolean {
    const d = this.drag;
    if (!d) return true;
    const price = this.deps.priceAt(e.y);
    if (price !== null && Number.isFinite(price)) {
      d.y = e.y;
      d.moved = true;
      this.deps.repaint();
      this.deps.sender.handlePointerPrice({ ticket: d.leg.ticket, isSl: d.leg.isSl }, price);
    }
    return true;
  }

  async up(): Promise<void> {
    const d = this.drag;
    this.drag = null;
    if (!d) return;
    this.deps.repaint();
    if (!d.moved || this.deps.hasStagedRiskOrder()) {
      await this.deps.sender.flushPending();
      this.deps.setFlag(false);
      return;
    }
    try {
      await this.deps.sender.flushPending();
      const confirm = Actions.confirmPointerLevels(d.leg.ticket);
      const result = confirm ? await this.deps.dispatch(confirm) : null;
      if (isRefused(result, num(this.deps.frame()?.modification_refusal_code))) {
        const cancel = Actions.cancelPointerLevels(d.leg.ticket);
        if (cancel) await this.deps.dispatch(cancel);
        this.deps.toast(refusalToastText(result));
      }
    } finally {
      this.deps.setFlag(false);
    }
  }

  // Drops the live drag without committing it.
  end(): void {
    if (this.drag) {
      this.drag = null;
      this.deps.repaint();
    }
  }

  // Arbiter interaction events: anything but "begin" ends the drag; a leave, cancel or hard
  // interrupt also clears the page flag.
  onInteraction = (reason: InteractionReason, _mode?: ArbiterMode): void => {
    if (reason === 'begin') return;
    this.end();
    if (reason !== 'end') this.deps.setFlag(false);
  };
}
