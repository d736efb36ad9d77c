// The drag of a level pill (stop, target, pointer pills and the entry pill's SL/TP chips): a
// press, a move of 3 px or more that activates it, and a finish that becomes engine actions. A
// click seeds a leg, a cancel drops the leg, a drop reports the price and then asks the engine
// to confirm, undoing the leg when the engine refuses.
import { Actions, type SimAction } from '../../shared/intents';
import type { SimIntentResult, StateFrame } from '../../shared/types';
import { type DropHold } from './drops';
import { isRefused, refusalToastText, resultRevision } from './drops';
import { type LegKey, pointerLegsOf } from './legs';
import type { PointerReport, PointerSession } from './sender';

export const ACTIVATE_PX = 3;
export const PREVIEW_TOP = 4;
export const PREVIEW_BOTTOM_GAP = 24;

export interface PillDragDeps {
  frame(): StateFrame | null;
  session(): PointerSession | null;
  dispatch(action: SimAction): Promise<SimIntentResult | null>;
  report(report: PointerReport): Promise<unknown>;
  priceAt(y: number): number | null;
  paneHeight(): number;
  setFlag(on: boolean): void;
  preview(p: { isSl: boolean; y: number; price: number | null } | null): void;
  hold: DropHold;
  toast(text: string): void;
  // The press ended: stop listening to the window.
  detach(): void;
}

export interface PressInfo {
  ticket: number;
  isSl: boolean;
  y: number;
  pointerId: number;
  pointerType: string;
  buttons: number;
}

export interface MoveInfo {
  y: number;
  pointerId: number;
  buttons: number;
}

interface Press extends PressInfo {
  active: boolean;
  lastPrice: number | null;
  sawHeld: boolean;
}

export type FinishKind = 'drop' | 'cancel';

const num = (v: unknown) => (typeof v === 'number' ? v : Number(v));

const stagingTargets = (frame: StateFrame | null, ticket: number) => {
  const t = num(frame?.committed_staging?.target_ticket);
  return Number.isFinite(t) && t > 0 && t === ticket;
};

export class PillDrag {
  private press: Press | null = null;
  private readonly deps: PillDragDeps;

  constructor(deps: PillDragDeps) {
    this.deps = deps;
  }

  get pressed(): boolean {
    return this.press !== null;
  }

  get active(): boolean {
    return this.press?.active ?? false;
  }

  begin(info: PressInfo): void {
    this.press = {
      ...info,
      active: false,
      lastPrice: null,
      sawHeld: info.pointerType === 'mouse' && (info.buttons & 1) === 1,
    };
  }

  // Answers the finish when the move ended the press (a mouse released outside the window).
  move(info: MoveInfo): Promise<void> | null {
    const p = this.press;
    if (!p || info.pointerId !== p.pointerId) return null;
    if (p.pointerType === 'mouse' && p.sawHeld && (info.buttons & 1) === 0) return this.finish('drop');
    if (!p.active) {
      if (Math.abs(info.y - p.y) < ACTIVATE_PX) return null;
      p.active = true;
      this.deps.setFlag(true);
    }
    const bottom = Math.max(PREVIEW_TOP, this.deps.paneHeight() - PREVIEW_BOTTOM_GAP);
    const y = Math.min(bottom, Math.max(PREVIEW_TOP, info.y));
    const price = this.deps.priceAt(y);
    if (price !== null && Number.isFinite(price)) p.lastPrice = price;
    this.deps.preview({ isSl: p.isSl, y, price });
    return null;
  }

  up(pointerId: number): Promise<void> | null {
    if (!this.press || pointerId !== this.press.pointerId) return null;
    return this.finish('drop');
  }

  cancel(): Promise<void> | null {
    return this.press ? this.finish('cancel') : null;
  }

  // Losing the window cancels a live drag and forgets a press that never moved.
  blur(): Promise<void> | null {
    if (!this.press) return null;
    if (this.press.active) return this.finish('cancel');
    this.press = null;
    this.deps.detach();
    return null;
  }

  private clear(): void {
    this.deps.preview(null);
    this.deps.setFlag(false);
  }

  private async sendReport(leg: LegKey, price: number | null): Promise<void> {
    if (price === null) return;
    const session = this.deps.session();
    if (!session) return;
    try {
      await this.deps.report({
        session_id: session.sessionId,
        revision: session.revision,
        ticket: leg.ticket,
        is_sl: leg.isSl,
        price,
      });
    } catch {
      // Reports are fire-and-forget; the confirmation tells whether the level holds.
    }
  }

  async finish(kind: FinishKind): Promise<void> {
    const p = this.press;
    if (!p) return;
    this.deps.detach();
    this.press = null;
    const leg: LegKey = { ticket: p.ticket, isSl: p.isSl };
    const frame = this.deps.frame();

    if (stagingTargets(frame, p.ticket)) {
      // The staged order's leg follows the report in the engine; nothing to confirm here.
      if (kind === 'drop' && p.active) await this.sendReport(leg, p.lastPrice);
      this.clear();
      return;
    }
    if (kind === 'cancel') {
      this.clear();
      if (pointerLegsOf(frame).some((l) => l.ticket === p.ticket && l.isSl === p.isSl)) {
        const action = Actions.cancelPointerLevels(p.ticket);
        if (action) await this.deps.dispatch(action);
      }
      return;
    }
    if (!p.active) {
      this.clear();
      await this.deps.dispatch(Actions.seedModificationLeg(p.ticket, p.isSl));
      return;
    }

    const token = this.deps.hold.start(leg);
    let revision: number | null = null;
    try {
      // The report is queued before the confirmation is sent; the engine drains queued reports
      // before it confirms, so the confirmation sees the dropped price.
      await this.sendReport(leg, p.lastPrice);
      const confirm = Actions.confirmPointerLevels(p.ticket);
      const result = confirm ? await this.deps.dispatch(confirm) : null;
      revision = resultRevision(result);
      if (isRefused(result, num(this.deps.frame()?.modification_refusal_code))) {
        const cancel = Actions.cancelPointerLevels(p.ticket);
        if (cancel) {
          const undone = await this.deps.dispatch(cancel);
          revision = resultRevision(undone) ?? revision;
        }
        this.deps.toast(refusalToastText(result));
      }
    } finally {
      this.clear();
      this.deps.hold.release(token, false, revision, num(this.deps.frame()?.domain_revision));
    }
  }
}
