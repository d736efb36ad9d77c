// What a saved screenshot shows: the PNG's pixels, decoded here (8-bit RGB or RGBA, not
// interlaced, as Chromium writes them), and the checks the browser tests make of them: more than
// one colour, and known colours where the page drew them.
import assert from 'node:assert/strict';
import { inflateSync } from 'node:zlib';

export function decodePng(buffer) {
  assert.equal(buffer.subarray(1, 4).toString('latin1'), 'PNG', 'not a PNG');
  let offset = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const data = [];
  while (offset < buffer.length) {
    const length = buffer.readUInt32BE(offset);
    const type = buffer.subarray(offset + 4, offset + 8).toString('latin1');
    const body = buffer.subarray(offset + 8, offset + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      const depth = body[8];
      const colourType = body[9];
      assert.equal(depth, 8, 'only 8-bit pictures are read');
      assert.equal(body[12], 0, 'interlaced pictures are not read');
      channels = { 2: 3, 6: 4 }[colourType];
      assert.ok(channels, `colour type ${colourType} is not read`);
    } else if (type === 'IDAT') {
      data.push(body);
    } else if (type === 'IEND') {
      break;
    }
    offset += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = Buffer.alloc(width * height * 4);
  let previous = Buffer.alloc(stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? line[i - channels] : 0;
      const b = previous[i];
      const c = i >= channels ? previous[i - channels] : 0;
      let add = 0;
      if (filter === 1) add = a;
      else if (filter === 2) add = b;
      else if (filter === 3) add = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        add = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      line[i] = (line[i] + add) & 0xff;
    }
    for (let x = 0; x < width; x++) {
      const o = (y * width + x) * 4;
      pixels[o] = line[x * channels];
      pixels[o + 1] = line[x * channels + 1];
      pixels[o + 2] = line[x * channels + 2];
      pixels[o + 3] = channels === 4 ? line[x * channels + 3] : 255;
    }
    previous = line;
  }
  return { width, height, pixels };
}

