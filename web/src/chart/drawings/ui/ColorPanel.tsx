// The colour panel every colour button of the drawing toolbar and the settings dialog opens: the
// palette, the trader's custom colours with a form to add one, and optional thickness, line
// style and opacity sections.
import { type KeyboardEvent, type PointerEvent, useEffect, useState } from 'react';
import type { StorageLike } from '../../../shared/storage';
import { addCustomColor, readCustomColors, writeCustomColors } from '../preferences';
import { readColor } from '../settingsRules';
import { POPOVER_ATTR, type Point, useWindowClamp } from './Menu';
import { LineStyleSample } from './toolbarIcons';

export const PALETTE: readonly (readonly string[])[] = [
  ['#FFFFFF', '#DBDBDB', '#B8B8B8', '#9C9C9C', '#808080', '#636363', '#4A4A4A', '#2E2E2E', '#0F0F0F', '#000000'],
  ['#F23645', '#FF9800', '#FFEB3B', '#4CAF50', '#089981', '#00BCD4', '#2962FF', '#673AB7', '#9C27B0', '#E91E63'],
  ['#FCCBCD', '#FFE0B2', '#FFF9C4', '#C8E6C9', '#ACE5DC', '#B2EBF2', '#BBD9FB', '#D1C4E9', '#E1BEE7', '#F8BBD0'],
  ['#FAA1A4', '#FFCC80', '#FFF59D', '#A5D6A7', '#70CCBD', '#80DEEA', '#90BFF9', '#B39DDB', '#CE93D8', '#F48FB1'],
  ['#F77C80', '#FFB74D', '#FFF176', '#81C784', '#42BDA8', '#4DD0E1', '#5B9CF6', '#9575CD', '#BA68C8', '#F06292'],
  ['#F7525F', '#FFA726', '#FFEE58', '#66BB6A', '#22AB94', '#26C6DA', '#3179F5', '#7E57C2', '#AB47BC', '#EC407A'],
  ['#B22833', '#F57C00', '#FBC02D', '#388E3C', '#056656', '#0097A7', '#1848CC', '#512DA8', '#7B1FA2', '#C2185B'],
  ['#801922', '#E65100', '#F57F17', '#1B5E20', '#00332A', '#006064', '#0C3299', '#311B92', '#4A148C', '#880E4F'],
];

// Every open panel re-reads the custom colours when one of them stores a new list.
const CUSTOM_COLORS_EVENT = 'zelk-drawing-custom-colors';

// ---- hex and HSV ----------------------------------------------------------------------------

