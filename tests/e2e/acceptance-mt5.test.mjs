// A trader's MT5-mode session on a real (virtual) desktop: `companion` with the GTK back end
// under Xvfb and openbox, its WebKitGTK pages driven through WebKitWebDriver, and the terminal
// client tool playing the Expert Advisor: the Linux build over the Unix socket, or, with
// VELMORA_E2E_TERMINAL=wine (as scripts/test runs it), the Windows build with velmora_ipc.dll
// under wine64 over loopback TCP, as a real terminal under Wine. Launched from the Workstation's Launchpad; the
// Helmdeck follows the terminal's window into the foreground and gives way to another program;
// an order placed and closed from the deck reaches the terminal as positions, staging and deals;
// ending the session sends the terminal its STOP. Screenshots of every step (the pages' own and
// the whole display's) go to the artefacts' "acceptance" folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { Desktop } from './support/desktop.mjs';
import {
  assertDeck, assertDrawn, assertMarks, assertWorkstation, placeOf, untilMarksShown, untilShown, Picture, COLOURS,
} from './support/desktop-picture.mjs';
import { WebDriverSession } from './support/webdriver.mjs';
import { Terminal } from './support/terminal.mjs';

const root = resolve(import.meta.dirname, '../..');
const companionPath = process.env.COMPANION_EXE ?? join(root, 'build/dev/src/companion');
const buildDir = join(companionPath, '../../');
const writerPath = process.env.ARCHIVE_WRITER_EXE ?? join(buildDir, 'tools/archive_writer/archive_writer');
const terminalPath = process.env.TERMINAL_CLIENT_EXE ?? join(buildDir, 'tools/terminal_client/terminal_client');
const standinPath = process.env.STANDIN_WINDOW_EXE ?? join(buildDir, 'tests/helmdeck/helmdeck_standin_window');
const artefacts = join(process.env.E2E_ARTIFACTS_DIR ?? join(root, 'build/dev/e2e-artifacts'), 'acceptance');

const terminalKind = process.env.VELMORA_E2E_TERMINAL ?? 'linux';

const SESSION = 4242;
const DECK_TITLE = 'Velmora Helmdeck';

let dir;
let desktop;
let session;
let terminal;
const standins = [];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function eventually(check, what, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// A stand-in for another program's top-level window, started through a link named `program`
// (its argv[0]) with the window class `windowClass`; resolves with its X window id.
function standIn(program, windowClass, title) {
  const linkDir = join(dir, 'standins', program);
  mkdirSync(linkDir, { recursive: true });
  const link = join(linkDir, program);
  if (!existsSync(link)) symlinkSync(standinPath, link);
  const child = spawn(link, [windowClass, title], { env: { ...process.env, ...desktop.env() }, stdio: ['ignore', 'ignore', 'inherit', 'pipe'] });
  standins.push(child);
  return new Promise((resolveId, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`the ${program} stand-in did not start`)), 15000);
    child.stdio[3].setEncoding('utf8');
    child.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolveId(text.trim());
      }
    });
  });
}

const x = (cmd, ...args) =>
  execFileSync(cmd, args, { env: { ...process.env, ...desktop.env() }, encoding: 'utf8', timeout: 20000 }).trim();

