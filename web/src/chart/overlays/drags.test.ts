import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SimAction } from '../../shared/intents';
import type { SimIntentResult, StateFrame } from '../../shared/types';
import type { ArbiterPointerEvent } from '../layers';
import { DropHold, INVALID_LEVEL_TEXT } from './drops';
import { PointerLineDrag } from './lineDrag';
import { PillDrag } from './pillDrag';
import { type PointerReport, PointerPriceSender } from './sender';
import { frameOf, position } from './testFrames';

const accepted = (revision = 12): SimIntentResult => ({
  engine_intent_seq: 1,
  client_request_id: 1,
  origin: 'Chart',
  session_id: 7,
  resulting_revision: revision,
  outcome: { Accepted: { ticket: 11, execution_price: 0 } },
});
const rejected = (reason: string): SimIntentResult => ({ ...accepted(), outcome: { Rejected: { reason } } });
const failed = (message: string): SimIntentResult => ({ ...accepted(), outcome: { Failed: { error_code: 3, message } } });

type Step = [string, unknown];

// y maps to price as 1.2 - y / 10000 (100 px = 0.01).
const priceAt = (y: number) => Math.round((1.2 - y / 10000) * 1e6) / 1e6;

function pillHarness(opts: { frame?: StateFrame; answer?: (a: SimAction) => SimIntentResult | null; refusalAfterConfirm?: number } = {}) {
  const log: Step[] = [];
  let frame = opts.frame ?? frameOf({ positions: [position({ sl: 1.09 })] } as never);
  const flags: boolean[] = [];
  const toasts: string[] = [];
  const hold = new DropHold(() => log.push(['hold', hold.held ? `${hold.held.ticket}:${hold.held.isSl}` : null]));
  const drag = new PillDrag({
    frame: () => frame,
    session: () => ({ sessionId: 7, revision: 10 }),
    dispatch: async (action) => {
      log.push(['dispatch', action]);
      const answer = opts.answer ? opts.answer(action) : accepted();
      if (opts.refusalAfterConfirm && typeof action === 'object' && 'ConfirmPointerLevels' in action) {
        frame = { ...frame, modification_refusal_code: opts.refusalAfterConfirm };
      }
      return answer;
    },
    report: async (r) => {
      log.push(['report', r.price]);
    },
    priceAt,
    paneHeight: () => 400,
    setFlag: (on) => flags.push(on),
    preview: () => {},
    hold,
    toast: (t) => toasts.push(t),
    detach: () => log.push(['detach', null]),
  });
  return { drag, log, flags, toasts, hold };
}

const press = { ticket: 11, isSl: true, y: 200, pointerId: 1, pointerType: 'mouse', buttons: 1 };
const mv = (y: number, buttons = 1) => ({ y, pointerId: 1, buttons });
const actionsOf = (log: Step[]) => log.filter(([k]) => k === 'dispatch' || k === 'report');

