// The chart page with 500 drawings: frame times while the view scrolls (every frame repaints
// them all), while one of them is dragged and while a new one is placed, and the cost of one
// pointer move over them (the hover hit test of all 500). Run by hand against a built page set
// (not part of the tests):
//   node bench/web/chart-drawings.mjs [web_dist folder]
// The page is opened outside the window host (its fixture clients); pointer input goes through
// the browser's own mouse events, so the arbiter, the controller and the painter all run.
import { cpus, loadavg } from 'node:os';
import { openFixtureChart, quantiles } from './fixture-page.mjs';

const seconds = Number(process.env.BENCH_SECONDS ?? 5);
const COUNT = 500;
const { page, close } = await openFixtureChart(process.argv[2]);
await page.waitForFunction(() => window.__velmoraDrawings);

const ms = (v) => `${v.toFixed(3)} ms`;

// Frame times for `seconds` while `step(i)` runs once per animation frame.
async function frames(name, body) {
  const run = await page.evaluate(
    async ({ seconds, body }) => {
      const step = new Function('i', body);
      const out = [];
      let last = performance.now();
      const end = last + seconds * 1000;
      let i = 0;
      await new Promise((done) => {
        const tick = (now) => {
          out.push(now - last);
          last = now;
          step(i++);
          if (now < end) requestAnimationFrame(tick);
          else done();
        };
        requestAnimationFrame(tick);
      });
      return out;
    },
    { seconds, body },
  );
  const q = quantiles(run);
  const secs = run.reduce((a, b) => a + b, 0) / 1000;
  console.log(`${name}: ${q.n} frames in ${secs.toFixed(1)} s (${(q.n / secs).toFixed(1)} fps); frame p50 ${ms(q.p50)} p95 ${ms(q.p95)} max ${ms(q.max)}`);
}

const SCROLL = 'window.__velmoraChart.chart.timeScale().scrollToPosition(Math.sin(i / 20) * 5, false);';
// What the machine gives the chart alone, for comparison.
await frames('scrolling with no drawings', SCROLL);

// 500 drawings of the common kinds spread over the visible bars and prices.
const placed = await page.evaluate((count) => {
  const c = window.__velmoraChart;
  const d = window.__velmoraDrawings;
  const bars = c.heldBars();
  const range = c.chart.timeScale().getVisibleLogicalRange();
  const first = Math.max(0, Math.floor(range.from));
  const last = Math.min(bars.length - 1, Math.ceil(range.to));
  const kinds = ['trendline', 'rectangle', 'horizontal', 'fib', 'ellipse', 'ray', 'parallelChannel', 'text', 'arrow', 'longPosition'];
  const list = [];
  for (let i = 0; i < count; i++) {
    const kind = kinds[i % kinds.length];
    const a = first + ((i * 7) % Math.max(1, last - first - 10));
    const b = Math.min(last, a + 5 + (i % 9));
    const p = (k) => bars[k].low + ((bars[k].high - bars[k].low) * ((i * 13) % 10)) / 10;
    const anchors =
      kind === 'horizontal' || kind === 'text'
        ? [{ t_msc: bars[a].time, price: p(a) }]
        : kind === 'parallelChannel'
          ? [
              { t_msc: bars[a].time, price: p(a) },
              { t_msc: bars[b].time, price: p(b) },
              { t_msc: bars[a].time, price: p(a) + 0.0005 },
            ]
          : kind === 'longPosition'
            ? [
                { t_msc: bars[a].time, price: p(a) },
                { t_msc: bars[b].time, price: p(a) + 0.001 },
                { t_msc: bars[b].time, price: p(a) - 0.0005 },
              ]
            : [
                { t_msc: bars[a].time, price: p(a) },
                { t_msc: bars[b].time, price: p(b) },
              ];
    list.push({ id: `bench_${i}`, kind, anchors, style: { color: '#2962ff', lineWidth: 1 }, z: i + 1, ...(kind === 'text' ? { text: 'Text' } : {}) });
  }
  d.controller.setDrawings(list);
  return d.getSnapshot().drawings.length;
}, COUNT);

const box = await page.locator('[data-testid=chart-container]').boundingBox();

// Redraw: the view scrolls a little every frame, so the painter repaints all 500 each frame.
await frames('scrolling with 500 drawings', SCROLL);

// Hover hit test: one pointer move with no button over the pane runs the hit test of all 500.
const hover = await page.evaluate(
  ({ w, h }) => {
    const arbiter = window.__velmoraChart.arbiter;
    const runs = [];
    for (let i = 0; i < 400; i++) {
      const e = { x: (i * 37) % w, y: (i * 53) % h, insidePlot: true, button: 0, buttons: 0, shiftKey: false, ctrlKey: false, pointerId: 1 };
      const t0 = performance.now();
      arbiter.pointerMove(e);
      runs.push(performance.now() - t0);
    }
    return runs;
  },
  { w: Math.floor(box.width - 80), h: Math.floor(box.height - 40) },
);
const hq = quantiles(hover);
console.log(`pointer move over ${placed} drawings (hover: hit test, repaint request, toolbar state): p50 ${ms(hq.p50)} p95 ${ms(hq.p95)} max ${ms(hq.max)}`);

// The hit test alone: the topmost of the 500 drawings at a point, as a press or hover asks.
const hits = await page.evaluate(
  ({ w, h }) => {
    const c = window.__velmoraDrawings.controller;
    const runs = [];
    let found = 0;
    for (let i = 0; i < 2000; i++) {
      const t0 = performance.now();
      if (c.drawingAt({ x: (i * 37) % w, y: (i * 53) % h })) found++;
      runs.push(performance.now() - t0);
    }
    return { runs, found };
  },
  { w: Math.floor(box.width - 80), h: Math.floor(box.height - 40) },
);
const tq = quantiles(hits.runs);
console.log(`hit test of ${placed} drawings: p50 ${ms(tq.p50)} p95 ${ms(tq.p95)} max ${ms(tq.max)} (${hits.found} of ${hits.runs.length} points on a drawing)`);

// Drag: press on a horizontal line's body (select tool) and move it every frame.
const grab = await page.evaluate(() => {
  const d = window.__velmoraDrawings;
  const line = d.getSnapshot().drawings.find((x) => x.kind === 'horizontal');
  const c = window.__velmoraChart;
  return { y: c.series.priceToCoordinate(line.anchors[0].price) };
});
const x0 = box.x + box.width / 3;
await page.mouse.move(x0, box.y + grab.y);
await page.mouse.down();
const dragRun = frames('dragging one of 500 drawings', 'void 0');
for (let i = 0; i < seconds * 30; i++) {
  await page.mouse.move(x0, box.y + grab.y + Math.sin(i / 10) * 60);
}
await dragRun;
await page.mouse.up();

// Placing: a trend line's preview follows the pointer every frame, then commits.
await page.evaluate(() => window.__velmoraDrawings.selectTool('trendline'));
await page.mouse.move(box.x + 200, box.y + 200);
await page.mouse.down();
const placeRun = frames('placing a trend line over 500 drawings', 'void 0');
for (let i = 0; i < seconds * 30; i++) {
  await page.mouse.move(box.x + 250 + (i % 200), box.y + 150 + Math.cos(i / 10) * 80);
}
await placeRun;
await page.mouse.up();
const after = await page.evaluate(() => window.__velmoraDrawings.getSnapshot().drawings.length);

await close();
console.log(`machine: ${cpus().length} cpus, load average ${loadavg().map((v) => v.toFixed(1)).join(' ')}; drawings ${placed} → ${after}`);
