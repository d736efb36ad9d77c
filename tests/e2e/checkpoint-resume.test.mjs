// A checkpoint resumed at launch in a real companion (headless window mode), driven from a page
// in headless Chromium through the real bridge: a chart-mode session is played, saved and ended,
// and a launch that names the checkpoint goes on from its clock, account and session id.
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
  dir = mkdtempSync(join(tmpdir(), 'velmora-e2e-resume-'));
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

let nextRequest = 1;
const intent = (action) => ({
  origin: 'Chart', client_request_id: nextRequest++, target_session_id: 0, observed_revision: 0,
  client_timestamp_msc: Date.now(), action,
});

async function act(page, action) {
  const answer = await call(page, 'invoke', { cmd: 'dispatch_engine_action', args: { intent: intent(action) } });
  assert.equal(answer.ok, true, answer.error);
  assert.ok('Accepted' in answer.value.outcome, JSON.stringify(answer.value));
  return answer.value;
}

const launchArgs = (resumeCheckpoint) => ({
  symbol: 'EURUSD', startDate: '2024-01-09 12:00', endDate: '2024-01-11', startingBalance: null,
  leverage: null, preloadDays: 0, chartTheme: null, dataSource: 1, resumeCheckpoint,
  challengeId: null, workspaceDir: null, archivePath: null,
});

const updates = async (page) => (await events(page, 'sim://domain-update')).map((e) => e.payload);

test('a saved checkpoint resumed at launch goes on from its clock', async () => {
  const page = await browser.newPage();
  await page.goto(workstationUrl);
  assert.equal(await openBridge(page, workstationUrl), true);
  for (const event of ['sim://domain-update', 'sim://checkpoint-save']) await call(page, 'listen', { event });

  const first = await call(page, 'invoke', { cmd: 'emit_chart_launch_request', args: launchArgs(null) });
  assert.equal(first.ok, true, first.error);
  const start = Date.UTC(2024, 0, 9, 12);

  // Played fast for a while, then paused: the clock has left the replay start.
  await act(page, { SetSpeedMultiplier: 3000 });
  await act(page, { SetPlaybackState: 'Playing' });
  await page.waitForFunction((start) => window.__bridge.events.some(
    (e) => e.event === 'sim://domain-update' && e.payload.sim_time_msc > start + 3600000), start, { timeout: 60000 });
  await act(page, { SetPlaybackState: 'Paused' });
  const state = await call(page, 'invoke', { cmd: 'get_domain_state', args: null });
  assert.equal(state.ok, true, state.error);
  const savedAt = state.value.sim_time_msc;
  const sessionText = state.value.persistent_session_id;
  assert.ok(savedAt > start + 3600000, `${savedAt}`);
  assert.ok(sessionText.length > 0);

  await act(page, { SaveCheckpoint: { checkpoint_name: 'e2e resume' } });
  await page.waitForFunction(() => window.__bridge.events.some((e) => e.event === 'sim://checkpoint-save'),
    null, { timeout: 30000 });
  const [saved] = await events(page, 'sim://checkpoint-save');
  assert.equal(saved.payload.ok, true, saved.payload.error);
  assert.equal(saved.payload.kind, 'named');

  await act(page, 'ConcludeSession');
  const before = (await updates(page)).length;

  const resumed = await call(page, 'invoke', {
    cmd: 'emit_chart_launch_request', args: launchArgs(saved.payload.file_name),
  });
  assert.equal(resumed.ok, true, resumed.error);
  assert.match(resumed.value, /^Session active \(id=\d+, status=0\)$/);
  await page.waitForFunction((n) => window.__bridge.events.filter((e) => e.event === 'sim://domain-update').length > n,
    before, { timeout: 30000 });
  const [opening] = (await updates(page)).slice(before);
  assert.equal(opening.sim_time_msc, savedAt);
  assert.equal(opening.persistent_session_id, sessionText);

  // Played on, the resumed clock moves forward from the checkpoint's and never back before it.
  await act(page, { SetPlaybackState: 'Playing' });
  await page.waitForFunction(({ n, savedAt }) => window.__bridge.events
    .filter((e) => e.event === 'sim://domain-update').slice(n).some((e) => e.payload.sim_time_msc > savedAt),
  { n: before, savedAt }, { timeout: 60000 });
  const after = (await updates(page)).slice(before);
  assert.ok(after.every((u) => u.sim_time_msc >= savedAt));
  await act(page, 'ConcludeSession');
  await page.close();
});