describe('the pill drag and the engine actions it produces', () => {
  it.each([
    {
      name: 'a click without movement seeds a leg and does nothing else',
      moves: [201, 198],
      end: 'up',
      steps: [['dispatch', { SeedModificationLeg: { ticket: 11, is_sl: true } }]],
    },
    {
      name: 'a drop reports the last price and then confirms',
      moves: [210, 250],
      end: 'up',
      steps: [
        ['report', 1.175],
        ['dispatch', { ConfirmPointerLevels: { ticket: 11 } }],
      ],
    },
    {
      name: 'a mouse found released during a move drops where it was',
      moves: [230, [240, 0]],
      end: null,
      steps: [
        ['report', 1.177],
        ['dispatch', { ConfirmPointerLevels: { ticket: 11 } }],
      ],
    },
    {
      name: 'a cancel without a leg for the level sends nothing',
      moves: [260],
      end: 'cancel',
      steps: [],
    },
    {
      name: 'a drag is kept inside the pane: the price comes from the clamped y',
      moves: [-50],
      end: 'up',
      steps: [
        ['report', 1.1996],
        ['dispatch', { ConfirmPointerLevels: { ticket: 11 } }],
      ],
    },
  ])('$name', async ({ moves, end, steps }) => {
    const h = pillHarness();
    h.drag.begin(press);
    let done: Promise<void> | null = null;
    for (const m of moves) done = (Array.isArray(m) ? h.drag.move(mv(m[0], m[1])) : h.drag.move(mv(m))) ?? done;
    if (end === 'up') done = h.drag.up(1);
    if (end === 'cancel') done = h.drag.cancel();
    await done;
    expect(actionsOf(h.log)).toEqual(steps);
    expect(h.drag.pressed).toBe(false);
    expect(h.log.filter(([k]) => k === 'detach')).toHaveLength(1);
    expect(h.flags.at(-1) ?? false).toBe(false);
  });

  it('a cancelled drag of a level with a pointer leg cancels the leg', async () => {
    const frame = frameOf({ positions: [position({ sl: 1.09 })], pointer_legs: [[11, true, 1.085]] } as never);
    const h = pillHarness({ frame });
    h.drag.begin(press);
    h.drag.move(mv(230));
    await h.drag.cancel();
    expect(actionsOf(h.log)).toEqual([['dispatch', { CancelPointerLevels: { ticket: 11 } }]]);
  });

  it.each([
    ['a rejected confirmation shows its reason', () => rejected('ProtectionPolicyRejected: TooClose'), 0, 'ProtectionPolicyRejected: TooClose'],
    ['a failed confirmation shows its message', () => failed('engine gone'), 0, 'engine gone'],
    ['no answer reverts with the generic text', () => null, 0, INVALID_LEVEL_TEXT],
    ['an accepted confirmation with a refusal code reverts', () => accepted(), 2, INVALID_LEVEL_TEXT],
  ])('%s, after cancelling the leg', async (_name, confirmAnswer, refusal, toast) => {
    const h = pillHarness({
      answer: (a) => (typeof a === 'object' && 'ConfirmPointerLevels' in a ? confirmAnswer() : accepted()),
      refusalAfterConfirm: refusal,
    });
    h.drag.begin(press);
    h.drag.move(mv(260));
    await h.drag.up(1);
    expect(actionsOf(h.log)).toEqual([
      ['report', 1.174],
      ['dispatch', { ConfirmPointerLevels: { ticket: 11 } }],
      ['dispatch', { CancelPointerLevels: { ticket: 11 } }],
    ]);
    expect(h.toasts).toEqual([toast]);
  });

  it('with a staged order on the ticket a drop only reports, and a click does nothing', async () => {
    const frame = frameOf({ positions: [position()], committed_staging: { target_ticket: 11 } } as never);
    const h = pillHarness({ frame });
    h.drag.begin(press);
    h.drag.move(mv(300));
    await h.drag.up(1);
    h.drag.begin(press);
    await h.drag.up(1);
    expect(actionsOf(h.log)).toEqual([['report', 1.17]]);
  });

  it('window blur cancels a live drag and forgets an unmoved press', async () => {
    const h = pillHarness();
    h.drag.begin(press);
    expect(h.drag.blur()).toBeNull();
    expect(h.drag.pressed).toBe(false);
    h.drag.begin(press);
    h.drag.move(mv(260));
    await h.drag.blur();
    expect(actionsOf(h.log)).toEqual([]);
    expect(h.drag.pressed).toBe(false);
  });

  it('moves of another pointer are ignored', () => {
    const h = pillHarness();
    h.drag.begin(press);
    h.drag.move({ y: 300, pointerId: 2, buttons: 1 });
    expect(h.drag.active).toBe(false);
    expect(h.drag.up(2)).toBeNull();
  });

  it('holds the dropped leg until the confirmed revision arrives', async () => {
    vi.useFakeTimers();
    try {
      const h = pillHarness({ answer: () => accepted(15) });
      h.drag.begin(press);
      h.drag.move(mv(260));
      await h.drag.up(1);
      expect(h.hold.held).toMatchObject({ ticket: 11, isSl: true, minRevision: 15 });
      h.hold.onFrame(14);
      expect(h.hold.held).not.toBeNull();
      h.hold.onFrame(15);
      expect(h.hold.held).toBeNull();

      // Without the frame, the hold ends after 150 ms at the latest.
      h.drag.begin(press);
      h.drag.move(mv(260));
      await h.drag.up(1);
      expect(h.hold.held).not.toBeNull();
      await vi.advanceTimersByTimeAsync(150);
      expect(h.hold.held).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('DropHold', () => {
  it.each([
    ['a cancelled drop', true, 20, 10, null],
    ['no revision answered', false, null, 10, null],
    ['the frame already at the revision', false, 20, 20, null],
    ['the frame behind the revision', false, 20, 19, 20],
  ])('release after %s', (_name, cancelled, result, current, minRevision) => {
    const hold = new DropHold(() => {});
    const token = hold.start({ ticket: 1, isSl: false });
    hold.release(token, cancelled as boolean, result as number | null, current as number);
    expect(hold.held?.minRevision ?? null).toBe(minRevision);
    hold.dispose();
  });

  it('a newer hold makes the older token inert', () => {
    const hold = new DropHold(() => {});
    const first = hold.start({ ticket: 1, isSl: false });
    hold.start({ ticket: 2, isSl: true });
    hold.release(first, true, null, 0);
    expect(hold.held).toMatchObject({ ticket: 2, isSl: true });
  });
});

describe('the pointer line drag', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(5_000_000);
  });
  afterEach(() => vi.useRealTimers());

  function lineHarness(opts: { staged?: boolean; confirm?: SimIntentResult | null } = {}) {
    const log: Step[] = [];
    const frame = frameOf({ positions: [position()], pointer_legs: [[11, true, 1.1]] } as never);
    const flags: boolean[] = [];
    const toasts: string[] = [];
    const begun: string[] = [];
    const sender = new PointerPriceSender({
      getSession: () => ({ sessionId: 7, revision: 10 }),
      send: async (r: PointerReport) => {
        log.push(['report', r.price]);
      },
      endDrag: () => line.end(),
    });
    const line: PointerLineDrag = new PointerLineDrag({
      frame: () => frame,
      // 1.1 sits at y 1000 on the harness scale.
      placedLegs: () => [{ leg: { ticket: 11, isSl: true, price: 1.1 }, y: line.live ? line.live.y : 1000 }],
      priceAt,
      hasStagedRiskOrder: () => opts.staged ?? false,
      setFlag: (on) => flags.push(on),
      beginProtectionDrag: () => begun.push('protection-drag'),
      sender,
      dispatch: async (a) => {
        log.push(['dispatch', a]);
        return typeof a === 'object' && 'ConfirmPointerLevels' in a ? (opts.confirm === undefined ? accepted() : opts.confirm) : accepted();
      },
      toast: (t) => toasts.push(t),
      repaint: () => {},
    });
    return { line, log, flags, toasts, begun };
  }

  const ev = (phase: 'down' | 'move' | 'up', y: number): ArbiterPointerEvent => ({
    x: 300,
    y,
    insidePlot: true,
    button: 0,
    buttons: phase === 'up' ? 0 : 1,
    shiftKey: false,
    ctrlKey: false,
    pointerId: 1,
    phase,
  });

  it('a press off the line is not taken; a press on it begins a protection drag', () => {
    const h = lineHarness();
    expect(h.line.handle(ev('down', 1004))).toBe(false);
    expect(h.line.handle(ev('down', 1003))).toBe(true);
    expect(h.begun).toEqual(['protection-drag']);
    expect(h.flags).toEqual([true]);
    // A second press while live is swallowed.
    expect(h.line.handle(ev('down', 200))).toBe(true);
    expect(h.begun).toHaveLength(1);
  });

  it('a 200 ms drag from 1.1000 to 1.1050 sends at most five batches, the last price before the confirmation', async () => {
    const h = lineHarness();
    h.line.handle(ev('down', 1000));
    // One move every 10 ms for 200 ms: y 1000 -> 950 is 1.1000 -> 1.1050.
    for (let i = 1; i <= 20; i++) {
      await vi.advanceTimersByTimeAsync(10);
      h.line.handle(ev('move', 1000 - i * 2.5));
    }
    h.line.handle(ev('up', 950));
    await vi.runAllTimersAsync();
    const reports = h.log.filter(([k]) => k === 'report');
    expect(reports.length).toBeLessThanOrEqual(5);
    expect(h.log.at(-2)).toEqual(['report', 1.105]);
    expect(h.log.at(-1)).toEqual(['dispatch', { ConfirmPointerLevels: { ticket: 11 } }]);
    expect(h.flags.at(-1)).toBe(false);
  });

  it('a refused confirmation cancels the legs and shows the toast', async () => {
    const h = lineHarness({ confirm: rejected('InvalidPrice') });
    h.line.handle(ev('down', 1000));
    h.line.handle(ev('move', 900));
    h.line.handle(ev('up', 900));
    await vi.runAllTimersAsync();
    expect(h.log.filter(([k]) => k === 'dispatch')).toEqual([
      ['dispatch', { ConfirmPointerLevels: { ticket: 11 } }],
      ['dispatch', { CancelPointerLevels: { ticket: 11 } }],
    ]);
    expect(h.toasts).toEqual(['InvalidPrice']);
  });

  it.each([
    ['an unmoved press', false, []],
    ['a drag while an order is staged', true, [['report', 1.11]]],
  ])('%s flushes without confirming', async (_name, staged, reports) => {
    const h = lineHarness({ staged: staged as boolean });
    h.line.handle(ev('down', 1000));
    if (staged) h.line.handle(ev('move', 900));
    h.line.handle(ev('up', 900));
    await vi.runAllTimersAsync();
    expect(h.log).toEqual(reports);
    // Staged orders leave the page flag alone while dragging.
    expect(h.flags.includes(true)).toBe(!staged);
  });

  it('interaction ends: "end" keeps the flag, the others clear it; all end the drag', () => {
    for (const [reason, cleared] of [
      ['end', false],
      ['leave', true],
      ['cancel', true],
      ['hard', true],
    ] as const) {
      const h = lineHarness();
      h.line.handle(ev('down', 1000));
      h.line.onInteraction('begin');
      expect(h.line.live).not.toBeNull();
      h.line.onInteraction(reason);
      expect(h.line.live).toBeNull();
      expect(h.flags.at(-1)).toBe(!cleared);
    }
  });
});
