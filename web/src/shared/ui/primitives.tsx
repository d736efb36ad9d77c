// Presentational components of all three windows, styled from the shared design tokens. Each
// is a plain function of its properties.
import { type ButtonHTMLAttributes, type MouseEvent, type ReactNode, useId } from 'react';
import { Icon, type IconName } from './Icon';

const cx = (...parts: (string | false | null | undefined)[]) => parts.filter(Boolean).join(' ');

// A mouse click gives the focus back to the page so keyboard shortcuts keep working; a
// keyboard press (detail 0) keeps it where the user put it.
function releaseAfterClick(event: MouseEvent<HTMLElement>) {
  if (event.detail > 0) event.currentTarget.blur();
}

// ---- Button ----

export type ButtonVariant =
  | 'primary'
  | 'secondary'
  | 'ghost'
  | 'danger'
  | 'dangerQuiet'
  | 'quiet'
  | 'buy'
  | 'sell'
  | 'success';
export type ButtonSize =
  | 'sm'
  | 'md'
  | 'lg'
  | 'hud'
  | 'hudIcon'
  | 'hudXs'
  | 'hudIconXs'
  | 'hudSm'
  | 'hudIconSm'
  | 'hudFill'
  | 'hudHero';

const VARIANTS: Record<ButtonVariant, string> = {
  primary: 'bg-zelk-action border border-zelk-action-border text-zelk-text-strong hover:bg-zelk-action/80',
  secondary: 'bg-zelk-surface-hover border border-zelk-border text-zelk-text-primary hover:bg-zelk-surface-hover/80',
  ghost: 'bg-transparent border border-transparent text-zelk-text-secondary hover:bg-zelk-surface hover:text-zelk-text-primary',
  danger: 'bg-zelk-sell border border-zelk-sell text-zelk-text-strong hover:bg-zelk-sell/85',
  dangerQuiet: 'bg-zelk-sell/10 border border-zelk-sell/35 text-zelk-sell-light hover:bg-zelk-sell/20',
  quiet: 'bg-zelk-surface border border-zelk-border-muted text-zelk-text-secondary hover:text-zelk-text-primary',
  buy: 'bg-zelk-buy border border-zelk-buy text-zelk-text-strong hover:bg-zelk-buy-light',
  sell: 'bg-zelk-sell border border-zelk-sell text-zelk-text-strong hover:bg-zelk-sell-light',
  success: 'bg-zelk-success border border-zelk-success text-zelk-text-strong hover:bg-zelk-success/85',
};

const SIZES: Record<ButtonSize, string> = {
  sm: 'h-7 px-2.5 text-ws-label',
  md: 'h-8 px-3 text-ws-body',
  lg: 'h-10 px-4 text-ws-section',
  hud: 'h-7 px-2 text-ws-label',
  hudIcon: 'h-7 w-7 justify-center',
  hudXs: 'h-5 px-1.5 text-ws-meta',
  hudIconXs: 'h-5 w-5 justify-center',
  hudSm: 'h-6 px-2 text-ws-meta',
  hudIconSm: 'h-6 w-6 justify-center',
  hudFill: 'h-full px-2 text-ws-label',
  hudHero: 'h-9 px-4 text-ws-section font-semibold',
};

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  full?: boolean;
}

export function Button({ variant = 'secondary', size = 'md', full, type = 'button', className, ...rest }: ButtonProps) {
  return (
    <button
      type={type}
      data-variant={variant}
      data-size={size}
      className={cx(
        'inline-flex items-center gap-1.5 rounded-zelk-control font-medium transition-colors duration-ws-fast ease-ws',
        'disabled:pointer-events-none disabled:opacity-45',
        VARIANTS[variant],
        SIZES[size],
        full && 'w-full justify-center',
        className,
      )}
      {...rest}
    />
  );
}

// ---- layout pieces ----

export function Card({ padded = true, inset, className, children }: { padded?: boolean; inset?: boolean; className?: string; children?: ReactNode }) {
  return (
    <section
      className={cx(
        'rounded-zelk-panel border border-zelk-border-muted shadow-zelk-panel',
        inset ? 'bg-zelk-surface-pressed' : 'bg-zelk-card',
        padded && 'p-4',
        className,
      )}
    >
      {children}
    </section>
  );
}

