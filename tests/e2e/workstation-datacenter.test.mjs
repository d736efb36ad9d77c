// The Data Center screen in a real companion (headless window mode) against the scripted HTTPS
// archive server: the catalogue joined with the folder, a download through to done, a stop that
// saves the complete days, and a refused download's text. Screenshots of the screen at two sizes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { waitForUrl } from './support/companion.mjs';
import { launchChromium } from './support/browser.mjs';
import { assertPainted, assertShows, paintOf, screenshot as decodedScreenshot } from './support/picture.mjs';

const root = resolve(import.meta.dirname, '../..');

const companionPath = process.env.COMPANION_EXE ?? join(root, 'build/dev/src/companion');
const writerPath = process.env.ARCHIVE_WRITER_EXE ??
  join(companionPath, '../../tools/archive_writer/archive_writer');
const artefacts = process.env.E2E_ARTIFACTS_DIR ?? join(root, 'build/dev/e2e-artifacts');

let dir;
let server;
let companion;
let workstationUrl;
let browser;
let workspace;

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const dayText = (first, k) => new Date(Date.parse(`${first}T00:00:00Z`) + k * 86_400_000).toISOString().slice(0, 10);

function waitFor(check, what, timeout = 30000) {
  return new Promise((resolveWait, reject) => {
    const started = Date.now();
    const tick = () => {
      const value = check();
      if (value) return resolveWait(value);
      if (Date.now() - started > timeout) return reject(new Error(`timed out waiting for ${what}`));
      setTimeout(tick, 50);
    };
    tick();
  });
}

