// One chip per indicator instance under the chart legend: its short title, its first inputs,
// its error, and the Hide/Show, Settings and remove buttons. Every text is plain text.
import type { IndicatorInstance, IndicatorStatus } from './types';

const LEGEND_INPUTS = 3;

// "{id}: {value}" for the first three inputs holding text, a number or a boolean.
export function legendInputsText(inputs: Record<string, unknown>): string {
  return Object.entries(inputs)
    .filter(([, v]) => typeof v === 'string' || typeof v === 'number' || typeof v === 'boolean')
    .slice(0, LEGEND_INPUTS)
    .map(([k, v]) => `${k}: ${String(v)}`)
    .join('  ');
}

export interface IndicatorLegendProps {
  instances: readonly IndicatorInstance[];
  statuses: readonly IndicatorStatus[];
  onToggleVisible: (instanceId: string) => void;
  onOpenSettings: (instanceId: string) => void;
  onRemove: (instanceId: string) => void;
}

const chipButton = 'rounded px-1 text-ws-meta text-zelk-text-secondary hover:bg-zelk-surface-hover hover:text-zelk-text-strong';

export function IndicatorLegend({ instances, statuses, onToggleVisible, onOpenSettings, onRemove }: IndicatorLegendProps) {
  if (instances.length === 0) return null;
  const byId = new Map(statuses.map((s) => [s.instanceId, s]));
  return (
    <ul role="list" aria-label="Indicators" className="flex flex-col items-start gap-0.5">
      {instances.map((instance) => {
        const status = byId.get(instance.instanceId);
        const title = status?.title ?? instance.indicatorId;
        const shortTitle = status?.shortTitle ?? instance.indicatorId;
        const error = status?.error ?? null;
        const inputs = legendInputsText(instance.inputs);
        return (
          <li
            key={instance.instanceId}
            data-indicator-chip={instance.instanceId}
            title={error ?? undefined}
            className={`flex items-center gap-2 rounded bg-zelk-card/70 px-1.5 py-0.5 text-ws-meta ${instance.visible ? '' : 'opacity-60'}`}
          >
            <span className="font-medium text-zelk-text-strong">{shortTitle}</span>
            {inputs && <span className="whitespace-pre text-zelk-text-secondary">{inputs}</span>}
            {error && <span className="text-zelk-sell-light">{error}</span>}
            <button type="button" className={chipButton} aria-label={`${instance.visible ? 'Hide' : 'Show'} ${title}`} onClick={() => onToggleVisible(instance.instanceId)}>
              {instance.visible ? 'Hide' : 'Show'}
            </button>
            <button type="button" className={chipButton} aria-label={`Settings for ${title}`} onClick={() => onOpenSettings(instance.instanceId)}>
              Settings
            </button>
            <button type="button" className={chipButton} title="Remove" aria-label={`Remove ${title}`} onClick={() => onRemove(instance.instanceId)}>
              ×
            </button>
          </li>
        );
      })}
    </ul>
  );
}
