import { describe, expect, it, vi } from 'vitest';
import {
  Channel,
  CONNECTION_LOST,
  type ConnectionState,
  Host,
  type SocketLike,
  bridgeUrlOf,
  insideHostOf,
  windowLabelOf,
} from './host';

class FakeSocket implements SocketLike {
  binaryType = 'blob';
  sent: (string | Uint8Array)[] = [];
  closed = false;
  onopen: ((event: unknown) => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onclose: ((event: unknown) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;

  constructor(readonly url: string) {}

  send(data: string | ArrayBuffer | Uint8Array): void {
    this.sent.push(data instanceof ArrayBuffer ? new Uint8Array(data) : data);
  }
  close(): void {
    this.closed = true;
  }

  // What the bridge would do.
  hello(label = 'main'): void {
    this.receive({ kind: 'hello', window: label });
  }
  receive(message: unknown): void {
    this.onmessage?.({ data: JSON.stringify(message) });
  }
  drop(): void {
    this.onclose?.({});
  }
  // The JSON text frames sent so far, parsed, and forgotten.
  take(): Record<string, unknown>[] {
    const out = this.sent.map((frame) => JSON.parse(frame as string) as Record<string, unknown>);
    this.sent = [];
    return out;
  }
}

function setUp() {
  const sockets: FakeSocket[] = [];
  const timers: { run: () => void; delay: number }[] = [];
  const states: ConnectionState[] = [];
  const host = new Host({
    url: 'ws://127.0.0.1:9/tok/bridge?window=main',
    label: 'main',
    createSocket: (url) => {
      const socket = new FakeSocket(url);
      sockets.push(socket);
      return socket;
    },
    reconnectDelaysMs: [10, 20],
    schedule: (run, delay) => timers.push({ run, delay }),
  });
  host.onStateChange((state) => states.push(state));
  const socket = () => sockets[sockets.length - 1];
  return { host, sockets, timers, states, socket };
}

const settled = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('invoke', () => {
  it('waits for the greeting, then sends the call and settles with its one answer', async () => {
    const { host, socket, states } = setUp();
    const result = host.invoke<{ n: number }>('get_bars', { timeframe: 'M1', toMsc: 5 });
    const failure = host.invoke('pick_file');
    expect(socket().sent).toEqual([]);
    expect(host.state).toBe('connecting');

    socket().hello();
    expect(states).toEqual(['connected']);
    expect(socket().take()).toEqual([
      { kind: 'invoke', id: 1, cmd: 'get_bars', args: { timeframe: 'M1', toMsc: 5 } },
      { kind: 'invoke', id: 2, cmd: 'pick_file', args: {} },
    ]);

    // Answers may come in any order; each settles its own call, the failure text unchanged.
    socket().receive({ kind: 'answer', id: 2, ok: false, error: 'Command pick_file not found' });
    socket().receive({ kind: 'answer', id: 1, ok: true, value: { n: 3 } });
    socket().receive({ kind: 'answer', id: 1, ok: true, value: { n: 4 } });
    await expect(result).resolves.toEqual({ n: 3 });
    await expect(failure).rejects.toBe('Command pick_file not found');

    const nothing = host.invoke('cancel_launch');
    socket().receive({ kind: 'answer', id: 3, ok: true });
    await expect(nothing).resolves.toBeNull();
  });

  it('sends a bytes payload as one binary frame with a header', async () => {
    const { host, socket } = setUp();
    socket().hello();
    const call = host.invoke('upload', new Uint8Array([7, 0, 255]));
    const frame = socket().sent[0] as Uint8Array;
    const headerLength = new DataView(frame.buffer, frame.byteOffset).getUint32(0, false);
    const header = JSON.parse(new TextDecoder().decode(frame.slice(4, 4 + headerLength)));
    expect(header).toEqual({ kind: 'invoke', id: 1, cmd: 'upload' });
    expect([...frame.slice(4 + headerLength)]).toEqual([7, 0, 255]);
    socket().receive({ kind: 'answer', id: 1, ok: true, value: 3 });
    await expect(call).resolves.toBe(3);
  });
});

describe('64-bit integers', () => {
  it('cross the bridge exactly in both directions', async () => {
    const { host, socket } = setUp();
    socket().hello();
    const events: unknown[] = [];
    const listening = host.listen('sim://launch-progress', (e) => events.push(e.payload));
    socket().receive({ kind: 'answer', id: 1, ok: true, value: null });
    await listening;
    socket().take();

    const call = host.invoke('get_checkpoint_trades', { expectedStamp: 18446744073709551615n });
    expect(socket().sent[0]).toBe(
      '{"kind":"invoke","id":2,"cmd":"get_checkpoint_trades","args":{"expectedStamp":18446744073709551615}}',
    );
    socket().onmessage?.({ data: '{"kind":"answer","id":2,"ok":true,"value":{"stamp":18446744073709551615}}' });
    await expect(call).resolves.toEqual({ stamp: 18446744073709551615n });

    socket().onmessage?.({
      data: '{"kind":"event","event":"sim://launch-progress","payload":{"request_id":114372531250921473}}',
    });
    expect(events).toEqual([{ request_id: 114372531250921473n }]);
  });
});

describe('channels', () => {
  it('travel as a reference and receive their messages until the call is answered', async () => {
    const { host, socket } = setUp();
    socket().hello();
    const seen: unknown[] = [];
    const progress = new Channel<{ step: number }>((message) => seen.push(message.step));
    const other = new Channel<unknown>((message) => seen.push(`other ${String(message)}`));
    const job = host.invoke('archive_start_job', { symbol: 'EURUSD', onEvent: progress });
    const [sent] = socket().take();
    expect((sent.args as Record<string, unknown>).onEvent).toBe(`__CHANNEL__:${progress.id}`);

    socket().receive({ kind: 'channel', channel: progress.id, message: { step: 1 } });
    socket().receive({ kind: 'channel', channel: progress.id, message: { step: 2 } });
    socket().receive({ kind: 'answer', id: 1, ok: true, value: 'done' });
    await expect(job).resolves.toBe('done');
    socket().receive({ kind: 'channel', channel: progress.id, message: { step: 3 } });
    socket().receive({ kind: 'channel', channel: other.id, message: 'still open' });
    expect(seen).toEqual([1, 2, 'other still open']);
    other.close();
  });
});

describe('events', () => {
  it('subscribes once per event, fans out to every handler and unsubscribes with the last', async () => {
    const { host, socket } = setUp();
    socket().hello();
    const seen: string[] = [];
    let subscribed = false;
    const first = host.listen<{ maximized: boolean }>('main://window-state', (e) => {
      seen.push(`a ${e.event} ${e.payload.maximized}`);
    });
    void first.then(() => (subscribed = true));
    await settled();
    expect(subscribed).toBe(false);
    expect(socket().take()).toEqual([{ kind: 'listen', id: 1, event: 'main://window-state' }]);
    socket().receive({ kind: 'answer', id: 1, ok: true, value: null });
    const unlistenA = await first;

    const unlistenB = await host.listen('main://window-state', () => {
      seen.push('b');
      throw new Error('a failing handler does not stop the others');
    });
    const unlistenC = await host.listen('main://window-state', () => seen.push('c'));
    expect(socket().take()).toEqual([]);

    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    socket().receive({ kind: 'event', event: 'main://window-state', payload: { maximized: true } });
    socket().receive({ kind: 'event', event: 'sim://domain-update', payload: {} });
    expect(seen).toEqual(['a main://window-state true', 'b', 'c']);
    expect(error).toHaveBeenCalledTimes(1);
    error.mockRestore();

    await unlistenA();
    await unlistenB();
    expect(socket().take()).toEqual([]);
    const last = unlistenC();
    expect(socket().take()).toEqual([{ kind: 'unlisten', id: 2, event: 'main://window-state' }]);
    socket().receive({ kind: 'answer', id: 2, ok: true, value: null });
    await last;
    socket().receive({ kind: 'event', event: 'main://window-state', payload: { maximized: false } });
    expect(seen).toHaveLength(3);
  });
});

describe('connection', () => {
  it('fails calls in flight when the socket drops, reconnects and subscribes again', async () => {
    const { host, sockets, socket, timers, states } = setUp();
    socket().hello();
    const events: unknown[] = [];
    const listening = host.listen('sim://bar-update', (e) => events.push(e.payload));
    socket().receive({ kind: 'answer', id: 1, ok: true, value: null });
    await listening;
    const inFlight = host.invoke('get_domain_state');
    socket().take();

    socket().drop();
    await expect(inFlight).rejects.toBe(CONNECTION_LOST);
    expect(host.state).toBe('disconnected');
    expect(timers.map((t) => t.delay)).toEqual([10]);

    const queued = host.invoke('get_ipc_status');
    timers.shift()!.run();
    expect(sockets).toHaveLength(2);
    expect(socket().url).toBe('ws://127.0.0.1:9/tok/bridge?window=main');
    socket().drop(); // refused: the next wait is longer, and the queued call fails too
    await expect(queued).rejects.toBe(CONNECTION_LOST);
    expect(timers.map((t) => t.delay)).toEqual([20]);
    timers.shift()!.run();

    const afterwards = host.invoke('get_ipc_status');
    socket().hello();
    const [listen, call] = socket().take();
    expect(listen).toMatchObject({ kind: 'listen', event: 'sim://bar-update' });
    expect(call).toMatchObject({ kind: 'invoke', cmd: 'get_ipc_status' });
    socket().receive({ kind: 'answer', id: call.id, ok: true, value: true });
    await expect(afterwards).resolves.toBe(true);
    socket().receive({ kind: 'event', event: 'sim://bar-update', payload: 5 });
    expect(events).toEqual([5]);
    expect(states).toEqual([
      'connected',
      'disconnected',
      'connecting',
      'disconnected',
      'connecting',
      'connected',
    ]);

    host.close();
    expect(socket().closed).toBe(true);
    await expect(host.invoke('x')).rejects.toBe(CONNECTION_LOST);
    expect(timers).toHaveLength(0);
  });

  it('resolves a listen made while disconnected once the next connection subscribes', async () => {
    const { host, socket } = setUp();
    let done = false;
    const listening = host.listen('main://window-state', () => {}).then(() => (done = true));
    await settled();
    expect(socket().sent).toEqual([]);
    socket().hello();
    const [listen] = socket().take();
    expect(listen).toMatchObject({ kind: 'listen', event: 'main://window-state' });
    expect(done).toBe(false);
    socket().receive({ kind: 'answer', id: listen.id, ok: true, value: null });
    await listening;
    expect(done).toBe(true);
  });
});

describe('page addresses', () => {
  const at = (pathname: string, search = '') => ({
    protocol: 'http:',
    host: '127.0.0.1:4100',
    pathname,
    search,
  });

  it.each([
    ['/t0k/ui/index.html', '?window=main', 'main'],
    ['/t0k/ui/chart.html', '?window=chart', 'chart'],
    ['/t0k/ui/controller.html', '', 'controller'],
    ['/t0k/ui/chart.html', '', 'chart'],
    ['/t0k/ui/index.html', '', 'main'],
  ])('%s%s belongs to window %s', (pathname, search, label) => {
    expect(windowLabelOf(at(pathname, search))).toBe(label);
  });

  it.each([
    [`/${'a1'.repeat(32)}/ui/chart.html`, 'http:', true],
    [`/${'a1'.repeat(32)}/ui/index.html`, 'http:', true],
    [`/${'A1'.repeat(32)}/ui/index.html`, 'http:', false],
    ['/t0k/ui/chart.html', 'http:', false],
    ['/ui/chart.html', 'http:', false],
    [`/${'a1'.repeat(32)}/ui/chart.html`, 'file:', false],
    [`/${'a1'.repeat(32)}/ui/x/chart.html`, 'http:', false],
  ])('a page at %s over %s is inside the host: %s', (pathname, protocol, inside) => {
    expect(insideHostOf({ ...at(pathname), protocol })).toBe(inside);
  });

  it('keeps the token prefix of the page for the bridge socket', () => {
    expect(bridgeUrlOf(at('/t0k/ui/index.html'), 'main')).toBe(
      'ws://127.0.0.1:4100/t0k/bridge?window=main',
    );
  });
});
