// The list operations the chart view applies to its instances; each answers a new list.
import { newInstance } from './storage';
import type { IndicatorContext, IndicatorEntry, IndicatorInstance, PlotOverride } from './types';

export const addInstance = (list: readonly IndicatorInstance[], entry: IndicatorEntry, id?: string): IndicatorInstance[] => [
  ...list,
  newInstance(entry, id),
];

export const toggleInstance = (list: readonly IndicatorInstance[], instanceId: string): IndicatorInstance[] =>
  list.map((i) => (i.instanceId === instanceId ? { ...i, visible: !i.visible } : i));

export const removeInstance = (list: readonly IndicatorInstance[], instanceId: string): IndicatorInstance[] =>
  list.filter((i) => i.instanceId !== instanceId);

// The settings dialog's Ok: new inputs and plot overrides, the visibility kept.
export function applySettings(
  list: readonly IndicatorInstance[],
  instanceId: string,
  inputs: Record<string, unknown>,
  plots: Record<string, PlotOverride> | undefined,
): IndicatorInstance[] {
  return list.map((i) => {
    if (i.instanceId !== instanceId) return i;
    const next: IndicatorInstance = { instanceId: i.instanceId, indicatorId: i.indicatorId, inputs, visible: i.visible };
    if (plots) next.plots = plots;
    return next;
  });
}

export interface ContextSource {
  // The timeframe's interval text ("1", "60", "1D" ...).
  interval: string;
  symbol: string;
  // The chart's price precision (digits).
  precision: number;
  // The palette's canvas axis text and background colours.
  axisText: string;
  background: string;
}

export function buildIndicatorContext(source: ContextSource): IndicatorContext {
  return {
    timeframe: source.interval,
    timezone: 'UTC',
    tickerid: source.symbol,
    mintick: Number(`1e-${Math.max(0, Math.min(12, Math.round(source.precision)))}`),
    symbolType: 'forex',
    lastBarConfirmed: false,
    foregroundColor: source.axisText,
    backgroundColor: source.background,
  };
}