// "#" and 3, 6 or 8 hexadecimal digits (the "#" may be left out): the colour as "#RRGGBB" and
// its opacity 0..100, or null.
export function readHexField(typed: string): { hex: string; opacity: number } | null {
  const t = typed.trim().replace(/^#/, '');
  if (!/^([0-9a-f]{3}|[0-9a-f]{6}|[0-9a-f]{8})$/i.test(t)) return null;
  const full = t.length === 3 ? [...t].map((c) => c + c).join('') : t;
  const opacity = full.length === 8 ? Math.round((parseInt(full.slice(6), 16) / 255) * 100) : 100;
  return { hex: `#${full.slice(0, 6).toUpperCase()}`, opacity };
}

export interface Hsv {
  h: number; // 0..360
  s: number; // 0..1
  v: number; // 0..1
}

export function hsvToHex({ h, s, v }: Hsv): string {
  const f = (n: number) => {
    const k = (n + h / 60) % 6;
    return v - v * s * Math.max(0, Math.min(k, 4 - k, 1));
  };
  const two = (x: number) => Math.round(x * 255).toString(16).padStart(2, '0').toUpperCase();
  return `#${two(f(5))}${two(f(3))}${two(f(1))}`;
}

export function hexToHsv(hex: string): Hsv {
  const c = readColor(hex).hex;
  const [r, g, b] = [1, 3, 5].map((i) => parseInt(c.slice(i, i + 2), 16) / 255);
  const max = Math.max(r, g, b);
  const d = max - Math.min(r, g, b);
  let h = 0;
  if (d > 0) {
    if (max === r) h = 60 * (((g - b) / d) % 6);
    else if (max === g) h = 60 * ((b - r) / d + 2);
    else h = 60 * ((r - g) / d + 4);
  }
  return { h: (h + 360) % 360, s: max === 0 ? 0 : d / max, v: max };
}

// ---- the panel ------------------------------------------------------------------------------

export interface ColorPanelProps {
  // The colour being edited (any readable colour text).
  color: string;
  // The opacity 0..100 the panel starts at; null when the caller has no opacity.
  opacity: number | null;
  storage: StorageLike | null;
  // Where the panel opens (window coordinates).
  at: Point;
  label?: string;
  // A colour was chosen (upper-case "#RRGGBB" and the panel's opacity).
  onPick: (hex: string, opacity: number) => void;
  // The opacity slider or field moved; the colour stays.
  onOpacity?: (opacity: number) => void;
  onClose: () => void;
  // Sections shown only when the caller edits them.
  thickness?: { value: number | null; onChange: (width: number) => void };
  lineStyle?: { value: string | null; onChange: (style: string) => void };
  testId?: string;
}

export function ColorPanel({ color, opacity, storage, at, label = 'Color', onPick, onOpacity, onClose, thickness, lineStyle, testId = 'color-panel' }: ColorPanelProps) {
  const [ref, style] = useWindowClamp(at);
  const current = readColor(color).hex;
  const [shownOpacity, setShownOpacity] = useState(opacity ?? 100);
  const [opacityText, setOpacityText] = useState(String(opacity ?? 100));
  const [custom, setCustom] = useState(() => readCustomColors(storage));
  const [form, setForm] = useState<Hsv | null>(null);
  const [hexText, setHexText] = useState('');

  useEffect(() => {
    const reread = () => setCustom(readCustomColors(storage));
    window.addEventListener(CUSTOM_COLORS_EVENT, reread);
    return () => window.removeEventListener(CUSTOM_COLORS_EVENT, reread);
  }, [storage]);

  const pick = (hex: string) => {
    onPick(hex, opacity === null ? 100 : shownOpacity);
    onClose();
  };

  const setOpacity = (v: number) => {
    const o = Math.max(0, Math.min(100, Math.round(v)));
    setShownOpacity(o);
    setOpacityText(String(o));
    onOpacity?.(o);
  };

  const openForm = () => {
    const hsv = hexToHsv(current);
    setForm(hsv);
    setHexText(hsvToHex(hsv));
  };

  const addCustom = () => {
    const read = readHexField(hexText);
    if (!read) return;
    const list = addCustomColor(readCustomColors(storage), read.hex);
    writeCustomColors(storage, list);
    setCustom(list);
    window.dispatchEvent(new Event(CUSTOM_COLORS_EVENT));
    onPick(read.hex, opacity === null ? 100 : shownOpacity);
    setForm(null);
  };

  const setHsv = (hsv: Hsv) => {
    setForm(hsv);
    setHexText(hsvToHex(hsv));
  };

  const onArea = (event: PointerEvent<HTMLDivElement>) => {
    if (!form || (event.type === 'pointermove' && event.buttons === 0)) return;
    const r = event.currentTarget.getBoundingClientRect();
    if (r.width <= 0 || r.height <= 0) return;
    const s = Math.max(0, Math.min(1, (event.clientX - r.left) / r.width));
    const v = 1 - Math.max(0, Math.min(1, (event.clientY - r.top) / r.height));
    setHsv({ ...form, s, v });
  };

  const swatch = (hex: string, key: string, prefix = 'swatch') => (
    <button
      key={key}
      type="button"
      aria-label={hex}
      aria-pressed={hex.toUpperCase() === current}
      data-testid={`${prefix}-${hex.toUpperCase()}`}
      title={hex}
      onClick={() => pick(hex.toUpperCase())}
      className={`h-5 w-5 rounded-sm border ${hex.toUpperCase() === current ? 'border-zelk-text-strong ring-1 ring-zelk-focus' : 'border-zelk-border-muted'}`}
      style={{ background: hex }}
    />
  );

  return (
    <div
      ref={ref}
      role="dialog"
      aria-label={label}
      data-testid={testId}
      {...{ [POPOVER_ATTR]: '' }}
      style={style}
      onPointerDown={(e) => e.stopPropagation()}
      onKeyDown={(e: KeyboardEvent) => {
        e.stopPropagation();
        if (e.key === 'Escape') {
          e.preventDefault();
          if (form) setForm(null);
          else onClose();
        }
      }}
      className="z-[60] w-[250px] rounded-zelk-panel border border-zelk-border-muted bg-zelk-card p-2 text-ws-label text-zelk-text-primary shadow-zelk-raised"
    >
      {form === null ? (
        <>
          <div className="grid grid-cols-10 gap-1" data-testid="color-palette">
            {PALETTE.map((row, r) => row.map((hex) => <div key={hex} className={r === 1 ? 'mb-2' : ''}>{swatch(hex, hex)}</div>))}
          </div>
          <div className="mt-2 flex flex-wrap gap-1" data-testid="custom-colors">
            {custom.map((hex, i) => swatch(hex, `${hex}-${i}`, 'custom-swatch'))}
            <button type="button" aria-label="Add custom color" title="Add custom color" data-testid="custom-color-add" onClick={openForm} className="h-5 w-5 rounded-sm border border-zelk-border text-center leading-4">
              +
            </button>
          </div>
        </>
      ) : (
        <div data-testid="custom-color-form">
          <div
            role="slider"
            aria-label="Saturation and value"
            aria-valuetext={hexText}
            tabIndex={0}
            data-testid="custom-color-area"
            onPointerDown={(e) => {
              e.currentTarget.setPointerCapture?.(e.pointerId);
              onArea(e);
            }}
            onPointerMove={onArea}
            className="relative h-32 w-full cursor-crosshair rounded-sm"
            style={{ background: `linear-gradient(to top, #000, transparent), linear-gradient(to right, #fff, ${hsvToHex({ h: form.h, s: 1, v: 1 })})` }}
          >
            <span className="pointer-events-none absolute h-2.5 w-2.5 -translate-x-1/2 -translate-y-1/2 rounded-full border border-white" style={{ left: `${form.s * 100}%`, top: `${(1 - form.v) * 100}%` }} />
          </div>
          <input type="range" min={0} max={360} value={Math.round(form.h)} aria-label="Hue" onChange={(e) => setHsv({ ...form, h: Number(e.target.value) })} className="mt-2 w-full" />
          <div className="mt-2 flex items-center gap-2">
            <span className="h-5 w-5 rounded-sm border border-zelk-border-muted" style={{ background: readHexField(hexText)?.hex ?? 'transparent' }} />
            <input
              aria-label="Hex color"
              data-testid="custom-color-hex"
              value={hexText}
              onChange={(e) => {
                setHexText(e.target.value);
                const read = readHexField(e.target.value);
                if (read) setForm(hexToHsv(read.hex));
              }}
              onKeyDown={(e) => {
                if (e.key === 'Enter') {
                  e.preventDefault();
                  addCustom();
                }
              }}
              className="h-6 w-24 rounded-zelk-control border border-zelk-border bg-zelk-surface px-1"
            />
            <button type="button" data-testid="custom-color-save" disabled={readHexField(hexText) === null} onClick={addCustom} className="h-6 rounded-zelk-control border border-zelk-border px-2 disabled:opacity-45">
              Add
            </button>
          </div>
        </div>
      )}
      {thickness && (
        <div className="mt-2">
          <div className="text-zelk-text-secondary">Thickness</div>
          <div className="mt-1 flex gap-1" role="radiogroup" aria-label="Thickness">
            {[1, 2, 3, 4].map((w) => (
              <button key={w} type="button" role="radio" aria-checked={thickness.value === w} aria-label={`${w}px`} data-testid={`thickness-${w}`} onClick={() => thickness.onChange(w)} className={`h-7 w-9 rounded-zelk-control border ${thickness.value === w ? 'border-zelk-focus' : 'border-zelk-border-muted'}`}>
                <svg width="24" height="12" aria-hidden="true">
                  <path d="M2 6h20" stroke="currentColor" strokeWidth={w} />
                </svg>
              </button>
            ))}
          </div>
        </div>
      )}
      {lineStyle && (
        <div className="mt-2">
          <div className="text-zelk-text-secondary">Line style</div>
          <div className="mt-1 flex gap-1" role="radiogroup" aria-label="Line style">
            {['solid', 'dashed', 'dotted'].map((st) => (
              <button key={st} type="button" role="radio" aria-checked={lineStyle.value === st} aria-label={st} data-testid={`linestyle-${st}`} onClick={() => lineStyle.onChange(st)} className={`h-7 w-9 rounded-zelk-control border ${lineStyle.value === st ? 'border-zelk-focus' : 'border-zelk-border-muted'}`}>
                <LineStyleSample style={st} />
              </button>
            ))}
          </div>
        </div>
      )}
      {opacity !== null && (
        <div className="mt-2">
          <div className="text-zelk-text-secondary">Opacity</div>
          <div className="mt-1 flex items-center gap-2">
            <input type="range" min={0} max={100} value={shownOpacity} aria-label="Opacity" data-testid="opacity-slider" onChange={(e) => setOpacity(Number(e.target.value))} className="flex-1" />
            <input
              aria-label="Opacity percent"
              data-testid="opacity-field"
              inputMode="numeric"
              value={opacityText}
              onChange={(e) => {
                setOpacityText(e.target.value);
                if (/^\d{1,3}$/.test(e.target.value.trim())) setOpacity(Number(e.target.value));
              }}
              onBlur={() => setOpacityText(String(shownOpacity))}
              className="h-6 w-12 rounded-zelk-control border border-zelk-border bg-zelk-surface px-1 text-right"
            />
            <span>%</span>
          </div>
        </div>
      )}
    </div>
  );
}
