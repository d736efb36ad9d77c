// What a saved desktop picture (PNG, as ImageMagick's import and the WebDriver write them) shows,
// read through ImageMagick: how many colours an area holds and where the program's known marks
// appear in it (the deck's BUY button, the chart's candles, the Workstation's navigation). The
// checks take the area of one window, so a window that draws nothing but its background fails
// them however busy the rest of the picture is.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';

const rgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
// A colour at `alpha` over another, as a disabled (translucent) control shows.
const over = (hex, alpha, background) => {
  const [a, b] = [rgb(hex), rgb(background)];
  return '#' + a.map((v, i) => Math.round(v * alpha + b[i] * (1 - alpha)).toString(16).padStart(2, '0')).join('');
};

// The design colours the marks are drawn in (the dark theme's, as the pages ship).
export const COLOURS = {
  background: '#131722',
  buy: '#2472c8',
  buyHover: '#3a8fe0',
  buyDisabled: over('#2472c8', 0.4, '#131722'),
  accent: '#39c6a3',
  candleUp: '#089981',
  candleDown: '#f23645',
};

export class Picture {
  constructor(width, height, data) {
    this.width = width;
    this.height = height;
    this.data = data;
  }

  static read(file) {
    // The size from the PNG's header chunk (after the 8-byte signature and the chunk's length and
    // type), which comes first in every PNG.
    const header = readFileSync(file).subarray(0, 24);
    assert.equal(header.toString('latin1', 12, 16), 'IHDR', `${file} is not a PNG`);
    const [width, height] = [header.readUInt32BE(16), header.readUInt32BE(20)];
    const data = execFileSync('convert', [`${file}[0]`, '-alpha', 'off', '-depth', '8', 'rgb:-'], {
      maxBuffer: width * height * 3 + 4096,
    });
    assert.equal(data.length, width * height * 3, `${file}: unexpected pixel data`);
    return new Picture(width, height, data);
  }

  // The whole picture, or `area` ({x, y, width, height}) clipped to it.
  #each(area, fn) {
    const { x = 0, y = 0, width = this.width, height = this.height } = area ?? {};
    const x0 = Math.max(0, x);
    const y0 = Math.max(0, y);
    const x1 = Math.min(this.width, x + width);
    const y1 = Math.min(this.height, y + height);
    for (let py = y0; py < y1; py++) {
      let i = (py * this.width + x0) * 3;
      for (let px = x0; px < x1; px++, i += 3) fn(px, py, this.data[i], this.data[i + 1], this.data[i + 2]);
    }
  }

  colours(area) {
    const seen = new Set();
    this.#each(area, (_x, _y, r, g, b) => seen.add((r << 16) | (g << 8) | b));
    return seen.size;
  }

  // The pixels within `tolerance` of `hex` on every channel, and the box holding them.
  find(hex, area, tolerance = 8) {
    const [cr, cg, cb] = rgb(hex);
    let count = 0;
    let left = Infinity, top = Infinity, right = -1, bottom = -1;
    this.#each(area, (x, y, r, g, b) => {
      if (Math.abs(r - cr) > tolerance || Math.abs(g - cg) > tolerance || Math.abs(b - cb) > tolerance) return;
      count++;
      left = Math.min(left, x);
      top = Math.min(top, y);
      right = Math.max(right, x);
      bottom = Math.max(bottom, y);
    });
    return { count, box: count ? { x: left, y: top, width: right - left + 1, height: bottom - top + 1 } : null };
  }

  // The separate runs of columns that hold `hex` at least `tall` pixels high in one stretch:
  // many narrow ones for a row of candles, one for a button or a label, none for a thin
  // horizontal line (a stop or target level) in that colour.
  columnRuns(hex, area, tolerance = 8, tall = 4) {
    const [cr, cg, cb] = rgb(hex);
    const stretch = new Map(); // column -> [last row seen, current stretch]
    const hit = new Set();
    this.#each(area, (x, y, r, g, b) => {
      if (Math.abs(r - cr) > tolerance || Math.abs(g - cg) > tolerance || Math.abs(b - cb) > tolerance) return;
      const [last, length] = stretch.get(x) ?? [-2, 0];
      const now = last === y - 1 ? length + 1 : 1;
      stretch.set(x, [y, now]);
      if (now >= tall) hit.add(x);
    });
    const columns = [...hit].sort((a, b) => a - b);
    return columns.filter((x, i) => i === 0 || columns[i - 1] !== x - 1).length;
  }
}

