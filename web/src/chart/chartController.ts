// The imperative core of the chart view: one Lightweight Charts chart with one candlestick
// series, its bar loading, paging, live merge and rewind, the bid/ask lines, the pointer source
// of the arbiter, and the context the overlay layers attach to. The React component (ChartView)
// owns the DOM and shows the state this class reports.
import {
  CandlestickSeries,
  ColorType,
  CrosshairMode,
  type IChartApi,
  type IPriceLine,
  type ISeriesApi,
  LineStyle,
  LineSeries,
  type LogicalRange,
  type MouseEventParams,
  type Time,
  type UTCTimestamp,
  createChart,
} from 'lightweight-charts';
import type { StateFrame } from '../shared/types';
import { InteractionArbiter } from './arbiter';
import {
  BAR_CAP,
  type BarUpdate,
  EMPTY_PRICE_FORMAT,
  PAGE_SIZE,
  PAGING_TRIGGER_INDEX,
  type PriceFormat,
  applyLiveUpdate,
  lastOhlc,
  mergeUpdates,
  olderPageRequest,
  prependPage,
  pricePrecision,
} from './bars';
import type { StorageLike } from '../shared/storage';
import { ChartIndicators, type IndicatorManagerFactory } from './chartIndicators';
import type { BarSource, DeliveredBars, EngineClient } from './clients';
import { chart_diagnostics_line, chart_diagnostics_throttled, createCountingReporter, errorText } from './diagnostics';
import { FutureTimeAxis } from './futureTimeAxis';
import type { ArbiterPointerEvent, ChartBar, ChartLayerContext, ChartNotice, MeasureControl } from './layers';
import type { ChartSnapshotStore } from './snapshotStore';
import { paletteOf, type ThemeStore } from './theme';
import { crosshairLabel, tickMarkLabel, tickMarkMaxLength } from './timeLabels';
import { isSecondTimeframe } from './timeframes';

export const BAR_SPACING = 9;
export const RIGHT_OFFSET_PX = 200;
const LIVE_FLUSH_FALLBACK_MS = 250;
const PRICE_LINE_INTERVAL_MS = 100;
const REPORT_INTERVAL_MS = 5000;
const STATE_INTERVAL_MS = 100;
// New bars in one flush from which their times go to the chart in one setData (see carryTimes).
export const CARRIED_TIMES_MIN = 8;

export interface ViewState {
  timeframe: string;
  loading: boolean;
  failedTimeframe: string | null;
  count: number;
  scrolledAway: boolean;
  precision: number;
  // Open time of the newest held bar, and the token of the newest load (for tests and tools).
  newest: number | null;
  loadToken: number;
}

export interface ControllerDeps {
  container: HTMLElement;
  overlayHost: HTMLElement;
  futureLabel: HTMLElement | null;
  engine: EngineClient;
  source: BarSource;
  snapshots: ChartSnapshotStore;
  theme: ThemeStore;
  timeframe: string;
  onState(state: ViewState): void;
  // Where the indicator list is kept (the page's local storage).
  storage?: StorageLike | null;
  // Tests hand in a recording stand-in of the indicator manager.
  createIndicatorManager?: IndicatorManagerFactory;
}

const toTime = (ms: number) => Math.floor(ms / 1000) as UTCTimestamp;

function seriesPoint(bar: ChartBar) {
  if (bar.gap) return { time: toTime(bar.time) };
  return { time: toTime(bar.time), open: bar.open, high: bar.high, low: bar.low, close: bar.close };
}

function measureControl(): MeasureControl {
  let toggle: (() => void) | null = null;
  let active = false;
  return {
    set: (t) => {
      toggle = t;
    },
    toggle: () => toggle?.(),
    isActive: () => active,
    setActive: (a) => {
      active = a;
    },
  };
}

export class ChartController {
  readonly chart: IChartApi;
  readonly series: ISeriesApi<'Candlestick'>;
  readonly arbiter = new InteractionArbiter();
  readonly context: ChartLayerContext;
  readonly indicators: ChartIndicators;
  readonly loadStream = Date.now() * 1000 + Math.floor(Math.random() * 1000);

