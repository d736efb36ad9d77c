import type { ISeriesPrimitive, Time } from 'lightweight-charts';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ChartBar } from '../../layers';
import { defaultVisibility, type Drawing, type DrawingKind } from '../document';
import { DrawingPanePrimitive } from './index';
import { type Call, fakeChart, fakeSeries, recordingContext } from './testing';
import { setTextMeasurer } from './text';

const T = 1_700_000_000; // seconds
const bars: ChartBar[] = Array.from({ length: 100 }, (_, i) => ({ time: (T + i * 60) * 1000, open: 1.1, high: 1.1, low: 1.1, close: 1.1 }));
const SIZE = { width: 1000, height: 600 };

function setup(opts: { attach?: boolean } = {}) {
  const log = vi.fn();
  const requestUpdate = vi.fn();
  const chart = fakeChart({ times: bars.map((b) => b.time / 1000), timeFormatter: (t) => `T${t}` });
  const series = fakeSeries(1.2, 1.0, 600, { minMove: 0.00001 });
  const p = new DrawingPanePrimitive({ bars: () => bars, timeframeMs: () => 60_000, future: () => null, log });
  if (opts.attach !== false) p.attached({ chart, series, requestUpdate });
  return { p, log, requestUpdate };
}

function frame(p: DrawingPanePrimitive): Call[] {
  const { ctx, calls } = recordingContext();
  p.paint(ctx, SIZE);
  return calls;
}

let z = 0;
function d(kind: DrawingKind, color: string, extra: Partial<Drawing> = {}, anchors: [number, number][] = [[T + 600, 1.15], [T + 1200, 1.05]]): Drawing {
  z += 1;
  return { id: `${kind}-${color}`, kind, anchors: anchors.map(([t, price]) => ({ t_msc: t * 1000, price })), style: { color }, z, ...extra };
}

const position = (color: string, extra: Partial<Drawing> = {}) =>
  d('longPosition', color, extra, [
    [T + 600, 1.1],
    [T + 1800, 1.12],
    [T + 1800, 1.09],
  ]);

// The colours set as stroke or fill, in order, first occurrence only.
function colours(calls: Call[]): string[] {
  const seen: string[] = [];
  for (const c of calls) {
    if ((c.name === '=strokeStyle' || c.name === '=fillStyle') && !seen.includes(String(c.args[0]))) seen.push(String(c.args[0]));
  }
  return seen;
}

beforeEach(() => setTextMeasurer((text, font) => text.length * (Number(/(\d+)px/.exec(font)?.[1]) / 2)));
afterEach(() => setTextMeasurer(null));

