// The HTML checkpoint report in a real browser: the golden page of the report tests (kept equal
// to the renderer's output by those tests) opens from a file, lays out its summary, chart and
// trades, and is captured as a screenshot artefact. Chromium runs headless from its command
// line, so the test needs no browser driver.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { promisify } from 'node:util';
import { assertNotBlank, assertShows, decodePng } from './support/picture.mjs';

const run = promisify(execFile);
const root = resolve(import.meta.dirname, '../..');
const reportPath = process.env.REPORT_HTML ?? join(root, 'tests/checkpoints/golden/report_small.html');
const artefacts = process.env.E2E_ARTIFACTS_DIR ?? join(root, 'build/dev/e2e-artifacts');
const chromiumPath = process.env.CHROMIUM ?? '/usr/bin/chromium';

async function chromium(profile, ...args) {
  const { stdout } = await run(chromiumPath, [
    '--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run', '--hide-scrollbars',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    `--user-data-dir=${profile}`, ...args, pathToFileURL(reportPath).href,
  ], { timeout: 120000, maxBuffer: 16 * 1024 * 1024 });
  return stdout;
}

test('the checkpoint report renders offline and is captured', { skip: !existsSync(chromiumPath) }, async () => {
  const profile = mkdtempSync(join(tmpdir(), 'velmora-e2e-report-'));
  try {
    const source = readFileSync(reportPath, 'utf8');
    assert.match(source, /content="default-src 'none'; style-src 'unsafe-inline'; img-src data:"/);
    assert.doesNotMatch(source, /<script/i);

    const dom = await chromium(profile, '--dump-dom');
    assert.match(dom, /<title>Velmora checkpoint report - autosave_EURUSD<\/title>/);
    assert.equal((dom.match(/<div class="tile">/g) ?? []).length, 12 + 11);
    assert.match(dom, /<svg class="chart pos"/);
    assert.equal((dom.match(/<tr><td class="mono">/g) ?? []).length, 3);
    assert.match(dom, /Simulated replay results/);

    mkdirSync(artefacts, { recursive: true });
    const shot = join(artefacts, 'checkpoint-report.png');
    rmSync(shot, { force: true });
    await chromium(profile, `--screenshot=${shot}`, '--window-size=1200,1800');
    assert.ok(existsSync(shot), 'no screenshot written');
    // The report's page colour, its tiles and its rising equity curve in the success colour.
    const img = decodePng(readFileSync(shot));
    assertNotBlank(img, 'the report');
    assertShows(img, '#131722', { share: 0.3, tolerance: 4 }, 'the report page');
    assertShows(img, '#222733', { atLeast: 20000, tolerance: 4 }, 'the report tiles');
    assertShows(img, '#2ea064', { atLeast: 200, tolerance: 10 }, 'the equity curve');
  } finally {
    rmSync(profile, { recursive: true, force: true });
  }
});
