import { describe, expect, it } from 'vitest';
import { isTransparent, parseColor, withOpacity } from '../colors';
import { type FillPrimitive, hlineFillQuads, plotFillQuads } from './fills';
import { type PaintPrimitive, paintBackground, paintCrosses } from './paint';
import { IndicatorRenderer, lineWidthOf, markerSize, planData, plotHidden, sanitizePoints } from './renderer';
import { FakeChart, fakeMarkers } from './testing/fakeChart';
import { fixtureBars } from './testing/fixtures';
import type { IndicatorEntry, IndicatorResult, PlotDescription, PlotPoint } from './types';

const bars = fixtureBars(5);
const times = bars.map((b) => b.time);
const series = (values: (number | null)[], colors: (string | undefined)[] = []): PlotPoint[] =>
  values.map((value, i) => ({ time: times[i], value, ...(colors[i] ? { color: colors[i] } : {}) }));

function entryWith(plots: PlotDescription[], extra: Partial<IndicatorEntry> = {}): IndicatorEntry {
  return {
    id: 'test',
    group: 'standard',
    name: 'Test',
    category: 'Momentum',
    defaultInputs: {},
    inputs: [],
    plots,
    calculate: () => ({ plots: {} }),
    ...extra,
  };
}

describe('plot styles', () => {
  const values = [1, null, 3, 4, 5];
  it.each([
    ['line', 'Line', { lineType: 0, lineVisible: true, pointMarkersVisible: false }, 4],
    ['stepline', 'Line', { lineType: 1 }, 4],
    ['stepline_diamond', 'Line', { lineType: 1, pointMarkersVisible: true }, 4],
    ['circles', 'Line', { lineVisible: false, pointMarkersVisible: true }, 4],
    ['linebr', 'Line', { lineVisible: false }, 4],
    ['steplinebr', 'Line', { lineVisible: false }, 4],
    ['histogram', 'Histogram', { base: 0.5 }, 4],
    ['columns', 'Histogram', { base: 0.5 }, 4],
    ['area', 'Baseline', { baseValue: { type: 'price', price: 0.5 }, topLineColor: '#123456' }, 4],
    ['areabr', 'Line', { lineVisible: false }, 4],
  ] as const)('%s draws as a %s series', (style, type, options, points) => {
    const chart = new FakeChart();
    const renderer = new IndicatorRenderer(chart, { paneIndex: 2 });
    const entry = entryWith([{ id: 'p', style, color: '#123456', histbase: 0.5 }]);
    renderer.render(entry, { plots: { p: series(values) } }, bars, { inputs: {}, reuseSeries: false });
    expect(chart.created).toHaveLength(1);
    const [s] = chart.created;
    expect(s.type).toBe(type);
    expect(s.pane).toBe(2);
    expect(s.options).toMatchObject({ ...options, lastValueVisible: false, priceLineVisible: false, title: '' });
    // Points without a value are dropped; the broken styles paint their line in a layer.
    expect(s.data).toHaveLength(points);
    expect(s.primitives.length).toBe(style.endsWith('br') ? 1 : 0);
  });

  it('paints cross plots and backgrounds on a series of their pane, and names what it leaves undrawn once', () => {
    const chart = new FakeChart();
    const unsupported: string[] = [];
    const renderer = new IndicatorRenderer(chart, { onUnsupported: (k) => unsupported.push(k) });
    const entry = entryWith([{ id: 'line' }, { id: 'p', style: 'cross' }]);
    const result: IndicatorResult = {
      plots: { line: series([1, 2, 3, 4, 5]), p: series([1, 2, 3, 4, 5]) },
      bgColors: [{ time: times[1], color: '#ff000033' }],
      lines: [{ x1: 0, y1: 1, x2: 2, y2: 3 }],
      labels: [{ x: 1, y: 2, text: 'L' }],
      arrows: [{ points: [{ time: times[0], value: 1 }] }],
      barColors: [{ time: times[2], color: '#ffff00' }, { time: times[3], color: null }],
      tables: [],
    };
    renderer.render(entry, result, bars, { inputs: {}, reuseSeries: false });
    renderer.render(entry, result, bars, { inputs: {}, reuseSeries: true });
    expect(chart.created.map((c) => [c.type, c.pane])).toEqual([
      ['Line', 1],
      ['Candlestick', 0],
    ]);
    const b = bars[2];
    expect(chart.created[1].data).toEqual([
      { time: b.time, open: b.open, high: b.high, low: b.low, close: b.close, color: '#ffff00', borderColor: '#ffff00', wickColor: '#ffff00' },
    ]);
    expect((chart.created[0].primitives as PaintPrimitive[]).map((p) => p.kind)).toEqual(['cross', 'arrows', 'bgColors', 'objects', 'labels']);
    expect(unsupported).toEqual([]);
    // Without any series in its pane a painted layer has nowhere to hang.
    const lonely = new IndicatorRenderer(new FakeChart(), { onUnsupported: (k) => unsupported.push(k) });
    lonely.render(entryWith([{ id: 'p', style: 'cross' }]), { plots: { p: series([1]) } }, bars, { inputs: {}, reuseSeries: false });
    expect(unsupported).toEqual(['cross without a series in its pane']);
    renderer.clear();
    expect(chart.created[0].primitives).toHaveLength(0);
  });

  it('paints background bands between bar midpoints and crosses around values', () => {
    const ops: string[] = [];
    const ctx = {
      fillRect: (x: number, y: number, w: number, h: number) => ops.push(`rect ${x} ${y} ${w} ${h}`),
      beginPath: () => {},
      moveTo: (x: number, y: number) => ops.push(`move ${x} ${y}`),
      lineTo: (x: number, y: number) => ops.push(`line ${x} ${y}`),
      stroke: () => {},
    } as unknown as CanvasRenderingContext2D;
    const painter = { x: (t: number) => (t - 100) * 2, y: (v: number) => 50 - v, width: 500, height: 80 };
    paintBackground([{ time: 110, color: 'red' }, { time: 120, color: null }], [100, 110, 120])(ctx, painter);
    expect(ops).toEqual(['rect 10 0 20 80']);
    ops.length = 0;
    paintCrosses([{ time: 100, value: 10 }, { time: 110, value: null }], '#fff', 2)(ctx, painter);
    expect(ops).toEqual(['move -3 40', 'line 3 40', 'move 0 37', 'line 0 43']);
  });

  it('applies colour, width and per-point colours, with overlays in pane 0', () => {
    const chart = new FakeChart();
    const renderer = new IndicatorRenderer(chart, { paneIndex: 3, precision: 5, showTitles: true });
    const entry = entryWith(
      [
        { id: 'a', title: 'A', lineWidth: 0 },
        { id: 'b', color: '#00ff00', lineWidth: 3 },
        { id: 'c', forceOverlay: true },
      ],
      { overlay: false },
    );
    const result = { plots: { a: series([1, 2, 3, 4, 5], ['#ff0000', undefined, 'transparent']), b: series([1, 2, 3, 4, 5]), c: series([1, 2, 3, 4, 5]) } };
    renderer.render(entry, result, bars, { inputs: {}, plots: { b: { color: '#abcdef', lineWidth: 1 } }, reuseSeries: false });
    const [a, b, c] = chart.created;
    expect(a.options).toMatchObject({ color: '#2962FF', lineWidth: 2, title: 'A', priceFormat: { type: 'price', precision: 5, minMove: 1e-5 } });
    expect(a.data[0]).toEqual({ time: times[0], value: 1, color: '#ff0000' });
    expect(a.data[2]).toEqual({ time: times[2], value: 3 });
    expect(b.options).toMatchObject({ color: '#abcdef', lineWidth: 1 });
    expect([a.pane, b.pane, c.pane]).toEqual([3, 3, 0]);
  });

  it('excludes overlay series from autoscale only when asked', () => {
    const chart = new FakeChart();
    const renderer = new IndicatorRenderer(chart, { autoscale: false });
    const entry = entryWith([{ id: 'p' }], { overlay: true });
    renderer.render(entry, { plots: { p: series([1, 2, 3, 4, 5]) } }, bars, { inputs: {}, reuseSeries: false });
    const provider = chart.created[0].options.autoscaleInfoProvider as () => unknown;
    expect(provider()).toBeNull();
  });
});

