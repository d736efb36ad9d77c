import { describe, expect, it } from 'vitest';
import type { ArbiterPointerEvent } from '../layers';
import type { ChartBar } from '../layers';
import { FutureTimeAxis } from '../futureTimeAxis';
import { fractionalBarIndex } from '../overlays/timeMap';
import { type Anchor, MeasureTool, durationText, labelBox, measureMetrics } from './measure';

// x is minutes, y is price * 10000 upside down.
const anchorAt = (x: number, y: number): Anchor => ({ t_msc: x * 60_000, price: (20000 - y) / 10000 });

function tool() {
  const begun: string[] = [];
  const armed: boolean[] = [];
  const t = new MeasureTool({ anchorAt, beginMeasure: () => begun.push('measure'), onArmed: (a) => armed.push(a) });
  return { t, begun, armed };
}

const ev = (x: number, y: number, over: Partial<ArbiterPointerEvent> = {}): ArbiterPointerEvent => ({
  x,
  y,
  insidePlot: true,
  button: 0,
  buttons: 1,
  shiftKey: false,
  ctrlKey: false,
  pointerId: 1,
  ...over,
});

describe('the measure tool', () => {
  it('a 3 px primary drag becomes pending, follows the pointer, and the next click freezes it', () => {
    const { t, begun } = tool();
    t.arm();
    expect(t.onPointerDown(ev(100, 100))).toBe(true);
    expect(begun).toEqual(['measure']);
    t.onPointerMove(ev(103, 100));
    t.onPointerUp(ev(103, 100));
    expect(t.getSnapshot()).toMatchObject({ phase: 'pending', armed: false });
    // Moves while pending follow the pointer but are left to the other layers.
    expect(t.onPointerMove(ev(200, 50))).toBe(false);
    expect(t.getSnapshot().b).toEqual(anchorAt(200, 50));
    expect(t.onPointerDown(ev(210, 40))).toBe(true);
    expect(t.getSnapshot()).toMatchObject({ phase: 'frozen', b: anchorAt(210, 40) });
    // A plain click clears a frozen measurement.
    t.onPointerDown(ev(0, 0));
    expect(t.getSnapshot()).toMatchObject({ phase: 'idle', a: null, b: null });
  });

  it('a drag of 4 px or more completes the measurement and disarms', () => {
    const { t, armed } = tool();
    t.arm();
    t.onPointerDown(ev(100, 100));
    t.onPointerMove(ev(104, 100));
    t.onPointerUp(ev(101, 100)); // the largest distance counts, not the last
    expect(t.getSnapshot()).toMatchObject({ phase: 'frozen', armed: false, b: anchorAt(101, 100) });
    expect(armed).toEqual([true, false]);
  });

  it.each([
    ['an unarmed primary press', {}, false],
    ['a middle press', { button: 1 }, true],
    ['a shift press with the empty-area fallback', { shiftKey: true, shiftEmptyFallback: true }, true],
    ['a shift press without the fallback', { shiftKey: true }, false],
    ['a press outside the plot', { button: 1, insidePlot: false }, false],
  ])('%s starts a measurement: %s', (_n, over, starts) => {
    const { t } = tool();
    expect(t.onPointerDown(ev(10, 10, over))).toBe(starts);
    expect(t.getSnapshot().phase).toBe(starts ? 'dragging' : 'idle');
  });

  it('a middle click arms the tool, a second one disarms it', () => {
    const { t } = tool();
    t.onPointerDown(ev(10, 10, { button: 1 }));
    t.onPointerUp(ev(10, 10, { button: 1 }));
    expect(t.getSnapshot()).toMatchObject({ phase: 'armed', armed: true, a: null });
    t.onPointerDown(ev(10, 10, { button: 1 }));
    t.onPointerUp(ev(11, 10, { button: 1 }));
    expect(t.getSnapshot()).toMatchObject({ phase: 'idle', armed: false });
  });

  it('Escape clears every phase', () => {
    const phases: ((t: MeasureTool) => void)[] = [
      (t) => t.arm(),
      (t) => t.onPointerDown(ev(1, 1, { button: 1 })),
      (t) => {
        t.arm();
        t.onPointerDown(ev(1, 1));
        t.onPointerUp(ev(2, 1));
      },
      (t) => {
        t.arm();
        t.onPointerDown(ev(1, 1));
        t.onPointerUp(ev(20, 1));
      },
    ];
    for (const reach of phases) {
      const { t } = tool();
      reach(t);
      expect(t.getSnapshot().phase).not.toBe('idle');
      expect(t.handleEscape()).toBe(true);
      expect(t.getSnapshot()).toEqual({ phase: 'idle', armed: false, a: null, b: null });
    }
    expect(tool().t.handleEscape()).toBe(false);
  });

  it.each([
    ['leave', 'idle'],
    ['cancel', 'idle'],
    ['end', 'dragging'],
    ['hard', 'idle'],
  ] as const)('interaction "%s" during a drag leaves %s', (reason, phase) => {
    const { t } = tool();
    t.onPointerDown(ev(1, 1, { shiftKey: true, shiftEmptyFallback: true }));
    t.onInteractionEnded(reason);
    expect(t.getSnapshot().phase).toBe(phase);
  });
});

