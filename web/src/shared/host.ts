// The one module that knows how a page talks to the native side: a WebSocket to the bridge,
// carrying command calls and their answers, events and per-call channel messages. Everything
// else in the UI uses invoke / listen / unlisten / Channel / currentWindowLabel from here.
// Frames are read and written through ./json, so 64-bit integers cross the bridge exactly (as
// BigInt when a number cannot hold them).

import { parseJson, stringifyJson } from './json';

export type ConnectionState = 'connecting' | 'connected' | 'disconnected';

export interface EventMessage<T> {
  event: string;
  payload: T;
}
export type EventHandler<T> = (message: EventMessage<T>) => void;
export type UnlistenFn = () => Promise<void>;
export type InvokeArgs = Record<string, unknown> | Uint8Array | ArrayBuffer;

// The part of the browser WebSocket this module uses (tests pass a fake).
export interface SocketLike {
  binaryType: string;
  send(data: string | ArrayBuffer | Uint8Array): void;
  close(): void;
  onopen: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  onclose: ((event: unknown) => void) | null;
  onerror: ((event: unknown) => void) | null;
}

export interface HostOptions {
  url: string;
  label: string;
  createSocket?: (url: string) => SocketLike;
  // Waits before each reconnection attempt; the last one repeats.
  reconnectDelaysMs?: number[];
  schedule?: (run: () => void, delayMs: number) => void;
}

export const CONNECTION_LOST = 'bridge connection lost';
const CHANNEL_PREFIX = '__CHANNEL__:';

// ---- channels ----

const channels = new Map<number, Channel<unknown>>();
let nextChannelId = 1;

// A per-call channel: pass it as a command argument and the native side sends this page a
// stream of messages for that call. It lives until the call that carried it is answered.
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;

  constructor(onmessage?: (message: T) => void) {
    this.id = nextChannelId++;
    this.onmessage = onmessage ?? (() => {});
    channels.set(this.id, this as Channel<unknown>);
  }

  close(): void {
    channels.delete(this.id);
  }

  toJSON(): string {
    return `${CHANNEL_PREFIX}${this.id}`;
  }
}

// ---- the connection ----

interface Pending {
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
  channels: Channel<unknown>[];
}

type Outgoing = string | Uint8Array;

export class Host {
  readonly label: string;
  private readonly url: string;
  private readonly createSocket: (url: string) => SocketLike;
  private readonly delays: number[];
  private readonly schedule: (run: () => void, delayMs: number) => void;

  private socket: SocketLike | null = null;
  private ready = false;
  private closed = false;
  private attempts = 0;
  private nextId = 1;
  private stateValue: ConnectionState = 'connecting';
  private readonly stateListeners = new Set<(state: ConnectionState) => void>();
  private readonly pending = new Map<number, Pending>();
  private readonly outbox: Outgoing[] = [];
  private readonly handlers = new Map<string, Set<EventHandler<unknown>>>();
  private readonly waiting = new Map<string, (() => void)[]>();

  constructor(options: HostOptions) {
    this.url = options.url;
    this.label = options.label;
    this.createSocket =
      options.createSocket ?? ((url) => new WebSocket(url) as unknown as SocketLike);
    this.delays = options.reconnectDelaysMs?.length
      ? options.reconnectDelaysMs
      : [250, 500, 1000, 2000, 5000];
    this.schedule = options.schedule ?? ((run, ms) => void setTimeout(run, ms));
    this.connect();
  }

  get state(): ConnectionState {
    return this.stateValue;
  }

  onStateChange(listener: (state: ConnectionState) => void): () => void {
    this.stateListeners.add(listener);
    return () => this.stateListeners.delete(listener);
  }

  // Calls a native command; resolves with its JSON answer or rejects with its failure text.
  invoke<T = unknown>(cmd: string, args?: InvokeArgs): Promise<T> {
    const id = this.nextId++;
    let frame: Outgoing;
    const carried: Channel<unknown>[] = [];
    if (args instanceof Uint8Array || args instanceof ArrayBuffer) {
      frame = binaryFrame({ kind: 'invoke', id, cmd }, args);
    } else {
      const value = args ?? {};
      for (const v of Object.values(value)) if (v instanceof Channel) carried.push(v);
      frame = stringifyJson({ kind: 'invoke', id, cmd, args: value }) as string;
    }
    return this.request<T>(id, frame, carried);
  }