  private bars: ChartBar[] = [];
  // An invisible series of time-only points (see carryTimes), and whether it holds any.
  private timeCarrier: ISeriesApi<'Line'> | null = null;
  private carrierHeld = false;
  private timeframe: string;
  private loadedTf: string | null = null;
  private loadToken = 0;
  private loading = false;
  private paging = false;
  private exhausted = false;
  private failedTf: string | null = null;
  private format: PriceFormat = EMPTY_PRICE_FORMAT;
  private scrolledAway = false;
  private readonly future = new FutureTimeAxis();
  private readonly listeners = new Set<(notice: ChartNotice) => void>();
  private readonly cleanups: (() => void)[] = [];
  private disposed = false;

  // Live updates waiting for the next flush, and those that arrived while a load was running.
  private queue: BarUpdate[] = [];
  private flushScheduled: { raf: number | null; timer: ReturnType<typeof setTimeout> | null } | null = null;
  private heldDuringLoad: BarUpdate[] = [];
  private unsubscribeLive: (() => void) | null = null;

  private bidLine: IPriceLine | null = null;
  private askLine: IPriceLine | null = null;
  private linePending: { bid: number; ask: number } | null = null;
  private lineTimer: ReturnType<typeof setTimeout> | null = null;
  private lineLastMove = 0;
  private lastSimTime: number | null = null;

  private savedPan: { handleScroll: unknown; handleScale: unknown } | null = null;
  private readonly reportSkipped = createCountingReporter(REPORT_INTERVAL_MS);
  private readonly reportHeld = createCountingReporter(REPORT_INTERVAL_MS, (t) => console.debug(t));

  constructor(private readonly deps: ControllerDeps) {
    this.timeframe = deps.timeframe;
    const { container } = deps;
    const width = container.clientWidth || 600;
    const height = container.clientHeight || 400;
    this.chart = createChart(container, {
      width,
      height,
      crosshair: { mode: CrosshairMode.Normal },
      layout: { attributionLogo: true },
      rightPriceScale: { scaleMargins: { top: 0.07, bottom: 0.08 } },
      // A bar that fills a carried time (see carryTimes) moves the view as a new time would.
      timeScale: {
        barSpacing: BAR_SPACING,
        rightOffset: RIGHT_OFFSET_PX / BAR_SPACING,
        fixLeftEdge: false,
        allowShiftVisibleRangeOnWhitespaceReplacement: true,
      },
    });
    this.series = this.chart.addSeries(CandlestickSeries, {
      priceLineVisible: false,
      lastValueVisible: false,
      priceFormat: { type: 'price', precision: EMPTY_PRICE_FORMAT.precision, minMove: EMPTY_PRICE_FORMAT.minMove },
    });
    this.applyTheme();
    this.applyTimeAxis();

    const self = this;
    this.indicators = new ChartIndicators({
      chart: this.chart,
      series: this.series,
      container,
      storage: deps.storage ?? null,
      bars: () => self.bars,
      timeframe: () => self.timeframe,
      precision: () => self.format.precision,
      symbol: () => {
        const symbol = deps.snapshots.getState().snapshot?.symbol;
        return typeof symbol === 'string' ? symbol.trim() : '';
      },
      palette: () => paletteOf(deps.theme.getState().mode),
      onDiagnostic: (line) => chart_diagnostics_line(`[ChartView] indicators: ${line}`),
      createManager: deps.createIndicatorManager,
    });
    this.indicators.sync();
    this.context = {
      chart: this.chart,
      series: this.series,
      overlayHost: deps.overlayHost,
      arbiter: this.arbiter,
      bars: () => self.bars,
      timeframe: () => self.timeframe,
      precision: () => self.format.precision,
      frame: () => deps.snapshots.getState().snapshot,
      subscribe: (listener) => {
        self.listeners.add(listener);
        return () => self.listeners.delete(listener);
      },
      toChartTime: (ms) => toTime(ms) as Time,
      future: () => self.future,
      palette: () => paletteOf(deps.theme.getState().mode),
      measureControl: measureControl(),
    };

    this.bindTheme();
    this.bindRange();
    this.bindCrosshair();
    this.bindPointer();
    this.bindResize();
    this.bindSnapshots();
    this.subscribeLive();
    void this.loadBars();
  }

  // ---- public operations ----

  getState(): ViewState {
    return {
      timeframe: this.timeframe,
      loading: this.loading,
      failedTimeframe: this.failedTf,
      count: this.bars.length,
      scrolledAway: this.scrolledAway,
      precision: this.format.precision,
      newest: this.bars.length > 0 ? this.bars[this.bars.length - 1].time : null,
      loadToken: this.loadToken,
    };
  }

