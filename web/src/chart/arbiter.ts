// One pointer arbiter per chart: decides, press by press, which layer owns a gesture (the
// SL/TP handles, the measure tool, the drawings, or the chart's own panning), keeps that owner
// until the gesture ends, and tells listeners when a gesture begins and ends so the chart view
// can switch the library's own scrolling and scaling off meanwhile.
import type {
  ArbiterHandler,
  ArbiterMode,
  ArbiterPointerEvent,
  ChartArbiter,
  InteractionListener,
  InteractionReason,
} from './layers';

interface MeasureEntry {
  handler: ArbiterHandler;
  shouldPreempt?: (e: ArbiterPointerEvent) => boolean;
}

type Log = (message: string, error: unknown) => void;

export class InteractionArbiter implements ChartArbiter {
  private mode: ArbiterMode = 'pan-zoom';
  private orderActionReached = false;
  private readonly drawing: ArbiterHandler[] = [];
  private readonly chart: ArbiterHandler[] = [];
  private readonly pointer: ArbiterHandler[] = [];
  private readonly measure: MeasureEntry[] = [];
  private readonly order: ArbiterHandler[] = [];
  private readonly listeners: InteractionListener[] = [];

  constructor(private readonly log: Log = (message, error) => console.error(message, error)) {}

  getMode(): ArbiterMode {
    return this.mode;
  }

  isChartInteractive(): boolean {
    return this.mode === 'pan-zoom';
  }

  isChartPanEnabled(): boolean {
    return this.mode === 'pan-zoom';
  }

  didOrderActionReach(): boolean {
    return this.orderActionReached;
  }

  resetOrderActionFlag(): void {
    this.orderActionReached = false;
  }

  registerDrawingHandler(h: ArbiterHandler): () => void {
    return add(this.drawing, h);
  }

  registerChartHandler(h: ArbiterHandler): () => void {
    return add(this.chart, h);
  }

  registerPointerHandler(h: ArbiterHandler): () => void {
    return add(this.pointer, h);
  }

  registerMeasureHandler(h: ArbiterHandler, shouldPreempt?: (e: ArbiterPointerEvent) => boolean): () => void {
    return add(this.measure, { handler: h, shouldPreempt });
  }

  registerOrderHandler(h: ArbiterHandler): () => void {
    return add(this.order, h);
  }

  subscribeInteraction(l: InteractionListener): void {
    if (!this.listeners.includes(l)) this.listeners.push(l);
  }

  unsubscribeInteraction(l: InteractionListener): void {
    const i = this.listeners.indexOf(l);
    if (i >= 0) this.listeners.splice(i, 1);
  }

  beginDrawingGesture(): void {
    this.orderActionReached = false;
    this.begin('drawing-gesture');
  }

  beginHandleDrag(): void {
    this.begin('drag-handle');
  }

  beginProtectionDrag(): void {
    this.begin('protection-drag');
  }

  beginMeasure(): void {
    this.begin('measure');
  }

  beginMarqueeSelect(): void {
    this.begin('marquee-select');
  }

  endGesture(reason: InteractionReason = 'end'): void {
    this.mode = 'pan-zoom';
    this.tell(reason);
  }

  pointerDown(e: ArbiterPointerEvent): boolean {
    const ev: ArbiterPointerEvent = { ...e, phase: 'down' };
    if (this.mode === 'pan-zoom') {
      if (ev.button === 0 || ev.button === undefined) {
        if (this.first(this.pointer, ev, '[chart] pointer handler failed')) return true;
      }
      const preempt = ev.button === 1 || this.measure.some((m) => this.safeTest(m, ev));
      if (preempt && this.firstMeasure(ev)) return true;
      if (this.every(this.chart, ev, '[chart] drawing handler failed')) return true;
      if (ev.button === 0 && ev.shiftKey && ev.insidePlot) {
        if (this.firstMeasure({ ...ev, shiftEmptyFallback: true })) return true;
      }
      return false;
    }
    this.routeToMode(ev);
    return true;
  }

