// The HTML checkpoint report in a real browser: the golden page of the report tests (kept equal
// to the renderer's output by those tests) opens from a file, lays out its summary, chart and
// trades, and is captured as a screenshot artefact. Chromium runs headless from its command
// line, so the test needs no browser driver.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { promisify } from 'node:util';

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
    const png = readFileSync(shot);
    assert.equal(png.subarray(1, 4).toString('latin1'), 'PNG');
    assert.ok(statSync(shot).size > 10000, 'the screenshot looks empty');
  } finally {
    rmSync(profile, { recursive: true, force: true });
  }
});
