// The object tree panel: every drawing of the chart, front-most first, with its visual order,
// visibility, lock, settings and delete buttons. A click on a row selects that drawing.
import type { MouseEvent as ReactMouseEvent, ReactNode } from 'react';
import { displayName } from '../catalogue';
import type { Drawing } from '../document';
import { visibleAt } from '../visibility';
import { DrawingIcon } from './icons';
import './drawings.css';

export type ZMove = 'up' | 'down' | 'front' | 'back';

export interface ObjectTreeProps {
  drawings: readonly Drawing[];
  selectedIds: readonly string[];
  // The chart's resolution text ("15", "1D"); null when unknown.
  resolution: string | null;
  lockAll: boolean;
  onSelect(id: string): void;
  onMove(id: string, move: ZMove): void;
  onToggleHidden(id: string): void;
  onToggleLocked(id: string): void;
  onSettings(id: string): void;
  onDelete(id: string): void;
  onClose(): void;
}

// The drawings the tree lists: the user's drawings (not the trade overlays, not stubs), highest
// z first.
export function treeRows(drawings: readonly Drawing[]): Drawing[] {
  return drawings.filter((d) => (d.layer ?? 'drawings') === 'drawings' && d.kind !== 'stub').sort((a, b) => b.z - a.z);
}

export function ObjectTree(props: ObjectTreeProps) {
  const rows = treeRows(props.drawings);
  const selected = new Set(props.selectedIds);
  return (
    <section className="dr-tree" role="dialog" aria-label="Object tree" data-testid="object-tree" onPointerDown={(e) => e.stopPropagation()}>
      <header className="dr-tree-head">
        <span className="dr-tree-title">Object tree</span>
        <button type="button" className="dr-tree-close" aria-label="Close" title="Close" data-testid="tree-close" onClick={props.onClose}>
          ×
        </button>
      </header>
      {rows.length === 0 ? (
        <div className="dr-tree-empty" data-testid="tree-empty">
          No drawings
        </div>
      ) : (
        <ul className="dr-tree-list" aria-label="Drawings">
          {rows.map((d, i) => (
            <TreeRow
              key={d.id}
              drawing={d}
              first={i === 0}
              last={i === rows.length - 1}
              selected={selected.has(d.id)}
              offInterval={!visibleAt(d.visibility, props.resolution)}
              {...props}
            />
          ))}
        </ul>
      )}
    </section>
  );
}

interface RowProps extends ObjectTreeProps {
  drawing: Drawing;
  first: boolean;
  last: boolean;
  selected: boolean;
  offInterval: boolean;
}

function TreeRow({ drawing: d, first, last, selected, offInterval, lockAll, ...cb }: RowProps) {
  const id = d.id;
  const name = displayName(d);
  return (
    <li
      className="dr-tree-row"
      data-testid={`tree-row-${id}`}
      data-selected={selected ? 'true' : undefined}
      aria-current={selected ? 'true' : undefined}
      onClick={() => cb.onSelect(id)}
    >
      <span className="dr-tree-icon">
        <DrawingIcon name={d.kind === 'stub' ? 'trendline' : d.kind} size={18} />
      </span>
      <span className="dr-tree-name" title={name}>
        {name}
      </span>
      {offInterval && (
        <span className="dr-tree-badge" data-testid={`tree-badge-${id}`}>
          Off interval
        </span>
      )}
      <span className="dr-tree-actions">
        <RowButton label="Bring forward" testId={`tree-up-${id}`} disabled={first} onClick={() => cb.onMove(id, 'up')}>
          ↑
        </RowButton>
        <RowButton label="Bring to front" testId={`tree-front-${id}`} disabled={first} onClick={() => cb.onMove(id, 'front')}>
          Front
        </RowButton>
        <RowButton label="Send backward" testId={`tree-down-${id}`} disabled={last} onClick={() => cb.onMove(id, 'down')}>
          ↓
        </RowButton>
        <RowButton label="Send to back" testId={`tree-back-${id}`} disabled={last} onClick={() => cb.onMove(id, 'back')}>
          Back
        </RowButton>
        <RowButton
          label={d.hidden ? 'Show drawing' : 'Hide drawing'}
          title={d.hidden ? 'Show' : 'Hide'}
          testId={`tree-visible-${id}`}
          onClick={() => cb.onToggleHidden(id)}
        >
          <DrawingIcon name={d.hidden ? 'hide' : 'show'} size={18} />
        </RowButton>
        <RowButton
          label={d.locked ? 'Unlock drawing' : 'Lock drawing'}
          title={d.locked ? 'Unlock' : 'Lock'}
          testId={`tree-lock-${id}`}
          disabled={lockAll}
          onClick={() => cb.onToggleLocked(id)}
        >
          <DrawingIcon name={d.locked ? 'lock' : 'unlock'} size={18} />
        </RowButton>
        <RowButton label="Drawing settings" title="Settings" testId={`tree-settings-${id}`} onClick={() => cb.onSettings(id)}>
          Set
        </RowButton>
        <RowButton
          label="Delete drawing"
          title="Delete"
          testId={`tree-delete-${id}`}
          disabled={lockAll || d.locked === true}
          onClick={() => cb.onDelete(id)}
        >
          Del
        </RowButton>
      </span>
    </li>
  );
}

interface RowButtonProps {
  label: string;
  title?: string;
  testId: string;
  disabled?: boolean;
  onClick(): void;
  children: ReactNode;
}

// A row's buttons act on their drawing only; the click must not also select the row.
function RowButton({ label, title, testId, disabled, onClick, children }: RowButtonProps) {
  return (
    <button
      type="button"
      className="dr-tree-button"
      aria-label={label}
      title={title ?? label}
      data-testid={testId}
      disabled={disabled}
      onClick={(e: ReactMouseEvent) => {
        e.stopPropagation();
        onClick();
      }}
    >
      {children}
    </button>
  );
}
