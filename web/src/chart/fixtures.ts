// Stand-ins for the two host clients when the page is opened outside the window host (a file, a
// preview server): a short list of engine snapshots and a synthetic week of bars. No command is
// ever called.
import type { ChartCalendarEvent, StateFrame } from '../shared/types';
import type { BarSource, BarsRequest, DeliveredBars, EngineClient, Unsubscribe } from './clients';
import { deliveredBars } from './clients';
import type { ChartBar } from './layers';
import { type Timeframe, bucketStart, isTimeframe } from './timeframes';

export const FIXTURE_START_MS = 1_700_000_000_000;
export const FIXTURE_SECONDS = 7 * 86_400;

export function fixtureSnapshot(now = Date.now()): StateFrame {
  return {
    session_id: 1,
    persistent_session_id: 'standalone-dev-session',
    timeline_id: 1,
    sim_time_msc: now,
    tick_cursor: 0,
    bid: 1.1,
    ask: 1.1002,
    playback_state: 2,
    speed_multiplier: 1,
    account: { initial_balance: 10000, balance: 10000, equity: 10000, margin: 0, free_margin: 10000, leverage: 100 },
    positions: [],
    pending_orders: [],
    deals: [],
    next_ticket_seq: 1,
    committed_staging: null,
    engine_intent_seq: 0,
    domain_revision: 1,
    causality: { timeline_id: 0, intent_time_msc: 0, market_event_seq: 0, intent_seq: 0 },
    symbol: 'EURUSD',
    digits: 5,
    pip_size: 0.0001,
  } as unknown as StateFrame;
}

export interface FixtureEngineOptions {
  calendarEvents?: ChartCalendarEvent[];
  intervalMs?: number;
  autoStart?: boolean;
}

export class FixtureEngineClient implements EngineClient {
  private readonly snapshots: StateFrame[];
  private index = 0;
  private readonly handlers = new Set<(frame: StateFrame) => void>();
  private timer: ReturnType<typeof setInterval> | null = null;
  private readonly calendar: ChartCalendarEvent[];
  private readonly intervalMs: number;
  private readonly autoStart: boolean;

  constructor(snapshots?: StateFrame[], options: FixtureEngineOptions = {}) {
    this.snapshots = snapshots && snapshots.length > 0 ? snapshots : [fixtureSnapshot()];
    this.calendar = options.calendarEvents ?? [];
    this.intervalMs = options.intervalMs ?? 100;
    this.autoStart = options.autoStart ?? true;
  }

  getDomainState(): Promise<StateFrame | null> {
    return Promise.resolve(this.snapshots[0]);
  }

  getSnapshot(): Promise<StateFrame | null> {
    return this.getDomainState();
  }

  getCalendar(): Promise<ChartCalendarEvent[]> {
    return Promise.resolve([...this.calendar]);
  }

  onDomainUpdate(handler: (frame: StateFrame) => void): Unsubscribe {
    const first = this.handlers.size === 0;
    this.handlers.add(handler);
    if (first) {
      this.emit();
      if (this.autoStart) this.start();
    }
    return () => {
      this.handlers.delete(handler);
      if (this.handlers.size === 0) this.stop();
    };
  }

  subscribe(handler: (frame: StateFrame) => void): Unsubscribe {
    return this.onDomainUpdate(handler);
  }

  onCalendarUpdate(): Unsubscribe {
    return () => {};
  }

  // Moves on every interval to the next snapshot, staying on the last.
  start(): void {
    if (this.timer !== null) return;
    this.timer = setInterval(() => {
      if (this.index >= this.snapshots.length - 1) return;
      this.index++;
      this.emit();
    }, this.intervalMs);
  }

