// The chart page in a real companion (headless window mode) over a chart-mode session of a
// synthetic archive, in headless Chromium: candles from the archive, live bars while the replay
// plays, a rewind that reloads, both themes (screenshots), indicators kept over a reload, and
// "End session". Opened outside the
// window host, the page shows its synthetic fixture chart without talking to any native side.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { waitForUrl } from './support/companion.mjs';
import { invoke, openBridge } from './support/bridge.mjs';
import { serveFolder } from './support/static-server.mjs';
import { launchChromium } from './support/browser.mjs';
import { assertChartPicture, assertPainted, assertShows, paintOf, screenshot } from './support/picture.mjs';

const root = resolve(import.meta.dirname, '../..');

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
  browser = await launchChromium();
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
  const shot = await screenshot(page, join(artefacts, 'chart-window-indicators.png'));
  const { box: pane } = await assertChartPicture(page, shot, 'the indicators');
  // The SMA's line over the candles and the RSI's in its own pane, in their colours.
  assertShows(shot, '#2962FF', { box: pane, atLeast: 100, tolerance: 10 }, 'the SMA line');
  assertShows(shot, '#7E57C2', { box: pane, atLeast: 100, tolerance: 10 }, 'the RSI line');

  // The light theme reaches the legend's chips: light chips on the light canvas.
  await page.click('[data-testid=chart-theme-toggle]');
  await page.waitForFunction(() => document.querySelector('[data-chart-theme]')?.getAttribute('data-chart-theme') === 'light');
  const chipCard = await page.evaluate(() => getComputedStyle(document.querySelector('[data-indicator-chip]')).getPropertyValue('--color-zelk-card').trim());
  assert.equal(chipCard, '#ffffff');
  const light = await screenshot(page, join(artefacts, 'chart-window-indicators-light.png'));
  await assertChartPicture(page, light, 'the indicators, light');
  const chip = await paintOf(page, '[data-indicator-chip]');
  assertShows(light, '#ffffff', { box: chip.box, share: 0.6, tolerance: 8 }, 'a light indicator chip');
  await page.click('[data-testid=chart-theme-toggle]');
  await page.waitForFunction(() => document.querySelector('[data-chart-theme]')?.getAttribute('data-chart-theme') === 'dark');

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

