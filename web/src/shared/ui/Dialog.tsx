// A modal dialog: a scrim over the page, the focus kept inside, Escape and a click on the scrim
// to close, and the focus handed back on close. Dialogs stack: only the topmost open dialog of
// the page acts on keys.
import { type ReactNode, useEffect, useId, useRef } from 'react';
import { createPortal } from 'react-dom';

// The page's open dialogs, oldest first.
const openDialogs: string[] = [];

export function topmostDialog(): string | null {
  return openDialogs.length ? openDialogs[openDialogs.length - 1] : null;
}

const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([type="hidden"]):not([disabled])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
].join(',');

function isVisible(element: HTMLElement, root: HTMLElement): boolean {
  for (let node: HTMLElement | null = element; node && node !== root.parentElement; node = node.parentElement) {
    if (node.hidden || node.hasAttribute('inert')) return false;
    const style = window.getComputedStyle(node);
    if (style.display === 'none' || style.visibility === 'hidden') return false;
  }
  return true;
}

export function focusableIn(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => isVisible(el, root));
}

// F1 to F12: "F" and one or two digits without a leading zero.
const FUNCTION_KEY = /^F(?:[1-9]|1[0-2])$/;

// Whether the dialog acts on a key: it is the topmost one, and the key is neither part of a
// text composition nor a function key.
function ownsKey(id: string, event: KeyboardEvent): boolean {
  if (topmostDialog() !== id) return false;
  if (event.isComposing || event.keyCode === 229) return false;
  return !FUNCTION_KEY.test(event.key);
}

export interface DialogProps {
  open: boolean;
  title: ReactNode;
  description?: ReactNode;
  onClose: () => void;
  children?: ReactNode;
  widthClass?: string;
  // Content between the description and the buttons (forms, lists).
  body?: ReactNode;
  // The dialog's accessible name when it differs from the visible title.
  label?: string;
}

export function Dialog({ open, title, description, onClose, children, widthClass = 'w-[340px]', body, label }: DialogProps) {
  const id = useId();
  const panel = useRef<HTMLDivElement>(null);
  const pressedOnScrim = useRef(false);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useEffect(() => {
    if (!open) return undefined;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    openDialogs.push(id);

    const root = panel.current;
    if (root) {
      const marked = root.querySelector<HTMLElement>('[data-autofocus],[autofocus]');
      (marked ?? root).focus();
    }

    const onKey = (event: KeyboardEvent) => {
      if (!ownsKey(id, event)) return;
      const dialog = panel.current;
      if (!dialog) return;

      if (event.key === 'Escape') {
        event.preventDefault();
        event.stopImmediatePropagation();
        if (!event.repeat) closeRef.current();
        return;
      }
      if (event.key === 'Tab') {
        const items = focusableIn(dialog);
        const active = document.activeElement as HTMLElement | null;
        const at = active ? items.indexOf(active) : -1;
        let next: HTMLElement | null = null;
        if (items.length === 0) next = dialog;
        else if (at < 0) next = event.shiftKey ? items[items.length - 1] : items[0];
        else if (event.shiftKey && at === 0) next = items[items.length - 1];
        else if (!event.shiftKey && at === items.length - 1) next = items[0];
        event.stopImmediatePropagation();
        if (next) {
          event.preventDefault();
          next.focus();
        }
        return;
      }
      // Keys for the dialog's own controls reach them, and stop at the dialog (below); keys
      // aimed anywhere else go nowhere.
      if (!(event.target instanceof Node && dialog.contains(event.target))) {
        event.stopImmediatePropagation();
      }
    };
    window.addEventListener('keydown', onKey, true);

    return () => {
      window.removeEventListener('keydown', onKey, true);
      const at = openDialogs.lastIndexOf(id);
      if (at >= 0) openDialogs.splice(at, 1);
      if (before && before.isConnected) before.focus();
    };
  }, [open, id]);

  if (!open) return null;

  const titleId = `${id}-title`;
  const descriptionId = `${id}-description`;
  return createPortal(
    <div
      data-dialog-scrim=""
      className="fixed inset-0 z-50 flex items-center justify-center bg-zelk-scrim/80"
      onMouseDown={(event) => {
        pressedOnScrim.current = event.target === event.currentTarget;
      }}
      onClick={(event) => {
        const onScrim = pressedOnScrim.current && event.target === event.currentTarget;
        pressedOnScrim.current = false;
        if (onScrim) onClose();
      }}
    >
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        aria-labelledby={label ? undefined : titleId}
        aria-describedby={description ? descriptionId : undefined}
        tabIndex={-1}
        onKeyDown={(event) => {
          // The page's own shortcuts never see a key typed inside the dialog.
          if (ownsKey(id, event.nativeEvent) && event.key !== 'Escape' && event.key !== 'Tab') event.stopPropagation();
        }}
        className={`${widthClass} max-w-[calc(100vw-32px)] rounded-zelk-panel border border-zelk-border-muted bg-zelk-card p-4 shadow-zelk-raised outline-none`}
      >
        <h2 id={titleId} className="text-ws-section font-semibold text-zelk-text-strong">
          {title}
        </h2>
        {description && (
          <p id={descriptionId} className="mt-1 text-ws-body text-zelk-text-secondary">
            {description}
          </p>
        )}
        {body !== undefined && <div className="mt-3">{body}</div>}
        {children && <div className="mt-4 flex justify-end gap-2">{children}</div>}
      </div>
    </div>,
    document.body,
  );
}
