// The chart page's two clients of the native side: engine state and calendar
// (`HostEngineClient`) and bars (`HostBarSource`). Outside the window host the fixtures of
// fixtures.ts stand in with the same operations.
import type { BridgeEvent, HostBridge } from '../shared/bridge';
import type { ChartCalendarEvent, StateFrame } from '../shared/types';
import { type BarUpdate, normalizeBars, toChartBar } from './bars';
import { chart_diagnostics_line, errorText } from './diagnostics';
import type { ChartBar } from './layers';

export type Unsubscribe = () => void;

export interface EngineClient {
  getDomainState(): Promise<StateFrame | null>;
  getSnapshot(): Promise<StateFrame | null>;
  getCalendar(filter?: { symbol?: string | null; currency?: string | null }): Promise<ChartCalendarEvent[]>;
  onDomainUpdate(handler: (frame: StateFrame) => void): Unsubscribe;
  subscribe(handler: (frame: StateFrame) => void): Unsubscribe;
  onCalendarUpdate(handler: (events: ChartCalendarEvent[]) => void): Unsubscribe;
  dispose(): void;
}

export interface BarsRequest {
  timeframe: string;
  to_msc: number;
  before_msc?: number | null;
  limit?: number | null;
  load_stream?: number | null;
  load_token?: number | null;
}

// What a bar handler receives: the update's bars (also as `bars`) and its forming bar.
export type DeliveredBars = ChartBar[] & { bars: ChartBar[]; forming: ChartBar | null };

export interface BarSource {
  getBars(request: BarsRequest): Promise<ChartBar[]>;
  // With a timeframe: that timeframe becomes the live subscription. Without one the handler is a
  // fallback that hears updates no timeframe handler takes.
  subscribe(timeframe: string | null, handler: (update: DeliveredBars) => void): Unsubscribe;
  dispose(): void;
}

export const GET_BARS_TIMEOUT_MS = 30_000;

export function deliveredBars(update: BarUpdate): DeliveredBars {
  const copy = [...update.bars] as DeliveredBars;
  copy.bars = copy;
  copy.forming = update.forming;
  return copy;
}

// Calendar entries the chart can place: those with a finite `time_msc`.
export function usableCalendar(payload: unknown): ChartCalendarEvent[] | null {
  if (!Array.isArray(payload)) return null;
  return payload.filter(
    (e): e is ChartCalendarEvent =>
      !!e && typeof e === 'object' && typeof (e as { time_msc?: unknown }).time_msc === 'number' &&
      Number.isFinite((e as { time_msc: number }).time_msc),
  );
}

// One event listener shared by many handlers: set up with the first, released with the last.
// A registration that completes after the last handler left (or after dispose) is released at
// once, and a second registration is never started while one is pending.
class SharedListener<T> {
  private unlisten: (() => Promise<void>) | null = null;
  private pending = false;
  private wanted = false;
  private disposed = false;

  constructor(
    private readonly bridge: HostBridge,
    private readonly event: string,
    private readonly onPayload: (payload: T) => void,
    private readonly onFail: (error: unknown) => void,
  ) {}

  ensure(): void {
    if (this.disposed) return;
    this.wanted = true;
    if (this.unlisten || this.pending) return;
    this.pending = true;
    let registration: Promise<() => Promise<void>>;
    try {
      registration = this.bridge.listen<T>(this.event, (e: BridgeEvent<T>) => this.onPayload(e.payload));
    } catch (error) {
      this.pending = false;
      this.onFail(error);
      return;
    }
    registration.then(
      (unlisten) => {
        this.pending = false;
        if (!this.wanted || this.disposed) {
          void unlisten().catch(() => {});
        } else {
          this.unlisten = unlisten;
        }
      },
      (error) => {
        this.pending = false;
        this.onFail(error);
      },
    );
  }

  release(): void {
    this.wanted = false;
    const unlisten = this.unlisten;
    this.unlisten = null;
    if (unlisten) void unlisten().catch(() => {});
  }

  dispose(): void {
    this.disposed = true;
    this.release();
  }
}

// A handler set whose exceptions never reach the caller.
function callAll<T>(handlers: Set<(value: T) => void>, value: T, onError?: (error: unknown) => void): void {
  for (const handler of [...handlers]) {
    try {
      handler(value);
    } catch (error) {
      onError?.(error);
    }
  }
}

export class HostEngineClient implements EngineClient {
  private readonly domainHandlers = new Set<(frame: StateFrame) => void>();
  private readonly calendarHandlers = new Set<(events: ChartCalendarEvent[]) => void>();
  private readonly domainListener: SharedListener<unknown>;
  private readonly calendarListener: SharedListener<unknown>;
  private disposed = false;

  constructor(private readonly bridge: HostBridge) {
    this.domainListener = new SharedListener(
      bridge,
      'sim://domain-update',
      (payload) => {
        if (!payload || typeof payload !== 'object' || !('session_id' in payload)) return;
        callAll(this.domainHandlers, payload as StateFrame);
      },
      (error) => console.warn('[HostEngineClient] domain listen failed', error),
    );
    this.calendarListener = new SharedListener(
      bridge,
      'sim://calendar-update',
      (payload) => {
        const events = usableCalendar(payload);
        if (events) callAll(this.calendarHandlers, events);
      },
      (error) => console.warn('[HostEngineClient] calendar listen failed', error),
    );
  }

  async getDomainState(): Promise<StateFrame | null> {
    const frame = await this.bridge.invoke<StateFrame | null>('get_domain_state', {});
    return frame ?? null;
  }

