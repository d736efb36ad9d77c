// The acceptance walks' picture checks against pictures of steps not (or not yet) drawn: each
// picture, cut from a real run of the walks, shows a window that is drawn but not in the step's
// state. The window-wide check the walks made before passes on it; the step's own marks, looked
// for where the page has them, do not. The same marks pass on the step's real picture.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  assertCandles, assertChangedFrom, assertDeck, assertDrawn, assertMarks, assertWorkstation, placeOf, Picture,
} from './support/desktop-picture.mjs';

const fixtures = join(import.meta.dirname, 'fixtures/pictures');
const file = (name) => join(fixtures, name);
// The marks each step's check looked for (as the walks found them on the page), in the
// fixtures' pixels.
const marks = JSON.parse(readFileSync(file('marks.json'), 'utf8'));

// [what the picture shows, its file, the window-wide check of before, the step's check,
// whether the step's check passes]
const cases = [
  ['the Launchpad before the symbol is chosen (MT5 not yet offered)', 'launchpad-no-symbol.png',
    (f) => assertWorkstation(f), (f) => assertMarks(f, marks.launchpad), false],
  ['the Launchpad with EURUSD chosen and MT5 launch offered', 'launchpad.png',
    (f) => assertWorkstation(f), (f) => assertMarks(f, marks.launchpad), true],
  ['the Launchpad after the session with its header card not drawn', 'ended-header-blank.png',
    (f) => assertWorkstation(f), (f) => assertMarks(f, marks.ended), false],
  ['the Launchpad after the session', 'ended.png',
    (f) => assertWorkstation(f), (f) => assertMarks(f, marks.ended), true],
  ['the open deck drawn only in its bar, black where the drawer goes', 'deck-drawer-unpainted.png',
    (f) => assertDeck(f), (f) => assertMarks(f, marks.position), false],
  ['the open deck with the position in its drawer', 'deck-position.png',
    (f) => assertDeck(f), (f) => assertMarks(f, marks.position), true],
  ['the chart with the stop still at its old level', 'stop-not-moved.png',
    (f) => assertCandles(f), (f) => assertMarks(f, marks.stopDragged), false],
  ['the chart with the stop at its new level', 'stop-dragged.png',
    (f) => assertCandles(f), (f) => assertMarks(f, marks.stopDragged), true],
  ['a recording frame of the chart window before its page is drawn', 'frame-chart-not-drawn.png',
    (f) => assertDrawn(f), (f) => assertDeck(f, marks.chartWindow), false],
  ['the bottom of a recording frame of the chart window', 'frame-bottom.png',
    (f) => assertDrawn(f), (f) => assertDeck(f, marks.chartWindowBottom), true],
];

test('a step\'s picture passes its check only when it shows the step', async (t) => {
  for (const [what, name, before, check, shown] of cases) {
    await t.test(what, () => {
      before(file(name)); // the window-wide check passes either way
      if (shown) check(file(name));
      else assert.throws(() => check(file(name)), assert.AssertionError);
    });
  }
});

test('a page is found in the display\'s picture where it shows, not where a window list says', () => {
  // A display of plain black with the page's picture 27 pixels down and 13 across.
  const page = Picture.read(file('stop-dragged.png'));
  const [x, y] = [13, 27];
  const display = new Picture(page.width + 40, page.height + 40, Buffer.alloc((page.width + 40) * (page.height + 40) * 3));
  for (let row = 0; row < page.height; row++) {
    page.data.copy(display.data, ((row + y) * display.width + x) * 3, row * page.width * 3, (row + 1) * page.width * 3);
  }
  const size = { width: page.width, height: page.height };
  const places = [{ x: 0, y: 0, ...size }, { x: 14, y: 40, ...size }, { x, y, ...size }];
  assert.deepEqual(placeOf(page, display, places), places[2]);
});

test('a mark a step changes counts only when its box looks different from the earlier step\'s', () => {
  // The stop pill's new place: the pill is there after the drag, plain chart before it.
  const [pill] = marks.stopDragged;
  const after = Picture.read(file('stop-dragged.png'));
  assertChangedFrom(file('stop-dragged.png'), after, file('stop-not-moved.png'), pill);
  assert.throws(() => assertChangedFrom(file('stop-dragged.png'), after, file('stop-dragged.png'), pill), assert.AssertionError);
});

test('a clock moved on by one digit counts as changed', () => {
  // The resumed chart's clock (00:04:45) and the same clock after a short play (00:04:49): one
  // digit of the box's text differs, under 2 % of its pixels.
  const clock = { name: 'the chart clock', rect: { x: 12, y: 10, width: 76, height: 28 } };
  const played = file('clock-four-seconds-on.png');
  assertChangedFrom(played, Picture.read(played), file('clock-resumed.png'), clock);
  assert.throws(() => assertChangedFrom(played, Picture.read(played), played, clock), assert.AssertionError);
});
