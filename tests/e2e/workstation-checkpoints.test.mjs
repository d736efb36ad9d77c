// The Checkpoints screen in a real companion (headless window mode), on checkpoint files this
// test writes into the workspace: filters and groups, delete with Undo, the clean-up, the
// inspector's ledger paging and risk fan, and a report opened through the desktop's opener.
// Screenshots of the screen at two sizes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { waitForUrl } from './support/companion.mjs';
import { launchChromium } from './support/browser.mjs';
import { assertPainted, assertShows, paintOf, screenshot } from './support/picture.mjs';

const root = resolve(import.meta.dirname, '../..');

const companionPath = process.env.COMPANION_EXE ?? join(root, 'build/dev/src/companion');
const artefacts = process.env.E2E_ARTIFACTS_DIR ?? join(root, 'build/dev/e2e-artifacts');

const HOUR = 3_600_000;
const DAY = 24 * HOUR;
const NOW = Date.now();
const SIM = Date.UTC(2024, 2, 4, 10); // Mon, Mar 4, 2024

let dir;
let folder;
let companion;
let workstationUrl;
let browser;

// A saved session as the engine writes it: a state frame with closed deals of the given net
// results, one every ten minutes of simulated time from the start.
function frame({ symbol, sessionId = '', start, simTime, wall, initial = 10000, nets = [], positions = 0 }) {
  const deals = nets.map((net, i) => ({
    ticket: 2000000 + i, position_ticket: 1000000 + i, symbol, deal_type: i % 2, volume: 0.1,
    open_price: 1.1, close_price: 1.1 + net / 10000, open_time: 0, close_time: 0,
    open_time_msc: start + i * 600_000, close_time_msc: start + i * 600_000 + 300_000,
    profit: net, commission: 0, swap: 0, close_reason: net > 0 ? 'TakeProfit' : 'StopLoss',
  }));
  const balance = initial + nets.reduce((a, b) => a + b, 0);
  const openPositions = Array.from({ length: positions }, (_, i) => ({
    ticket: 3000000 + i, symbol, pos_type: 0, volume: 0.1, open_price: 1.1, open_time: 0, open_time_msc: simTime,
    sl: null, tp: null, current_profit: 0, swap: 0, last_swap_day: 0,
  }));
  return {
    session_id: 1, timeline_id: 1, sim_time_msc: simTime, tick_cursor: 0, bid: 1.1, ask: 1.1002, playback_state: 0,
    speed_multiplier: 1,
    account: { initial_balance: initial, balance, equity: balance, margin: 0, free_margin: balance, leverage: 100,
      floating_pnl: 0, total_pnl: balance - initial, commission_paid: 0, swap_paid: 0 },
    positions: openPositions, deals, next_ticket_seq: 4000000, committed_staging: null, modification_refusal_code: 0,
    engine_intent_seq: 0, domain_revision: 1,
    causality: { timeline_id: 0, intent_sim_time_msc: 0, market_event_seq_at_admission: 0, engine_intent_seq: 0 },
    pending_orders: [], performance_stats: null, protection_projections: [], active_pointer_ticket: 0, pointer_legs: [],
    pending_fill_rejection: null, persistent_session_id: sessionId, session_start_msc: start, captured_wall_msc: wall,
    symbol, digits: 5, pip_size: 0.0001, schema_version: 1, deal_net_pnl: nets,
  };
}

