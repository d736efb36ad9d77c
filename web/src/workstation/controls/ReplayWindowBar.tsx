// The replay window drawn over the archive's span, with a lookback box, two slider handles, a
// draggable window and presets.
import { type KeyboardEvent, type PointerEvent, useEffect, useRef, useState } from 'react';
import { dayLabel, formatDay, parseDay } from '../dates';
import {
  type Extent,
  type Window,
  PRESETS,
  dayToPx,
  keyMove,
  moveEnd,
  moveStart,
  nearerEdge,
  presetWindow,
  pxToDay,
  shiftWindow,
} from '../windowBar';

export interface ReplayWindowBarProps {
  extentStart: string;
  extentEnd: string;
  start: string;
  end: string;
  lookbackDays: number;
  disabled?: boolean;
  onChange(value: { start: string; end: string }): void;
  idPrefix: string;
}

type Drag = { kind: 'start' | 'end' } | { kind: 'window'; originDay: number; origin: Window };

export function ReplayWindowBar(p: ReplayWindowBarProps) {
  const track = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(0);
  const drag = useRef<Drag | null>(null);

  useEffect(() => {
    const el = track.current;
    if (!el) return undefined;
    const measure = () => setWidth(el.getBoundingClientRect().width);
    measure();
    if (typeof ResizeObserver === 'undefined') return undefined;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  const a = parseDay(p.extentStart);
  const b = parseDay(p.extentEnd);
  if (a === null || b === null) return null;
  const extent: Extent = { start: a, end: b };
  const win: Window = { start: parseDay(p.start) ?? a, end: parseDay(p.end) ?? b };

  const report = (next: Window) => {
    const s = formatDay(next.start);
    const e = formatDay(next.end);
    if (s !== p.start || e !== p.end) p.onChange({ start: s, end: e });
  };

  const dayAt = (clientX: number) => {
    const rect = track.current?.getBoundingClientRect();
    return pxToDay(rect ? clientX - rect.left : 0, extent, width);
  };

  const onTrackDown = (event: PointerEvent<HTMLDivElement>) => {
    if (p.disabled || event.button !== 0) return;
    const target = event.target as HTMLElement;
    const day = dayAt(event.clientX);
    const handle = target.dataset.edge as 'start' | 'end' | undefined;
    if (handle) drag.current = { kind: handle };
    else if (target.dataset.window !== undefined) drag.current = { kind: 'window', originDay: day, origin: win };
    else {
      const edge = nearerEdge(win, day);
      report(edge === 'start' ? moveStart(win, day, extent) : moveEnd(win, day, extent));
      drag.current = { kind: edge };
    }
    event.currentTarget.setPointerCapture?.(event.pointerId);
  };

  const onMove = (event: PointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (!d || p.disabled) return;
    const day = dayAt(event.clientX);
    if (d.kind === 'window') report(shiftWindow(d.origin, day - d.originDay, extent));
    else if (d.kind === 'start') report(moveStart(win, day, extent));
    else report(moveEnd(win, day, extent));
  };

  const onUp = () => {
    drag.current = null;
  };

  const onKey = (edge: 'start' | 'end') => (event: KeyboardEvent<HTMLDivElement>) => {
    if (p.disabled) return;
    const next = keyMove(edge, event.key, event.shiftKey, win, extent);
    if (!next) return;
    event.preventDefault();
    report(next);
  };

  const x = (day: number) => dayToPx(day, extent, width);
  const lookStart = Math.max(0, x(win.start) - (width * p.lookbackDays) / Math.max(1, b - a));
  const handle = (edge: 'start' | 'end') => {
    const day = edge === 'start' ? win.start : win.end;
    return (
      <div
        id={`${p.idPrefix}-${edge}`}
        data-testid={`${p.idPrefix}-${edge}`}
        data-edge={edge}
        role="slider"
        aria-label={edge === 'start' ? 'Replay start' : 'Replay end'}
        aria-valuemin={a}
        aria-valuemax={b}
        aria-valuenow={day}
        aria-valuetext={dayLabel(day)}
        aria-disabled={p.disabled || undefined}
        tabIndex={p.disabled ? -1 : 0}
        onKeyDown={onKey(edge)}
        className="absolute top-1 bottom-1 z-10 w-2 -translate-x-1/2 cursor-ew-resize rounded-sm bg-zelk-accent"
        style={{ left: x(day) }}
      />
    );
  };

  return (
    <div className="flex flex-col gap-1" data-testid={p.idPrefix}>
      <div className="flex justify-between text-ws-meta text-zelk-text-muted tnum">
        <span>{p.extentStart}</span>
        <span>{p.extentEnd}</span>
      </div>
      <div
        ref={track}
        className="relative h-9 touch-none rounded-zelk-control bg-zelk-surface-pressed select-none"
        onPointerDown={onTrackDown}
        onPointerMove={onMove}
        onPointerUp={onUp}
        onPointerCancel={onUp}
      >
        {p.lookbackDays > 0 && (
          <div
            aria-hidden="true"
            className="pointer-events-none absolute top-1 bottom-1 rounded-sm border border-dashed border-zelk-accent/60"
            style={{ left: lookStart, width: Math.max(0, x(win.start) - lookStart) }}
          />
        )}
        <div
          data-window=""
          className="absolute top-1 bottom-1 cursor-grab rounded-sm bg-zelk-accent/25"
          style={{ left: x(win.start), width: Math.max(2, x(win.end) - x(win.start)) }}
        />
        {handle('start')}
        {handle('end')}
      </div>
      <div className="flex flex-wrap gap-1">
        {PRESETS.map((preset) => (
          <button
            key={preset.id}
            type="button"
            id={`${p.idPrefix}-preset-${preset.id}`}
            data-testid={`${p.idPrefix}-preset-${preset.id}`}
            disabled={p.disabled}
            onClick={() => report(presetWindow(preset.days, extent))}
            className="rounded-zelk-control border border-zelk-border-muted bg-zelk-surface px-2 py-0.5 text-ws-meta text-zelk-text-secondary hover:text-zelk-text-primary disabled:opacity-45"
          >
            {preset.label}
          </button>
        ))}
      </div>
    </div>
  );
}
