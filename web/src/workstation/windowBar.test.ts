import { describe, expect, it } from 'vitest';
import { parseDay } from './dates';
import { dayToPx, keyMove, nearerEdge, presetWindow, pxToDay, shiftWindow } from './windowBar';

const d = (text: string) => parseDay(text)!;
const year = { start: d('2024-01-01'), end: d('2024-12-31') };

describe('replay-window bar', () => {
  it('maps days to pixels and back over the measured width', () => {
    const extent = { start: 100, end: 200 };
    expect(dayToPx(150, extent, 400)).toBe(200);
    expect(dayToPx(50, extent, 400)).toBe(0);
    expect(dayToPx(250, extent, 400)).toBe(400);
    expect(pxToDay(200, extent, 400)).toBe(150);
    expect(pxToDay(-30, extent, 400)).toBe(100);
    expect(pxToDay(999, extent, 400)).toBe(200);
    // Before the bar is measured.
    expect(dayToPx(150, extent, 0)).toBe(0);
    expect(pxToDay(200, extent, 0)).toBe(100);
    // A one-day extent still has a span of one.
    expect(dayToPx(100, { start: 100, end: 100 }, 400)).toBe(0);
  });

  it('moves edges by keys without crossing each other or the extent', () => {
    const win = { start: d('2024-03-01'), end: d('2024-03-10') };
    expect(keyMove('end', 'Home', false, win, year)).toEqual({ start: year.start, end: win.end });
    expect(keyMove('start', 'End', false, win, year)).toEqual({ start: win.start, end: year.end });
    expect(keyMove('start', 'ArrowRight', true, win, year)).toEqual({ start: win.start + 7, end: win.end });
    expect(keyMove('start', 'PageDown', false, win, year)).toEqual({ start: win.end, end: win.end });
    expect(keyMove('end', 'PageUp', false, win, year)).toEqual({ start: win.start, end: win.start });
    expect(keyMove('end', 'ArrowLeft', false, win, year)).toEqual({ start: win.start, end: win.end - 1 });
    expect(keyMove('end', 'a', false, win, year)).toBeNull();
  });

  it('drags the whole window inside the extent and picks the nearer edge', () => {
    const win = { start: year.start + 10, end: year.start + 20 };
    expect(shiftWindow(win, -50, year)).toEqual({ start: year.start, end: year.start + 10 });
    expect(shiftWindow(win, 1000, year)).toEqual({ start: year.end - 10, end: year.end });
    expect(nearerEdge(win, year.start + 15)).toBe('start');
    expect(nearerEdge(win, year.start + 16)).toBe('end');
  });

  it('selects the whole extent when a preset is not shorter than it', () => {
    // 2024-01-01 to 2024-12-31 spans 365 days, so "Last 1Y" is all of it.
    expect(presetWindow(365, year)).toEqual(year);
    expect(presetWindow(365, { start: d('2023-12-31'), end: d('2024-12-31') })).toEqual(year);
    expect(presetWindow(30, year)).toEqual({ start: d('2024-12-01'), end: year.end });
    expect(presetWindow(null, year)).toEqual(year);
  });
});
