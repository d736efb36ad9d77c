// A "YYYY-MM-DD" field with typing normalisation, day and month keys, and a month calendar.
import { type KeyboardEvent, useEffect, useRef, useState } from 'react';
import {
  addMonths,
  calendarDays,
  formatDay,
  monthLabel,
  monthStart,
  msToDay,
  normalizeTypedDate,
  parseDay,
  withinBounds,
} from '../dates';
import { WsIcon } from '../icons';

export interface DateFieldProps {
  id: string;
  value: string;
  onChange(value: string): void;
  onBlur?(): void;
  min?: string;
  max?: string;
  disabled?: boolean;
  ariaLabel?: string;
  note?: string;
  now?: () => number;
}

const WEEK = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];
const cx = (...parts: (string | false | null | undefined)[]) => parts.filter(Boolean).join(' ');

export function DateField(p: DateFieldProps) {
  const [text, setText] = useState(p.value);
  const [open, setOpen] = useState(false);
  const [month, setMonth] = useState(0);
  const root = useRef<HTMLDivElement>(null);
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => setText(p.value), [p.value]);

  const acceptable = (t: string): number | null => {
    const day = parseDay(t);
    return day !== null && withinBounds(day, p.min, p.max) ? day : null;
  };

  const report = (day: number) => {
    const t = formatDay(day);
    setText(t);
    if (t !== p.value) p.onChange(t);
  };

  useEffect(() => {
    if (!open) return undefined;
    const onDown = (event: MouseEvent) => {
      if (root.current && !root.current.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open]);

  const openCalendar = () => {
    const anchor = parseDay(p.value) ?? parseDay(p.min) ?? parseDay(p.max) ?? msToDay((p.now ?? Date.now)());
    setMonth(monthStart(anchor));
    setOpen(true);
  };

  const onKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === 'Escape') {
      if (open) {
        event.preventDefault();
        event.stopPropagation();
        setOpen(false);
      } else setText(p.value);
      return;
    }
    const moves: Record<string, (d: number) => number> = {
      ArrowUp: (d) => d + 1,
      ArrowDown: (d) => d - 1,
      PageUp: (d) => addMonths(d, 1),
      PageDown: (d) => addMonths(d, -1),
    };
    const move = moves[event.key];
    if (!move) return;
    event.preventDefault();
    const from = acceptable(text) ?? parseDay(p.value);
    if (from === null) return;
    const next = move(from);
    if (withinBounds(next, p.min, p.max)) report(next);
  };

  const valueDay = parseDay(p.value);
  return (
    <div ref={root} className="relative flex flex-col gap-1">
      <div
        className={cx(
          'inline-flex h-9 w-[150px] items-center rounded-zelk-control border border-zelk-border bg-zelk-surface pl-2 focus-within:border-zelk-focus',
          p.disabled && 'opacity-45',
        )}
      >
        <input
          ref={input}
          id={p.id}
          data-testid={p.id}
          aria-label={p.ariaLabel ?? 'Date'}
          placeholder="YYYY-MM-DD"
          inputMode="numeric"
          autoComplete="off"
          spellCheck={false}
          disabled={p.disabled}
          value={text}
          onChange={(e) => {
            const t = normalizeTypedDate(e.currentTarget.value);
            setText(t);
            if (acceptable(t) !== null && t !== p.value) p.onChange(t);
          }}
          onBlur={() => {
            if (acceptable(text) !== null) {
              if (text !== p.value) p.onChange(text);
            } else setText(p.value);
            p.onBlur?.();
          }}
          onKeyDown={onKey}
          className="tnum h-full w-full min-w-0 bg-transparent text-ws-body text-zelk-text-strong outline-none"
        />
        <button
          type="button"
          aria-label="Open calendar"
          disabled={p.disabled}
          onClick={() => (open ? setOpen(false) : openCalendar())}
          className="inline-flex h-full w-8 shrink-0 items-center justify-center text-zelk-text-secondary hover:text-zelk-text-primary"
        >
          <WsIcon name="calendar" size={14} />
        </button>
      </div>
      {p.note && p.note.trim() !== '' && <p className="text-ws-meta text-zelk-text-muted">{p.note}</p>}
      {open && (
        <div
          role="dialog"
          aria-label="Calendar"
          className="absolute top-10 left-0 z-40 w-[268px] rounded-zelk-panel border border-zelk-border-muted bg-zelk-card p-2 shadow-zelk-raised"
          onKeyDown={(event) => {
            if (event.key === 'Escape') {
              event.preventDefault();
              event.stopPropagation();
              setOpen(false);
              input.current?.focus();
            }
          }}
        >
          <div className="mb-1 flex items-center justify-between text-ws-label">
            <div className="flex gap-0.5">
              <button type="button" aria-label="Previous year" className="px-1.5" onClick={() => setMonth((m) => addMonths(m, -12))}>
                «
              </button>
              <button type="button" aria-label="Previous month" className="px-1.5" onClick={() => setMonth((m) => addMonths(m, -1))}>
                ‹
              </button>
            </div>
            <span className="tnum font-semibold text-zelk-text-strong">{monthLabel(month)}</span>
            <div className="flex gap-0.5">
              <button type="button" aria-label="Next month" className="px-1.5" onClick={() => setMonth((m) => addMonths(m, 1))}>
                ›
              </button>
              <button type="button" aria-label="Next year" className="px-1.5" onClick={() => setMonth((m) => addMonths(m, 12))}>
                »
              </button>
            </div>
          </div>
          <div className="grid grid-cols-7 gap-0.5 text-center text-ws-meta">
            {WEEK.map((w) => (
              <span key={w} className="text-zelk-text-muted">
                {w}
              </span>
            ))}
            {calendarDays(month).map((day) => {
              const other = monthStart(day) !== month;
              const allowed = withinBounds(day, p.min, p.max);
              return (
                <button
                  key={day}
                  type="button"
                  disabled={!allowed}
                  aria-pressed={day === valueDay}
                  aria-label={formatDay(day)}
                  onClick={() => {
                    report(day);
                    setOpen(false);
                  }}
                  className={cx(
                    'tnum h-7 rounded text-ws-label disabled:opacity-30',
                    day === valueDay ? 'bg-zelk-action text-zelk-text-strong' : 'hover:bg-zelk-surface',
                    other && 'text-zelk-text-muted',
                  )}
                >
                  {new Date(day * 86_400_000).getUTCDate()}
                </button>
              );
            })}
          </div>
        </div>
      )}
    </div>
  );
}