  heldBars(): readonly ChartBar[] {
    return this.bars;
  }

  setTimeframe(tf: string): void {
    if (this.disposed) return;
    this.timeframe = tf;
    this.applyTimeAxis();
    this.hideFutureLabel();
    this.deps.snapshots.getState().setLastBar(null);
    this.notify('reset');
    this.subscribeLive();
    void this.loadBars();
  }

  retry(): void {
    if (this.failedTf && this.failedTf !== this.timeframe) this.setTimeframe(this.failedTf);
    else void this.loadBars();
  }

  resetView(): void {
    this.guard('resetView', () => {
      const ts = this.chart.timeScale();
      ts.applyOptions({ barSpacing: BAR_SPACING, rightOffset: RIGHT_OFFSET_PX / BAR_SPACING });
      const count = this.bars.length;
      const to = count - 1 + RIGHT_OFFSET_PX / BAR_SPACING;
      let width = 0;
      try {
        width = ts.width();
      } catch {
        width = 0;
      }
      const from = width > 0 ? to - width / BAR_SPACING : count - 1 - 172;
      ts.setVisibleLogicalRange({ from, to });
      this.chart.priceScale('right').applyOptions({ autoScale: true });
    });
    this.scrolledAway = false;
    this.emitState();
  }

  // Where the reset button sits: 12 px inside the price axis and the time axis.
  resetButtonPlace(): { right: number; bottom: number } {
    let right = 64;
    let bottom = 28;
    try {
      right = this.chart.priceScale('right').width();
      bottom = this.chart.timeScale().height();
    } catch {
      // The defaults stand in while the chart has no axes yet.
    }
    return { right: right + 12, bottom: bottom + 12 };
  }

  // The price under a container y coordinate, or null.
  priceAt(y: number): number | null {
    try {
      const price = this.series.coordinateToPrice(y);
      return price === null || !Number.isFinite(price) ? null : price;
    } catch {
      return null;
    }
  }

  checkScrolledAway(deferred = false): void {
    let away = false;
    try {
      const range = this.chart.timeScale().getVisibleLogicalRange();
      if (range && this.bars.length > 0 && range.to < this.bars.length - 1 - 1.5) away = true;
      if (!this.chart.priceScale('right').options().autoScale) away = true;
    } catch {
      away = false;
    }
    if (away !== this.scrolledAway) {
      this.scrolledAway = away;
      if (deferred) this.emitStateSoon();
      else this.emitState();
    }
  }

  dispose(): void {
    this.disposed = true;
    this.cancelFlush();
    this.unsubscribeLive?.();
    this.unsubscribeLive = null;
    for (const cleanup of this.cleanups.splice(0).reverse()) {
      try {
        cleanup();
      } catch {
        // Tearing down: nothing left to report to.
      }
    }
    if (this.lineTimer !== null) clearTimeout(this.lineTimer);
    if (this.stateTimer !== null) clearTimeout(this.stateTimer);
    this.guard('removePriceLine', () => {
      if (this.bidLine) this.series.removePriceLine(this.bidLine);
      if (this.askLine) this.series.removePriceLine(this.askLine);
    });
    this.listeners.clear();
    this.guard('indicators.dispose', () => this.indicators.dispose());
    this.guard('remove', () => this.chart.remove());
  }

  // ---- loading ----

  async loadBars(): Promise<void> {
    const token = ++this.loadToken;
    const tf = this.timeframe;
    const snap = this.deps.snapshots.getState().snapshot;
    const clock = typeof snap?.sim_time_msc === 'number' ? snap.sim_time_msc : Date.now();
    this.exhausted = false;
    this.loading = true;
    this.heldDuringLoad = [];
    this.emitState();
    try {
      const page = await this.deps.source.getBars({
        timeframe: tf,
        to_msc: clock,
        limit: PAGE_SIZE,
        load_stream: this.loadStream,
        load_token: token,
      });
      if (token !== this.loadToken || this.disposed) return;
      this.format = pricePrecision(page);
      this.guard('applyOptions', () =>
        this.series.applyOptions({ priceFormat: { type: 'price', precision: this.format.precision, minMove: this.format.minMove } }),
      );
      this.setSeriesData(page, true);
      this.bars = page;
      this.loadedTf = tf;
      if (this.failedTf === tf) this.failedTf = null;
      this.afterBarsChanged(true);
      // Bars that closed while the page was on its way: applied now, so the join between the
      // page and the live bars has no hole.
      const held = this.heldDuringLoad;
      this.heldDuringLoad = [];
      const merged = mergeUpdates(held, tf);
      if (merged) this.applyMerged(merged);
    } catch (error) {
      if (token !== this.loadToken || this.disposed) return;
      const text = errorText(error);
      console.warn('[ChartView] loadBars failed:', error);
      chart_diagnostics_line(`[ChartView] loadBars failed: ${text}`);
      this.failedTf = tf;
    } finally {
      if (token === this.loadToken) {
        this.loading = false;
        this.emitState();
      }
    }
  }

