// The indicator library: this product's own registry of price-only indicators. The maths comes
// from trading-signals; each entry says what it is called, what it takes and what it plots.
// Volume is always 0 in a bid-only replay, so no entry uses it.
import {
  ADX,
  ATR,
  Aroon,
  BollingerBands,
  BollingerBandsWidth,
  CCI,
  DEMA,
  DonchianChannels,
  DX,
  EMA,
  HMA,
  KeltnerChannels,
  MACD,
  MOM,
  PSAR,
  ROC,
  RSI,
  SMA,
  StochasticOscillator,
  SuperTrend,
  TEMA,
  WMA,
  WSMA,
  WilliamsR,
} from 'trading-signals';
import { MissingSymbolDataError } from './errors';
import { SOURCE_CHOICES } from './sources';
import type {
  HLineDescription,
  IndicatorBar,
  IndicatorContext,
  IndicatorEntry,
  IndicatorRegistry,
  IndicatorResult,
  IndicatorStream,
  InputDescription,
  InputValue,
  PlotDescription,
  PlotPoint,
} from './types';

export const SOURCES = SOURCE_CHOICES;

export function sourceValue(bar: IndicatorBar, source: unknown): number {
  switch (source) {
    case 'open':
      return bar.open;
    case 'high':
      return bar.high;
    case 'low':
      return bar.low;
    case 'volume':
      return bar.volume;
    case 'hl2':
      return (bar.high + bar.low) / 2;
    case 'hlc3':
      return (bar.high + bar.low + bar.close) / 3;
    case 'ohlc4':
      return (bar.open + bar.high + bar.low + bar.close) / 4;
    default:
      return bar.close;
  }
}

// A whole number of at least `min`: stored inputs are hand-editable and may be anything.
function length(value: unknown, fallback: number, min = 1): number {
  const n = typeof value === 'number' ? value : Number(value);
  if (!Number.isFinite(n)) return fallback;
  return Math.max(min, Math.min(5000, Math.round(n)));
}

function positive(value: unknown, fallback: number): number {
  const n = typeof value === 'number' ? value : Number(value);
  return Number.isFinite(n) && n > 0 ? n : fallback;
}

const finiteOrNull = (value: number | null | undefined | void): number | null =>
  typeof value === 'number' && Number.isFinite(value) ? value : null;

interface Stepper<In, Out> {
  update(input: In, replace: boolean): Out | null;
  readonly isStable: boolean;
  getResult(): Out | null;
}

// A calculation fed one bar at a time. `replace` says that the bar takes the place of the newest
// bar fed before (a forming bar that moved); answers false when it cannot, and the caller then
// starts over from the first bar.
export interface Steps {
  step(bar: IndicatorBar, replace: boolean): boolean;
  // One point per bar fed in each plot list; kept and changed in place from one step to the next.
  readonly result: IndicatorResult;
}

// Puts `point` at the end of `list`, or in place of its last point.
function place(list: PlotPoint[], point: PlotPoint, replace: boolean): void {
  if (replace) list[list.length - 1] = point;
  else list.push(point);
}

// Every bar to fresh steps: the whole calculation at once.
function calculateAll(open: () => Steps, bars: readonly IndicatorBar[]): IndicatorResult {
  const steps = open();
  for (const bar of bars) steps.step(bar, false);
  return steps.result;
}

// A calculation that keeps its steps between calls and feeds only the bars from the first one
// that changed. Only the newest bar fed can be fed again (a live forming bar); any earlier
// change answers null, and the caller calculates afresh.
export function streamOf(open: () => Steps): IndicatorStream {
  let steps: Steps | null = null;
  let fed = 0;
  return {
    update(bars, from) {
      if (steps === null || from === 0) {
        steps = open();
        fed = 0;
        from = 0;
      } else if (from < fed - 1 || from > fed || bars.length < fed) {
        return null;
      }
      for (let i = from; i < bars.length; i++) {
        if (!steps.step(bars[i], i < fed)) {
          steps = null;
          return null;
        }
      }
      fed = bars.length;
      return steps.result;
    },
  };
}

