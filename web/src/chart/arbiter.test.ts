import { describe, expect, it, vi } from 'vitest';
import { InteractionArbiter } from './arbiter';
import type { ArbiterPointerEvent, InteractionReason } from './layers';

const ev = (over: Partial<ArbiterPointerEvent> = {}): ArbiterPointerEvent => ({
  x: 10,
  y: 10,
  insidePlot: true,
  button: 0,
  buttons: 1,
  shiftKey: false,
  ctrlKey: false,
  pointerId: 1,
  ...over,
});

// An arbiter with one handler of each kind that records what it saw and answers as told.
function rig(answers: Partial<Record<'pointer' | 'measure' | 'chart' | 'drawing' | 'order', boolean>> = {}, preempt = false) {
  const arbiter = new InteractionArbiter(() => {});
  const seen: string[] = [];
  const handler = (name: keyof typeof answers) => (e: ArbiterPointerEvent) => {
    seen.push(`${name}:${e.phase}${e.shiftEmptyFallback ? ':shift' : ''}`);
    return answers[name] ?? false;
  };
  arbiter.registerPointerHandler(handler('pointer'));
  arbiter.registerMeasureHandler(handler('measure'), () => preempt);
  arbiter.registerChartHandler(handler('chart'));
  arbiter.registerDrawingHandler(handler('drawing'));
  arbiter.registerOrderHandler(handler('order'));
  const reasons: InteractionReason[] = [];
  arbiter.subscribeInteraction((r) => reasons.push(r));
  return { arbiter, seen, reasons };
}

describe('routing of a press at rest', () => {
  it.each([
    ['a left press goes to the SL/TP handles first', false, ev(), { pointer: true }, ['pointer:down'], true],
    ['the chart pans when nobody takes it', false, ev(), {}, ['pointer:down', 'chart:down'], false],
    ['a middle press reaches the measure tool before any drawing', false, ev({ button: 1 }), { measure: true }, ['measure:down'], true],
    ['a middle press is not offered to the handles', false, ev({ button: 1 }), { pointer: true }, ['measure:down', 'chart:down'], false],
    ['a preempting measure tool takes a left press the handles refused', true, ev(), { measure: true }, ['pointer:down', 'measure:down'], true],
    ['drawings take a press before the shift fallback', false, ev({ shiftKey: true }), { chart: true }, ['pointer:down', 'chart:down'], true],
    ['a shift press on empty space measures', false, ev({ shiftKey: true }), { measure: true }, ['pointer:down', 'chart:down', 'measure:down:shift'], true],
    ['a shift press over an axis does not measure', false, ev({ shiftKey: true, insidePlot: false }), { measure: true }, ['pointer:down', 'chart:down'], false],
  ])('%s', (_name, preempt, event, answers, expected, consumed) => {
    const { arbiter, seen } = rig(answers, preempt);
    expect(arbiter.pointerDown(event)).toBe(consumed);
    expect(seen).toEqual(expected);
  });
});

describe('gestures', () => {
  it.each([
    ['beginMeasure', 'measure', 'measure'],
    ['beginProtectionDrag', 'protection-drag', 'pointer'],
    ['beginDrawingGesture', 'drawing-gesture', 'drawing'],
    ['beginHandleDrag', 'drag-handle', 'drawing'],
    ['beginMarqueeSelect', 'marquee-select', 'drawing'],
  ] as const)('%s routes every event to its owner until the up ends it', (begin, mode, owner) => {
    const { arbiter, seen, reasons } = rig();
    arbiter[begin]();
    expect(arbiter.getMode()).toBe(mode);
    expect(arbiter.isChartPanEnabled()).toBe(false);
    expect(arbiter.pointerDown(ev())).toBe(true);
    expect(arbiter.pointerMove(ev())).toBe(true);
    expect(arbiter.pointerUp(ev())).toBe(true);
    expect(seen).toEqual([`${owner}:down`, `${owner}:move`, `${owner}:up`]);
    expect(arbiter.getMode()).toBe('pan-zoom');
    expect(arbiter.isChartInteractive()).toBe(true);
    expect(reasons).toEqual(['begin', 'end']);
  });

  it.each([
    ['pointerLeave', 'leave'],
    ['pointerCancel', 'cancel'],
    ['hardInterrupt', 'hard'],
  ] as const)('%s ends a gesture with "%s"', (call, reason) => {
    const { arbiter, reasons } = rig();
    arbiter.beginDrawingGesture();
    expect(arbiter[call](ev())).toBe(true);
    expect(arbiter.getMode()).toBe('pan-zoom');
    expect(reasons).toEqual(['begin', reason]);
  });

  it('at rest, leave and hard only tell the listeners and cancel does nothing', () => {
    const { arbiter, reasons } = rig();
    expect(arbiter.pointerLeave(ev())).toBe(false);
    expect(arbiter.hardInterrupt(ev())).toBe(false);
    expect(arbiter.pointerCancel(ev())).toBe(false);
    expect(reasons).toEqual(['leave', 'hard']);
  });

  it('at rest a move reaches chart, measure and order handlers and marks the order action', () => {
    const { arbiter, seen } = rig();
    expect(arbiter.pointerMove(ev())).toBe(false);
    expect(seen).toEqual(['chart:move', 'measure:move', 'order:move']);
    expect(arbiter.didOrderActionReach()).toBe(true);
    arbiter.beginDrawingGesture();
    expect(arbiter.didOrderActionReach()).toBe(false);
  });

  it('at rest an up is consumed only when a chart handler takes it', () => {
    expect(rig().arbiter.pointerUp(ev())).toBe(false);
    expect(rig({ chart: true }).arbiter.pointerUp(ev())).toBe(true);
  });
});

describe('failures', () => {
  it('a throwing handler counts as not consuming and is logged; a throwing listener is ignored', () => {
    const log = vi.fn();
    const arbiter = new InteractionArbiter(log);
    arbiter.registerPointerHandler(() => {
      throw new Error('x');
    });
    const chart = vi.fn(() => true);
    arbiter.registerChartHandler(chart);
    arbiter.subscribeInteraction(() => {
      throw new Error('listener');
    });
    expect(arbiter.pointerDown(ev())).toBe(true);
    expect(chart).toHaveBeenCalled();
    expect(log).toHaveBeenCalledWith('[chart] pointer handler failed', expect.any(Error));
    expect(() => arbiter.beginMeasure()).not.toThrow();
  });

  it('a removed handler no longer sees events', () => {
    const arbiter = new InteractionArbiter(() => {});
    const h = vi.fn(() => true);
    const remove = arbiter.registerPointerHandler(h);
    remove();
    expect(arbiter.pointerDown(ev())).toBe(false);
    expect(h).not.toHaveBeenCalled();
  });
});
