// The Quick Roll button and popup: a random start day on chosen weekdays within bounds.
import { useEffect, useRef, useState } from 'react';
import { formatDay, normalizeTypedDate } from '../dates';
import { WsIcon } from '../icons';
import { type RandomSource, SPANS, type SpanId, quickRoll, quickRollEnabled } from '../quickRoll';

export interface QuickRollProps {
  extentStart: string;
  extentEnd: string;
  populatedDays: string[] | null;
  isResume: boolean;
  startDate: string;
  onPick(pick: { startDate: string; endDate: string | null }): void;
  id?: string;
  label?: string;
  disabled?: boolean;
  random: RandomSource;
}

// Monday first, as the toggles are drawn; values are UTC weekdays (0 = Sunday).
const DAYS = [
  ['Mon', 1],
  ['Tue', 2],
  ['Wed', 3],
  ['Thu', 4],
  ['Fri', 5],
  ['Sat', 6],
  ['Sun', 0],
] as const;
const cx = (...parts: (string | false | null | undefined)[]) => parts.filter(Boolean).join(' ');

export function QuickRoll(p: QuickRollProps) {
  const id = p.id ?? 'lp-random-date-btn';
  const [open, setOpen] = useState(false);
  const [weekdays, setWeekdays] = useState<Set<number>>(new Set([1, 2, 3, 4, 5]));
  const [from, setFrom] = useState('');
  const [to, setTo] = useState('');
  const [span, setSpan] = useState<SpanId>('keep');
  const [message, setMessage] = useState('');
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);

  const enabled = !p.disabled && !p.isResume && quickRollEnabled(p.extentStart, p.extentEnd);

  useEffect(() => {
    if (!open) return undefined;
    const onDown = (event: MouseEvent) => {
      if (root.current && !root.current.contains(event.target as Node)) setOpen(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      event.stopPropagation();
      setOpen(false);
      button.current?.focus();
    };
    document.addEventListener('mousedown', onDown);
    document.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('mousedown', onDown);
      document.removeEventListener('keydown', onKey, true);
    };
  }, [open]);

  const toggleOpen = () => {
    if (open) {
      setOpen(false);
      return;
    }
    setFrom(p.extentStart);
    setTo(p.extentEnd);
    setWeekdays(new Set([1, 2, 3, 4, 5]));
    setSpan('keep');
    setMessage('');
    setOpen(true);
  };

  const toggleDay = (day: number) => {
    setWeekdays((current) => {
      if (current.has(day) && current.size === 1) return current;
      const next = new Set(current);
      if (next.has(day)) next.delete(day);
      else next.add(day);
      return next;
    });
  };

  const generate = () => {
    const r = quickRoll(
      { extentStart: p.extentStart, extentEnd: p.extentEnd, from, to, weekdays, populatedDays: p.populatedDays, currentStart: p.startDate, span },
      p.random,
    );
    if (!r.ok) {
      setMessage(r.message);
      return;
    }
    p.onPick({ startDate: formatDay(r.startDay), endDate: r.endDay === null ? null : formatDay(r.endDay) });
    setOpen(false);
  };

  return (
    <div ref={root} className="relative">
      <button
        ref={button}
        type="button"
        id={id}
        data-testid={id}
        aria-label="Random date"
        aria-expanded={open}
        disabled={!enabled}
        onClick={toggleOpen}
        className="inline-flex h-9 items-center gap-1.5 rounded-zelk-control border border-zelk-border bg-zelk-surface px-2.5 text-ws-label text-zelk-text-primary hover:bg-zelk-surface-hover disabled:opacity-45"
      >
        <WsIcon name="dice" size={14} />
        {p.label ?? 'Random'}
      </button>
      {open && (
        <div
          role="dialog"
          aria-label="Quick Roll"
          data-testid="quick-roll-popup"
          className="absolute top-10 right-0 z-40 flex w-[300px] flex-col gap-2 rounded-zelk-panel border border-zelk-border-muted bg-zelk-card p-3 shadow-zelk-raised"
        >
          <div className="flex items-center justify-between">
            <span className="text-ws-section font-semibold text-zelk-text-strong">Quick Roll</span>
            <button
              type="button"
              disabled={weekdays.size === 0}
              onClick={generate}
              className="rounded-zelk-control border border-zelk-action-border bg-zelk-action px-2.5 py-1 text-ws-label text-zelk-text-strong disabled:opacity-45"
            >
              Generate date
            </button>
          </div>
          <div className="text-ws-meta text-zelk-text-secondary">Days of week</div>
          <div className="flex gap-1">
            {DAYS.map(([label, day]) => (
              <button
                key={label}
                type="button"
                aria-pressed={weekdays.has(day)}
                onClick={() => toggleDay(day)}
                className={cx(
                  'h-7 flex-1 rounded-zelk-control border text-ws-meta',
                  weekdays.has(day) ? 'border-zelk-action-border bg-zelk-action text-zelk-text-strong' : 'border-zelk-border-muted text-zelk-text-secondary',
                )}
              >
                {label}
              </button>
            ))}
          </div>
          <div className="flex gap-2">
            <label className="flex flex-1 flex-col gap-0.5 text-ws-meta text-zelk-text-secondary">
              From
              <input
                aria-label="Random date from"
                value={from}
                placeholder="YYYY-MM-DD"
                onChange={(e) => setFrom(normalizeTypedDate(e.currentTarget.value))}
                className="tnum h-8 rounded-zelk-control border border-zelk-border bg-zelk-surface px-2 text-ws-label text-zelk-text-strong"
              />
            </label>
            <label className="flex flex-1 flex-col gap-0.5 text-ws-meta text-zelk-text-secondary">
              To
              <input
                aria-label="Random date to"
                value={to}
                placeholder="YYYY-MM-DD"
                onChange={(e) => setTo(normalizeTypedDate(e.currentTarget.value))}
                className="tnum h-8 rounded-zelk-control border border-zelk-border bg-zelk-surface px-2 text-ws-label text-zelk-text-strong"
              />
            </label>
          </div>
          <div className="text-ws-meta text-zelk-text-secondary">Replay span</div>
          <div className="flex flex-wrap gap-1">
            {SPANS.map((s) => (
              <button
                key={s.id}
                type="button"
                aria-pressed={span === s.id}
                onClick={() => setSpan(s.id)}
                className={cx(
                  'h-7 rounded-zelk-control border px-2 text-ws-meta',
                  span === s.id ? 'border-zelk-action-border bg-zelk-action text-zelk-text-strong' : 'border-zelk-border-muted text-zelk-text-secondary',
                )}
              >
                {s.label}
              </button>
            ))}
          </div>
          <p aria-live="polite" className="min-h-[15px] text-ws-meta text-zelk-sell-light" data-testid="quick-roll-message">
            {message}
          </p>
        </div>
      )}
    </div>
  );
}
