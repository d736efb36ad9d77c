// The bridge's page protocol, spoken from inside a page the test controls (so the browser sends
// its own Origin) as a window's own page speaks it: requests by id and their answers, events
// (each kept as its text too: request ids can exceed what a page's numbers hold exactly) and
// channel messages per channel id, in arrival order.

// Opens the bridge as the main window from `page`, for the companion serving `url` (by default
// the page's own address). Answers whether the connection opened.
export async function openBridge(page, url = null) {
  await page.evaluate((pageUrl) => {
    const u = new URL(pageUrl ?? location.href);
    const token = u.pathname.split('/')[1];
    const ws = new WebSocket(`ws://${u.host}/${token}/bridge?window=main`);
    const state = { ws, next: 1, answers: {}, events: [], channels: {}, opened: false, failed: false };
    ws.onopen = () => { state.opened = true; };
    ws.onerror = () => { state.failed = true; };
    ws.onclose = () => { state.failed = state.failed || !state.opened; };
    ws.onmessage = (m) => {
      const msg = JSON.parse(m.data);
      if (msg.kind === 'answer') state.answers[msg.id] = msg;
      if (msg.kind === 'event') state.events.push({ ...msg, text: m.data });
      if (msg.kind === 'channel') (state.channels[msg.channel] ??= []).push(msg.message);
    };
    window.__bridge = state;
  }, url);
  await page.waitForFunction(() => window.__bridge.opened || window.__bridge.failed);
  return page.evaluate(() => window.__bridge.opened);
}

// Sends one request of `kind` with `fields` and answers its answer.
export async function call(page, kind, fields, timeout = 30000) {
  const id = await page.evaluate(({ kind, fields }) => {
    const b = window.__bridge;
    const id = b.next++;
    b.ws.send(JSON.stringify({ kind, id, ...fields }));
    return id;
  }, { kind, fields });
  await page.waitForFunction((id) => window.__bridge.answers[id] !== undefined, id, { timeout });
  return page.evaluate((id) => window.__bridge.answers[id], id);
}

// Calls a command and answers its answer ({ ok, value } or { ok: false, error }).
export function invoke(page, cmd, args = {}, timeout = 30000) {
  return call(page, 'invoke', { cmd, args }, timeout);
}
