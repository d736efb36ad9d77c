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

// Feeds every bar to a streaming indicator and reads one or more values per bar.
function run<In, Out>(
  bars: readonly IndicatorBar[],
  indicator: Stepper<In, Out>,
  input: (bar: IndicatorBar) => In,
  outputs: Record<string, (result: Out, indicator: Stepper<In, Out>) => number | null | undefined | void>,
): Record<string, PlotPoint[]> {
  const plots: Record<string, PlotPoint[]> = {};
  const ids = Object.keys(outputs);
  for (const id of ids) plots[id] = [];
  for (const bar of bars) {
    indicator.update(input(bar), false);
    const result = indicator.isStable ? indicator.getResult() : null;
    for (const id of ids) {
      const value = result === null ? null : finiteOrNull(outputs[id](result, indicator));
      plots[id].push({ time: bar.time, value });
    }
  }
  return plots;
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

interface EntrySpec extends Omit<IndicatorEntry, 'defaultInputs' | 'group'> {
  group?: IndicatorEntry['group'];
}

function entry(spec: EntrySpec): IndicatorEntry {
  return { group: 'standard', ...spec, defaultInputs: defaults(spec.inputs) };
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
    calculate(bars, inputs) {
      const plots = run(bars, new Average(length(inputs.length, defval)), (bar) => sourceValue(bar, inputs.source), {
        ma: (value) => value,
      });
      return { plots };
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
    calculate(bars, inputs) {
      const plots = run(bars, new RSI(length(inputs.length, 14)), (bar) => sourceValue(bar, inputs.source), {
        rsi: (value) => value,
      });
      const smoothing = new SMA(length(inputs.maLength, 14));
      plots.ma = plots.rsi.map((point) => {
        if (point.value === null) return { time: point.time, value: null };
        smoothing.update(point.value, false);
        return { time: point.time, value: smoothing.isStable ? finiteOrNull(smoothing.getResult()) : null };
      });
      return { plots, visibility: { showMA: inputs.showMA === true }, fills: [{ hline1: 'upper', hline2: 'lower', color: '#7E57C2', transp: 90 }] };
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
    calculate(bars, inputs) {
      const macd = new MACD(
        new EMA(length(inputs.fast, 12)),
        new EMA(length(inputs.slow, 26)),
        new EMA(length(inputs.signal, 9)),
      );
      const plots = run(bars, macd, (bar) => sourceValue(bar, inputs.source), {
        histogram: (r) => r.histogram,
        macd: (r) => r.macd,
        signal: (r) => r.signal,
      });
      // Rising bars bright, falling bars pale, as traders expect of this histogram.
      let previous: number | null = null;
      for (const point of plots.histogram) {
        if (point.value === null) continue;
        const rising = previous === null || point.value >= previous;
        point.color = point.value >= 0 ? (rising ? '#26A69A' : '#B2DFDB') : rising ? '#FFCDD2' : '#FF5252';
        previous = point.value;
      }
      return { plots };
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
    calculate(bars, inputs) {
      // trading-signals answers a fraction; the chart shows percent.
      return {
        plots: run(bars, new ROC(length(inputs.length, 9)), (bar) => sourceValue(bar, inputs.source), { roc: (v) => v * 100 }),
      };
    },
  }),

  entry({
    id: 'mom',
    name: 'Momentum',
    shortName: 'MOM',
    category: 'Momentum',
    inputs: [lengthInput(10), sourceInput],
    plots: [{ id: 'mom', title: 'Momentum', color: '#2962FF', lineWidth: 2 }],
    calculate(bars, inputs) {
      return { plots: run(bars, new MOM(length(inputs.length, 10)), (bar) => sourceValue(bar, inputs.source), { mom: (v) => v }) };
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
    calculate(bars, inputs) {
      const stoch = new StochasticOscillator({
        kPeriod: length(inputs.kLength, 14),
        kSlowingPeriod: length(inputs.kSmoothing, 1),
        dPeriod: length(inputs.dSmoothing, 3),
      });
      return { plots: run(bars, stoch, hlc, { k: (r) => r.stochK, d: (r) => r.stochD }) };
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
    calculate(bars, inputs) {
      return { plots: run(bars, new CCI(length(inputs.length, 20)), hlc, { cci: (v) => v }) };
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
    calculate(bars, inputs) {
      return { plots: run(bars, new WilliamsR(length(inputs.length, 14)), hlc, { r: (v) => v }) };
    },
  }),

  entry({
    id: 'atr',
    name: 'Average True Range',
    shortName: 'ATR',
    category: 'Volatility',
    inputs: [lengthInput(14)],
    plots: [{ id: 'atr', title: 'ATR', color: '#B71C1C', lineWidth: 2 }],
    calculate(bars, inputs) {
      return { plots: run(bars, new ATR(length(inputs.length, 14)), hlc, { atr: (v) => v }) };
    },
  }),

  entry({
    id: 'bbw',
    name: 'Bollinger Bands Width',
    shortName: 'BBW',
    category: 'Volatility',
    inputs: [lengthInput(20), { id: 'mult', title: 'StdDev', type: 'float', defval: 2, min: 0.001, step: 0.1 }, sourceInput],
    plots: [{ id: 'bbw', title: 'BBW', color: '#2962FF', lineWidth: 2 }],
    calculate(bars, inputs) {
      const bands = new BollingerBands(length(inputs.length, 20), positive(inputs.mult, 2));
      const width = new BollingerBandsWidth(bands);
      return { plots: run(bars, width, (bar) => sourceValue(bar, inputs.source), { bbw: (v) => v }) };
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
    calculate(bars, inputs) {
      const bands = new BollingerBands(length(inputs.length, 20), positive(inputs.mult, 2));
      return {
        plots: run(bars, bands, (bar) => sourceValue(bar, inputs.source), {
          basis: (r) => r.middle,
          upper: (r) => r.upper,
          lower: (r) => r.lower,
        }),
        fills: [{ plot1: 'upper', plot2: 'lower', color: '#2962FF', transp: 95 }],
      };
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
    calculate(bars, inputs) {
      const channels = new KeltnerChannels({
        emaInterval: length(inputs.length, 20),
        atrInterval: length(inputs.atrLength, 10),
        multiplier: positive(inputs.mult, 2),
      });
      return { plots: run(bars, channels, hlc, { basis: (r) => r.middle, upper: (r) => r.upper, lower: (r) => r.lower }) };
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
    calculate(bars, inputs) {
      const channels = new DonchianChannels(length(inputs.length, 20));
      return { plots: run(bars, channels, hl, { basis: (r) => r.middle, upper: (r) => r.upper, lower: (r) => r.lower }) };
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
    calculate(bars, inputs) {
      const period = length(inputs.length, 14);
      const adx = run(bars, new ADX(period), hlc, { adx: (v) => v });
      // The directional lines come from DX, which is stable one smoothing period before ADX.
      const dx = new DX(period);
      const plusDI: PlotPoint[] = [];
      const minusDI: PlotPoint[] = [];
      for (const bar of bars) {
        dx.update(hlc(bar), false);
        const stable = dx.isStable;
        plusDI.push({ time: bar.time, value: stable ? finiteOrNull(dx.pdi === undefined ? null : dx.pdi * 100) : null });
        minusDI.push({ time: bar.time, value: stable ? finiteOrNull(dx.mdi === undefined ? null : dx.mdi * 100) : null });
      }
      return { plots: { adx: adx.adx, plusDI, minusDI } };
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
    calculate(bars, inputs) {
      const psar = new PSAR({ accelerationStep: positive(inputs.step, 0.02), accelerationMax: positive(inputs.max, 0.2) });
      return { plots: run(bars, psar, hl, { sar: (v) => v }) };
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
    calculate(bars, inputs) {
      const st = new SuperTrend({ interval: length(inputs.length, 10), multiplier: positive(inputs.mult, 3) });
      const trend: PlotPoint[] = [];
      for (const bar of bars) {
        st.update(hlc(bar), false);
        const result = st.isStable ? st.getResult() : null;
        trend.push({
          time: bar.time,
          value: result ? finiteOrNull(result.supertrend) : null,
          color: result ? (result.trend === 'BULLISH' ? '#26A69A' : '#EF5350') : undefined,
        });
      }
      return { plots: { trend } };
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
    calculate(bars, inputs) {
      return { plots: run(bars, new Aroon(length(inputs.length, 14)), hl, { up: (r) => r.aroonUp, down: (r) => r.aroonDown }) };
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
    calculate(_bars, inputs, context: IndicatorContext): IndicatorResult {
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
