import { useEffect, useState } from 'react';

// Digits and at most one point, as the trader types them.
export function sizingDraft(text: string): string | null {
  return /^\d*\.?\d*$/.test(text) ? text : null;
}

// The deck's size field: edited as text, applied on Enter or when the field is left, restored
// by Escape.
export function SizingField({ value, onApply }: { value: number; onApply(value: number): void }) {
  const [draft, setDraft] = useState<string | null>(null);
  useEffect(() => setDraft(null), [value]);
  const apply = () => {
    if (draft === null) return;
    const n = Number(draft);
    setDraft(null);
    if (draft.trim() !== '' && Number.isFinite(n)) onApply(n);
  };
  return (
    <input
      className="chart-sizing-field tnum"
      aria-label="Order size"
      inputMode="decimal"
      value={draft ?? String(value)}
      onChange={(e) => {
        const next = sizingDraft(e.target.value);
        if (next !== null) setDraft(next);
      }}
      onKeyDown={(e) => {
        if (e.key === 'Enter') {
          apply();
          e.currentTarget.blur();
        } else if (e.key === 'Escape') {
          setDraft(null);
          e.currentTarget.blur();
        }
      }}
      onBlur={apply}
    />
  );
}
