// The vertical drawing tool rail at the chart's left: the cursor, the tool groups (split groups
// show their remembered tool and open a fly-out), "Keep drawing", the measure button, the
// magnet, lock, hide, object tree and remove buttons. It also owns the tools' Alt hotkeys.
import { Fragment, useCallback, useEffect, useRef, useState, type MouseEvent as ReactMouseEvent, type ReactNode } from 'react';
import { RAIL_GROUPS, toolName, toolSpec, type RailGroup, type RailGroupSpec, type ToolId, type ToolKind } from '../catalogue';
import type { MagnetMode } from '../hit';
import { initialGroupMemory, magnetTitle, rememberGroupTool, removeAllLabel, removeDisabled, removeTitle, type GroupMemory } from '../preferences';
import type { ThemeMode } from '../../theme';
import { DrawingIcon, type DrawingIconName } from './icons';
import { ToolFlyout, type FlyoutSection } from './ToolFlyout';
import { useToolHotkeys } from './useToolHotkeys';
import './drawings.css';

export interface ToolRailProps {
  activeTool: ToolId;
  stayInTool: boolean;
  theme: ThemeMode;
  magnetMode: MagnetMode;
  lockAll: boolean;
  hideAll: boolean;
  drawingCount: number;
  measureActive: boolean;
  favorites: readonly ToolId[];
  objectTreeOpen: boolean;
  onSelectTool(tool: ToolId): void;
  onToggleStay(): void;
  // The main magnet button: off, or back to the last mode used (the chart view keeps that mode).
  onMagnetToggle(): void;
  onMagnetSet(mode: MagnetMode): void;
  onToggleLock(): void;
  onToggleHide(): void;
  onRemoveAll(): void;
  onToggleMeasure(): void;
  onToggleFavorite(tool: ToolId): void;
  onToggleObjectTree(): void;
}

// A tool's title: its name, then its hotkey in brackets where it has one.
export function toolTitle(tool: ToolId): string {
  const hotkey = tool === 'select' ? null : toolSpec(tool)?.hotkey;
  return hotkey ? `${toolName(tool)} (${hotkey})` : toolName(tool);
}

type Open = { kind: 'group'; group: RailGroup } | { kind: 'magnet' } | { kind: 'remove' };

const sameOpen = (a: Open | null, b: Open) => a !== null && a.kind === b.kind && (a.kind !== 'group' || (b.kind === 'group' && a.group === b.group));

