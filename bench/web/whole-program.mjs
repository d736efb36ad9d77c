// The whole program's speed, headless: `companion` (VELMORA_HOST=headless) with its pages in
// headless Chromium, over a synthetic EURUSD archive. Prints
//   (a) launch click -> first candle: from the click on "Launch in Chart" in the Workstation's
//       Launchpad to the first candle in the chart page, which is opened when the Workstation
//       asks for the chart window (as the desktop host opens it then);
//   (b) the replay at the highest speed (3,000x) as the chart page sees it: ticks per second
//       counted through the state frames the page receives (their tick count), against the
//       page's clock and against the engine's own (the frames' capture time), and the speed the
//       replay reached (simulated time over wall time);
//   (c) the same archive through the headless engine benchmark (BM_ReplayArchive of
//       bench_engine, release build): the engine's capacity and what a 3,000x replay of the
//       archive asks of it, and the whole program's ratio with the goal of 0.5x.
// Run by hand (not part of the tests; acceptance-speed.test.mjs prints the same figures):
//   node bench/web/whole-program.mjs
// Environment: COMPANION_EXE (default: the release build's, else the dev build's),
// ARCHIVE_WRITER_EXE, BENCH_ENGINE_EXE, BENCH_SECONDS (15), BENCH_DAYS (2),
// BENCH_TICKS_PER_DAY (1,000,000).
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { cpus, loadavg, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { waitForUrl } from '../../tests/e2e/support/companion.mjs';

const root = resolve(import.meta.dirname, '../..');
const require = createRequire(join(root, 'web/package.json'));
const { chromium } = require('playwright-core');

const TOP_SPEED = 3000;

const firstExisting = (...paths) => paths.find((p) => existsSync(p)) ?? paths.at(-1);

export const defaults = {
  companionPath: process.env.COMPANION_EXE ??
    firstExisting(join(root, 'build/release/src/companion'), join(root, 'build/dev/src/companion')),
  benchPath: process.env.BENCH_ENGINE_EXE ?? join(root, 'build/release/bench/engine/bench_engine'),
};

// Writes the synthetic archive into a fresh workspace: { dir, workspace, archive }.
export function prepareArchive({ writerPath, days, ticksPerDay }) {
  const dir = mkdtempSync(join(tmpdir(), 'velmora-whole-program-'));
  const workspace = join(dir, 'MetaQuotes/Terminal/Common/Files');
  mkdirSync(workspace, { recursive: true });
  const archive = join(workspace, 'sim_ticks_EURUSD.zelk');
  execFileSync(writerPath, ['--synthetic', '2024-01-09', String(days), String(ticksPerDay), archive]);
  return { dir, workspace, archive };
}

// In the chart page: every state frame it receives, as [page ms, tick count, sim ms, engine
// wall ms], read off its bridge socket before the page handles it.
function recordFrames() {
  window.__frames = [];
  const Native = window.WebSocket;
  const number = (text, key) => {
    const m = new RegExp(`"${key}":(-?\\d+)`).exec(text);
    return m ? Number(m[1]) : NaN;
  };
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (m) => {
        if (typeof m.data !== 'string' || !m.data.includes('"sim://domain-update"')) return;
        window.__frames.push([performance.now(), number(m.data, 'tick_cursor'), number(m.data, 'sim_time_msc'), number(m.data, 'captured_wall_msc')]);
      });
    }
  };
}

// In the Workstation page: the moment it asks for the chart window.
function recordChartOpen() {
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    try {
      if (JSON.parse(data).cmd === 'open_chart_window' && !window.__chartOpenAt) window.__chartOpenAt = Date.now();
    } catch {
      // not a command
    }
    return send.call(this, data);
  };
}

// Intents from the chart page's side, on a bridge socket of its own.
async function steer(page, actions) {
  return page.evaluate(async (list) => {
    const u = new URL(location.href);
    const token = u.pathname.split('/')[1];
    const ws = new WebSocket(`ws://${u.host}/${token}/bridge?window=chart`);
    await new Promise((ok, fail) => {
      ws.onopen = ok;
      ws.onerror = () => fail(new Error('the bridge refused the socket'));
    });
    const answers = [];
    let id = 0;
    for (const action of list) {
      id += 1;
      const answer = new Promise((ok) => {
        ws.addEventListener('message', function on(m) {
          const msg = JSON.parse(m.data);
          if (msg.kind === 'answer' && msg.id === id) {
            ws.removeEventListener('message', on);
            ok(msg);
          }
        });
      });
      const intent = { origin: 'Chart', client_request_id: 900000 + id, target_session_id: 0, observed_revision: 0, client_timestamp_msc: Date.now(), action };
      ws.send(JSON.stringify({ kind: 'invoke', id, cmd: 'dispatch_engine_action', args: { intent } }));
      answers.push(await answer);
    }
    ws.close();
    return answers;
  }, actions);
}