function save(name, body, wall) {
  const path = join(folder, `${name}.json`);
  writeFileSync(path, typeof body === 'string' ? body : JSON.stringify(body));
  utimesSync(path, new Date(wall), new Date(wall));
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'velmora-e2e-cp-'));
  folder = join(dir, 'MetaQuotes/Terminal/Common/Files/checkpoints');
  mkdirSync(folder, { recursive: true });
  // 1,200 closed deals: two pages and a bit of ledger, and enough for a confident risk view.
  const many = Array.from({ length: 1200 }, (_, i) => ((i * 7919) % 13) - 5.5);
  save('run-big', frame({ symbol: 'EURUSD', start: SIM - 20 * DAY, simTime: SIM, wall: NOW - HOUR, nets: many }), NOW - HOUR);
  save('gold', frame({ symbol: 'XAUUSD', start: SIM - 3 * DAY, simTime: SIM - 3 * DAY + 5 * HOUR, wall: NOW - 2 * HOUR,
    nets: [12, -4, 30, -8, 15] }), NOW - 2 * HOUR);
  save('doomed', frame({ symbol: 'USDJPY', start: SIM - 2 * DAY, simTime: SIM - DAY, wall: NOW - 3 * HOUR, nets: [-20, 5] }),
    NOW - 3 * HOUR);
  // Untraded and a month old: the clean-up offers it.
  save('idle', frame({ symbol: 'GBPUSD', start: SIM - 40 * DAY, simTime: SIM - 39 * DAY, wall: NOW - 30 * DAY }), NOW - 30 * DAY);
  // An automatic save whose session is saved again in a newer file: superseded.
  save('autosave_EURUSD', frame({ symbol: 'EURUSD', sessionId: 's_77', start: SIM - 10 * DAY, simTime: SIM - 9 * DAY,
    wall: NOW - 5 * HOUR, nets: [3] }), NOW - 5 * HOUR);
  save('s_77', frame({ symbol: 'EURUSD', sessionId: 's_77', start: SIM - 10 * DAY, simTime: SIM - 8 * DAY,
    wall: NOW - 4 * HOUR, nets: [3, 4] }), NOW - 4 * HOUR);
  save('broken', '{"session_id": 1, "account": ', NOW - 6 * HOUR);

  // The desktop's opener, standing in for the user's browser: it notes what it was asked to open.
  const bin = join(dir, 'bin');
  mkdirSync(bin);
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> "${join(dir, 'opened.txt')}"\n`);
  chmodSync(join(bin, 'xdg-open'), 0o755);

  companion = spawn(companionPath, [], {
    env: { ...process.env, PATH: `${bin}:${process.env.PATH}`, APPDATA: dir, XDG_RUNTIME_DIR: dir, XDG_CONFIG_HOME: dir,
      VELMORA_HOST: 'headless' },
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

async function openCheckpoints(viewport = { width: 1100, height: 720 }) {
  const page = await browser.newPage({ viewport });
  await page.goto(workstationUrl);
  await page.click('[data-testid="nav-btn-checkpoints"]');
  await page.waitForSelector('[data-cp-row]', { timeout: 30000 });
  return page;
}

const rowNames = (page) => page.locator('[data-cp-row]').evaluateAll((rows) => rows.map((r) => r.getAttribute('aria-label')));
const groupLabels = (page) =>
  page.locator('[data-testid="cp-list"] section').evaluateAll((s) => s.map((g) => g.getAttribute('data-group')));
const toast = (page, text) => page.locator('[data-testid="toast"]', { hasText: text });

test('filters, groups and sorting of the list', async () => {
  const page = await openCheckpoints();
  assert.deepEqual(await rowNames(page), [
    'Inspect run-big (EURUSD)',
    'Inspect doomed (USDJPY)',
    'Inspect gold (XAUUSD)',
    'Inspect s_77 (EURUSD)',
    'Inspect idle (GBPUSD)',
    'Inspect broken (unreadable)',
  ]);
  // Grouped by the simulated day of saving, newest first; unreadable files last.
  assert.deepEqual(await groupLabels(page), [
    'Mon, Mar 4, 2024', 'Sun, Mar 3, 2024', 'Fri, Mar 1, 2024', 'Sun, Feb 25, 2024', 'Thu, Jan 25, 2024', 'Unreadable files',
  ]);
  // The header carries the counts and the results strip (side by side at this width).
  assert.match(await page.locator('[data-testid="ws-header-aside"]').textContent(), /6 SAVED.*4 SYMBOLS.*SESSION RESULTS/);

  await page.getByRole('button', { name: 'Show superseded (1)' }).click();
  assert.ok((await rowNames(page)).includes('Inspect autosave_EURUSD (EURUSD)'));
  await page.getByRole('button', { name: 'Show superseded (1)' }).click();

  await page.getByRole('button', { name: 'Traded only' }).click();
  const traded = await rowNames(page);
  assert.ok(!traded.includes('Inspect idle (GBPUSD)'));
  assert.ok(traded.includes('Inspect broken (unreadable)'));
  await page.getByRole('button', { name: 'XAUUSD', exact: true }).click();
  assert.deepEqual(await rowNames(page), ['Inspect gold (XAUUSD)']);
  await page.fill('input[aria-label="Search checkpoints"]', 'nothing-like-this');
  await page.waitForSelector('text=No checkpoints match the active filters. Clear filters to see all saved sessions.');
  await page.getByRole('button', { name: 'Clear filters' }).click();
  assert.equal((await rowNames(page)).length, 6);
  assert.equal(await page.evaluate(() => localStorage.getItem('zelk_cfg_checkpoint_traded_only')), '0');

  await page.selectOption('select[aria-label="Sort checkpoints"]', 'performance');
  assert.deepEqual(await groupLabels(page), ['', 'Unreadable files']);
  assert.deepEqual((await rowNames(page)).slice(0, 2), ['Inspect run-big (EURUSD)', 'Inspect gold (XAUUSD)']);
  await page.close();
});

test('delete moves a checkpoint to the trash and Undo brings it back', async () => {
  const page = await openCheckpoints();
  await page.getByRole('button', { name: 'Inspect doomed (USDJPY)' }).click();
  await page.getByRole('button', { name: 'Move to trash' }).click();
  const dialog = page.getByRole('dialog');
  assert.match(await dialog.textContent(),
    /Move doomed \(USDJPY, 2 deals\) to the trash\? It will be moved to the checkpoints\/_trash folder and can be restored for 10 seconds\./);
  await page.click('[data-testid="confirm-modal-ok-btn"]');
  await toast(page, 'Moved doomed to the trash').waitFor();
  await page.waitForFunction(() => ![...document.querySelectorAll('[data-cp-row]')].some((r) => r.getAttribute('aria-label') === 'Inspect doomed (USDJPY)'));
  assert.equal(existsSync(join(folder, 'doomed.json')), false);
  assert.ok(readdirSync(join(folder, '_trash')).some((f) => f.includes('doomed')));
  // The selection moved to the checkpoint that followed the deleted one.
  assert.equal(await page.locator('[data-cp-row][aria-current="true"]').getAttribute('aria-label'), 'Inspect gold (XAUUSD)');
  await toast(page, 'Moved doomed to the trash').getByRole('button', { name: 'Undo' }).click();
  await page.waitForFunction(() => [...document.querySelectorAll('[data-cp-row]')].some((r) => r.getAttribute('aria-label') === 'Inspect doomed (USDJPY)'),
    null, { timeout: 30000 });
  assert.equal(existsSync(join(folder, 'doomed.json')), true);
  await page.close();
});

test('the inspector pages the ledger and shows the risk fan; a report opens', async () => {
  const page = await openCheckpoints();
  await page.getByRole('button', { name: 'Inspect run-big (EURUSD)' }).click();
  await page.click('#cp-tab-trades');
  const rows = () => page.locator('[data-testid="cp-trades-table"] tbody tr').count();
  await page.getByRole('button', { name: 'Show more (700 remaining)' }).waitFor({ timeout: 30000 });
  assert.equal(await rows(), 500);
  await page.getByRole('button', { name: 'Show more (700 remaining)' }).click();
  await page.getByRole('button', { name: 'Show more (200 remaining)' }).waitFor({ timeout: 30000 });
  assert.equal(await rows(), 1000);
  await page.getByRole('button', { name: 'Show more (200 remaining)' }).click();
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="cp-trades-table"] tbody tr').length === 1200, null, { timeout: 30000 });
  assert.equal(await page.getByRole('button', { name: /Show more/ }).count(), 0);
  assert.equal(await page.locator('[data-testid="cp-trades-table"]').getAttribute('aria-label'), 'EURUSD closed trades');

  await page.click('#cp-tab-risk');
  await page.locator('[data-testid="cp-risk-fan"]').waitFor({ timeout: 60000 });
  assert.match(await page.locator('#cp-tabpanel-risk').textContent(), /High confidence.*bootstrap runs of 1200 closed deals/);

  await page.getByRole('button', { name: 'Report' }).click();
  await page.getByRole('menuitem', { name: /Open full report/ }).click();
  await toast(page, 'Report opened').waitFor({ timeout: 60000 });
  const opened = readFileSync(join(dir, 'opened.txt'), 'utf8').trim();
  assert.match(opened, /\.html$/);
  assert.ok(existsSync(opened));
  await page.close();
});

test('clean-up moves the old untraded session and the superseded copy, with Undo', async () => {
  const page = await openCheckpoints();
  await page.getByRole('button', { name: 'Clean up' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.waitFor();
  const text = await dialog.textContent();
  assert.match(text, /Move 2 checkpoints to trash\?/);
  assert.match(text, /Move 1 untraded session \(older than 7 days\) and 1 superseded autosave copy \(\d+(\.\d\d)? [KB]+\) to the trash\?/);
  await page.click('[data-testid="confirm-modal-ok-btn"]');
  await toast(page, 'Moved 2 checkpoints to the trash').waitFor({ timeout: 30000 });
  assert.equal(existsSync(join(folder, 'idle.json')), false);
  assert.equal(existsSync(join(folder, 'autosave_EURUSD.json')), false);
  await page.waitForFunction(() => ![...document.querySelectorAll('[data-cp-row]')].some((r) => r.getAttribute('aria-label') === 'Inspect idle (GBPUSD)'));
  await toast(page, 'Moved 2 checkpoints to the trash').getByRole('button', { name: 'Undo' }).click();
  await page.waitForFunction(() => [...document.querySelectorAll('[data-cp-row]')].some((r) => r.getAttribute('aria-label') === 'Inspect idle (GBPUSD)'),
    null, { timeout: 30000 });
  assert.equal(existsSync(join(folder, 'autosave_EURUSD.json')), true);
  await page.close();
});

test('screenshots of the Checkpoints screen at 1100 × 720 and 960 × 640', async () => {
  mkdirSync(artefacts, { recursive: true });
  for (const [width, height] of [[1100, 720], [960, 640]]) {
    const page = await openCheckpoints({ width, height });
    await page.getByRole('button', { name: 'Inspect gold (XAUUSD)' }).click();
    await page.locator('[data-testid="cp-equity-chart"]').waitFor();
    // The picture shows the inspected curve, wherever the window size puts it.
    await page.locator('[data-testid="cp-equity-chart"]').scrollIntoViewIfNeeded();
    const img = await screenshot(page, join(artefacts, `workstation-checkpoints-${width}x${height}.png`));
    await assertPainted(page, img, ['[data-testid="side-nav"]'], `checkpoints at ${width} px`);
    // The inspected checkpoint's equity curve, drawn in its line colour.
    const curve = await paintOf(page, '[data-testid="cp-equity-chart"] polyline', 'stroke');
    assertShows(img, curve.colour, { box: curve.box, atLeast: 30, tolerance: 16 }, `the equity curve at ${width} px`);
    await page.close();
  }
});
