// `PointerPriceSender`: turns the prices of a level drag into pointer-price reports, at most one
// batch per 50 ms and one price per level, the newest winning. Confirmation waits on
// `flushPending` so the engine has the final price before it is asked to confirm.
import { type LegKey, legKey } from './legs';

export interface PointerSession {
  sessionId: number;
  revision: number;
}

export interface PointerReport {
  session_id: number;
  revision: number;
  ticket: number;
  is_sl: boolean;
  price: number;
}

export interface Clock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export const realClock: Clock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
};

export interface SenderDeps {
  getSession(): PointerSession | null;
  send(report: PointerReport): Promise<unknown>;
  endDrag(): void;
  diagnostics?(line: string): void;
  clock?: Clock;
}

export const SEND_INTERVAL_MS = 50;
export const MAX_RETRIES = 3;
export const STALE_SESSION_LINE = 'pointer price report refused: the session is no longer live; the drag was dropped';

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

// The session of a frame: its id when a finite number above 0 and a finite revision.
export function sessionOfFrame(frame: { session_id?: unknown; domain_revision?: unknown } | null): PointerSession | null {
  if (!frame) return null;
  const sessionId = Number(frame.session_id);
  const revision = Number(frame.domain_revision);
  if (!Number.isFinite(sessionId) || sessionId <= 0 || !Number.isFinite(revision)) return null;
  return { sessionId, revision };
}

export class PointerPriceSender {
  private readonly deps: SenderDeps;
  private readonly clock: Clock;
  // Per level: the price last handed to a report that the native side took.
  private readonly attempted = new Map<string, number>();
  private readonly pending = new Map<string, { target: LegKey; price: number; retries: number }>();
  private readonly inFlight = new Set<Promise<void>>();
  private lastSend = -Infinity;
  private timer: unknown = null;
  private staleReported = false;
  private disposed = false;

  constructor(deps: SenderDeps) {
    this.deps = deps;
    this.clock = deps.clock ?? realClock;
  }

  handlePointerPrice(target: LegKey | null, price: number): void {
    if (this.disposed || !target || !Number.isFinite(price) || !Number.isFinite(target.ticket)) return;
    const key = legKey(target);
    if (this.attempted.get(key) === price) return;
    if (this.pending.get(key)?.price === price) return;
    this.pending.set(key, { target: { ticket: target.ticket, isSl: target.isSl }, price, retries: 0 });
    this.schedule();
  }

  // Sends what is pending now and waits until every report has settled, retries included.
  async flushPending(): Promise<void> {
    while (!this.disposed && (this.pending.size > 0 || this.inFlight.size > 0)) {
      if (this.pending.size > 0) {
        this.stopTimer();
        this.flush();
        if (this.inFlight.size === 0) break; // no live session: the reports were dropped
      }
      await Promise.all([...this.inFlight]);
    }
  }

  cancelPending(): void {
    this.stopTimer();
    this.pending.clear();
    this.attempted.clear();
  }

  dispose(): void {
    this.disposed = true;
    this.cancelPending();
  }

  private schedule(): void {
    const since = this.clock.now() - this.lastSend;
    if (since >= SEND_INTERVAL_MS) {
      this.stopTimer();
      this.flush();
    } else if (this.timer === null) {
      this.timer = this.clock.setTimeout(() => {
        this.timer = null;
        this.flush();
      }, SEND_INTERVAL_MS - since);
    }
  }

  private stopTimer(): void {
    if (this.timer !== null) {
      this.clock.clearTimeout(this.timer);
      this.timer = null;
    }
  }

  private flush(): void {
    if (this.disposed) return;
    const batch = [...this.pending.entries()];
    this.pending.clear();
    if (batch.length === 0) return;
    const session = this.deps.getSession();
    if (!session) return;
    this.lastSend = this.clock.now();
    for (const [key, { target, price, retries }] of batch) {
      const report: PointerReport = {
        session_id: session.sessionId,
        revision: session.revision,
        ticket: target.ticket,
        is_sl: target.isSl,
        price,
      };
      // Only a report the native side took counts as sent: a refused one (a full queue) must
      // not stop the same price from going out again, or the confirm would use an older level.
      const flight: Promise<void> = Promise.resolve()
        .then(() => this.deps.send(report))
        .then(
          () => {
            if (!this.disposed) this.attempted.set(key, price);
          },
          (error: unknown) => this.failed(key, { target, price, retries }, errorText(error)),
        )
        .finally(() => this.inFlight.delete(flight));
      this.inFlight.add(flight);
    }
  }

  private failed(key: string, report: { target: LegKey; price: number; retries: number }, text: string): void {
    if (this.disposed) return;
    if (text !== 'StaleSession') {
      // A report the native side could not take (a full queue) goes out again with the next
      // batch, a few times at most, unless a newer price for the level replaced it.
      if (!this.pending.has(key) && report.retries < MAX_RETRIES) {
        this.pending.set(key, { ...report, retries: report.retries + 1 });
        this.schedule();
      }
      return;
    }
    this.stopTimer();
    this.pending.clear();
    this.attempted.clear();
    this.deps.endDrag();
    if (!this.staleReported) {
      this.staleReported = true;
      this.deps.diagnostics?.(STALE_SESSION_LINE);
    }
  }
}
