// The settings of one indicator instance: its inputs as the entry describes them, and per plot
// its visibility, colour and line width.
import { type ReactNode, useEffect, useId, useState } from 'react';
import { Button } from '../../shared/ui/primitives';
import { Dialog } from '../../shared/ui/Dialog';
import { SOURCE_CHOICES } from './sources';
import type { ActiveCondition, IndicatorEntry, IndicatorInstance, InputDescription, PlotOverride } from './types';
import { entryShortTitle } from './types';

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

// Whether a control is enabled. Missing values fall back to the input's default.
export function isActive(condition: ActiveCondition | undefined, values: Record<string, unknown>, inputs: readonly InputDescription[]): boolean {
  if (condition === undefined) return true;
  const valueOf = (id: string) => (Object.prototype.hasOwnProperty.call(values, id) ? values[id] : inputs.find((i) => i.id === id)?.defval);
  if (typeof condition === 'string') return valueOf(condition) === true;
  if (!isObject(condition)) return true;
  if ('not' in condition) return !isActive(condition.not, values, inputs);
  if ('any' in condition) return condition.any.some((c) => isActive(c, values, inputs));
  if ('all' in condition) return condition.all.every((c) => isActive(c, values, inputs));
  if ('input' in condition) {
    const value = valueOf(condition.input);
    if ('eq' in condition && value !== condition.eq) return false;
    if ('ne' in condition && value === condition.ne) return false;
    return true;
  }
  return true;
}

const fieldClass =
  'h-7 rounded-zelk-control border border-zelk-border bg-zelk-surface px-2 text-ws-body text-zelk-text-strong outline-none focus:border-zelk-focus disabled:opacity-45';

function InputControl({
  input,
  value,
  disabled,
  onChange,
}: {
  input: InputDescription;
  value: unknown;
  disabled: boolean;
  onChange: (value: unknown) => void;
}) {
  const id = useId();
  const label = input.title || input.id;
  let control: ReactNode;
  switch (input.type) {
    case 'bool':
      control = <input id={id} type="checkbox" checked={value === true} disabled={disabled} onChange={(e) => onChange(e.currentTarget.checked)} />;
      break;
    case 'int':
    case 'float':
    case 'time':
      control = (
        <input
          id={id}
          type="number"
          className={`${fieldClass} w-24`}
          value={typeof value === 'number' && Number.isFinite(value) ? value : 0}
          min={input.min}
          max={input.max}
          step={input.step ?? (input.type === 'int' ? 1 : 'any')}
          disabled={disabled}
          onChange={(e) => {
            const n = e.currentTarget.valueAsNumber;
            onChange(Number.isFinite(n) ? n : 0);
          }}
        />
      );
      break;
    case 'source':
      control = (
        <select id={id} className={fieldClass} value={typeof value === 'string' && SOURCE_CHOICES.includes(value) ? value : 'close'} disabled={disabled} onChange={(e) => onChange(e.currentTarget.value)}>
          {SOURCE_CHOICES.map((s) => (
            <option key={s} value={s}>
              {s}
            </option>
          ))}
        </select>
      );
      break;
    case 'text_area':
      control = <textarea id={id} className={`${fieldClass} h-16 w-full`} value={String(value ?? '')} disabled={disabled} onChange={(e) => onChange(e.currentTarget.value)} />;
      break;
    default:
      control = input.options?.length ? (
        <select id={id} className={fieldClass} value={String(value ?? '')} disabled={disabled} onChange={(e) => onChange(e.currentTarget.value)}>
          {input.options.map((o) => (
            <option key={o} value={o}>
              {o}
            </option>
          ))}
        </select>
      ) : (
        <input id={id} type="text" className={`${fieldClass} w-32`} value={String(value ?? '')} disabled={disabled} onChange={(e) => onChange(e.currentTarget.value)} />
      );
  }
  return (
    <span className="inline-flex items-center gap-2" title={input.tooltip}>
      <label htmlFor={id} className="text-ws-body text-zelk-text-secondary">
        {label}
      </label>
      {control}
    </span>
  );
}

// Consecutive inputs that share an inline name share a row.
function rowsOf(inputs: readonly InputDescription[]): InputDescription[][] {
  const rows: InputDescription[][] = [];
  for (const input of inputs) {
    const last = rows[rows.length - 1];
    if (last && input.inline && last[0].inline === input.inline && last[0].group === input.group) last.push(input);
    else rows.push([input]);
  }
  return rows;
}

