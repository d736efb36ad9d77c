// The chart window's indicator instances in local storage: a JSON array under one key. A read
// keeps only well-formed elements and the plot overrides that make sense; anything unreadable
// gives an empty list. A failed write is ignored: the instances still live in the view.
import { pageStorage, readKey, type StorageLike, writeKey } from '../../shared/storage';
import type { IndicatorEntry, IndicatorInstance, PlotOverride } from './types';

export const INDICATORS_KEY = 'zelk.chart.indicators.v1';

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

function readPlots(value: unknown): Record<string, PlotOverride> | undefined {
  if (!isObject(value)) return undefined;
  const plots: Record<string, PlotOverride> = {};
  for (const [id, raw] of Object.entries(value)) {
    if (!isObject(raw)) continue;
    const plot: PlotOverride = {};
    if (typeof raw.visible === 'boolean') plot.visible = raw.visible;
    if (typeof raw.color === 'string') plot.color = raw.color;
    if (typeof raw.lineWidth === 'number' && Number.isFinite(raw.lineWidth)) plot.lineWidth = raw.lineWidth;
    if (Object.keys(plot).length) plots[id] = plot;
  }
  return Object.keys(plots).length ? plots : undefined;
}

// The instances of a stored text; an empty list for anything unreadable.
export function parseInstances(text: string | null): IndicatorInstance[] {
  if (text === null) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  const out: IndicatorInstance[] = [];
  for (const raw of parsed) {
    if (!isObject(raw)) continue;
    const { instanceId, indicatorId, inputs } = raw;
    if (typeof instanceId !== 'string' || instanceId === '') continue;
    if (typeof indicatorId !== 'string' || indicatorId === '') continue;
    if (!isObject(inputs)) continue;
    const instance: IndicatorInstance = { instanceId, indicatorId, inputs: { ...inputs }, visible: raw.visible !== false };
    const plots = readPlots(raw.plots);
    if (plots) instance.plots = plots;
    out.push(instance);
  }
  return out;
}

// Exactly the stored keys, in a fixed order.
export function serializeInstances(instances: readonly IndicatorInstance[]): string {
  return JSON.stringify(
    instances.map((i) => {
      const stored: Record<string, unknown> = { instanceId: i.instanceId, indicatorId: i.indicatorId, inputs: i.inputs };
      if (i.plots) stored.plots = i.plots;
      stored.visible = i.visible;
      return stored;
    }),
  );
}

export function loadInstances(storage: StorageLike | null = pageStorage()): IndicatorInstance[] {
  return parseInstances(readKey(storage, INDICATORS_KEY));
}

// Writes the list; an empty list removes the key.
export function saveInstances(instances: readonly IndicatorInstance[], storage: StorageLike | null = pageStorage()): void {
  if (!storage) return;
  if (instances.length === 0) {
    try {
      storage.removeItem(INDICATORS_KEY);
    } catch {
      // ignored: nothing to keep
    }
    return;
  }
  writeKey(storage, INDICATORS_KEY, serializeInstances(instances));
}

export function newInstanceId(
  cryptoApi: { randomUUID?: () => string } | undefined = globalThis.crypto,
  now: () => number = Date.now,
  random: () => number = Math.random,
): string {
  try {
    if (cryptoApi && typeof cryptoApi.randomUUID === 'function') return cryptoApi.randomUUID();
  } catch {
    // randomUUID exists only in secure contexts; fall through to the plain form
  }
  return `ind-${now()}-${Math.floor(random() * 1_000_000)}`;
}

export function newInstance(entry: IndicatorEntry, id: string = newInstanceId()): IndicatorInstance {
  return { instanceId: id, indicatorId: entry.id, inputs: { ...entry.defaultInputs }, visible: true };
}
