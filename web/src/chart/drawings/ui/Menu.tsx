// The drop-down menus of the drawing toolbars: a list of items, some with a sub-menu, driven by
// the keyboard (arrows, Enter or Space, Escape or Tab) and the pointer. Menus render over the
// page, kept inside the window, and scroll when taller than it.
import { type CSSProperties, type KeyboardEvent, type ReactNode, useLayoutEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';

export interface MenuItem {
  id: string;
  label: string;
  // Shown at the right of the item (a shortcut's text).
  shortcut?: string;
  disabled?: boolean;
  // Items of the sub-menu; choosing such an item only opens it.
  items?: MenuItem[];
  onChoose?: () => void;
  checked?: boolean;
  // Something drawn before the label (a line sample, a size).
  icon?: ReactNode;
  testId?: string;
}

export interface Point {
  left: number;
  top: number;
}

export interface MenuProps {
  items: MenuItem[];
  at: Point;
  // The menu's accessible name.
  label: string;
  // Closes the whole menu (every level).
  onClose: () => void;
  testId?: string;
  // A sub-menu's way back: Arrow Left closes this level only.
  onBack?: () => void;
  // Whether the first enabled item takes the focus when the menu opens.
  autoFocus?: boolean;
}

// Marks everything the drawing toolbars float over the page, so a press on it is not a press
// outside the toolbar.
export const POPOVER_ATTR = 'data-drawing-popover';

// A box of `size` at `at`, moved to stay inside the window.
export function clampToWindow(at: Point, size: { width: number; height: number }): Point {
  const w = typeof window === 'undefined' ? Infinity : window.innerWidth;
  const h = typeof window === 'undefined' ? Infinity : window.innerHeight;
  return { left: Math.max(0, Math.min(at.left, w - size.width)), top: Math.max(0, Math.min(at.top, h - size.height)) };
}

// Keeps a floating element at `at` inside the window, once its size is known.
export function useWindowClamp(at: Point): [React.RefObject<HTMLDivElement | null>, CSSProperties] {
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState<Point>(at);
  useLayoutEffect(() => {
    const el = ref.current;
    const r = el ? el.getBoundingClientRect() : { width: 0, height: 0 };
    const height = Math.min(r.height, window.innerHeight);
    setPos(clampToWindow(at, { width: r.width, height }));
  }, [at.left, at.top]); // eslint-disable-line react-hooks/exhaustive-deps
  return [ref, { position: 'fixed', left: pos.left, top: pos.top, maxHeight: '100vh', overflowY: 'auto' }];
}

const firstEnabled = (items: MenuItem[]) => items.findIndex((i) => !i.disabled);

function step(items: MenuItem[], from: number, by: 1 | -1): number {
  const n = items.length;
  for (let k = 1; k <= n; k++) {
    const i = (((from + by * k) % n) + n) % n;
    if (!items[i].disabled) return i;
  }
  return from;
}

export function Menu({ items, at, label, onClose, testId, onBack, autoFocus = true }: MenuProps) {
  const [ref, style] = useWindowClamp(at);
  const [active, setActive] = useState(() => firstEnabled(items));
  const [sub, setSub] = useState<{ index: number; at: Point; focus: boolean } | null>(null);
  const buttons = useRef<(HTMLButtonElement | null)[]>([]);

  useLayoutEffect(() => {
    if (autoFocus && active >= 0) buttons.current[active]?.focus();
    // Only on opening: later moves focus the item they reach themselves.
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  const focusItem = (i: number) => {
    setActive(i);
    buttons.current[i]?.focus();
  };

  const openSub = (i: number, focus: boolean) => {
    const item = items[i];
    if (!item?.items || item.disabled) return;
    const r = buttons.current[i]?.getBoundingClientRect();
    setSub({ index: i, at: { left: (r?.right ?? at.left) - 2, top: (r?.top ?? at.top) - 6 }, focus });
  };

  const closeSub = () => {
    if (!sub) return;
    const back = sub.index;
    setSub(null);
    buttons.current[back]?.focus();
  };

  const choose = (i: number) => {
    const item = items[i];
    if (!item || item.disabled) return;
    if (item.items) {
      openSub(i, true);
      return;
    }
    onClose();
    item.onChoose?.();
  };

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    // Keys typed in a menu are the menu's; the chart's own shortcuts never see them.
    event.stopPropagation();
    switch (event.key) {
      case 'ArrowDown':
        event.preventDefault();
        if (active >= 0) focusItem(step(items, active, 1));
        break;
      case 'ArrowUp':
        event.preventDefault();
        if (active >= 0) focusItem(step(items, active, -1));
        break;
      case 'ArrowRight':
        event.preventDefault();
        openSub(active, true);
        break;
      case 'ArrowLeft':
        event.preventDefault();
        onBack?.();
        break;
      case 'Enter':
      case ' ':
        event.preventDefault();
        choose(active);
        break;
      case 'Escape':
      case 'Tab':
        event.preventDefault();
        onClose();
        break;
      default:
    }
  };

  return createPortal(
    <div
      ref={ref}
      role="menu"
      aria-label={label}
      data-testid={testId}
      {...{ [POPOVER_ATTR]: '' }}
      style={style}
      onKeyDown={onKeyDown}
      onPointerDown={(e) => e.stopPropagation()}
      className="z-[60] min-w-[180px] rounded-zelk-panel border border-zelk-border-muted bg-zelk-card py-1 text-ws-body text-zelk-text-primary shadow-zelk-raised"
    >
      {items.map((item, i) => (
        <button
          key={item.id}
          ref={(el) => {
            buttons.current[i] = el;
          }}
          type="button"
          role={item.checked === undefined ? 'menuitem' : 'menuitemradio'}
          aria-checked={item.checked}
          aria-haspopup={item.items ? 'menu' : undefined}
          aria-expanded={item.items ? sub?.index === i : undefined}
          aria-disabled={item.disabled || undefined}
          disabled={item.disabled}
          tabIndex={i === active ? 0 : -1}
          data-testid={item.testId}
          onMouseEnter={() => {
            if (item.disabled) return;
            setActive(i);
            if (item.items) openSub(i, false);
            else if (sub) setSub(null);
          }}
          onClick={() => choose(i)}
          className={`flex w-full items-center gap-2 px-3 py-1.5 text-left hover:bg-zelk-surface-hover focus:bg-zelk-surface-hover focus:outline-none disabled:opacity-45 ${
            item.checked ? 'text-zelk-text-strong' : ''
          }`}
        >
          {item.icon}
          <span className="flex-1">{item.label}</span>
          {item.shortcut && <span className="text-ws-meta text-zelk-text-muted">{item.shortcut}</span>}
          {item.items && <span aria-hidden="true">›</span>}
        </button>
      ))}
      {sub && items[sub.index]?.items && (
        <Menu
          key={`${sub.index}-${sub.focus}`}
          items={items[sub.index].items!}
          at={sub.at}
          label={items[sub.index].label}
          onClose={onClose}
          onBack={closeSub}
          autoFocus={sub.focus}
          testId={testId ? `${testId}-${items[sub.index].id}` : undefined}
        />
      )}
    </div>,
    document.body,
  );
}
