// The drawn parts of the Workstation frame: title bar, side navigation, screen header, toasts
// and the confirmation dialog.
import type { MouseEvent, ReactNode } from 'react';
import { useConnection } from '../../shared/connection';
import { Button, StatusBadge } from '../../shared/ui/primitives';
import { Dialog } from '../../shared/ui/Dialog';
import { WsIcon, type WsIconName } from '../icons';
import type { ScreenKey } from '../shellContext';
import { SCREENS, type ScreenInfo } from '../shellRules';
import type { PendingConfirm, Toast } from './useShellController';

const cx = (...parts: (string | false | null | undefined)[]) => parts.filter(Boolean).join(' ');

export function TitleBar(props: {
  replayActive: boolean;
  chartReplay: boolean;
  activeSymbol: string;
  isMaximized: boolean;
  onDrag(): void;
  onToggleMaximize(): void;
  onMinimize(): void;
  onClose(): void;
}) {
  const onPress = (event: MouseEvent<HTMLDivElement>) => {
    // The left button alone; a press on the buttons at the right never reaches here.
    if (event.button !== 0 || event.buttons !== 1) return;
    if (event.detail === 2) {
      event.preventDefault();
      props.onToggleMaximize();
      return;
    }
    props.onDrag();
  };
  const status = props.replayActive
    ? `${props.activeSymbol}${props.chartReplay ? ' \u00b7 Chart replay' : ' \u00b7 Live replay'}`
    : 'Standby';
  return (
    <header className="flex h-10 w-full shrink-0 items-stretch border-b border-zelk-border-muted bg-zelk-bg">
      <div
        className="flex min-w-0 flex-1 items-center gap-2 pl-3"
        onMouseDown={onPress}
        data-testid="title-drag-area"
      >
        <span
          aria-hidden="true"
          className="inline-flex h-[22px] w-[22px] shrink-0 items-center justify-center rounded-md bg-gradient-to-br from-[#74F0D2] to-[#2BB594]"
        >
          <span className="inline-block h-2.5 w-2.5 rounded-full border-2 border-zelk-bg" />
        </span>
        <span className="text-ws-label font-bold tracking-wide text-zelk-text-strong">VELMORA</span>
        <span className="text-ws-label text-zelk-text-secondary">Workstation</span>
        <span
          data-testid="title-status"
          className={cx('truncate text-ws-meta', props.replayActive ? 'text-zelk-success' : 'text-zelk-text-muted')}
        >
          {status}
        </span>
      </div>
      <div className="no-drag flex items-stretch">
        <button
          type="button"
          id="window-minimize-btn"
          data-testid="window-minimize-btn"
          title="Minimize"
          aria-label="Minimize"
          onClick={props.onMinimize}
          className="inline-flex h-10 w-11 items-center justify-center text-zelk-text-secondary hover:bg-zelk-surface hover:text-zelk-text-primary"
        >
          <WsIcon name="minimize" size={14} />
        </button>
        <button
          type="button"
          id="window-maximize-btn"
          data-testid="window-maximize-btn"
          title={props.isMaximized ? 'Restore' : 'Maximize'}
          aria-label={props.isMaximized ? 'Restore' : 'Maximize'}
          data-maximized={props.isMaximized ? 'true' : 'false'}
          onClick={props.onToggleMaximize}
          className="inline-flex h-10 w-11 items-center justify-center text-zelk-text-secondary hover:bg-zelk-surface hover:text-zelk-text-primary"
        >
          <WsIcon name={props.isMaximized ? 'restore' : 'maximize'} size={14} />
        </button>
        <button
          type="button"
          id="window-close-btn"
          data-testid="window-close-btn"
          title="Close"
          aria-label="Close"
          onClick={props.onClose}
          className="inline-flex h-10 w-11 items-center justify-center text-zelk-text-secondary hover:bg-zelk-sell hover:text-white"
        >
          <WsIcon name="close" size={14} />
        </button>
      </div>
    </header>
  );
}

