// The pop-out list of a rail button: tools under section headers (with favourite stars), the
// magnet modes, or the remove entry. It sits beside its button, stays inside the window and
// closes on Escape, a press outside it or a window resize.
import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import { DrawingIcon, type DrawingIconName } from './icons';
import './drawings.css';

export const FLYOUT_ROW_HEIGHT = 40;
export const FLYOUT_HEADER_HEIGHT = 26;
const FLYOUT_PADDING = 4;
const FLYOUT_WIDTH = 220;
// Room kept between the fly-out and the window's edges.
const EDGE = 4;

export interface FlyoutItem {
  id: string;
  label: string;
  // The button's title and accessible name when it says more than the label (a hotkey).
  title?: string;
  icon?: DrawingIconName;
  hint?: string;
  selected?: boolean;
  testId: string;
  // A star that adds the item to the favourites or removes it.
  star?: { on: boolean; testId: string };
}

export interface FlyoutSection {
  title?: string;
  items: FlyoutItem[];
}

export interface ToolFlyoutProps {
  label: string;
  testId: string;
  anchor: HTMLElement | null;
  sections: FlyoutSection[];
  onChoose(id: string): void;
  onToggleStar?(id: string): void;
  onClose(): void;
}

// Where the fly-out goes: right of the button, its top level with the button's, shifted up to
// stay inside the window and scrolled when taller than the window.
export function flyoutPlacement(
  anchor: { right: number; top: number } | null,
  height: number,
  windowSize: { width: number; height: number },
): { left: number; top: number; maxHeight: number } {
  const maxHeight = Math.max(0, windowSize.height - 2 * EDGE);
  const shown = Math.min(height, maxHeight);
  const left = anchor ? Math.max(EDGE, Math.min(anchor.right + 4, windowSize.width - FLYOUT_WIDTH - EDGE)) : EDGE;
  const wanted = anchor ? anchor.top : EDGE;
  const top = Math.max(EDGE, Math.min(wanted, windowSize.height - shown - EDGE));
  return { left, top, maxHeight };
}

export function flyoutHeight(sections: readonly FlyoutSection[]): number {
  let h = 2 * FLYOUT_PADDING;
  for (const s of sections) h += (s.title ? FLYOUT_HEADER_HEIGHT : 0) + s.items.length * FLYOUT_ROW_HEIGHT;
  return h;
}

export function ToolFlyout({ label, testId, anchor, sections, onChoose, onToggleStar, onClose }: ToolFlyoutProps) {
  const box = useRef<HTMLDivElement>(null);
  const rows = useRef<(HTMLButtonElement | null)[]>([]);
  const items = sections.flatMap((s) => s.items);
  const [windowSize] = useState(() => ({ width: window.innerWidth, height: window.innerHeight }));
  const rect = anchor?.getBoundingClientRect() ?? null;
  const place = flyoutPlacement(rect, flyoutHeight(sections), windowSize);

  useEffect(() => {
    // Heard first and kept to itself: one Escape closes the fly-out and does not also cancel the
    // drawing tool or placement under it.
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopImmediatePropagation();
        onClose();
      }
    };
    // The button that opened the fly-out toggles it itself; a press there is not "outside".
    const press = (e: Event) => {
      const target = e.target as Node | null;
      if (target && (box.current?.contains(target) || anchor?.contains(target))) return;
      onClose();
    };
    window.addEventListener('keydown', key, true);
    window.addEventListener('pointerdown', press, true);
    window.addEventListener('resize', onClose);
    return () => {
      window.removeEventListener('keydown', key, true);
      window.removeEventListener('pointerdown', press, true);
      window.removeEventListener('resize', onClose);
    };
  }, [anchor, onClose]);

  // The selected row (else the first) takes the focus so the arrow keys work at once.
  useLayoutEffect(() => {
    const start = Math.max(
      0,
      items.findIndex((i) => i.selected),
    );
    rows.current[start]?.focus();
    // Only when the fly-out opens.
  }, []);

  const onKeyDown = (e: ReactKeyboardEvent) => {
    const at = rows.current.findIndex((r) => r === document.activeElement);
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const step = e.key === 'ArrowDown' ? 1 : -1;
      const next = at < 0 ? 0 : (at + step + items.length) % items.length;
      rows.current[next]?.focus();
    } else if (e.key === 'Enter' && at >= 0) {
      e.preventDefault();
      onChoose(items[at].id);
    }
  };

  let index = 0;
  return (
    <div
      ref={box}
      role="menu"
      aria-label={label}
      data-testid={testId}
      className="dr-flyout"
      style={{ left: place.left, top: place.top, maxHeight: place.maxHeight, width: FLYOUT_WIDTH }}
      onKeyDown={onKeyDown}
    >
      {sections.map((section, si) => (
        <div key={section.title ?? si} role="group" aria-label={section.title}>
          {section.title && <div className="dr-flyout-header">{section.title}</div>}
          {section.items.map((item) => {
            const at = index++;
            return (
              <div key={item.id} className="dr-flyout-row" data-selected={item.selected ? 'true' : undefined}>
                <button
                  ref={(el) => {
                    rows.current[at] = el;
                  }}
                  type="button"
                  role="menuitem"
                  className="dr-flyout-choice"
                  aria-label={item.title ?? item.label}
                  aria-current={item.selected ? 'true' : undefined}
                  title={item.title ?? item.label}
                  data-testid={item.testId}
                  onClick={() => onChoose(item.id)}
                  onContextMenu={(e) => {
                    if (!item.star || !onToggleStar) return;
                    e.preventDefault();
                    onToggleStar(item.id);
                  }}
                >
                  {item.icon && <DrawingIcon name={item.icon} />}
                  <span className="dr-flyout-label">{item.label}</span>
                  {item.hint && <span className="dr-flyout-hint">{item.hint}</span>}
                </button>
                {item.star && onToggleStar && (
                  <StarButton name={item.label} on={item.star.on} testId={item.star.testId} onToggle={() => onToggleStar(item.id)} />
                )}
              </div>
            );
          })}
        </div>
      ))}
    </div>
  );
}

function StarButton({ name, on, testId, onToggle }: { name: string; on: boolean; testId: string; onToggle(): void }) {
  const title = on ? `Remove ${name} from favorites` : `Add ${name} to favorites`;
  return (
    <button
      type="button"
      className="dr-flyout-star"
      aria-label={title}
      title={title}
      aria-pressed={on}
      data-testid={testId}
      tabIndex={-1}
      onClick={onToggle}
    >
      <DrawingIcon name={on ? 'star-filled' : 'star'} size={18} />
    </button>
  );
}
