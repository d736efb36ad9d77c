// The floating bar of favourite tools over the chart: a grip that drags it (the position is
// stored on release) and one button per favourite, in favourite order.
import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent, type SyntheticEvent } from 'react';
import type { StorageLike } from '../../../shared/storage';
import { toolName, type ToolId } from '../catalogue';
import {
  clampBar,
  FAVORITES_BAR_DEFAULT,
  FAVORITES_BAR_HEIGHT,
  favoriteButtonTool,
  favoritesBarWidth,
  PREFERENCE_KEYS,
  readBarPosition,
  writeBarPosition,
  type BarPosition,
} from '../preferences';
import { DrawingIcon } from './icons';
import { toolTitle } from './ToolRail';
import './drawings.css';

export interface FavoritesBarProps {
  favorites: readonly ToolId[];
  activeTool: ToolId;
  paneSize: { width: number; height: number };
  storage: StorageLike | null;
  onSelect(tool: ToolId): void;
}

interface Drag {
  pointerId: number;
  startX: number;
  startY: number;
  from: BarPosition;
}

// Presses on the bar are the bar's own; the chart under it must not start a gesture.
const keep = (e: SyntheticEvent) => e.stopPropagation();

export function FavoritesBar({ favorites, activeTool, paneSize, storage, onSelect }: FavoritesBarProps) {
  const shown = favorites.length > 0;
  // Read when the bar is first shown; afterwards the bar's own position rules.
  const stored = useRef<BarPosition | null>(null);
  if (shown && stored.current === null) stored.current = readBarPosition(storage, PREFERENCE_KEYS.favoriteToolsPos) ?? FAVORITES_BAR_DEFAULT;
  const [pos, setPos] = useState<BarPosition | null>(null);
  const [dragging, setDragging] = useState(false);
  const drag = useRef<Drag | null>(null);
  const place = pos ?? stored.current ?? FAVORITES_BAR_DEFAULT;

  const count = favorites.length;
  const { width: paneWidth, height: paneHeight } = paneSize;
  const size = { width: favoritesBarWidth(count), height: FAVORITES_BAR_HEIGHT };
  const at = clampBar(place, size, paneSize);

  // The window listens while the grip is held so a fast drag that leaves the grip keeps going.
  useEffect(() => {
    if (!dragging) return;
    const size = { width: favoritesBarWidth(count), height: FAVORITES_BAR_HEIGHT };
    const pane = { width: paneWidth, height: paneHeight };
    const where = (e: PointerEvent): BarPosition | null => {
      const d = drag.current;
      if (!d || e.pointerId !== d.pointerId) return null;
      return clampBar({ left: d.from.left + e.clientX - d.startX, top: d.from.top + e.clientY - d.startY }, size, pane);
    };
    const move = (e: PointerEvent) => {
      const next = where(e);
      if (next) setPos(next);
    };
    const up = (e: PointerEvent) => {
      const next = where(e);
      if (!next) return;
      drag.current = null;
      setDragging(false);
      setPos(next);
      // Stored on every release, a click without movement included.
      writeBarPosition(storage, PREFERENCE_KEYS.favoriteToolsPos, next);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
    window.addEventListener('pointercancel', up);
    return () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      window.removeEventListener('pointercancel', up);
    };
  }, [dragging, count, paneWidth, paneHeight, storage]);

  if (!shown) return null;

  const onGripDown = (e: ReactPointerEvent) => {
    if (e.button !== 0) return;
    e.preventDefault();
    e.stopPropagation();
    drag.current = { pointerId: e.pointerId, startX: e.clientX, startY: e.clientY, from: at };
    setDragging(true);
  };

  return (
    <div
      className="dr-favorites"
      role="toolbar"
      aria-label="Favorite tools"
      data-testid="favorites-bar"
      data-dragging={dragging ? 'true' : undefined}
      style={{ left: at.left, top: at.top, width: size.width, height: size.height }}
      onPointerDown={keep}
      onMouseDown={keep}
      onTouchStart={keep}
      onClick={keep}
      onDoubleClick={keep}
      onContextMenu={keep}
      onWheel={keep}
    >
      <div
        className="dr-favorites-grip"
        role="button"
        aria-label="Drag to move favorites"
        title="Drag to move favorites"
        data-testid="fav-grip"
        onPointerDown={onGripDown}
      >
        ⠿
      </div>
      {favorites.map((tool) => {
        const title = toolTitle(tool);
        return (
          <button
            key={tool}
            type="button"
            className="dr-favorites-button"
            aria-label={title}
            title={title}
            aria-pressed={tool === activeTool}
            data-testid={`fav-${tool}`}
            data-tool-name={toolName(tool)}
            onClick={() => onSelect(favoriteButtonTool(tool, activeTool))}
          >
            <DrawingIcon name={tool} size={20} />
          </button>
        );
      })}
    </div>
  );
}
