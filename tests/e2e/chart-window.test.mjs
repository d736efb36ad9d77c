// The chart page in a real companion (headless window mode) over a chart-mode session of a
// synthetic archive, in headless Chromium: candles from the archive, live bars while the replay
// plays, a rewind that reloads, both themes (screenshots), indicators kept over a reload, and
// "End session". Opened outside the
// window host, the page shows its synthetic fixture chart without talking to any native side.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { extname, join, resolve } from 'node:path';
import { waitForUrl } from './support/companion.mjs';

const root = resolve(import.meta.dirname, '../..');
const require = createRequire(join(root, 'web/package.json'));
const { chromium } = require('playwright-core');

const companionPath = process.env.COMPANION_EXE ?? join(root, 'build/dev/src/companion');
const writerPath = process.env.ARCHIVE_WRITER_EXE ??
  join(companionPath, '../../tools/archive_writer/archive_writer');
// The pages the build embedded into this companion.
const distDir = process.env.WEB_DIST_DIR ?? join(companionPath, '../host/web_dist');
const artefacts = process.env.E2E_ARTIFACTS_DIR ?? join(root, 'build/dev/e2e-artifacts');

let dir;
let companion;
let workstationUrl;
let chartUrl;
let browser;
let mainPage;

// The bridge's page protocol, spoken from the Workstation page (the launch and the checks).
async function openBridge(page) {
  await page.evaluate(() => {
    const u = new URL(location.href);
    const token = u.pathname.split('/')[1];
    const ws = new WebSocket(`ws://${u.host}/${token}/bridge?window=main`);
    const state = { ws, next: 1, answers: {}, opened: false, failed: false };
    ws.onopen = () => { state.opened = true; };
    ws.onerror = () => { state.failed = true; };
    ws.onmessage = (m) => {
      const msg = JSON.parse(m.data);
      if (msg.kind === 'answer') state.answers[msg.id] = msg;
    };
    window.__bridge = state;
  });
  await page.waitForFunction(() => window.__bridge.opened || window.__bridge.failed);
  return page.evaluate(() => window.__bridge.opened);
}

async function invoke(page, cmd, args = {}) {
  const id = await page.evaluate(({ cmd, args }) => {
    const b = window.__bridge;
    const id = b.next++;
    b.ws.send(JSON.stringify({ kind: 'invoke', id, cmd, args }));
    return id;
  }, { cmd, args });
  await page.waitForFunction((id) => window.__bridge.answers[id] !== undefined, id, { timeout: 30000 });
  return page.evaluate((id) => window.__bridge.answers[id], id);
}

const loaded = (page) => page.evaluate(() => {
  const el = document.querySelector('[data-testid=chart-loaded-count]');
  return el && {
    count: Number(el.textContent),
    loading: el.dataset.loading === '1',
    newest: el.dataset.newest === '' ? null : Number(el.dataset.newest),
    token: Number(el.dataset.loadToken),
  };
});

async function waitLoaded(page, test, arg = null, timeout = 30000) {
  await page.waitForFunction(test, arg, { timeout, polling: 100 });
  return loaded(page);
}