  // Subscribes a handler to a native event; resolves once the bridge sends the event here.
  async listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
    let set = this.handlers.get(event);
    const first = !set;
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    set.add(handler as EventHandler<unknown>);
    if (first) {
      await this.subscribe('listen', event);
    } else if (this.waiting.has(event)) {
      await new Promise<void>((resolve) => this.waiting.get(event)?.push(resolve));
    }
    return () => this.unlisten(event, handler);
  }

  async unlisten<T = unknown>(event: string, handler: EventHandler<T>): Promise<void> {
    const set = this.handlers.get(event);
    if (!set || !set.delete(handler as EventHandler<unknown>)) return;
    if (set.size > 0) return;
    this.handlers.delete(event);
    await this.subscribe('unlisten', event);
  }

  // Ends the connection for good: calls in flight fail, waiting listens resolve.
  close(): void {
    this.closed = true;
    this.socket?.close();
    this.lost();
    for (const event of [...this.waiting.keys()]) this.releaseWaiters(event);
  }

  // ---- internals ----

  private request<T>(id: number, frame: Outgoing, carried: Channel<unknown>[]): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, {
        resolve: resolve as (value: unknown) => void,
        reject,
        channels: carried,
      });
      this.sendOrQueue(frame);
    });
  }

  // A listen resolves once the bridge has the subscription; while disconnected it waits for the
  // next connection, which subscribes every event that still has handlers.
  private subscribe(kind: 'listen' | 'unlisten', event: string): Promise<void> {
    if (kind === 'unlisten') {
      this.releaseWaiters(event);
      if (!this.ready) return Promise.resolve();
      const id = this.nextId++;
      const frame = JSON.stringify({ kind, id, event });
      return this.request(id, frame, []).then(
        () => {},
        () => {},
      );
    }
    return new Promise<void>((resolve) => {
      const list = this.waiting.get(event) ?? [];
      list.push(resolve);
      this.waiting.set(event, list);
      if (this.ready) this.sendListen(event);
    });
  }

  private sendListen(event: string): void {
    const id = this.nextId++;
    this.pending.set(id, {
      resolve: () => this.releaseWaiters(event),
      reject: () => {},
      channels: [],
    });
    this.socket?.send(JSON.stringify({ kind: 'listen', id, event }));
  }

  private releaseWaiters(event: string): void {
    const list = this.waiting.get(event);
    this.waiting.delete(event);
    for (const resolve of list ?? []) resolve();
  }

  private sendOrQueue(frame: Outgoing): void {
    if (this.ready && this.socket) {
      this.socket.send(frame);
    } else if (!this.closed) {
      this.outbox.push(frame);
    } else {
      this.failAll();
    }
  }

  private connect(): void {
    if (this.closed) return;
    this.setState('connecting');
    const socket = this.createSocket(this.url);
    socket.binaryType = 'arraybuffer';
    this.socket = socket;
    socket.onmessage = (event) => {
      if (this.socket === socket) this.receive(event.data);
    };
    socket.onclose = () => {
      if (this.socket === socket) this.lost();
    };
    socket.onerror = () => {};
  }

  private lost(): void {
    this.socket = null;
    this.ready = false;
    this.failAll();
    this.setState('disconnected');
    if (this.closed) return;
    const delay = this.delays[Math.min(this.attempts, this.delays.length - 1)];
    this.attempts++;
    this.schedule(() => this.connect(), delay);
  }

  private failAll(): void {
    const calls = [...this.pending.values()];
    this.pending.clear();
    this.outbox.length = 0;
    for (const call of calls) this.settle(call, false, CONNECTION_LOST);
  }

  private settle(call: Pending, ok: boolean, value: unknown): void {
    for (const channel of call.channels) channel.close();
    if (ok) call.resolve(value);
    else call.reject(value);
  }

  private greeted(): void {
    this.ready = true;
    this.attempts = 0;
    // Subscriptions first, so events emitted after a queued call's answer are not missed.
    for (const event of this.handlers.keys()) this.sendListen(event);
    const queued = this.outbox.splice(0);
    for (const frame of queued) this.socket?.send(frame);
    this.setState('connected');
  }

  private receive(data: unknown): void {
    if (typeof data !== 'string') return;
    let message: Record<string, unknown>;
    try {
      message = parseJson(data) as Record<string, unknown>;
    } catch {
      console.warn('[host] unreadable frame from the bridge');
      return;
    }
    switch (message.kind) {
      case 'hello':
        this.greeted();
        break;
      case 'answer': {
        const call = this.pending.get(message.id as number);
        if (!call) return;
        this.pending.delete(message.id as number);
        if (message.ok === true) this.settle(call, true, message.value ?? null);
        else this.settle(call, false, String(message.error ?? ''));
        break;
      }
      case 'event': {
        const set = this.handlers.get(message.event as string);
        if (!set) return;
        const delivered = { event: message.event as string, payload: message.payload };
        for (const handler of [...set]) {
          try {
            handler(delivered);
          } catch (error) {
            console.error(`[host] listener of ${delivered.event} failed`, error);
          }
        }
        break;
      }
      case 'channel': {
        const channel = channels.get(message.channel as number);
        if (!channel) return;
        try {
          channel.onmessage(message.message);
        } catch (error) {
          console.error('[host] channel handler failed', error);
        }
        break;
      }
      case 'error':
        console.warn(`[host] the bridge refused a message: ${String(message.message)}`);
        break;
      default:
        break;
    }
  }

  private setState(state: ConnectionState): void {
    if (state === this.stateValue) return;
    this.stateValue = state;
    for (const listener of [...this.stateListeners]) listener(state);
  }
}

