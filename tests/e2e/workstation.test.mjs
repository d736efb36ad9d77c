// A real companion in headless window mode, its Workstation page in headless Chromium, and
// shell commands and events through the real bridge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { waitForUrl } from './support/companion.mjs';
import { call, openBridge } from './support/bridge.mjs';
import { launchChromium } from './support/browser.mjs';

const root = resolve(import.meta.dirname, '../..');

const companionPath = process.env.COMPANION_EXE ?? join(root, 'build/dev/src/companion');

let dir;
let companion;
let workstationUrl;
let browser;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'velmora-e2e-'));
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

test('the Workstation page loads and connects through the bridge', async () => {
  const page = await browser.newPage();
  const response = await page.goto(workstationUrl);
  assert.equal(response.status(), 200);
  assert.match(response.headers()['content-security-policy'], /^default-src 'self'; style-src 'self' 'unsafe-inline'/);
  await page.waitForSelector('[data-testid="connection-state"][data-state="connected"]', { timeout: 20000 });
  await page.close();
});

test('shell commands answer through the real bridge', async () => {
  const page = await browser.newPage();
  await page.goto(workstationUrl);
  assert.equal(await openBridge(page, workstationUrl), true);

  assert.deepEqual(await call(page, 'invoke', { cmd: 'chart_mode_available', args: {} }),
    { kind: 'answer', id: 1, ok: true, value: true });
  assert.equal((await call(page, 'invoke', { cmd: 'vendor_download_available', args: {} })).value, false);
  assert.equal((await call(page, 'invoke', { cmd: 'get_ipc_status', args: {} })).value, false);
  const ws = await call(page, 'invoke', { cmd: 'get_default_workspace_dir', args: {} });
  assert.equal(ws.value, join(dir, 'MetaQuotes/Terminal/Common/Files'));
  const unknown = await call(page, 'invoke', { cmd: 'get_Bars', args: {} });
  assert.deepEqual([unknown.ok, unknown.error], [false, 'Command get_Bars not found']);
  const badArgs = await call(page, 'invoke', { cmd: 'pick_file', args: { filterExt: 'zelk' } });
  assert.equal(badArgs.ok, false);
  assert.match(badArgs.error, /^invalid args `filterExt` for command `pick_file`: /);
  await page.close();
});

test('a maximise toggle reaches the page as main://window-state', async () => {
  const page = await browser.newPage();
  await page.goto(workstationUrl);
  assert.equal(await openBridge(page, workstationUrl), true);
  await call(page, 'listen', { event: 'main://window-state' });
  assert.equal((await call(page, 'invoke', { cmd: 'get_main_window_maximized', args: {} })).value, true);
  assert.equal((await call(page, 'invoke', { cmd: 'toggle_maximize_main_window', args: {} })).ok, true);
  await page.waitForFunction(() => window.__bridge.events.length > 0);
  const [event] = await page.evaluate(() => window.__bridge.events);
  assert.equal(event.event, 'main://window-state');
  assert.deepEqual(event.payload, { maximized: false });
  await page.close();
});

test('requests without the token or from another origin get nothing', async () => {
  const u = new URL(workstationUrl);
  const noToken = await fetch(`http://${u.host}/ui/index.html`);
  assert.equal(noToken.status, 403);
  const wrongToken = await fetch(`http://${u.host}/${'0'.repeat(64)}/ui/index.html`);
  assert.equal(wrongToken.status, 403);

  // A page of another origin cannot open the bridge even with the token.
  const page = await browser.newPage();
  await page.goto('about:blank');
  await page.setContent('<p>elsewhere</p>');
  assert.equal(await openBridge(page, workstationUrl), false);
  await page.close();
});

test('the process is still the one instance and ends cleanly on SIGTERM', async () => {
  const ended = new Promise((r) => companion.once('exit', (code) => r(code)));
  companion.kill('SIGTERM');
  assert.equal(await ended, 0);
  const trace = readFileSync(join(dir, 'MetaQuotes/Terminal/Common/Files/velmora-ipc-trace.log'), 'utf8');
  assert.match(trace, / process_exit reason=main_close\n$/);
});