// "#rgb", "#rrggbb", "rgb(r, g, b)" or "rgba(r, g, b, a)" as [r, g, b]; null for anything else.
export function cssColour(text) {
  const t = String(text ?? '').trim();
  let m = /^#([0-9a-f]{3})$/i.exec(t);
  if (m) return [...m[1]].map((d) => parseInt(d + d, 16));
  m = /^#([0-9a-f]{6})([0-9a-f]{2})?$/i.exec(t);
  if (m) return [0, 2, 4].map((i) => parseInt(m[1].slice(i, i + 2), 16));
  m = /^rgba?\(\s*([\d.]+)[,\s]+([\d.]+)[,\s]+([\d.]+)/i.exec(t);
  if (m) return [m[1], m[2], m[3]].map((v) => Math.round(Number(v)));
  return null;
}

const clampBox = (img, box) => {
  const b = box ?? { x: 0, y: 0, width: img.width, height: img.height };
  const x0 = Math.max(0, Math.floor(b.x));
  const y0 = Math.max(0, Math.floor(b.y));
  const x1 = Math.min(img.width, Math.ceil(b.x + b.width));
  const y1 = Math.min(img.height, Math.ceil(b.y + b.height));
  return { x0, y0, x1, y1 };
};

// How many pixels of the box (the whole picture without one) lie within `tolerance` of the
// colour on every channel, and out of how many.
export function colourCount(img, rgb, box, tolerance = 12) {
  const { x0, y0, x1, y1 } = clampBox(img, box);
  let hits = 0;
  for (let y = y0; y < y1; y++) {
    for (let x = x0; x < x1; x++) {
      const o = (y * img.width + x) * 4;
      if (Math.abs(img.pixels[o] - rgb[0]) <= tolerance && Math.abs(img.pixels[o + 1] - rgb[1]) <= tolerance && Math.abs(img.pixels[o + 2] - rgb[2]) <= tolerance) hits++;
    }
  }
  return { hits, of: Math.max(0, x1 - x0) * Math.max(0, y1 - y0) };
}

// Distinct colours of the box, each channel cut to its top 5 bits.
export function distinctColours(img, box) {
  const { x0, y0, x1, y1 } = clampBox(img, box);
  const seen = new Set();
  for (let y = y0; y < y1; y++) {
    for (let x = x0; x < x1; x++) {
      const o = (y * img.width + x) * 4;
      seen.add(((img.pixels[o] >> 3) << 10) | ((img.pixels[o + 1] >> 3) << 5) | (img.pixels[o + 2] >> 3));
    }
  }
  return seen.size;
}

// The picture is no blank: at least `min` distinct colours.
export function assertNotBlank(img, what, min = 8) {
  const n = distinctColours(img);
  assert.ok(n >= min, `${what}: ${n} colours in the picture`);
}

// At least `share` of the box (or `atLeast` pixels) shows the colour.
export function assertShows(img, colour, { box, share, atLeast, tolerance = 12 }, what) {
  const rgb = Array.isArray(colour) ? colour : cssColour(colour);
  assert.ok(rgb, `${what}: ${colour} is no colour this check reads`);
  const { hits, of } = colourCount(img, rgb, box, tolerance);
  if (share !== undefined) assert.ok(of > 0 && hits / of >= share, `${what}: ${hits} of ${of} pixels are ${colour}`);
  if (atLeast !== undefined) assert.ok(hits >= atLeast, `${what}: ${hits} pixels are ${colour}, fewer than ${atLeast}`);
}

// A screenshot of the page, saved to `path` and decoded.
export async function screenshot(page, path) {
  return decodePng(await page.screenshot({ path }));
}

// An element's box in page pixels and the colour it paints (its background unless another
// property is named: "stroke" of an SVG line, "color" of a text).
// The colour comes back as "rgba(r, g, b, a)" whatever form the style gives (a canvas of the page
// reads it), so colours written in oklab or with a share of transparency are read too.
export async function paintOf(page, selector, property = 'backgroundColor') {
  const found = await page.evaluate(([s, p]) => {
    const el = document.querySelector(s);
    if (!el) return null;
    const r = el.getBoundingClientRect();
    const canvas = document.createElement('canvas');
    canvas.width = 1;
    canvas.height = 1;
    const c = canvas.getContext('2d');
    c.fillStyle = getComputedStyle(el)[p];
    c.fillRect(0, 0, 1, 1);
    const [red, green, blue, alpha] = c.getImageData(0, 0, 1, 1).data;
    return { box: { x: r.x, y: r.y, width: r.width, height: r.height }, colour: `rgba(${red}, ${green}, ${blue}, ${alpha / 255})`, alpha: alpha / 255 };
  }, [selector, property]);
  assert.ok(found, `no ${selector} on the page`);
  return found;
}

// The picture is no blank and shows each element named over at least `share` of its box in
// the element's own background colour.
export async function assertPainted(page, img, selectors, what, share = 0.4) {
  assertNotBlank(img, what);
  for (const selector of selectors) {
    const paint = await paintOf(page, selector);
    // A colour partly seen through shows mixed with what lies under it: not a colour to look for.
    assert.ok(paint.alpha > 0.99, `${what}: ${selector} paints ${paint.colour}, not a solid background`);
    assertShows(img, paint.colour, { box: paint.box, share, tolerance: 6 }, `${what}: ${selector}`);
  }
}

// The chart pane as the picture shows it: mostly the theme's canvas colour, with candles of both
// colours on it (the page's own theme variables say which colours those are).
export async function assertChartPicture(page, img, what) {
  const { box, colours } = await page.evaluate(() => {
    const r = document.querySelector('[data-testid=chart-container]').getBoundingClientRect();
    const root = getComputedStyle(document.documentElement);
    const v = (name) => root.getPropertyValue(name).trim();
    return { box: { x: r.x, y: r.y, width: r.width, height: r.height }, colours: { bg: v('--c-canvas-bg'), up: v('--c-candle-up'), down: v('--c-candle-down') } };
  });
  assertNotBlank(img, what);
  assertShows(img, colours.bg, { box, share: 0.3, tolerance: 6 }, `${what}: the canvas`);
  assertShows(img, colours.up, { box, atLeast: 60, tolerance: 6 }, `${what}: rising candles`);
  assertShows(img, colours.down, { box, atLeast: 60, tolerance: 6 }, `${what}: falling candles`);
  return { box, colours };
}

// The share of the box's pixels that differ between two pictures of the same size by more than
// `tolerance` on any channel.
export function differingShare(a, b, box, tolerance = 24) {
  assert.deepEqual([a.width, a.height], [b.width, b.height], 'pictures of different sizes');
  const { x0, y0, x1, y1 } = clampBox(a, box);
  let differ = 0;
  for (let y = y0; y < y1; y++) {
    for (let x = x0; x < x1; x++) {
      const o = (y * a.width + x) * 4;
      if (Math.abs(a.pixels[o] - b.pixels[o]) > tolerance || Math.abs(a.pixels[o + 1] - b.pixels[o + 1]) > tolerance || Math.abs(a.pixels[o + 2] - b.pixels[o + 2]) > tolerance) differ++;
    }
  }
  return differ / Math.max(1, (x1 - x0) * (y1 - y0));
}

// How much of a painted line the picture shows: of `samples` points spread evenly along the
// segment from `a` to `b` (page pixels; `trim` of its length left off at each end, where handles
// and arrow heads sit), the share that have, within `radius` pixels, a pixel past the middle
// between the background and the line's colour on every channel: a line that vanished into the
// background, or one painted in the background's colour, shows none.
export function lineShare(img, a, b, { ink, background, samples = 24, radius = 2, trim = 0.08 }) {
  const fg = Array.isArray(ink) ? ink : cssColour(ink);
  const bg = Array.isArray(background) ? background : cssColour(background);
  assert.ok(fg && bg, `${ink} or ${background} is no colour this check reads`);
  assert.ok(fg.some((v, i) => Math.abs(v - bg[i]) > 96), `${ink} on ${background} is no line this check can see`);
  const inked = (o) => [0, 1, 2].every((i) => (fg[i] >= bg[i] ? img.pixels[o + i] >= (fg[i] + bg[i]) / 2 : img.pixels[o + i] <= (fg[i] + bg[i]) / 2));
  let seen = 0;
  for (let s = 0; s < samples; s++) {
    const f = trim + ((1 - 2 * trim) * s) / Math.max(1, samples - 1);
    const cx = Math.round(a.x + (b.x - a.x) * f);
    const cy = Math.round(a.y + (b.y - a.y) * f);
    let found = false;
    for (let y = Math.max(0, cy - radius); !found && y <= Math.min(img.height - 1, cy + radius); y++) {
      for (let x = Math.max(0, cx - radius); !found && x <= Math.min(img.width - 1, cx + radius); x++) {
        found = inked((y * img.width + x) * 4);
      }
    }
    if (found) seen++;
  }
  return seen / samples;
}