describe('plot visibility', () => {
  const result: IndicatorResult = { plots: { p: series([1]), empty: series([null]) }, visibility: { fromResult: false } };
  it.each([
    [{ id: 'p' }, undefined, {}, false],
    [{ id: 'p' }, { visible: false }, {}, true],
    [{ id: 'p', visible: false }, { visible: true }, {}, false],
    [{ id: 'p', display: 'none' }, undefined, {}, true],
    [{ id: 'p', display: 'data_window' }, undefined, {}, true],
    [{ id: 'p', display: 'status_line' }, undefined, {}, true],
    [{ id: 'p', visible: false }, undefined, {}, true],
    [{ id: 'p', visible: 'show' }, undefined, { show: false }, true],
    [{ id: 'p', visible: 'show' }, undefined, { show: true }, false],
    [{ id: 'p', visible: 'fromResult' }, undefined, {}, true],
    [{ id: 'p', visible: 'nowhere' }, undefined, {}, false],
    [{ id: 'empty', visible: 'nowhere' }, undefined, {}, true],
  ] as const)('%j with override %j and inputs %j hidden: %s', (plot, override, inputs, hidden) => {
    expect(plotHidden(plot as PlotDescription, override, inputs, result)).toBe(hidden);
  });
});

describe('horizontal lines and markers', () => {
  it('draws horizontal lines across the bars, entry config first', () => {
    const chart = new FakeChart();
    const renderer = new IndicatorRenderer(chart, { paneIndex: 1 });
    const entry = entryWith([{ id: 'p' }], {
      hlineConfig: [
        { price: 70, lineStyle: 'dashed' },
        { price: 50, display: 'none' },
        { price: 30, color: '#ff0000', lineWidth: 2, lineStyle: 'dotted' },
      ],
    });
    renderer.render(entry, { plots: { p: series([1, 2, 3, 4, 5]) }, hlines: [{ price: 1 }] }, bars, { inputs: {}, reuseSeries: false });
    const lines = chart.created.slice(1);
    expect(lines.map((l) => [l.options.color, l.options.lineWidth, l.options.lineStyle])).toEqual([
      ['#787B86', 1, 2],
      ['#ff0000', 2, 1],
    ]);
    expect(lines[0].data).toEqual([
      { time: times[0], value: 70 },
      { time: times[4], value: 70 },
    ]);
  });

  it('puts simple markers on the candle series and leaves the rest', () => {
    const chart = new FakeChart();
    const markers = fakeMarkers();
    const candle = chart.addSeries({ type: 'Candlestick' }, {}, 0);
    const unsupported: string[] = [];
    const renderer = new IndicatorRenderer(chart, { candleSeries: candle, markersFactory: markers.factory, onUnsupported: (k) => unsupported.push(k) });
    const entry = entryWith([{ id: 'p' }], { overlay: true });
    renderer.render(
      entry,
      {
        plots: { p: series([1, 2, 3, 4, 5]) },
        markers: [
          { time: times[2], location: 'abovebar', shape: 'arrowDown', color: '#f00', size: 'large', text: 'S' },
          { time: times[1], location: 'absolute', shape: 'circle', price: 1.5, size: 3 },
          { time: times[3], location: 'absolute', shape: 'circle' },
          { time: times[4], location: 'belowbar', shape: 'flag' },
        ],
      },
      bars,
      { inputs: {}, reuseSeries: false },
    );
    expect(markers.calls).toHaveLength(1);
    expect(markers.calls[0].series).toBe(candle);
    expect(markers.calls[0].markers).toEqual([
      { time: times[1], shape: 'circle', color: '#2962FF', size: 3, position: 'atPriceMiddle', price: 1.5 },
      { time: times[2], shape: 'arrowDown', color: '#f00', size: 1.5, text: 'S', position: 'aboveBar' },
    ]);
    // The flag and the price-less absolute marker are the layer's; only the flag can be drawn.
    expect(unsupported).toEqual([]);
    expect((candle.primitives as PaintPrimitive[]).map((p) => p.kind)).toEqual(['markers']);
    renderer.clear();
    expect(markers.detached).toBe(1);
    expect(candle.primitives).toHaveLength(0);
    expect(markerSize('tiny')).toBe(0.5);
    expect(markerSize(-1)).toBe(0);
  });
});