const describe = (file, area) => (area ? `${file} at ${JSON.stringify(area)}` : file);

// The window's area holds a page's worth of colours: text, controls, not a plain background.
export function assertDrawn(file, area = null, minColours = 24) {
  const picture = Picture.read(file);
  const colours = picture.colours(area);
  assert.ok(colours >= minColours, `${describe(file, area)} shows ${colours} colours: the window is not drawn`);
  return picture;
}

// The Workstation: its navigation down the left edge, the current screen's accent bar and icon
// (looked for below the window bar, whose logo has the accent colour too, and in the width of
// the collapsed navigation, where no screen draws).
export function assertWorkstation(file, area = null) {
  const picture = assertDrawn(file, area);
  const base = area ?? { x: 0, y: 0, width: picture.width, height: picture.height };
  const nav = { x: base.x, y: base.y + 40, width: Math.min(64, base.width), height: base.height - 40 };
  const accent = picture.find(COLOURS.accent, nav, 12);
  assert.ok(accent.count >= 30, `${describe(file, nav)}: no navigation with its accent (${accent.count} pixels)`);
  return picture;
}

// The chart: a row of candles of both colours (a button or a price label in those colours is
// one run of columns, not several).
export function assertCandles(file, area = null) {
  const picture = assertDrawn(file, area);
  for (const [name, hex] of [['rising', COLOURS.candleUp], ['falling', COLOURS.candleDown]]) {
    const runs = picture.columnRuns(hex, area, 10);
    assert.ok(runs >= 5, `${describe(file, area)}: no ${name} candles (${runs} runs of ${hex})`);
  }
  return picture;
}

// The deck: its BUY button, enabled, under the pointer or (without a session) disabled; a button's
// worth of pixels in its colour, not a stray edge.
export function assertDeck(file, area = null) {
  const picture = assertDrawn(file, area);
  const seen = [COLOURS.buy, COLOURS.buyHover, COLOURS.buyDisabled].map((hex) => picture.find(hex, area, 6).count);
  assert.ok(Math.max(...seen) >= 400, `${describe(file, area)}: no BUY button (${seen.join('/')} pixels)`);
  return picture;
}

// ---- a step's own marks ----
// A step's picture is checked where the step shows itself: an element of the page (an enabled
// button, a row, a pill at its price's height), at the place the page gives it and in the
// colours the page draws it in, read from the page when the picture is due. Marks every state of
// the window shows (its navigation, its background) pass on a stale or half-drawn picture; these
// do not.

// The page's answer for each mark: the element's box (viewport pixels) and that of its text,
// the colour its text (that of the element holding its first words) or its border is drawn in
// over what lies under it, the background it is drawn on, and whether it is drawn solid (no
// translucency on it or its ancestors). Colours go through a canvas, so any form the style gives
// (oklab, a share of transparency) is read as plain RGB.
const MARKS_SCRIPT = `
const sought = arguments[0];
const canvas = document.createElement('canvas');
canvas.width = 1;
canvas.height = 1;
const g = canvas.getContext('2d', { willReadFrequently: true });
const read = (css) => {
  g.clearRect(0, 0, 1, 1);
  g.fillStyle = '#000';
  g.fillStyle = css;
  g.fillRect(0, 0, 1, 1);
  const [r, gr, b, a] = g.getImageData(0, 0, 1, 1).data;
  return [r, gr, b, a / 255];
};
const over = (top, under) => top.slice(0, 3).map((v, i) => Math.round(v * top[3] + under[i] * (1 - top[3])));
return sought.map((wish) => {
  const el = document.querySelector(wish.css);
  if (!el) return null;
  const r = el.getBoundingClientRect();
  if (r.width < 1 || r.height < 1) return null;
  // The layers under the element, from it up to the first opaque one, laid over each other.
  const layers = [];
  let opacity = 1;
  for (let e = el; e; e = e.parentElement) {
    const style = getComputedStyle(e);
    opacity *= Number(style.opacity);
    if (layers.length === 0 || layers.at(-1)[3] < 1) {
      const c = read(style.backgroundColor);
      if (c[3] > 0) layers.push(c);
    }
  }
  let background = [255, 255, 255];
  for (const layer of layers.reverse()) background = over(layer, background);
  const box = (b) => ({ x: b.x, y: b.y, width: b.width, height: b.height });
  let inkElement = el;
  let inkBox = box(r);
  if ((wish.ink ?? 'color') === 'color') {
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT, (n) => (n.textContent.trim() ? NodeFilter.FILTER_ACCEPT : NodeFilter.FILTER_SKIP));
    const first = walker.nextNode();
    if (first) {
      inkElement = first.parentElement;
      const range = document.createRange();
      range.selectNodeContents(el);
      const t = range.getBoundingClientRect();
      if (t.width >= 1 && t.height >= 1) inkBox = box(t);
    }
  }
  const ink = read(getComputedStyle(inkElement)[wish.ink ?? 'color']);
  const drawn = over([ink[0], ink[1], ink[2], ink[3] * opacity], background);
  const hex = (c) => '#' + c.map((v) => v.toString(16).padStart(2, '0')).join('');
  return { rect: box(r), inkRect: inkBox, ink: hex(drawn), background: hex(background), opaque: opacity > 0.99 };
});`;

