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

// Takes a picture (`take`) until `check` passes on it, for at most `ms`: a window shows its new
// content a frame or more after its page has it, and a check that still fails then fails the test.
export async function untilShown(take, check, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    await take();
    try {
      return check();
    } catch (error) {
      if (Date.now() > end) throw error;
      await new Promise((r) => setTimeout(r, 250));
    }
  }
}