function activeWindow() {
  const out = x('xprop', '-root', '_NET_ACTIVE_WINDOW');
  const id = out.match(/window id # (0x[0-9a-f]+)/i)?.[1];
  return id ? Number.parseInt(id, 16) : 0;
}

// Asks the window manager to bring `id` to the front, and waits until it says so.
async function bringToFront(id) {
  x('xdotool', 'windowactivate', String(id));
  try {
    await eventually(() => activeWindow() === Number(id), `window ${id} in front`, 15000);
  } catch (e) {
    const active = activeWindow();
    throw new Error(`${e.message}; in front instead: ${active} ${active ? x('xprop', '-id', String(active), 'WM_NAME', 'WM_CLASS') : ''}`);
  }
}

// The Helmdeck's place on the display: [x, y], or null while it is not mapped (a watcher pass
// may hide it for a moment while the focus moves).
function deckPlace() {
  try {
    const id = x('xdotool', 'search', '--onlyvisible', '--name', `^${DECK_TITLE}$`).split('\n')[0];
    const out = x('xdotool', 'getwindowgeometry', id);
    const m = out.match(/Position: (-?\d+),(-?\d+)/);
    return m ? [Number(m[1]), Number(m[2])] : null;
  } catch {
    return null; // xdotool exits 1 when no window matches
  }
}
const deckAt = (place) => deckPlace()?.join() === place.join();

// Whether the Helmdeck's native window is mapped on the display.
function deckViewable() {
  try {
    return x('xdotool', 'search', '--onlyvisible', '--name', `^${DECK_TITLE}$`) !== '';
  } catch {
    return false; // xdotool exits 1 when no window matches
  }
}

// The places on the display the current window's page may have: its size's windows.
async function pageAreas() {
  const [width, height] = await session.execute('return [innerWidth, innerHeight]');
  return desktop.windowAreas({ width, height });
}

// Where the page (its picture `page`) is in the display's picture `display`.
const pageIn = (page, display, areas) => placeOf(Picture.read(page), Picture.read(display), areas);

// The current window's page and the whole display, each checked for what the window shows
// (`window`: assertWorkstation, assertDeck, assertDrawn) and for the step's own marks (`sought`,
// see findMarks) at their places: a picture counts once the step is drawn, not once the window
// is. Answers the marks as they were found.
async function shots(name, window, sought) {
  const page = join(artefacts, `mt5-${name}.png`);
  const marks = await untilMarksShown(session, () => session.screenshot(page), page, sought, (found) => {
    assertMarks(page, found, undefined, window(page));
  });
  // Where the checks looked, for whoever reads the pictures.
  writeFileSync(join(artefacts, `mt5-${name}-marks.json`), JSON.stringify(marks, null, 1));
  const display = join(artefacts, `mt5-${name}-display.png`);
  const areas = await pageAreas();
  await untilMarksShown(session, () => desktop.screenshot(display), display, sought, (found) => {
    const area = pageIn(page, display, areas);
    assertMarks(display, found, area, window(display, area));
  });
  return marks;
}

// The marks of the Launchpad's header card without a session: the symbol and the archive's chip.
const HEADER_CARD = [
  { name: 'the symbol', css: '#lp-mode-standby [data-testid=lp-symbol]' },
  { name: 'the archive chip', css: '#lp-mode-standby [data-testid=lp-archive-chip] > *', minInk: 6 },
];
// The drawer open under (or over) the deck's bar, drawn in its own background.
const DRAWER = { name: 'the drawer', css: '[data-testid=session-drawer]', fill: true, minInk: 0 };
const POSITION_ROW = { name: 'the position row', css: '[data-testid=positions-table] [data-position-row] span' };

// The collapsed deck's bar on the display, wherever the deck is.
const deckBar = () => {
  const [x, y] = deckPlace();
  return { x, y, width: 950, height: 74 };
};

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'velmora-acc-mt5-'));
  mkdirSync(artefacts, { recursive: true });
  const run = join(dir, 'run');
  mkdirSync(run, { mode: 0o700 });
  const workspace = join(dir, 'MetaQuotes/Terminal/Common/Files');
  mkdirSync(workspace, { recursive: true });
  // A synthetic EURUSD week, Monday 2024-01-08 to Friday.
  execFileSync(writerPath, ['--synthetic', '2024-01-08', '5', '20000', join(workspace, 'sim_ticks_EURUSD.zelk')]);
  desktop = await Desktop.start(dir);
  const env = {
    ...desktop.env(),
    VELMORA_HOST: 'gtk',
    VELMORA_AUTOMATION: '1',
    APPDATA: dir,
    XDG_RUNTIME_DIR: run,
    XDG_CONFIG_HOME: dir,
    HOME: dir,
  };
  const launcher = join(dir, 'companion-under-test');
  const exports = Object.entries(env)
    .map(([k, v]) => `export ${k}='${v}'`)
    .join('\n');
  writeFileSync(launcher, `#!/bin/sh\n${exports}\nexec '${companionPath}' "$@" 2>>'${join(dir, 'companion.log')}'\n`);
  chmodSync(launcher, 0o755);
  session = await WebDriverSession.start(desktop.driverUrl, launcher);
  // The terminal shares the program's runtime folder, where the link's socket and endpoint file
  // live.
  terminal = new Terminal(terminalKind, terminalPath, { ...process.env, ...env });
});

