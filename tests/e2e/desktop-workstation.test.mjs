// The real program on a real (virtual) desktop: `companion` with the GTK back end under Xvfb and
// openbox, its WebKitGTK pages driven through WebKitWebDriver. What the headless browser tests
// cannot see: the native windows, their page loads and bridge connections in WebKitGTK.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync, existsSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { Desktop } from './support/desktop.mjs';
import { WebDriverSession } from './support/webdriver.mjs';

const root = resolve(import.meta.dirname, '../..');
const companionPath = process.env.COMPANION_EXE ?? join(root, 'build/dev/src/companion');
const artefacts = process.env.E2E_ARTIFACTS_DIR ?? join(root, 'build/dev/e2e-artifacts');

let dir;
let desktop;
let session;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'velmora-desktop-'));
  const run = join(dir, 'run');
  mkdirSync(run, { mode: 0o700 });
  mkdirSync(join(dir, 'MetaQuotes/Terminal/Common/Files'), { recursive: true });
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
  const shot = join(artefacts, 'desktop-workstation.png');
  await session.screenshot(shot);
  assert.ok(existsSync(shot) && statSync(shot).size > 5000, 'the screenshot looks empty');
  desktop.screenshot(join(artefacts, 'desktop-workstation-display.png'));
});
