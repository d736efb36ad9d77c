// The Data Center's archive job in a real companion (headless window mode) against the scripted
// HTTPS fault server, driven from a page in headless Chromium through the real bridge: the job's
// progress reaches the page on its channel in order, a failure carries its kind, a cancel stops
// the job, and a page that reloads during a download takes its job down with it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import {
  closeSync, existsSync, mkdtempSync, mkdirSync, openSync, readFileSync, renameSync, rmSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { waitForUrl } from './support/companion.mjs';
import { openBridge } from './support/bridge.mjs';
import { launchChromium } from './support/browser.mjs';

const root = resolve(import.meta.dirname, '../..');

const companionPath = process.env.COMPANION_EXE ?? join(root, 'build/dev/src/companion');
const writerPath = process.env.ARCHIVE_WRITER_EXE ??
  join(companionPath, '../../tools/archive_writer/archive_writer');
const faultServerPath = join(root, 'tests/download/fault_server.py');

let dir;
let server;
let companion;
let workstationUrl;
let browser;
let archiveBytes;
let routesFile;
let manifest;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitForFile(path, child, what) {
  const deadline = Date.now() + 30000;
  while (Date.now() < deadline) {
    if (existsSync(path) && readFileSync(path, 'utf8').trim() !== '') return readFileSync(path, 'utf8').trim();
    if (child.exitCode !== null) break;
    await sleep(20);
  }
  throw new Error(`${what} did not start`);
}

// The server reads its table for every request; written whole and renamed, never read half.
function setRoutes(archiveAnswer) {
  const routes = {
    '/manifest.json': [{ text: JSON.stringify(manifest) }],
    '/sim_ticks_EURUSD.zelk': [archiveAnswer],
    // GBPUSD is listed with the digest of the good bytes but served with one byte changed.
    '/sim_ticks_GBPUSD.zelk': [{ serve: join(dir, 'served', 'bad.zelk'), etag: '"b1"' }],
  };
  writeFileSync(`${routesFile}.tmp`, JSON.stringify({ routes }));
  renameSync(`${routesFile}.tmp`, routesFile);
}

const served = (drip) => ({ serve: join(dir, 'served', 'good.zelk'), etag: '"e1"', drip });

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'velmora-e2e-datacenter-'));
  const servedDir = join(dir, 'served');
  mkdirSync(servedDir);
  execFileSync(writerPath, ['--synthetic', '2024-01-09', '3', '20000', join(servedDir, 'good.zelk')]);
  archiveBytes = readFileSync(join(servedDir, 'good.zelk'));
  const bad = Buffer.from(archiveBytes);
  bad[bad.length - 3] ^= 0xff;
  writeFileSync(join(servedDir, 'bad.zelk'), bad);
  const sha256 = createHash('sha256').update(archiveBytes).digest('hex');
  const entry = (symbol) => ({
    symbol, file: `sim_ticks_${symbol}.zelk`, format: 'zelk-v2', bytes: archiveBytes.length, sha256,
    first_day: '2024-01-09', last_day: '2024-01-11', mtime_utc: '2024-02-01T00:00:00Z',
  });
  manifest = {
    schema: 'zelk-manifest-1', generated_at: '2024-02-01T00:00:00Z', lag_days: 1,
    archives: [entry('EURUSD'), entry('GBPUSD')],
  };
  routesFile = join(dir, 'routes.json');
  setRoutes(served([32768, 0.1]));

  const cert = join(dir, 'cert.pem');
  const key = join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
    '-nodes', '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost'], { stdio: 'ignore' });
  const portFile = join(dir, 'port');
  // The server's own output (aborted transfers print tracebacks) goes to a file, not the report.
  const serverOut = openSync(join(dir, 'server.out'), 'w');
  server = spawn('python3', [faultServerPath, '--cert', cert, '--key', key, '--routes', routesFile,
    '--log', join(dir, 'requests.log'), '--port-file', portFile, '--lifetime', '900'],
  { stdio: ['ignore', serverOut, serverOut] });
  closeSync(serverOut);
  const port = await waitForFile(portFile, server, 'the fault server');

  companion = spawn(companionPath, [], {
    env: {
      ...process.env, APPDATA: dir, XDG_RUNTIME_DIR: dir, XDG_CONFIG_HOME: dir, VELMORA_HOST: 'headless',
      VELMORA_ARCHIVE_URL: `https://127.0.0.1:${port}`, VELMORA_ARCHIVE_TOKEN: 'tok-e2e-datacenter',
      VELMORA_ARCHIVE_CA_FILE: cert,
    },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  workstationUrl = await waitForUrl(companion);
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  for (const child of [companion, server]) {
    if (child && child.exitCode === null && child.signalCode === null) {
      const ended = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      await ended;
    }
  }
  rmSync(dir, { recursive: true, force: true });
});

// Sends an invoke and returns its call id at once.
const send = (page, cmd, args) => page.evaluate(({ cmd, args }) => {
  const b = window.__bridge;
  const id = b.next++;
  b.ws.send(JSON.stringify({ kind: 'invoke', id, cmd, args }));
  return id;
}, { cmd, args });