  async fetchOlder(): Promise<void> {
    if (this.paging || this.bars.length === 0) return;
    if (this.bars.length >= BAR_CAP) {
      this.exhausted = true;
      return;
    }
    if (this.loadedTf !== this.timeframe) return;
    const request = olderPageRequest(this.bars);
    if (!request) return;
    const tf = this.timeframe;
    const token = this.loadToken;
    const oldest = this.bars[0].time;
    this.paging = true;
    try {
      const page = await this.deps.source.getBars({
        timeframe: tf,
        ...request,
        load_stream: this.loadStream,
        load_token: token,
      });
      if (this.disposed || this.timeframe !== tf || token !== this.loadToken || this.bars[0]?.time !== oldest) return;
      const joined = prependPage(this.bars, page);
      if (joined.length === this.bars.length) {
        this.exhausted = true;
        return;
      }
      this.bars = joined;
      this.setSeriesData(joined, false);
      this.afterBarsChanged(true);
    } catch (error) {
      const text = errorText(error);
      if (text.includes('get_bars superseded')) return;
      console.warn('[ChartView] fetchOlder failed:', error);
      chart_diagnostics_line(`[ChartView] fetchOlder failed: ${text}`);
    } finally {
      this.paging = false;
    }
  }

  // ---- live updates ----

  // The new timeframe is subscribed before the old one is let go, so the native emitter goes
  // straight from one to the other.
  private subscribeLive(): void {
    const previous = this.unsubscribeLive;
    this.unsubscribeLive = null;
    this.queue = [];
    const tf = this.timeframe;
    try {
      this.unsubscribeLive = this.deps.source.subscribe(tf, (update: DeliveredBars) =>
        this.ingest({ timeframe: tf, bars: update.bars, forming: update.forming }),
      );
    } catch (error) {
      chart_diagnostics_line(`[ChartView] set_bar_subscription failed: ${errorText(error)}`);
    }
    try {
      previous?.();
    } catch (error) {
      chart_diagnostics_line(`[ChartView] set_bar_subscription unsubscribe failed: ${errorText(error)}`);
    }
  }

  // Queues one live update for the next flush (the bar source's handler; the benchmark feeds it
  // directly).
  ingest(update: BarUpdate): void {
    this.queue.push(update);
    this.scheduleFlush();
  }

  private scheduleFlush(): void {
    if (this.flushScheduled || this.disposed) return;
    const slot: { raf: number | null; timer: ReturnType<typeof setTimeout> | null } = { raf: null, timer: null };
    this.flushScheduled = slot;
    const run = () => {
      if (this.flushScheduled !== slot) return;
      this.cancelFlush();
      this.flush();
    };
    if (typeof requestAnimationFrame === 'function') {
      slot.raf = requestAnimationFrame(run);
      slot.timer = setTimeout(run, LIVE_FLUSH_FALLBACK_MS);
    } else {
      slot.timer = setTimeout(run, 16);
    }
  }

  private cancelFlush(): void {
    const slot = this.flushScheduled;
    this.flushScheduled = null;
    if (!slot) return;
    if (slot.raf !== null && typeof cancelAnimationFrame === 'function') cancelAnimationFrame(slot.raf);
    if (slot.timer !== null) clearTimeout(slot.timer);
  }

  flush(): void {
    const queue = this.queue;
    this.queue = [];
    const merged = mergeUpdates(queue, this.timeframe);
    if (!merged) return;
    if (this.loading) {
      this.heldDuringLoad.push(merged);
      this.reportHeld(
        `held|${merged.timeframe}`,
        1,
        (n) => `[ChartView] held ${n} live bar update(s) for ${merged.timeframe} while a timeframe load was in flight; count cumulative since last report`,
      );
      return;
    }
    if (this.loadedTf !== merged.timeframe) return;
    this.applyMerged(merged);
  }