const NAV_ICONS: Record<ScreenKey, WsIconName> = {
  launchpad: 'nav-launchpad',
  checkpoints: 'nav-checkpoints',
  download: 'nav-download',
  settings: 'nav-settings',
};

function NavButton({ info, current, expanded, onSelect }: { info: ScreenInfo; current: boolean; expanded: boolean; onSelect(): void }) {
  return (
    <button
      type="button"
      id={`nav-btn-${info.key}`}
      data-testid={`nav-btn-${info.key}`}
      aria-current={current ? 'page' : undefined}
      title={expanded ? undefined : info.label}
      aria-label={info.label}
      onClick={onSelect}
      className={cx(
        'relative flex h-9 w-full items-center gap-3 rounded-zelk-control px-3 text-ws-body transition-colors duration-ws-fast ease-ws',
        current ? 'bg-zelk-surface text-zelk-text-strong' : 'text-zelk-text-secondary hover:bg-zelk-surface/60 hover:text-zelk-text-primary',
        !expanded && 'justify-center px-0',
      )}
    >
      {current && <span aria-hidden="true" className="absolute top-1.5 bottom-1.5 left-0 w-[3px] rounded-full bg-zelk-accent" />}
      <WsIcon name={NAV_ICONS[info.key]} className={current ? 'text-zelk-accent' : undefined} />
      {expanded && <span className="truncate">{info.label}</span>}
    </button>
  );
}

export function SideNav(props: { screen: ScreenKey; expanded: boolean; onSelect(key: ScreenKey): void; onToggle(): void }) {
  const { state } = useConnection();
  const groups: ('Workspace' | 'Tools')[] = ['Workspace', 'Tools'];
  const toggleLabel = props.expanded ? 'Collapse sidebar' : 'Expand sidebar';
  return (
    <nav
      aria-label="Screens"
      data-testid="side-nav"
      data-expanded={props.expanded ? 'true' : 'false'}
      style={{ width: props.expanded ? 240 : 64 }}
      className="flex shrink-0 flex-col border-r border-zelk-border-muted bg-zelk-bg transition-[width] duration-ws-base ease-ws motion-reduce:transition-none"
    >
      <div className={cx('flex p-2', props.expanded ? 'justify-end' : 'justify-center')}>
        <button
          type="button"
          id="nav-toggle-btn"
          data-testid="nav-toggle-btn"
          aria-label={toggleLabel}
          title={toggleLabel}
          onClick={props.onToggle}
          className="inline-flex h-8 w-8 items-center justify-center rounded-zelk-control text-zelk-text-secondary hover:bg-zelk-surface hover:text-zelk-text-primary"
        >
          <WsIcon name="sidebar" />
        </button>
      </div>
      <div className="flex flex-1 flex-col gap-3 overflow-y-auto px-2">
        {groups.map((group) => (
          <div key={group} className="flex flex-col gap-1">
            {props.expanded ? (
              <div className="px-3 text-ws-meta font-semibold tracking-wider text-zelk-text-muted uppercase">{group}</div>
            ) : (
              <div className="mx-3 my-1 h-px bg-zelk-border-muted">
                <span className="sr-only">{group}</span>
              </div>
            )}
            {SCREENS.filter((s) => s.group === group).map((info) => (
              <NavButton
                key={info.key}
                info={info}
                current={props.screen === info.key}
                expanded={props.expanded}
                onSelect={() => props.onSelect(info.key)}
              />
            ))}
          </div>
        ))}
      </div>
      <div className="border-t border-zelk-border-muted p-3 text-ws-meta text-zelk-text-muted">
        {props.expanded && <div className="mb-1 font-semibold tracking-wider uppercase">System</div>}
        {props.expanded ? (
          <div className="flex items-center gap-1.5">
            <span>Velmora v1.0.0</span>
            <span className="rounded border border-zelk-border px-1 text-[10px]">RC</span>
          </div>
        ) : (
          <div className="flex flex-col items-center gap-0.5">
            <span>v1.0.0</span>
            <span className="rounded border border-zelk-border px-1 text-[10px]">RC</span>
          </div>
        )}
        <div
          data-testid="connection-state"
          data-state={state}
          title={`Native bridge: ${state}`}
          className={cx('mt-2 flex items-center gap-1.5', !props.expanded && 'justify-center')}
        >
          <span
            aria-hidden="true"
            className={cx(
              'inline-block h-1.5 w-1.5 rounded-full',
              state === 'connected' ? 'bg-zelk-success' : state === 'connecting' ? 'bg-zelk-buy' : 'bg-zelk-sell',
            )}
          />
          {props.expanded && <span className="sr-only">{state}</span>}
        </div>
      </div>
    </nav>
  );
}