  getSnapshot(): Promise<StateFrame | null> {
    return this.getDomainState();
  }

  async getCalendar(filter: { symbol?: string | null; currency?: string | null } = {}): Promise<ChartCalendarEvent[]> {
    const answer = await this.bridge.invoke<unknown>('chart_get_calendar', {
      symbol: filter.symbol ?? null,
      currency: filter.currency ?? null,
    });
    return usableCalendar(answer) ?? [];
  }

  onDomainUpdate(handler: (frame: StateFrame) => void): Unsubscribe {
    return this.add(this.domainHandlers, this.domainListener, handler);
  }

  subscribe(handler: (frame: StateFrame) => void): Unsubscribe {
    return this.onDomainUpdate(handler);
  }

  onCalendarUpdate(handler: (events: ChartCalendarEvent[]) => void): Unsubscribe {
    return this.add(this.calendarHandlers, this.calendarListener, handler);
  }

  dispose(): void {
    this.disposed = true;
    this.domainHandlers.clear();
    this.calendarHandlers.clear();
    this.domainListener.dispose();
    this.calendarListener.dispose();
  }

  private add<T>(set: Set<(value: T) => void>, listener: SharedListener<unknown>, handler: (value: T) => void): Unsubscribe {
    if (this.disposed) return () => {};
    set.add(handler);
    listener.ensure();
    return () => {
      if (!set.delete(handler)) return;
      if (set.size === 0) listener.release();
    };
  }
}

const NO_TIMEFRAME = '';

export class HostBarSource implements BarSource {
  private readonly handlers = new Map<string, Set<(update: DeliveredBars) => void>>();
  private current: string | null = null;
  private disposed = false;
  private readonly listener: SharedListener<unknown>;
  private readonly tag = '[HostBarSource]';

  constructor(
    private readonly bridge: HostBridge,
    private readonly timeoutMs = GET_BARS_TIMEOUT_MS,
  ) {
    this.listener = new SharedListener(
      bridge,
      'sim://bar-update',
      (payload) => this.deliver(payload),
      (error) => this.line(` listen failed: ${errorText(error)}`),
    );
  }

  getBars(request: BarsRequest): Promise<ChartBar[]> {
    const call = this.bridge.invoke<unknown>('get_bars', {
      timeframe: request.timeframe,
      toMsc: request.to_msc ?? null,
      beforeMsc: request.before_msc ?? null,
      limit: request.limit ?? null,
      loadStream: request.load_stream ?? null,
      loadToken: request.load_token ?? null,
    });
    let timer: ReturnType<typeof setTimeout> | undefined;
    const timeout = new Promise<never>((_, reject) => {
      timer = setTimeout(() => reject(new Error(`get_bars timed out after ${this.timeoutMs} ms`)), this.timeoutMs);
    });
    return Promise.race([call, timeout]).then(
      (answer) => {
        clearTimeout(timer);
        return Array.isArray(answer) ? normalizeBars(answer) : [];
      },
      (error) => {
        clearTimeout(timer);
        throw error;
      },
    );
  }

  subscribe(timeframe: string | null, handler: (update: DeliveredBars) => void): Unsubscribe {
    if (this.disposed) return () => {};
    const key = timeframe ?? NO_TIMEFRAME;
    let set = this.handlers.get(key);
    if (!set) {
      set = new Set();
      this.handlers.set(key, set);
    }
    set.add(handler);
    if (timeframe !== null) {
      this.current = timeframe;
      this.bridge
        .invoke('set_bar_subscription', { timeframe })
        .catch((error) => this.fail(' set_bar_subscription failed: ', error));
    }
    this.listener.ensure();
    return () => this.unsubscribe(key, handler);
  }

  dispose(): void {
    this.disposed = true;
    this.handlers.clear();
    this.current = null;
    this.listener.dispose();
    this.bridge.invoke('set_bar_subscription', { timeframe: null }).catch(() => {});
  }

  private unsubscribe(key: string, handler: (update: DeliveredBars) => void): void {
    const set = this.handlers.get(key);
    if (!set || !set.delete(handler)) return;
    if (set.size === 0) {
      this.handlers.delete(key);
      if (key !== NO_TIMEFRAME && key === this.current && !this.handlers.has(key)) {
        this.current = null;
        this.bridge
          .invoke('set_bar_subscription', { timeframe: null })
          .catch((error) => this.fail(' set_bar_subscription clear failed: ', error));
      }
    }
    if (this.handlers.size === 0) this.listener.release();
  }

  private deliver(payload: unknown): void {
    if (!payload || typeof payload !== 'object') return;
    const p = payload as Record<string, unknown>;
    if (typeof p.timeframe !== 'string') return;
    if (this.current !== null && p.timeframe !== this.current) return;
    const bars = Array.isArray(p.bars) ? normalizeBars(p.bars) : [];
    const forming = p.forming ? toChartBar(p.forming) : null;
    const targets = this.handlers.get(p.timeframe) ?? this.handlers.get(NO_TIMEFRAME);
    if (!targets) return;
    for (const handler of [...targets]) {
      try {
        handler(deliveredBars({ timeframe: p.timeframe, bars, forming }));
      } catch (error) {
        this.fail(' handler error: ', error);
      }
    }
  }

  private fail(what: string, error: unknown): void {
    console.warn(`${this.tag}${what}`, error);
    this.line(`${what}${errorText(error)}`);
  }

  private line(text: string): void {
    chart_diagnostics_line(`${this.tag}${text}`);
  }
}
