// The real program on a real (virtual) desktop: `companion` with the GTK back end under Xvfb and
// openbox, its WebKitGTK pages driven through WebKitWebDriver. What the headless browser tests
// cannot see: the native windows, their page loads and bridge connections in WebKitGTK, and a
// chart-mode launch that opens the real chart window.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { Desktop } from './support/desktop.mjs';
import { assertCandles, assertWorkstation, untilShown } from './support/desktop-picture.mjs';
import { WebDriverSession } from './support/webdriver.mjs';

const root = resolve(import.meta.dirname, '../..');
const companionPath = process.env.COMPANION_EXE ?? join(root, 'build/dev/src/companion');
const writerPath = process.env.ARCHIVE_WRITER_EXE ??
  join(companionPath, '../../tools/archive_writer/archive_writer');
const artefacts = process.env.E2E_ARTIFACTS_DIR ?? join(root, 'build/dev/e2e-artifacts');

let dir;
let desktop;
let session;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'velmora-desktop-'));
  const run = join(dir, 'run');
  mkdirSync(run, { mode: 0o700 });
  const workspace = join(dir, 'MetaQuotes/Terminal/Common/Files');
  mkdirSync(workspace, { recursive: true });
  // Three synthetic EURUSD days from 2024-01-09.
  execFileSync(writerPath, ['--synthetic', '2024-01-09', '3', '20000', join(workspace, 'sim_ticks_EURUSD.zelk')]);
  desktop = await Desktop.start(dir);
  // WebKitWebDriver starts the browser itself: this script is the "browser", the program with
  // the test's private folders and automation switched on.
  const launcher = join(dir, 'companion-under-test');
  const env = {
    ...desktop.env(),
    VELMORA_HOST: 'gtk',
    VELMORA_AUTOMATION: '1',
    APPDATA: dir,
    XDG_RUNTIME_DIR: run,
    XDG_CONFIG_HOME: dir,
    HOME: dir,
  };
  const exports = Object.entries(env)
    .map(([k, v]) => `export ${k}='${v}'`)
    .join('\n');
  writeFileSync(launcher, `#!/bin/sh\n${exports}\nexec '${companionPath}' "$@" 2>>'${join(dir, 'companion.log')}'\n`);
  chmodSync(launcher, 0o755);
  session = await WebDriverSession.start(desktop.driverUrl, launcher);
});

after(async () => {
  await session?.end();
  desktop?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('the Workstation opens maximised in WebKitGTK and its page reaches the bridge', async () => {
  await session.windowLabelled('main');
  await session.until(
    "return document.querySelector('[data-testid=connection-state]')?.dataset.state === 'connected'",
    'the bridge connection',
  );
  const rect = await session.windowRect();
  assert.ok(rect.width >= 1500 && rect.height >= 900, `not maximised: ${JSON.stringify(rect)}`);

  mkdirSync(artefacts, { recursive: true });
  // The page as WebKit renders it, and the window as the display shows it.
  const shot = join(artefacts, 'desktop-workstation.png');
  await untilShown(() => session.screenshot(shot), () => assertWorkstation(shot));
  const display = join(artefacts, 'desktop-workstation-display.png');
  await untilShown(() => desktop.screenshot(display), () => assertWorkstation(display, rect));

  // Every screen in the real window, each with its own screenshot.
  for (const [key, title] of [
    ['download', 'Data Center'],
    ['checkpoints', 'Checkpoints'],
    ['settings', 'Settings'],
    ['launchpad', 'Launchpad'],
  ]) {
    await session.click(`#nav-btn-${key}`);
    await session.until(
      `return document.querySelector('[data-testid=ws-header-title]')?.textContent === ${JSON.stringify(title)}`,
      `the ${title} screen`,
    );
    const screen = join(artefacts, `desktop-${key}.png`);
    await untilShown(() => session.screenshot(screen), () => assertWorkstation(screen));
  }
});

test('a chart launch from the Launchpad opens the real chart window with candles; End session closes it', async () => {
  const main = await session.windowLabelled('main');
  await session.until("return !!document.querySelector('[data-testid=lp-archive-row-EURUSD]')", 'the archive row', 30000);
  // WebKit's driver takes no clicks on a table row itself, only on its cells.
  await session.click('[data-testid=lp-archive-row-EURUSD] td');
  await session.until(
    "return document.querySelector('[data-testid=lp-archive-chip]')?.textContent === 'Archive ready'",
    'the archive to be ready',
  );
  // The session starts on the archive's third day, the two before it loaded as history, so the
  // chart opens with candles to show.
  for (let i = 0; i < 2; i++) await session.type('#lp-start-date', '\uE013');
  await session.until("return document.querySelector('#lp-start-date')?.value === '2024-01-11'", 'the start date');
  await session.clear('#lp-lookback-days');
  await session.type('#lp-lookback-days', '2\uE007');
  await session.click('#lp-launch-chart-btn');
  await session.until("return !!document.querySelector('[data-testid=lp-mode-active]')", 'the running session', 60000);

  // The chart window is a native window of its own with its own page.
  await session.windowLabelled('chart', 60000);
  const loaded = await session.until(
    "const n = Number(document.querySelector('[data-testid=chart-loaded-count]')?.textContent); return n > 0 ? n : 0",
    'candles on the chart',
    60000,
  );
  assert.ok(loaded > 0);
  mkdirSync(artefacts, { recursive: true });
  const shot = join(artefacts, 'desktop-chart.png');
  await untilShown(() => session.screenshot(shot), () => assertCandles(shot));
  const display = join(artefacts, 'desktop-chart-display.png');
  const area = await session.windowRect();
  await untilShown(() => desktop.screenshot(display), () => assertCandles(display, area));

  await session.switchTo(main);
  await session.click('#lp-end-chart-session-btn');
  await session.until("return !!document.querySelector('#confirm-modal-ok-btn')", 'the confirmation');
  await session.click('#confirm-modal-ok-btn');
  await session.until("return !!document.querySelector('[data-testid=lp-mode-standby]')", 'standby', 60000);
  // The chart window is gone with its session.
  const end = Date.now() + 30000;
  for (;;) {
    const labels = [];
    for (const handle of await session.windowHandles()) {
      await session.switchTo(handle);
      labels.push(new URL((await session.url().catch(() => '')) || 'about:blank').searchParams.get('window'));
    }
    if (!labels.includes('chart')) break;
    if (Date.now() > end) assert.fail(`the chart window is still open: ${labels.join(', ')}`);
    await new Promise((r) => setTimeout(r, 250));
  }
  await session.switchTo(main);
});