  pointerMove(e: ArbiterPointerEvent): boolean {
    const ev: ArbiterPointerEvent = { ...e, phase: 'move' };
    if (this.mode === 'pan-zoom') {
      this.every(this.chart, ev, '[chart] drawing handler failed');
      this.everyMeasure(ev);
      if (this.order.length > 0) {
        this.orderActionReached = true;
        this.every(this.order, ev, '[chart] pointer handler failed');
      }
      return false;
    }
    this.routeToMode(ev);
    return true;
  }

  pointerUp(e: ArbiterPointerEvent): boolean {
    const ev: ArbiterPointerEvent = { ...e, phase: 'up' };
    if (this.mode === 'pan-zoom') return this.every(this.chart, ev, '[chart] drawing handler failed');
    this.routeToMode(ev);
    // The owner may have ended its gesture itself while handling the up.
    if ((this.mode as ArbiterMode) !== 'pan-zoom') this.endGesture('end');
    return true;
  }

  pointerLeave(_e?: ArbiterPointerEvent): boolean {
    return this.interrupt('leave', true);
  }

  pointerCancel(_e?: ArbiterPointerEvent): boolean {
    return this.interrupt('cancel', false);
  }

  hardInterrupt(_e?: ArbiterPointerEvent): boolean {
    return this.interrupt('hard', true);
  }

  // ---- internals ----

  private begin(mode: ArbiterMode): void {
    this.mode = mode;
    this.tell('begin');
  }

  private interrupt(reason: InteractionReason, tellAtRest: boolean): boolean {
    if (this.mode === 'pan-zoom') {
      if (tellAtRest) this.tell(reason);
      return false;
    }
    this.endGesture(reason);
    return true;
  }

  private tell(reason: InteractionReason): void {
    for (const l of [...this.listeners]) {
      try {
        l(reason, this.mode);
      } catch {
        // A listener's trouble is its own.
      }
    }
  }

  private routeToMode(ev: ArbiterPointerEvent): void {
    if (this.mode === 'measure') this.everyMeasure(ev);
    else if (this.mode === 'protection-drag') this.every(this.pointer, ev, '[chart] pointer handler failed');
    else this.every(this.drawing, ev, '[chart] drawing handler failed');
  }

  private call(h: ArbiterHandler, ev: ArbiterPointerEvent, message: string): boolean {
    try {
      return h(ev) === true;
    } catch (error) {
      this.log(message, error);
      return false;
    }
  }

  private safeTest(m: MeasureEntry, ev: ArbiterPointerEvent): boolean {
    if (!m.shouldPreempt) return false;
    try {
      return m.shouldPreempt(ev) === true;
    } catch (error) {
      this.log('[chart] measure handler failed', error);
      return false;
    }
  }

  // The first handler that answers true consumes the event; the rest do not see it.
  private first(list: ArbiterHandler[], ev: ArbiterPointerEvent, message: string): boolean {
    for (const h of [...list]) if (this.call(h, ev, message)) return true;
    return false;
  }

  private firstMeasure(ev: ArbiterPointerEvent): boolean {
    for (const m of [...this.measure]) if (this.call(m.handler, ev, '[chart] measure handler failed')) return true;
    return false;
  }

  // Every handler sees the event; answers whether any consumed it.
  private every(list: ArbiterHandler[], ev: ArbiterPointerEvent, message: string): boolean {
    let any = false;
    for (const h of [...list]) if (this.call(h, ev, message)) any = true;
    return any;
  }

  private everyMeasure(ev: ArbiterPointerEvent): boolean {
    let any = false;
    for (const m of [...this.measure]) if (this.call(m.handler, ev, '[chart] measure handler failed')) any = true;
    return any;
  }
}

function add<T>(list: T[], item: T): () => void {
  list.push(item);
  return () => {
    const i = list.indexOf(item);
    if (i >= 0) list.splice(i, 1);
  };
}