describe('fills', () => {
  it('fills between plots per bar pair and between horizontal lines as a band', () => {
    const chart = new FakeChart();
    const renderer = new IndicatorRenderer(chart, { paneIndex: 1 });
    const entry = entryWith([{ id: 'a' }, { id: 'b' }], {
      hlineConfig: [
        { id: 'hi', price: 70 },
        { id: 'lo', price: 30 },
      ],
    });
    const result: IndicatorResult = {
      plots: { a: series([5, 6, null, 8, 9]), b: series([1, 2, 3, 4, 5]) },
      fills: [
        { plot1: 'a', plot2: 'b', color: '#2962FF', transp: 50 },
        { hline1: 'lo', hline2: 'hi' },
        { plot1: 'a', plot2: 'b', colors: ['#ff0000', null, '#00ff00', '#0000ff'] },
      ],
    };
    renderer.render(entry, result, bars, { inputs: {}, reuseSeries: false });
    const host = chart.created[0];
    expect(host.primitives).toHaveLength(1);
    const fill = host.primitives[0] as FillPrimitive;
    // The missing value at bar 2 drops the pairs (1, 2) and (2, 3); null colours skip a pair.
    expect(fill.quads.map((q) => [q.t0, q.a0, q.b1, q.color])).toEqual([
      [times[0], 5, 2, 'rgba(41, 98, 255, 0.5)'],
      [times[3], 8, 5, 'rgba(41, 98, 255, 0.5)'],
      [times[0], 5, 2, 'rgba(255, 0, 0, 1)'],
      [times[3], 8, 5, 'rgba(0, 0, 255, 1)'],
    ]);
    expect(fill.bands).toEqual([{ top: 70, bottom: 30, color: 'rgba(41, 98, 255, 0.1)' }]);
    renderer.render(entry, result, bars, { inputs: {}, reuseSeries: true });
    expect(host.primitives).toHaveLength(1);
    expect(host.primitives[0]).not.toBe(fill);
    renderer.clear();
    expect(host.primitives).toHaveLength(0);
  });

  it('uses the default plot fill colour and skips invisible ones', () => {
    expect(plotFillQuads(series([1, 2]), series([0, 0]), {})[0].color).toBe('rgba(41, 98, 255, 0.251)');
    expect(plotFillQuads(series([1, 2]), series([0, 0]), { transp: 100 })).toEqual([]);
    const perBar = hlineFillQuads([{ id: 'a', price: 70 }, { id: 'b', price: 30 }], { hline1: 'a', hline2: 'b', colors: ['#ff0000', null] }, [1, 2, 3]);
    expect(perBar).toEqual([{ t0: 1, t1: 2, a0: 70, a1: 70, b0: 30, b1: 30, color: 'rgba(255, 0, 0, 1)' }]);
    // Gradient: the first plot's value a quarter of the way from bottom to top.
    const gradient = { topValue: 4, bottomValue: 0, topColor: '#ffffff', bottomColor: '#000000' };
    expect(plotFillQuads(series([1, 2]), series([0, 0]), gradient)[0].color).toBe('rgba(64, 64, 64, 1)');
  });
});