// The marks `sought` name, as the page has them now, once every one is on the page (and drawn
// solid where `solid` asks it). Each sought mark: { name, css, ink ('color', or a border's colour
// property), fill (the element's background covers its box), minInk (pixels of its ink, 12
// unless told), solid, absent (no ink there) }. One that has its `rect` already (a mark of
// an earlier step, kept to see it gone) is taken as it is.
export async function findMarks(session, sought, ms = 30000) {
  const end = Date.now() + ms;
  const asked = sought.filter((s) => !s.rect);
  for (;;) {
    const answers = await session.execute(MARKS_SCRIPT, asked.map(({ css, ink }) => ({ css, ink }))).catch(() => null);
    const found = answers && sought.map((s) => (s.rect ? {} : answers[asked.indexOf(s)]));
    const ready = found && found.every((m, i) => m && (!sought[i].solid || sought[i].rect || m.opaque));
    if (ready) return sought.map((wish, i) => ({ ...wish, ...found[i] }));
    if (Date.now() > end) {
      const missing = sought.filter((_, i) => !found?.[i] || (sought[i].solid && !sought[i].rect && !found[i].opaque)).map((s) => s.name ?? s.css);
      throw new Error(`the page does not show ${missing.join(', ')}`);
    }
    await new Promise((r) => setTimeout(r, 150));
  }
}

const inside = (rect, origin, inset) => ({
  x: Math.round(rect.x + origin.x) + inset,
  y: Math.round(rect.y + origin.y) + inset,
  width: Math.max(1, Math.round(rect.width) - 2 * inset),
  height: Math.max(1, Math.round(rect.height) - 2 * inset),
});

// What a mark shows in a picture, its box moved by `origin` (where the page's top left lies in
// the picture): its ink (text or border in the mark's colour), the share of its box in its
// background, and the share in plain black (a web view that has not drawn there yet). The ink
// tolerance takes the core of anti-aliased text; a background is matched closely.
export function markSeen(picture, mark, origin = { x: 0, y: 0 }) {
  const box = inside(mark.rect, origin, 1);
  const area = box.width * box.height;
  const ink = picture.find(mark.ink, inside(mark.inkRect ?? mark.rect, origin, 0), 28).count;
  const fill = picture.find(mark.background, box, 6).count / area;
  const black = picture.find('#000000', box, 3).count / area;
  return { box, ink, fill, black };
}

// Every mark is in the picture at its place: its ink, its background where `fill` asks for it,
// no black unless it draws black; a mark with `absent` (a level's old place) shows no ink.
export function assertMarks(file, marks, origin = { x: 0, y: 0 }, picture = Picture.read(file)) {
  for (const mark of marks) {
    const seen = markSeen(picture, mark, origin);
    const what = `${file}: ${mark.name ?? mark.css} at ${JSON.stringify(seen.box)}`;
    const minInk = mark.minInk ?? 12;
    if (mark.absent) {
      assert.ok(seen.ink < Math.max(3, minInk / 4), `${what} still shows ${seen.ink} pixels of ${mark.ink}`);
      continue;
    }
    assert.ok(seen.ink >= minInk, `${what} shows ${seen.ink} pixels of ${mark.ink}, not the mark (${minInk} wanted)`);
    if (mark.fill) assert.ok(seen.fill >= 0.5, `${what}: ${(seen.fill * 100).toFixed(0)} % of it in ${mark.background}, not the mark's background`);
    const blackDrawn = rgb(mark.background).every((v) => v < 8) || rgb(mark.ink).every((v) => v < 8);
    if (!blackDrawn) assert.ok(seen.black < 0.25, `${what}: ${(seen.black * 100).toFixed(0)} % black, not drawn there yet`);
  }
  return picture;
}