export function ToolRail(props: ToolRailProps) {
  const { activeTool, favorites } = props;
  const [memory, setMemory] = useState<GroupMemory>(initialGroupMemory);
  const [open, setOpen] = useState<Open | null>(null);
  const anchors = useRef(new Map<string, HTMLElement | null>());

  // The remembered tool follows the active tool, whoever set it (hotkey, favourites, rail).
  useEffect(() => {
    setMemory((m) => rememberGroupTool(m, activeTool));
  }, [activeTool]);

  const select = useCallback(
    (tool: ToolId) => {
      setMemory((m) => rememberGroupTool(m, tool));
      props.onSelectTool(tool);
    },
    // The callback of the latest render is the one to call.
    [props],
  );
  useToolHotkeys(select);

  const close = useCallback(() => setOpen(null), []);
  const toggleOpen = (which: Open) => setOpen((cur) => (sameOpen(cur, which) ? null : which));
  const favorite = (tool: ToolId) => (e: ReactMouseEvent) => {
    e.preventDefault();
    props.onToggleFavorite(tool);
  };
  const anchorRef = (key: string) => (el: HTMLElement | null) => {
    anchors.current.set(key, el);
  };

  const toolButton = (tool: ToolId, testId: string, extra: { group?: RailGroupSpec } = {}) => {
    const title = toolTitle(tool);
    return (
      <button
        type="button"
        className="dr-rail-button"
        aria-label={title}
        title={title}
        aria-pressed={tool === activeTool || (extra.group !== undefined && groupHoldsActive(extra.group, activeTool))}
        data-testid={testId}
        data-tool={tool}
        onClick={() => {
          setOpen(null);
          select(tool);
        }}
        onContextMenu={favorite(tool)}
      >
        <DrawingIcon name={tool} />
      </button>
    );
  };

  const groupRow = (g: RailGroupSpec) => {
    if (g.group === 'cursor') {
      return <div className="dr-rail-row">{toolButton('select', 'tool-select')}</div>;
    }
    if (g.group === 'keep') {
      return (
        <div className="dr-rail-row">
          <ToggleButton
            icon="keep"
            title="Keep drawing"
            testId="rail-keep"
            pressed={props.stayInTool}
            onClick={props.onToggleStay}
          />
        </div>
      );
    }
    const group = g.group;
    if (!g.split) {
      const tool = g.defaultTool as ToolKind;
      return <div className="dr-rail-row">{toolButton(tool, `tool-${tool}`)}</div>;
    }
    const shown = memory[group] ?? (g.defaultTool as ToolKind);
    const which: Open = { kind: 'group', group };
    const isOpen = sameOpen(open, which);
    return (
      <div className="dr-rail-row dr-rail-split" data-open={isOpen ? 'true' : undefined} ref={anchorRef(group)}>
        {toolButton(shown, `rail-${group}`, { group: g })}
        <SplitArrow label={g.aria ?? group} testId={`rail-${group}-more`} open={isOpen} onClick={() => toggleOpen(which)} />
        {isOpen && (
          <ToolFlyout
            label={g.aria ?? group}
            testId={`flyout-${group}`}
            anchor={anchors.current.get(group) ?? null}
            sections={groupSections(g, activeTool, favorites)}
            onChoose={(id) => {
              setOpen(null);
              select(id as ToolKind);
            }}
            onToggleStar={(id) => props.onToggleFavorite(id as ToolKind)}
            onClose={close}
          />
        )}
      </div>
    );
  };

  const magnetOpen = sameOpen(open, { kind: 'magnet' });
  const removeOpen = sameOpen(open, { kind: 'remove' });
  const removeOff = removeDisabled(props.drawingCount, props.lockAll);
  const removeLabel = removeTitle(props.drawingCount);

  return (
    <div className="dr-rail" role="toolbar" aria-orientation="vertical" aria-label="Drawing tools" data-testid="tool-rail" data-chart-theme={props.theme}>
      {RAIL_GROUPS.map((g, i) => (
        <Fragment key={g.group}>
          {groupRow(g)}
          {i === 0 && <Divider />}
        </Fragment>
      ))}
      <Divider />
      <div className="dr-rail-row">
        <ToggleButton icon="measure" title="Measure" testId="rail-measure" pressed={props.measureActive} onClick={props.onToggleMeasure} />
      </div>
      <Divider />
      <div className="dr-rail-row dr-rail-split" data-open={magnetOpen ? 'true' : undefined} ref={anchorRef('magnet')}>
        <ToggleButton
          icon="magnet"
          title={magnetTitle(props.magnetMode)}
          testId="rail-magnet"
          pressed={props.magnetMode !== 'off'}
          onClick={props.onMagnetToggle}
          data={{ 'data-mode': props.magnetMode }}
        >
          {props.magnetMode === 'strong' && <span className="dr-rail-badge" aria-hidden="true">S</span>}
        </ToggleButton>
        <SplitArrow label="Magnet tools" testId="rail-magnet-more" open={magnetOpen} onClick={() => toggleOpen({ kind: 'magnet' })} />
        {magnetOpen && (
          <ToolFlyout
            label="Magnet tools"
            testId="flyout-magnet"
            anchor={anchors.current.get('magnet') ?? null}
            sections={[
              {
                items: (['weak', 'strong'] as const).map((mode) => ({
                  id: mode,
                  label: magnetTitle(mode),
                  icon: 'magnet' as const,
                  selected: props.magnetMode === mode,
                  testId: `magnet-${mode}`,
                })),
              },
            ]}
            onChoose={(id) => {
              setOpen(null);
              props.onMagnetSet(id as MagnetMode);
            }}
            onClose={close}
          />
        )}
      </div>
      <div className="dr-rail-row">
        <ToggleButton
          icon={props.lockAll ? 'lock' : 'unlock'}
          title={props.lockAll ? 'Unlock drawings' : 'Lock drawings'}
          testId="rail-lock"
          pressed={props.lockAll}
          onClick={props.onToggleLock}
        />
      </div>
      <div className="dr-rail-row">
        <ToggleButton
          icon={props.hideAll ? 'hide' : 'show'}
          title={props.hideAll ? 'Show all drawings' : 'Hide all drawings'}
          testId="rail-hide"
          pressed={props.hideAll}
          onClick={props.onToggleHide}
        />
      </div>
      <div className="dr-rail-row">
        <ToggleButton icon="tree" title="Object tree" testId="rail-tree" pressed={props.objectTreeOpen} onClick={props.onToggleObjectTree} />
      </div>
      <div className="dr-rail-row dr-rail-split" data-open={removeOpen ? 'true' : undefined} ref={anchorRef('remove')}>
        <button
          type="button"
          className="dr-rail-button"
          aria-label={removeLabel}
          title={removeLabel}
          data-testid="rail-remove"
          disabled={removeOff}
          onClick={() => {
            setOpen(null);
            props.onRemoveAll();
          }}
        >
          <DrawingIcon name="remove" />
        </button>
        <SplitArrow
          label={`${removeLabel} options`}
          testId="rail-remove-more"
          open={removeOpen}
          disabled={removeOff}
          onClick={() => toggleOpen({ kind: 'remove' })}
        />
        {removeOpen && !removeOff && (
          <ToolFlyout
            label={removeLabel}
            testId="flyout-remove"
            anchor={anchors.current.get('remove') ?? null}
            sections={[{ items: [{ id: 'all', label: removeAllLabel(props.drawingCount), icon: 'remove', testId: 'remove-all' }] }]}
            onChoose={() => {
              setOpen(null);
              props.onRemoveAll();
            }}
            onClose={close}
          />
        )}
      </div>
    </div>
  );
}

