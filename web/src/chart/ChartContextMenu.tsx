import { useEffect, useRef } from 'react';

export interface MenuPlace {
  x: number;
  y: number;
  price: number | null;
  precision: number;
}

// The chart pane's right-click menu. The drawing entries stay disabled until that layer exists;
// "Remove indicators" is there only while there are indicators to remove.
export function ChartContextMenu({
  place,
  onReset,
  onRemoveIndicators,
  onClose,
}: {
  place: MenuPlace;
  onReset(): void;
  onRemoveIndicators: (() => void) | null;
  onClose(): void;
}) {
  const menu = useRef<HTMLDivElement>(null);
  const before = useRef<Element | null>(typeof document !== 'undefined' ? document.activeElement : null);

  useEffect(() => {
    menu.current?.querySelector<HTMLElement>('button:not([disabled])')?.focus();
    const close = () => onClose();
    const key = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      onClose();
      if (before.current instanceof HTMLElement) before.current.focus();
    };
    const press = (e: PointerEvent) => {
      if (!menu.current?.contains(e.target as Node)) onClose();
    };
    window.addEventListener('keydown', key);
    window.addEventListener('pointerdown', press, true);
    window.addEventListener('wheel', close, true);
    window.addEventListener('scroll', close, true);
    window.addEventListener('blur', close);
    window.addEventListener('resize', close);
    return () => {
      window.removeEventListener('keydown', key);
      window.removeEventListener('pointerdown', press, true);
      window.removeEventListener('wheel', close, true);
      window.removeEventListener('scroll', close, true);
      window.removeEventListener('blur', close);
      window.removeEventListener('resize', close);
    };
  }, [onClose]);

  const priceText = place.price === null ? null : place.price.toFixed(place.precision);
  const item = (label: string, run: (() => void) | null, shortcut?: string) => (
    <button
      type="button"
      role="menuitem"
      className="chart-context-item"
      disabled={!run}
      onClick={() => {
        onClose();
        run?.();
      }}
    >
      <span className="chart-context-icon" />
      <span className="chart-context-label">{label}</span>
      {shortcut && <span className="chart-context-shortcut">{shortcut}</span>}
    </button>
  );
  const left = Math.max(0, Math.min(place.x, window.innerWidth - 184));
  const top = Math.max(0, Math.min(place.y, window.innerHeight - 220));

  return (
    <div ref={menu} role="menu" aria-label="Chart menu" className="chart-context-menu" style={{ left, top }}>
      {item('Reset chart view', onReset, 'Alt + R')}
      <div className="chart-context-separator" />
      {item(
        priceText === null ? 'Copy price' : `Copy price ${priceText}`,
        priceText === null ? null : () => void navigator.clipboard?.writeText(priceText).catch(() => {}),
      )}
      <div className="chart-context-separator" />
      {item('Object tree', null)}
      <div className="chart-context-separator" />
      {item('Remove drawings', null)}
      {item('Remove indicators', onRemoveIndicators)}
    </div>
  );
}
