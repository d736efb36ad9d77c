// Acceptance on the real desktop: a trader's chart-mode path through the product as shipped.
// `companion` with the GTK back end under Xvfb and openbox, a private session bus with a
// stand-in tray host, its WebKitGTK windows driven through WebKitWebDriver, and a local archive
// server (nginx over TLS, its own test CA) serving archives and a calendar made at test time.
// The steps run in order and share one program: first start and the Data Center, a chart-mode
// session (play, buy with stop and target, drag the stop, rewind, step, pause, end; the
// checkpoint's report and trades), its resume, and a quit from the tray followed by a clean
// second start. Screenshots of each step and a frame-per-second recording of the chart session
// go to the artefacts folder under acceptance/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import {
  appendFileSync, chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { ArchiveServer } from './support/archive-server.mjs';
import { Desktop } from './support/desktop.mjs';
import {
  assertCandles, assertChangedFrom, assertDeck, assertDrawn, assertMarks, assertWorkstation, findMarks, placeOf, untilMarksShown, Picture, COLOURS,
} from './support/desktop-picture.mjs';
import { TrayHost } from './support/tray-host.mjs';
import { WebDriverSession } from './support/webdriver.mjs';

const root = resolve(import.meta.dirname, '../..');
const companionPath = process.env.COMPANION_EXE ?? join(root, 'build/dev/src/companion');
const toolsDir = join(companionPath, '../../tools');
const writerPath = process.env.ARCHIVE_WRITER_EXE ?? join(toolsDir, 'archive_writer/archive_writer');
const trayHostPath = process.env.TRAY_HOST_EXE ?? join(toolsDir, 'tray_host/tray_host');
const artefacts = join(process.env.E2E_ARTIFACTS_DIR ?? join(root, 'build/dev/e2e-artifacts'), 'acceptance');

const SYMBOL = 'EURUSD';
const FIRST_DAY = '2024-01-08';
const DAYS = 5;
const DAY_MS = 86_400_000;
const SPEED = 120;
const START_DAY = '2024-01-10';

let dir;
let workspace;
let server;
let desktop;
let tray;
let session;
let served;
let animation;
let start = 0; // the number of the companion start under way
// What one step hands the next.
const shared = {};

// The frame's playback state: 1 paused, 2 playing.
const playingNow = (s) => s.playback_state === 2;
const pausedNow = (s) => s.playback_state === 1;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function eventually(check, what, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check().catch(() => null);
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(150);
  }
}

// WebKitWebDriver starts the "browser" itself: this script, which runs companion with the
// test's private folders, a stand-in `xdg-open` (records what the program opens) and
// automation on, and keeps the program's exit status for the test.
function writeLauncher() {
  start += 1;
  const launcher = join(dir, 'companion-under-test');
  const env = {
    ...desktop.env(),
    ...server.env(),
    VELMORA_HOST: 'gtk',
    VELMORA_AUTOMATION: '1',
    NO_AT_BRIDGE: '1',
    // The private bus starts no dconf service: GTK keeps its settings in memory instead.
    GSETTINGS_BACKEND: 'memory',
    APPDATA: dir,
    XDG_RUNTIME_DIR: join(dir, 'run'),
    XDG_CONFIG_HOME: dir,
    XDG_DATA_HOME: join(dir, 'data'),
    XDG_CACHE_HOME: join(dir, 'cache'),
    HOME: dir,
    PATH: `${join(dir, 'bin')}:${process.env.PATH}`,
  };
  const exports = Object.entries(env).map(([k, v]) => `export ${k}='${v}'`).join('\n');
  const status = join(dir, `exit-${start}`);
  rmSync(status, { force: true });
  writeFileSync(launcher, `#!/bin/sh
${exports}
'${companionPath}' "$@" 2>>'${join(dir, `companion-${start}.log`)}' &
child=$!
trap 'kill -TERM $child 2>/dev/null' TERM INT HUP
wait $child
code=$?
# A trapped signal interrupts the first wait; the second collects the program's status.
if kill -0 $child 2>/dev/null; then wait $child; code=$?; fi
echo $code > '${status}'
`);
  chmodSync(launcher, 0o755);
  return { launcher, status };
}