  private applyMerged(merged: BarUpdate): void {
    const tf = merged.timeframe;
    const before = this.bars.length > 0 ? this.bars[this.bars.length - 1].time : null;
    const result = applyLiveUpdate(this.bars, merged);
    if (result.trimmed) {
      this.setSeriesData(this.bars, true);
    } else {
      this.carryTimes(result.pushed, before);
      let last = before;
      for (const bar of result.pushed) {
        try {
          this.series.update(seriesPoint(bar));
          last = bar.time;
        } catch (error) {
          console.warn('[ChartView] candle.update failed', error);
          chart_diagnostics_throttled(
            `update|${tf}`,
            `[ChartView] candle.update failed: tf=${tf} new_t_msc=${bar.time} series_last_t_msc=${last ?? 'none'}: ${errorText(error)}`,
            REPORT_INTERVAL_MS,
          );
        }
      }
    }
    if (result.skipped > 0) {
      this.reportSkipped(
        `older|${tf}`,
        result.skipped,
        (n) =>
          `[ChartView] dropped ${n} older-than-last live bar(s) for ${tf} (series_last_t_msc=${before ?? 'none'}); count cumulative since last report`,
      );
    }
    if (result.pushed.length > 0 || result.trimmed) this.afterBarsChanged(result.trimmed, true);
  }

  // ---- helpers ----

  // Each bar that brings a new time makes the chart library re-index every series it holds; with
  // indicators drawn that is several long series per bar. Many new bars in one flush therefore
  // go to the time scale first, at once, as time-only points of an invisible series: the
  // candles and the indicator plots then fill times that are there, each re-indexing only
  // itself. A few bars are cheaper one by one, and a lone candle series gains nothing.
  private carryTimes(pushed: readonly ChartBar[], before: number | null): void {
    const fresh = before === null ? pushed : pushed.filter((bar) => bar.time > before);
    if (fresh.length < CARRIED_TIMES_MIN || !this.indicators.drawing()) return;
    this.guard('carryTimes', () => {
      this.timeCarrier ??= this.chart.addSeries(LineSeries, {
        visible: false,
        lastValueVisible: false,
        priceLineVisible: false,
        crosshairMarkerVisible: false,
      });
      this.timeCarrier.setData(fresh.map((bar) => ({ time: toTime(bar.time) })));
      this.carrierHeld = true;
    });
  }

  // Carried times stay only while the candles hold bars there: a new list drops them.
  private dropCarriedTimes(): void {
    if (!this.carrierHeld) return;
    this.carrierHeld = false;
    this.guard('carryTimes', () => this.timeCarrier?.setData([]));
  }

  private setSeriesData(bars: readonly ChartBar[], keepView: boolean): void {
    this.dropCarriedTimes();
    this.guard('setData', () => {
      const ts = this.chart.timeScale();
      let view: { spacing: number; position: number } | null = null;
      if (keepView && ts.getVisibleLogicalRange()) {
        view = { spacing: ts.options().barSpacing, position: ts.scrollPosition() };
      }
      this.series.setData(bars.map(seriesPoint));
      if (!keepView) return;
      if (view && bars.length > 0 && this.bars.length > 0) {
        ts.applyOptions({ barSpacing: view.spacing });
        ts.scrollToPosition(view.position, false);
      } else {
        ts.applyOptions({ barSpacing: BAR_SPACING, rightOffset: RIGHT_OFFSET_PX / BAR_SPACING });
      }
    });
  }

  private afterBarsChanged(full: boolean, live = false): void {
    this.deps.snapshots.getState().setLastBar(lastOhlc(this.bars));
    this.future.update(this.bars, this.timeframe);
    // A new list (load, older page, trim) is computed afresh; an appended bar takes the live path.
    if (full) this.indicators.recompute();
    else if (live) this.indicators.live();
    this.checkScrolledAway(live);
    if (live) this.emitStateSoon();
    else this.emitState();
    this.notify('bars');
  }

