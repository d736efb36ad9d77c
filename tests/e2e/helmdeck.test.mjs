// The Helmdeck deck in a real companion (headless window mode) beside a scripted terminal: an
// MT5-mode challenge session launched through the bridge, played, an order armed from the deck
// while playing (pause first, then the arm), confirmed, shown in the ribbon and the drawer, and
// the verdict banner once the challenge's loss rule is breached. Screenshots of each state go
// to the test artefacts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { waitForUrl } from './support/companion.mjs';
import { invoke, openBridge } from './support/bridge.mjs';
import { launchChromium } from './support/browser.mjs';
import { assertPainted, screenshot } from './support/picture.mjs';

const root = resolve(import.meta.dirname, '../..');

const companionPath = process.env.COMPANION_EXE ?? join(root, 'build/dev/src/companion');
const toolsDir = join(companionPath, '../../tools');
const writerPath = process.env.ARCHIVE_WRITER_EXE ?? join(toolsDir, 'archive_writer/archive_writer');
const terminalPath = process.env.TERMINAL_CLIENT_EXE ?? join(toolsDir, 'terminal_client/terminal_client');
const artefacts = process.env.E2E_ARTIFACTS_DIR ?? join(root, 'build/dev/e2e-artifacts');

let dir;
let env;
let companion;
let terminal;
let terminalOut = '';
let workstationUrl;
let browser;

async function stop(child) {
  if (child && child.exitCode === null && child.signalCode === null) {
    const ended = new Promise((r) => child.once('exit', r));
    child.kill('SIGTERM');
    await ended;
  }
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'velmora-e2e-helmdeck-'));
  mkdirSync(artefacts, { recursive: true });
  const workspace = join(dir, 'MetaQuotes/Terminal/Common/Files');
  mkdirSync(workspace, { recursive: true });
  // A synthetic EURUSD week, Monday 2024-01-08 to Friday.
  execFileSync(writerPath, ['--synthetic', '2024-01-08', '5', '20000', join(workspace, 'sim_ticks_EURUSD.zelk')]);
  env = { ...process.env, APPDATA: dir, XDG_RUNTIME_DIR: dir, XDG_CONFIG_HOME: dir, VELMORA_HOST: 'headless' };
  companion = spawn(companionPath, [], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  workstationUrl = await waitForUrl(companion);
  // The terminal stand-in: acknowledges the launch as session 4242 and keeps the link up.
  terminal = spawn(terminalPath, ['-c', 'connect; auto_ack status=0 session=4242; run 900000'], {
    env,
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  terminal.stdout.on('data', (chunk) => {
    terminalOut += chunk;
  });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await stop(terminal);
  await stop(companion);
  rmSync(dir, { recursive: true, force: true });
});

const helmdeckUrl = () => workstationUrl.replace('ui/index.html?window=main', 'ui/controller.html?window=controller');

// Every engine intent and every size report the deck page sends, in order, read off its bridge
// socket.
async function recordIntents(page) {
  await page.addInitScript(() => {
    window.__intents = [];
    window.__sizes = [];
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (data) {
      try {
        const msg = JSON.parse(data);
        if (msg.cmd === 'dispatch_engine_action') window.__intents.push(msg.args.intent);
        if (msg.cmd === 'set_controller_size') window.__sizes.push([msg.args.width, msg.args.height]);
      } catch {
        // not a command
      }
      return send.call(this, data);
    };
  });
}

const text = (page, id) => page.textContent(`[data-testid="${id}"]`);

// What of the bar a trader cannot read or reach, as texts naming the element: the bar wider or
// higher than its box, an element past the deck's border, cut off by a box that clips it, or
// with text that does not fit its own box (cut short, ellipsised or spilling onto its
// neighbour), and a control under the practice strip.
function barProblems() {
  const frame = document.querySelector('[data-testid="deck-frame"]').getBoundingClientRect();
  const bar = document.querySelector('[data-testid="deck-bar"]');
  const strip = document.querySelector('[data-testid="verdict-practice"]')?.getBoundingClientRect() ?? null;
  const name = (el) => el.getAttribute('title') ?? el.getAttribute('aria-label') ?? el.getAttribute('data-testid') ?? el.textContent;
  const out = [];
  if (bar.scrollWidth > bar.clientWidth + 1) out.push(`the bar is ${bar.scrollWidth - bar.clientWidth} px too wide`);
  if (bar.scrollHeight > bar.clientHeight + 1) out.push(`the bar is ${bar.scrollHeight - bar.clientHeight} px too high`);
  for (const el of bar.querySelectorAll('button, input, span, svg')) {
    const r = el.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) continue;
    if (r.left < frame.left - 0.5 || r.right > frame.right + 0.5 || r.top < frame.top - 0.5 || r.bottom > frame.bottom + 0.5) {
      out.push(`${name(el)} runs past the deck`);
    }
    for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
      const s = getComputedStyle(a);
      const c = a.getBoundingClientRect();
      if ((s.overflowX !== 'visible' && (r.left < c.left - 0.5 || r.right > c.right + 0.5))
        || (s.overflowY !== 'visible' && (r.top < c.top - 0.5 || r.bottom > c.bottom + 0.5))) out.push(`${name(el)} cut off`);
    }
    if (getComputedStyle(el).display !== 'inline' && el.tagName !== 'INPUT' && el.scrollWidth > el.clientWidth + 1) {
      out.push(`${name(el)} does not fit its box`);
    }
    if (strip && (el.tagName === 'BUTTON' || el.tagName === 'INPUT') && r.left < strip.right && strip.left < r.right && r.top < strip.bottom && strip.top < r.bottom) {
      out.push(`${name(el)} under the practice strip`);
    }
  }
  return [...new Set(out)];
}

