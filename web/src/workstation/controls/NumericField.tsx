// A numeric text field that filters typing, and on commit rounds, clamps and says why.
import { type KeyboardEvent, useEffect, useState } from 'react';
import { type NumericLimits, commitText, commitValue, filterTyped, formatNumeric, noteLine, outsideRange, steppedValue } from '../numeric';

export interface NumericFieldProps {
  id: string;
  value: number;
  onCommit(value: number): void;
  min: number;
  max: number;
  maxDecimals: number;
  step: number;
  prefix?: string;
  suffix?: string;
  widthPx: number;
  ariaLabel: string;
  disabled?: boolean;
  chips?: { label: string; value: number }[];
  note?: string;
}

const cx = (...parts: (string | false | null | undefined)[]) => parts.filter(Boolean).join(' ');

export function NumericField(p: NumericFieldProps) {
  const limits: NumericLimits = { min: p.min, max: p.max, maxDecimals: p.maxDecimals, prefix: p.prefix, suffix: p.suffix };
  const shown = formatNumeric(p.value, p.maxDecimals);
  const [text, setText] = useState(shown);
  const [errorNote, setErrorNote] = useState<string | null>(null);
  const [focused, setFocused] = useState(false);

  // Without focus the text follows the value.
  useEffect(() => {
    if (!focused) setText(shown);
  }, [focused, shown]);

  const commit = () => {
    const r = commitText(text, limits);
    if (r.value === null) {
      setText(shown);
      setErrorNote(r.note);
      return;
    }
    p.onCommit(r.value);
    setText(formatNumeric(r.value, p.maxDecimals));
    setErrorNote(r.note);
  };

  const commitDirect = (value: number) => {
    p.onCommit(value);
    setText(formatNumeric(value, p.maxDecimals));
    setErrorNote(null);
  };

  const onKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      commit();
    } else if (event.key === 'Escape') {
      setText(shown);
      setErrorNote(null);
    } else if (event.key === 'ArrowUp' || event.key === 'ArrowDown') {
      event.preventDefault();
      commitDirect(steppedValue(p.value, p.step, event.key === 'ArrowUp' ? 1 : -1, event.shiftKey, limits));
    }
  };

  const line = noteLine(errorNote, p.note, p.value, limits);
  const warn = errorNote !== null || (!p.note && outsideRange(p.value, limits));
  return (
    <div className="flex flex-col gap-1">
      <div
        className={cx(
          'inline-flex h-9 items-center gap-1 rounded-zelk-control border bg-zelk-surface px-2 focus-within:border-zelk-focus',
          warn ? 'border-zelk-sell/60' : 'border-zelk-border',
          p.disabled && 'opacity-45',
        )}
        style={{ width: p.widthPx }}
      >
        {p.prefix && <span className="text-ws-label text-zelk-text-muted">{p.prefix}</span>}
        <input
          id={p.id}
          data-testid={p.id}
          aria-label={p.ariaLabel}
          inputMode="decimal"
          autoComplete="off"
          spellCheck={false}
          disabled={p.disabled}
          value={text}
          onFocus={() => setFocused(true)}
          onBlur={() => {
            setFocused(false);
            // An untouched text keeps the note of the last commit.
            if (text !== shown) commit();
          }}
          onChange={(e) => setText(filterTyped(e.currentTarget.value, p.maxDecimals))}
          onKeyDown={onKey}
          className="tnum h-full w-full min-w-0 bg-transparent text-ws-body text-zelk-text-strong outline-none"
        />
        {p.suffix && <span className="text-ws-label text-zelk-text-muted">{p.suffix}</span>}
      </div>
      {p.chips && p.chips.length > 0 && (
        <div className="flex flex-wrap gap-1">
          {p.chips.map((chip) => (
            <button
              key={chip.label}
              type="button"
              aria-label={`Set ${chip.label}`}
              disabled={p.disabled}
              onClick={() => commitDirect(commitValue(chip.value, limits))}
              className="rounded-zelk-control border border-zelk-border-muted bg-zelk-surface px-1.5 py-0.5 text-ws-meta text-zelk-text-secondary hover:text-zelk-text-primary disabled:opacity-45"
            >
              {chip.label}
            </button>
          ))}
        </div>
      )}
      <p aria-live="polite" className={cx('min-h-[15px] text-ws-meta', warn ? 'text-zelk-sell-light' : 'text-zelk-text-muted')} data-testid={`${p.id}-note`}>
        {line}
      </p>
    </div>
  );
}
