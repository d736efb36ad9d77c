// Frame times of the chart page while bars stream in at replay speed 3000x, and the cost of
// showing a page of 50,000 bars. Run by hand against a built page set (not part of the tests):
//   node bench/web/chart-frames.mjs [web_dist folder]
// The page is opened outside the window host (its fixture clients); the live stream is fed the
// way the native emitter sends it: one update every 32 ms with the bars closed since the last
// one and the forming bar.
import http from 'node:http';
import { existsSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { cpus, loadavg } from 'node:os';
import { extname, join, resolve } from 'node:path';

const root = resolve(import.meta.dirname, '../..');
const require = createRequire(join(root, 'web/package.json'));
const { chromium } = require('playwright-core');
const dist = resolve(process.argv[2] ?? join(root, 'build/dev/src/host/web_dist'));
const seconds = Number(process.env.BENCH_SECONDS ?? 10);

if (!existsSync(join(dist, 'ui/chart.html'))) {
  console.error(`no built chart page in ${dist}`);
  process.exit(2);
}

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
const server = http.createServer((req, res) => {
  const path = join(dist, decodeURIComponent(new URL(req.url, 'http://x').pathname));
  if (!path.startsWith(dist) || !existsSync(path)) {
    res.statusCode = 404;
    res.end();
    return;
  }
  res.setHeader('content-type', types[extname(path)] ?? 'application/octet-stream');
  res.end(readFileSync(path));
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu'],
});
const page = await browser.newPage({ viewport: { width: 1600, height: 900 } });
await page.goto(`http://127.0.0.1:${server.address().port}/ui/chart.html`);
await page.waitForFunction(() => window.__velmoraChart && Number(document.querySelector('[data-testid=chart-loaded-count]')?.textContent) > 0);

const quantiles = (list) => {
  const s = [...list].sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return { n: s.length, p50: q(0.5), p95: q(0.95), p99: q(0.99), max: s[s.length - 1] };
};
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
  return page.evaluate(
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
await browser.close();
server.close();

const report = (name, run) => {
  const q = quantiles(run.frames);
  const slow = run.frames.filter((f) => f > 1000 / 50).length;
  const secs = run.frames.reduce((a, b) => a + b, 0) / 1000;
  console.log(`${name}: ${q.n} frames in ${secs.toFixed(1)} s (${(q.n / secs).toFixed(1)} fps); frame p50 ${ms(q.p50)} p95 ${ms(q.p95)} p99 ${ms(q.p99)} max ${ms(q.max)}; frames over 20 ms: ${slow}; bars held ${run.count}`);
};
console.log(`machine: ${cpus().length} cpus, load average ${loadavg().map((v) => v.toFixed(1)).join(' ')}`);
report('idle chart', { ...idle, frames: idle.frames });
console.log(`setData of 50,000 bars: median ${ms(quantiles(setData).p50)} (runs ${setData.map((v) => v.toFixed(1)).join(', ')})`);
const pq = quantiles(paging.runs);
console.log(`paging S1 to ${paging.count} bars: ${paging.runs.length} pages, per page p50 ${ms(pq.p50)} max ${ms(pq.max)}`);
report('live M1 at 3000x (50 bars/s)', m1);
report('live S1 at 3000x (3000 bars/s)', s1);
