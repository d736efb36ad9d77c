// The "Indicators" dialog: search the registry, filter by category, add an instance per click.
import { useEffect, useMemo, useState } from 'react';
import { Dialog } from '../../shared/ui/Dialog';
import { loadRegistry as defaultLoadRegistry } from './loader';
import type { IndicatorEntry, IndicatorRegistry } from './types';

export const PICKER_ROW_LIMIT = 100;

export const PICKER_PILLS = [
  'All',
  'Standard',
  'Community',
  'Moving Averages',
  'Momentum',
  'Volatility',
  'Volume',
  'Trend',
  'Oscillators',
  'Channels & Bands',
  'Candlestick Patterns',
] as const;
export type PickerPill = (typeof PICKER_PILLS)[number];

// Volume is always 0 in a bid-only replay: the pill stays, marked, and lists nothing.
const PILL_LABELS: Partial<Record<PickerPill, string>> = { Volume: 'Volume (no data)' };

export const pickerTitle = (entry: IndicatorEntry): string => entry.metadata?.shortTitle || entry.shortName || entry.name;

export function filterEntries(entries: readonly IndicatorEntry[], pill: PickerPill, query: string): IndicatorEntry[] {
  const needle = query.trim().toLowerCase();
  return entries.filter((entry) => {
    if (pill === 'Standard' && entry.group !== 'standard') return false;
    if (pill === 'Community' && entry.group !== 'community') return false;
    if (pill !== 'All' && pill !== 'Standard' && pill !== 'Community' && entry.category !== pill) return false;
    if (!needle) return true;
    const haystack = [entry.name, entry.shortName ?? '', entry.id, entry.metadata?.shortTitle ?? ''].join(' ').toLowerCase();
    return haystack.includes(needle);
  });
}

export interface IndicatorPickerProps {
  open: boolean;
  onClose: () => void;
  // Registry ids of the chart's instances.
  activeIds: readonly string[];
  onAdd: (entry: IndicatorEntry) => void;
  loadRegistry?: () => Promise<IndicatorRegistry>;
}

export function IndicatorPicker({ open, onClose, activeIds, onAdd, loadRegistry = defaultLoadRegistry }: IndicatorPickerProps) {
  const [registry, setRegistry] = useState<IndicatorRegistry | null>(null);
  const [failed, setFailed] = useState(false);
  const [query, setQuery] = useState('');
  const [pill, setPill] = useState<PickerPill>('All');
  const [added, setAdded] = useState<ReadonlySet<string>>(new Set());

  useEffect(() => {
    if (!open) return undefined;
    setAdded(new Set());
    let live = true;
    setFailed(false);
    loadRegistry().then(
      (r) => live && setRegistry(r),
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
  }, [open, loadRegistry]);

  const matches = useMemo(() => (registry ? filterEntries(registry.entries, pill, query) : []), [registry, pill, query]);
  const active = useMemo(() => new Set(activeIds), [activeIds]);

  let list;
  if (!registry && !failed) {
    list = <p className="py-6 text-center text-ws-body text-zelk-text-secondary">Loading indicators...</p>;
  } else if (matches.length === 0) {
    list = <p className="py-6 text-center text-ws-body text-zelk-text-secondary">No indicators match your search.</p>;
  } else {
    list = (
      <>
        {matches.length > PICKER_ROW_LIMIT && (
          <p className="px-2 py-1 text-ws-meta text-zelk-text-muted">{`Showing first ${PICKER_ROW_LIMIT} of ${matches.length} matches — refine search`}</p>
        )}
        <ul role="list" className="flex flex-col">
          {matches.slice(0, PICKER_ROW_LIMIT).map((entry) => {
            const isAdded = active.has(entry.id) || added.has(entry.id);
            return (
              <li key={entry.id}>
                <button
                  type="button"
                  data-indicator-row={entry.id}
                  onClick={() => {
                    onAdd(entry);
                    setAdded((prev) => new Set(prev).add(entry.id));
                  }}
                  className="flex w-full items-center justify-between gap-2 rounded-zelk-control px-2 py-1.5 text-left hover:bg-zelk-surface-hover"
                >
                  <span className="flex min-w-0 flex-col">
                    <span className="truncate text-ws-body text-zelk-text-strong">{pickerTitle(entry)}</span>
                    <span className="truncate text-ws-meta text-zelk-text-muted">{`${entry.category} · ${entry.group}`}</span>
                  </span>
                  {isAdded && <span className="shrink-0 text-ws-meta text-zelk-accent">{'✓ Added'}</span>}
                </button>
              </li>
            );
          })}
        </ul>
      </>
    );
  }

  return (
    <Dialog
      open={open}
      onClose={onClose}
      title="Indicators"
      widthClass="w-[520px]"
      body={
        <div className="flex flex-col gap-2">
          {/* Pulled up beside the title. */}
          <div className="-mt-10 flex justify-end">
            <button
              type="button"
              aria-label="Close indicators"
              title="Close"
              onClick={onClose}
              className="h-6 w-6 text-ws-section text-zelk-text-secondary hover:text-zelk-text-strong"
            >
              ×
            </button>
          </div>
          <input
            type="search"
            data-autofocus=""
            placeholder="Search indicators"
            aria-label="Search indicators"
            value={query}
            onChange={(e) => setQuery(e.currentTarget.value)}
            className="h-8 rounded-zelk-control border border-zelk-border bg-zelk-surface px-2 text-ws-body text-zelk-text-strong outline-none focus:border-zelk-focus"
          />
          <div role="group" aria-label="Categories" className="flex flex-wrap gap-1">
            {PICKER_PILLS.map((name) => (
              <button
                key={name}
                type="button"
                aria-pressed={pill === name}
                title={name === 'Volume' ? 'Volume is always 0 in a bid-only replay' : undefined}
                onClick={() => setPill(name)}
                className={`rounded-full border px-2 py-0.5 text-ws-meta ${
                  pill === name ? 'border-zelk-accent text-zelk-accent' : 'border-zelk-border-muted text-zelk-text-secondary'
                }`}
              >
                {PILL_LABELS[name] ?? name}
              </button>
            ))}
          </div>
          <div className="max-h-[50vh] overflow-y-auto">{list}</div>
        </div>
      }
    />
  );
}
