// The floating toolbar of the selected drawing(s): templates, colours, width, font size, line
// style, settings, lock, remove and the "More" menu. It edits through its callbacks only, so the
// chart view maps every action onto one controller operation (one undo step each).
import { type CSSProperties, type PointerEvent as ReactPointerEvent, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import type { StorageLike } from '../../../shared/storage';
import { topmostDialog } from '../../../shared/ui/Dialog';
import { defaultStyle, textFamily } from '../catalogue';
import type { SettingsPatch } from '../controller';
import type { Drawing, DrawingKind, DrawingStyle, DrawingVisibility } from '../document';
import {
  applyTemplate,
  clampBar,
  colorButtonPatch,
  colorButtonValue,
  MIXED,
  PREFERENCE_KEYS,
  readBarPosition,
  sharedValue,
  shownFontSize,
  shownLineWidth,
  TOOLBAR_LINE_STYLES,
  toolbarControls,
  visibilityPreset,
  VISIBILITY_PRESET_LABELS,
  writeBarPosition,
  type BarPosition,
  type ColorButton,
  type ColorButtonId,
  type DrawingTemplate,
  type ToolbarControls,
  type VisibilityPreset,
} from '../preferences';
import { readColor, writeColor } from '../settingsRules';
import { drawingText } from '../catalogue';
import { ColorPanel } from './ColorPanel';
import { Menu, POPOVER_ATTR, type MenuItem, type Point } from './Menu';
import { TemplatesMenu } from './Templates';
import { LineStyleSample, ToolbarIcon } from './toolbarIcons';

export type ZOrderMove = 'up' | 'down' | 'front' | 'back';

export interface StyleUpdate {
  id: string;
  patch: DrawingStyle;
}

export interface BatchUpdate {
  id: string;
  patch: SettingsPatch;
}

export interface ClipboardLike {
  writeText(text: string): Promise<void>;
}

export interface SelectedToolbarProps {
  // The selected drawings, the first one leading.
  drawings: readonly Drawing[];
  // The first drawing's anchors in pane pixels (null or empty when none can be placed).
  anchorPoints: readonly { x: number; y: number }[] | null;
  paneSize: { width: number; height: number };
  storage: StorageLike | null;
  // Pointer input is taken only while the cursor tool is on and the measure tool off.
  interactive: boolean;
  // The chart's resolution text, for the visibility presets.
  resolution: string | null;
  onApplyMixed: (updates: StyleUpdate[]) => void;
  onApplyBatch: (updates: BatchUpdate[], resetKinds: DrawingKind[]) => void;
  onOpenSettings: (id: string) => void;
  onToggleLocked: () => void;
  onRemove: () => void;
  onZOrder: (id: string, move: ZOrderMove) => void;
  onClone: () => void;
  onHide: (ids: string[]) => void;
  onShow: (ids: string[]) => void;
  // The system clipboard; the page's own when left out.
  clipboard?: ClipboardLike | null;
}

export const TOOLBAR_FALLBACK_SIZE = { width: 320, height: 38 } as const;
const EDGE = 8;

// Where the toolbar sits before the trader moves it: 100 px left of and 48 px above the anchor
// centre (mean x, smallest y), at least 8 px from the pane's left and top; without anchors,
// centred at the top.
export function defaultToolbarPosition(points: readonly { x: number; y: number }[] | null, pane: { width: number }, size: { width: number }): BarPosition {
  const usable = (points ?? []).filter((p) => Number.isFinite(p.x) && Number.isFinite(p.y));
  if (usable.length === 0) return { left: Math.max(EDGE, (pane.width - size.width) / 2), top: EDGE };
  const cx = usable.reduce((s, p) => s + p.x, 0) / usable.length;
  const top = Math.min(...usable.map((p) => p.y));
  return { left: Math.max(EDGE, cx - 100), top: Math.max(EDGE, top - 48) };
}

// A whole-style replacement as a merge patch: keys the new style lacks are cleared. The text is
// kept, since a template without one leaves the drawing's text alone.
export function replacingStyle(old: DrawingStyle, next: DrawingStyle): DrawingStyle {
  const out: DrawingStyle = { ...next };
  for (const k of Object.keys(old)) if (!(k in out) && k !== 'text') out[k] = undefined;
  return out;
}

// The Copy text: the selected drawings as the document stores them.
export function copyText(drawings: readonly Drawing[]): string {
  return JSON.stringify(
    drawings.map((d) => {
      const out: Record<string, unknown> = { kind: d.kind, anchors: d.anchors, style: d.style, z: d.z, layer: 'drawings' };
      if (d.text !== undefined) out.text = d.text;
      if (d.name !== undefined) out.name = d.name;
      return out;
    }),
  );
}

type Control = { type: 'color'; id: ColorButtonId } | { type: 'width' } | { type: 'style' } | { type: 'font' };

// Whether `c` has the control the first drawing shows (the same width or size list, too).
function hasControl(c: ToolbarControls, first: ToolbarControls, control: Control): boolean {
  switch (control.type) {
    case 'color':
      return c.colors.some((b) => b.id === control.id);
    case 'width':
      return c.widths !== null && c.widths === first.widths;
    case 'style':
      return c.lineStyle;
    case 'font':
      return c.fontSizes !== null;
  }
}

type Open =
  | { what: 'color'; id: ColorButtonId; at: Point }
  | { what: 'width' | 'style' | 'font' | 'more' | 'templates'; at: Point }
  | null;

function belowOf(el: HTMLElement): Point {
  const r = el.getBoundingClientRect();
  return { left: r.left, top: r.bottom + 4 };
}

const btn = 'inline-flex h-7 min-w-7 items-center justify-center rounded-zelk-control px-1 text-zelk-text-secondary hover:bg-zelk-surface-hover hover:text-zelk-text-primary disabled:opacity-45';

export function SelectedToolbar(props: SelectedToolbarProps) {
  const { drawings, anchorPoints, paneSize, storage, interactive } = props;
  const root = useRef<HTMLDivElement>(null);
  const [stored, setStored] = useState<BarPosition | null>(() => readBarPosition(storage, PREFERENCE_KEYS.selectedToolbarPos));
  const [dragPos, setDragPos] = useState<BarPosition | null>(null);
  const [size, setSize] = useState<{ width: number; height: number }>(TOOLBAR_FALLBACK_SIZE);
  const [open, setOpen] = useState<Open>(null);
  const drag = useRef<{ x: number; y: number; from: BarPosition; moved: boolean } | null>(null);

  useLayoutEffect(() => {
    const el = root.current;
    if (!el) return;
    const w = el.offsetWidth;
    const h = el.offsetHeight;
    if (w > 0 && h > 0 && (w !== size.width || h !== size.height)) setSize({ width: w, height: h });
  });

  // Menus and panels close on a press outside the toolbar and everything it floats, and on
  // Escape unless a dialog holds the keys.
  useEffect(() => {
    if (!open) return undefined;
    const onPress = (e: Event) => {
      const t = e.target;
      if (!(t instanceof Element)) return;
      if (root.current?.contains(t) || t.closest(`[${POPOVER_ATTR}],[role="dialog"],[role="menu"],[data-dialog-scrim]`)) return;
      setOpen(null);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && topmostDialog() === null) setOpen(null);
    };
    window.addEventListener('pointerdown', onPress, true);
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('pointerdown', onPress, true);
      window.removeEventListener('keydown', onKey);
    };
  }, [open]);

  if (drawings.length === 0) return null;
  const first = drawings[0];
  const firstControls = toolbarControls(first.kind, first.style);
  const controlsOf = drawings.map((d) => toolbarControls(d.kind, d.style));
  const targets = (control: Control) => drawings.filter((_, i) => hasControl(controlsOf[i], firstControls, control));

  const base = dragPos ?? stored ?? defaultToolbarPosition(anchorPoints, paneSize, size);
  const pos = clampBar(base, size, paneSize, EDGE);

  const onGripDown = (e: ReactPointerEvent<HTMLButtonElement>) => {
    if (e.button !== 0) return;
    e.preventDefault();
    e.stopPropagation();
    drag.current = { x: e.clientX, y: e.clientY, from: pos, moved: false };
    const move = (ev: PointerEvent) => {
      const d = drag.current;
      if (!d) return;
      const next = clampBar({ left: d.from.left + ev.clientX - d.x, top: d.from.top + ev.clientY - d.y }, size, paneSize, EDGE);
      if (next.left !== d.from.left || next.top !== d.from.top) d.moved = true;
      setDragPos(next);
    };
    const up = (ev: PointerEvent) => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      window.removeEventListener('pointercancel', up);
      const d = drag.current;
      drag.current = null;
      if (!d) return;
      const end = clampBar({ left: d.from.left + ev.clientX - d.x, top: d.from.top + ev.clientY - d.y }, size, paneSize, EDGE);
      const moved = d.moved || end.left !== d.from.left || end.top !== d.from.top;
      setDragPos(null);
      if (moved) {
        writeBarPosition(storage, PREFERENCE_KEYS.selectedToolbarPos, end);
        setStored(end);
      }
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
    window.addEventListener('pointercancel', up);
  };

  const toggle = (next: NonNullable<Open>) => setOpen((o) => (o && o.what === next.what && (o.what !== 'color' || (next.what === 'color' && o.id === next.id)) ? null : next));

  // ---- style edits: one call per change for every drawing that has the control ----
  // `hex` null keeps each drawing's own colour (the opacity alone changed).
  const applyColor = (id: ColorButtonId, hex: string | null, opacity: number) => {
    const list = targets({ type: 'color', id });
    const fill = id === 'background' || id === 'profit' || id === 'stop';
    const updates = list.map((d) => {
      const own = hex ?? readColor(colorButtonValue(d.kind, d.style, id).color).hex;
      return {
        id: d.id,
        patch: fill ? colorButtonPatch(d.kind, id, writeColor({ hex: own, opacity: 100 }), opacity / 100) : colorButtonPatch(d.kind, id, writeColor({ hex: own, opacity })),
      };
    });
    if (updates.length > 0) props.onApplyMixed(updates);
  };
  const applyKey = (control: Control, patch: DrawingStyle) => {
    const updates = targets(control).map((d) => ({ id: d.id, patch: { ...patch } }));
    if (updates.length > 0) props.onApplyMixed(updates);
  };

  const shownColor = (b: ColorButton) => {
    const values = targets({ type: 'color', id: b.id }).map((d) => {
      const v = colorButtonValue(d.kind, d.style, b.id);
      const c = readColor(v.color);
      const fill = b.id === 'background' || b.id === 'profit' || b.id === 'stop';
      return { hex: c.hex, opacity: fill ? Math.round(v.opacity * 100) : c.opacity };
    });
    const hex = sharedValue(values.map((v) => v.hex));
    const opacity = sharedValue(values.map((v) => v.opacity));
    return { hex: hex === MIXED || hex === undefined ? null : hex, opacity: opacity === MIXED || opacity === undefined ? 100 : opacity };
  };

  const width = firstControls.widths ? sharedValue(targets({ type: 'width' }).map((d) => shownLineWidth(d.kind, d.style))) : undefined;
  const lineStyle = firstControls.lineStyle ? sharedValue(targets({ type: 'style' }).map((d) => (typeof d.style.lineStyle === 'string' ? d.style.lineStyle : 'solid'))) : undefined;
  const fontSize = firstControls.fontSizes ? sharedValue(targets({ type: 'font' }).map((d) => shownFontSize(d.style))) : undefined;

  // ---- templates ----
  const applyTemplateToSelection = (t: DrawingTemplate) => {
    const updates = drawings
      .filter((d) => d.kind === first.kind)
      .map((d) => {
        const applied = applyTemplate(d.kind, t);
        const style = replacingStyle(d.style, applied.style);
        const patch: SettingsPatch = { style };
        if (applied.text !== undefined) {
          if (textFamily(d.kind) === 'top-level') patch.text = applied.text;
          else if (textFamily(d.kind) !== 'none') style.text = applied.text;
        }
        return { id: d.id, patch };
      });
    props.onApplyBatch(updates, []);
  };
  const applyDefaultsToSelection = () => {
    const style = defaultStyle(first.kind);
    const updates = drawings.map((d) => ({ id: d.id, patch: { style: replacingStyle(d.style, style) } }));
    props.onApplyBatch(updates, [...new Set(drawings.map((d) => d.kind))]);
  };

  // ---- the "More" menu ----
  const ids = drawings.map((d) => d.id);
  const preset = (p: VisibilityPreset): MenuItem => ({
    id: p,
    label: VISIBILITY_PRESET_LABELS[p],
    testId: `visibility-${p}`,
    onChoose: () => {
      const visibility: DrawingVisibility = visibilityPreset(props.resolution, p);
      props.onApplyBatch(
        drawings.map((d) => ({ id: d.id, patch: { visibility } })),
        [],
      );
    },
  });
  const copy = () => {
    const board = props.clipboard !== undefined ? props.clipboard : typeof navigator !== 'undefined' ? navigator.clipboard : null;
    try {
      // A refused clipboard (no secure context, no user gesture) is not the trader's problem.
      board?.writeText(copyText(drawings)).catch(() => {});
    } catch {
      /* refused */
    }
  };
  const moreItems: MenuItem[] = [
    {
      id: 'order',
      label: 'Visual order',
      testId: 'more-order',
      items: (
        [
          ['front', 'Bring to front'],
          ['back', 'Send to back'],
          ['up', 'Bring forward'],
          ['down', 'Send backward'],
        ] as const
      ).map(([move, label]) => ({ id: move, label, testId: `order-${move}`, onChoose: () => props.onZOrder(first.id, move) })),
    },
    { id: 'visibility', label: 'Visibility on intervals', testId: 'more-visibility', items: (['above', 'below', 'only', 'all'] as const).map(preset) },
    { id: 'clone', label: 'Clone', shortcut: 'Ctrl + Drag', testId: 'more-clone', onChoose: props.onClone },
    { id: 'copy', label: 'Copy', shortcut: 'Ctrl + C', testId: 'more-copy', onChoose: copy },
    first.hidden
      ? { id: 'show', label: 'Show', testId: 'more-show', onChoose: () => props.onShow(ids) }
      : { id: 'hide', label: 'Hide', testId: 'more-hide', onChoose: () => props.onHide(ids) },
  ];

  const style: CSSProperties = { position: 'absolute', left: pos.left, top: pos.top, pointerEvents: interactive ? 'auto' : 'none' };
  const popover = (node: React.ReactNode) => createPortal(node, document.body);

  return (
    <div
      ref={root}
      role="toolbar"
      aria-label="Drawing toolbar"
      data-testid="drawing-toolbar"
      style={style}
      // Presses on the toolbar never reach the chart below it.
      onPointerDown={(e) => e.stopPropagation()}
      onMouseDown={(e) => e.stopPropagation()}
      onDoubleClick={(e) => e.stopPropagation()}
      className="z-[30] flex h-[38px] items-center gap-0.5 rounded-zelk-panel border border-zelk-border-muted bg-zelk-card px-1 shadow-zelk-raised"
    >
      <button type="button" aria-label="Drag toolbar" title="Drag toolbar" data-testid="toolbar-grip" onPointerDown={onGripDown} className={`${btn} cursor-grab`}>
        <ToolbarIcon name="grip" size={20} />
      </button>
      <button type="button" aria-label="Templates" title="Templates" data-testid="toolbar-templates" aria-expanded={open?.what === 'templates'} onClick={(e) => toggle({ what: 'templates', at: belowOf(e.currentTarget) })} className={btn}>
        <ToolbarIcon name="templates" />
      </button>
      {firstControls.colors.map((b) => {
        const shown = shownColor(b);
        return (
          <button
            key={b.id}
            type="button"
            aria-label={b.label}
            title={b.label}
            data-testid={`toolbar-color-${b.id}`}
            data-mixed={shown.hex === null ? '' : undefined}
            aria-expanded={open?.what === 'color' && open.id === b.id}
            onClick={(e) => toggle({ what: 'color', id: b.id, at: belowOf(e.currentTarget) })}
            className={btn}
          >
            <span
              className="block h-4 w-4 rounded-sm border border-zelk-border"
              style={{ background: shown.hex ?? 'linear-gradient(135deg, #f23645, #2962ff, #089981)', opacity: shown.hex ? Math.max(0.15, shown.opacity / 100) : 1 }}
            />
          </button>
        );
      })}
      {firstControls.widths && (
        <button type="button" aria-label="Line tool width" title="Line tool width" data-testid="toolbar-width" aria-expanded={open?.what === 'width'} onClick={(e) => toggle({ what: 'width', at: belowOf(e.currentTarget) })} className={btn}>
          <span className="text-ws-label">{width === MIXED ? '—' : `${width}px`}</span>
        </button>
      )}
      {firstControls.fontSizes && (
        <button type="button" aria-label="Font size" title="Font size" data-testid="toolbar-font-size" aria-expanded={open?.what === 'font'} onClick={(e) => toggle({ what: 'font', at: belowOf(e.currentTarget) })} className={btn}>
          <span className="text-ws-label">{fontSize === MIXED ? '—' : String(fontSize)}</span>
        </button>
      )}
      {firstControls.lineStyle && (
        <button type="button" aria-label="Line tool style" title="Line tool style" data-testid="toolbar-line-style" data-value={lineStyle === MIXED ? 'mixed' : lineStyle} aria-expanded={open?.what === 'style'} onClick={(e) => toggle({ what: 'style', at: belowOf(e.currentTarget) })} className={btn}>
          {lineStyle === MIXED ? <span className="text-ws-label">—</span> : <LineStyleSample style={String(lineStyle)} />}
        </button>
      )}
      <button type="button" aria-label="Settings" title="Settings" data-testid="toolbar-settings" onClick={() => props.onOpenSettings(first.id)} className={btn}>
        <ToolbarIcon name="settings" />
      </button>
      <button type="button" aria-label={first.locked ? 'Unlock' : 'Lock'} title={first.locked ? 'Unlock' : 'Lock'} data-testid="toolbar-lock" aria-pressed={!!first.locked} onClick={props.onToggleLocked} className={btn}>
        <ToolbarIcon name={first.locked ? 'lock' : 'unlock'} />
      </button>
      <button type="button" aria-label="Remove" title="Remove" data-testid="toolbar-remove" onClick={props.onRemove} className={btn}>
        <ToolbarIcon name="remove" />
      </button>
      <button type="button" aria-label="More" title="More" data-testid="toolbar-more" aria-haspopup="menu" aria-expanded={open?.what === 'more'} onClick={(e) => toggle({ what: 'more', at: belowOf(e.currentTarget) })} className={btn}>
        <ToolbarIcon name="more" />
      </button>

      {open?.what === 'more' && <Menu items={moreItems} at={open.at} label="More" testId="more-menu" onClose={() => setOpen(null)} />}
      {open?.what === 'width' && firstControls.widths && (
        <Menu
          label="Line tool width"
          testId="width-menu"
          at={open.at}
          onClose={() => setOpen(null)}
          items={firstControls.widths.map((w) => ({ id: String(w), label: `${w}px`, checked: width === w, testId: `width-${w}`, onChoose: () => applyKey({ type: 'width' }, { lineWidth: w }) }))}
        />
      )}
      {open?.what === 'style' && (
        <Menu
          label="Line tool style"
          testId="style-menu"
          at={open.at}
          onClose={() => setOpen(null)}
          items={TOOLBAR_LINE_STYLES.map(([value, label]) => ({ id: value, label, checked: lineStyle === value, icon: <LineStyleSample style={value} />, testId: `style-${value}`, onChoose: () => applyKey({ type: 'style' }, { lineStyle: value }) }))}
        />
      )}
      {open?.what === 'font' && firstControls.fontSizes && (
        <Menu
          label="Font size"
          testId="font-size-menu"
          at={open.at}
          onClose={() => setOpen(null)}
          items={firstControls.fontSizes.map((n) => ({ id: String(n), label: String(n), checked: fontSize === n, testId: `font-size-${n}`, onChoose: () => applyKey({ type: 'font' }, { fontSize: n }) }))}
        />
      )}
      {open?.what === 'color' &&
        (() => {
          const b = firstControls.colors.find((c) => c.id === open.id);
          if (!b) return null;
          const shown = shownColor(b);
          return popover(
            <ColorPanel
              key={b.id}
              label={b.label}
              color={shown.hex ?? '#FFFFFF'}
              opacity={shown.opacity}
              storage={storage}
              at={open.at}
              onPick={(hex, opacity) => applyColor(b.id, hex, opacity)}
              onOpacity={(opacity) => applyColor(b.id, null, opacity)}
              onClose={() => setOpen(null)}
            />,
          );
        })()}
      {open?.what === 'templates' && (
        <TemplatesMenu
          kind={first.kind}
          storage={storage}
          variant="toolbar"
          at={open.at}
          current={() => {
            const text = drawingText(first);
            return text === undefined ? { style: first.style } : { style: first.style, text };
          }}
          onApply={applyTemplateToSelection}
          onApplyDefaults={applyDefaultsToSelection}
          onClose={() => setOpen(null)}
        />
      )}
    </div>
  );
}