// Of the places `areas` a page may have in a picture of the display (the windows of its size),
// the one where the display shows the page's own picture most nearly (compared on a grid of
// pixels: a clock that moved between the two pictures changes little).
export function placeOf(pagePicture, displayPicture, areas) {
  let best = null;
  let bestDiff = Infinity;
  for (const area of areas) {
    let diff = 0;
    let n = 0;
    for (let y = 4; y < pagePicture.height; y += 12) {
      for (let x = 4; x < pagePicture.width; x += 12) {
        const dx = x + area.x;
        const dy = y + area.y;
        if (dx < 0 || dy < 0 || dx >= displayPicture.width || dy >= displayPicture.height) continue;
        const i = (y * pagePicture.width + x) * 3;
        const j = (dy * displayPicture.width + dx) * 3;
        for (let c = 0; c < 3; c++) diff += Math.abs(pagePicture.data[i + c] - displayPicture.data[j + c]);
        n++;
      }
    }
    const mean = n ? diff / n : Infinity;
    if (mean < bestDiff) [best, bestDiff] = [area, mean];
  }
  return best;
}

// The share of the box whose pixels differ by more than `tolerance` on a channel between two
// pictures: a clock or a figure that a step changes shows different pixels in its box.
export function changedShare(a, b, box, tolerance = 24) {
  let differ = 0;
  let all = 0;
  const x1 = Math.min(a.width, b.width, box.x + box.width);
  const y1 = Math.min(a.height, b.height, box.y + box.height);
  for (let y = Math.max(0, box.y); y < y1; y++) {
    for (let x = Math.max(0, box.x); x < x1; x++) {
      all++;
      const i = (y * a.width + x) * 3;
      const j = (y * b.width + x) * 3;
      if ([0, 1, 2].some((c) => Math.abs(a.data[i + c] - b.data[j + c]) > tolerance)) differ++;
    }
  }
  return all ? differ / all : 0;
}

// The mark's box shows something else than it did in `earlier` (the picture of the step
// before): a step that changes what the mark says has been drawn. The same text draws to the
// same pixels, so a small share suffices: a clock that moved by one digit changes under 2 % of
// its box.
export function assertChangedFrom(file, picture, earlierFile, mark, origin = { x: 0, y: 0 }) {
  const box = inside(mark.rect, origin, 0);
  const share = changedShare(picture, Picture.read(earlierFile), box);
  assert.ok(share >= 0.005, `${file}: ${mark.name ?? mark.css} at ${JSON.stringify(box)} looks as in ${earlierFile} (${(share * 100).toFixed(1)} % changed)`);
}

// Takes a picture (`take`) until the marks `sought` name, found on the page just before and just
// after it, are where they were both times and `check` (given them) passes on it: a picture taken
// while the page still laid its marks out is taken again. Answers the marks.
export async function untilMarksShown(session, take, file, sought, check, ms = 20000) {
  let marks = null;
  let moved = false;
  const places = (found) => JSON.stringify(found.map((m) => [m.rect, m.inkRect, m.ink, m.background]));
  await untilShown(async () => {
    const before = await findMarks(session, sought);
    await take();
    marks = await findMarks(session, sought);
    moved = places(before) !== places(marks);
  }, () => {
    assert.ok(!moved, `${file}: the page moved its marks while the picture was taken`);
    check(marks);
  }, ms);
  return marks;
}

// Takes a picture (`take`) until `check` passes on it, for at most `ms`: a window shows its new
// content a frame or more after its page has it, and a check that still fails then fails the test.
// A picture that could not be taken counts as one not yet drawn: WebKitWebDriver answers a
// screenshot with "unknown error" now and then on a loaded machine, and the next one succeeds.
export async function untilShown(take, check, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      await take();
      return check();
    } catch (error) {
      if (Date.now() > end) throw error;
      await new Promise((r) => setTimeout(r, 250));
    }
  }
}