const quantile = (list, p) => {
  const s = [...list].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor(p * s.length))] : NaN;
};

// Runs the program over the workspace and measures (a) and (b).
// `dir`: the program's private folder (APPDATA), whose workspace holds the archive.
export async function measureWholeProgram({ companionPath, dir, seconds, warmupSeconds = 2, log = () => {} }) {
  const companion = spawn(companionPath, [], {
    env: { ...process.env, APPDATA: dir, XDG_RUNTIME_DIR: dir, XDG_CONFIG_HOME: dir, VELMORA_HOST: 'headless' },
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  let browser;
  try {
    const workstationUrl = await waitForUrl(companion);
    browser = await chromium.launch({
      executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    const context = await browser.newContext({ viewport: { width: 1600, height: 900 } });
    const main = await context.newPage();
    await main.addInitScript(recordChartOpen);
    await main.goto(workstationUrl);
    await main.click('#nav-btn-launchpad');
    await main.click('[data-testid="lp-archive-row-EURUSD"]', { timeout: 60000 });
    await main.waitForFunction(() => document.querySelector('[data-testid="lp-archive-chip"]')?.textContent === 'Archive ready', null, { timeout: 60000 });

    // (a) The click, the Workstation's request for the chart window, the first candle.
    const clickedAt = Date.now();
    await main.click('#lp-launch-chart-btn');
    await main.waitForFunction(() => window.__chartOpenAt, null, { timeout: 120000, polling: 5 });
    const openAskedAt = await main.evaluate(() => window.__chartOpenAt);
    const u = new URL(workstationUrl);
    const chart = await context.newPage();
    await chart.addInitScript(recordFrames);
    await chart.goto(`${u.origin}/${u.pathname.split('/')[1]}/ui/chart.html?window=chart`);
    await chart.waitForFunction(() => Number(document.querySelector('[data-testid=chart-loaded-count]')?.textContent) > 0, null, { timeout: 120000, polling: 'raf' });
    const candleAt = Date.now();
    const candles = await chart.evaluate(() => Number(document.querySelector('[data-testid=chart-loaded-count]').textContent));
    log(`first candle after ${candleAt - clickedAt} ms`);

    // (b) The top speed, playing; the frames of `seconds` after a warm-up.
    const answers = await steer(chart, [{ SetSpeedMultiplier: TOP_SPEED }, { SetPlaybackState: 2 }]);
    for (const a of answers) if (!a.ok) throw new Error(`the engine refused: ${JSON.stringify(a)}`);
    await chart.waitForTimeout(warmupSeconds * 1000);
    const from = await chart.evaluate(() => window.__frames.length);
    await chart.waitForTimeout(seconds * 1000);
    const frames = await chart.evaluate((n) => window.__frames.slice(Math.max(0, n - 1)), from);
    await steer(chart, [{ SetPlaybackState: 1 }]).catch(() => {});
    const first = frames[0];
    const last = frames.at(-1);
    const pageMs = last[0] - first[0];
    const ticks = last[1] - first[1];
    const simMs = last[2] - first[2];
    const engineMs = last[3] - first[3];
    const gaps = frames.slice(1).map((f, i) => f[0] - frames[i][0]);
    return {
      launch: { clickToCandleMs: candleAt - clickedAt, clickToWindowAskMs: openAskedAt - clickedAt, windowAskToCandleMs: candleAt - openAskedAt, candles },
      replay: {
        frames: frames.length - 1,
        pageSeconds: pageMs / 1000,
        ticks,
        ticksPerSecond: ticks / (pageMs / 1000),
        ticksPerEngineSecond: ticks / (engineMs / 1000),
        speedReached: simMs / pageMs,
        frameGapP50: quantile(gaps, 0.5),
        frameGapP95: quantile(gaps, 0.95),
        frameGapMax: Math.max(...gaps),
      },
    };
  } finally {
    await browser?.close();
    if (companion.exitCode === null) {
      const ended = new Promise((r) => companion.once('exit', r));
      companion.kill('SIGTERM');
      await ended;
    }
  }
}

// (c) BM_ReplayArchive over `archive`: { ticksPerSecond, pacedTicksPerSecond, archiveTicks }, or
// null when the benchmark is not built.
export function engineBenchmark({ benchPath, archive }) {
  if (!existsSync(benchPath)) return null;
  const out = execFileSync(benchPath, ['--benchmark_filter=^BM_ReplayArchive', '--benchmark_format=json'], {
    env: { ...process.env, VELMORA_BENCH_ARCHIVE: archive },
    encoding: 'utf8',
    maxBuffer: 16 << 20,
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const run = JSON.parse(out).benchmarks?.find((b) => b.name.startsWith('BM_ReplayArchive'));
  if (!run || run.error_occurred) throw new Error(`BM_ReplayArchive failed: ${run?.error_message ?? out}`);
  return { ticksPerSecond: run.ticks_per_s, pacedTicksPerSecond: run.paced_ticks_per_s, archiveTicks: run.archive_ticks };
}

const k = (v) => `${Math.round(v).toLocaleString('en-US')}`;

// The report, one figure a line.
export function report({ measured, engine, companionPath, days, ticksPerDay }) {
  const { launch, replay } = measured;
  const lines = [
    `machine: ${cpus().length} cpus, load average ${loadavg().map((v) => v.toFixed(1)).join(' ')}`,
    `program: ${companionPath}; archive: ${days} synthetic EURUSD days of ${k(ticksPerDay)} ticks`,
    `(a) launch click -> first candle: ${launch.clickToCandleMs} ms (click -> chart window asked for ${launch.clickToWindowAskMs} ms, window -> first candle ${launch.windowAskToCandleMs} ms; ${launch.candles} candles)`,
    `(b) replay at ${TOP_SPEED}x through the whole program: ${k(replay.ticksPerSecond)} ticks/s on the page's clock, ${k(replay.ticksPerEngineSecond)} ticks/s on the engine's; speed reached ${replay.speedReached.toFixed(0)}x; ${k(replay.ticks)} ticks in ${replay.frames} frames over ${replay.pageSeconds.toFixed(1)} s (frame gap p50 ${replay.frameGapP50.toFixed(1)} ms, p95 ${replay.frameGapP95.toFixed(1)} ms, max ${replay.frameGapMax.toFixed(1)} ms)`,
  ];
  if (!engine) {
    lines.push('(c) headless engine benchmark: not built (cmake --preset release && cmake --build build/release --target bench_engine)');
  } else {
    // What the engine alone gives at this speed: the archive's pace, unless its capacity is less.
    const engineAtSpeed = Math.min(engine.ticksPerSecond, engine.pacedTicksPerSecond);
    const ratio = replay.ticksPerSecond / engineAtSpeed;
    lines.push(
      `(c) headless engine benchmark, same archive: capacity ${k(engine.ticksPerSecond)} ticks/s; a ${TOP_SPEED}x replay asks ${k(engine.pacedTicksPerSecond)} ticks/s`,
      `    whole program / engine at ${TOP_SPEED}x: ${ratio.toFixed(2)}x (goal: at least 0.5x) ${ratio >= 0.5 ? 'met' : 'NOT met'}; whole program / engine capacity: ${(replay.ticksPerSecond / engine.ticksPerSecond).toFixed(4)}x`,
    );
  }
  return lines;
}

if (process.argv[1] && import.meta.url === pathToFileURL(resolve(process.argv[1])).href) {
  const companionPath = defaults.companionPath;
  const writerPath = process.env.ARCHIVE_WRITER_EXE ?? join(companionPath, '../../tools/archive_writer/archive_writer');
  const days = Number(process.env.BENCH_DAYS ?? 2);
  const ticksPerDay = Number(process.env.BENCH_TICKS_PER_DAY ?? 1_000_000);
  const seconds = Number(process.env.BENCH_SECONDS ?? 15);
  const { dir, archive } = prepareArchive({ writerPath, days, ticksPerDay });
  try {
    const measured = await measureWholeProgram({ companionPath, dir, seconds });
    const engine = engineBenchmark({ benchPath: defaults.benchPath, archive });
    for (const line of report({ measured, engine, companionPath, days, ticksPerDay })) console.log(line);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
