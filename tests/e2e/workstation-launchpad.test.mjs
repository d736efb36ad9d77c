// The Workstation page in headless Chromium against a real companion (headless window mode):
// the first start with empty storage, a chart-mode launch from the Launchpad over a fixture
// archive with its monitor and End session, and Settings sharing its values with the Launchpad.
// Screenshots of both screens at two window sizes go to the test artefacts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { waitForUrl } from './support/companion.mjs';
import { launchChromium } from './support/browser.mjs';
import { assertPainted, screenshot } from './support/picture.mjs';

const root = resolve(import.meta.dirname, '../..');

const companionPath = process.env.COMPANION_EXE ?? join(root, 'build/dev/src/companion');
const writerPath = process.env.ARCHIVE_WRITER_EXE ??
  join(companionPath, '../../tools/archive_writer/archive_writer');
const artefacts = process.env.E2E_ARTIFACTS_DIR ?? join(root, 'build/dev/e2e-artifacts');

let dir;
let workspace;
let companion;
let workstationUrl;
let browser;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'velmora-e2e-launchpad-'));
  workspace = join(dir, 'MetaQuotes/Terminal/Common/Files');
  mkdirSync(workspace, { recursive: true });
  mkdirSync(artefacts, { recursive: true });
  // Three synthetic EURUSD days from 2024-01-09.
  execFileSync(writerPath, ['--synthetic', '2024-01-09', '3', '20000', join(workspace, 'sim_ticks_EURUSD.zelk')]);
  companion = spawn(companionPath, [], {
    env: { ...process.env, APPDATA: dir, XDG_RUNTIME_DIR: dir, XDG_CONFIG_HOME: dir, VELMORA_HOST: 'headless' },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  workstationUrl = await waitForUrl(companion);
  browser = await launchChromium();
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

const WAIT = { timeout: 20000 };

async function openWorkstation(context, viewport = { width: 1100, height: 720 }) {
  const page = await context.newPage();
  await page.setViewportSize(viewport);
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  const response = await page.goto(workstationUrl);
  assert.equal(response.status(), 200);
  await page.waitForSelector('[data-testid="connection-state"][data-state="connected"]', WAIT);
  page.errors = errors;
  return page;
}

const text = (page, testId) => page.textContent(`[data-testid="${testId}"]`);

const MARKET_DATA_CARD = 'section:has(> [data-testid="lp-market-data"])';

// A screenshot that shows the side bar and the elements named, each in its own colour.
async function shoot(page, name, selectors) {
  const img = await screenshot(page, join(artefacts, `${name}.png`));
  await assertPainted(page, img, ['[data-testid="side-nav"]', ...selectors], name);
}

test('the first start with empty storage shows the defaults and stores the workspace folder', async () => {
  const context = await browser.newContext();
  const page = await openWorkstation(context);
  await page.waitForFunction(() => localStorage.getItem('zelk_workspace_dir') !== null, null, WAIT);
  assert.equal(await page.evaluate(() => localStorage.getItem('zelk_workspace_dir')), workspace);
  assert.equal(await page.title(), 'Velmora Simulator MT5 — Companion Workstation');
  assert.equal(await page.getAttribute('[data-testid="side-nav"]', 'data-expanded'), 'false');
  assert.equal(await page.getAttribute('#nav-toggle-btn', 'aria-label'), 'Expand sidebar');
  assert.equal(await text(page, 'title-status'), 'Standby');
  assert.equal(await text(page, 'lp-max-speed-val'), '60x');
  assert.equal(await page.getAttribute('role=switch[name="Auto-save on pause or exit"]', 'aria-checked'), 'true');
  assert.equal(await text(page, 'ws-header-title'), 'Launchpad');
  // The maximise button round-trips through the host and reads its answer back.
  await page.click('#window-maximize-btn');
  await page.waitForSelector('#window-maximize-btn[data-maximized="false"][title="Maximize"]', WAIT);
  await page.click('#window-maximize-btn');
  await page.waitForSelector('#window-maximize-btn[data-maximized="true"][title="Restore"]', WAIT);
  // Nothing but the workspace folder was written.
  assert.deepEqual(await page.evaluate(() => Object.keys(localStorage).sort()), ['zelk_workspace_dir']);
  // The scan of the stored folder lists the fixture archive; no link, so chart mode leads.
  await page.waitForSelector('[data-testid="lp-archive-row-EURUSD"]', WAIT);
  assert.equal(await text(page, 'lp-launch-btn'), 'Waiting for MT5...');
  assert.equal(await page.isDisabled('#lp-launch-btn'), true);
  assert.equal(page.errors.length, 0, page.errors.join('\n'));
  await context.close();
});

test('a chart launch from the Launchpad shows the monitor and End session ends it', async () => {
  const context = await browser.newContext();
  const page = await openWorkstation(context);
  await page.click('[data-testid="lp-archive-row-EURUSD"]');
  // Three days: the window starts at the archive's first day.
  assert.equal(await page.inputValue('#lp-start-date'), '2024-01-09');
  assert.equal(await page.inputValue('#lp-end-date'), '2024-01-11');
  await page.waitForFunction(() => document.querySelector('[data-testid="lp-archive-chip"]')?.textContent === 'Archive ready');
  assert.equal(await text(page, 'lp-summary'), '9\u201311 Jan 2024 \u00b7 3 days \u00b7 No lookback \u00b7 $10,000 \u00b7 1:100 \u00b7 Max 60x');
  const launchpadMarks = ['#lp-launch-chart-btn', MARKET_DATA_CARD];
  await shoot(page, 'launchpad-1100x720', launchpadMarks);
  await page.setViewportSize({ width: 960, height: 640 });
  await shoot(page, 'launchpad-960x640', launchpadMarks);
  await page.setViewportSize({ width: 1100, height: 720 });

  assert.equal(await page.isDisabled('#lp-launch-chart-btn'), false);
  await page.click('#lp-launch-chart-btn');
  await page.waitForFunction(
    () => [...document.querySelectorAll('[data-testid="toast"]')].some((t) => t.firstChild.textContent === 'Chart session started for EURUSD.'),
    null, { timeout: 60000 });
  await page.waitForSelector('[data-testid="lp-mode-active"]', { timeout: 60000 });
  await page.waitForFunction(() => document.querySelector('[data-testid="title-status"]')?.textContent === 'EURUSD \u00b7 Chart replay', null, WAIT);
  await page.waitForSelector('[data-testid="lp-monitor-tiles"]', WAIT);
  const tiles = await text(page, 'lp-monitor-tiles');
  assert.match(tiles, /SymbolEURUSD/);
  assert.match(tiles, /Balance\$10000\.00/);
  assert.match(tiles, /Replay time\d\d:\d\d:\d\d/);
  assert.ok(await page.isVisible('[data-testid="ws-replay-badge"]'));
  // While the replay runs the launch buttons are gone with the session card.
  assert.equal(await page.$('#lp-launch-chart-btn'), null);

  await page.click('#lp-end-chart-session-btn');
  await page.waitForSelector('role=dialog[name="End chart session?"]', WAIT);
  // A dangerous confirmation starts on Cancel.
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Cancel');
  await page.click('#confirm-modal-ok-btn');
  await page.waitForSelector('[data-testid="lp-mode-standby"]', { timeout: 60000 });
  await page.waitForFunction(() => document.querySelector('[data-testid="title-status"]')?.textContent === 'Standby', null, WAIT);
  assert.equal(await page.isVisible('[data-testid="ws-replay-badge"]'), false);
  assert.equal(page.errors.length, 0, page.errors.join('\n'));
  await context.close();
});

test('Settings and the Launchpad show and change the same values', async () => {
  const context = await browser.newContext();
  const page = await openWorkstation(context);
  await page.click('#nav-btn-settings');
  assert.equal(await text(page, 'ws-header-title'), 'Settings');
  assert.equal(await page.isVisible('[data-testid="tab-launchpad"]'), false);
  await page.waitForFunction((w) => document.querySelector('[data-testid="settings-workspace-dir"]')?.textContent === w, workspace, WAIT);

  await page.click('#settings-minimize-to-tray-btn');
  assert.equal(await page.evaluate(() => localStorage.getItem('zelk_cfg_minimize_to_tray')), '1');
  await page.click('role=button[name="Increase default max replay speed"]');
  assert.equal(await text(page, 'settings-max-speed-val'), '120x');
  assert.equal(await page.evaluate(() => localStorage.getItem('zelk_cfg_max_speed')), '120');
  await page.selectOption('#settings-theme-select', '3');
  await page.click('#settings-autosave-btn');
  assert.equal(await page.evaluate(() => localStorage.getItem('zelk_cfg_autosave')), '0');
  await shoot(page, 'settings-1100x720', ['#settings-minimize-to-tray-btn']);
  await page.setViewportSize({ width: 960, height: 640 });
  await shoot(page, 'settings-960x640', ['#settings-minimize-to-tray-btn']);

  await page.click('#nav-btn-launchpad');
  assert.equal(await text(page, 'lp-max-speed-val'), '120x');
  assert.equal(await page.inputValue('#lp-theme-select'), '3');
  assert.equal(await page.getAttribute('role=switch[name="Auto-save on pause or exit"]', 'aria-checked'), 'false');
  // And back from the Launchpad.
  await page.click('role=button[name="Decrease max replay speed"]');
  await page.click('#nav-btn-settings');
  assert.equal(await text(page, 'settings-max-speed-val'), '60x');

  // A reload keeps the stored preferences and forgets the theme.
  await page.reload();
  await page.waitForSelector('[data-testid="connection-state"][data-state="connected"]', WAIT);
  await page.click('#nav-btn-settings');
  assert.equal(await page.getAttribute('#settings-minimize-to-tray-btn', 'aria-checked'), 'true');
  assert.equal(await page.getAttribute('#settings-autosave-btn', 'aria-checked'), 'false');
  assert.equal(await text(page, 'settings-max-speed-val'), '60x');
  assert.equal(await page.inputValue('#settings-theme-select'), '0');
  assert.equal(page.errors.length, 0, page.errors.join('\n'));
  await context.close();
});

test('a workspace folder without archives: its long path wraps inside the card and the readiness line says each missing step once', async () => {
  const long = join(dir, 'an-unusually-long-folder-name-that-holds-no-archives-at-all', 'and-then-another-long-segment-of-the-same-path', 'Empty');
  mkdirSync(long, { recursive: true });
  const context = await browser.newContext();
  const page = await openWorkstation(context, { width: 960, height: 640 });
  await page.click('[data-testid="lp-workspace-dir"]');
  await page.fill('[data-testid="lp-workspace-input"]', long);
  await page.press('[data-testid="lp-workspace-input"]', 'Enter');
  await page.click('[data-testid="lp-scan-btn"]');
  const shown = page.locator('[data-testid="lp-empty-dir"]');
  await shown.waitFor(WAIT);
  assert.equal(await shown.textContent(), long);
  // The whole path on hover; every line of it inside the Market data card.
  assert.equal(await shown.getAttribute('title'), long);
  const outside = await page.evaluate(() => {
    const card = document.querySelector('[data-testid="lp-market-data"]').parentElement.getBoundingClientRect();
    const lines = [...document.querySelector('[data-testid="lp-empty-dir"]').getClientRects()];
    return { lines: lines.length, outside: lines.filter((r) => r.left < card.left - 0.5 || r.right > card.right + 0.5).length };
  });
  assert.deepEqual(outside.outside, 0, JSON.stringify(outside));
  assert.ok(outside.lines > 1, 'the path wraps');
  // Nothing chosen yet: each step once, the missing dates not said again for the range.
  assert.deepEqual(await page.locator('[data-testid="lp-readiness"] li').allTextContents(),
    ['Choose a symbol', 'Set a start date', 'Set an end date', 'Select an archive']);
  await shoot(page, 'launchpad-empty-960x640', [MARKET_DATA_CARD]);
  assert.equal(page.errors.length, 0, page.errors.join('\n'));
  await context.close();
});