describe('DrawingPanePrimitive', () => {
  it('paints a replaced drawing where it now is, and the others handed over again as before', () => {
    const { p } = setup();
    const still = d('trendline', '#111111');
    const moving = d('trendline', '#222222');
    p.setDrawings([still, moving]);
    const before = frame(p);
    const moved: Drawing = { ...moving, anchors: moving.anchors.map((a) => ({ ...a, price: a.price + 0.05 })) };
    p.setDrawings([still, moved]);
    const after = frame(p);
    const ends = (calls: Call[]) => calls.filter((c) => c.name === 'lineTo').map((c) => c.args);
    expect(ends(after)[0]).toEqual(ends(before)[0]);
    expect(ends(after)[1]).not.toEqual(ends(before)[1]);
    // 0.05 of a 0.2 span over 600 px is 150 px higher.
    expect(Number(ends(before)[1][1]) - Number(ends(after)[1][1])).toBeCloseTo(150, 6);
  });

  it('is a series primitive of the chart library and asks for a repaint on every change', () => {
    const { p, requestUpdate } = setup();
    const asPrimitive: ISeriesPrimitive<Time> = p;
    expect(asPrimitive.paneViews?.()).toHaveLength(1);
    p.setDrawings([]);
    p.setSelectedIds(['a']);
    p.setHoveredId('a');
    p.setInProgress(null);
    p.setHideAll(true);
    p.setLockAll(true);
    p.setInterval('1');
    p.setPositionDisplayContext({ digits: 5, pipSize: 0.0001, theme: 'light' });
    expect(requestUpdate).toHaveBeenCalledTimes(8);
  });

  it('paints nothing before it is attached', () => {
    const { p } = setup({ attach: false });
    p.setDrawings([d('trendline', '#aa0000')]);
    expect(frame(p)).toEqual([]);
    expect(p.coords()).toBeNull();
  });

  it('paints in z order with position tools between library drawings, the preview last', () => {
    const { p } = setup();
    const preview = { ...d('trendline', '#ee0000'), id: 'preview', z: -5 };
    p.setDrawings([d('trendline', '#cc0000', { z: 30 }), position('#bb0000', { z: 20 }), d('trendline', '#aa0000', { z: 10 })]);
    p.setInProgress(preview);
    const order = colours(frame(p)).filter((c) => ['#aa0000', '#bb0000', '#cc0000', '#ee0000'].includes(c));
    expect(order).toEqual(['#aa0000', '#bb0000', '#cc0000', '#ee0000']);
    p.setInProgress({ ...preview, hidden: true });
    expect(colours(frame(p))).not.toContain('#ee0000');
  });

  it('filters hidden drawings, hideAll (trade overlays stay) and the visibility at the resolution', () => {
    const { p } = setup();
    const noMinutes = defaultVisibility();
    noMinutes.minutes.on = false;
    p.setDrawings([
      d('trendline', '#aa0000', { hidden: true }),
      d('trendline', '#bb0000', { visibility: noMinutes }),
      d('horizontal', '#cc0000', { layer: 'trading-overlays' }),
      position('#dd0000', { layer: 'trading-overlays' }),
      d('trendline', '#ee0000'),
    ]);
    p.setInterval('60');
    expect(colours(frame(p)).filter((c) => c.startsWith('#') && c.endsWith('0000'))).toEqual(['#bb0000', '#dd0000', '#ee0000']);
    p.setInterval('5');
    expect(colours(frame(p))).not.toContain('#bb0000');
    p.setHideAll(true);
    const hidden = colours(frame(p));
    expect(hidden).toContain('#dd0000');
    expect(hidden).not.toContain('#ee0000');
  });

  it('shows handles on selected drawings and lock markers under lockAll', () => {
    const { p } = setup();
    const line = d('trendline', '#aa0000');
    p.setDrawings([line]);
    p.setSelectedIds([line.id]);
    expect(colours(frame(p))).toContain('#1e53e5');
    p.setLockAll(true);
    const locked = colours(frame(p));
    expect(locked).not.toContain('#1e53e5');
    expect(locked).toContain('#ffffff'); // the marker's white disc
  });

  it('reuses the shapes of an unchanged drawing and rebuilds them when hover or the view changes', () => {
    const { p } = setup();
    const box = d('rectangle', '#aa0000', { style: { color: '#aa0000', fillOpacity: 0.5 } });
    p.setDrawings([box]);
    const alphas = (calls: Call[]) => calls.filter((c) => c.name === '=globalAlpha').map((c) => c.args[0]);
    const first = frame(p);
    expect(frame(p)).toEqual(first);
    expect(alphas(first)).toContain(0.5);
    p.setHoveredId(box.id);
    const hovered = alphas(frame(p));
    expect(hovered).toContain(0.56);
    const { ctx, calls } = recordingContext();
    p.paint(ctx, { width: 800, height: 600 });
    expect(calls.length).toBeGreaterThan(0);
    expect(alphas(calls)).toContain(0.56);
  });

  it('logs a failing drawing once, counts the repeats and paints the others', () => {
    const { p, log } = setup();
    const broken = d('fib', '#aa0000', { style: { color: '#aa0000', levels: [null] } });
    p.setDrawings([broken, d('trendline', '#bb0000')]);
    const first = frame(p);
    frame(p);
    expect(colours(first)).toContain('#bb0000');
    expect(log).toHaveBeenCalledTimes(1);
    expect(log.mock.calls[0][0]).toMatch(/^\[chart\] drawing paint failed fib: /);
    expect([...p.failureCounts().values()]).toEqual([2]);
  });

  it('skips a drawing whose anchor does not project and paints the rest', () => {
    const { p, log } = setup();
    p.setDrawings([d('trendline', '#aa0000', {}, [[T + 600, 1.15], [Number.MAX_VALUE, 1.1]]), d('trendline', '#bb0000')]);
    const c = colours(frame(p));
    expect(c).not.toContain('#aa0000');
    expect(c).toContain('#bb0000');
    expect(log).not.toHaveBeenCalled();
  });

  it('hands the controller ms coordinates and the measured text boxes', () => {
    const { p } = setup();
    const coords = p.coords()!;
    expect(coords.timeToX((T + 90) * 1000)).toBeCloseTo(15, 9);
    expect(coords.xToTime(15)).toBeCloseTo((T + 90) * 1000, 6);
    expect(coords.priceToY(1.1)).toBeCloseTo(300, 9);
    const note = d('text', '#aa0000', { text: 'abc', style: { color: '#aa0000', fontSize: 12 } }, [[T + 600, 1.15]]);
    expect(p.textBox(note)).toBeUndefined();
    p.setDrawings([note]);
    frame(p);
    const box = p.textBox(note)!;
    expect(box.left).toBeCloseTo(100, 9);
    expect(box.right - box.left).toBeCloseTo(22, 9);
    // hidden again: no box left to hit
    p.setDrawings([{ ...note, hidden: true }]);
    frame(p);
    expect(p.textBox(note)).toBeUndefined();
  });

  it('paints the default white in the light theme text colour there, and a picked white as picked', () => {
    const { p } = setup();
    const line = d('trendline', '#ffffff');
    const picked = d('trendline', '#FFFFFF');
    const level = d('horizontal', '#ffffff', {}, [[T + 600, 1.15]]);
    p.setDrawings([line, picked, level]);
    const strokes = () => frame(p).filter((c) => c.name === '=strokeStyle').map((c) => c.args[0]);
    const labels = () => {
      p.updateAllViews();
      return p.priceAxisViews().map((v) => [v.backColor(), v.textColor()]);
    };
    p.setPositionDisplayContext({ digits: 5, pipSize: 0.0001, theme: 'dark' });
    expect(strokes()).toEqual(['#ffffff', '#FFFFFF', '#ffffff']);
    expect(labels()).toEqual([['#ffffff', '#000000']]);
    p.setPositionDisplayContext({ digits: 5, pipSize: 0.0001, theme: 'light' });
    expect(strokes()).toEqual(['#0f0f0f', '#FFFFFF', '#0f0f0f']);
    expect(labels()).toEqual([['#0f0f0f', '#ffffff']]);
    // Back in the dark theme it is white again: the stored style never changed.
    p.setPositionDisplayContext({ digits: 5, pipSize: 0.0001, theme: 'dark' });
    expect(strokes()).toEqual(['#ffffff', '#FFFFFF', '#ffffff']);
    expect(line.style.color).toBe('#ffffff');
  });

  it('puts price and time labels on the axes, none while detached', () => {
    const { p } = setup();
    p.setPositionDisplayContext({ digits: 5, pipSize: 0.0001, theme: 'dark' });
    p.setDrawings([
      d('horizontal', 'rgba(255, 235, 59, 0.5)', {}, [[T + 600, 1.15]]),
      d('vertical', '#2962ff', {}, [[T + 600, 1.15]]),
      d('trendline', '#aa0000'), // no price labels unless asked
      position('#808080'),
    ]);
    p.updateAllViews();
    const price = p.priceAxisViews();
    expect(price.map((v) => [v.text(), v.backColor(), v.textColor()])).toEqual([
      ['1.15000', '#ffeb3b', '#000000'],
      ['1.10000', '#787b86', '#ffffff'],
      ['1.12000', '#089981', '#ffffff'],
      ['1.09000', '#f23645', '#ffffff'],
    ]);
    expect(price[0].coordinate()).toBeCloseTo(150, 9);
    const time = p.timeAxisViews();
    expect(time.map((v) => [v.text(), v.coordinate(), v.backColor(), v.textColor()])).toEqual([[`T${T + 600}`, 100, '#2962ff', '#ffffff']]);
    p.detached();
    expect(p.priceAxisViews()).toEqual([]);
    expect(p.timeAxisViews()).toEqual([]);
  });

  it('labels the axes for the placement being drawn, and drops them once it is gone', () => {
    const { p } = setup();
    p.setPositionDisplayContext({ digits: 5, pipSize: 0.0001, theme: 'dark' });
    p.setDrawings([d('horizontal', '#2962ff', {}, [[T + 600, 1.15]])]);
    p.setInProgress(d('horizontal', '#ff0000', {}, [[T + 600, 1.12]]));
    p.updateAllViews();
    expect(p.priceAxisViews().map((v) => [v.text(), v.backColor()])).toEqual([
      ['1.15000', '#2962ff'],
      ['1.12000', '#ff0000'],
    ]);
    p.setInProgress({ ...d('horizontal', '#ff0000', {}, [[T + 600, 1.12]]), hidden: true });
    p.updateAllViews();
    expect(p.priceAxisViews().map((v) => v.text())).toEqual(['1.15000']);
    p.setInProgress(null);
    p.updateAllViews();
    expect(p.priceAxisViews().map((v) => v.text())).toEqual(['1.15000']);
  });

  it('keeps the filtered list while the list, hideAll and the resolution stay the same', () => {
    const { p } = setup();
    const list = [d('trendline', '#aa0000')];
    p.setDrawings(list);
    frame(p);
    // the same list object mutated in place is not filtered again
    list.push(d('trendline', '#bb0000'));
    expect(colours(frame(p))).not.toContain('#bb0000');
    p.setDrawings([...list]);
    expect(colours(frame(p))).toContain('#bb0000');
  });
});