function findFiles(folder, wanted) {
  return readdirSync(folder, { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile() && wanted(e.name))
    .map((e) => join(e.parentPath ?? e.path, e.name));
}

function exitStatus(n) {
  const path = join(dir, `exit-${n}`);
  return existsSync(path) ? readFileSync(path, 'utf8').trim() : null;
}

const trace = () => {
  const path = join(workspace, 'velmora-ipc-trace.log');
  return existsSync(path) ? readFileSync(path, 'utf8') : '';
};

// A bridge call of the current window's page, made from inside it (the page's own origin and
// window label), on a connection of its own.
async function bridge(cmd, args = {}) {
  const answer = await session.executeAsync(
    `const [cmd, args, done] = arguments;
     const u = new URL(location.href);
     const token = u.pathname.split('/')[1];
     const label = u.searchParams.get('window') || 'main';
     const ws = new WebSocket('ws://' + u.host + '/' + token + '/bridge?window=' + label);
     ws.onopen = () => ws.send(JSON.stringify({ kind: 'invoke', id: 1, cmd, args }));
     ws.onmessage = (m) => {
       const msg = JSON.parse(m.data);
       if (msg.kind === 'answer' && msg.id === 1) { ws.close(); done(msg); }
     };
     ws.onerror = () => done({ ok: false, error: 'no bridge connection' });`,
    cmd,
    args,
  );
  if (!answer.ok) throw new Error(`${cmd}: ${answer.error}`);
  return answer.value;
}

const engineState = () => bridge('get_domain_state');
const text = (css) => session.execute(`return document.querySelector(${JSON.stringify(css)})?.textContent ?? null`);
// The first shown, enabled element of `scope` whose text matches `pattern`.
const buttonByText = (scope, pattern) =>
  `return [...document.querySelectorAll(${JSON.stringify(scope)})].find((b) => ${pattern}.test(b.textContent.trim()) && !b.disabled && b.getClientRects().length > 0) ?? null`;

const began = Date.now();

// The places on the display the current window's page may have: its size's windows.
async function pageAreas() {
  const [width, height] = await session.execute('return [innerWidth, innerHeight]');
  return desktop.windowAreas({ width, height });
}

// Where the page (its picture `page`) is in the display's picture `display`.
const pageIn = (page, display, areas) => placeOf(Picture.read(page), Picture.read(display), areas);

// A screenshot of the current page and one of the whole display, each checked for what the
// window shows (`window`: assertWorkstation, assertCandles) and for the step's own marks
// (`sought`, see findMarks) at their places, so that a picture counts once the step is drawn, not
// once the window is; the time of each goes to timings.txt, which shows where a slow run spent
// its time. Answers the marks as they were found.
// `display`: what the display shows in the window's area when another window covers it (the
// page's marks are then looked for in the page's picture only).
// `changed`: [earlier step, mark of `sought`]: marks whose box must look different from the
// picture of the earlier step (a clock a step moves, a button a step turns).
async function shots(name, window, sought = [], { display = null, changed = [] } = {}) {
  const page = join(artefacts, `${name}.png`);
  const marks = await untilMarksShown(session, () => session.screenshot(page), page, sought, (found) => {
    const picture = assertMarks(page, found, undefined, window(page));
    for (const [earlier, mark] of changed) {
      assertChangedFrom(page, picture, join(artefacts, `${earlier}.png`), found[sought.indexOf(mark)]);
    }
  });
  // Where the checks looked, for whoever reads the pictures.
  writeFileSync(join(artefacts, `${name}-marks.json`), JSON.stringify(marks, null, 1));
  const displayFile = join(artefacts, `${name}-display.png`);
  const areas = await pageAreas();
  await untilMarksShown(session, () => desktop.screenshot(displayFile), displayFile, sought, (found) => {
    if (display) return display(displayFile);
    const area = pageIn(page, displayFile, areas);
    assertMarks(displayFile, found, area, window(displayFile, area));
  });
  appendFileSync(join(artefacts, 'timings.txt'), `${((Date.now() - began) / 1000).toFixed(1).padStart(7)} s  ${name}\n`);
  return marks;
}

const HEADER_TITLE = { name: 'the screen\'s title', css: '[data-testid=ws-header-title]' };
const CLOCK = { name: 'the chart clock', css: '[data-testid=chart-clock]' };
// A thin outline icon: few pixels in its colour.
const PLAY = { name: 'the play button', css: '[data-testid=chart-play]', minInk: 5 };
// The Launchpad's header card without a session: the symbol and the archive's chip.
const HEADER_CARD = [
  { name: 'the symbol', css: '#lp-mode-standby [data-testid=lp-symbol]' },
  { name: 'the archive chip', css: '#lp-mode-standby [data-testid=lp-archive-chip] > *', minInk: 6 },
];
const inspector = (label) => [
  { name: 'the checkpoint inspector', css: '[data-testid=cp-inspector]', fill: true, minInk: 0 },
  { name: 'the inspected checkpoint', css: `button[aria-label=${JSON.stringify(label)}]` },
];

async function nav(key, title) {
  await session.click(`#nav-btn-${key}`);
  await session.until(
    `return document.querySelector('[data-testid=ws-header-title]')?.textContent === ${JSON.stringify(title)}`,
    `the ${title} screen`,
  );
}

async function connectedMain(ms = 60000) {
  const main = await session.windowLabelled('main', ms);
  await session.until(
    "return document.querySelector('[data-testid=connection-state]')?.dataset.state === 'connected'",
    'the bridge connection',
    ms,
  );
  return main;
}

// The chart window's engine clock once it has moved past `after`.
const clockAfter = (after, what) =>
  eventually(async () => {
    const s = await engineState();
    return s.sim_time_msc > after ? s.sim_time_msc : null;
  }, what, 60000);

async function chooseStep(label) {
  await session.click('button[title="Step size / timeframe"]');
  await session.clickBy(`return [...document.querySelectorAll('[role=option]')].find((o) => o.textContent === ${JSON.stringify(label)}) ?? null`, `the ${label} step`);
  await session.until(`return document.querySelector('button[title="Step size / timeframe"]')?.textContent === ${JSON.stringify(`Step ${label}`)}`, `step ${label}`);
}

// The engine's answer to a step or rewind has landed once the clock differs from `from`.
async function stepAndWait(label, from) {
  await session.click(`button[aria-label="${label}"]`);
  return eventually(async () => {
    const s = await engineState();
    return s.sim_time_msc !== from && !playingNow(s) ? s : null;
  }, `the ${label.toLowerCase()} to land`);
}

async function endChartSession(main) {
  await session.switchTo(main);
  await nav('launchpad', 'Launchpad');
  await session.click('#lp-end-chart-session-btn');
  await session.until("return !!document.querySelector('#confirm-modal-ok-btn')", 'the confirmation');
  await session.click('#confirm-modal-ok-btn');
  await session.until("return !!document.querySelector('[data-testid=lp-mode-standby]')", 'standby', 60000);
  await chartClosed();
  await session.switchTo(main);
}

function chartClosed() {
  return eventually(async () => {
    for (const handle of await session.windowHandles()) {
      await session.switchTo(handle);
      const url = await session.url().catch(() => '');
      if (new URL(url || 'about:blank').searchParams.get('window') === 'chart') return false;
    }
    return true;
  }, 'the chart window to close');
}

async function startCompanion() {
  const { launcher } = writeLauncher();
  session = await WebDriverSession.start(desktop.driverUrl, launcher);
  return connectedMain();
}

// Quits through the tray icon's menu; resolves with the program's exit status.
async function quitFromTray() {
  const n = start;
  await eventually(async () => (await tray.menu()).includes('Quit'), 'the tray menu');
  assert.deepEqual(await tray.menu(), ['Open Workstation', 'Quit']);
  assert.equal(await tray.click('Quit'), true);
  const code = await eventually(async () => exitStatus(n), 'the program to end', 60000);
  await session.end();
  session = null;
  return code;
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'velmora-acceptance-'));
  rmSync(artefacts, { recursive: true, force: true });
  mkdirSync(join(artefacts, 'recording'), { recursive: true });
  for (const sub of ['run', 'data', 'cache', 'bin']) mkdirSync(join(dir, sub), { recursive: true, mode: 0o700 });
  workspace = join(dir, 'MetaQuotes/Terminal/Common/Files');
  mkdirSync(workspace, { recursive: true });
  // The "default browser": remembers each file it was asked to open.
  writeFileSync(join(dir, 'bin/xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${join(dir, 'opened.txt')}'\n`);
  chmodSync(join(dir, 'bin/xdg-open'), 0o755);

  server = await ArchiveServer.start(join(dir, 'server'));
  served = server.addArchive(writerPath, SYMBOL, FIRST_DAY, DAYS, 20000);
  server.publishCalendar({ from: '2023-09-01', days: 240 });

  desktop = await Desktop.start(dir);
  tray = await TrayHost.start(trayHostPath, desktop.env());
});

after(async () => {
  await animation;
  await session?.end();
  // Ended with its session, the program still needs a moment to go before its folder can.
  if (start > 0) await eventually(async () => exitStatus(start) !== null, 'the program to end', 30000).catch(() => {});
  tray?.stop();
  desktop?.stop();
  server?.stop();
  if (dir) {
    // The program's own error output of each start goes with the artefacts.
    for (const log of readdirSync(dir).filter((f) => /^companion-\d+\.log$/.test(f))) {
      writeFileSync(join(artefacts, log), readFileSync(join(dir, log)));
    }
    rmSync(dir, { recursive: true, force: true });
  }
});

test('first start: the Workstation opens maximised; the Data Center installs an archive and the calendar', async () => {
  await startCompanion();
  const rect = await session.windowRect();
  assert.ok(rect.width >= 1500 && rect.height >= 900, `not maximised: ${JSON.stringify(rect)}`);
  await shots('1-first-start', assertWorkstation, [HEADER_TITLE]);

  await nav('download', 'Data Center');
  const row = `[data-testid=archive-catalog-table-body] tr[data-symbol=${SYMBOL}]`;
  await session.until(`return !!document.querySelector('${row}')`, 'the catalogue row', 60000);
  assert.equal(await text(`${row} td:nth-child(2)`), 'Not Downloaded');
  assert.match(await session.execute('return document.body.textContent'), /Economic calendar/);
  await shots('1-data-center', assertWorkstation, [HEADER_TITLE, { name: 'the archive\'s status', css: `${row} td:nth-child(2)` }]);

  await session.clickBy(buttonByText(`${row} button`, '/^Download$/'), 'the Download button');
  await session.until("return !!document.querySelector('[data-testid=zelk-modal-download-btn]') && !document.querySelector('[data-testid=zelk-modal-download-btn]').disabled", 'the download plan', 60000);
  await session.click('[data-testid=zelk-modal-download-btn]');
  const done = await session.until(
    `const t = document.querySelector('[data-testid=archive-progress-${SYMBOL}]')?.textContent ?? ''; return t.startsWith('Installed') ? t : null`,
    'the download to finish',
    120000,
  );
  assert.equal(done, `Installed. Data through ${served.entry.last_day}`);
  assert.ok(readFileSync(join(workspace, `sim_ticks_${SYMBOL}.zelk`)).equals(served.bytes), 'the installed file differs from the served one');

  await session.clickBy(buttonByText('button', '/^Update calendar$/'), 'the Update calendar button');
  const status = await session.until("return document.querySelector('[data-testid=dl-calendar-status]')?.textContent || document.querySelector('[data-testid=dl-calendar-error]')?.textContent", 'the calendar update', 120000);
  assert.equal(await text('[data-testid=dl-calendar-error]'), null, status);
  // The program's own daily sync runs 20 s after the start; on a slow machine it may have
  // installed the calendar before the button was pressed.
  assert.ok(['Calendar updated.', 'Calendar is already up to date.'].includes(status), status);
  // The panel's badge shows the installed calendar's days.
  const badge = await session.until(
    "const h = [...document.querySelectorAll('h2')].find((e) => e.textContent === 'Economic calendar'); const t = h?.nextElementSibling?.textContent ?? ''; return /^\\d{4}-\\d{2}-\\d{2} - \\d{4}-\\d{2}-\\d{2}$/.test(t) ? t : null",
    'the calendar badge');
  const day = (ms) => new Date(ms).toISOString().slice(0, 10);
  assert.equal(badge, `${day(server.calendar.first_time_msc)} - ${day(server.calendar.last_time_msc)}`);
  assert.ok(existsSync(join(workspace, 'calendar_events.json')), `no calendar store in ${readdirSync(workspace)}`);
  await shots('1-data-center-done', assertWorkstation, [
    { name: 'the installed archive', css: `[data-testid=archive-progress-${SYMBOL}]` },
    { name: 'the calendar\'s status', css: '[data-testid=dl-calendar-status]' },
  ]);

  // The server saw the catalogue, the archive and the calendar, each with the credential.
  const log = server.accessLog();
  for (const path of ['/manifest.json', `/sim_ticks_${SYMBOL}.zelk`, '/calendar-manifest.json', '/calendar_master.json.gz']) {
    assert.match(log, new RegExp(`"GET ${path.replace('.', '\\.')} HTTP/1\\.1" 20[06]`), `${path} in ${log}`);
  }
  assert.doesNotMatch(log, /" 401 /);
});

test('chart mode: play, buy with stop and target, drag the stop, rewind a day, step, pause, end; report and CSV', async () => {
  const main = await session.windowLabelled('main');
  await nav('launchpad', 'Launchpad');
  await session.until(`return !!document.querySelector('[data-testid=lp-archive-row-${SYMBOL}]')`, 'the archive row', 30000);
  await session.click(`[data-testid=lp-archive-row-${SYMBOL}] td`);
  await session.until("return document.querySelector('[data-testid=lp-archive-chip]')?.textContent === 'Archive ready'", 'the archive to be ready');
  // The session starts on the archive's third day, the two before it loaded as history.
  for (let i = 0; i < 2; i++) await session.type('#lp-start-date', '\uE013');
  await session.until(`return document.querySelector('#lp-start-date')?.value === '${START_DAY}'`, 'the start date');
  await session.clear('#lp-lookback-days');
  await session.type('#lp-lookback-days', '2\uE007');
  // The replay's top speed is a Launchpad setting (60× at first); the deck's speed steps have
  // no 100×, so the session plays at the next step up, 120×.
  for (let i = 0; i < 10 && (await text('[data-testid=lp-max-speed-val]')) !== `${SPEED}x`; i++) {
    await session.click('button[aria-label="Increase max replay speed"]');
    await sleep(100);
  }
  assert.equal(await text('[data-testid=lp-max-speed-val]'), `${SPEED}x`);
  await session.click('#lp-launch-chart-btn');
  await session.until("return !!document.querySelector('[data-testid=lp-mode-active]')", 'the running session', 60000);

  await session.windowLabelled('chart', 60000);
  // The chart opens at the window host's default size; a trader maximises it.
  await session.cmd('POST', '/window/maximize', {});
  let stopRecording = async () => 0;
  try {
    await session.until("return Number(document.querySelector('[data-testid=chart-loaded-count]')?.textContent) > 0", 'candles on the chart', 60000);
    await shots('2-chart-open', assertCandles, [CLOCK, PLAY]);
    // The recording starts with the chart drawn, and each frame is checked in the chart
    // window's area (the window manager's frames alone are a display of many colours).
    shared.chartArea = pageIn(join(artefacts, '2-chart-open.png'), join(artefacts, '2-chart-open-display.png'), await pageAreas());
    stopRecording = desktop.record(join(artefacts, 'recording'));
    // Hourly bars over the loaded history: the stop and the target lie inside the price scale.
    await session.click('[data-testid=chart-tf-H1]');
    await session.until("return document.querySelector('[data-testid=chart-tf-H1]')?.getAttribute('aria-pressed') === 'true'", 'the hourly chart');

    // Top speed and play: the engine runs at that speed and its clock moves.
    for (let i = 0; i < 20 && (await text('[data-testid=chart-speed]')) !== `${SPEED}X`; i++) {
      await session.click('button[aria-label="Faster"]');
      await sleep(100);
    }
    assert.equal(await text('[data-testid=chart-speed]'), `${SPEED}X`);
    const startState = await engineState();
    await session.click('[data-testid=chart-play]');
    await session.until("return document.querySelector('[data-testid=chart-play]')?.dataset.playing === '1'", 'playing');
    await clockAfter(startState.sim_time_msc + 60_000, 'the clock to run');
    const playing = await engineState();
    assert.equal(playing.speed_multiplier, SPEED);
    assert.ok(playingNow(playing), `playback state ${playing.playback_state}`);
    await shots('2-playing', assertCandles, [CLOCK, PLAY, { name: 'the speed', css: '[data-testid=chart-speed]' }], { changed: [['2-chart-open', PLAY]] });

    // A market buy with a 50-point stop and a 100-point target, set on the Trades panel.
    await session.clickBy(buttonByText('.chart-deck-bar button', '/^Trades/'), 'the Trades button');
    for (const [label, value] of [['Auto SL', '50'], ['Auto TP', '100']]) {
      await session.clear(`input[aria-label="${label}"]`);
      await session.type(`input[aria-label="${label}"]`, value);
      // A cleared number field reads 0, so the typed digits may follow a leading zero.
      await session.until(`return Number(document.querySelector('input[aria-label="${label}"]').value) === ${value}`, label);
    }
    await session.click('button.chart-buy');
    const bought = await eventually(async () => {
      const s = await engineState();
      return s.positions.length === 1 && !playingNow(s) ? s : null;
    }, 'the position');
    const position = bought.positions[0];
    const point = 10 ** -bought.digits;
    assert.equal(position.pos_type, 0);
    assert.ok(Math.abs(position.open_price - position.sl - 50 * point) < point / 2, JSON.stringify(position));
    assert.ok(Math.abs(position.tp - position.open_price - 100 * point) < point / 2, JSON.stringify(position));
    shared.ticket = position.ticket;
    shared.buyTime = bought.sim_time_msc;
    // The stop's and the target's pills at their levels, drawn in their borders' colours, and the
    // position's row.
    const pill = `[data-testid="pill-sl-${position.ticket}"]`;
    const stopPill = { name: 'the stop pill', css: pill, ink: 'borderTopColor', minInk: 40 };
    const [stopBefore] = await shots('2-bought', assertCandles, [
      stopPill,
      { name: 'the target pill', css: `[data-testid="pill-tp-${position.ticket}"]`, ink: 'borderTopColor', minInk: 40 },
      { name: 'the position row', css: '[data-testid=positions-table] [data-position-row] span' },
    ]);

    // The stop's pill dragged 40 px down: the engine takes the lower stop.
    const box = await session.execute(`const r = document.querySelector('${pill}').getBoundingClientRect(); return { x: r.x, y: r.y, h: r.height }`);
    const x = Math.round(box.x + 6);
    const y = Math.round(box.y + box.h / 2);
    await session.perform([{
      type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
      actions: [
        { type: 'pointerMove', x, y, origin: 'viewport', duration: 0 },
        { type: 'pointerDown', button: 0 },
        ...Array.from({ length: 8 }, (_, i) => ({ type: 'pointerMove', x, y: y + (i + 1) * 5, origin: 'viewport', duration: 30 })),
        { type: 'pointerUp', button: 0 },
      ],
    }]);
    const dragged = await eventually(async () => {
      const s = await engineState();
      const p = s.positions.find((q) => q.ticket === position.ticket);
      return p && p.sl < position.sl - point / 2 && (s.pointer_legs ?? []).length === 0 ? s : null;
    }, 'the dragged stop');
    shared.sl = dragged.positions[0].sl;
    // The page places the pill at the new level's height, 40 px under the old one as the drag
    // went, with the drag's preview gone; the picture shows the pill there, none at the old
    // height and no preview over the new one.
    const centre = (r) => r.y + r.height / 2;
    const moved = await session.until(
      `const r = document.querySelector('${pill}')?.getBoundingClientRect();
       return r && !document.querySelector('[data-testid=level-preview-pill]') && Math.abs(r.y + r.height / 2 - ${centre(stopBefore.rect)}) > 20 ? r.y + r.height / 2 : null`,
      'the stop pill at its new level');
    assert.ok(Math.abs(moved - centre(stopBefore.rect) - 40) <= 12, `the stop pill moved from ${centre(stopBefore.rect)} to ${moved}, not 40 px down`);
    const [stopAfter] = await findMarks(session, [stopPill]);
    await shots('2-stop-dragged', assertCandles, [
      stopAfter,
      { ...stopBefore, name: 'the stop pill at its old level', absent: true },
      { ...stopAfter, name: 'the drag preview', ink: '#ff7043', minInk: 40, absent: true },
    ]);

    // A day on (and a minute into it), then one day back: the rewind lands on that day's start,
    // after the buy, with the position as it was.
    await chooseStep('1D');
    const dayOn = await stepAndWait('Step forward', dragged.sim_time_msc);
    assert.ok(dayOn.sim_time_msc > dragged.sim_time_msc);
    await chooseStep('1m');
    const minuteOn = await stepAndWait('Step forward', dayOn.sim_time_msc);
    await chooseStep('1D');
    const rewound = await stepAndWait('Step backward', minuteOn.sim_time_msc);
    assert.ok(rewound.sim_time_msc < minuteOn.sim_time_msc, 'the rewind went back');
    assert.ok(minuteOn.sim_time_msc - rewound.sim_time_msc <= DAY_MS, 'no more than a day back');
    assert.ok(rewound.sim_time_msc > shared.buyTime, 'the rewind stays after the buy');
    await shots('2-rewound', assertCandles, [CLOCK], { changed: [['2-stop-dragged', CLOCK]] });

    // A step, then play and pause.
    await chooseStep('1m');
    const stepped = await stepAndWait('Step forward', rewound.sim_time_msc);
    assert.ok(stepped.sim_time_msc > rewound.sim_time_msc);
    await session.click('[data-testid=chart-play]');
    await clockAfter(stepped.sim_time_msc, 'the clock to run again');
    await session.click('[data-testid=chart-play]');
    await session.until("return document.querySelector('[data-testid=chart-play]')?.dataset.playing === '0'", 'paused');
    const paused = await eventually(async () => {
      const s = await engineState();
      return pausedNow(s) ? s : null;
    }, 'the engine to pause');

    // What the page shows agrees with the engine's state.
    await eventually(async () => {
      const s = await engineState();
      const shown = await session.execute(`
        const rows = [...document.querySelectorAll('[data-testid=positions-table] tbody tr[data-position-row]')];
        return {
          equity: document.querySelector('[data-testid=chart-deck-equity]')?.textContent,
          badge: [...document.querySelectorAll('.chart-deck-bar button')].find((b) => /^Trades/.test(b.textContent))?.querySelector('.chart-badge')?.textContent,
          rows: rows.map((r) => ({ ticket: r.dataset.positionRow, cells: [...r.querySelectorAll('td')].map((c) => c.textContent) })),
          verdict: !!document.querySelector('[data-testid^=verdict]'),
          clock: document.querySelector('[data-testid=chart-clock]')?.textContent,
        };`);
      const at = new Date(s.sim_time_msc).toISOString();
      assert.equal(shown.clock, `${at.slice(11, 19)}${at.slice(0, 10)}`);
      assert.equal(shown.equity, `$${s.account.equity.toFixed(2)}`);
      assert.equal(Number(shown.badge), s.positions.length + (s.pending_orders ?? []).length);
      assert.deepEqual(shown.rows.map((r) => Number(r.ticket)), s.positions.map((p) => p.ticket));
      for (const [i, p] of s.positions.entries()) {
        assert.equal(shown.rows[i].cells[2], p.open_price.toFixed(s.digits));
        assert.equal(shown.rows[i].cells[3], p.sl.toFixed(s.digits));
        assert.equal(shown.rows[i].cells[4], p.tp.toFixed(s.digits));
      }
      // No challenge in this session: the engine has none and the page shows no verdict.
      assert.equal(s.challenge ?? null, null);
      assert.equal(shown.verdict, false);
      return true;
    }, 'the page to agree with the engine', 20000);
    shared.pausedAt = paused.sim_time_msc;
    await shots('2-paused', assertCandles, [CLOCK, PLAY], { changed: [['2-playing', PLAY], ['2-rewound', CLOCK]] });

    // The Workstation's session tiles show the same engine state.
    const chartWindow = await session.windowLabelled('chart');
    await session.switchTo(main);
    await eventually(async () => {
      const s = await engineState();
      const tiles = await session.execute("return [...document.querySelectorAll('[data-testid=lp-monitor-tiles] > *')].map((t) => t.textContent)");
      const money = (v) => `$${v.toFixed(2)}`;
      assert.deepEqual(tiles, [
        `Symbol${SYMBOL}`, `Replay time${new Date(s.sim_time_msc).toISOString().slice(11, 19)}`,
        `Balance${money(s.account.balance)}`, `Equity${money(s.account.equity)}`,
        `Floating P/L${s.account.floating_pnl >= 0 ? '+' : '-'}$${Math.abs(s.account.floating_pnl ?? 0).toFixed(2)}`,
        `Open positions${s.positions.length}`,
      ]);
      return true;
    }, 'the Workstation to agree with the engine', 20000);
    // The maximised chart window stays in front of the Workstation on the display.
    await shots('2-paused-workstation', assertWorkstation, [
      { name: 'the symbol tile', css: '[data-testid=lp-monitor-tiles] > :first-child', fill: true, minInk: 0 },
      { name: 'the End session button', css: '#lp-end-chart-session-btn', fill: true, solid: true },
    ], { display: (file) => assertCandles(file, shared.chartArea) });
    await session.switchTo(chartWindow);

    // Everything closed, so the checkpoint holds the buy's closing deal.
    if ((await engineState()).positions.length > 0) {
      await session.clickBy(buttonByText('.chart-deck-bar button', '/^Close all$/'), 'Close all');
    }
    const closed = await eventually(async () => {
      const s = await engineState();
      return s.positions.length === 0 && s.deals.some((d) => d.position_ticket === position.ticket) ? s : null;
    }, 'the closed position');
    shared.deals = closed.deals;
    shared.endClock = closed.sim_time_msc;
    shared.balance = closed.account.balance;
  } finally {
    const frames = await stopRecording();
    shared.frames = frames;
  }
  // Ended from the chart's own toolbar: the dialog concludes the session and closes the window.
  await session.click('button.chart-end-session');
  await session.clickBy(buttonByText('[role=dialog] button', '/^End session$/'), 'the dialog\'s End session');
  await chartClosed();
  await session.switchTo(main);
  await session.until("return !!document.querySelector('[data-testid=lp-mode-standby]')", 'standby', 60000);
  await shots('2-ended', assertWorkstation, HEADER_CARD);
  assert.ok(shared.frames >= 5, `only ${shared.frames} frames recorded`);
  // Every frame, taken while the session ran, shows the chart window drawn, its trading bar with
  // the BUY button (the chart itself may be reloading for a moment after a day's step), and the
  // last one its candles; each is looked at in the chart window's area only, as the window
  // manager's frame alone is a picture of many colours.
  const frames = readdirSync(join(artefacts, 'recording')).filter((f) => /^frame-\d+\.png$/.test(f)).sort();
  for (const frame of frames) assertDeck(join(artefacts, 'recording', frame), shared.chartArea);
  assertCandles(join(artefacts, 'recording', frames.at(-1)), shared.chartArea);
  // The frames are the recording; the animation beside them is made while the next steps run
  // (a failure only leaves it out).
  animation = new Promise((resolveAnimation) => {
    execFile('convert', ['-delay', '100', '-loop', '0', '-sample', '50%', join(artefacts, 'recording/frame-*.png'),
      join(artefacts, 'chart-session.gif')], { timeout: 180000 }, () => resolveAnimation());
  });

  // The checkpoint of the ended session is listed; its report and trades come out.
  await nav('checkpoints', 'Checkpoints');
  const inspect = `return [...document.querySelectorAll('button[aria-label^="Inspect "]')].find((b) => b.getAttribute('aria-label').endsWith('(${SYMBOL})')) ?? null`;
  await session.clickBy(inspect, 'the checkpoint in the list', 60000);
  await session.until("return !!document.querySelector('[data-testid=cp-inspector]')", 'the inspector');
  shared.checkpointLabel = await session.execute(`${inspect.replace('return ', 'const b = ')}; return b.getAttribute('aria-label')`);
  await shots('2-checkpoints', assertWorkstation, inspector(shared.checkpointLabel));

  await session.clickBy(buttonByText('button[aria-haspopup=menu]', '/Report/'), 'the Report button');
  await session.clickBy(buttonByText('[role=menuitem]', '/Open full report/'), 'Open full report');
  const opened = await eventually(async () => existsSync(join(dir, 'opened.txt')) && readFileSync(join(dir, 'opened.txt'), 'utf8').trim(), 'the report to be opened');
  const report = readFileSync(opened.split('\n')[0], 'utf8');
  assert.match(report, /<title>Velmora checkpoint report - /);
  assert.match(report, new RegExp(SYMBOL));
  // The buy's closing deal is a row of the report's trades.
  const closing = shared.deals.find((d) => d.position_ticket === shared.ticket);
  assert.match(report, new RegExp(`<tr><td class="mono">${closing.ticket}<`));
  writeFileSync(join(artefacts, '2-report.html'), report);

  // The CSV goes through the save dialog: its proposed name in the reports folder is taken.
  const before = execFileSync('xdotool', ['getactivewindow'], { env: { ...process.env, ...desktop.env() }, encoding: 'utf8' }).trim();
  await session.clickBy(buttonByText('button[aria-haspopup=menu]', '/Report/'), 'the Report button');
  await session.clickBy(buttonByText('[role=menuitem]', '/Export trades as CSV/'), 'Export trades as CSV');
  await eventually(async () => {
    const active = execFileSync('xdotool', ['getactivewindow'], { env: { ...process.env, ...desktop.env() }, encoding: 'utf8' }).trim();
    return active !== before;
  }, 'the save dialog');
  await sleep(500);
  const dialogShot = join(artefacts, '2-save-dialog-display.png');
  desktop.screenshot(dialogShot);
  const dialog = Object.fromEntries(
    execFileSync('xdotool', ['getactivewindow', 'getwindowgeometry', '--shell'], { env: { ...process.env, ...desktop.env() }, encoding: 'utf8' })
      .trim()
      .split('\n')
      .map((line) => line.split('=')),
  );
  assertDrawn(dialogShot, { x: Number(dialog.X), y: Number(dialog.Y), width: Number(dialog.WIDTH), height: Number(dialog.HEIGHT) });
  execFileSync('xdotool', ['key', '--clearmodifiers', 'Return'], { env: { ...process.env, ...desktop.env() } });
  const toast = await session.until("return [...document.querySelectorAll('[data-testid=toast]')].map((t) => t.textContent).find((t) => /Trades exported to /.test(t))", 'the export toast', 30000);
  const csvPath = toast.match(/Trades exported to (\S+\.csv)/)?.[1];
  assert.ok(csvPath && existsSync(csvPath), toast);
  const csv = readFileSync(csvPath, 'utf8');
  writeFileSync(join(artefacts, '2-trades.csv'), csv);
  const lines = csv.trim().split(/\r?\n/);
  assert.ok(lines.length >= 2, csv);
  const header = lines[0].replace(/^\uFEFF/, '').split(',');
  const rows = lines.slice(1).map((l) => Object.fromEntries(l.split(',').map((v, i) => [header[i], v])));
  const row = rows.find((r) => r.ticket === String(closing.ticket));
  assert.ok(row, `the buy's deal ${closing.ticket} in ${csv}`);
  assert.deepEqual([row.position_ticket, row.symbol, row.side], [String(shared.ticket), SYMBOL, 'buy']);
  assert.equal(Number(row.open_price), closing.open_price);
  assert.equal(Number(row.close_price), closing.close_price);
});