export function SectionHeader({ title, subtitle, actions }: { title: ReactNode; subtitle?: ReactNode; actions?: ReactNode }) {
  return (
    <header className="flex items-start justify-between gap-3">
      <div className="min-w-0">
        <h2 className="text-ws-section font-semibold text-zelk-text-strong">{title}</h2>
        {subtitle && <p className="text-ws-label text-zelk-text-secondary">{subtitle}</p>}
      </div>
      {actions && <div className="flex shrink-0 items-center gap-2">{actions}</div>}
    </header>
  );
}

export function FormField({ label, htmlFor, hint, children }: { label: ReactNode; htmlFor: string; hint?: ReactNode; children: ReactNode }) {
  return (
    <div className="flex flex-col gap-1">
      <label htmlFor={htmlFor} className="text-ws-label text-zelk-text-secondary">
        {label}
      </label>
      {children}
      {hint && <p className="text-ws-meta text-zelk-text-muted">{hint}</p>}
    </div>
  );
}

export type Tone = 'success' | 'danger' | 'accent' | 'info' | 'neutral';

const DOT: Record<Tone, string> = {
  success: 'bg-zelk-success',
  danger: 'bg-zelk-sell',
  accent: 'bg-zelk-accent',
  info: 'bg-zelk-buy',
  neutral: 'bg-zelk-text-muted',
};

export function StatusBadge({ tone = 'neutral', pulse, children }: { tone?: Tone; pulse?: boolean; children?: ReactNode }) {
  return (
    <span
      data-tone={tone}
      className="inline-flex items-center gap-1.5 rounded-full border border-zelk-border-muted bg-zelk-surface px-2 py-0.5 text-ws-meta text-zelk-text-primary"
    >
      <span className={cx('inline-block h-1.5 w-1.5 rounded-full', DOT[tone], pulse && 'animate-zelk-pulse')} />
      {children}
    </span>
  );
}

export function StatTile({
  label,
  value,
  hint,
  tone = 'default',
  dense,
}: {
  label: ReactNode;
  value: ReactNode;
  hint?: ReactNode;
  tone?: 'default' | 'success' | 'danger';
  dense?: boolean;
}) {
  const valueTone = tone === 'success' ? 'text-zelk-success' : tone === 'danger' ? 'text-zelk-sell-light' : 'text-zelk-text-strong';
  return (
    <div className={cx('rounded-zelk-control bg-zelk-surface', dense ? 'px-2 py-1' : 'px-3 py-2')} data-tone={tone}>
      <div className={cx('text-zelk-text-secondary', dense ? 'text-ws-meta' : 'text-ws-label')}>{label}</div>
      <div className={cx('tnum font-semibold', valueTone, dense ? 'text-ws-label' : 'text-ws-section')}>{value}</div>
      {hint && <div className="text-ws-meta text-zelk-text-muted">{hint}</div>}
    </div>
  );
}

export function progressWidth(percent: unknown): string {
  const p = typeof percent === 'number' && Number.isFinite(percent) ? Math.min(100, Math.max(0, percent)) : 0;
  return `${p.toFixed(1)}%`;
}

export function ProgressBar({
  percent,
  tone = 'accent',
  caption,
  label,
}: {
  percent: number;
  tone?: 'accent' | 'success' | 'danger';
  caption?: ReactNode;
  label?: string;
}) {
  const width = progressWidth(percent);
  const fill = tone === 'success' ? 'bg-zelk-success' : tone === 'danger' ? 'bg-zelk-sell' : 'bg-zelk-accent';
  return (
    <div className="flex flex-col gap-1">
      <div
        role="progressbar"
        aria-label={label}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={Number.parseFloat(width)}
        className="h-1.5 overflow-hidden rounded-full bg-zelk-surface-pressed"
      >
        <div className={cx('h-full transition-[width] duration-ws-base ease-ws motion-reduce:transition-none', fill)} style={{ width }} />
      </div>
      {caption && <div className="text-ws-meta text-zelk-text-muted">{caption}</div>}
    </div>
  );
}

export function EmptyState({ icon, title, description, actions }: { icon?: IconName; title: ReactNode; description?: ReactNode; actions?: ReactNode }) {
  return (
    <div className="flex flex-col items-center justify-center gap-2 p-6 text-center">
      {icon && <Icon name={icon} size={24} className="text-zelk-text-muted" />}
      <div className="text-ws-section font-semibold text-zelk-text-strong">{title}</div>
      {description && <div className="max-w-sm text-ws-body text-zelk-text-secondary">{description}</div>}
      {actions && <div className="mt-2 flex gap-2">{actions}</div>}
    </div>
  );
}

// ---- controls ----

export interface SegmentOption<T extends string> {
  value: T;
  label: ReactNode;
  count?: number;
}