// Feeds each bar to a streaming indicator and reads one or more values per bar.
function run<In, Out>(
  indicator: Stepper<In, Out>,
  input: (bar: IndicatorBar) => In,
  outputs: Record<string, (result: Out, indicator: Stepper<In, Out>) => number | null | undefined | void>,
): Steps {
  const plots: Record<string, PlotPoint[]> = {};
  const ids = Object.keys(outputs);
  for (const id of ids) plots[id] = [];
  return {
    result: { plots },
    step(bar, replace) {
      indicator.update(input(bar), replace);
      const result = indicator.isStable ? indicator.getResult() : null;
      for (const id of ids) {
        const value = result === null ? null : finiteOrNull(outputs[id](result, indicator));
        place(plots[id], { time: bar.time, value }, replace);
      }
      return true;
    },
  };
}

const hl = (bar: IndicatorBar) => ({ high: bar.high, low: bar.low });
const hlc = (bar: IndicatorBar) => ({ high: bar.high, low: bar.low, close: bar.close });

const lengthInput = (defval: number, id = 'length', title = 'Length'): InputDescription => ({
  id,
  title,
  type: 'int',
  defval,
  min: 1,
  max: 5000,
});
const sourceInput: InputDescription = { id: 'source', title: 'Source', type: 'source', defval: 'close', options: [...SOURCES] };

function defaults(inputs: InputDescription[]): Record<string, InputValue> {
  const out: Record<string, InputValue> = {};
  for (const input of inputs) out[input.id] = input.defval;
  return out;
}

const dashed = (price: number, title: string, color = '#787B86'): HLineDescription => ({
  id: title.toLowerCase(),
  price,
  title,
  color,
  lineStyle: 'dashed',
});

interface EntrySpec extends Omit<IndicatorEntry, 'defaultInputs' | 'group' | 'calculate' | 'stream'> {
  group?: IndicatorEntry['group'];
  // Fresh steps of the calculation for these inputs.
  open(inputs: Record<string, unknown>, context: IndicatorContext): Steps;
}

// The whole calculation and the live one share their steps, so that both give the same points.
function entry({ open, ...spec }: EntrySpec): IndicatorEntry {
  return {
    group: 'standard',
    ...spec,
    defaultInputs: defaults(spec.inputs),
    calculate: (bars, inputs, context) => calculateAll(() => open(inputs, context), bars),
    stream: (inputs, context) => streamOf(() => open(inputs, context)),
  };
}

type MovingAverageClass = new (interval: number) => Stepper<number, number>;

function movingAverage(id: string, name: string, shortName: string, Average: MovingAverageClass, defval: number, color: string): IndicatorEntry {
  return entry({
    id,
    name,
    shortName,
    category: 'Moving Averages',
    overlay: true,
    inputs: [lengthInput(defval), sourceInput],
    plots: [{ id: 'ma', title: shortName, color, lineWidth: 2 }],
    open(inputs) {
      return run(new Average(length(inputs.length, defval)), (bar) => sourceValue(bar, inputs.source), { ma: (value) => value });
    },
  });
}