test('resume: the chart-mode checkpoint continues at its clock', async () => {
  const main = await session.windowLabelled('main');
  await nav('checkpoints', 'Checkpoints');
  const inspect = `return [...document.querySelectorAll('button[aria-label^="Inspect "]')].find((b) => b.getAttribute('aria-label') === ${JSON.stringify(shared.checkpointLabel)}) ?? null`;
  await session.clickBy(inspect, 'the checkpoint');
  await session.clickBy(buttonByText('[data-testid=cp-inspector] button', '/^Stage for resume$/'), 'Stage for resume');
  await session.until("return [...document.querySelectorAll('[data-testid=cp-list] *')].some((e) => e.textContent === 'Staged')", 'the staged badge');
  await nav('launchpad', 'Launchpad');
  await session.until("return /Resume mode/.test(document.body.textContent)", 'resume mode');
  await shots('4-staged', assertWorkstation, [{ name: 'the resume line', css: '[data-testid=lp-resume-line]' }]);
  await session.until("return !document.querySelector('#lp-launch-chart-btn')?.disabled", 'the launch button');
  await session.click('#lp-launch-chart-btn');
  await session.until("return !!document.querySelector('[data-testid=lp-mode-active]')", 'the resumed session', 60000);

  await session.windowLabelled('chart', 60000);
  await session.until("return Number(document.querySelector('[data-testid=chart-loaded-count]')?.textContent) > 0", 'candles', 60000);
  const resumed = await engineState();
  assert.equal(resumed.sim_time_msc, shared.endClock, 'the engine resumes at the saved clock');
  assert.equal(resumed.account.balance, shared.balance);
  assert.equal(resumed.positions.length, 0);
  const shownClock = await text('[data-testid=chart-clock]');
  const saved = new Date(shared.endClock).toISOString();
  assert.ok(shownClock.includes(saved.slice(11, 16)), `${shownClock} shows ${saved}`);
  await shots('4-resumed', assertCandles, [CLOCK]);

  await session.click('[data-testid=chart-play]');
  await clockAfter(shared.endClock, 'the resumed clock to run');
  await session.click('[data-testid=chart-play]');
  await shots('4-played', assertCandles, [CLOCK], { changed: [['4-resumed', CLOCK]] });
  await endChartSession(main);
});

