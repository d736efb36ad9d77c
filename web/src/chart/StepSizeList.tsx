import { useEffect, useRef, useState } from 'react';
import { STEP_SIZES, step_label } from '../shared/intents';

// The deck's step button and its "Step size" list, opened above the button: arrow keys move,
// Enter or Space choose, Escape closes and returns the focus, Tab or a press outside closes.
export function StepSizeButton({ stepSeconds, onChoose }: { stepSeconds: number; onChoose(seconds: number): void }) {
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return undefined;
    list.current?.focus();
    const press = (e: PointerEvent) => {
      if (!list.current?.contains(e.target as Node) && !button.current?.contains(e.target as Node)) setOpen(false);
    };
    window.addEventListener('pointerdown', press, true);
    return () => window.removeEventListener('pointerdown', press, true);
  }, [open]);

  const choose = (i: number) => {
    setOpen(false);
    onChoose(STEP_SIZES[i].seconds);
  };
  const rect = open ? button.current?.getBoundingClientRect() : undefined;

  return (
    <>
      <button
        ref={button}
        type="button"
        className="chart-deck-button"
        title="Step size / timeframe"
        aria-haspopup="listbox"
        aria-expanded={open}
        onClick={() => {
          setActive(Math.max(0, STEP_SIZES.findIndex((s) => s.seconds === stepSeconds)));
          setOpen((o) => !o);
        }}
      >
        Step {step_label(stepSeconds)}
      </button>
      {open && (
        <div
          ref={list}
          role="listbox"
          aria-label="Step size"
          tabIndex={-1}
          className="chart-popover chart-step-list"
          style={{ left: rect?.left ?? 0, bottom: rect ? window.innerHeight - rect.top + 3 : 60, width: 160 }}
          onKeyDown={(e) => {
            if (e.key === 'ArrowDown') setActive((i) => Math.min(STEP_SIZES.length - 1, i + 1));
            else if (e.key === 'ArrowUp') setActive((i) => Math.max(0, i - 1));
            else if (e.key === 'Enter' || e.key === ' ') choose(active);
            else if (e.key === 'Escape') {
              setOpen(false);
              button.current?.focus();
            } else if (e.key === 'Tab') setOpen(false);
            else return;
            e.preventDefault();
          }}
        >
          {STEP_SIZES.map((s, i) => (
            <div
              key={s.seconds}
              role="option"
              aria-selected={s.seconds === stepSeconds}
              data-active={i === active ? '1' : '0'}
              className="chart-step-option"
              onPointerEnter={() => setActive(i)}
              onClick={() => choose(i)}
            >
              {s.label}
            </div>
          ))}
        </div>
      )}
    </>
  );
}
