// The editing rules of the Launchpad's numeric fields: what typing keeps, how a commit rounds
// and clamps, and the texts the field shows.

const MAX_TEXT = 16;

function group(whole: string): string {
  return whole.replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}

// Half away from zero. A value whose scaled size is below 10^15 is nudged by one epsilon first
// so that decimal halves that binary cannot hold exactly (1.005) still round up.
export function roundTo(value: number, decimals: number): number {
  if (!Number.isFinite(value)) return value;
  const d = Math.max(0, Math.floor(decimals));
  const factor = 10 ** d;
  const nudged = Math.abs(value * factor) < 1e15 ? value * (1 + Number.EPSILON) : value;
  const scaled = Math.abs(nudged * factor);
  const rounded = Math.floor(scaled + 0.5) / factor;
  return value < 0 ? -rounded : rounded;
}

// The value rounded, with "," between thousands and exactly `decimals` decimals.
export function formatNumeric(value: number, decimals: number): string {
  if (!Number.isFinite(value)) return '';
  const d = Math.max(0, Math.floor(decimals));
  const fixed = Math.abs(roundTo(value, d)).toFixed(d);
  const [whole, frac] = fixed.split('.');
  const sign = value < 0 && Number(fixed) !== 0 ? '-' : '';
  return `${sign}${group(whole)}${frac ? `.${frac}` : ''}`;
}

// A bound as the range notes write it: separators, and no more decimals than it has.
export function formatBound(value: number): string {
  if (!Number.isFinite(value)) return String(value);
  const [whole, frac] = Math.abs(value).toString().split('.');
  return `${value < 0 ? '-' : ''}${group(whole)}${frac ? `.${frac}` : ''}`;
}

// What a keystroke leaves in the field.
export function filterTyped(text: string, maxDecimals: number): string {
  let kept = '';
  let dot = false;
  for (const ch of text) {
    if (ch >= '0' && ch <= '9') kept += ch;
    else if (ch === '.' && !dot) {
      kept += ch;
      dot = true;
    }
  }
  if (!/\d/.test(kept)) return kept.slice(0, MAX_TEXT);
  const at = kept.indexOf('.');
  let whole = at >= 0 ? kept.slice(0, at) : kept;
  let frac = at >= 0 ? kept.slice(at + 1) : null;
  if (whole !== '') whole = whole.replace(/^0+/, '') || '0';
  if (frac !== null) frac = frac.slice(0, Math.max(0, maxDecimals));
  const out = frac === null || maxDecimals <= 0 ? whole : `${whole}.${frac}`;
  return out.slice(0, MAX_TEXT);
}

export interface NumericLimits {
  min: number;
  max: number;
  maxDecimals: number;
  prefix?: string;
  suffix?: string;
}

export interface CommitResult {
  // The committed value, or null when the text held none (the old value stays).
  value: number | null;
  note: string | null;
}

function clampNote(value: number, limits: NumericLimits): CommitResult {
  const rounded = roundTo(value, limits.maxDecimals);
  const affix = (bound: number) => `${limits.prefix ?? ''}${formatBound(bound)}${limits.suffix ?? ''}`;
  if (rounded < limits.min) return { value: limits.min, note: `Min ${affix(limits.min)}` };
  if (rounded > limits.max) return { value: limits.max, note: `Max ${affix(limits.max)}` };
  return { value: rounded, note: null };
}

export function commitText(text: string, limits: NumericLimits): CommitResult {
  const t = text.trim();
  if (t === '' || t === '.') return { value: null, note: 'Enter a value' };
  const n = Number(t.startsWith('.') ? `0${t}` : t.replace(/,/g, ''));
  if (!Number.isFinite(n)) return { value: null, note: 'Enter a value' };
  return clampNote(n, limits);
}

// A value from a key or a quick-value chip: rounded and clamped, with no note.
export function commitValue(value: number, limits: NumericLimits): number {
  const r = clampNote(value, limits);
  return r.value ?? limits.min;
}

// ArrowUp/ArrowDown: ± step, ten steps with Shift; a step that is 0 or no number counts as 1.
export function steppedValue(current: number, step: number, direction: 1 | -1, shift: boolean, limits: NumericLimits): number {
  const unit = Number.isFinite(step) && step !== 0 ? step : 1;
  const base = Number.isFinite(current) ? current : limits.min;
  return commitValue(base + direction * unit * (shift ? 10 : 1), limits);
}

export const outsideRange = (value: number, limits: Pick<NumericLimits, 'min' | 'max'>): boolean =>
  !Number.isFinite(value) || value < limits.min || value > limits.max;

// The note line: the error note, else the field's own note, else the range warning.
export function noteLine(errorNote: string | null, note: string | undefined, value: number, limits: NumericLimits): string {
  if (errorNote) return errorNote;
  if (note) return note;
  return outsideRange(value, limits) ? 'Outside the allowed range' : '';
}
