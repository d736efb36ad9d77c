// Development only: every registry entry drawn on a real chart, with errors collected on window.
import { CandlestickSeries, createChart } from 'lightweight-charts';
import { chartTableHost, createIndicatorManager, loadRegistry } from '../index';
import type { IndicatorEntry } from '../types';
import { fixtureBars, testContext } from '../testing/fixtures';

const out: { errors: string[]; statuses: unknown[]; panes: number; series: number; done: boolean } = {
  errors: [],
  statuses: [],
  panes: 0,
  series: 0,
  done: false,
};
(window as unknown as { __indicators: typeof out }).__indicators = out;
window.addEventListener('error', (e) => out.errors.push(String(e.message)));

async function main() {
  const chart = createChart(document.getElementById('chart')!, { layout: { background: { color: '#131722' }, textColor: '#d1d4dc' } });
  const candles = chart.addSeries(CandlestickSeries);
  const bars = fixtureBars(300).map((b) => ({ ...b, time: b.time * 1000 }));
  candles.setData(bars.map((b) => ({ time: (b.time / 1000) as never, open: b.open, high: b.high, low: b.low, close: b.close })));
  const container = document.getElementById('chart')!;
  container.style.position = 'relative';
  const manager = createIndicatorManager(chart, candles, {
    onDiagnostic: (l) => out.errors.push(l),
    tableHost: chartTableHost(container, () => chart.panes()),
  });
  const registry = await loadRegistry();
  // Every result kind at once, to see each drawn on a real chart.
  const showcase: IndicatorEntry = {
    id: 'showcase',
    group: 'community',
    name: 'Showcase',
    category: 'Trend',
    defaultInputs: {},
    inputs: [],
    plots: [
      { id: 'a', style: 'cross', color: '#ff9800' },
      { id: 'b', style: 'areabr', color: '#00bcd4', histbase: 1.1 },
    ],
    calculate: (b) => {
      const t = (i: number) => b[b.length - 1 - i].time;
      return {
        plots: {
          a: b.map((x, i) => ({ time: x.time, value: i % 10 === 0 ? x.close : null })),
          b: b.map((x, i) => ({ time: x.time, value: i % 40 < 30 ? x.close : null })),
        },
        fills: [{ plot1: 'a', plot2: 'b', topValue: 1.105, bottomValue: 1.095, topColor: '#00ff00', bottomColor: '#ff0000' }],
        markers: [
          { time: t(5), location: 'abovebar', shape: 'arrowDown', text: 'S' },
          { time: t(8), location: 'belowbar', shape: 'flag', char: '★', text: 'x\ny' },
        ],
        arrows: [{ points: b.map((x, i) => ({ time: x.time, value: i % 15 === 0 ? (i % 30 === 0 ? 1 : -2) : null })) }],
        barColors: [{ time: t(3), color: '#ffeb3b' }],
        bgColors: [{ time: t(20), color: 'rgba(255,255,255,0.08)' }],
        labels: [
          { x: t(10), xloc: 'bar_time', yloc: 'abovebar', text: 'label' },
          { x: b.length + 5, y: 1.1, style: 'circle', text: 'future' },
        ],
        lines: [
          { x1: t(60), y1: 1.095, x2: t(0) + 600, y2: 1.105, xloc: 'bar_time', style: 'arrow_right', width: 2 },
          { x1: t(60), y1: 1.097, x2: t(0), y2: 1.107, xloc: 'bar_time', extend: 'right', style: 'dashed' },
        ],
        linefills: [{ line1: 0, line2: 1, color: 'rgba(255,152,0,0.15)' }],
        boxes: [{ left: t(50), top: 1.108, right: t(30), bottom: 1.103, xloc: 'bar_time', bgcolor: 'rgba(33,150,243,0.2)', text: 'box', textColor: '#fff' }],
        polylines: [{ points: [0, 10, 20, 30].map((i) => ({ x: t(80 + i), y: 1.1 + (i % 20 ? 0.004 : 0) })), xloc: 'bar_time', curved: true, lineColor: '#e91e63' }],
        tables: [
          { position: 'top_right', columns: 2, rows: 2, bgcolor: '#fff', cells: [
            { column: 0, row: 0, text: '<b>not bold</b>', mergeColumns: 2 },
            { column: 0, row: 1, text: 'a' },
            { column: 1, row: 1, text: 'b' },
          ] },
        ],
      };
    },
  };
  const entries = [...registry.entries, showcase];
  (registry as { entries: readonly IndicatorEntry[] }).entries = entries;
  const original = registry.get;
  registry.get = (id) => (id === 'showcase' ? showcase : original(id));
  const only = new URLSearchParams(location.search).get('only');
  const instances = entries
    .filter((e) => !only || only.split(',').includes(e.id))
    .map((e, i) => ({ instanceId: `i${i}`, indicatorId: e.id, inputs: { ...e.defaultInputs }, visible: true }));
  await manager.syncConfig(instances, bars, '1', testContext);
  const next = [...bars, { time: bars[bars.length - 1].time + 60_000, open: 1.1, high: 1.102, low: 1.099, close: 1.101 }];
  await manager.applyLive(next, '1', testContext);
  out.statuses = manager.getStatuses();
  out.panes = chart.panes().length;
  out.series = chart.panes().reduce((n, p) => n + p.getSeries().length, 0);
  out.done = true;
}
main().catch((e) => {
  out.errors.push(String(e?.stack ?? e));
  out.done = true;
});
