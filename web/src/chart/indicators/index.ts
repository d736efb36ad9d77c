// The chart view's one entry point to the indicators. Nothing here pulls the indicator library
// in: the registry and the renderer load on first need (see loader).
import type { IChartApi, ISeriesApi, SeriesType } from 'lightweight-charts';
import { IndicatorManager, type IndicatorManagerOptions } from './manager';
import type { ChartLike, SeriesLike } from './chartApi';

export function createIndicatorManager(
  chart: IChartApi,
  candleSeries: ISeriesApi<SeriesType> | null,
  options: IndicatorManagerOptions = {},
): IndicatorManager {
  return new IndicatorManager(chart as unknown as ChartLike, candleSeries as unknown as SeriesLike | null, options);
}

export { IndicatorLegend, legendInputsText } from './IndicatorLegend';
export { IndicatorPicker } from './IndicatorPicker';
export { IndicatorSettingsDialog } from './IndicatorSettingsDialog';
export { addInstance, applySettings, buildIndicatorContext, type ContextSource, removeInstance, toggleInstance } from './instances';
export { loadIndicatorModules, loadRegistry } from './loader';
export { IndicatorManager, type IndicatorManagerOptions, type SourceBar } from './manager';
export { INDICATORS_KEY, loadInstances, saveInstances } from './storage';
export { chartTableHost, type TableHost } from './tables';
export type { IndicatorContext, IndicatorEntry, IndicatorInstance, IndicatorRegistry, IndicatorStatus } from './types';
