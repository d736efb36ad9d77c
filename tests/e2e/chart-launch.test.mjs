// A chart-mode launch in a real companion (headless window mode), driven from a page in
// headless Chromium through the real bridge: the progress events, the answer and the session's
// domain updates as the page receives them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { waitForUrl } from './support/companion.mjs';
import { call, openBridge } from './support/bridge.mjs';
import { launchChromium } from './support/browser.mjs';

const root = resolve(import.meta.dirname, '../..');

const companionPath = process.env.COMPANION_EXE ?? join(root, 'build/dev/src/companion');
const writerPath = process.env.ARCHIVE_WRITER_EXE ??
  join(companionPath, '../../tools/archive_writer/archive_writer');

let dir;
let companion;
let workstationUrl;
let browser;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'velmora-e2e-launch-'));
  const workspace = join(dir, 'MetaQuotes/Terminal/Common/Files');
  mkdirSync(workspace, { recursive: true });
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

const events = (page, name) =>
  page.evaluate((name) => window.__bridge.events.filter((e) => e.event === name), name);

test('a chart-mode launch reports its phases and its session reaches the page', async () => {
  const page = await browser.newPage();
  await page.goto(workstationUrl);
  assert.equal(await openBridge(page, workstationUrl), true);
  await call(page, 'listen', { event: 'sim://launch-progress' });
  await call(page, 'listen', { event: 'sim://domain-update' });

  const args = {
    symbol: 'EURUSD', startDate: '2024-01-09 12:00', endDate: '2024-01-11', startingBalance: null,
    leverage: null, preloadDays: 0, chartTheme: null, dataSource: 1, resumeCheckpoint: null,
    challengeId: null, workspaceDir: null, archivePath: null,
  };
  const answer = await call(page, 'invoke', { cmd: 'emit_chart_launch_request', args });
  assert.equal(answer.ok, true, answer.error);
  const id = answer.value.match(/^Session active \(id=(\d+), status=0\)$/)?.[1];
  assert.ok(id, answer.value);

  const progress = await events(page, 'sim://launch-progress');
  assert.deepEqual(progress.map((e) => [e.payload.target, e.payload.phase, e.payload.detail]), [
    ['chart', 'validating_archive', 'Validating launch archive'],
    ['chart', 'opening_chart', 'Opening chart session'],
    ['chart', 'starting_engine', 'Starting chart simulation engine'],
  ]);
  // One request id in all three, exact in its text form.
  const ids = new Set(progress.map((e) => e.payload.request_id_text));
  assert.equal(ids.size, 1);
  assert.match(progress[0].text, new RegExp(`"request_id":${[...ids][0]},`));

  await page.waitForFunction(() => window.__bridge.events.some((e) => e.event === 'sim://domain-update'),
    null, { timeout: 30000 });
  const [update] = await events(page, 'sim://domain-update');
  assert.equal(String(update.payload.session_id), id);
  assert.equal(update.payload.symbol, 'EURUSD');
  assert.equal(update.payload.account.balance, 10000);

  // A second launch while the session runs is refused.
  const again = await call(page, 'invoke', { cmd: 'emit_chart_launch_request', args });
  assert.deepEqual([again.ok, again.error], [false,
    'A Chart simulation session is already active. End the current session before launching another.']);
  await page.close();
});
