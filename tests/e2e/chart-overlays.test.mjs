// The chart's trade overlays and news flags in a real companion (headless window mode): a
// chart-mode session over a synthetic archive with a calendar file in the workspace, the chart
// page in headless Chromium. A position's stop-loss pill is dragged to a new price that the
// engine confirms, then above the market where the engine refuses it; a click seeds a pointer
// leg whose dashed line is dragged and confirmed. The calendar's events show as flags at their
// times, and their hover card shows the file's texts as text. A stop and a target far beyond the
// price scale keep their pills, pinned to its edges; the target is dragged back into the scale,
// then snapped to 2R from the deck while the position's levels are being modified.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { waitForUrl } from './support/companion.mjs';
import { invoke, openBridge } from './support/bridge.mjs';
import { launchChromium } from './support/browser.mjs';
import { assertNotBlank, assertShows, paintOf, screenshot } from './support/picture.mjs';

const root = resolve(import.meta.dirname, '../..');

const companionPath = process.env.COMPANION_EXE ?? join(root, 'build/dev/src/companion');
const writerPath = process.env.ARCHIVE_WRITER_EXE ??
  join(companionPath, '../../tools/archive_writer/archive_writer');
const artifacts = process.env.E2E_ARTIFACTS_DIR ?? join(root, 'build/dev/e2e-artifacts');

const MARKUP_NAME = '<img src=x onerror="window.__pwned=1"> Rate & <b>Decision</b>';

// Three events in one minute (one flag, count 3 at minimum impact 2 shows 2 of them), one of
// impact 1 (hidden at the default minimum impact 2), one released and one upcoming.
const calendar = [
  { id: 1, at: Date.UTC(2024, 0, 9, 11, 0), currency: 'USD', impact: 3, name: 'CPI m/m', actual: '0.3%', forecast: '0.2%', previous: '0.1%' },
  { id: 2, at: Date.UTC(2024, 0, 9, 11, 0), currency: 'EUR', impact: 2, name: MARKUP_NAME, actual: '4.50%', forecast: '4.50%', previous: '4.25%' },
  { id: 3, at: Date.UTC(2024, 0, 9, 11, 15), currency: 'EUR', impact: 1, name: 'Minor survey', actual: '1', forecast: '1', previous: '1' },
  { id: 4, at: Date.UTC(2024, 0, 9, 11, 30), currency: 'USD', impact: 2, name: 'Jobless Claims', actual: '210K', forecast: '205K', previous: '202K' },
].map((e) => ({
  id: e.id,
  time: Math.floor(e.at / 1000),
  time_msc: e.at,
  currency: e.currency,
  impact: e.impact,
  name: e.name,
  actual: e.actual,
  forecast: e.forecast,
  previous: e.previous,
}));