export function ScreenHeader(props: { screen: ScreenKey; replayActive: boolean; asideRef(el: HTMLElement | null): void }) {
  const info = SCREENS.find((s) => s.key === props.screen)!;
  return (
    <div className="mb-4 flex items-start justify-between gap-4">
      <div className="min-w-0">
        <h1 className="text-ws-display font-semibold text-zelk-text-strong" data-testid="ws-header-title">
          {info.title}
        </h1>
        <p className="text-ws-body text-zelk-text-secondary">{info.subtitle}</p>
      </div>
      <div className="flex items-center gap-3">
        <div id="ws-header-aside" data-testid="ws-header-aside" ref={props.asideRef} />
        {props.replayActive && (
          <span data-testid="ws-replay-badge" className="uppercase">
            <StatusBadge tone="success" pulse>
              Replay active
            </StatusBadge>
          </span>
        )}
      </div>
    </div>
  );
}

const TOAST_BORDER = { success: 'border-l-zelk-success', error: 'border-l-zelk-sell', info: 'border-l-zelk-buy' } as const;

export function Toasts({ toasts, onDismiss }: { toasts: Toast[]; onDismiss(id: number): void }) {
  return (
    <div className="pointer-events-none fixed right-5 bottom-5 z-[60] flex flex-col items-end gap-2" aria-live="polite">
      {toasts.map((t) => (
        <div
          key={t.id}
          role="status"
          data-testid="toast"
          data-type={t.type}
          className={cx(
            'pointer-events-auto flex max-w-[380px] items-start gap-3 rounded-zelk-control border border-l-4 border-zelk-border-muted bg-zelk-card px-3 py-2 text-ws-body text-zelk-text-primary shadow-zelk-raised',
            TOAST_BORDER[t.type],
          )}
        >
          <span className="min-w-0 flex-1 break-words">{t.msg}</span>
          {t.action && (
            <button
              type="button"
              className="shrink-0 text-ws-label font-semibold text-zelk-accent hover:underline"
              onClick={() => {
                t.action!.run();
                onDismiss(t.id);
              }}
            >
              {t.action.label}
            </button>
          )}
          <button
            type="button"
            aria-label="Dismiss notification"
            className="shrink-0 text-zelk-text-muted hover:text-zelk-text-primary"
            onClick={() => onDismiss(t.id)}
          >
            ✕
          </button>
        </div>
      ))}
    </div>
  );
}

export function ConfirmDialog({ pending, onAnswer }: { pending: PendingConfirm | null; onAnswer(ok: boolean): void }) {
  const danger = pending?.danger === true;
  return (
    <Dialog open={pending !== null} title={pending?.title} description={pending?.message} onClose={() => onAnswer(false)}>
      <Button variant="secondary" data-autofocus={danger ? '' : undefined} onClick={() => onAnswer(false)}>
        {pending?.cancelLabel ?? 'Cancel'}
      </Button>
      <Button
        id="confirm-modal-ok-btn"
        data-testid="confirm-modal-ok-btn"
        variant={danger ? 'dangerQuiet' : 'primary'}
        data-autofocus={danger ? undefined : ''}
        onClick={() => onAnswer(true)}
      >
        {pending?.confirmLabel ?? 'OK'}
      </Button>
    </Dialog>
  );
}

export function ScreenSection({ id, shown, children }: { id: string; shown: boolean; children: ReactNode }) {
  return (
    <section id={id} data-testid={id} hidden={!shown} aria-hidden={!shown}>
      {children}
    </section>
  );
}