// A synthetic archive of `days` consecutive days and its catalogue entry.
function archive(symbol, first, days, ticks) {
  const path = join(dir, 'served', `${symbol}.zelk`);
  execFileSync(writerPath, ['--synthetic', first, String(days), String(ticks), path]);
  const bytes = readFileSync(path);
  return {
    path,
    size: bytes.length,
    entry: {
      symbol, file: `sim_ticks_${symbol}.zelk`, format: 'zelk-v2', bytes: bytes.length, sha256: sha256(bytes),
      first_day: first, last_day: dayText(first, days - 1), mtime_utc: '2024-03-01T00:00:00Z',
    },
  };
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'velmora-e2e-dc-'));
  workspace = join(dir, 'MetaQuotes/Terminal/Common/Files');
  mkdirSync(workspace, { recursive: true });
  mkdirSync(join(dir, 'served'));
  const cert = join(dir, 'cert.pem');
  const key = join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost'], { stdio: 'ignore' });

  const eur = archive('EURUSD', '2024-01-09', 40, 2000);
  // Day blocks outweigh the archive's head, so most of a stopped transfer is complete days.
  const gbp = archive('GBPUSD', '2024-01-09', 40, 20000);
  const jpy = archive('USDJPY', '2024-01-09', 10, 200);
  jpy.entry.first_day = null;
  const routes = {
    routes: {
      '/manifest.json': [{ text: JSON.stringify({ schema: 'zelk-manifest-1', generated_at: '2024-03-01T00:00:00Z', lag_days: 1,
        archives: [eur.entry, gbp.entry, jpy.entry] }) }],
      '/sim_ticks_EURUSD.zelk': [{ serve: eur.path, etag: '"e1"' }],
      // A slow server, so Stop lands mid-download.
      '/sim_ticks_GBPUSD.zelk': [{ serve: gbp.path, etag: '"g1"', drip: [8192, 0.1] }],
      '/sim_ticks_USDJPY.zelk': [{ status: 403, headers: [['x-zelk-gate', 'scope']], text: 'no' }],
    },
  };
  writeFileSync(join(dir, 'routes.json'), JSON.stringify(routes));
  const portFile = join(dir, 'port');
  server = spawn('python3', [join(root, 'tests/download/fault_server.py'), '--cert', cert, '--key', key,
    '--routes', join(dir, 'routes.json'), '--log', join(dir, 'requests.log'), '--port-file', portFile, '--lifetime', '900'],
  { stdio: ['ignore', 'ignore', 'inherit'] });
  const port = await waitFor(() => existsSync(portFile) && readFileSync(portFile, 'utf8').trim(), 'the archive server');

  companion = spawn(companionPath, [], {
    env: {
      ...process.env, APPDATA: dir, XDG_RUNTIME_DIR: dir, XDG_CONFIG_HOME: dir, VELMORA_HOST: 'headless',
      VELMORA_ARCHIVE_URL: `https://127.0.0.1:${port}`, VELMORA_ARCHIVE_TOKEN: 'tok-e2e-datacenter', VELMORA_ARCHIVE_CA_FILE: cert,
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

async function openDataCenter(viewport = { width: 1100, height: 720 }) {
  const page = await browser.newPage({ viewport });
  await page.goto(workstationUrl);
  await page.click('[data-testid="nav-btn-download"]');
  await page.waitForSelector('[data-testid="archive-catalog-table-body"] tr[data-symbol="EURUSD"]', { timeout: 30000 });
  return page;
}

const row = (page, symbol) => page.locator(`[data-testid="archive-catalog-table-body"] tr[data-symbol="${symbol}"]`);
const progress = (page, symbol) => page.locator(`[data-testid="archive-progress-${symbol}"]`);

// A screenshot that shows the side bar, the elements named in their own colours, and the failed
// job's alert text in its colour.
async function screenshot(page, name, selectors) {
  mkdirSync(artefacts, { recursive: true });
  const img = await decodedScreenshot(page, join(artefacts, name));
  await assertPainted(page, img, ['[data-testid="side-nav"]', ...selectors], name);
  const alert = await paintOf(page, '[data-testid="archive-progress-USDJPY"] [role=alert]', 'color');
  assertShows(img, alert.colour, { box: alert.box, atLeast: 10, tolerance: 24 }, `${name}: the failed job's text`);
}

test('the catalogue joins the folder; the filter and categories narrow it', async () => {
  const page = await openDataCenter();
  assert.equal(await page.inputValue('[data-testid="dl-dir-input"]'), workspace);
  assert.equal(await row(page, 'EURUSD').locator('td').nth(1).textContent(), 'Not Downloaded');
  assert.deepEqual(await row(page, 'EURUSD').locator('button').allTextContents(), ['Download']);
  await page.fill('[data-testid="archive-filter-input"]', ' gbp ');
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="archive-catalog-table-body"] tr').length === 1);
  assert.equal(await row(page, 'GBPUSD').count(), 1);
  await page.fill('[data-testid="archive-filter-input"]', 'nothing');
  await page.waitForSelector('text=No archives match.');
  await page.fill('[data-testid="archive-filter-input"]', '');
  await page.click('[data-testid="archive-cat-crypto"]');
  await page.waitForSelector('text=No archives match.');
  await page.click('[data-testid="archive-cat-all"]');
  await page.waitForSelector('[data-testid="archive-catalog-table-body"] tr[data-symbol="USDJPY"]');
  await page.close();
});

test('a download runs through to done and the row shows the installed range', async () => {
  const page = await openDataCenter();
  // The row's first day has a year: Download opens the dialog with the year choice.
  await row(page, 'EURUSD').getByRole('button', { name: 'Download' }).click();
  const dialog = page.locator('[data-testid="zelk-dl-modal"]');
  await dialog.waitFor();
  assert.match(await dialog.textContent(), /Symbol: EURUSD \[VELMORA\]/);
  await page.waitForFunction(() => !document.querySelector('[data-testid="zelk-modal-download-btn"]')?.disabled, null, { timeout: 30000 });
  assert.match(await page.locator('[data-testid="zelk-dl-plan"]').textContent(), /Effective range: 2024-01-09 - 2024-02-17/);
  await page.click('[data-testid="zelk-modal-download-btn"]');
  await page.waitForFunction(
    () => document.querySelector('[data-testid="archive-progress-EURUSD"]')?.textContent === 'Installed. Data through 2024-02-17',
    null, { timeout: 60000 });
  await page.waitForFunction(() =>
    document.querySelector('[data-testid="archive-catalog-table-body"] tr[data-symbol="EURUSD"] td:nth-child(2)')?.textContent ===
      '2024-01-09 - 2024-02-17', null, { timeout: 30000 });
  assert.ok(existsSync(join(workspace, 'sim_ticks_EURUSD.zelk')));
  assert.deepEqual(await row(page, 'EURUSD').locator('button').allTextContents(), ['Download']);
  await page.close();
});

test('Stop saves the complete days and says how to fetch the rest', async () => {
  const page = await openDataCenter();
  const gbp = row(page, 'GBPUSD');
  await gbp.getByRole('button', { name: 'Download' }).click();
  await page.waitForFunction(() => !document.querySelector('[data-testid="zelk-modal-download-btn"]')?.disabled, null, { timeout: 30000 });
  await page.click('[data-testid="zelk-modal-download-btn"]');
  await gbp.getByRole('button', { name: 'Stop' }).waitFor();
  // Every other action waits while the job runs.
  assert.equal(await row(page, 'USDJPY').getByRole('button', { name: 'Download' }).isDisabled(), true);
  // Stop once most of it has arrived, so complete days are there to save.
  await page.waitForFunction(() => {
    const bar = document.querySelector('[data-testid="archive-progress-GBPUSD"] [role="progressbar"]');
    return bar !== null && Number(bar.getAttribute('aria-valuenow')) >= 60;
  }, null, { timeout: 120000 });
  assert.match(await progress(page, 'GBPUSD').textContent(), /^Downloading [\d.]+ MB of [\d.]+ MB/);
  await gbp.getByRole('button', { name: 'Stop' }).click();
  await page.waitForFunction(
    () => /^Stopped\. Saved data through 2024-\d\d-\d\d\. Use Update to fetch the rest\.$/.test(
      document.querySelector('[data-testid="archive-progress-GBPUSD"]')?.textContent ?? ''),
    null, { timeout: 60000 });
  assert.ok(existsSync(join(workspace, 'sim_ticks_GBPUSD.zelk')));
  // The saved file is shorter than the server's: the catalogue offers Update.
  await page.waitForFunction(() => [...document.querySelectorAll(
    '[data-testid="archive-catalog-table-body"] tr[data-symbol="GBPUSD"] button')].some((b) => b.textContent === 'Update'),
  null, { timeout: 30000 });
  await page.close();
});

test("a refused download shows its kind's text in the row, and Retry asks again", async () => {
  const page = await openDataCenter();
  // Without a first day the row has no year choice: Download starts the install at once.
  await row(page, 'USDJPY').getByRole('button', { name: 'Download' }).click();
  const alert = progress(page, 'USDJPY').getByRole('alert');
  await alert.waitFor({ timeout: 60000 });
  assert.equal(await alert.textContent(),
    'The archive server refused this download. Check that your access includes this archive, or try another one.');
  assert.deepEqual(await row(page, 'USDJPY').locator('button').allTextContents(), ['Retry', 'Download']);
  const log = () => readFileSync(join(dir, 'requests.log'), 'utf8').split('\n').filter((l) => l.includes('/sim_ticks_USDJPY.zelk'));
  const before = log().length;
  await row(page, 'USDJPY').getByRole('button', { name: 'Retry' }).click();
  await waitFor(() => log().length > before, 'the retried request', 60000);
  await alert.waitFor({ timeout: 60000 });
  await page.close();
});

test('screenshots of the Data Center at 1100 × 720 and 960 × 640', async () => {
  for (const [width, height] of [[1100, 720], [960, 640]]) {
    const page = await openDataCenter({ width, height });
    await page.waitForSelector('[data-testid="archive-catalog-table-body"] tr[data-symbol="GBPUSD"]');
    // A row with a failed job, so the picture shows the progress column in use.
    await row(page, 'USDJPY').getByRole('button', { name: 'Download' }).click();
    await progress(page, 'USDJPY').getByRole('alert').waitFor({ timeout: 60000 });
    await screenshot(page, `workstation-datacenter-${width}x${height}.png`, []);
    await page.close();
  }
});