function binaryFrame(header: object, payload: Uint8Array | ArrayBuffer): Uint8Array {
  const head = new TextEncoder().encode(stringifyJson(header));
  const body = payload instanceof Uint8Array ? payload : new Uint8Array(payload);
  const frame = new Uint8Array(4 + head.length + body.length);
  new DataView(frame.buffer).setUint32(0, head.length, false);
  frame.set(head, 4);
  frame.set(body, 4 + head.length);
  return frame;
}

// ---- the page's own connection ----

interface LocationLike {
  protocol: string;
  host: string;
  pathname: string;
  search: string;
}

const PAGE_LABELS: Record<string, string> = {
  'index.html': 'main',
  'controller.html': 'controller',
  'chart.html': 'chart',
};

// The window this page belongs to: the "window" query parameter the native side put in the
// page's address, else the window that page normally belongs to.
export function windowLabelOf(location: LocationLike): string {
  const given = new URLSearchParams(location.search).get('window');
  if (given) return given;
  const page = location.pathname.slice(location.pathname.lastIndexOf('/') + 1);
  return PAGE_LABELS[page] ?? 'main';
}

// The bridge's WebSocket address for a page: same host, same token prefix as the page.
export function bridgeUrlOf(location: LocationLike, label: string): string {
  const at = location.pathname.lastIndexOf('/ui/');
  const prefix = at >= 0 ? location.pathname.slice(0, at) : '';
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  return `${scheme}://${location.host}${prefix}/bridge?window=${encodeURIComponent(label)}`;
}

let pageHost: Host | null = null;

export function host(): Host {
  if (!pageHost) {
    const label = windowLabelOf(window.location);
    pageHost = new Host({ url: bridgeUrlOf(window.location, label), label });
  }
  return pageHost;
}

export function currentWindowLabel(): string {
  return host().label;
}

export function invoke<T = unknown>(cmd: string, args?: InvokeArgs): Promise<T> {
  return host().invoke<T>(cmd, args);
}

export function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  return host().listen<T>(event, handler);
}

export function unlisten<T = unknown>(event: string, handler: EventHandler<T>): Promise<void> {
  return host().unlisten<T>(event, handler);
}

export function connectionState(): ConnectionState {
  return host().state;
}

export function onConnectionState(listener: (state: ConnectionState) => void): () => void {
  return host().onStateChange(listener);
}

// Whether the page was served by the bridge (a token-prefixed "/ui/" address over http), so
// that a native side answers it. A page opened any other way (a file, a preview server) has
// no host; the chart page then uses synthetic data.
export function insideHostOf(location: LocationLike): boolean {
  return location.protocol === 'http:' && /^\/[0-9a-f]{64}\/ui\/[^/]+$/.test(location.pathname);
}

export function insideHost(): boolean {
  return typeof window !== 'undefined' && insideHostOf(window.location);
}