  stop(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  dispose(): void {
    this.stop();
    this.handlers.clear();
  }

  private emit(): void {
    const frame = this.snapshots[this.index];
    for (const handler of [...this.handlers]) {
      try {
        handler(frame);
      } catch {
        // A failing handler does not stop the others.
      }
    }
  }
}

export function fixturePrice(s: number): number {
  return 1.1 + 0.01 * Math.sin(s / 3600) + 0.001 * Math.cos(s / 60);
}

// Weekday = (days since 1970 + 4) mod 7, 0 = Sunday.
const isWeekend = (ms: number) => {
  const day = (Math.floor(ms / 86_400_000) + 4) % 7;
  return day === 0 || day === 6;
};

// The one-second bar of second number `s`.
export function fixtureSecondBar(s: number): ChartBar {
  const open = fixturePrice(s);
  const close = fixturePrice(s + 1);
  const time = FIXTURE_START_MS + s * 1000;
  const bar: ChartBar = { time, open, high: Math.max(open, close) + 0.0001, low: Math.min(open, close) - 0.0001, close };
  if (isWeekend(time)) bar.gap = true;
  return bar;
}

// The fixture week on one timeframe: second bars grouped by the page's bucket rule; a bucket of
// weekend seconds only is a gap slot.
export function fixtureBars(tf: Timeframe): ChartBar[] {
  if (tf === 'S1') return Array.from({ length: FIXTURE_SECONDS }, (_, s) => fixtureSecondBar(s));
  const out: ChartBar[] = [];
  let current: ChartBar | null = null;
  let next = fixturePrice(0);
  for (let s = 0; s < FIXTURE_SECONDS; s++) {
    const open = next;
    next = fixturePrice(s + 1);
    const time = FIXTURE_START_MS + s * 1000;
    const start = bucketStart(tf, time);
    const gap = isWeekend(time);
    const high = Math.max(open, next) + 0.0001;
    const low = Math.min(open, next) - 0.0001;
    if (!current || current.time !== start) {
      current = { time: start, open, high, low, close: next };
      if (gap) current.gap = true;
      out.push(current);
      continue;
    }
    if (gap) continue;
    if (current.gap) {
      current.open = open;
      current.high = high;
      current.low = low;
      delete current.gap;
    } else {
      if (high > current.high) current.high = high;
      if (low < current.low) current.low = low;
    }
    current.close = next;
  }
  return out;
}

export interface FixtureBarOptions {
  autoPush?: boolean;
  intervalMs?: number;
}

export class FixtureBarSource implements BarSource {
  private readonly cache = new Map<string, ChartBar[]>();
  private readonly handlers = new Map<string, Set<(update: DeliveredBars) => void>>();
  private timer: ReturnType<typeof setInterval> | null = null;
  private pushed = new Map<string, number>();

  constructor(private readonly options: FixtureBarOptions = {}) {}

  barsOf(tf: Timeframe): ChartBar[] {
    let bars = this.cache.get(tf);
    if (!bars) {
      bars = fixtureBars(tf);
      this.cache.set(tf, bars);
    }
    return bars;
  }

  getBars(request: BarsRequest): Promise<ChartBar[]> {
    if (!isTimeframe(request.timeframe)) return Promise.reject(new Error(`unknown timeframe ${request.timeframe}`));
    const all = this.barsOf(request.timeframe);
    const to = request.to_msc;
    const before = request.before_msc ?? null;
    let kept = all.filter((b) => b.time <= to && (before === null || b.time < before));
    if (request.limit) kept = kept.slice(-request.limit);
    return Promise.resolve(kept.map((b) => ({ ...b })));
  }

  subscribe(timeframe: string | null, handler: (update: DeliveredBars) => void): Unsubscribe {
    const key = timeframe ?? '';
    let set = this.handlers.get(key);
    if (!set) {
      set = new Set();
      this.handlers.set(key, set);
    }
    set.add(handler);
    if (this.options.autoPush && this.timer === null) {
      this.timer = setInterval(() => this.pushNext(), this.options.intervalMs ?? 1000);
    }
    return () => {
      set.delete(handler);
      if (set.size === 0) this.handlers.delete(key);
      if (this.handlers.size === 0) this.stopPush();
    };
  }

  dispose(): void {
    this.stopPush();
    this.handlers.clear();
  }

  private stopPush(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  // One more bar of each subscribed timeframe, past the end of the fixture week.
  private pushNext(): void {
    for (const [key, set] of this.handlers) {
      if (!isTimeframe(key)) continue;
      const bars = this.barsOf(key);
      const n = (this.pushed.get(key) ?? 0) + 1;
      this.pushed.set(key, n);
      const last = bars[bars.length - 1];
      const step = bars.length > 1 ? last.time - bars[bars.length - 2].time : 60_000;
      const s = FIXTURE_SECONDS + n;
      const p = fixturePrice(s);
      const bar: ChartBar = { time: last.time + n * step, open: p, high: p + 0.0002, low: p - 0.0002, close: fixturePrice(s + 1) };
      for (const handler of [...set]) handler(deliveredBars({ timeframe: key, bars: [bar], forming: null }));
    }
  }
}
