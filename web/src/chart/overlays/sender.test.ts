import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { type PointerReport, MAX_RETRIES, PointerPriceSender, STALE_SESSION_LINE, sessionOfFrame } from './sender';

const SL = { ticket: 11, isSl: true };
const TP = { ticket: 11, isSl: false };

function makeSender(send: (r: PointerReport) => Promise<unknown> = async () => null) {
  const sent: PointerReport[] = [];
  const lines: string[] = [];
  const endDrag = vi.fn();
  const session = { current: { sessionId: 7, revision: 3 } as { sessionId: number; revision: number } | null };
  const sender = new PointerPriceSender({
    getSession: () => session.current,
    send: (r) => {
      sent.push(r);
      return send(r);
    },
    endDrag,
    diagnostics: (l) => lines.push(l),
  });
  return { sender, sent, lines, endDrag, session };
}

describe('PointerPriceSender', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(1_000_000);
  });
  afterEach(() => vi.useRealTimers());

  it('sends at most one batch per 50 ms, one price per level, the newest winning', async () => {
    const { sender, sent } = makeSender();
    sender.handlePointerPrice(SL, 1.1);
    expect(sent.map((r) => r.price)).toEqual([]); // sent on the next microtask
    await vi.advanceTimersByTimeAsync(0);
    expect(sent).toEqual([{ session_id: 7, revision: 3, ticket: 11, is_sl: true, price: 1.1 }]);
    sender.handlePointerPrice(SL, 1.101);
    sender.handlePointerPrice(TP, 1.2);
    sender.handlePointerPrice(SL, 1.102);
    await vi.advanceTimersByTimeAsync(49);
    expect(sent).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent.slice(1).map((r) => [r.is_sl, r.price])).toEqual([
      [true, 1.102],
      [false, 1.2],
    ]);
  });

  it('skips a price already sent for the level or already pending', async () => {
    const { sender, sent } = makeSender();
    sender.handlePointerPrice(SL, 1.1);
    await vi.advanceTimersByTimeAsync(100);
    sender.handlePointerPrice(SL, 1.1);
    await vi.advanceTimersByTimeAsync(100);
    expect(sent).toHaveLength(1);
  });

  it('ignores bad input and everything after dispose', async () => {
    const { sender, sent } = makeSender();
    sender.handlePointerPrice(null, 1.1);
    sender.handlePointerPrice(SL, Number.NaN);
    sender.handlePointerPrice({ ticket: Number.NaN, isSl: true }, 1.1);
    sender.dispose();
    sender.handlePointerPrice(SL, 1.1);
    await vi.advanceTimersByTimeAsync(200);
    expect(sent).toEqual([]);
  });

  it('drops the reports when no session is live', async () => {
    const { sender, sent, session } = makeSender();
    session.current = null;
    sender.handlePointerPrice(SL, 1.1);
    await sender.flushPending();
    expect(sent).toEqual([]);
    expect(sessionOfFrame({ session_id: 0, domain_revision: 3 })).toBeNull();
    expect(sessionOfFrame({ session_id: 4, domain_revision: Number.NaN })).toBeNull();
    expect(sessionOfFrame({ session_id: 4, domain_revision: 9 })).toEqual({ sessionId: 4, revision: 9 });
  });

  it('flushPending sends the pending price at once and waits for it', async () => {
    const resolvers: (() => void)[] = [];
    const { sender, sent } = makeSender(() => new Promise<void>((r) => resolvers.push(r)));
    sender.handlePointerPrice(SL, 1.1);
    await vi.advanceTimersByTimeAsync(0);
    sender.handlePointerPrice(SL, 1.105); // waits for its 50 ms slot
    let flushed = false;
    const flush = sender.flushPending().then(() => (flushed = true));
    await vi.advanceTimersByTimeAsync(0);
    expect(sent.map((r) => r.price)).toEqual([1.1, 1.105]);
    expect(flushed).toBe(false);
    resolvers.forEach((r) => r());
    await flush;
    expect(flushed).toBe(true);
  });

  it('"StaleSession" drops everything, ends the drag and writes one line per sender', async () => {
    const { sender, sent, lines, endDrag } = makeSender(async () => {
      throw new Error('StaleSession');
    });
    sender.handlePointerPrice(SL, 1.1);
    await vi.advanceTimersByTimeAsync(0);
    sender.handlePointerPrice(SL, 1.2);
    await vi.advanceTimersByTimeAsync(100);
    expect(endDrag).toHaveBeenCalledTimes(2);
    expect(lines).toEqual([STALE_SESSION_LINE]);
    // Nothing is retried after a stale session.
    await vi.advanceTimersByTimeAsync(500);
    expect(sent.map((r) => r.price)).toEqual([1.1, 1.2]);
  });

  it('a report the native side could not take goes out again, a bounded number of times', async () => {
    let fail = 2;
    const { sender, sent } = makeSender(async () => {
      if (fail-- > 0) throw new Error('no available capacity');
    });
    sender.handlePointerPrice(SL, 1.1);
    await sender.flushPending();
    // The final price reached the engine before any confirmation could follow.
    expect(sent.map((r) => r.price)).toEqual([1.1, 1.1, 1.1]);

    const always = makeSender(async () => {
      throw new Error('channel closed');
    });
    always.sender.handlePointerPrice(SL, 1.2);
    await always.sender.flushPending();
    expect(always.sent).toHaveLength(1 + MAX_RETRIES);
  });
});