export interface IndicatorSettingsDialogProps {
  open: boolean;
  entry: IndicatorEntry | null;
  instance: IndicatorInstance | null;
  onCancel: () => void;
  // The new inputs and plot overrides (undefined for none); the caller keeps the visibility.
  onOk: (inputs: Record<string, unknown>, plots: Record<string, PlotOverride> | undefined) => void;
}

export function IndicatorSettingsDialog({ open, entry, instance, onCancel, onOk }: IndicatorSettingsDialogProps) {
  const [values, setValues] = useState<Record<string, unknown>>({});
  const [plots, setPlots] = useState<Record<string, PlotOverride>>({});

  useEffect(() => {
    if (!open || !entry || !instance) return;
    setValues({ ...entry.defaultInputs, ...instance.inputs });
    setPlots(structuredClone(instance.plots ?? {}));
  }, [open, entry, instance]);

  if (!entry || !instance) return null;

  const setPlot = (id: string, change: PlotOverride) => setPlots((prev) => ({ ...prev, [id]: { ...prev[id], ...change } }));
  let group: string | undefined;
  const rows: ReactNode[] = [];
  for (const row of rowsOf(entry.inputs)) {
    if (row[0].group !== undefined && row[0].group !== group) {
      rows.push(
        <h3 key={`group-${rows.length}`} className="mt-2 text-ws-label font-semibold uppercase text-zelk-text-muted">
          {row[0].group}
        </h3>,
      );
    }
    group = row[0].group;
    rows.push(
      <div key={row.map((i) => i.id).join('+')} className="flex flex-wrap items-center gap-3" data-input-row="">
        {row.map((input) => (
          <InputControl
            key={input.id}
            input={input}
            value={values[input.id]}
            disabled={!isActive(input.active, values, entry.inputs)}
            onChange={(v) => setValues((prev) => ({ ...prev, [input.id]: v }))}
          />
        ))}
      </div>,
    );
  }

  const ok = () => {
    const kept: Record<string, PlotOverride> = {};
    for (const [id, override] of Object.entries(plots)) {
      const clean: PlotOverride = {};
      if (typeof override.visible === 'boolean') clean.visible = override.visible;
      if (typeof override.color === 'string' && override.color.trim() !== '') clean.color = override.color.trim();
      if (typeof override.lineWidth === 'number' && Number.isFinite(override.lineWidth)) clean.lineWidth = override.lineWidth;
      if (Object.keys(clean).length) kept[id] = clean;
    }
    onOk({ ...values }, Object.keys(kept).length ? kept : undefined);
  };

  return (
    <Dialog
      open={open}
      onClose={onCancel}
      label="Indicator settings"
      title={entryShortTitle(entry, entry.id)}
      widthClass="w-[460px]"
      body={
        <div className="flex max-h-[60vh] flex-col gap-2 overflow-y-auto">
          {rows}
          {entry.plots.length > 0 && (
            <h3 className="mt-3 text-ws-label font-semibold uppercase text-zelk-text-muted">Style</h3>
          )}
          {entry.plots.map((plot) => {
            const override = plots[plot.id] ?? {};
            const title = plot.title || plot.id;
            return (
              <div key={plot.id} className="flex items-center gap-2" data-plot-row={plot.id}>
                <input
                  type="checkbox"
                  aria-label={`Show ${title}`}
                  checked={override.visible ?? plot.visible !== false}
                  onChange={(e) => setPlot(plot.id, { visible: e.currentTarget.checked })}
                />
                <span className="w-28 truncate text-ws-body text-zelk-text-secondary">{title}</span>
                <input
                  type="text"
                  aria-label={`Colour of ${title}`}
                  className={`${fieldClass} w-28`}
                  value={override.color ?? plot.color ?? ''}
                  onChange={(e) => setPlot(plot.id, { color: e.currentTarget.value })}
                />
                <input
                  type="number"
                  aria-label={`Line width of ${title}`}
                  className={`${fieldClass} w-16`}
                  min={1}
                  max={4}
                  step={1}
                  value={override.lineWidth ?? plot.lineWidth ?? 2}
                  onChange={(e) => {
                    const n = e.currentTarget.valueAsNumber;
                    if (Number.isFinite(n)) setPlot(plot.id, { lineWidth: Math.min(4, Math.max(1, Math.round(n))) });
                  }}
                />
              </div>
            );
          })}
        </div>
      }
    >
      <Button
        variant="ghost"
        onClick={() => {
          setValues({ ...entry.defaultInputs });
          setPlots({});
        }}
      >
        Reset Defaults
      </Button>
      <Button onClick={onCancel}>Cancel</Button>
      <Button variant="primary" onClick={ok}>
        Ok
      </Button>
    </Dialog>
  );
}