before(async () => {
  mkdirSync(artefacts, { recursive: true });
  dir = mkdtempSync(join(tmpdir(), 'velmora-e2e-chart-'));
  const workspace = join(dir, 'MetaQuotes/Terminal/Common/Files');
  mkdirSync(workspace, { recursive: true });
  execFileSync(writerPath, ['--synthetic', '2024-01-09', '3', '20000', join(workspace, 'sim_ticks_EURUSD.zelk')]);
  companion = spawn(companionPath, [], {
    env: { ...process.env, APPDATA: dir, XDG_RUNTIME_DIR: dir, XDG_CONFIG_HOME: dir, VELMORA_HOST: 'headless' },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  workstationUrl = await waitForUrl(companion);
  const u = new URL(workstationUrl);
  chartUrl = `${u.origin}/${u.pathname.split('/')[1]}/ui/chart.html?window=chart`;
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  mainPage = await browser.newPage();
  await mainPage.goto(workstationUrl);
  assert.equal(await openBridge(mainPage), true);
  const launch = await invoke(mainPage, 'emit_chart_launch_request', {
    symbol: 'EURUSD', startDate: '2024-01-09 12:00', endDate: '2024-01-11', startingBalance: null,
    leverage: null, preloadDays: 0, chartTheme: null, dataSource: 1, resumeCheckpoint: null,
    challengeId: null, workspaceDir: null, archivePath: null,
  });
  assert.equal(launch.ok, true, launch.error);
  const opened = await invoke(mainPage, 'open_chart_window');
  assert.equal(opened.ok, true, opened.error);
});

after(async () => {
  await browser?.close();
  if (companion && companion.exitCode === null) {
    const ended = new Promise((r) => companion.once('exit', r));
    companion.kill('SIGTERM');
    await ended;
  }
  rmSync(dir, { recursive: true, force: true });
});

// Each page below opens in a fresh browser context, so the indicators stored here stay here.
test('indicators added through the picker draw on the chart and come back after a reload', async () => {
  const page = await browser.newPage({ viewport: { width: 1600, height: 900 } });
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  await page.goto(chartUrl);
  await waitLoaded(page, () => Number(document.querySelector('[data-testid=chart-loaded-count]')?.textContent) > 0);
  const paneRows = () => page.evaluate(() => document.querySelectorAll('[data-testid=chart-container] table tr').length);
  const rowsBefore = await paneRows();
  assert.equal(await page.locator('[data-testid=chart-indicators-count]').count(), 0);

  await page.click('[data-testid=chart-indicators-button]');
  const search = page.locator('input[placeholder="Search indicators"]');
  await page.fill('input[placeholder="Search indicators"]', 'moving average');
  await page.click('[data-indicator-row=sma]');
  await page.fill('input[placeholder="Search indicators"]', 'RSI');
  await page.click('[data-indicator-row=rsi]');
  await page.click('button[aria-label="Close indicators"]');
  await search.waitFor({ state: 'hidden' });

  // An overlay on the price pane and an oscillator in a pane of its own, both in the legend.
  const drawn = async (smaLength) => {
    await page.waitForFunction(() => document.querySelector('[data-testid=chart-indicator-panes]')?.dataset.panes === '0,1', null, { timeout: 30000 });
    assert.equal(await page.textContent('[data-testid=chart-indicators-count]'), '2');
    const chips = await page.locator('[data-indicator-chip]').allTextContents();
    assert.equal(chips.length, 2);
    assert.match(chips[0], new RegExp(`^SMA\\s*length: ${smaLength}`));
    assert.match(chips[1], /^RSI\s*length: 14/);
    assert.ok((await paneRows()) > rowsBefore, 'the oscillator pane adds rows to the chart');
  };
  await drawn(20);
  await page.screenshot({ path: join(artefacts, 'chart-window-indicators.png') });

  // New settings are kept with the instance.
  await page.click('button[aria-label="Settings for Simple Moving Average"]');
  await page.getByLabel('Length', { exact: true }).fill('50');
  await page.click('[role=dialog] button:has-text("Ok")');
  await page.waitForFunction(() => /length: 50/.test(document.querySelector('[data-indicator-chip]')?.textContent ?? ''));

  await page.reload();
  await waitLoaded(page, () => Number(document.querySelector('[data-testid=chart-loaded-count]')?.textContent) > 0);
  await drawn(50);

  // "Remove indicators" in the chart menu takes them all away, and the reload keeps it so.
  const box = await page.locator('[data-testid=chart-container]').boundingBox();
  await page.mouse.click(box.x + box.width / 3, box.y + 200, { button: 'right' });
  await page.click('[role=menuitem]:has-text("Remove indicators")');
  await page.waitForFunction(() => document.querySelector('[data-testid=chart-indicator-panes]')?.dataset.panes === '');
  assert.equal(await page.locator('[data-indicator-chip]').count(), 0);
  await page.reload();
  await waitLoaded(page, () => Number(document.querySelector('[data-testid=chart-loaded-count]')?.textContent) > 0);
  assert.equal(await page.locator('[data-indicator-chip]').count(), 0);
  assert.deepEqual(problems, []);
  await page.close();
});

test('the chart page shows the session, follows the replay, reloads on a rewind, and ends the session', async () => {
  const page = await browser.newPage({ viewport: { width: 1600, height: 900 } });
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  await page.goto(chartUrl);

  // Candles of the archive up to the session's clock (the launch starts at 12:00).
  const first = await waitLoaded(page, () => Number(document.querySelector('[data-testid=chart-loaded-count]')?.textContent) > 0);
  assert.ok(first.count > 100, `bars shown: ${first.count}`);
  assert.ok(first.newest >= Date.parse('2024-01-09T11:59:00Z') && first.newest <= Date.parse('2024-01-09T12:01:00Z'),
    new Date(first.newest).toISOString());
  assert.equal(await page.textContent('[data-testid=chart-symbol]'), 'EURUSD');
  assert.match(await page.textContent('[data-testid=chart-ohlc]'), /^O 1\.\d{5} H 1\.\d{5} L 1\.\d{5} C 1\.\d{5} [+-]\d+\.\dp \([+-]\d+\.\d\d%\)$/);
  await page.screenshot({ path: join(artefacts, 'chart-window-dark.png') });

  // Play at the highest speed the deck offers: new minute bars arrive live.
  for (let i = 0; i < 20; i++) await page.click('button[aria-label=Faster]');
  await page.click('[data-testid=chart-play]');
  const played = await waitLoaded(page, (n) => {
    const el = document.querySelector('[data-testid=chart-loaded-count]');
    return Number(el?.dataset.newest) >= n;
  }, first.newest + 3 * 60000, 60000).catch(async () => loaded(page));
  assert.ok(played.newest >= first.newest + 3 * 60000, `newest bar after playing: ${new Date(played.newest).toISOString()}`);
  assert.equal(played.token, first.token, 'live bars arrive without a reload');
  assert.ok(played.count > first.count);

  // Pause, then step back: the clock goes back and the chart loads again from it.
  await page.click('[data-testid=chart-play]');
  await page.waitForFunction(() => document.querySelector('[data-testid=chart-play]')?.dataset.playing === '0');
  const before = await loaded(page);
  await page.click('button[aria-label="Step backward"]');
  const rewound = await waitLoaded(page, (token) => {
    const el = document.querySelector('[data-testid=chart-loaded-count]');
    return Number(el?.dataset.loadToken) > token && el?.dataset.loading === '0' && Number(el?.textContent) > 0;
  }, before.token);
  assert.ok(rewound.token > before.token);
  assert.ok(rewound.newest < before.newest, `${new Date(rewound.newest).toISOString()} < ${new Date(before.newest).toISOString()}`);

  // Another timeframe loads its own bars, aligned to its length.
  await page.click('[data-testid=chart-tf-M5]');
  const m5 = await waitLoaded(page, (token) => {
    const el = document.querySelector('[data-testid=chart-loaded-count]');
    return Number(el?.dataset.loadToken) > token && el?.dataset.loading === '0' && Number(el?.textContent) > 0;
  }, rewound.token);
  assert.equal(m5.newest % 300000, 0);
  assert.ok(m5.count < rewound.count);
  assert.equal(await page.getAttribute('[data-testid=chart-tf-M5]', 'aria-pressed'), 'true');

  // The light theme rewrites the variables on the document root.
  await page.click('[data-testid=chart-theme-toggle]');
  await page.waitForFunction(() => document.querySelector('[data-chart-theme]')?.getAttribute('data-chart-theme') === 'light');
  assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--c-canvas-bg').trim()), '#ffffff');
  // The shared drawer and ribbon inside the chart take the chart's light colours.
  await page.click('[data-testid=chart-session-button]');
  await page.click('button:has-text("Trades")');
  await page.waitForSelector('.chart-helmdeck-drawer');
  const drawerBg = await page.evaluate(() => getComputedStyle(document.querySelector('.chart-helmdeck-drawer')).getPropertyValue('--color-zelk-card').trim());
  assert.equal(drawerBg, '#ffffff');
  await page.screenshot({ path: join(artefacts, 'chart-window-light.png') });

  // "End session": confirm, and the session ends and the chart window goes.
  await page.click('button.chart-end-session');
  await page.click('[role=dialog] button:has-text("End session")');
  let state;
  for (let i = 0; i < 100; i++) {
    state = await invoke(mainPage, 'chart_window_open');
    if (state.ok && state.value === false) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.deepEqual([state.ok, state.value], [true, false]);
  const after = await invoke(mainPage, 'get_domain_state');
  assert.equal(after.value, null);
  assert.deepEqual(problems, []);
  await page.close();
});

test('opened outside the window host, the page shows the fixture chart and calls no command', async () => {
  assert.ok(existsSync(join(distDir, 'ui/chart.html')), `no built pages in ${distDir}`);
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
  const server = http.createServer((req, res) => {
    const path = join(distDir, decodeURIComponent(new URL(req.url, 'http://x').pathname));
    if (!path.startsWith(distDir) || !existsSync(path)) {
      res.statusCode = 404;
      res.end();
      return;
    }
    res.setHeader('content-type', types[extname(path)] ?? 'application/octet-stream');
    res.end(readFileSync(path));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  try {
    const page = await browser.newPage({ viewport: { width: 1200, height: 700 } });
    const sockets = [];
    page.on('websocket', (ws) => sockets.push(ws.url()));
    await page.goto(`http://127.0.0.1:${server.address().port}/ui/chart.html`);
    const shown = await waitLoaded(page, () => Number(document.querySelector('[data-testid=chart-loaded-count]')?.textContent) > 0);
    assert.equal(shown.count, 5000);
    assert.equal(await page.textContent('[data-testid=chart-symbol]'), 'EURUSD');
    assert.equal(await page.textContent('[data-testid=chart-bid]'), 'Bid: 1.1');
    assert.equal(await page.locator('[data-testid=chart-deck]').count(), 0);
    assert.deepEqual(sockets, []);
    await page.screenshot({ path: join(artefacts, 'chart-window-fixture.png') });
    await page.close();
  } finally {
    server.close();
  }
});