test('quit from the tray; a second start finds everything in place', async () => {
  assert.equal(await tray.property('Title'), 'Velmora Workstation');
  assert.equal(await quitFromTray(), '0');
  assert.match(trace(), / process_exit reason=main_close\n$/);
  // The icon went passive on the way out.
  assert.deepEqual(await tray.statuses(), ['Passive']);
  const quitShot = join(artefacts, '5-after-quit-display.png');
  desktop.screenshot(quitShot);
  // No window of the program is left on the display: nothing in the navigation's accent colour.
  assert.ok(Picture.read(quitShot).find(COLOURS.accent, null, 12).count < 30, `${quitShot} still shows the Workstation`);
  // Nothing is left held or half-written: the instance lock and the checkpoint folder's lock
  // are free, and no temporary or partial file remains in the workspace.
  for (const lock of [join(dir, 'run/ZelkSimulatorCompanionMutex'), ...findFiles(workspace, (f) => f.endsWith('.checkpoints.lock'))]) {
    execFileSync('flock', ['--nonblock', lock, 'true']);
  }
  assert.deepEqual(findFiles(workspace, (f) => /\.(tmp|part)$/.test(f)), []);

  await startCompanion();
  await shots('5-second-start', assertWorkstation, [HEADER_TITLE]);
  await nav('download', 'Data Center');
  const row = `[data-testid=archive-catalog-table-body] tr[data-symbol=${SYMBOL}]`;
  await session.until(`return (document.querySelector('${row} td:nth-child(2)')?.textContent ?? 'Not Downloaded') !== 'Not Downloaded'`, 'the installed archive', 60000);
  assert.ok(readFileSync(join(workspace, `sim_ticks_${SYMBOL}.zelk`)).equals(served.bytes));
  await nav('checkpoints', 'Checkpoints');
  const inspect = `return [...document.querySelectorAll('button[aria-label^="Inspect "]')].find((b) => b.getAttribute('aria-label') === ${JSON.stringify(shared.checkpointLabel)}) ?? null`;
  await session.clickBy(inspect, 'the checkpoint after the restart', 60000);
  await session.until("return [...document.querySelectorAll('[data-testid=cp-inspector] button')].some((b) => /Stage for resume/.test(b.textContent) && !b.disabled)", 'a valid checkpoint');
  await shots('5-checkpoints', assertWorkstation, inspector(shared.checkpointLabel));
  // The kept archive still opens for a launch.
  await nav('launchpad', 'Launchpad');
  await session.until(`return !!document.querySelector('[data-testid=lp-archive-row-${SYMBOL}]')`, 'the archive row', 30000);
  await session.click(`[data-testid=lp-archive-row-${SYMBOL}] td`);
  await session.until("return document.querySelector('[data-testid=lp-archive-chip]')?.textContent === 'Archive ready'", 'the archive to be ready');
  assert.equal(await quitFromTray(), '0');
  assert.match(trace(), / process_exit reason=main_close\n$/);
  assert.deepEqual(await tray.statuses(), ['Passive', 'Passive']);
});
