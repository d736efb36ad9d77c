import { describe, expect, it } from 'vitest';
import type { ChartCalendarEvent } from '../../shared/types';
import { cardContent, cardPosition, eventId, flagShape, flagTop, hitFlag, layoutFlags, visibleEvents } from './newsFlags';

const T = Date.UTC(2024, 0, 10, 13, 30);
const ev = (over: Partial<ChartCalendarEvent> = {}): ChartCalendarEvent => ({
  time_msc: T,
  impact: 2,
  currency: 'USD',
  name: 'CPI m/m',
  forecast: '0.2%',
  previous: '0.1%',
  actual: '0.3%',
  released: true,
  ...over,
});

// One pixel per minute from T.
const xOf = (t: number) => (t - T) / 60_000 + 100;
const ON = { visible: true, minImpact: 2 };

describe('which events show', () => {
  it.each([
    ['impact 1 under minimum 2', ev({ impact: 1 }), ON, false],
    ['impact 2 at minimum 2', ev({ impact: 2 }), ON, true],
    ['news switched off', ev({ impact: 3 }), { visible: false, minImpact: 2 }, false],
    ['no minimum set', ev({ impact: 1 }), { visible: true, minImpact: null }, true],
    ['a time that is not a number', ev({ time_msc: Number.NaN }), ON, false],
    ['an impact that is not a number', ev({ impact: 'high' as never }), { visible: true, minImpact: null }, false],
  ])('%s', (_n, e, settings, shown) => {
    expect(visibleEvents([e], settings)).toHaveLength(shown ? 1 : 0);
  });
});

describe('flag layout', () => {
  it('three events in the same minute form one flag of the highest impact', () => {
    const events = [ev({ name: 'A', impact: 1 }), ev({ name: 'B', impact: 3 }), ev({ name: 'C', impact: 2 })];
    const flags = layoutFlags(events, xOf, 800);
    expect(flags).toHaveLength(1);
    expect(flags[0]).toMatchObject({ count: 3, impact: 3, released: true, id: `flag-${T}-A` });
    expect(flagShape(flags[0], 300).color).toBe('#f06565');
    expect(flagShape(flags[0], 300).badge).toEqual({ cx: 104, cy: 284 + 11, r: 4.5, text: '3' });
  });

  it('chains clusters event to event: ten events 10 px apart make one flag', () => {
    const events = Array.from({ length: 10 }, (_, i) => ev({ name: `E${i}`, time_msc: T + i * 10 * 60_000 }));
    const flags = layoutFlags(events, xOf, 800);
    expect(flags.map((f) => [f.x, f.count])).toEqual([[100, 10]]);
    // 12 px apart is a new flag.
    expect(layoutFlags([ev(), ev({ time_msc: T + 12 * 60_000 })], xOf, 800)).toHaveLength(2);
  });

  it('drops events outside the pane or without an x', () => {
    const events = [ev({ time_msc: T - 200 * 60_000 }), ev({ time_msc: T + 900 * 60_000 }), ev({ name: 'in' })];
    expect(layoutFlags(events, xOf, 800).map((f) => f.eventIds)).toEqual([[`${T}-in`]]);
    expect(layoutFlags([ev()], () => null, 800)).toEqual([]);
  });

  it('an unreleased event makes an outlined flag; the cluster is released only when all are', () => {
    const flags = layoutFlags([ev({ name: 'A' }), ev({ name: 'B', released: false })], xOf, 800);
    expect(flags[0].released).toBe(false);
    const shape = flagShape(flags[0], 300);
    expect(shape.filled).toBe(false);
    expect(shape.pennant[0]).toEqual([96, 284.75]);
    expect(flagShape(layoutFlags([ev()], xOf, 800)[0], 300).filled).toBe(true);
  });

  it('hits the last flag within 9 px, near the bottom edge only', () => {
    const flags = layoutFlags([ev({ name: 'A' }), ev({ name: 'B', time_msc: T + 15 * 60_000 })], xOf, 800);
    const top = flagTop(300);
    expect(top).toBe(284);
    expect(hitFlag(flags, 105, top, 300)?.id).toBe(`flag-${T}-A`);
    // Within reach of both: the last wins.
    expect(hitFlag(flags, 107, top, 300)?.id).toBe(`flag-${T + 15 * 60_000}-B`);
    expect(hitFlag(flags, 108, top, 300)?.id).toBe(`flag-${T + 15 * 60_000}-B`);
    expect(hitFlag(flags, 100, top - 4, 300)).toBeNull();
    expect(hitFlag(flags, 100, 302, 300)).toBeNull();
  });
});

describe('the hover card', () => {
  it('lists up to five events with their rows, and counts the rest', () => {
    const events = Array.from({ length: 7 }, (_, i) => ev({ name: ` N${i} `, impact: (i % 3) + 1 }));
    const flag = layoutFlags(events, xOf, 800)[0];
    const card = cardContent(flag, events);
    expect(card.heading).toBe('7 EVENTS');
    expect(card.items).toHaveLength(5);
    expect(card.more).toBe('+2 more');
    expect(card.items[0]).toEqual({
      id: `${T}- N0 `,
      when: '10 Jan 2024 · 13:30 UTC',
      impactLabel: 'Low',
      impactColor: '#98a1b0',
      currency: 'USD',
      name: 'N0',
      rows: [
        { label: 'Forecast', value: '0.2%' },
        { label: 'Previous', value: '0.1%' },
        { label: 'Actual', value: '0.3%' },
      ],
    });
  });

  it('shows no Actual row for an unreleased event and skips blank figures', () => {
    const e = ev({ released: false, actual: '9.9%', previous: '  ' });
    const card = cardContent(layoutFlags([e], xOf, 800)[0], [e]);
    expect(card.heading).toBeNull();
    expect(card.items[0].rows).toEqual([{ label: 'Forecast', value: '0.2%' }]);
  });

  it('says "No event data" when the events left the calendar', () => {
    const flag = layoutFlags([ev()], xOf, 800)[0];
    expect(cardContent(flag, [])).toMatchObject({ empty: true, items: [], more: null });
    expect(eventId({ ...ev(), name: undefined as never })).toBe(`${T}-`);
  });

  it('is centred over the flag, moved left near the right edge', () => {
    const flag = (x: number) => ({ id: 'f', x, impact: 1 as const, released: true, count: 1, eventIds: [] });
    expect(cardPosition(flag(400), 100, { width: 800, height: 300 })).toEqual({ left: 278, top: 180 });
    expect(cardPosition(flag(700), 100, { width: 800, height: 300 })).toEqual({ left: 452, top: 180 });
    expect(cardPosition(flag(100), 100, { width: 200, height: 300 }).left).toBe(4);
  });
});