  // Live bars change the count many times a second; the page's own readouts of it need not
  // follow every frame.
  private emitStateSoon(): void {
    if (this.stateTimer !== null || this.disposed) return;
    this.stateTimer = setTimeout(() => {
      this.stateTimer = null;
      this.emitState();
    }, STATE_INTERVAL_MS);
  }
  private stateTimer: ReturnType<typeof setTimeout> | null = null;

  private rewind(): void {
    this.cancelFlush();
    this.queue = [];
    this.heldDuringLoad = [];
    this.bars = [];
    this.loadedTf = null;
    this.setSeriesData([], false);
    this.deps.snapshots.getState().setLastBar(null);
    this.indicators.clear();
    this.notify('reset');
    this.notify('bars');
    void this.loadBars();
  }

  private notify(notice: ChartNotice): void {
    for (const listener of [...this.listeners]) {
      try {
        listener(notice);
      } catch (error) {
        console.warn('[ChartView] layer notice failed', error);
      }
    }
  }

  // Only a changed state reaches React: a forming bar's update changes nothing shown here.
  private emitState(): void {
    if (this.disposed) return;
    const state = this.getState();
    const last = this.lastEmitted;
    if (last && (Object.keys(state) as (keyof ViewState)[]).every((k) => state[k] === last[k])) return;
    this.lastEmitted = state;
    this.deps.onState(state);
  }
  private lastEmitted: ViewState | null = null;

  // One failing chart call never stops the others.
  private guard(what: string, run: () => void): void {
    try {
      run();
    } catch (error) {
      console.warn(`[ChartView] ${what} failed`, error);
    }
  }

  private applyTheme(): void {
    const { mode, gridVisible } = this.deps.theme.getState();
    const p = paletteOf(mode);
    this.guard('applyOptions', () => {
      this.chart.applyOptions({
        layout: { background: { type: ColorType.Solid, color: p.canvas.bg }, textColor: p.canvas.axisText },
        grid: {
          vertLines: { color: p.canvas.grid, style: LineStyle.Dotted, visible: gridVisible },
          horzLines: { color: p.canvas.grid, style: LineStyle.Dotted, visible: gridVisible },
        },
        crosshair: {
          vertLine: { labelBackgroundColor: p.canvas.crosshairLabelBg },
          horzLine: { labelBackgroundColor: p.canvas.crosshairLabelBg },
        },
        rightPriceScale: { borderColor: p.canvas.scaleBorder },
        timeScale: { borderColor: p.canvas.scaleBorder },
      });
      this.series.applyOptions({
        upColor: p.candle.up,
        downColor: p.candle.down,
        borderUpColor: p.candle.up,
        borderDownColor: p.candle.down,
        wickUpColor: p.candle.up,
        wickDownColor: p.candle.down,
      });
    });
    if (this.deps.futureLabel) this.deps.futureLabel.style.background = p.canvas.crosshairLabelBg;
  }

  private applyTimeAxis(): void {
    const tf = this.timeframe;
    const oldest = () => (this.bars.length > 0 ? this.bars[0].time : null);
    this.guard('applyOptions', () =>
      this.chart.applyOptions({
        timeScale: {
          timeVisible: true,
          secondsVisible: isSecondTimeframe(tf),
          tickMarkMaxCharacterLength: tickMarkMaxLength(tf),
          tickMarkFormatter: (time: Time, kind: number) => tickMarkLabel(Number(time) * 1000, kind, tf, oldest()),
        },
        localization: { timeFormatter: (time: Time) => crosshairLabel(Number(time) * 1000, tf, oldest()) },
      }),
    );
  }

  private bindTheme(): void {
    let last = this.deps.theme.getState();
    this.cleanups.push(
      this.deps.theme.subscribe((state) => {
        if (state.mode === last.mode && state.gridVisible === last.gridVisible) return;
        last = state;
        this.applyTheme();
        this.indicators.sync();
        this.notify('theme');
      }),
    );
  }

  private bindRange(): void {
    const onRange = (range: LogicalRange | null) => {
      if (range && range.from < PAGING_TRIGGER_INDEX && !this.loading && !this.paging && !this.exhausted) {
        void this.fetchOlder();
      }
      this.passVisibleRange(range);
      this.notify('view');
      this.checkScrolledAway();
    };
    const ts = this.chart.timeScale();
    ts.subscribeVisibleLogicalRangeChange(onRange);
    this.cleanups.push(() => ts.unsubscribeVisibleLogicalRangeChange(onRange));
  }

