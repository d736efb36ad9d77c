// The drawing tools on the chart page of a real companion (headless window mode) over a
// chart-mode session of a synthetic archive, in headless Chromium: every kind placed with the
// pointer from the tool rail, then moved, reshaped, edited, copied, locked, hidden and deleted
// the way a trader does it, and everything back after a reload. What is checked is what the
// trader sees (rail, toolbar, object tree, dialog) and the document the page stored. Screenshots
// of a chart with every kind and two indicators, in both themes, go to the artefacts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { waitForUrl } from './support/companion.mjs';
import { invoke, openBridge } from './support/bridge.mjs';
import { launchChromium } from './support/browser.mjs';
import { assertChartPicture, differingShare, lineShare, screenshot } from './support/picture.mjs';

const root = resolve(import.meta.dirname, '../..');

const companionPath = process.env.COMPANION_EXE ?? join(root, 'build/dev/src/companion');
const writerPath = process.env.ARCHIVE_WRITER_EXE ??
  join(companionPath, '../../tools/archive_writer/archive_writer');
const artefacts = join(process.env.E2E_ARTIFACTS_DIR ?? join(root, 'build/dev/e2e-artifacts'), 'drawings');

let dir;
let companion;
let chartUrl;
let browser;

before(async () => {
  mkdirSync(artefacts, { recursive: true });
  dir = mkdtempSync(join(tmpdir(), 'velmora-e2e-drawings-'));
  const workspace = join(dir, 'MetaQuotes/Terminal/Common/Files');
  mkdirSync(workspace, { recursive: true });
  execFileSync(writerPath, ['--synthetic', '2024-01-09', '3', '20000', join(workspace, 'sim_ticks_EURUSD.zelk')]);
  companion = spawn(companionPath, [], {
    env: { ...process.env, APPDATA: dir, XDG_RUNTIME_DIR: dir, XDG_CONFIG_HOME: dir, VELMORA_HOST: 'headless' },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const workstationUrl = await waitForUrl(companion);
  const u = new URL(workstationUrl);
  chartUrl = `${u.origin}/${u.pathname.split('/')[1]}/ui/chart.html?window=chart`;
  browser = await launchChromium();
  const mainPage = await browser.newPage();
  await mainPage.goto(workstationUrl);
  assert.equal(await openBridge(mainPage), true);
  const launch = await invoke(mainPage, 'emit_chart_launch_request', {
    symbol: 'EURUSD', startDate: '2024-01-09 12:00', endDate: '2024-01-11', startingBalance: null,
    leverage: null, preloadDays: 0, chartTheme: null, dataSource: 1, resumeCheckpoint: null,
    challengeId: null, workspaceDir: null, archivePath: null,
  });
  assert.equal(launch.ok, true, launch.error);
  const opened = await invoke(mainPage, 'open_chart_window');
  assert.equal(opened.ok, true, opened.error);
  await mainPage.close();
});

after(async () => {
  await browser?.close();
  if (companion && companion.exitCode === null) {
    const ended = new Promise((r) => companion.once('exit', r));
    companion.kill('SIGTERM');
    await ended;
  }
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const WAIT = { timeout: 30000, polling: 100 };

// ---- the page ----

// A chart page in a fresh browser context (its own local storage), with the bars shown and the
// tool rail beside the pane.
async function openChart() {
  const page = await browser.newPage({ viewport: { width: 1600, height: 900 } });
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  await page.goto(chartUrl);
  await shown(page);
  return { page, problems };
}

async function shown(page) {
  await page.waitForFunction(() => Number(document.querySelector('[data-testid=chart-loaded-count]')?.textContent) > 0, null, WAIT);
  await page.waitForSelector('[data-testid=tool-rail]', { timeout: 30000 });
}

// The plot area of the price pane in page pixels: the container less the price axis on the
// right and the time axis below (and the oscillator panes, when there are any).
async function plotArea(page) {
  return page.evaluate(() => {
    const box = document.querySelector('[data-testid=chart-container]').getBoundingClientRect();
    // The first row of the chart's table is the price pane; its second cell (after the left
    // price scale) is the plot.
    const cell = document.querySelector('[data-testid=chart-container] table tr td:nth-child(2)')
      ?? document.querySelector('[data-testid=chart-container] table tr td');
    const r = cell ? cell.getBoundingClientRect() : box;
    return { x: r.left, y: r.top, width: r.width, height: r.height };
  });
}

// ---- the stored document ----

async function storedDoc(page) {
  return page.evaluate(() => {
    const keys = Object.keys(localStorage).filter((k) => k.startsWith('zelk.chart.drawings.v2:default:'));
    if (keys.length === 0) return { key: null, drawings: [] };
    if (keys.length > 1) throw new Error(`several drawing documents: ${keys.join(', ')}`);
    return { key: keys[0], drawings: JSON.parse(localStorage.getItem(keys[0])).drawings };
  });
}

const stored = async (page) => (await storedDoc(page)).drawings;

// Waits until the stored document satisfies `check` (given the drawings); answers them.
async function storedWhen(page, check, what) {
  let last = [];
  for (let i = 0; i < 300; i++) {
    last = await stored(page);
    if (check(last)) return last;
    await page.waitForTimeout(100);
  }
  assert.fail(`stored drawings never became ${what}: ${JSON.stringify(last)}`);
}

const byId = (list, id) => list.find((d) => d.id === id);

// The drawings in id order, an explicit `locked: false` the same as none.
const normalized = (list) => list.map((d) => {
  const c = structuredClone(d);
  if (!c.locked) delete c.locked;
  return c;
}).sort((a, b) => a.id.localeCompare(b.id));

// ---- the tools ----

// Where each tool is on the rail: its own button, or a row of its group's flyout.
const GROUP = {
  trendline: 'trend', ray: 'trend', extended: 'trend', horizontal: 'trend', vertical: 'trend', hray: 'trend',
  cross: 'trend', infoLine: 'trend', parallelChannel: 'trend',
  arrow: 'shapes', rectangle: 'shapes', ellipse: 'shapes', triangle: 'shapes', callout: 'shapes',
  brush: 'brushes', highlighter: 'brushes',
  longPosition: 'position', shortPosition: 'position',
  fibExtension: 'rangeTools', priceRange: 'rangeTools', dateRange: 'rangeTools', datePriceRange: 'rangeTools',
};

async function pickTool(page, kind) {
  const group = GROUP[kind];
  if (!group) {
    await page.click(`[data-testid=tool-${kind}]`);
  } else {
    await page.click(`[data-testid=rail-${group}-more]`);
    await page.click(`[data-testid=flyout-${group}] [data-testid=tool-${kind}]`);
    await page.waitForSelector(`[data-testid=flyout-${group}]`, { state: 'hidden' });
  }
  await page.waitForFunction((k) => document.querySelector(`[data-testid=tool-rail] [aria-pressed=true][data-tool="${k}"]`) !== null
    || document.querySelector(`[data-testid=tool-rail] [data-testid=tool-${k}][aria-pressed=true]`) !== null, kind, WAIT);
}

const at = (area, fx, fy) => ({ x: Math.round(area.x + area.width * fx), y: Math.round(area.y + area.height * fy) });

async function clickAt(page, p) {
  await page.mouse.move(p.x, p.y, { steps: 2 });
  await page.mouse.down();
  await page.mouse.up();
}

async function dragFrom(page, from, to, modifiers = []) {
  for (const m of modifiers) await page.keyboard.down(m);
  await page.mouse.move(from.x, from.y, { steps: 2 });
  await page.mouse.down();
  await page.mouse.move(to.x, to.y, { steps: 8 });
  await page.mouse.up();
  for (const m of modifiers.slice().reverse()) await page.keyboard.up(m);
}

// Places one drawing of `kind` through `points` (page pixels) the way its tool takes them, and
// answers the stored record of the new drawing.
async function place(page, kind, how, points) {
  const before = await stored(page);
  if (how === 'hotkey') {
    // The trend line's Alt+T, with the pointer over the chart.
    await page.mouse.move(points[0].x, points[0].y);
    await page.keyboard.press('Alt+T');
    await page.waitForFunction(() => document.querySelector('[data-testid=rail-trend]')?.getAttribute('aria-pressed') === 'true', null, WAIT);
  } else if (how === 'favorite') {
    // Starred in its group's fly-out, then taken from the favourites bar.
    const group = GROUP[kind];
    await page.click(`[data-testid=rail-${group}-more]`);
    await page.click(`[data-testid=flyout-${group}] [data-testid=star-${kind}]`);
    await page.waitForSelector(`[data-testid=favorites-bar] [data-testid=fav-${kind}]`, { timeout: 30000 });
    if (await page.locator(`[data-testid=flyout-${group}]`).isVisible()) await page.click(`[data-testid=rail-${group}-more]`);
    await page.waitForSelector(`[data-testid=flyout-${group}]`, { state: 'hidden' });
    await page.click(`[data-testid=fav-${kind}]`);
    await page.waitForFunction((k) => document.querySelector(`[data-testid=fav-${k}]`)?.getAttribute('aria-pressed') === 'true', kind, WAIT);
  } else {
    await pickTool(page, kind);
  }
  if (how === 'drag' || how === 'favorite') {
    await dragFrom(page, points[0], points[1]);
  } else if (how === 'freehand') {
    await page.mouse.move(points[0].x, points[0].y, { steps: 2 });
    await page.mouse.down();
    for (const p of points.slice(1)) await page.mouse.move(p.x, p.y, { steps: 6 });
    await page.mouse.up();
  } else {
    for (const p of points) await clickAt(page, p);
  }
  if (kind === 'text') {
    const editor = page.locator('[data-testid=drawing-text-editor]');
    await editor.waitFor({ timeout: 30000 });
    await editor.fill('Note on the chart');
    await editor.press('Enter');
    await editor.waitFor({ state: 'hidden', timeout: 30000 });
  }
  const after = await storedWhen(page, (list) => list.length === before.length + 1
    && (kind !== 'text' || list.some((d) => d.kind === 'text' && d.text === 'Note on the chart')), `one more ${kind}`);
  const added = after.find((d) => !before.some((b) => b.id === d.id));
  assert.equal(added.kind, kind);
  return added;
}

// How each kind is placed in its cell (fractions of the cell: x right, y down), and how many
// anchors the stored drawing has.
const KINDS = [
  { kind: 'trendline', how: 'hotkey', pts: [[0.15, 0.8], [0.85, 0.2]], anchors: 2 },
  { kind: 'ray', how: 'clicks', pts: [[0.15, 0.8], [0.6, 0.3]], anchors: 2 },
  { kind: 'extended', how: 'drag', pts: [[0.3, 0.7], [0.7, 0.4]], anchors: 2 },
  { kind: 'arrow', how: 'clicks', pts: [[0.15, 0.8], [0.85, 0.2]], anchors: 2 },
  { kind: 'infoLine', how: 'clicks', pts: [[0.15, 0.8], [0.85, 0.3]], anchors: 2 },
  { kind: 'horizontal', how: 'clicks', pts: [[0.5, 0.5]], anchors: 1 },
  { kind: 'hray', how: 'clicks', pts: [[0.2, 0.5]], anchors: 1 },
  { kind: 'vertical', how: 'clicks', pts: [[0.5, 0.5]], anchors: 1 },
  { kind: 'cross', how: 'clicks', pts: [[0.5, 0.5]], anchors: 1 },
  { kind: 'parallelChannel', how: 'clicks', pts: [[0.1, 0.6], [0.9, 0.4], [0.5, 0.85]], anchors: 3 },
  { kind: 'fib', how: 'clicks', pts: [[0.15, 0.85], [0.85, 0.15]], anchors: 2 },
  { kind: 'fibExtension', how: 'clicks', pts: [[0.1, 0.85], [0.5, 0.15], [0.9, 0.6]], anchors: 3 },
  { kind: 'rectangle', how: 'drag', pts: [[0.15, 0.2], [0.85, 0.8]], anchors: 2 },
  { kind: 'ellipse', how: 'favorite', pts: [[0.15, 0.2], [0.85, 0.8]], anchors: 2 },
  { kind: 'triangle', how: 'clicks', pts: [[0.15, 0.85], [0.5, 0.15], [0.85, 0.85]], anchors: 3 },
  { kind: 'priceRange', how: 'clicks', pts: [[0.2, 0.8], [0.8, 0.2]], anchors: 2 },
  { kind: 'dateRange', how: 'drag', pts: [[0.2, 0.7], [0.8, 0.3]], anchors: 2 },
  { kind: 'datePriceRange', how: 'clicks', pts: [[0.2, 0.8], [0.8, 0.2]], anchors: 2 },
  { kind: 'brush', how: 'freehand', pts: [[0.1, 0.5], [0.3, 0.2], [0.5, 0.6], [0.7, 0.3], [0.9, 0.7]], anchors: 'many' },
  { kind: 'highlighter', how: 'freehand', pts: [[0.1, 0.7], [0.4, 0.5], [0.9, 0.3]], anchors: 'many' },
  { kind: 'text', how: 'clicks', pts: [[0.2, 0.5]], anchors: 1 },
  { kind: 'callout', how: 'clicks', pts: [[0.3, 0.8], [0.6, 0.3]], anchors: 2 },
  { kind: 'longPosition', how: 'clicks', pts: [[0.15, 0.6]], anchors: 3 },
  { kind: 'shortPosition', how: 'clicks', pts: [[0.15, 0.4]], anchors: 3 },
];

// Where the line of each line-type kind runs, from the points it was placed with (page pixels)
// and the size of its cell: the segment the picture must show it along.
const LINE_SEGMENT = {
  trendline: (p) => [p[0], p[1]],
  ray: (p) => [p[0], p[1]],
  extended: (p) => [p[0], p[1]],
  arrow: (p) => [p[0], p[1]],
  infoLine: (p) => [p[0], p[1]],
  parallelChannel: (p) => [p[0], p[1]],
  horizontal: ([p], c) => [{ x: p.x - 0.3 * c.width, y: p.y }, { x: p.x + 0.3 * c.width, y: p.y }],
  hray: ([p], c) => [p, { x: p.x + 0.6 * c.width, y: p.y }],
  vertical: ([p], c) => [{ x: p.x, y: p.y - 0.3 * c.height }, { x: p.x, y: p.y + 0.3 * c.height }],
  cross: ([p], c) => [{ x: p.x - 0.3 * c.width, y: p.y }, { x: p.x + 0.3 * c.width, y: p.y }],
};

// The colour a default-coloured drawing is painted in, and the canvas under it, as the page's
// current theme variables give them.
const themeColours = (page) => page.evaluate(() => {
  const root = getComputedStyle(document.documentElement);
  return { ink: root.getPropertyValue('--c-text-strong').trim(), background: root.getPropertyValue('--c-canvas-bg').trim() };
});

// Each kind gets a cell of a 6 x 4 grid over the pane, so the drawings hardly overlap.
function cellPoints(area, index, pts) {
  const cols = 6;
  const rows = 4;
  const w = area.width / cols;
  const h = area.height / rows;
  const x0 = area.x + (index % cols) * w;
  const y0 = area.y + Math.floor(index / cols) * h;
  return pts.map(([fx, fy]) => ({ x: Math.round(x0 + fx * w), y: Math.round(y0 + fy * h) }));
}

test('every kind of the rail is placed with the pointer, is listed, is drawn in both themes and comes back after a reload', async () => {
  const { page, problems } = await openChart();

  // Two indicators first: an overlay on the price pane and an oscillator below it.
  await page.click('[data-testid=chart-indicators-button]');
  await page.fill('input[placeholder="Search indicators"]', 'moving average');
  await page.click('[data-indicator-row=sma]');
  await page.fill('input[placeholder="Search indicators"]', 'RSI');
  await page.click('[data-indicator-row=rsi]');
  await page.click('button[aria-label="Close indicators"]');
  await page.waitForFunction(() => document.querySelector('[data-testid=chart-indicator-panes]')?.dataset.panes === '0,1', null, WAIT);

  const area = await plotArea(page);
  // Keep clear of the legend at the top left and the last bars at the right edge.
  const inner = { x: area.x + 40, y: area.y + 70, width: area.width - 80, height: area.height - 100 };
  const placed = [];
  for (const [i, k] of KINDS.entries()) {
    const points = cellPoints(inner, i, k.pts);
    const d = await place(page, k.kind, k.how, points);
    if (k.anchors === 'many') assert.ok(d.anchors.length >= 3, `${k.kind}: ${d.anchors.length} anchors`);
    else assert.equal(d.anchors.length, k.anchors, k.kind);
    // The first anchor is where the pointer went down: a later point to its right lies later.
    if (k.pts.length >= 2 && k.kind !== 'longPosition') {
      assert.ok(d.anchors.at(-1).t_msc > d.anchors[0].t_msc || k.kind === 'vertical', `${k.kind} anchors run left to right`);
    }
    placed.push({ ...k, points, id: d.id });
  }
  const all = await stored(page);
  assert.deepEqual(all.map((d) => d.kind).sort(), KINDS.map((k) => k.kind).sort());

  // The object tree lists each of them.
  await page.click('[data-testid=rail-tree]');
  await page.waitForSelector('[data-testid=object-tree]');
  for (const d of all) await page.waitForSelector(`[data-testid=tree-row-${d.id}]`);
  assert.equal(await page.locator('[data-testid=object-tree] [data-testid^=tree-row-]').count(), KINDS.length);
  await page.click('[data-testid=tree-close]');

  // Nothing selected, the pointer off the chart: the screenshots in both themes.
  await page.keyboard.press('Escape');
  await page.mouse.move(5, 5);
  await page.waitForSelector('[data-testid=drawing-toolbar]', { state: 'hidden' });
  const dark = await screenshot(page, join(artefacts, 'all-kinds-dark.png'));
  const { box: pane } = await assertChartPicture(page, dark, 'every kind, dark');
  const darkCanvas = (await themeColours(page)).background;
  await page.click('[data-testid=chart-theme-toggle]');
  await page.waitForFunction(() => document.querySelector('[data-chart-theme]')?.getAttribute('data-chart-theme') === 'light');
  await page.mouse.move(5, 5);
  const light = await screenshot(page, join(artefacts, 'all-kinds-light.png'));
  await assertChartPicture(page, light, 'every kind, light');
  // The theme changed the picture, not just a variable.
  assert.ok(differingShare(dark, light, pane) > 0.3, 'the light picture looks like the dark one');
  // The lines, in the default colour, show in both pictures: white on the dark chart, the
  // theme's strong text colour on the light one.
  const cell = { width: inner.width / 6, height: inner.height / 4 };
  const lines = placed.filter((k) => k.kind in LINE_SEGMENT).map((k) => ({ kind: k.kind, segment: LINE_SEGMENT[k.kind](k.points, cell) }));
  assert.equal(lines.length, Object.keys(LINE_SEGMENT).length);
  for (const { kind } of lines) assert.equal(byId(all, placed.find((k) => k.kind === kind).id).style.color, '#ffffff', `${kind} has the default colour`);
  const lightInk = await themeColours(page);
  for (const [picture, { ink, background }] of [[dark, { ink: '#ffffff', background: darkCanvas }], [light, lightInk]]) {
    const faint = lines.map(({ kind, segment: [a, b] }) => [kind, lineShare(picture, a, b, { ink, background })]).filter(([, share]) => share < 0.8);
    assert.deepEqual(faint, [], `lines hardly seen in ${ink} on ${background}`);
  }

  // A reload brings every drawing back as it was, and the indicators too.
  await page.reload();
  await shown(page);
  await page.waitForFunction(() => document.querySelector('[data-testid=chart-indicator-panes]')?.dataset.panes === '0,1', null, WAIT);
  await page.click('[data-testid=rail-tree]');
  for (const d of all) await page.waitForSelector(`[data-testid=tree-row-${d.id}]`);
  assert.equal(await page.locator('[data-testid=object-tree] [data-testid^=tree-row-]').count(), KINDS.length);
  // What the page holds after the reload, written out again by a lock and an unlock: the same
  // drawings, anchors, styles and texts as before.
  const first = all[0].id;
  await page.click(`[data-testid=tree-lock-${first}]`);
  await storedWhen(page, (list) => byId(list, first)?.locked === true, 'locked');
  await page.click(`[data-testid=tree-lock-${first}]`);
  const again = await storedWhen(page, (list) => !byId(list, first)?.locked, 'unlocked');
  assert.deepEqual(normalized(again), normalized(all));
  await page.click('[data-testid=tree-close]');
  await page.mouse.move(5, 5);
  const reloaded = await screenshot(page, join(artefacts, 'all-kinds-reloaded.png'));
  await assertChartPicture(page, reloaded, 'every kind, reloaded');
  // The reload shows the chart and its drawings as they were before it, in the theme it opens in.
  const theme = await page.evaluate(() => document.querySelector('[data-chart-theme]')?.getAttribute('data-chart-theme'));
  const changed = differingShare(theme === 'light' ? light : dark, reloaded, pane);
  assert.ok(changed < 0.02, `${(changed * 100).toFixed(1)} % of the pane changed over the reload`);
  assert.deepEqual(problems, []);
  await page.close();
});

async function switchTheme(page, theme) {
  const now = () => page.evaluate(() => document.querySelector('[data-chart-theme]')?.getAttribute('data-chart-theme'));
  if ((await now()) !== theme) await page.click('[data-testid=chart-theme-toggle]');
  await page.waitForFunction((t) => document.querySelector('[data-chart-theme]')?.getAttribute('data-chart-theme') === t, theme, WAIT);
}

test('trend lines in the default colour show on the light chart, drawn before or after the switch', async () => {
  const { page, problems } = await openChart();
  const area = await plotArea(page);
  const inner = { x: area.x + 40, y: area.y + 70, width: area.width - 80, height: area.height - 100 };
  await switchTheme(page, 'dark');
  const before = [at(inner, 0.1, 0.8), at(inner, 0.45, 0.2)];
  const first = await place(page, 'trendline', 'clicks', before);
  await switchTheme(page, 'light');
  const after = [at(inner, 0.55, 0.2), at(inner, 0.9, 0.8)];
  const second = await place(page, 'trendline', 'clicks', after);
  await page.keyboard.press('Escape');
  await page.mouse.move(5, 5);
  await page.waitForSelector('[data-testid=drawing-toolbar]', { state: 'hidden' });
  const light = await screenshot(page, join(artefacts, 'default-colour-light.png'));
  const lightColours = await themeColours(page);
  const seen = (picture, colours) => [before, after].map(([a, b]) => lineShare(picture, a, b, colours));
  for (const share of seen(light, lightColours)) assert.ok(share >= 0.8, `${share * 100} % of a line shows on the light chart`);
  // Painted for the theme, stored as drawn: back on the dark chart both are white again.
  const list = await stored(page);
  assert.deepEqual([byId(list, first.id).style.color, byId(list, second.id).style.color], ['#ffffff', '#ffffff']);
  await switchTheme(page, 'dark');
  await page.mouse.move(5, 5);
  const dark = await screenshot(page, join(artefacts, 'default-colour-dark.png'));
  const darkColours = { ink: '#ffffff', background: (await themeColours(page)).background };
  for (const share of seen(dark, darkColours)) assert.ok(share >= 0.8, `${share * 100} % of a line shows on the dark chart`);
  assert.deepEqual(problems, []);
  await page.close();
});

// Two frames painted: what a click or key started has reached the page.
const settle = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
const toolbar = (page) => page.locator('[data-testid=drawing-toolbar]');
const mid = (a, b) => ({ x: Math.round((a.x + b.x) / 2), y: Math.round((a.y + b.y) / 2) });
const shift = (p, dx, dy) => ({ x: p.x + dx, y: p.y + dy });
const near = (a, b, tol, what) => assert.ok(Math.abs(a - b) <= tol, `${what}: ${a} vs ${b}`);

// Selects the drawing under `p` with a click and waits for its toolbar.
async function selectAt(page, p) {
  await clickAt(page, p);
  await toolbar(page).waitFor({ timeout: 30000 });
}

async function undo(page) {
  await page.keyboard.press('Control+z');
}

test('drawings are moved, reshaped, edited, copied, locked, hidden and deleted on the chart, and a reload keeps the result', async () => {
  const { page, problems } = await openChart();
  const area = await plotArea(page);
  const P = (fx, fy) => at(area, fx, fy);

  // A trend line: moved by its body, then by its second handle.
  const a = P(0.15, 0.6);
  const b = P(0.35, 0.4);
  const line = await place(page, 'trendline', 'clicks', [a, b]);
  const m = mid(a, b);
  await dragFrom(page, m, shift(m, 60, 40));
  let now = await storedWhen(page, (l) => byId(l, line.id).anchors[0].t_msc !== line.anchors[0].t_msc, 'the line moved');
  let moved = byId(now, line.id).anchors;
  const dt = moved.map((x, i) => x.t_msc - line.anchors[i].t_msc);
  const dp = moved.map((x, i) => x.price - line.anchors[i].price);
  assert.ok(dt[0] > 0 && dp[0] < 0, `moved right and down: ${dt} ${dp}`);
  near(dt[1], dt[0], 1000, 'both ends move by the same time');
  near(dp[1], dp[0], 1e-7, 'both ends move by the same price');
  const a2 = shift(a, 60, 40);
  const b2 = shift(b, 60, 40);
  await dragFrom(page, b2, shift(b2, 50, -40));
  now = await storedWhen(page, (l) => byId(l, line.id).anchors[1].t_msc !== moved[1].t_msc, 'the handle moved');
  const reshaped = byId(now, line.id).anchors;
  assert.deepEqual(reshaped[0], moved[0], 'the other end stays');
  assert.ok(reshaped[1].t_msc > moved[1].t_msc && reshaped[1].price > moved[1].price);
  moved = reshaped;
  const b3 = shift(b2, 50, -40);
  const lineMid = mid(a2, b3);

  // Width and colour from the toolbar.
  await selectAt(page, lineMid);
  await page.click('[data-testid=toolbar-width]');
  await page.click('[data-testid=width-menu] [data-testid=width-4]');
  await storedWhen(page, (l) => byId(l, line.id).style.lineWidth === 4, 'width 4');
  await page.click('[data-testid=toolbar-color-line]');
  await page.click('[data-testid=swatch-\\#F23645]');
  await storedWhen(page, (l) => /^#f23645/i.test(byId(l, line.id).style.color), 'red');
  await page.keyboard.press('Escape');

  // Ctrl+drag leaves a copy where the pointer lets go; Ctrl+Z takes it back.
  await page.mouse.move(5, 5);
  await dragFrom(page, lineMid, shift(lineMid, 0, 60), ['Control']);
  now = await storedWhen(page, (l) => l.length === 2, 'a clone');
  const clone = now.find((d) => d.id !== line.id);
  assert.equal(clone.kind, 'trendline');
  assert.equal(clone.style.lineWidth, 4);
  assert.ok(clone.anchors[0].price < moved[0].price, 'the copy lies lower');
  assert.deepEqual(byId(now, line.id).anchors, moved, 'the original stays');
  await undo(page);
  await storedWhen(page, (l) => l.length === 1 && l[0].id === line.id, 'the clone undone');

  // Locked, the line refuses a move; unlocked, it is where it was.
  await selectAt(page, lineMid);
  await page.click('[data-testid=toolbar-lock]');
  await storedWhen(page, (l) => byId(l, line.id).locked === true, 'locked');
  await dragFrom(page, lineMid, shift(lineMid, 80, 0));
  await selectAt(page, lineMid);
  await page.click('[data-testid=toolbar-lock]');
  now = await storedWhen(page, (l) => !byId(l, line.id).locked, 'unlocked');
  assert.deepEqual(byId(now, line.id).anchors, moved, 'the locked line did not move');

  // A horizontal line: a double click opens its settings; a new price and Ok moves it.
  const hy = P(0.6, 0.25);
  const hline = await place(page, 'horizontal', 'clicks', [hy]);
  await page.mouse.dblclick(hy.x + 40, hy.y);
  await page.waitForSelector('[data-testid=drawing-settings]', { timeout: 30000 });
  await page.click('[data-testid=settings-tab-Coordinates]');
  const newPrice = (hline.anchors[0].price - 0.0001).toFixed(5);
  await page.fill('[data-testid=settings-price-0]', newPrice);
  await page.click('[data-testid=settings-ok]');
  await page.waitForSelector('[data-testid=drawing-settings]', { state: 'hidden' });
  now = await storedWhen(page, (l) => Math.abs(byId(l, hline.id).anchors[0].price - Number(newPrice)) < 1e-9, `price ${newPrice}`);
  assert.equal(byId(now, hline.id).anchors[0].t_msc, hline.anchors[0].t_msc);

  // A rectangle: its text through the toolbar's settings and Ok; Cancel puts back what was.
  const r0 = P(0.45, 0.55);
  const r1 = P(0.6, 0.75);
  const rect = await place(page, 'rectangle', 'drag', [r0, r1]);
  const rectEdge = { x: Math.round((r0.x + r1.x) / 2), y: r0.y };
  await selectAt(page, rectEdge);
  await page.click('[data-testid=toolbar-settings]');
  await page.click('[data-testid=settings-tab-Text]');
  await page.fill('[data-testid=settings-text]', 'Supply zone');
  await page.click('[data-testid=settings-ok]');
  await page.waitForSelector('[data-testid=drawing-settings]', { state: 'hidden' });
  await storedWhen(page, (l) => byId(l, rect.id).text === 'Supply zone', 'the new text');
  await page.click('[data-testid=toolbar-settings]');
  await page.click('[data-testid=settings-tab-Text]');
  await page.fill('[data-testid=settings-text]', 'Not this');
  await page.click('[data-testid=settings-tab-Coordinates]');
  await page.fill('[data-testid=settings-price-0]', (rect.anchors[0].price + 0.0002).toFixed(5));
  await page.click('[data-testid=settings-cancel]');
  await page.waitForSelector('[data-testid=drawing-settings]', { state: 'hidden' });
  now = await storedWhen(page, (l) => byId(l, rect.id).text === 'Supply zone', 'the text put back');
  assert.deepEqual(byId(now, rect.id).anchors, rect.anchors, 'Cancel keeps the anchors');

  // More → Clone adds one; Ctrl+Z takes it away.
  await selectAt(page, rectEdge);
  await page.click('[data-testid=toolbar-more]');
  await page.click('[data-testid=more-menu] [data-testid=more-clone]');
  now = await storedWhen(page, (l) => l.length === 4, 'a cloned rectangle');
  const copy = now.find((d) => ![line.id, hline.id, rect.id].includes(d.id));
  assert.equal(copy.kind, 'rectangle');
  assert.equal(copy.text, 'Supply zone');
  assert.deepEqual(copy.anchors, rect.anchors);
  await undo(page);
  await storedWhen(page, (l) => l.length === 3 && !byId(l, copy.id), 'the copy undone');

  // Removed from the toolbar, and back with Ctrl+Z.
  await selectAt(page, rectEdge);
  await page.click('[data-testid=toolbar-remove]');
  await storedWhen(page, (l) => !byId(l, rect.id), 'the rectangle removed');
  await toolbar(page).waitFor({ state: 'hidden' });
  await undo(page);
  await storedWhen(page, (l) => byId(l, rect.id)?.text === 'Supply zone', 'the rectangle back');
  await page.keyboard.press('Control+y');
  await storedWhen(page, (l) => !byId(l, rect.id), 'the removal redone');
  await undo(page);
  now = await storedWhen(page, (l) => byId(l, rect.id)?.text === 'Supply zone', 'the rectangle back again');

  // A text: the Delete key takes it away, Ctrl+Z brings it back.
  const tp = P(0.75, 0.6);
  const text = await place(page, 'text', 'clicks', [tp]);
  await page.keyboard.press('Escape');
  await toolbar(page).waitFor({ state: 'hidden' });
  await selectAt(page, shift(tp, 30, 8));
  await page.keyboard.press('Delete');
  await storedWhen(page, (l) => !byId(l, text.id), 'the text deleted');
  await undo(page);
  await storedWhen(page, (l) => byId(l, text.id)?.text === 'Note on the chart', 'the text back');

  // A long position moved by its body: its three anchors move in time together.
  const lp = P(0.2, 0.8);
  const pos = await place(page, 'longPosition', 'clicks', [lp]);
  await page.keyboard.press('Escape');
  const inZone = shift(lp, 40, -15);
  await dragFrom(page, inZone, shift(inZone, 50, 0));
  now = await storedWhen(page, (l) => byId(l, pos.id).anchors[0].t_msc !== pos.anchors[0].t_msc, 'the position moved');
  const pdt = byId(now, pos.id).anchors.map((x, i) => x.t_msc - pos.anchors[i].t_msc);
  assert.ok(pdt[0] > 0);
  near(pdt[1], pdt[0], 1000, 'the position keeps its width');
  near(byId(now, pos.id).anchors[0].price, pos.anchors[0].price, 1e-9, 'a flat drag keeps the entry');

  // Hide all: nothing can be selected on the chart; show all: the line answers a click again.
  await page.keyboard.press('Escape');
  await page.click('[data-testid=rail-hide]');
  await page.waitForFunction(() => document.querySelector('[data-testid=rail-hide]')?.getAttribute('aria-pressed') === 'true', null, WAIT);
  await clickAt(page, lineMid);
  await settle(page);
  assert.equal(await toolbar(page).count(), 0, 'a hidden drawing is not selected');
  await page.click('[data-testid=rail-hide]');
  await page.waitForFunction(() => document.querySelector('[data-testid=rail-hide]')?.getAttribute('aria-pressed') !== 'true', null, WAIT);
  await selectAt(page, lineMid);

  // The object tree lists what is there; a row's delete button removes its drawing.
  const before = await stored(page);
  await page.click('[data-testid=rail-tree]');
  for (const d of before) await page.waitForSelector(`[data-testid=tree-row-${d.id}]`);
  assert.equal(await page.locator('[data-testid=object-tree] [data-testid^=tree-row-]').count(), before.length);
  assert.match(await page.textContent(`[data-testid=tree-row-${rect.id}]`), /Supply zone/);
  await page.click(`[data-testid=tree-delete-${hline.id}]`);
  await page.waitForSelector(`[data-testid=tree-row-${hline.id}]`, { state: 'detached' });
  const kept = await storedWhen(page, (l) => l.length === before.length - 1, 'one fewer');
  await page.click('[data-testid=tree-close]');

  // After a reload the page holds exactly what was stored, and a click selects the moved line.
  await page.reload();
  await shown(page);
  await page.click('[data-testid=rail-tree]');
  for (const d of kept) await page.waitForSelector(`[data-testid=tree-row-${d.id}]`);
  assert.equal(await page.locator('[data-testid=object-tree] [data-testid^=tree-row-]').count(), kept.length);
  await page.click('[data-testid=tree-close]');
  await selectAt(page, lineMid);
  await page.click('[data-testid=toolbar-lock]');
  await storedWhen(page, (l) => byId(l, line.id).locked === true, 'locked after the reload');
  await page.click('[data-testid=toolbar-lock]');
  const again = await storedWhen(page, (l) => !byId(l, line.id).locked, 'unlocked after the reload');
  assert.deepEqual(normalized(again), normalized(kept));
  assert.deepEqual(problems, []);
  await page.close();
});

// Body moves and handle drags over several kinds: where the body is grabbed (a point on an
// edge away from the middle handles, or inside a filled zone), cell fractions as in the
// placement table.
const RESHAPED = [
  { kind: 'ray', pts: [[0.2, 0.7], [0.7, 0.3]], body: [0.45, 0.5] },
  { kind: 'rectangle', how: 'drag', pts: [[0.2, 0.3], [0.8, 0.7]], body: [0.4, 0.55] },
  { kind: 'fib', pts: [[0.2, 0.8], [0.8, 0.2]], body: [0.4, 0.6] },
  { kind: 'triangle', pts: [[0.2, 0.8], [0.5, 0.2], [0.8, 0.8]], body: [0.35, 0.8] },
  { kind: 'priceRange', pts: [[0.2, 0.8], [0.8, 0.2]], body: [0.4, 0.4] },
  // The channel's third anchor (its far side) follows the first end's handle.
  { kind: 'parallelChannel', pts: [[0.1, 0.5], [0.9, 0.3], [0.5, 0.8]], body: [0.3, 0.45], stays: [1] },
];

test('drawings of several kinds move by their body, reshape by a handle, and are cloned and deleted', async () => {
  const { page, problems } = await openChart();
  const area = await plotArea(page);
  const inner = { x: area.x + 40, y: area.y + 80, width: area.width - 100, height: area.height - 120 };
  const cols = 3;
  const cell = (i, [fx, fy]) => ({
    x: Math.round(inner.x + ((i % cols) + fx) * (inner.width / cols)),
    y: Math.round(inner.y + (Math.floor(i / cols) + fy) * (inner.height / 2)),
  });
  for (const [i, k] of RESHAPED.entries()) {
    const points = k.pts.map((p) => cell(i, p));
    const d = await place(page, k.kind, k.how ?? 'clicks', points);
    await page.keyboard.press('Escape');

    const grab = cell(i, k.body);
    await dragFrom(page, grab, shift(grab, 30, 25));
    const now = await storedWhen(page, (l) => byId(l, d.id).anchors[0].t_msc !== d.anchors[0].t_msc, `${k.kind} moved`);
    const moved = byId(now, d.id).anchors;
    const dt = moved.map((x, j) => x.t_msc - d.anchors[j].t_msc);
    const dp = moved.map((x, j) => x.price - d.anchors[j].price);
    assert.ok(dt[0] > 0 && dp[0] < 0, `${k.kind} moved right and down: ${dt} ${dp}`);
    for (let j = 1; j < moved.length; j++) {
      near(dt[j], dt[0], 1000, `${k.kind} anchor ${j} time shift`);
      near(dp[j], dp[0], 1e-7, `${k.kind} anchor ${j} price shift`);
    }
    assert.ok(await toolbar(page).isVisible(), `${k.kind} is selected after the move`);

    // The first handle, where the first anchor now is, dragged left and down.
    const h = shift(points[0], 30, 25);
    await dragFrom(page, h, shift(h, -20, 20));
    const after = await storedWhen(page, (l) => byId(l, d.id).anchors[0].t_msc !== moved[0].t_msc, `${k.kind} reshaped`);
    const reshaped = byId(after, d.id).anchors;
    assert.ok(reshaped[0].t_msc < moved[0].t_msc && reshaped[0].price < moved[0].price, `${k.kind} first anchor left and down`);
    for (const j of k.stays ?? [...moved.keys()].slice(1)) assert.deepEqual(reshaped[j], moved[j], `${k.kind} anchor ${j} stays`);

    // Still selected: Delete removes it, Ctrl+Z brings it back as it was. Picked again from
    // the object tree, More → Clone adds a copy on it, and Ctrl+Z takes the copy away.
    const count = after.length;
    await page.keyboard.press('Delete');
    await storedWhen(page, (l) => !byId(l, d.id), `${k.kind} deleted`);
    await undo(page);
    const back = await storedWhen(page, (l) => byId(l, d.id), `${k.kind} back`);
    assert.deepEqual(byId(back, d.id).anchors, reshaped);
    await page.click('[data-testid=rail-tree]');
    // On its name: the rest of the row holds its buttons.
    await page.click(`[data-testid=tree-row-${d.id}] .dr-tree-name`);
    await page.waitForSelector(`[data-testid=tree-row-${d.id}][data-selected=true]`, { timeout: 30000 });
    await page.click('[data-testid=tree-close]');
    await toolbar(page).waitFor({ timeout: 30000 });
    await page.click('[data-testid=toolbar-more]');
    await page.click('[data-testid=more-menu] [data-testid=more-clone]');
    const cloned = await storedWhen(page, (l) => l.length === count + 1, `${k.kind} cloned`);
    assert.deepEqual(cloned.find((x) => !after.some((y) => y.id === x.id)).anchors, reshaped, `${k.kind} copy`);
    await undo(page);
    await storedWhen(page, (l) => l.length === count && byId(l, d.id), `${k.kind} clone undone`);
    await page.keyboard.press('Escape');
  }
  assert.deepEqual(problems, []);
  await page.close();
});

// Every kind, one at a time: an anchor edited in its settings dialog, a copy made from the
// toolbar's More menu and taken back, and a delete from the toolbar undone.
test('every kind is edited in its settings, copied and deleted from its toolbar', async () => {
  const { page, problems } = await openChart();
  const area = await plotArea(page);
  const inner = { x: area.x + 40, y: area.y + 70, width: area.width - 80, height: area.height - 100 };
  for (const [i, k] of KINDS.entries()) {
    const how = k.how === 'hotkey' ? 'clicks' : k.how === 'favorite' ? 'drag' : k.how;
    const d = await place(page, k.kind, how, cellPoints(inner, i, k.pts));
    const count = (await stored(page)).length;

    // Selected from the object tree, on its name.
    await page.keyboard.press('Escape');
    await page.click('[data-testid=rail-tree]');
    await page.click(`[data-testid=tree-row-${d.id}] .dr-tree-name`);
    await page.waitForSelector(`[data-testid=tree-row-${d.id}][data-selected=true]`, { timeout: 30000 });
    await page.click('[data-testid=tree-close]');
    await toolbar(page).waitFor({ timeout: 30000 });

    // Edit: the first anchor's price (the vertical line's time) in the Coordinates tab, then Ok.
    await page.click('[data-testid=toolbar-settings]');
    await page.click('[data-testid=drawing-settings] [data-testid=settings-tab-Coordinates]');
    let edited;
    if (k.kind === 'vertical') {
      const t = d.anchors[0].t_msc - (d.anchors[0].t_msc % 60000) + 120000;
      await page.fill('[data-testid=settings-time-0]', new Date(t).toISOString().slice(0, 19));
      await page.click('[data-testid=settings-ok]');
      edited = await storedWhen(page, (l) => byId(l, d.id)?.anchors[0].t_msc === t, `${k.kind} moved in time`);
    } else {
      const price = Number((d.anchors[0].price + 0.00002).toFixed(6));
      await page.fill('[data-testid=settings-price-0]', String(price));
      await page.click('[data-testid=settings-ok]');
      edited = await storedWhen(page, (l) => Math.abs(byId(l, d.id)?.anchors[0].price - price) < 1e-9, `${k.kind} repriced`);
    }
    await page.waitForSelector('[data-testid=drawing-settings]', { state: 'hidden' });
    const anchors = byId(edited, d.id).anchors;
    assert.deepEqual(anchors.slice(1), d.anchors.slice(1), `${k.kind}: only the first anchor changes`);

    // Copy: More → Clone adds one on the same anchors; Ctrl+Z takes it back.
    await toolbar(page).waitFor({ timeout: 30000 });
    await page.click('[data-testid=toolbar-more]');
    await page.click('[data-testid=more-menu] [data-testid=more-clone]');
    const cloned = await storedWhen(page, (l) => l.length === count + 1, `${k.kind} cloned`);
    const copy = cloned.find((x) => x.id !== d.id && !edited.some((y) => y.id === x.id));
    assert.equal(copy.kind, k.kind);
    assert.deepEqual(copy.anchors, anchors, `${k.kind} copy`);
    await undo(page);
    await storedWhen(page, (l) => l.length === count, `${k.kind} clone undone`);

    // Delete from the toolbar (after selecting it again), then undo.
    await page.click('[data-testid=rail-tree]');
    await page.click(`[data-testid=tree-row-${d.id}] .dr-tree-name`);
    await page.click('[data-testid=tree-close]');
    await toolbar(page).waitFor({ timeout: 30000 });
    await page.click('[data-testid=toolbar-remove]');
    await storedWhen(page, (l) => !byId(l, d.id), `${k.kind} deleted`);
    await undo(page);
    const back = await storedWhen(page, (l) => byId(l, d.id), `${k.kind} back`);
    assert.deepEqual(byId(back, d.id).anchors, anchors);
    await page.keyboard.press('Escape');
  }
  assert.deepEqual(problems, []);
  await page.close();
});