function groupHoldsActive(g: RailGroupSpec, active: ToolId): boolean {
  if (!g.sections) return g.defaultTool === active;
  return g.sections.some((s) => s.tools.includes(active as ToolKind));
}

function groupSections(g: RailGroupSpec, active: ToolId, favorites: readonly ToolId[]): FlyoutSection[] {
  return (g.sections ?? []).map((s) => ({
    title: s.title,
    items: s.tools.map((tool) => ({
      id: tool,
      label: toolName(tool),
      title: toolTitle(tool),
      hint: toolSpec(tool)?.hotkey ?? undefined,
      icon: tool,
      selected: tool === active,
      testId: `tool-${tool}`,
      star: { on: favorites.includes(tool), testId: `star-${tool}` },
    })),
  }));
}

function Divider() {
  return <div className="dr-rail-divider" role="separator" aria-orientation="horizontal" />;
}

interface ToggleButtonProps {
  icon: DrawingIconName;
  title: string;
  testId: string;
  pressed: boolean;
  onClick(): void;
  data?: Record<string, string>;
  children?: ReactNode;
}

function ToggleButton({ icon, title, testId, pressed, onClick, data, children }: ToggleButtonProps) {
  return (
    <button
      type="button"
      className="dr-rail-button dr-rail-toggle"
      aria-label={title}
      title={title}
      aria-pressed={pressed}
      data-testid={testId}
      onClick={onClick}
      {...data}
    >
      <DrawingIcon name={icon} />
      {children}
    </button>
  );
}

function SplitArrow({ label, testId, open, disabled, onClick }: { label: string; testId: string; open: boolean; disabled?: boolean; onClick(): void }) {
  return (
    <button
      type="button"
      className="dr-rail-arrow"
      aria-label={label}
      title={label}
      aria-haspopup="menu"
      aria-expanded={open}
      data-testid={testId}
      disabled={disabled}
      onClick={onClick}
    >
      <svg width={6} height={6} viewBox="0 0 6 6" aria-hidden="true" focusable="false">
        <path d="M1 1.5 3 4.5 5 1.5" fill="none" stroke="currentColor" strokeWidth={1.2} />
      </svg>
    </button>
  );
}