const PNL_VIEW = 'button[title="Click to cycle PnL view: Floating / Closed / Total Net"]';

// The bar's problems in each of the three P&L views, by the view's caption.
async function barProblemsInEachView(page) {
  const found = {};
  for (let i = 0; i < 3; i++) {
    const caption = (await page.textContent(PNL_VIEW)).split(' ')[0];
    found[caption] = await page.evaluate(barProblems);
    await page.click(PNL_VIEW);
  }
  return found;
}
// A screenshot of the deck that shows, painted in their own colours, the elements named.
async function shot(page, name, selectors) {
  const img = await screenshot(page, join(artefacts, `helmdeck-${name}.png`));
  await assertPainted(page, img, selectors, name);
  return img;
}

test('the deck runs an MT5-mode challenge session from standby to the verdict', { timeout: 300000 }, async () => {
  const context = await browser.newContext({ viewport: { width: 950, height: 414 } });
  const deck = await context.newPage();
  await recordIntents(deck);
  const consoleLines = [];
  deck.on('console', (m) => consoleLines.push(m.text()));
  // The fastest replay the deck offers.
  await deck.addInitScript(() => localStorage.setItem('zelk_cfg_max_speed', '3000'));
  await deck.goto(helmdeckUrl());

  // Standby: no session, the ticket and the transport disabled; the link dot follows the
  // terminal's connection.
  await deck.waitForSelector('[data-testid="deck-bar"]');
  assert.equal(await text(deck, 'deck-clock'), '--:--:--');
  assert.equal(await text(deck, 'ribbon-toggle'), 'Standby');
  assert.equal(await text(deck, 'symbol-block'), 'No session');
  assert.equal(await deck.isDisabled('[data-testid="buy-button"]'), true);
  assert.equal(await deck.isDisabled('[data-testid="play-button"]'), true);
  await deck.waitForSelector('[data-testid="link-dot"][data-connected="true"]', { timeout: 30000 });
  assert.equal(await deck.getAttribute('[data-testid="link-dot"]', 'title'), 'IPC connected');
  const box = await deck.locator('[data-testid="deck-frame"]').boundingBox();
  assert.deepEqual([box.width, box.height], [950, 74]);
  await deck.waitForFunction(() => window.__sizes.length > 0);
  assert.deepEqual(await deck.evaluate(() => window.__sizes), [[950, 74]]);
  // The bar's controls fit its 950 pixels, the session label as wide as its widest text, and
  // no control is cut off by a box that clips it.
  assert.deepEqual(await deck.evaluate(barProblems), []);
  assert.equal(await deck.evaluate(() => {
    const c = document.createElement('canvas').getContext('2d');
    const label = document.querySelector('[data-testid="deck-session-label"]');
    const s = getComputedStyle(label);
    c.font = `${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
    const widest = Math.max(...['Sydney + London', 'Sydney + Tokyo', 'Tokyo + London'].map((t) => c.measureText(t).width));
    return label.getBoundingClientRect().width + 0.5 >= widest;
  }), true);
  await shot(deck, 'standby', ['[data-testid="deck-frame"]']);

  // An MT5-mode launch with the training challenge (100,000 balance, 3 % daily loss).
  const launcher = await context.newPage();
  await launcher.goto(workstationUrl);
  assert.equal(await openBridge(launcher, workstationUrl), true);
  const answer = await invoke(launcher, 'emit_launch_request', {
    symbol: 'EURUSD', startDate: '2024-01-08 08:00', endDate: '2024-01-12', startingBalance: null,
    leverage: null, preloadDays: 0, chartTheme: null, dataSource: 1, resumeCheckpoint: null,
    challengeId: 'velmora_trailing_training_100k', workspaceDir: null, archivePath: null,
  }, 60000);
  assert.equal(answer.ok, true, `${answer.error}\n${terminalOut}`);
  assert.match(answer.value, /^Session active \(id=4242, status=0\)$/);
  await launcher.close();

  // The session reaches the deck.
  await deck.waitForFunction(() => document.querySelector('[data-testid="deck-clock"]')?.textContent !== '--:--:--', null, { timeout: 30000 });
  assert.equal(await text(deck, 'deck-date'), 'Mon 08 Jan 2024');
  assert.equal(await text(deck, 'deck-equity'), '$100000.00');
  assert.equal(await deck.isDisabled('[data-testid="buy-button"]'), false);

  // Playing.
  await deck.click('[data-testid="play-button"]');
  await deck.waitForSelector('[data-testid="play-button"][aria-label="Pause replay"]');
  await deck.click('role=button[name="Faster replay speed"]');
  await deck.waitForFunction(() => document.querySelector('[data-testid="deck-speed"]')?.textContent === '2X');
  const clockBefore = await text(deck, 'deck-clock');
  await deck.waitForFunction((c) => document.querySelector('[data-testid="deck-clock"]')?.textContent !== c, clockBefore, { timeout: 30000 });
  // The engine's first frame carries no challenge block; the frames of the running replay do.
  await deck.waitForSelector('[data-testid="challenge-line"]', { timeout: 30000 });
  assert.match(await text(deck, 'challenge-line'), /^ChallengeDaily room \$[\d,]+\.\d\d - Day 1$/);
  // A six-digit account while the challenge plays: the daily room, equity and P&L read whole,
  // in every P&L view.
  assert.deepEqual(await barProblemsInEachView(deck), { FLT: [], CLS: [], NET: [] });
  await shot(deck, 'playing', ['[data-testid="play-button"]']);

  // Half the account at risk (sizing by percent stages the order with the engine's default
  // stop), then BUY while playing: the replay pauses first, then the order is armed. The size
  // field refuses the letter keystroke by keystroke.
  await deck.click('button[title="Cycle sizing mode: LOTS / % RISK / $ CASH"]');
  assert.equal(await deck.textContent('button[title="Cycle sizing mode: LOTS / % RISK / $ CASH"]'), '%');
  await deck.click('[data-testid="size-field"]');
  await deck.keyboard.press('Control+A');
  await deck.keyboard.type('5x0');
  assert.equal(await deck.inputValue('[data-testid="size-field"]'), '50');
  await deck.keyboard.press('Enter');
  assert.equal(await deck.inputValue('[data-testid="size-field"]'), '50.00');
  await deck.evaluate(() => { window.__intents.length = 0; });
  await deck.click('[data-testid="buy-button"]');
  await deck.waitForSelector('[data-testid="staging-overlay"][data-mode="staging"]', { timeout: 30000 });
  const armed = await deck.evaluate(() => window.__intents.map((i) => [i.origin, i.action]));
  assert.deepEqual(armed, [
    ['Helmdeck', { SetPlaybackState: 1 }],
    ['Helmdeck', { ArmOrderStaging: { order_type: 0, mode: 'PERCENT', sizing_value: 50, auto_sl_points: 0, auto_tp_points: 0 } }],
  ]);
  await deck.waitForSelector('[data-testid="play-button"][aria-label="Play replay"]');
  assert.equal(await text(deck, 'overlay-title'), 'BUY 50.00');
  assert.match(await text(deck, 'overlay-risk'), /^Risk @ SL: -\$[\d.]+ \(-[\d.]+%\)$/);
  // While staged, Space does not start the replay.
  await deck.keyboard.press('Space');
  assert.equal(await deck.getAttribute('[data-testid="play-button"]', 'aria-label'), 'Play replay');
  await shot(deck, 'staged', ['[data-testid="staging-overlay"]', '[data-testid="overlay-confirm"]']);

  // Confirm sends the staged order; the position shows in the status, the drawer and the
  // ribbon opens beside it.
  await deck.evaluate(() => { window.__intents.length = 0; });
  await deck.click('[data-testid="overlay-confirm"]');
  await deck.waitForSelector('[data-testid="staging-overlay"]', { state: 'detached', timeout: 30000 });
  assert.deepEqual(await deck.evaluate(() => window.__intents.map((i) => Object.keys(i.action)[0])), ['ConfirmStagedOrder']);
  await deck.click('[data-testid="ribbon-toggle"]');
  await deck.click('button[title="Trades"]');
  await deck.waitForSelector('[data-testid="positions-table"] [data-position-row]', { timeout: 30000 });
  const row = await deck.textContent('[data-testid="positions-table"] [data-position-row]');
  assert.match(row, /^#\d+BUY \d+\.\d{2}1\.\d{5}1\.\d{5}--[+-]\$\d+\.\d{2}Break-even/);
  await deck.waitForSelector('[data-testid="session-ribbon"] [data-testid="ribbon-needle"]');
  assert.equal(await deck.locator('[data-testid="session-ribbon"] [data-session="London"]').count() > 0, true);
  // The window was asked for the full height: bar, ribbon and drawer.
  const open = await deck.locator('[data-testid="deck-frame"]').boundingBox();
  assert.equal(open.height, 414);
  await deck.waitForFunction(() => window.__sizes.at(-1)[1] === 414);
  // The ribbon's hour labels stand clear of every session bar.
  assert.deepEqual(await deck.evaluate(() => {
    const bars = [...document.querySelectorAll('[data-testid="session-ribbon"] [data-session]')].map((e) => [e.dataset.session, e.getBoundingClientRect()]);
    const out = [];
    for (const label of document.querySelectorAll('[data-testid="session-ribbon"] [data-hour-label]')) {
      const l = label.getBoundingClientRect();
      for (const [name, b] of bars) {
        if (b.width > 0 && l.left < b.right && b.left < l.right && l.top < b.bottom && b.top < l.bottom) out.push(`${name} over ${label.textContent}`);
      }
    }
    return out;
  }), []);
  await shot(deck, 'position', ['[data-testid="session-ribbon"]', '[data-testid="session-drawer"]']);

  // Played fast, a position that big soon loses 3 % of the account: the verdict banner covers the bar.
  await deck.click('[data-testid="play-button"]');
  await deck.evaluate(() => {
    const slider = document.querySelector('input[aria-label="Replay speed"]');
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
    set.call(slider, slider.max);
    slider.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await deck.waitForSelector('[data-testid="verdict-banner"][data-verdict="failed"]', { timeout: 180000 });
  const banner = await deck.textContent('[data-testid="verdict-banner"]');
  assert.match(banner, /^Challenge failed — Trailing Drawdown 100K \(Velmora training\)The (daily|total) loss rule was breached at /);
  assert.match(banner, /End sessionContinue as practice$/);
  assert.equal(await text(deck, 'challenge-line'), 'ChallengeFailed');
  // The ended challenge locks the transport and the ticket.
  assert.equal(await deck.isDisabled('[data-testid="play-button"]'), true);
  await shot(deck, 'verdict', ['[data-testid="verdict-banner"]']);

  // Continue as practice: the banner gives way to the practice strip.
  await deck.click('role=button[name="Continue as practice"]');
  await deck.waitForSelector('[data-testid="verdict-practice"]', { timeout: 30000 });
  assert.equal(await deck.locator('[data-testid="verdict-banner"]').count(), 0);
  assert.deepEqual(await deck.evaluate(() => window.__intents.at(-1).action), 'ContinueAsPractice');
  assert.equal(await text(deck, 'challenge-line'), 'ChallengePractice - unscored');
  // The strip keeps clear of the ticket's sizing row and every other control, also at a web
  // view zoom of 1.25.
  assert.deepEqual(await deck.evaluate(barProblems), []);
  await shot(deck, 'practice', ['[data-testid="session-drawer"]']);
  const zoomed = await (await browser.newContext({ viewport: { width: 760, height: 331 } })).newPage();
  await zoomed.goto(helmdeckUrl());
  await zoomed.waitForFunction(() => document.querySelector('[data-testid="deck-inner"]')?.style.zoom === '0.8');
  await zoomed.waitForSelector('[data-testid="verdict-practice"]', { timeout: 30000 });
  assert.deepEqual(await barProblemsInEachView(zoomed), { FLT: [], CLS: [], NET: [] });
  await shot(zoomed, 'practice-zoom-1.25', ['[data-testid="deck-frame"]']);
  await zoomed.context().close();

  // No intent failed, and every size report was taken.
  assert.deepEqual(consoleLines.filter((l) => l.includes('[deck] ') || l.includes('[Helmdeck]')), []);
  await context.close();
});

test('a web view zoomed to 1.25 still shows the whole 950-pixel deck, with one warning', async () => {
  // 760 page pixels across are what a 950-pixel window shows at a zoom of 1.25.
  const context = await browser.newContext({ viewport: { width: 760, height: 331 } });
  const page = await context.newPage();
  const warnings = [];
  page.on('console', (m) => {
    if (m.type() === 'warning') warnings.push(m.text());
  });
  await page.goto(helmdeckUrl());
  await page.waitForSelector('[data-testid="deck-bar"]');
  await page.waitForFunction(() => document.querySelector('[data-testid="deck-inner"]')?.style.zoom === '0.8');
  const frame = await page.locator('[data-testid="deck-frame"]').boundingBox();
  assert.ok(Math.abs(frame.width - 760) < 0.5, `frame width ${frame.width}`);
  assert.ok(Math.abs(frame.height - 74 * 0.8) < 0.5, `frame height ${frame.height}`);
  // Zoomed, the bar still reads whole, in whatever state the session is.
  assert.deepEqual(await barProblemsInEachView(page), { FLT: [], CLS: [], NET: [] });
  // Opening the drawer re-measures; the warning stays a single one.
  await page.click('role=button[name="Toggle panel"]');
  await page.waitForSelector('[data-testid="session-drawer"]');
  await page.waitForTimeout(200);
  const zoomWarnings = warnings.filter((w) => w.startsWith('[Helmdeck] controller webview zoom'));
  assert.deepEqual(zoomWarnings, [
    '[Helmdeck] controller webview zoom is 1.2500, expected 1. The deck is compensating with a CSS-zoom shield.',
  ]);
  await shot(page, 'zoom-1.25', ['[data-testid="session-drawer"]']);
  await context.close();
});

// The engine's frames as the page receives them, with the P&L percentages of all three views set
// to two-digit figures: no replay of the synthetic week can be steered to them on cue, and the
// widest captions are what the block must hold.
async function twoDigitPercents(page) {
  await page.addInitScript(() => {
    const percents = (frame) => {
      if (frame && typeof frame === 'object' && 'sim_time_msc' in frame) {
        frame.performance_stats = { ...(frame.performance_stats ?? {}), floating_pnl_percent: -12.34, net_profit_percent: 23.45, total_pnl_percent: -88.88 };
      }
    };
    const own = Object.getOwnPropertyDescriptor(WebSocket.prototype, 'onmessage');
    Object.defineProperty(WebSocket.prototype, 'onmessage', {
      configurable: true,
      get() {
        return own.get.call(this);
      },
      set(handler) {
        own.set.call(this, (event) => {
          let data = event.data;
          try {
            const msg = JSON.parse(data);
            if (msg.kind === 'event' && msg.event === 'sim://domain-update') percents(msg.payload);
            if (msg.kind === 'answer') percents(msg.value);
            data = JSON.stringify(msg);
          } catch {
            // not a frame of the bridge
          }
          handler({ data });
        });
      },
    });
  });
}

test('a seven-digit account with two-digit P&L percentages reads whole in every view, zoomed too', { timeout: 300000 }, async () => {
  const context = await browser.newContext({ viewport: { width: 950, height: 414 } });
  const deck = await context.newPage();
  await twoDigitPercents(deck);
  await deck.goto(helmdeckUrl());
  await deck.waitForSelector('[data-testid="deck-bar"]');
  const launcher = await context.newPage();
  await launcher.goto(workstationUrl);
  assert.equal(await openBridge(launcher, workstationUrl), true);
  // A session left by the tests before ends from the deck's drawer.
  const state = await invoke(launcher, 'get_domain_state', {});
  if (state.ok && state.value !== null) {
    await deck.waitForFunction(() => document.querySelector('[data-testid="deck-clock"]')?.textContent !== '--:--:--', null, { timeout: 30000 });
    await deck.click('role=button[name="Toggle panel"]');
    await deck.click('[data-testid="session-drawer"] >> role=tab[name="Save"]');
    await deck.click('[data-testid="session-drawer"] button[title="End the simulation session"]');
    await deck.click('role=dialog >> button[title="End the simulation session"]');
    await deck.waitForFunction(() => document.querySelector('[data-testid="deck-clock"]')?.textContent === '--:--:--', null, { timeout: 30000 });
  }
  if (await deck.locator('[data-testid="session-drawer"]').count() > 0) await deck.click('role=button[name="Toggle panel"]');

  const answer = await invoke(launcher, 'emit_launch_request', {
    symbol: 'EURUSD', startDate: '2024-01-08 08:00', endDate: '2024-01-12', startingBalance: 9999999.99,
    leverage: null, preloadDays: 0, chartTheme: null, dataSource: 1, resumeCheckpoint: null,
    challengeId: null, workspaceDir: null, archivePath: null,
  }, 60000);
  assert.equal(answer.ok, true, `${answer.error}\n${terminalOut}`);
  await launcher.close();
  await deck.waitForFunction(() => document.querySelector('[data-testid="deck-equity"]')?.textContent === '$9999999.99', null, { timeout: 30000 });

  // A position of 100 lots at market, played on so that equity and P&L move.
  await deck.click('[data-testid="size-field"]');
  await deck.keyboard.press('Control+A');
  await deck.keyboard.type('100');
  await deck.keyboard.press('Enter');
  await deck.click('[data-testid="buy-button"]');
  // A market order may be staged first; then it is confirmed.
  await deck.waitForSelector('[data-testid="overlay-confirm"], [data-testid="symbol-block"]:has-text("1 position")', { timeout: 30000 });
  if (await deck.locator('[data-testid="overlay-confirm"]').count() > 0) await deck.click('[data-testid="overlay-confirm"]');
  await deck.waitForSelector('[data-testid="symbol-block"]:has-text("1 position")', { timeout: 30000 });
  await deck.click('[data-testid="play-button"]');
  await deck.waitForFunction(() => !/^\$9999999\.99$/.test(document.querySelector('[data-testid="deck-equity"]')?.textContent ?? ''), null, { timeout: 30000 });
  await deck.click('[data-testid="play-button"]');
  assert.match(await text(deck, 'deck-equity'), /^\$\d{7}\.\d\d$/);
  assert.match(await deck.textContent(PNL_VIEW), /^(FLT -12\.34|CLS \+23\.45|NET -88\.88)%[+-]\$\d+\.\d\d$/);
  assert.deepEqual(await barProblemsInEachView(deck), { FLT: [], CLS: [], NET: [] });
  await shot(deck, 'seven-digits', ['[data-testid="deck-frame"]']);

  // The same at a web view zoom of 1.25.
  const zoomed = await (await browser.newContext({ viewport: { width: 760, height: 331 } })).newPage();
  await twoDigitPercents(zoomed);
  await zoomed.goto(helmdeckUrl());
  await zoomed.waitForFunction(() => document.querySelector('[data-testid="deck-inner"]')?.style.zoom === '0.8');
  await zoomed.waitForFunction(() => /^\$\d{7}\.\d\d$/.test(document.querySelector('[data-testid="deck-equity"]')?.textContent ?? '')
    && /\d\d\.\d\d%/.test(document.querySelector('button[title^="Click to cycle PnL view"]')?.textContent ?? ''), null, { timeout: 30000 });
  assert.deepEqual(await barProblemsInEachView(zoomed), { FLT: [], CLS: [], NET: [] });
  await shot(zoomed, 'seven-digits-zoom-1.25', ['[data-testid="deck-frame"]']);
  await zoomed.context().close();
  await context.close();
});