  // The first and last held bars inside the visible logical range, as times.
  private passVisibleRange(range: LogicalRange | null): void {
    const count = this.bars.length;
    if (!range || count === 0) return;
    const first = Math.min(count - 1, Math.max(0, Math.ceil(range.from)));
    const last = Math.min(count - 1, Math.max(0, Math.floor(range.to)));
    if (last < first) return;
    this.indicators.visibleRange(this.bars[first].time, this.bars[last].time);
  }

  private hideFutureLabel(): void {
    const label = this.deps.futureLabel;
    if (label) label.style.display = 'none';
  }

  // Right of the newest bar the library shows no time; a label of our own follows the crosshair
  // there with the future time of the hovered slot.
  private bindCrosshair(): void {
    const onMove = (param: MouseEventParams) => {
      const label = this.deps.futureLabel;
      if (!label) return;
      const last = this.bars.length - 1;
      const logical = param.logical;
      if (!param.point || logical === undefined || logical === null || last < 0 || logical <= last) {
        label.style.display = 'none';
        return;
      }
      const slots = Math.round(logical - last);
      const time = this.future.timeAfter(this.bars[last].time, slots);
      label.textContent = crosshairLabel(time, this.timeframe, null);
      label.style.display = 'block';
      label.style.left = `${Math.round(param.point.x)}px`;
    };
    this.chart.subscribeCrosshairMove(onMove);
    this.cleanups.push(() => this.chart.unsubscribeCrosshairMove(onMove));
  }

