// Frame times of the chart page while bars stream in at replay speed 3000x, with and without
// live indicators (SMA, EMA and RSI), and the cost of showing a page of 50,000 bars. Beside each
// frame time: the main thread's busy time per frame (tasks, as Chromium counts them), which
// shows the work even while frames keep to the display's rate. Run by hand against a built page
// set (not part of the tests):
//   node bench/web/chart-frames.mjs [web_dist folder]
// The page is opened outside the window host (its fixture clients); the live stream is fed the
// way the native emitter sends it: one update every 32 ms with the bars closed since the last
// one and the forming bar.
import { cpus, loadavg } from 'node:os';
import { openFixtureChart, quantiles } from './fixture-page.mjs';

const seconds = Number(process.env.BENCH_SECONDS ?? 10);
const { page, close } = await openFixtureChart(process.argv[2]);
const cdp = await page.context().newCDPSession(page);
await cdp.send('Performance.enable');
const taskSeconds = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;

const ms = (v) => `${v.toFixed(2)} ms`;

// A page of 50,000 bars: the series' setData, median of five.
const setData = await page.evaluate(() => {
  const c = window.__velmoraChart;
  const bars = Array.from({ length: 50_000 }, (_, i) => {
    const p = 1.1 + 0.01 * Math.sin(i / 500);
    return { time: 1_700_000_000 + i * 60, open: p, high: p + 0.0004, low: p - 0.0004, close: p + 0.0001 };
  });
  const runs = [];
  for (let i = 0; i < 5; i++) {
    const t0 = performance.now();
    c.series.setData(bars);
    runs.push(performance.now() - t0);
  }
  c.series.setData([]);
  return runs;
});

// Paging up to the cap on S1: each older page of 5,000 joined and shown.
const paging = await page.evaluate(async () => {
  const c = window.__velmoraChart;
  c.setTimeframe('S1');
  while (c.getState().loading || c.getState().count === 0) await new Promise((r) => setTimeout(r, 20));
  const runs = [];
  while (c.getState().count < 50_000) {
    const before = c.getState().count;
    const t0 = performance.now();
    await c.fetchOlder();
    runs.push(performance.now() - t0);
    if (c.getState().count === before) break;
  }
  return { runs, count: c.getState().count };
});

// Live bars at 3000x: `perSecond` closed bars a second, one update every 32 ms, while the page
// records the time between animation frames.
async function live(timeframe, perSecond) {
  const busyBefore = await taskSeconds();
  const run = await page.evaluate(
    async ({ timeframe, perSecond, seconds }) => {
      const c = window.__velmoraChart;
      if (c.getState().timeframe !== timeframe) c.setTimeframe(timeframe);
      while (c.getState().loading || c.getState().count === 0) await new Promise((r) => setTimeout(r, 20));
      const step = timeframe === 'S1' ? 1000 : 60_000;
      let t = c.getState().newest + step;
      let carry = 0;
      const bar = (time) => {
        const p = 1.1 + 0.01 * Math.sin(time / 3.6e6);
        return { time, open: p, high: p + 0.0003, low: p - 0.0003, close: p + 0.0001 };
      };
      const feed = setInterval(() => {
        carry += (perSecond * 32) / 1000;
        const closed = [];
        while (carry >= 1) {
          closed.push(bar(t));
          t += step;
          carry -= 1;
        }
        c.ingest({ timeframe, bars: closed, forming: bar(t) });
      }, 32);
      const frames = [];
      let last = performance.now();
      const end = last + seconds * 1000;
      await new Promise((done) => {
        const tick = (now) => {
          frames.push(now - last);
          last = now;
          if (now < end) requestAnimationFrame(tick);
          else done();
        };
        requestAnimationFrame(tick);
      });
      clearInterval(feed);
      return { frames, count: c.getState().count };
    },
    { timeframe, perSecond, seconds },
  );
  return { ...run, busy: (await taskSeconds()) - busyBefore };
}

// The same page with no bars arriving: what the machine gives an idle chart.
const idle = await page.evaluate(async (seconds) => {
  const frames = [];
  let last = performance.now();
  const end = last + seconds * 1000;
  await new Promise((done) => {
    const tick = (now) => {
      frames.push(now - last);
      last = now;
      if (now < end) requestAnimationFrame(tick);
      else done();
    };
    requestAnimationFrame(tick);
  });
  return { frames, count: window.__velmoraChart.getState().count };
}, Math.min(seconds, 5));

const m1 = await live('M1', 50);
const s1 = await live('S1', 3000);

// The same stream with SMA, EMA and RSI on (one oscillator pane), once they are drawn.
await page.evaluate(async () => {
  const c = window.__velmoraChart;
  c.indicators.setInstances(['sma', 'ema', 'rsi'].map((id) => ({ instanceId: `bench-${id}`, indicatorId: id, inputs: {}, visible: true })));
  while (c.indicators.getState().statuses.filter((s) => s.paneIndex >= 0).length < 3) await new Promise((r) => setTimeout(r, 20));
});
const s1Indicators = await live('S1', 3000);
await close();

const mean = (list) => list.reduce((a, b) => a + b, 0) / list.length;
const report = (name, run) => {
  const q = quantiles(run.frames);
  const slow = run.frames.filter((f) => f > 1000 / 50).length;
  const secs = run.frames.reduce((a, b) => a + b, 0) / 1000;
  const busy = run.busy === undefined ? '' : `; main thread busy ${ms((run.busy * 1000) / q.n)} a frame`;
  console.log(`${name}: ${q.n} frames in ${secs.toFixed(1)} s (${(q.n / secs).toFixed(1)} fps); frame mean ${ms(mean(run.frames))} p50 ${ms(q.p50)} p95 ${ms(q.p95)} p99 ${ms(q.p99)} max ${ms(q.max)}; frames over 20 ms: ${slow}${busy}; bars held ${run.count}`);
};
console.log(`machine: ${cpus().length} cpus, load average ${loadavg().map((v) => v.toFixed(1)).join(' ')}`);
report('idle chart', { ...idle, frames: idle.frames });
console.log(`setData of 50,000 bars: median ${ms(quantiles(setData).p50)} (runs ${setData.map((v) => v.toFixed(1)).join(', ')})`);
const pq = quantiles(paging.runs);
console.log(`paging S1 to ${paging.count} bars: ${paging.runs.length} pages, per page p50 ${ms(pq.p50)} max ${ms(pq.max)}`);
report('live M1 at 3000x (50 bars/s)', m1);
report('live S1 at 3000x (3000 bars/s)', s1);
report('live S1 at 3000x with SMA, EMA and RSI', s1Indicators);
const ratio = (a, b) => (a / b).toFixed(2);
console.log(
  `indicators on against off, live S1 at 3000x: frame mean ${ratio(mean(s1Indicators.frames), mean(s1.frames))}x, ` +
    `frame p95 ${ratio(quantiles(s1Indicators.frames).p95, quantiles(s1.frames).p95)}x, ` +
    `busy per frame ${ratio(s1Indicators.busy / s1Indicators.frames.length, s1.busy / s1.frames.length)}x (goal: frame time within 1.3x)`,
);
