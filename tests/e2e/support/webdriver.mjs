// A small W3C WebDriver client over fetch: enough to drive the real windows' pages through
// WebKitWebDriver (windows, scripts, clicks, keys, screenshots).
import { writeFileSync } from 'node:fs';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export class WebDriverSession {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  // Starts `binary` (a program or a script) as the browser, with `args`.
  static async start(driverUrl, binary, args = []) {
    const answer = await request(`${driverUrl}/session`, 'POST', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
    });
    return new WebDriverSession(driverUrl, answer.sessionId);
  }

  cmd(method, path, body) {
    return request(`${this.base}/session/${this.id}${path}`, method, body);
  }

  windowHandles() {
    return this.cmd('GET', '/window/handles');
  }
  switchTo(handle) {
    return this.cmd('POST', '/window', { handle });
  }
  url() {
    return this.cmd('GET', '/url');
  }
  title() {
    return this.cmd('GET', '/title');
  }
  execute(script, ...args) {
    return this.cmd('POST', '/execute/sync', { script, args });
  }
  executeAsync(script, ...args) {
    return this.cmd('POST', '/execute/async', { script, args });
  }
  async find(css) {
    const el = await this.cmd('POST', '/element', { using: 'css selector', value: css });
    const id = el?.[ELEMENT];
    if (!id) throw new Error(`no element ${css}: ${JSON.stringify(el)}`);
    return id;
  }
  async click(css) {
    await this.cmd('POST', `/element/${await this.find(css)}/click`, {});
  }
  // The element a page script answers (null when none), as a driver element id.
  async elementBy(script, ...args) {
    const el = await this.execute(script, ...args);
    return el?.[ELEMENT] ?? null;
  }
  // Clicks the element a page script answers, waiting for it to be there.
  async clickBy(script, what, ms = 20000) {
    const end = Date.now() + ms;
    for (;;) {
      const id = await this.elementBy(script).catch(() => null);
      if (id) return this.cmd('POST', `/element/${id}/click`, {});
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  async clear(css) {
    await this.cmd('POST', `/element/${await this.find(css)}/clear`, {});
  }
  // W3C input actions (pointer drags and the like); the input state is released after them.
  async perform(actions) {
    await this.cmd('POST', '/actions', { actions });
    await this.cmd('DELETE', '/actions').catch(() => {});
  }
  async type(css, text) {
    await this.cmd('POST', `/element/${await this.find(css)}/value`, { text });
  }
  async text(css) {
    return this.cmd('GET', `/element/${await this.find(css)}/text`);
  }
  windowRect() {
    return this.cmd('GET', '/window/rect');
  }
  async screenshot(file) {
    const data = await this.cmd('GET', '/screenshot');
    writeFileSync(file, Buffer.from(data, 'base64'));
  }

  // The handle of the window whose page URL carries `?window=<label>`, waiting for it to open.
  async windowLabelled(label, ms = 20000) {
    const end = Date.now() + ms;
    for (;;) {
      for (const handle of await this.windowHandles()) {
        await this.switchTo(handle);
        const url = await this.url().catch(() => '');
        if (new URL(url || 'about:blank').searchParams.get('window') === label) return handle;
      }
      if (Date.now() > end) throw new Error(`no window labelled ${label}`);
      await new Promise((r) => setTimeout(r, 200));
    }
  }

  // Polls a page expression until it is truthy.
  async until(script, what, ms = 20000) {
    const end = Date.now() + ms;
    for (;;) {
      const value = await this.execute(script).catch(() => null);
      if (value) return value;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  async end() {
    await request(`${this.base}/session/${this.id}`, 'DELETE').catch(() => {});
  }
}

async function request(url, method, body) {
  const res = await fetch(url, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await res.json();
  if (!res.ok || (json.value && json.value.error)) {
    throw new Error(`WebDriver ${method} ${url}: ${json.value?.error ?? res.status} ${json.value?.message ?? ''}`);
  }
  return json.value;
}