export function SegmentedControl<T extends string>({
  options,
  value,
  onChange,
  size = 'normal',
  releaseFocus,
  label,
}: {
  options: SegmentOption<T>[];
  value: T;
  onChange: (value: T) => void;
  size?: 'hud' | 'normal';
  releaseFocus?: boolean;
  label?: string;
}) {
  return (
    <div role="tablist" aria-label={label} className="inline-flex gap-0.5 rounded-zelk-control bg-zelk-surface-pressed p-0.5">
      {options.map((option) => {
        const selected = option.value === value;
        return (
          <button
            key={option.value}
            type="button"
            role="tab"
            aria-selected={selected}
            tabIndex={selected ? 0 : -1}
            onClick={(event) => {
              if (releaseFocus) releaseAfterClick(event);
              onChange(option.value);
            }}
            className={cx(
              'rounded-zelk-control border',
              size === 'hud' ? 'h-6 px-2 text-ws-meta' : 'h-7 px-3 text-ws-label',
              selected
                ? 'border-zelk-action-border bg-zelk-action text-zelk-text-strong'
                : 'border-transparent text-zelk-text-secondary hover:text-zelk-text-primary',
            )}
          >
            {option.label}
            {option.count !== undefined && <span className="tnum ml-1 text-zelk-text-muted">{option.count}</span>}
          </button>
        );
      })}
    </div>
  );
}

export function ToggleSwitch({
  checked,
  onChange,
  label,
  disabled,
  id,
}: {
  checked: boolean;
  onChange: (checked: boolean) => void;
  label: string;
  disabled?: boolean;
  id?: string;
}) {
  return (
    <button
      id={id}
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      onClick={(event) => {
        releaseAfterClick(event);
        onChange(!checked);
      }}
      className={cx(
        'relative inline-flex h-5 w-9 shrink-0 items-center rounded-full border transition-colors duration-ws-fast ease-ws',
        'disabled:pointer-events-none disabled:opacity-45',
        checked ? 'border-zelk-action-border bg-zelk-action' : 'border-zelk-border-muted bg-zelk-surface-pressed',
      )}
    >
      <span
        className={cx(
          'inline-block h-3.5 w-3.5 rounded-full transition-transform duration-ws-fast ease-ws motion-reduce:transition-none',
          checked ? 'translate-x-4 bg-zelk-accent' : 'translate-x-0.5 bg-zelk-text-muted',
        )}
      />
    </button>
  );
}

export function NumberField({
  id,
  value,
  onChange,
  unit,
  widthPx = 96,
  min,
  max,
  step,
  label,
  disabled,
}: {
  id?: string;
  value: number | string;
  onChange: (value: number) => void;
  unit?: string;
  widthPx?: number;
  min?: number;
  max?: number;
  step?: number;
  label?: string;
  disabled?: boolean;
}) {
  const fallbackId = useId();
  return (
    <div
      className="relative inline-flex h-8 items-center rounded-zelk-control border border-zelk-border bg-zelk-surface focus-within:border-zelk-focus"
      style={{ width: widthPx }}
    >
      <input
        id={id ?? fallbackId}
        type="number"
        inputMode="decimal"
        aria-label={label}
        value={value}
        min={min}
        max={max}
        step={step}
        disabled={disabled}
        onChange={(event) => onChange(Number(event.currentTarget.value))}
        className="tnum h-full w-full min-w-0 bg-transparent px-2 text-ws-body text-zelk-text-strong outline-none"
      />
      {unit && <span className="pointer-events-none pr-2 text-ws-meta text-zelk-text-muted">{unit}</span>}
    </div>
  );
}

export function Stepper({
  value,
  onDecrement,
  onIncrement,
  decrementDisabled,
  incrementDisabled,
  decrementLabel = 'Decrease',
  incrementLabel = 'Increase',
}: {
  value: ReactNode;
  onDecrement: () => void;
  onIncrement: () => void;
  decrementDisabled?: boolean;
  incrementDisabled?: boolean;
  decrementLabel?: string;
  incrementLabel?: string;
}) {
  return (
    <div className="stepper-wrap">
      <button type="button" className="stepper-btn" aria-label={decrementLabel} disabled={decrementDisabled} onClick={onDecrement}>
        −
      </button>
      <span className="stepper-val" aria-live="polite">
        {value}
      </span>
      <button type="button" className="stepper-btn" aria-label={incrementLabel} disabled={incrementDisabled} onClick={onIncrement}>
        +
      </button>
    </div>
  );
}
