// Development only: every registry entry drawn on a real chart, with errors collected on window.
import { CandlestickSeries, createChart } from 'lightweight-charts';
import { createIndicatorManager, loadRegistry } from '../index';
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
  const manager = createIndicatorManager(chart, candles, { onDiagnostic: (l) => out.errors.push(l) });
  const registry = await loadRegistry();
  const instances = registry.entries.map((e, i) => ({ instanceId: `i${i}`, indicatorId: e.id, inputs: { ...e.defaultInputs }, visible: true }));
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