describe('data hygiene and series reuse', () => {
  it('keeps times rising and reports the first offender', () => {
    const bad: unknown[] = [];
    const clean = sanitizePoints(
      [
        { time: 1, value: 1 },
        { time: 2, value: 2 },
        { time: 2, value: 3 },
        { time: 1, value: 4 },
        { time: 3, value: 5 },
      ],
      (p) => bad.push(p),
    );
    expect(clean).toEqual([
      { time: 1, value: 1 },
      { time: 2, value: 3 },
      { time: 3, value: 5 },
    ]);
    expect(bad).toEqual([{ time: 2, value: 3 }]);
  });

  const pts = (...values: number[]) => values.map((value, i) => ({ time: i + 1, value }));
  it.each([
    ['nothing before', null, pts(1, 2), { set: true }],
    ['one appended', pts(1, 2, 3), pts(1, 2, 3, 4), { set: false, from: 3 }],
    ['last changed and one appended', pts(1, 2, 3), pts(1, 2, 9, 4), { set: false, from: 2 }],
    ['second-last changed', pts(1, 2, 3), pts(1, 8, 9), { set: false, from: 1 }],
    ['older point changed', pts(1, 2, 3, 4), pts(7, 2, 3, 4), { set: true }],
    ['three appended', pts(1), pts(1, 2, 3, 4), { set: true }],
    ['shrunk', pts(1, 2, 3), pts(1, 2), { set: true }],
    ['unchanged', pts(1, 2), pts(1, 2), { set: false, from: 2 }],
  ] as const)('%s', (_name, before, after, plan) => {
    expect(planData(before, after)).toEqual(plan);
  });

  it('reuses series of the same kind and pane and sends only the changed tail', () => {
    const chart = new FakeChart();
    const renderer = new IndicatorRenderer(chart, { paneIndex: 1 });
    const entry = entryWith([{ id: 'p' }, { id: 'h', style: 'histogram' }]);
    const draw = (values: number[], reuseSeries: boolean, plots?: Record<string, { color: string }>) =>
      renderer.render(entry, { plots: { p: series(values), h: series(values) } }, bars.slice(0, values.length), { inputs: {}, plots, reuseSeries });
    draw([1, 2, 3], false);
    const [line, hist] = chart.created;
    draw([1, 2, 5, 6], true);
    expect(chart.created).toHaveLength(2);
    expect(line.setDataCalls).toBe(1);
    expect(line.updates).toEqual([
      { point: { time: times[2], value: 5 }, historical: false },
      { point: { time: times[3], value: 6 }, historical: false },
    ]);
    expect(line.applied).toEqual([]);
    // A colour change re-applies the options of that series only.
    draw([1, 2, 5, 6], true, { p: { color: '#000000' } });
    expect(line.applied).toEqual([expect.objectContaining({ color: '#000000' })]);
    expect(hist.applied).toEqual([]);
    // Not reusing replaces every series.
    draw([1, 2, 5, 6], false);
    expect(chart.live()).toHaveLength(2);
    expect(line.removed && hist.removed).toBe(true);
  });

  it('removes set-aside series that were not reused', () => {
    const chart = new FakeChart();
    const renderer = new IndicatorRenderer(chart, { paneIndex: 1 });
    const entry = entryWith([{ id: 'p' }, { id: 'q', visible: 'showQ' }]);
    const result = { plots: { p: series([1, 2, 3, 4, 5]), q: series([1, 2, 3, 4, 5]) } };
    renderer.render(entry, result, bars, { inputs: { showQ: true }, reuseSeries: false });
    expect(renderer.series()).toHaveLength(2);
    renderer.render(entry, result, bars, { inputs: { showQ: false }, reuseSeries: true });
    expect(renderer.series()).toEqual([chart.created[0]]);
    expect(chart.created[1].removed).toBe(true);
    renderer.clear();
    expect(chart.live()).toHaveLength(0);
  });
});