  private bindResize(): void {
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => {
      const { clientWidth, clientHeight } = this.deps.container;
      this.guard('resize', () => this.chart.resize(Math.max(100, clientWidth), Math.max(100, clientHeight)));
      this.notify('view');
    });
    observer.observe(this.deps.container);
    this.cleanups.push(() => observer.disconnect());
  }

  private bindSnapshots(): void {
    const onFrame = (frame: StateFrame | null) => {
      if (!frame) return;
      this.moveBidAsk(frame);
      const t = typeof frame.sim_time_msc === 'number' ? frame.sim_time_msc : null;
      const previous = this.lastSimTime;
      if (t !== null) this.lastSimTime = t;
      if (t !== null && previous !== null && t < previous) this.rewind();
    };
    let last = this.deps.snapshots.getState().snapshot;
    if (last) onFrame(last);
    this.cleanups.push(
      this.deps.snapshots.subscribe((state) => {
        if (state.snapshot === last) return;
        last = state.snapshot;
        onFrame(last);
      }),
    );
  }

  private moveBidAsk(frame: StateFrame): void {
    const bid = Number(frame.bid);
    const ask = Number(frame.ask);
    if (!Number.isFinite(bid) || !Number.isFinite(ask)) return;
    if (!this.bidLine || !this.askLine) {
      this.guard('createPriceLine', () => {
        const line = { lineWidth: 1 as const, lineStyle: LineStyle.Dotted, axisLabelVisible: true };
        this.bidLine = this.series.createPriceLine({ ...line, price: bid, color: '#2962FF', title: 'Bid' });
        this.askLine = this.series.createPriceLine({ ...line, price: ask, color: '#FF6D00', title: 'Ask' });
      });
      this.lineLastMove = Date.now();
      return;
    }
    this.linePending = { bid, ask };
    const wait = PRICE_LINE_INTERVAL_MS - (Date.now() - this.lineLastMove);
    if (wait <= 0) this.flushLines();
    else if (this.lineTimer === null) this.lineTimer = setTimeout(() => this.flushLines(), wait);
  }

  private flushLines(): void {
    this.lineTimer = null;
    const p = this.linePending;
    this.linePending = null;
    if (!p || this.disposed) return;
    this.lineLastMove = Date.now();
    this.guard('priceLine.applyOptions', () => {
      this.bidLine?.applyOptions({ price: p.bid });
      this.askLine?.applyOptions({ price: p.ask });
    });
  }

  // ---- the pointer source of the arbiter ----

  private bindPointer(): void {
    const el = this.deps.container;
    const toEvent = (e: PointerEvent | MouseEvent): ArbiterPointerEvent => {
      const rect = el.getBoundingClientRect();
      const x = e.clientX - rect.left;
      const y = e.clientY - rect.top;
      let insidePlot = x >= 0 && y >= 0 && x <= rect.width && y <= rect.height;
      try {
        const pane = this.chart.paneSize(0);
        if (pane && pane.width > 0 && pane.height > 0) insidePlot = x >= 0 && y >= 0 && x < pane.width && y < pane.height;
      } catch {
        // Without a pane size the container decides.
      }
      return {
        x,
        y,
        insidePlot,
        button: e.button,
        buttons: e.buttons,
        shiftKey: e.shiftKey,
        ctrlKey: e.ctrlKey,
        pointerId: 'pointerId' in e ? e.pointerId : 1,
      };
    };
    const stop = (e: Event) => {
      e.preventDefault();
      e.stopPropagation();
    };
    const down = (e: PointerEvent) => {
      if (e.button !== 0 && e.button !== 1) return;
      if (this.arbiter.pointerDown(toEvent(e))) {
        stop(e);
        try {
          el.setPointerCapture(e.pointerId);
        } catch {
          // Capture is a nicety; the gesture still ends on up or leave.
        }
      }
    };
    const move = (e: PointerEvent) => {
      const ev = toEvent(e);
      if (!this.arbiter.isChartInteractive()) {
        const rect = el.getBoundingClientRect();
        const outside = e.clientX < rect.left || e.clientX > rect.right || e.clientY < rect.top || e.clientY > rect.bottom;
        if (outside) {
          this.arbiter.pointerLeave(ev);
          return;
        }
      }
      if (this.arbiter.pointerMove(ev)) stop(e);
    };
    const up = (e: PointerEvent) => {
      if (e.button !== 0 && e.button !== 1) return;
      if (this.arbiter.pointerUp(toEvent(e))) stop(e);
      this.checkScrolledAway();
    };
    const cancel = (e: PointerEvent) => this.arbiter.pointerCancel(toEvent(e));
    const leave = (e: PointerEvent) => this.arbiter.pointerLeave(toEvent(e));
    const middle = (e: MouseEvent) => {
      if (e.button === 1 && toEvent(e).insidePlot) e.preventDefault();
    };
    const wheel = () => this.checkScrolledAway();
    const hard = () =>
      this.arbiter.hardInterrupt({ x: 0, y: 0, insidePlot: false, button: 0, buttons: 0, shiftKey: false, ctrlKey: false, pointerId: 0 });
    const windowLeave = (e: MouseEvent) => {
      if (!e.relatedTarget) hard();
    };
    el.addEventListener('pointerdown', down, true);
    el.addEventListener('pointermove', move, true);
    el.addEventListener('pointerup', up, true);
    el.addEventListener('pointercancel', cancel, true);
    el.addEventListener('lostpointercapture', cancel, true);
    el.addEventListener('pointerleave', leave);
    el.addEventListener('mousedown', middle, true);
    el.addEventListener('wheel', wheel, { passive: true });
    window.addEventListener('blur', hard);
    document.addEventListener('mouseout', windowLeave);
    this.cleanups.push(() => {
      el.removeEventListener('pointerdown', down, true);
      el.removeEventListener('pointermove', move, true);
      el.removeEventListener('pointerup', up, true);
      el.removeEventListener('pointercancel', cancel, true);
      el.removeEventListener('lostpointercapture', cancel, true);
      el.removeEventListener('pointerleave', leave);
      el.removeEventListener('mousedown', middle, true);
      el.removeEventListener('wheel', wheel);
      window.removeEventListener('blur', hard);
      document.removeEventListener('mouseout', windowLeave);
    });

    // While anybody else holds the pointer the chart neither scrolls nor scales.
    const onInteraction = () => {
      const pan = this.arbiter.isChartPanEnabled();
      if (!pan && !this.savedPan) {
        const options = this.chart.options();
        this.savedPan = { handleScroll: options.handleScroll, handleScale: options.handleScale };
        this.guard('applyOptions', () => this.chart.applyOptions({ handleScroll: false, handleScale: false }));
      } else if (pan && this.savedPan) {
        const saved = this.savedPan;
        this.savedPan = null;
        this.guard('applyOptions', () =>
          this.chart.applyOptions({ handleScroll: saved.handleScroll as boolean, handleScale: saved.handleScale as boolean }),
        );
      }
    };
    this.arbiter.subscribeInteraction(onInteraction);
    this.cleanups.push(() => this.arbiter.unsubscribeInteraction(onInteraction));
  }
}