const ENTRIES: IndicatorEntry[] = [
  movingAverage('sma', 'Simple Moving Average', 'SMA', SMA, 20, '#2962FF'),
  movingAverage('ema', 'Exponential Moving Average', 'EMA', EMA, 20, '#FF6D00'),
  movingAverage('wma', 'Weighted Moving Average', 'WMA', WMA, 20, '#00897B'),
  movingAverage('dema', 'Double Exponential Moving Average', 'DEMA', DEMA, 20, '#AB47BC'),
  movingAverage('tema', 'Triple Exponential Moving Average', 'TEMA', TEMA, 20, '#E91E63'),
  movingAverage('hma', 'Hull Moving Average', 'HMA', HMA, 20, '#43A047'),
  movingAverage('smma', 'Smoothed Moving Average', 'SMMA', WSMA, 14, '#FDD835'),

  entry({
    id: 'rsi',
    name: 'Relative Strength Index',
    shortName: 'RSI',
    category: 'Momentum',
    precision: 2,
    inputs: [
      lengthInput(14),
      sourceInput,
      { id: 'showMA', title: 'Show smoothing line', type: 'bool', defval: false, group: 'Smoothing' },
      { ...lengthInput(14, 'maLength', 'Smoothing length'), group: 'Smoothing', active: 'showMA' },
    ],
    plots: [
      { id: 'rsi', title: 'RSI', color: '#7E57C2', lineWidth: 2 },
      { id: 'ma', title: 'Smoothing', color: '#FDD835', lineWidth: 1, visible: 'showMA' },
    ],
    hlineConfig: [dashed(70, 'Upper'), { id: 'middle', price: 50, title: 'Middle', lineStyle: 'dotted' }, dashed(30, 'Lower')],
    open(inputs) {
      const rsi = run(new RSI(length(inputs.length, 14)), (bar) => sourceValue(bar, inputs.source), { rsi: (value) => value });
      // The smoothing line averages the RSI values that exist.
      const smoothing = new SMA(length(inputs.maLength, 14));
      const ma: PlotPoint[] = [];
      let newestFed = false;
      const plots = { rsi: rsi.result.plots.rsi, ma };
      return {
        result: { plots, visibility: { showMA: inputs.showMA === true }, fills: [{ hline1: 'upper', hline2: 'lower', color: '#7E57C2', transp: 90 }] },
        step(bar, replace) {
          rsi.step(bar, replace);
          const value = plots.rsi[plots.rsi.length - 1].value;
          // A replaced bar whose RSI appears or vanishes would change what the average holds.
          if (replace && newestFed !== (value !== null)) return false;
          newestFed = value !== null;
          if (value === null) {
            place(ma, { time: bar.time, value: null }, replace);
          } else {
            smoothing.update(value, replace);
            place(ma, { time: bar.time, value: smoothing.isStable ? finiteOrNull(smoothing.getResult()) : null }, replace);
          }
          return true;
        },
      };
    },
  }),

  entry({
    id: 'macd',
    name: 'Moving Average Convergence Divergence',
    shortName: 'MACD',
    category: 'Momentum',
    inputs: [
      lengthInput(12, 'fast', 'Fast length'),
      lengthInput(26, 'slow', 'Slow length'),
      lengthInput(9, 'signal', 'Signal length'),
      sourceInput,
    ],
    plots: [
      { id: 'histogram', title: 'Histogram', style: 'histogram', color: '#26A69A' },
      { id: 'macd', title: 'MACD', color: '#2962FF', lineWidth: 2 },
      { id: 'signal', title: 'Signal', color: '#FF6D00', lineWidth: 2 },
    ],
    hlineConfig: [{ id: 'zero', price: 0, title: 'Zero', lineStyle: 'dotted' }],
    open(inputs) {
      const macd = new MACD(
        new EMA(length(inputs.fast, 12)),
        new EMA(length(inputs.slow, 26)),
        new EMA(length(inputs.signal, 9)),
      );
      const steps = run(macd, (bar) => sourceValue(bar, inputs.source), {
        histogram: (r) => r.histogram,
        macd: (r) => r.macd,
        signal: (r) => r.signal,
      });
      const histogram = steps.result.plots.histogram;
      // Rising bars bright, falling bars pale, as traders expect of this histogram: each bar
      // against the newest value before it (`before`), which a replaced bar keeps.
      let before: number | null = null;
      let latest: number | null = null;
      return {
        result: steps.result,
        step(bar, replace) {
          steps.step(bar, replace);
          if (!replace) before = latest;
          const point = histogram[histogram.length - 1];
          latest = before;
          if (point.value === null) return true;
          const rising = before === null || point.value >= before;
          point.color = point.value >= 0 ? (rising ? '#26A69A' : '#B2DFDB') : rising ? '#FFCDD2' : '#FF5252';
          latest = point.value;
          return true;
        },
      };
    },
  }),

  entry({
    id: 'roc',
    name: 'Rate of Change',
    shortName: 'ROC',
    category: 'Momentum',
    precision: 2,
    inputs: [lengthInput(9), sourceInput],
    plots: [{ id: 'roc', title: 'ROC', color: '#2962FF', lineWidth: 2 }],
    hlineConfig: [{ id: 'zero', price: 0, title: 'Zero', lineStyle: 'dotted' }],
    open(inputs) {
      // trading-signals answers a fraction; the chart shows percent.
      return run(new ROC(length(inputs.length, 9)), (bar) => sourceValue(bar, inputs.source), { roc: (v) => v * 100 });
    },
  }),

  entry({
    id: 'mom',
    name: 'Momentum',
    shortName: 'MOM',
    category: 'Momentum',
    inputs: [lengthInput(10), sourceInput],
    plots: [{ id: 'mom', title: 'Momentum', color: '#2962FF', lineWidth: 2 }],
    open(inputs) {
      return run(new MOM(length(inputs.length, 10)), (bar) => sourceValue(bar, inputs.source), { mom: (v) => v });
    },
  }),

  entry({
    id: 'stoch',
    name: 'Stochastic',
    shortName: 'Stoch',
    category: 'Oscillators',
    precision: 2,
    inputs: [lengthInput(14, 'kLength', '%K length'), lengthInput(1, 'kSmoothing', '%K smoothing'), lengthInput(3, 'dSmoothing', '%D smoothing')],
    plots: [
      { id: 'k', title: '%K', color: '#2962FF', lineWidth: 2 },
      { id: 'd', title: '%D', color: '#FF6D00', lineWidth: 1 },
    ],
    hlineConfig: [dashed(80, 'Upper'), dashed(20, 'Lower')],
    open(inputs) {
      const stoch = new StochasticOscillator({
        kPeriod: length(inputs.kLength, 14),
        kSlowingPeriod: length(inputs.kSmoothing, 1),
        dPeriod: length(inputs.dSmoothing, 3),
      });
      return run(stoch, hlc, { k: (r) => r.stochK, d: (r) => r.stochD });
    },
  }),

  entry({
    id: 'cci',
    name: 'Commodity Channel Index',
    shortName: 'CCI',
    category: 'Oscillators',
    precision: 2,
    inputs: [lengthInput(20)],
    plots: [{ id: 'cci', title: 'CCI', color: '#2962FF', lineWidth: 2 }],
    hlineConfig: [dashed(100, 'Upper'), { id: 'zero', price: 0, title: 'Zero', lineStyle: 'dotted' }, dashed(-100, 'Lower')],
    open(inputs) {
      return run(new CCI(length(inputs.length, 20)), hlc, { cci: (v) => v });
    },
  }),

  entry({
    id: 'willr',
    name: 'Williams %R',
    shortName: '%R',
    category: 'Oscillators',
    precision: 2,
    inputs: [lengthInput(14)],
    plots: [{ id: 'r', title: '%R', color: '#7E57C2', lineWidth: 2 }],
    hlineConfig: [dashed(-20, 'Upper'), dashed(-80, 'Lower')],
    open(inputs) {
      return run(new WilliamsR(length(inputs.length, 14)), hlc, { r: (v) => v });
    },
  }),

  entry({
    id: 'atr',
    name: 'Average True Range',
    shortName: 'ATR',
    category: 'Volatility',
    inputs: [lengthInput(14)],
    plots: [{ id: 'atr', title: 'ATR', color: '#B71C1C', lineWidth: 2 }],
    open(inputs) {
      return run(new ATR(length(inputs.length, 14)), hlc, { atr: (v) => v });
    },
  }),

  entry({
    id: 'bbw',
    name: 'Bollinger Bands Width',
    shortName: 'BBW',
    category: 'Volatility',
    inputs: [lengthInput(20), { id: 'mult', title: 'StdDev', type: 'float', defval: 2, min: 0.001, step: 0.1 }, sourceInput],
    plots: [{ id: 'bbw', title: 'BBW', color: '#2962FF', lineWidth: 2 }],
    open(inputs) {
      const bands = new BollingerBands(length(inputs.length, 20), positive(inputs.mult, 2));
      const width = new BollingerBandsWidth(bands);
      return run(width, (bar) => sourceValue(bar, inputs.source), { bbw: (v) => v });
    },
  }),

  entry({
    id: 'bb',
    name: 'Bollinger Bands',
    shortName: 'BB',
    category: 'Channels & Bands',
    overlay: true,
    inputs: [lengthInput(20), { id: 'mult', title: 'StdDev', type: 'float', defval: 2, min: 0.001, step: 0.1 }, sourceInput],
    plots: [
      { id: 'basis', title: 'Basis', color: '#FF6D00', lineWidth: 1 },
      { id: 'upper', title: 'Upper', color: '#2962FF', lineWidth: 1 },
      { id: 'lower', title: 'Lower', color: '#2962FF', lineWidth: 1 },
    ],
    open(inputs) {
      const bands = new BollingerBands(length(inputs.length, 20), positive(inputs.mult, 2));
      const steps = run(bands, (bar) => sourceValue(bar, inputs.source), {
        basis: (r) => r.middle,
        upper: (r) => r.upper,
        lower: (r) => r.lower,
      });
      steps.result.fills = [{ plot1: 'upper', plot2: 'lower', color: '#2962FF', transp: 95 }];
      return steps;
    },
  }),

  entry({
    id: 'kc',
    name: 'Keltner Channels',
    shortName: 'KC',
    category: 'Channels & Bands',
    overlay: true,
    inputs: [lengthInput(20), lengthInput(10, 'atrLength', 'ATR length'), { id: 'mult', title: 'Multiplier', type: 'float', defval: 2, min: 0.001, step: 0.1 }],
    plots: [
      { id: 'basis', title: 'Basis', color: '#2962FF', lineWidth: 1 },
      { id: 'upper', title: 'Upper', color: '#2962FF', lineWidth: 1 },
      { id: 'lower', title: 'Lower', color: '#2962FF', lineWidth: 1 },
    ],
    open(inputs) {
      const channels = new KeltnerChannels({
        emaInterval: length(inputs.length, 20),
        atrInterval: length(inputs.atrLength, 10),
        multiplier: positive(inputs.mult, 2),
      });
      return run(channels, hlc, { basis: (r) => r.middle, upper: (r) => r.upper, lower: (r) => r.lower });
    },
  }),

  entry({
    id: 'dc',
    name: 'Donchian Channels',
    shortName: 'DC',
    category: 'Channels & Bands',
    overlay: true,
    inputs: [lengthInput(20)],
    plots: [
      { id: 'basis', title: 'Basis', color: '#FF6D00', lineWidth: 1 },
      { id: 'upper', title: 'Upper', color: '#2962FF', lineWidth: 1 },
      { id: 'lower', title: 'Lower', color: '#2962FF', lineWidth: 1 },
    ],
    open(inputs) {
      const channels = new DonchianChannels(length(inputs.length, 20));
      return run(channels, hl, { basis: (r) => r.middle, upper: (r) => r.upper, lower: (r) => r.lower });
    },
  }),

  entry({
    id: 'dmi',
    name: 'Directional Movement Index',
    shortName: 'DMI',
    category: 'Trend',
    precision: 2,
    inputs: [lengthInput(14)],
    plots: [
      { id: 'adx', title: 'ADX', color: '#F50057', lineWidth: 2 },
      { id: 'plusDI', title: '+DI', color: '#2962FF', lineWidth: 1 },
      { id: 'minusDI', title: '-DI', color: '#FF6D00', lineWidth: 1 },
    ],
    open(inputs) {
      const period = length(inputs.length, 14);
      const adx = run(new ADX(period), hlc, { adx: (v) => v });
      // The directional lines come from DX, which is stable one smoothing period before ADX.
      const dx = new DX(period);
      const plusDI: PlotPoint[] = [];
      const minusDI: PlotPoint[] = [];
      return {
        result: { plots: { adx: adx.result.plots.adx, plusDI, minusDI } },
        step(bar, replace) {
          adx.step(bar, replace);
          dx.update(hlc(bar), replace);
          const stable = dx.isStable;
          place(plusDI, { time: bar.time, value: stable ? finiteOrNull(dx.pdi === undefined ? null : dx.pdi * 100) : null }, replace);
          place(minusDI, { time: bar.time, value: stable ? finiteOrNull(dx.mdi === undefined ? null : dx.mdi * 100) : null }, replace);
          return true;
        },
      };
    },
  }),

  entry({
    id: 'psar',
    name: 'Parabolic SAR',
    shortName: 'SAR',
    category: 'Trend',
    overlay: true,
    inputs: [
      { id: 'step', title: 'Increment', type: 'float', defval: 0.02, min: 0.001, step: 0.01 },
      { id: 'max', title: 'Max value', type: 'float', defval: 0.2, min: 0.001, step: 0.01 },
    ],
    plots: [{ id: 'sar', title: 'SAR', style: 'circles', color: '#2962FF', lineWidth: 2 }],
    open(inputs) {
      const psar = new PSAR({ accelerationStep: positive(inputs.step, 0.02), accelerationMax: positive(inputs.max, 0.2) });
      return run(psar, hl, { sar: (v) => v });
    },
  }),

  entry({
    id: 'supertrend',
    name: 'SuperTrend',
    shortName: 'ST',
    category: 'Trend',
    overlay: true,
    inputs: [lengthInput(10, 'length', 'ATR length'), { id: 'mult', title: 'Factor', type: 'float', defval: 3, min: 0.001, step: 0.1 }],
    plots: [{ id: 'trend', title: 'SuperTrend', style: 'linebr', color: '#26A69A', lineWidth: 2 }],
    open(inputs) {
      const st = new SuperTrend({ interval: length(inputs.length, 10), multiplier: positive(inputs.mult, 3) });
      const trend: PlotPoint[] = [];
      return {
        result: { plots: { trend } },
        step(bar, replace) {
          st.update(hlc(bar), replace);
          const result = st.isStable ? st.getResult() : null;
          const point = {
            time: bar.time,
            value: result ? finiteOrNull(result.supertrend) : null,
            color: result ? (result.trend === 'BULLISH' ? '#26A69A' : '#EF5350') : undefined,
          };
          place(trend, point, replace);
          return true;
        },
      };
    },
  }),

  entry({
    id: 'aroon',
    name: 'Aroon',
    shortName: 'Aroon',
    category: 'Trend',
    precision: 2,
    inputs: [lengthInput(14)],
    plots: [
      { id: 'up', title: 'Aroon Up', color: '#FF6D00', lineWidth: 2 },
      { id: 'down', title: 'Aroon Down', color: '#2962FF', lineWidth: 2 },
    ],
    open(inputs) {
      return run(new Aroon(length(inputs.length, 14)), hl, { up: (r) => r.aroonUp, down: (r) => r.aroonDown });
    },
  }),

  // Needs a second symbol's bars, which a single-symbol replay never has: it always fails with
  // the library's missing-symbol-data error, and says so in its legend chip.
  entry({
    id: 'correlation',
    name: 'Correlation Coefficient',
    shortName: 'CC',
    category: 'Oscillators',
    precision: 2,
    inputs: [{ id: 'symbol', title: 'Symbol', type: 'symbol', defval: 'EURUSD' }, lengthInput(20), sourceInput],
    plots: [{ id: 'cc', title: 'Correlation', style: 'area', color: '#2962FF', lineWidth: 2 }],
    hlineConfig: [{ id: 'zero', price: 0, title: 'Zero', lineStyle: 'dotted' }],
    open(inputs, context: IndicatorContext): Steps {
      const symbol = typeof inputs.symbol === 'string' ? inputs.symbol.trim() : '';
      throw new MissingSymbolDataError(symbol || context.tickerid);
    },
  }),
];

export function createRegistry(entries: IndicatorEntry[]): IndicatorRegistry {
  const byId = new Map(entries.map((e) => [e.id, e]));
  return { entries, get: (id) => byId.get(id) };
}

export const registry: IndicatorRegistry = createRegistry(ENTRIES);

// The plot descriptions of an entry, by id (for the renderer and the settings dialog).
export const plotIds = (entry: IndicatorEntry): string[] => entry.plots.map((p: PlotDescription) => p.id);