describe('colours', () => {
  it.each([
    ['#fff', 'rgba(255, 255, 255, 1)'],
    ['#0f08', 'rgba(0, 255, 0, 0.5333)'],
    ['#2962FF', 'rgba(41, 98, 255, 1)'],
    ['#2962FF40', 'rgba(41, 98, 255, 0.251)'],
    ['rgb(1, 2, 3)', 'rgba(1, 2, 3, 1)'],
    ['rgba(300, -5, 3, 2)', 'rgba(255, 0, 3, 1)'],
    ['rgb(100% 0% 50% / 25%)', 'rgba(255, 0, 128, 0.25)'],
    ['transparent', 'rgba(0, 0, 0, 0)'],
    ['', 'rgba(0, 0, 0, 0)'],
  ])('%s', (text, expected) => {
    expect(withOpacity(text, 1) ?? 'rgba(0, 0, 0, 0)').toBe(expected);
  });

  it('refuses malformed texts and answers nothing for invisible results', () => {
    for (const bad of ['#12', '#ggg', 'rgb(1,2)', 'rgb(a,b,c)', 'notacolour']) expect(parseColor(bad)).toBeNull();
    expect(withOpacity('#2962FF', 0)).toBeUndefined();
    expect(withOpacity('rgba(0,0,0,0.5)', 0.5)).toBe('rgba(0, 0, 0, 0.25)');
    expect(isTransparent('')).toBe(true);
    expect(isTransparent('#00000000')).toBe(true);
    expect(isTransparent('#000')).toBe(false);
    expect(lineWidthOf(undefined, 0.5)).toBe(2);
    expect(lineWidthOf(3, 1)).toBe(3);
  });
});

describe('future slots', () => {
  it('extends the time scale by the future slots when built to', () => {
    const chart = new FakeChart();
    const renderer = new IndicatorRenderer(chart, { paneIndex: 1, extendTimeScale: true });
    renderer.setFutureSlots(2);
    renderer.render(entryWith([{ id: 'p' }]), { plots: { p: series([1, 2, 3, 4, 5]) } }, bars, { inputs: {}, reuseSeries: false });
    expect(chart.created[1].data).toEqual([{ time: times[4] + 60 }, { time: times[4] + 120 }]);
    const plain = new FakeChart();
    new IndicatorRenderer(plain, {}).render(entryWith([{ id: 'p' }]), { plots: { p: series([1, 2, 3, 4, 5]) } }, bars, { inputs: {}, reuseSeries: false });
    expect(plain.created).toHaveLength(1);
  });
});