after(async () => {
  // The program's error stream, for whoever reads the artefacts.
  if (dir && existsSync(join(dir, 'companion.log'))) copyFileSync(join(dir, 'companion.log'), join(artefacts, 'mt5-companion.log'));
  if (terminal) writeFileSync(join(artefacts, `mt5-terminal-${terminalKind}.log`), terminal.lines.join('\n'));
  await session?.end();
  await terminal?.stop();
  for (const child of standins) if (child.exitCode === null) child.kill('SIGTERM');
  desktop?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('an MT5-mode session from the Launchpad to the STOP, with the Helmdeck beside the terminal', { timeout: 240000 }, async () => {
  const main = await session.windowLabelled('main');
  await session.until(
    "return document.querySelector('[data-testid=connection-state]')?.dataset.state === 'connected'",
    'the bridge connection',
  );

  // The terminal's Expert Advisor connects to the link; the Launchpad then offers the MT5 launch.
  await terminal.connect();
  terminal.send(`auto_ack status=0 session=${SESSION}`);
  await session.click('#nav-btn-launchpad');
  await session.until("return !!document.querySelector('[data-testid=lp-archive-row-EURUSD]')", 'the archive row', 30000);
  await session.click('[data-testid=lp-archive-row-EURUSD] td');
  await session.until(
    "return document.querySelector('[data-testid=lp-archive-chip]')?.textContent === 'Archive ready'",
    'the archive to be ready',
  );
  await session.until(
    "const b = document.querySelector('#lp-launch-btn'); return b && !b.disabled && b.textContent !== 'Waiting for MT5...'",
    'the MT5 launch to be offered',
    30000,
  );
  assert.equal(await session.text('[data-testid=lp-symbol]'), 'EURUSD');
  await shots('1-launchpad', assertWorkstation, [
    ...HEADER_CARD,
    { name: 'the enabled MT5 launch button', css: '#lp-launch-btn', fill: true, solid: true },
  ]);

  // Launch: the terminal receives the request with the symbol's contract, acknowledges it, and from
  // then on reports its session in its state, as the Expert Advisor does.
  await session.click('#lp-launch-btn');
  const request = await terminal.until(/^launch_request /, 'the launch request', 60000);
  assert.match(request, /symbol="EURUSD"/);
  await terminal.until(new RegExp(`^sent ack .* session=${SESSION} status=0 result=1$`), 'the acknowledgement');
  terminal.send(`state_every 250 session_id=${SESSION} playback_state=1 balance=10000 equity=10000 free_margin=10000`);
  await session.until("return !!document.querySelector('[data-testid=lp-mode-active]')", 'the running session', 60000);
  await shots('2-session-active', assertWorkstation, [
    { name: 'the End session button', css: '#lp-end-session-btn', fill: true, solid: true },
    { name: 'the symbol tile', css: '[data-testid=lp-monitor-tiles] > :first-child', fill: true, minInk: 0 },
  ]);

  // The deck: shown while the terminal is in front (or this program), hidden while another
  // program is.
  const terminalWindow = await standIn('terminal64.exe', 'terminal64.exe', 'MetaTrader 5 stand-in');
  const otherWindow = await standIn('standin-editor', 'Standin', 'Another program');
  await bringToFront(terminalWindow);
  await eventually(() => deckViewable(), 'the Helmdeck beside the terminal', 30000);
  // At the top right of the 1600-pixel screen, 12 pixels in from its edge.
  const topRight = [1600 - 950 - 12, 0];
  await eventually(() => deckAt(topRight), 'the Helmdeck at the top right', 15000);
  const withTerminal = join(artefacts, 'mt5-3-deck-with-terminal-display.png');
  await untilShown(() => desktop.screenshot(withTerminal), () => assertDeck(withTerminal, deckBar()));
  await bringToFront(otherWindow);
  await eventually(() => !deckViewable(), 'the Helmdeck to hide behind another program', 30000);
  const hidden = join(artefacts, 'mt5-4-deck-hidden-display.png');
  desktop.screenshot(hidden);
  const gone = [COLOURS.buy, COLOURS.buyDisabled].map((hex) => Picture.read(hidden).find(hex, { x: topRight[0], y: 0, width: 950, height: 74 }, 6).count);
  assert.ok(Math.max(...gone) < 400, `${hidden} still shows the deck's BUY button (${gone.join('/')} pixels)`);
  await bringToFront(terminalWindow);
  await eventually(() => deckViewable(), 'the Helmdeck back with the terminal', 30000);
  // Shown again where it was, and the terminal keeps the keyboard.
  await eventually(() => deckAt(topRight), 'the Helmdeck back at the top right', 15000);
  assert.equal(activeWindow(), Number(terminalWindow));
  await bringToFront(otherWindow);
  await eventually(() => !deckViewable(), 'the Helmdeck to hide again', 30000);
  // This program's own window in front counts as much as the terminal's (the deck, shown by
  // its own program, may then take the focus from the Workstation).
  const workstationWindow = x('xdotool', 'search', '--onlyvisible', '--name', '^Velmora Simulator MT5 — Workstation$').split('\n')[0];
  x('xdotool', 'windowactivate', workstationWindow);
  await eventually(() => deckViewable(), 'the Helmdeck with the Workstation in front', 30000);
  await bringToFront(terminalWindow);
  // It stays with the terminal in front, where it was. (While the focus moves the window manager
  // may name no active window for a moment, and a pass then hides the deck, as it must when
  // nothing is in front; the next pass brings it back. On a loaded machine that can outlast a
  // second, so the check waits for the deck rather than sampling it once.)
  await sleep(1000);
  await eventually(() => deckAt(topRight), 'the Helmdeck with the terminal in front again, at the top right', 30000);

  // An order from the deck: BUY, confirm.
  await session.windowLabelled('controller', 30000);
  await session.until(
    "return document.querySelector('[data-testid=deck-clock]')?.textContent !== '--:--:--' && !document.querySelector('[data-testid=buy-button]')?.disabled",
    'the session on the deck',
    60000,
  );
  await shots('5-deck', assertDeck, [
    { name: 'the enabled BUY button', css: '[data-testid=buy-button]', fill: true, solid: true },
    { name: 'the session clock', css: '[data-testid=deck-clock]' },
  ]);
  const beforeOrder = terminal.lines.length;
  // Sized by risk: a percent of the account at the engine's default stop, staged for a confirm.
  await session.click('button[title="Cycle sizing mode: LOTS / % RISK / $ CASH"]');
  await session.until("return document.querySelector('button[title=\"Cycle sizing mode: LOTS / % RISK / $ CASH\"]')?.textContent === '%'", 'percent sizing');
  await session.click('[data-testid=buy-button]');
  await session.until("return !!document.querySelector('[data-testid=staging-overlay][data-mode=staging]')", 'the staged order', 30000);
  assert.match(await session.text('[data-testid=overlay-title]'), /^BUY \d+\.\d\d$/);
  // The terminal draws the staged order: armed, by percent (mode 1), with its stop.
  const staged = await terminal.until(/^staging .* armed=1$/, 'the staged order at the terminal', 30000, beforeOrder);
  assert.match(staged, / type=0 mode=1 /);
  assert.ok(Number(staged.match(/ sl=([\d.]+)/)[1]) > 0, staged);
  await shots('6-staged', assertDrawn, [
    { name: 'the staged order\'s title', css: '[data-testid=overlay-title]' },
    { name: 'the staging frame', css: '[data-testid=staging-overlay]', ink: 'borderTopColor', minInk: 400 },
  ]);
  await session.click('[data-testid=overlay-confirm]');
  await session.until("return !document.querySelector('[data-testid=staging-overlay]')", 'the order to be placed', 30000);
  const opened = await terminal.until(/^position index=0 /, 'the open position at the terminal', 30000, beforeOrder);
  assert.match(opened, /type=0/); // a buy
  const ticket = opened.match(/ticket=(\d+)/)[1];
  assert.ok(terminal.matching(/^positions revision=\d+ count=1$/, beforeOrder).length > 0);

  // The position in the drawer, closed from its row.
  await session.click('[data-testid=ribbon-toggle]');
  await session.click('button[title="Trades"]');
  await session.until("return !!document.querySelector('[data-testid=positions-table] [data-position-row]')", 'the position row', 30000);
  const [, row] = await shots('7-position', assertDeck, [DRAWER, POSITION_ROW]);
  const beforeClose = terminal.lines.length;
  await session.click('[data-testid=positions-table] [data-position-row] button[title="Close this position"]');
  await session.until("return !document.querySelector('[data-testid=positions-table] [data-position-row]')", 'the position to close', 30000);
  await terminal.until(/^positions revision=\d+ count=0$/, 'no open position at the terminal', 30000, beforeClose);
  const deal = await terminal.until(new RegExp(`^deal index=\\d+ .*position=${ticket} `), 'the deal at the terminal', 30000, beforeClose);
  assert.match(deal, /symbol="EURUSD"/);
  assert.ok(terminal.matching(new RegExp(`^deals session=${SESSION} revision=\\d+ count=1$`), beforeClose).length > 0);
  // The drawer still open, the row gone from its place.
  await shots('8-closed', assertDeck, [DRAWER, { ...row, name: 'the closed position\'s row', absent: true }]);

  // End the session from the Workstation: the terminal receives its STOP.
  await session.switchTo(main);
  const beforeEnd = terminal.lines.length;
  await session.click('#lp-end-session-btn');
  await session.until("return !!document.querySelector('#confirm-modal-ok-btn')", 'the confirmation');
  await session.click('#confirm-modal-ok-btn');
  await terminal.until(new RegExp(`^command session=${SESSION} cmd=4 `), 'the STOP at the terminal', 30000, beforeEnd);
  // The Expert Advisor ends its session: its state no longer carries one.
  terminal.send('state_every 0');
  terminal.send('state session_id=0 playback_state=0');
  await session.until("return !!document.querySelector('[data-testid=lp-mode-standby]')", 'standby', 60000);
  await eventually(() => !deckViewable(), 'the Helmdeck to hide without a session', 30000);
  // The Workstation in front again, so that its picture on the display is not the terminal's.
  x('xdotool', 'windowactivate', workstationWindow);
  await eventually(() => activeWindow() === Number(workstationWindow), 'the Workstation in front', 15000);
  await shots('9-ended', assertWorkstation, HEADER_CARD);
});