describe('measure figures', () => {
  const H1 = 3_600_000;
  const indexOf = (t: number) => t / H1;

  it('1.10000 to 1.09500 with pip 0.0001', () => {
    const m = measureMetrics({ t_msc: 0, price: 1.1 }, { t_msc: 3 * H1, price: 1.095 }, { precision: 5, pipSize: 0.0001, indexOf, timeframeMs: H1 });
    expect(m.priceText).toBe('-0.00500 (-0.45%)');
    expect(m.pipsText).toBe('-50.0p');
    expect(m.barsText).toBe('3 bars, 3h');
    expect(m.bullish).toBe(false);
  });

  it.each([
    ['no pip size: no pips text', { precision: 5, pipSize: 0 }, 1.1, 1.1, '+0.00000 (+0.00%)', null],
    ['a price of 0: percent 0', { precision: 2, pipSize: 0 }, 0, 5, '+5.00 (+0.00%)', null],
    ['precision kept within 0..8', { precision: 12.7, pipSize: 0.01 }, 1, 2, '+1.00000000 (+100.00%)', '+100.0p'],
  ])('%s', (_n, opts, from, to, priceText, pips) => {
    const m = measureMetrics({ t_msc: 0, price: from }, { t_msc: H1, price: to }, { ...opts, indexOf, timeframeMs: H1 });
    expect([m.priceText, m.pipsText]).toEqual([priceText, pips]);
  });

  it('one bar reads "bar"', () => {
    const m = measureMetrics({ t_msc: H1, price: 1 }, { t_msc: 0, price: 1 }, { precision: 5, pipSize: 0, indexOf, timeframeMs: H1 });
    expect(m.barsText).toBe('-1 bar, -1h');
  });

  it('counts bars past the newest through the future slots, skipping the H1 weekend', () => {
    const monday = Date.UTC(2024, 0, 1);
    const bars: ChartBar[] = [];
    for (let d = 0; d < 14; d++) {
      if (d % 7 >= 5) continue;
      for (let h = 0; h < 24; h++) bars.push({ time: monday + d * 86_400_000 + h * H1, open: 1, high: 1, low: 1, close: 1 });
    }
    const axis = new FutureTimeAxis();
    axis.update(bars, 'H1');
    const friday = bars[bars.length - 3].time; // Friday 21:00
    const nextMonday2 = monday + 14 * 86_400_000 + 2 * H1;
    const m = measureMetrics({ t_msc: friday, price: 1 }, { t_msc: nextMonday2, price: 1 }, {
      precision: 5,
      pipSize: 0,
      indexOf: (t) => fractionalBarIndex(bars, H1, t, axis),
      timeframeMs: H1,
    });
    // Fri 21:00 -> 22:00, 23:00, then Mon 00:00, 01:00, 02:00.
    expect(m.bars).toBe(5);
    expect(m.barsText).toBe('5 bars, 2d');
  });

  it.each([
    [12_340, 60_000, '12.3s'],
    [12_340, 1_000, '12.3s'],
    [90_000, 60_000, '1m'],
    [90_000, 1_000, '1m 30s'],
    [5_400_000, 60_000, '1h'],
    [-2 * 86_400_000 - 5, 60_000, '-2d'],
  ])('duration %d ms on a %d ms timeframe reads %s', (span, tf, text) => {
    expect(durationText(span, tf)).toBe(text);
  });

  it('places the label above a rise, below a fall, switching sides at the pane edge', () => {
    const pane = { width: 800, height: 400 };
    expect(labelBox({ x: 100, y: 200 }, { x: 300, y: 100 }, 76, true, pane)).toEqual({ left: 150, top: 58, width: 100, height: 34 });
    expect(labelBox({ x: 100, y: 100 }, { x: 300, y: 200 }, 76, false, pane).top).toBe(208);
    // No room above: below the lower anchor.
    expect(labelBox({ x: 100, y: 20 }, { x: 300, y: 10 }, 76, true, pane).top).toBe(28);
    // Kept 6 px inside horizontally.
    expect(labelBox({ x: 0, y: 200 }, { x: 10, y: 100 }, 76, true, pane).left).toBe(6);
  });
});