async function answerOf(page, id, timeout = 120000) {
  await page.waitForFunction((id) => window.__bridge.answers[id] !== undefined, id, { timeout });
  return page.evaluate((id) => window.__bridge.answers[id], id);
}

const call = async (page, cmd, args) => answerOf(page, await send(page, cmd, args));

const messages = (page, channel) =>
  page.evaluate((channel) => window.__bridge.channels[channel] ?? [], channel);

const waitForPhase = (page, channel, phase) => page.waitForFunction(
  ({ channel, phase }) => (window.__bridge.channels[channel] ?? []).some((m) => m.phase === phase),
  { channel, phase }, { timeout: 60000 });

async function openPage() {
  const page = await browser.newPage();
  await page.goto(workstationUrl);
  assert.equal(await openBridge(page), true);
  return page;
}

function folder(name) {
  const path = join(dir, name);
  mkdirSync(path, { recursive: true });
  return path;
}

const jobArgs = (symbol, target, channel) => ({ symbol, dir: target, onEvent: `__CHANNEL__:${channel}` });

test('an install reports its progress in order on the channel and answers done', async () => {
  setRoutes(served([32768, 0.1]));
  const page = await openPage();
  const target = folder('install');
  const answer = await call(page, 'archive_start_job', jobArgs(' eurusd ', target, 1));
  assert.deepEqual([answer.ok, answer.value], [true, 'done'], answer.error);

  const events = await messages(page, 1);
  // Repeated download steps collapse into one: the phases then come in their fixed order.
  const phases = events.map((e) => e.phase).filter((p, i, all) => i === 0 || p !== all[i - 1]);
  assert.deepEqual(phases, ['started', 'downloading', 'verifying', 'installing', 'done']);
  assert.ok(events.every((e) => e.symbol === 'EURUSD'));
  assert.equal(events[0].mode, 'install');

  const steps = events.filter((e) => e.phase === 'downloading');
  assert.ok(steps.length >= 2, `a dripped download reports more than once: ${JSON.stringify(steps)}`);
  for (let i = 1; i < steps.length; i++) {
    assert.ok(steps[i].downloaded >= steps[i - 1].downloaded, 'progress never goes back');
  }
  assert.ok(steps.every((s) => s.total === archiveBytes.length));
  assert.equal(steps.at(-1).downloaded, archiveBytes.length);

  const done = events.at(-1);
  assert.equal(done.mode, 'install');
  assert.equal(done.fetched_bytes, archiveBytes.length);
  assert.equal(done.last_day, '2024-01-11');
  assert.ok(readFileSync(join(target, 'sim_ticks_EURUSD.zelk')).equals(archiveBytes));
  await page.close();
});

test('a download that does not match the catalogue fails with its kind and installs nothing', async () => {
  const page = await openPage();
  const target = folder('integrity');
  const answer = await call(page, 'archive_start_job', jobArgs('GBPUSD', target, 4));
  assert.deepEqual([answer.ok, answer.error], [false, 'integrity']);
  const events = await messages(page, 4);
  assert.equal(events[0].phase, 'started');
  assert.deepEqual([events.at(-1).phase, events.at(-1).kind], ['failed', 'integrity']);
  assert.equal(typeof events.at(-1).message, 'string');
  assert.equal(existsSync(join(target, 'sim_ticks_GBPUSD.zelk')), false);
  await page.close();
});

test('a cancel stops a running download and the job answers cancelled', async () => {
  // Slow enough that the job cannot end by itself within the test.
  setRoutes(served([512, 1]));
  const page = await openPage();
  const target = folder('cancel');
  const job = await send(page, 'archive_start_job', jobArgs('EURUSD', target, 9));
  await waitForPhase(page, 9, 'downloading');
  const cancel = await call(page, 'archive_cancel_job', {});
  assert.deepEqual([cancel.ok, cancel.value], [true, 'cancelling']);
  const answer = await answerOf(page, job, 60000);
  assert.deepEqual([answer.ok, answer.value], [true, 'cancelled'], answer.error);
  const events = await messages(page, 9);
  assert.equal(events.at(-1).phase, 'cancelled');
  assert.equal(events.some((e) => e.phase === 'done' || e.phase === 'installing'), false);
  await page.close();
});

test('a page that reloads during a download cancels its job', async () => {
  setRoutes(served([512, 1]));
  const page = await openPage();
  await send(page, 'archive_start_job', jobArgs('EURUSD', folder('reload'), 2));
  await waitForPhase(page, 2, 'downloading');

  // The reloaded page is a new connection: the job's next progress step finds its page gone.
  await page.reload();
  assert.equal(await openBridge(page), true);
  setRoutes(served([65536, 0.05]));
  // While the old job runs, a new one is refused as busy; once it has stopped, one runs through.
  const target = folder('after-reload');
  let answer;
  const deadline = Date.now() + 90000;
  for (let channel = 100; Date.now() < deadline; channel++) {
    answer = await call(page, 'archive_start_job', jobArgs('EURUSD', target, channel));
    if (answer.ok || answer.error !== 'busy') break;
    await sleep(250);
  }
  assert.deepEqual([answer.ok, answer.value], [true, 'done'], answer.error);
  await page.close();
});