let dir;
let companion;
let workstationUrl;
let browser;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'velmora-e2e-overlays-'));
  const workspace = join(dir, 'MetaQuotes/Terminal/Common/Files');
  mkdirSync(workspace, { recursive: true });
  execFileSync(writerPath, ['--synthetic', '2024-01-09', '3', '20000', join(workspace, 'sim_ticks_EURUSD.zelk')]);
  writeFileSync(join(workspace, 'calendar_events.json'), JSON.stringify(calendar, null, 2));
  mkdirSync(artifacts, { recursive: true });
  companion = spawn(companionPath, [], {
    env: { ...process.env, APPDATA: dir, XDG_RUNTIME_DIR: dir, XDG_CONFIG_HOME: dir, VELMORA_HOST: 'headless' },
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

const intent = (action) => ({
  origin: 'Chart', client_request_id: Date.now() % 1e6, target_session_id: 0, observed_revision: 0,
  client_timestamp_msc: Date.now(), action,
});

async function waitFor(fn, what, timeout = 30000) {
  const until = Date.now() + timeout;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

test('a chart session: stop-loss drags the engine confirms or refuses, and news flags at their times', async () => {
  const control = await browser.newPage();
  await control.goto(workstationUrl);
  assert.equal(await openBridge(control, workstationUrl), true);

  const launch = await invoke(control, 'emit_chart_launch_request', {
    symbol: 'EURUSD', startDate: '2024-01-09 12:00', endDate: '2024-01-11', startingBalance: null,
    leverage: null, preloadDays: 1, chartTheme: null, dataSource: 1, resumeCheckpoint: null,
    challengeId: null, workspaceDir: null, archivePath: null,
  });
  assert.equal(launch.ok, true, launch.error);
  const opened = await invoke(control, 'open_chart_window');
  assert.equal(opened.ok, true, opened.error);

  const u = new URL(workstationUrl);
  const token = u.pathname.split('/')[1];
  const chart = await browser.newPage({ viewport: { width: 1500, height: 860 } });
  const pageErrors = [];
  chart.on('pageerror', (e) => pageErrors.push(String(e)));
  await chart.goto(`${u.origin}/${token}/ui/chart.html?window=chart`);
  await chart.waitForFunction(() => Number(document.querySelector('[data-testid="chart-loaded-count"]')?.textContent) > 0,
    null, { timeout: 30000 });

  // A market buy with a 3-pip stop (inside the price scale), sent the way the chart's own deck sends it.
  const buy = await invoke(control, 'dispatch_engine_action', {
    intent: intent({ ArmOrderStaging: { order_type: 0, mode: 'LOTS', sizing_value: 0.1, auto_sl_points: 30, auto_tp_points: 0 } }),
  });
  assert.equal(buy.ok, true, buy.error);
  const ticket = buy.value.outcome.Accepted?.ticket;
  assert.ok(ticket, JSON.stringify(buy.value.outcome));
  const before = await invoke(control, 'get_domain_state');
  const oldSl = before.value.positions.find((p) => p.ticket === ticket).sl;
  assert.ok(oldSl > 0);

  // The stop-loss pill shows; drag it 40 px down (a lower, still valid stop for a buy).
  const pill = chart.locator(`[data-testid="pill-sl-${ticket}"]`);
  await pill.waitFor({ timeout: 30000 });
  await chart.locator(`[data-testid="pill-entry-${ticket}"]`).waitFor();
  const box = await pill.boundingBox();
  // Pressed near its left end, away from the clear button.
  const x = box.x + 6;
  const y = box.y + box.height / 2;
  await chart.mouse.move(x, y);
  await chart.mouse.down();
  for (let i = 1; i <= 8; i++) await chart.mouse.move(x, y + i * 5);
  const previewText = await chart.locator('[data-testid="level-preview-pill"]').textContent();
  const dropped = Number(previewText.replace(/^SL /, ''));
  assert.ok(dropped < oldSl, `${previewText} below ${oldSl}`);
  const dragShot = await screenshot(chart, join(artifacts, 'chart-overlays-sl-drag.png'));
  assertNotBlank(dragShot, 'the stop-loss drag');
  // The preview pill, filled in the stop-loss colour, where the pointer holds the level.
  const preview = await chart.locator('[data-testid="level-preview-pill"]').boundingBox();
  assert.ok(Math.abs(preview.y + preview.height / 2 - (y + 40)) <= 2, `preview at ${preview.y}, pointer at ${y + 40}`);
  assertShows(dragShot, '#ff7043', { box: preview, share: 0.5 }, 'the preview pill');
  await chart.mouse.up();

  // The engine confirms the dropped level: the position's stop is the dropped price.
  const confirmed = await waitFor(async () => {
    const s = await invoke(control, 'get_domain_state');
    const p = s.value.positions.find((q) => q.ticket === ticket);
    return p && Math.abs(p.sl - oldSl) > 1e-9 ? p.sl : null;
  }, 'the confirmed stop');
  assert.ok(Math.abs(confirmed - dropped) < 1e-5, `engine ${confirmed} vs dropped ${dropped}`);
  const after = await invoke(control, 'get_domain_state');
  assert.deepEqual(after.value.pointer_legs ?? [], []);
  assert.equal(after.value.modification_refusal_code ?? 0, 0);
  // The pill follows the new level, and no refusal shows.
  await chart.waitForFunction((t) => !document.querySelector(`[data-testid="pill-pointer-${t}-sl"]`), ticket);
  assert.equal(await chart.locator('[data-testid="refusal-toast"]').count(), 0);

  // A stop dragged above the market is refused: the legs are cancelled, the stop stays, and the
  // chart says why.
  const again = await pill.boundingBox();
  await chart.mouse.move(again.x + 6, again.y + again.height / 2);
  await chart.mouse.down();
  for (let i = 1; i <= 10; i++) await chart.mouse.move(again.x + 6, again.y + again.height / 2 - i * 25);
  await chart.mouse.up();
  const toast = chart.locator('[data-testid="refusal-toast"]');
  await toast.waitFor({ timeout: 30000 });
  assert.notEqual((await toast.textContent()).trim(), '');
  const refused = await waitFor(async () => {
    const s = await invoke(control, 'get_domain_state');
    return (s.value.pointer_legs ?? []).length === 0 ? s.value : null;
  }, 'the cancelled legs');
  assert.equal(refused.positions.find((q) => q.ticket === ticket).sl, confirmed);
  const refusedShot = await screenshot(chart, join(artifacts, 'chart-overlays-refused.png'));
  assertNotBlank(refusedShot, 'the refused drop');
  assertShows(refusedShot, '#f23645', { box: await toast.boundingBox(), share: 0.5, tolerance: 16 }, 'the refusal toast');
  await toast.waitFor({ state: 'detached', timeout: 10000 });

  // A click on the stop-loss pill seeds a pointer leg; its dashed line is then dragged in the
  // chart pane (through the pointer arbiter and the batched price reports) and confirmed.
  const settled = await pill.boundingBox();
  await chart.mouse.click(settled.x + 6, settled.y + settled.height / 2);
  const pointerPill = chart.locator(`[data-testid="pill-pointer-${ticket}-sl"]`);
  await pointerPill.waitFor({ timeout: 30000 });
  const legBox = await pointerPill.boundingBox();
  const lineY = legBox.y + legBox.height / 2;
  const container = await chart.locator('[data-testid="chart-container"]').boundingBox();
  const lineX = container.x + 400;
  await chart.mouse.move(lineX, lineY);
  await chart.mouse.down();
  for (let i = 1; i <= 12; i++) await chart.mouse.move(lineX, lineY + i * 3);
  await chart.mouse.up();
  const moved = await waitFor(async () => {
    const s = await invoke(control, 'get_domain_state');
    const p = s.value.positions.find((q) => q.ticket === ticket);
    return p && p.sl < confirmed - 1e-6 && (s.value.pointer_legs ?? []).length === 0 ? p.sl : null;
  }, 'the stop moved by its pointer line');
  assert.ok(moved > 0 && moved < confirmed);

  // News flags: the three visible events sit at 11:00 (two, one flag) and 11:30; the impact-1
  // event at 11:15 stays hidden. Find them by hovering along the bottom edge of the pane.
  const cards = new Map();
  const paneBottom = container.y + container.height - 30 - 9; // above the time axis, at the flag
  for (let px = container.x + 10; px < container.x + container.width - 80; px += 4) {
    await chart.mouse.move(px, paneBottom);
    const card = chart.locator('[data-testid="news-card"]');
    if (await card.count()) {
      const text = await card.textContent();
      if (!cards.has(text)) cards.set(text, px);
    }
  }
  const texts = [...cards.keys()];
  const cluster = texts.find((t) => t.includes('2 EVENTS'));
  assert.ok(cluster, `cards seen: ${JSON.stringify(texts)}`);
  assert.match(cluster, /09 Jan 2024 · 11:00 UTC/);
  assert.ok(cluster.includes('CPI m/m'));
  // The file's markup is shown as text and never becomes elements.
  assert.ok(cluster.includes(MARKUP_NAME), cluster);
  assert.equal(await chart.evaluate(() => window.__pwned ?? 0), 0);
  const claims = texts.find((t) => t.includes('Jobless Claims'));
  assert.ok(claims, `cards seen: ${JSON.stringify(texts)}`);
  assert.match(claims, /11:30 UTC/);
  assert.ok(!texts.some((t) => t.includes('Minor survey')));
  // The 11:30 flag lies right of the 11:00 flag, half an hour of M1 bars later.
  assert.ok(cards.get(claims) > cards.get(cluster));
  await chart.mouse.move(cards.get(cluster), paneBottom);
  const newsShot = await screenshot(chart, join(artifacts, 'chart-overlays-news.png'));
  assertNotBlank(newsShot, 'the news card');
  const card = await paintOf(chart, '[data-testid="news-card"]');
  assertShows(newsShot, card.colour, { box: card.box, share: 0.5 }, 'the news card');

  // The entry pill's close button closes the position; its pills leave the chart.
  await chart.locator(`[aria-label="Close position ${ticket}"]`).click();
  await waitFor(async () => {
    const s = await invoke(control, 'get_domain_state');
    return s.value.positions.length === 0 && s.value.deals.length === 1;
  }, 'the closed position');
  await chart.locator(`[data-testid="pill-entry-${ticket}"]`).waitFor({ state: 'detached', timeout: 10000 });
  assert.equal(await chart.locator(`[data-testid="pill-sl-${ticket}"]`).count(), 0);

  assert.deepEqual(pageErrors, []);
  await chart.close();
  await control.close();
});

// On the session the test above launched, which runs on.
test('a stop and a target beyond the price scale pin their pills to its edges, the target is dragged back into it and snapped to 2R', async () => {
  const control = await browser.newPage();
  await control.goto(workstationUrl);
  assert.equal(await openBridge(control, workstationUrl), true);
  const u = new URL(workstationUrl);
  const chart = await browser.newPage({ viewport: { width: 1500, height: 860 } });
  const pageErrors = [];
  chart.on('pageerror', (e) => pageErrors.push(String(e)));
  await chart.goto(`${u.origin}/${u.pathname.split('/')[1]}/ui/chart.html?window=chart`);
  await chart.waitForFunction(() => Number(document.querySelector('[data-testid="chart-loaded-count"]')?.textContent) > 0,
    null, { timeout: 30000 });

  // 200 pips each way: far outside the few pips the scale spans around the last bars.
  const buy = await invoke(control, 'dispatch_engine_action', {
    intent: intent({ ArmOrderStaging: { order_type: 0, mode: 'LOTS', sizing_value: 0.1, auto_sl_points: 2000, auto_tp_points: 2000 } }),
  });
  assert.equal(buy.ok, true, buy.error);
  const ticket = buy.value.outcome.Accepted?.ticket;
  assert.ok(ticket, JSON.stringify(buy.value.outcome));
  const opened = (await invoke(control, 'get_domain_state')).value.positions.find((p) => p.ticket === ticket);
  assert.ok(opened.tp > opened.open_price && opened.sl > 0 && opened.sl < opened.open_price, JSON.stringify(opened));

  const tpPill = chart.locator(`[data-testid="pill-tp-${ticket}"]`);
  const slPill = chart.locator(`[data-testid="pill-sl-${ticket}"]`);
  const entryPill = chart.locator(`[data-testid="pill-entry-${ticket}"]`);
  await Promise.all([tpPill.waitFor({ timeout: 30000 }), slPill.waitFor(), entryPill.waitFor()]);
  // Pills and leaders are placed in the overlay, whose top is the pane's top.
  const place = () => chart.evaluate((t) => {
    const overlay = document.querySelector('[data-testid="trade-overlays"]').getBoundingClientRect();
    const rel = (id) => {
      const el = document.querySelector(`[data-testid="${id}"]`);
      if (!el) return null;
      const r = el.getBoundingClientRect();
      return { top: r.top - overlay.top, bottom: r.bottom - overlay.top, height: r.height };
    };
    // The price pane ends where the time axis (the chart's last table row) begins.
    const axis = document.querySelector('[data-testid="chart-container"] table tr:last-child').getBoundingClientRect();
    return { pane: axis.top - overlay.top, tp: rel(`pill-tp-${t}`), sl: rel(`pill-sl-${t}`), entry: rel(`pill-entry-${t}`),
      tpLeader: rel(`pill-leader-tp-${t}`), slLeader: rel(`pill-leader-sl-${t}`) };
  }, ticket);
  const pinned = await place();
  // The target sits 4 px below the top, its leader running up to the pane's edge; the stop sits at
  // its lowest place, its leader running down to the time axis; the entry between them.
  assert.equal(pinned.tp.top, 4, JSON.stringify(pinned));
  assert.ok(pinned.tpLeader && pinned.tpLeader.top === 0, JSON.stringify(pinned.tpLeader));
  assert.ok(pinned.slLeader && Math.abs(pinned.slLeader.bottom - pinned.pane) <= 1, JSON.stringify(pinned));
  assert.ok(Math.abs(pinned.sl.top - (pinned.pane - 26)) <= 1, JSON.stringify(pinned));
  assert.ok(pinned.sl.top > pinned.entry.bottom && pinned.entry.top > pinned.tp.bottom, JSON.stringify(pinned));
  const pinnedShot = await screenshot(chart, join(artifacts, 'chart-overlays-off-range.png'));
  assertNotBlank(pinnedShot, 'the pinned pills');
  for (const [pill, colour] of [[tpPill, '#089981'], [slPill, '#ff9800']]) {
    // Each pill's outline and text in its level's colour.
    assertShows(pinnedShot, colour, { box: await pill.boundingBox(), atLeast: 40 }, `the ${colour} pill`);
  }

  // Dragged from its pinned place to halfway down to the entry: a target above the entry that
  // the engine takes.
  const from = await tpPill.boundingBox();
  const entryBox = await entryPill.boundingBox();
  const x = from.x + 6;
  const y0 = from.y + from.height / 2;
  const y1 = (y0 + entryBox.y + entryBox.height / 2) / 2;
  await chart.mouse.move(x, y0);
  await chart.mouse.down();
  for (let i = 1; i <= 10; i++) await chart.mouse.move(x, y0 + ((y1 - y0) * i) / 10);
  const previewText = await chart.locator('[data-testid="level-preview-pill"]').textContent();
  const dropped = Number(previewText.replace(/^TP /, ''));
  assert.ok(dropped < opened.tp && dropped > opened.open_price, `${previewText} between ${opened.open_price} and ${opened.tp}`);
  await chart.mouse.up();
  const tp = await waitFor(async () => {
    const p = (await invoke(control, 'get_domain_state')).value.positions.find((q) => q.ticket === ticket);
    return p && Math.abs(p.tp - opened.tp) > 1e-9 ? p.tp : null;
  }, 'the moved target');
  assert.ok(Math.abs(tp - dropped) < 1e-5, `engine ${tp} vs dropped ${dropped}`);
  // Now inside the scale, the pill sits at its level: no longer pinned to the top.
  await chart.waitForFunction((t) => {
    const overlay = document.querySelector('[data-testid="trade-overlays"]').getBoundingClientRect();
    const pill = document.querySelector(`[data-testid="pill-tp-${t}"]`)?.getBoundingClientRect();
    return pill && pill.top - overlay.top > 20 && !document.querySelector(`[data-testid="pill-leader-tp-${t}"]`);
  }, ticket, { timeout: 10000 });

  // A click on the stop's pill opens the modification; the deck's 2R snap moves the target leg
  // to twice the stop's distance above the entry, and confirming places it.
  await slPill.click({ position: { x: 6, y: 11 } });
  const overlay = chart.locator('[data-testid="staging-overlay"][data-mode="modification"]');
  await overlay.waitFor({ timeout: 30000 });
  const stop = (await invoke(control, 'get_domain_state')).value.positions.find((q) => q.ticket === ticket).sl;
  const snapped = Number((opened.open_price + 2 * (opened.open_price - stop)).toFixed(5));
  await overlay.locator('button[title="Snap TP to 2R"]').click();
  const leg = await waitFor(async () => {
    const legs = (await invoke(control, 'get_domain_state')).value.pointer_legs ?? [];
    return legs.find((l) => l[0] === ticket && l[1] === false) ?? null;
  }, 'the snapped target leg');
  assert.ok(Math.abs(leg[2] - snapped) < 1e-9, `leg ${leg[2]} vs ${snapped}`);
  await overlay.locator('button:has-text("CONFIRM (Enter)")').click();
  const placed = await waitFor(async () => {
    const p = (await invoke(control, 'get_domain_state')).value.positions.find((q) => q.ticket === ticket);
    return p && Math.abs(p.tp - snapped) < 1e-9 ? p : null;
  }, 'the confirmed snapped target');
  assert.ok(Math.abs(placed.sl - stop) < 1e-9);

  await chart.locator(`[aria-label="Close position ${ticket}"]`).click();
  await waitFor(async () => (await invoke(control, 'get_domain_state')).value.positions.length === 0, 'the closed position');
  assert.deepEqual(pageErrors, []);
  await chart.close();
  await control.close();
});
