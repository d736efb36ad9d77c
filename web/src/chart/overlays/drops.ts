// What a dropped level shows while the engine's answer travels (`DropHold`), and how an answer
// to a confirmation reads (refused or not, and the toast text).
import type { SimIntentResult } from '../../shared/types';
import type { LegKey } from './legs';
import { type Clock, realClock } from './sender';

export const HOLD_RELEASE_MS = 150;
export const TOAST_MS = 3500;
export const INVALID_LEVEL_TEXT = 'Invalid level - reverted';

export interface HeldLeg extends LegKey {
  minRevision: number | null;
  token: number;
}

// At most one held leg. While held, the dragged pointer leg is not drawn and the position's own
// level pill stays, so the level does not jump back and forth before the new frame arrives.
export class DropHold {
  private current: HeldLeg | null = null;
  private tokens = 0;
  private timer: unknown = null;
  private readonly clock: Clock;
  private readonly onChange: () => void;

  constructor(onChange: () => void, clock: Clock = realClock) {
    this.onChange = onChange;
    this.clock = clock;
  }

  get held(): HeldLeg | null {
    return this.current;
  }

  start(leg: LegKey): number {
    this.stopTimer();
    this.tokens += 1;
    this.current = { ticket: leg.ticket, isSl: leg.isSl, minRevision: null, token: this.tokens };
    this.onChange();
    return this.tokens;
  }

  release(token: number, cancelled: boolean, resultRevision: number | null, currentRevision: number): void {
    if (!this.current || this.current.token !== token) return;
    if (cancelled || resultRevision === null || currentRevision >= resultRevision) {
      this.clear();
      return;
    }
    this.current = { ...this.current, minRevision: resultRevision };
    this.stopTimer();
    this.timer = this.clock.setTimeout(() => {
      this.timer = null;
      if (this.current?.token === token) this.clear();
    }, HOLD_RELEASE_MS);
  }

  // A frame at or past the revision the drop waits for ends the hold early.
  onFrame(revision: number): void {
    const min = this.current?.minRevision;
    if (min !== null && min !== undefined && revision >= min) this.clear();
  }

  dispose(): void {
    this.stopTimer();
    this.current = null;
  }

  private clear(): void {
    this.stopTimer();
    if (this.current) {
      this.current = null;
      this.onChange();
    }
  }

  private stopTimer(): void {
    if (this.timer !== null) {
      this.clock.clearTimeout(this.timer);
      this.timer = null;
    }
  }
}

type Outcome = Record<string, { reason?: unknown; message?: unknown } | undefined>;

export function isRefused(result: SimIntentResult | null, refusalCode: number): boolean {
  if (!result) return true;
  const outcome = (result.outcome ?? {}) as Outcome;
  if (outcome.Rejected || outcome.Failed) return true;
  return Number.isFinite(refusalCode) && refusalCode !== 0;
}

export function refusalToastText(result: SimIntentResult | null): string {
  const outcome = (result?.outcome ?? {}) as Outcome;
  const reason = outcome.Rejected?.reason;
  if (typeof reason === 'string' && reason.trim() !== '') return reason;
  const message = outcome.Failed?.message;
  if (typeof message === 'string' && message.trim() !== '') return message;
  return INVALID_LEVEL_TEXT;
}

export function resultRevision(result: SimIntentResult | null): number | null {
  const r = Number(result?.resulting_revision);
  return result && Number.isFinite(r) ? r : null;
}
