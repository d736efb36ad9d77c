// The shared web layer in the real companion: two windows' pages in one browser profile share
// the auto-save and maximum-speed preferences through storage, and the served pages are release
// builds (no source maps, no test doubles).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { waitForUrl } from './support/companion.mjs';
import { launchChromium } from './support/browser.mjs';

const root = resolve(import.meta.dirname, '../..');

const companionPath = process.env.COMPANION_EXE ?? join(root, 'build/dev/src/companion');

let dir;
let companion;
let workstationUrl;
let browser;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'velmora-e2e-shared-'));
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

const helmdeckUrl = () => workstationUrl.replace('ui/index.html?window=main', 'ui/controller.html?window=controller');

async function openConnected(context, url) {
  const page = await context.newPage();
  const response = await page.goto(url);
  assert.equal(response.status(), 200);
  await page.waitForSelector('[data-testid="connection-state"][data-state="connected"]', { timeout: 20000 });
  return page;
}

// The Helmdeck deck with its drawer open on the Config tab, where both shared preferences show.
async function openHelmdeck(context) {
  const page = await context.newPage();
  const response = await page.goto(helmdeckUrl());
  assert.equal(response.status(), 200);
  await showConfig(page);
  return page;
}

async function showConfig(page) {
  await page.waitForSelector('[data-testid="deck-bar"]', { timeout: 20000 });
  await page.click('role=button[name="Toggle panel"]');
  await page.click('role=tab[name="Config"]');
}

// The deck's speed slider holds one step per speed up to the maximum: 20 gives 1, 2, 5, 10, 20.
const speedSteps = (page) => page.getAttribute('input[aria-label="Replay speed"]', 'max');

const DECK_SWITCH = 'role=switch[name="Auto-save checkpoints"]';
const WS_SWITCH = 'role=switch[name="Auto-save on pause or exit"]';
const switchState = (page, selector = DECK_SWITCH) => page.getAttribute(selector, 'aria-checked');

test('a preference changed in one window reaches the other without a reload', async () => {
  // One profile, as the program's windows share one origin and one storage.
  const context = await browser.newContext();
  const workstation = await openConnected(context, workstationUrl);
  const helmdeck = await openHelmdeck(context);
  assert.equal(await helmdeck.title(), 'Velmora Helmdeck');
  assert.equal(await switchState(workstation, WS_SWITCH), 'true');
  assert.equal(await switchState(helmdeck), 'true');

  // The switch in the Workstation writes the key; the Helmdeck's switch follows.
  await workstation.click(WS_SWITCH);
  assert.equal(await switchState(workstation, WS_SWITCH), 'false');
  await helmdeck.waitForSelector('role=switch[name="Auto-save checkpoints"][checked=false]', { timeout: 10000 });
  assert.equal(await helmdeck.evaluate(() => localStorage.getItem('zelk_cfg_autosave')), '0');

  // And back, from the other side.
  await helmdeck.click(DECK_SWITCH);
  await workstation.waitForSelector(`${WS_SWITCH}[checked=true]`, { timeout: 10000 });

  // The maximum speed follows by the same parse rule.
  await workstation.evaluate(() => localStorage.setItem('zelk_cfg_max_speed', '250'));
  await helmdeck.waitForFunction(() => document.querySelector('input[aria-label="Replay speed"]')?.max === '8', null, { timeout: 10000 });
  await workstation.evaluate(() => localStorage.setItem('zelk_cfg_max_speed', '10'));
  await helmdeck.waitForFunction(() => document.querySelector('input[aria-label="Replay speed"]')?.max === '4', null, { timeout: 10000 });
  // The writing page itself hears no storage event: it keeps what its store had.
  assert.equal(await workstation.textContent('[data-testid="lp-max-speed-val"]'), '60x');

  // A reloaded page starts from the stored values.
  await helmdeck.reload();
  await showConfig(helmdeck);
  assert.equal(await speedSteps(helmdeck), '4');
  assert.equal(await switchState(helmdeck), 'true');
  await context.close();
});

test('the served pages carry no source maps and no test doubles', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const assets = [];
  page.on('response', (response) => {
    if (response.url().includes('/assets/')) assets.push(response.url());
  });
  await page.goto(workstationUrl);
  await page.waitForSelector('[data-testid="connection-state"][data-state="connected"]', { timeout: 20000 });
  assert.ok(assets.some((u) => u.endsWith('.js')), `scripts loaded: ${assets.join(', ')}`);
  for (const url of assets) {
    const body = await (await fetch(url)).text();
    assert.doesNotMatch(body, /sourceMappingURL=/, url);
    assert.doesNotMatch(body, /velmora-recording-bridge/, url);
    assert.equal((await fetch(`${url}.map`)).status, 404, `${url}.map`);
  }
  await context.close();

  // The folder the program was built from passes the build's own check too.
  const built = join(dirname(companionPath), 'host/web_dist');
  if (existsSync(built)) {
    const { distFaults } = await import(join(root, 'web/scripts/check-dist.mjs'));
    assert.deepEqual(distFaults(built), []);
  }
});