// The chart window opens at the window host's default 800 x 600, where the deck's first row is
// wider than the window: every control stays reachable (the row scrolls, nothing is cut off)
// and none lies under another, so a press always lands on the control it is aimed at. The same
// holds at every density, including the narrow end of each (where a row is fullest).
test('at every window width every deck control is reachable and uncovered', async () => {
  // The density follows the deck's own width (the window less the drawing rail): the window
  // widths straddle both thresholds, and each density is checked where it starts.
  const rail = await (async () => {
    const p = await browser.newPage({ viewport: { width: 1200, height: 600 } });
    await p.goto(chartUrl);
    await p.waitForSelector('[data-testid=chart-deck-bar]');
    const w = await p.evaluate(() => window.innerWidth - document.querySelector('[data-testid=chart-deck-bar]').getBoundingClientRect().width);
    await p.close();
    // Whole pixels, so the widths below sit exactly on each side of the thresholds.
    assert.ok(Math.abs(w - Math.round(w)) < 0.01, `the rail is ${w} px wide`);
    return Math.round(w);
  })();
  const widths = [
    [800, 'tight'], [1280, 'tight'], [1549 + rail, 'tight'], [1550 + rail, 'compact'], [1600 + rail, 'compact'],
    [1650 + rail, 'compact'], [1879 + rail, 'compact'], [1880 + rail, 'full'], [1920 + rail, 'full'], [2560, 'full'],
  ];
  const page = await browser.newPage({ viewport: { width: 800, height: 600 } });
  await page.goto(chartUrl);
  await waitLoaded(page, () => Number(document.querySelector('[data-testid=chart-loaded-count]')?.textContent) > 0);
  const found = {};
  try {
    for (const [width, density] of widths) {
      await page.setViewportSize({ width, height: 600 });
      // The deck has measured its new width a moment after the layout; the density shown in the
      // same render is the one that width sets.
      const shown = await (await page.waitForFunction((w) => {
        const deck = document.querySelector('[data-testid=chart-deck]');
        const bar = document.querySelector('[data-testid=chart-deck-bar]');
        const measured = Number(bar?.dataset.deckWidth);
        return window.innerWidth === w && measured === Math.round(deck.getBoundingClientRect().width)
          && { measured, density: bar.dataset.density };
      }, width)).jsonValue();
      assert.equal(shown.density, density, `window ${width} px, deck ${shown.measured} px`);
      const problems = await page.evaluate(() => {
        const out = [];
        const scrolls = (e) => ['auto', 'scroll'].includes(getComputedStyle(e).overflowX);
        for (const el of document.querySelectorAll('[data-testid=chart-deck-bar] button, [data-testid=chart-deck-bar] input')) {
          // Cut off by a box that clips (or by the window) is only fine where the user can scroll.
          const r0 = el.getBoundingClientRect();
          let clipped = r0.left < 0 || r0.right > window.innerWidth;
          let scrollable = false;
          for (let a = el.parentElement; a; a = a.parentElement) {
            if (getComputedStyle(a).overflowX === 'visible') continue;
            const c = a.getBoundingClientRect();
            if (r0.left < c.left - 0.5 || r0.right > c.right + 0.5) clipped = true;
            if (scrolls(a) && a.scrollWidth > a.clientWidth) scrollable = true;
          }
          if (clipped && !scrollable) {
            out.push(`${el.getAttribute('aria-label') ?? el.textContent.trim()} cut off`);
            continue;
          }
          el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
          const r = el.getBoundingClientRect();
          const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
          if (!(hit && (hit === el || el.contains(hit)))) {
            out.push(`${el.getAttribute('aria-label') ?? el.textContent.trim()} under ${hit?.className ?? 'nothing'}`);
          }
        }
        return out;
      });
      // From compact up the bar fits its window with this session's names: nothing to scroll to.
      if (density !== 'tight') {
        const over = await page.evaluate(() => {
          const bar = document.querySelector('[data-testid=chart-deck-bar]');
          return bar.scrollWidth - bar.clientWidth;
        });
        if (over > 0) problems.push(`the bar is ${over} px wider than the window`);
      }
      // Cycling the sizing mode and the order type moves no other control: a second click on the
      // same spot hits the same button.
      if (density !== 'tight') {
        const place = () => page.evaluate(() => ['.chart-sell', '.chart-buy', '[data-testid=chart-play]', 'button[title^="Cycle order type"]']
          .map((q) => Math.round(document.querySelector(q).getBoundingClientRect().left)).join(','));
        const before = await place();
        for (const title of ['Cycle sizing mode', 'Cycle order type']) {
          for (let i = 0; i < 3; i++) {
            await page.click(`button[title^="${title}"]`);
            const now = await place();
            if (now !== before) problems.push(`${title} moved the controls: ${before} -> ${now}`);
          }
        }
      }
      if (problems.length > 0) found[width] = problems;
      if ([800, 1600 + rail, 1920 + rail].includes(width)) {
        const shot = await screenshot(page, join(artefacts, `chart-window-deck-${density}.png`));
        await assertChartPicture(page, shot, `the ${density} deck`);
        // The bar in its chrome colour, its buy and sell buttons in theirs.
        await assertPainted(page, shot, ['[data-testid=chart-deck-bar]', '.chart-buy', '.chart-sell'], `the deck at ${width} px`);
      }
    }
  } finally {
    // A failed width leaves no page behind to talk to the session the next test uses.
    await page.close();
  }
  assert.deepEqual(found, {});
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
  const dark = await screenshot(page, join(artefacts, 'chart-window-dark.png'));
  const darkChart = await assertChartPicture(page, dark, 'the dark chart');
  assert.equal(darkChart.colours.bg, '#0f0f0f');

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
  // The last frames of the run may still be on their way: wait until the newest bar holds still.
  let before = await loaded(page);
  for (let i = 0; i < 60; i++) {
    await new Promise((r) => setTimeout(r, 500));
    const again = await loaded(page);
    if (again.newest === before.newest && again.token === before.token) break;
    before = again;
  }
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
  const light = await screenshot(page, join(artefacts, 'chart-window-light.png'));
  const lightChart = await assertChartPicture(page, light, 'the light chart');
  assert.equal(lightChart.colours.bg, '#ffffff');
  await assertPainted(page, light, ['.chart-helmdeck-drawer [data-testid=session-drawer]'], 'the light drawer');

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
  const server = await serveFolder(distDir);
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
    await assertChartPicture(page, await screenshot(page, join(artefacts, 'chart-window-fixture.png')), 'the fixture chart');
    await page.close();
  } finally {
    server.close();
  }
});
