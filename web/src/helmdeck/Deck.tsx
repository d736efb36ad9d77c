// The Helmdeck deck: the 950-pixel bar with the replay clock, the transport, the order ticket
// and the account status, with the session ribbon and drawer opening below it (or above it when
// the window grows up). Every control becomes an engine intent or a terminal command.
import { type KeyboardEvent as ReactKeyboardEvent, type MouseEvent, type ReactNode, useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { SimCommand, type Commands } from '../shared/commands';
import type { DeckActions, useDeckActionsWith } from '../shared/deck';
import { Actions, challenge_locks, overlay_active } from '../shared/intents';
import { refusal_message, staging_status_message } from '../shared/messages';
import { SessionDrawer } from '../shared/ribbon/SessionDrawer';
import { SessionRibbon } from '../shared/ribbon/SessionRibbon';
import { StagingOverlay } from '../shared/ribbon/StagingOverlay';
import { verdict_view } from '../shared/ribbon/staging';
import { VerdictBanner } from '../shared/ribbon/VerdictBanner';
import { cx, sendQuietly, usePieceStore, useSessionEnv, useSim } from '../shared/ribbon/context';
import {
  type TimeHorizon,
  challenge_status_line,
  clock_text,
  imminent_news,
  next_pnl_view,
  open_sessions_at,
  pnl_percent_text,
  pnl_view,
  relative_time,
  session_date_label,
  SESSION_LABEL_CHOICES,
  session_label_at,
  signed_money,
  split_price,
} from '../shared/ribbon/views';
import { STORAGE_KEYS, type StorageLike, flagText, parseFlag, parsePnlMode, readKey, writeKey } from '../shared/storage';
import type { ChartCalendarEvent } from '../shared/types';
import { Dialog, topmostDialog } from '../shared/ui/Dialog';
import { Icon } from '../shared/ui/Icon';
import { Button } from '../shared/ui/primitives';
import { type ControllerNative, MISSING_COMMAND } from './native';
import {
  DECK,
  SIZE_STEP,
  committed_size,
  inner_zoom,
  positions_text,
  reported_height,
  shield_zoom,
  shortcut_effect,
  size_text_ok,
  spread_text,
  zoom_warning,
  zoom_warning_due,
} from './rules';

export interface DeckHost {
  native: ControllerNative;
  commands: Pick<Commands, 'getIpcStatus' | 'getSessionCalendar'>;
  getActiveSessionSymbol: () => Promise<unknown>;
  onCalendarUpdate: (handler: (events: ChartCalendarEvent[]) => void) => Promise<() => Promise<void>>;
  storage: StorageLike | null;
  log?: Pick<Console, 'warn'>;
}

type Controls = ReturnType<typeof useDeckActionsWith>;

const NOT_DRAGGABLE = 'button, input, select, textarea, [data-position-row], [data-no-drag]';

export function Deck({ host, actions }: { host: DeckHost; actions: Controls }) {
  const env = useSessionEnv();
  const store = usePieceStore();
  const log = host.log ?? console;
  const [ipcConnected, setIpcConnected] = useState(false);
  const [shield, setShield] = useState(1);
  const [endOpen, setEndOpen] = useState(false);
  const [checkpointName, setCheckpointName] = useState('');
  const [timeHorizon, setTimeHorizon] = useState<TimeHorizon>('WEEK');
  const outer = useRef<HTMLDivElement>(null);
  const lastHeight = useRef<number | null>(null);
  const warned = useRef(false);

  const growDir = useSim((s) => s.deckGrowDir);
  const ribbonOpen = useSim((s) => s.isRibbonOpen);
  const panelOpen = useSim((s) => s.isPanelOpen);
  const st = useCallback(() => store.getState(), [store]);

  // ---- feeds ----
  useEffect(() => {
    const s = st();
    const storage = host.storage;
    s.setNewsVisible(parseFlag(readKey(storage, STORAGE_KEYS.news), s.isNewsVisible));
    s.setAutoPauseOnStep(parseFlag(readKey(storage, STORAGE_KEYS.autopause), s.isAutoPauseOnStep));
    s.setPnlMode(parsePnlMode(readKey(storage, STORAGE_KEYS.pnlMode), s.pnlMode));
    s.setDealHistoryVisible(parseFlag(readKey(storage, STORAGE_KEYS.dealHistory), s.isDealHistoryVisible));

    host.getActiveSessionSymbol().then(
      (symbol) => {
        if (typeof symbol === 'string' && symbol.trim() !== '') st().setActiveSymbol(symbol);
      },
      () => {},
    );

    let live = true;
    const pollIpc = () =>
      host.commands.getIpcStatus().then(
        (on) => live && setIpcConnected(on === true),
        () => live && setIpcConnected(false),
      );
    void pollIpc();
    const ipcTimer = window.setInterval(pollIpc, 1000);

    const unlisten: Promise<() => Promise<void>>[] = [];
    unlisten.push(
      host.onCalendarUpdate((events) => {
        if (Array.isArray(events)) st().setCalendarEvents(events);
      }),
    );
    const pollCalendar = () =>
      host.commands.getSessionCalendar().then(
        (events) => {
          if (live && Array.isArray(events) && events.length > 0) st().setCalendarEvents(events);
        },
        () => {},
      );
    void pollCalendar();
    const calendarTimer = window.setInterval(pollCalendar, 5000);

    let growEvent = false;
    unlisten.push(
      host.native.onGrowDir((dir) => {
        growEvent = true;
        st().setDeckGrowDir(dir);
      }),
    );
    host.native.getControllerGrowDir().then(
      (dir) => {
        if (live && !growEvent && dir !== MISSING_COMMAND) st().setDeckGrowDir(dir);
      },
      () => {},
    );

    const noMenu = (e: Event) => e.preventDefault();
    window.addEventListener('contextmenu', noMenu);
    return () => {
      live = false;
      window.clearInterval(ipcTimer);
      window.clearInterval(calendarTimer);
      window.removeEventListener('contextmenu', noMenu);
      for (const u of unlisten) void u.then((stop) => stop()).catch(() => {});
    };
  }, [host, st]);

  // ---- zoom shield and size reporting ----
  useLayoutEffect(() => {
    const element = outer.current;
    if (!element) return undefined;
    let frame = 0;
    const measure = () => {
      frame = 0;
      const z = shield_zoom(document.documentElement.clientWidth);
      setShield(z);
      if (!warned.current && zoom_warning_due(z)) {
        warned.current = true;
        log.warn(zoom_warning(z));
      }
      const height = reported_height(element.getBoundingClientRect().height, z);
      if (height > 0 && height !== lastHeight.current) {
        lastHeight.current = height;
        host.native.setControllerSize(DECK.width, height).then(
          (dir) => {
            if (dir !== MISSING_COMMAND) st().setDeckGrowDir(dir);
          },
          (error: unknown) => {
            lastHeight.current = null;
            log.warn('[Helmdeck] setControllerSize failed:', error);
          },
        );
      }
    };
    // One measurement per animation frame, however many notifications arrive.
    const schedule = () => {
      if (frame === 0) frame = window.requestAnimationFrame(measure);
    };
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(schedule);
    observer?.observe(element);
    window.addEventListener('resize', schedule);
    schedule();
    return () => {
      observer?.disconnect();
      window.removeEventListener('resize', schedule);
      if (frame !== 0) window.cancelAnimationFrame(frame);
    };
  }, [host, log, st]);

  // ---- keyboard ----
  // The control set changes identity with every render; the listener reads the latest one.
  const latest = useRef(actions);
  latest.current = actions;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const actions = latest.current;
      if (event.repeat || topmostDialog() !== null) return;
      const target = event.target as HTMLElement | null;
      if (target && (target.tagName === 'INPUT' || target.tagName === 'TEXTAREA' || target.isContentEditable)) return;
      const s = st();
      const effect = shortcut_effect(event.key, event.code, {
        staged: s.stagedRiskOrder !== null,
        pointer: s.activePointerTicket !== null,
        overlayActive: overlay_active(s.stagedRiskOrder, s.protectionProjections, s.activePointerTicket),
        locks: challenge_locks(s.challenge),
      });
      if (effect === null) return;
      event.preventDefault();
      const staged = s.stagedRiskOrder;
      switch (effect) {
        case 'cancelStaging':
          if (staged) void actions.dispatch(Actions.cancelStaging(staged.targetTicket));
          break;
        case 'cancelPointer':
          void actions.handleCancelModify();
          void env.updateDragCandidate(null).catch(() => {});
          break;
        case 'hide':
          s.clearCommandNotice();
          void host.native.hide().catch(() => {});
          break;
        case 'confirmStaged':
          if (staged) void actions.dispatch(Actions.confirmStagedOrder(staged.targetTicket));
          break;
        case 'confirmPointer':
          void actions.handleConfirmModify();
          break;
        case 'playToggle':
          void actions.handlePlayToggle();
          break;
        case 'stepForward':
          void actions.handleStepForward();
          break;
        case 'stepBackward':
          void actions.handleStepBackward();
          break;
        default:
          break;
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [env, host, st]);

  // ---- drawer handlers ----
  const locks = () => challenge_locks(st().challenge);
  const handlers = {
    onRowAction: (kind: 'BREAKEVEN' | 'CLOSE', ticket: number) => {
      if (!(ticket > 0)) return;
      void actions.dispatch(kind === 'BREAKEVEN' ? Actions.setPositionBreakEven(ticket) : Actions.closePositionFull(ticket));
    },
    onArmBoth: (ticket: number) => {
      if (locks().orders || !st().positions.some((p) => p.ticket === ticket)) return;
      void actions.dispatchAfterPause(Actions.seedModificationLeg(ticket, true)).then(() => actions.dispatch(Actions.seedModificationLeg(ticket, false)));
    },
    onArmPending: (ticket: number) => {
      if (locks().orders || st().stagedRiskOrder) return;
      void actions.dispatchAfterPause(Actions.armPendingOrderModification(ticket));
    },
    onPartialClose: (ticket: number, percent: number) => {
      if (Number.isFinite(percent) && percent > 0 && percent < 100) void actions.dispatch(Actions.closePositionPartialByPercent(ticket, percent));
    },
    onCancelPending: (ticket: number) => {
      if (ticket > 0) void actions.dispatch(Actions.cancelPendingOrder(ticket));
    },
    onBulkClose: (mode: 1 | 2) => void actions.dispatch(Actions.closeBulkPositions(mode)),
    onPnlMode: (mode: 'CASH' | 'PIPS') => {
      st().setPnlMode(mode);
      writeKey(host.storage, STORAGE_KEYS.pnlMode, mode);
    },
    onNewsToggle: () => {
      const on = !st().isNewsVisible;
      st().setNewsVisible(on);
      sendQuietly(env, SimCommand.TOGGLE_NEWS, { param1: on ? 1 : 0 });
      writeKey(host.storage, STORAGE_KEYS.news, flagText(on));
    },
    onDealHistoryToggle: () => {
      const on = !st().isDealHistoryVisible;
      st().setDealHistoryVisible(on);
      sendQuietly(env, SimCommand.TOGGLE_DEAL_HISTORY, { param1: on ? 1 : 0 });
      writeKey(host.storage, STORAGE_KEYS.dealHistory, flagText(on));
    },
    onAutoPauseToggle: () => {
      const on = !st().isAutoPauseOnStep;
      st().setAutoPauseOnStep(on);
      writeKey(host.storage, STORAGE_KEYS.autopause, flagText(on));
    },
    onSaveCheckpoint: () => {
      const name = checkpointName.trim();
      void actions.dispatch(Actions.saveCheckpoint(name === '' ? 'auto_checkpoint' : name));
    },
    onEndSession: () => setEndOpen(true),
  };

  const endSession = async () => {
    setEndOpen(false);
    await actions.dispatch(Actions.concludeSession());
    st().resetSession();
    await host.native.hide().catch(() => {});
  };

  const onMouseDown = (event: MouseEvent<HTMLDivElement>) => {
    if (event.button !== 0 || event.buttons !== 1) return;
    const target = event.target as HTMLElement | null;
    if (target?.closest(NOT_DRAGGABLE)) return;
    void host.native.startDragging().catch(() => {});
  };

  const zoom = inner_zoom(shield);
  const filler = endOpen ? DECK.full - DECK.collapsed - (ribbonOpen ? DECK.ribbon : 0) - (panelOpen ? DECK.drawer : 0) : 0;

  return (
    <div ref={outer} data-testid="deck-outer" data-grow={growDir} className="w-full overflow-hidden">
      <div style={{ width: DECK.width, zoom: zoom ?? undefined }} data-testid="deck-inner">
        <div
          data-testid="deck-frame"
          data-grow={growDir}
          onMouseDown={onMouseDown}
          onDoubleClick={(e) => e.preventDefault()}
          className={cx('flex overflow-hidden rounded-zelk-panel border border-zelk-border-muted bg-zelk-bg', growDir === 'up' ? 'flex-col-reverse' : 'flex-col')}
        >
          <div data-drag-region="true" className="relative shrink-0" style={{ height: DECK.bar }}>
            <Bar actions={actions} ipcConnected={ipcConnected} onNews={() => {
              st().setActiveTab('calendar');
              st().setPanelOpen(true);
              setTimeHorizon('TODAY');
            }} />
            <StagingOverlay actions={actions} />
            <NoticeStrip />
            <VerdictBanner onEndSession={() => setEndOpen(true)} />
          </div>
          {ribbonOpen && <SessionRibbon grow={growDir} />}
          {panelOpen && (
            <SessionDrawer
              grow={growDir}
              {...handlers}
              checkpointName={checkpointName}
              onCheckpointNameChange={setCheckpointName}
              timeHorizon={timeHorizon}
              onTimeHorizon={setTimeHorizon}
            />
          )}
          {filler > 0 && <div data-testid="deck-filler" className="shrink-0" style={{ height: filler }} />}
        </div>
      </div>
      <Dialog open={endOpen} onClose={() => setEndOpen(false)} title="End session?" description="This concludes the active simulation, closes the chart window and returns to Standby.">
        <Button variant="secondary" size="sm" data-autofocus onClick={() => setEndOpen(false)}>
          Cancel
        </Button>
        <Button variant="danger" size="sm" title="End the simulation session" onClick={() => void endSession()}>
          End session
        </Button>
      </Dialog>
    </div>
  );
}

// ---- the bar ----

function NoticeStrip() {
  const store = usePieceStore();
  const staged = useSim((s) => s.stagedRiskOrder);
  const hasProjections = useSim((s) => s.protectionProjections.length > 0);
  const refusal = useSim((s) => s.modificationRefusalCode);
  const notice = useSim((s) => s.commandNotice?.message ?? null);
  const active = useSim((s) => overlay_active(s.stagedRiskOrder, s.protectionProjections, s.activePointerTicket));
  const text = staging_status_message(staged) ?? (!staged && hasProjections ? refusal_message(refusal) : null) ?? notice;
  if (active || !text) return null;
  return (
    <div data-testid="notice-strip" role="status" className="absolute inset-0 z-30 flex items-center gap-3 border border-zelk-sell bg-[#2a1215] px-4">
      <span className="rounded bg-zelk-sell px-1.5 text-ws-meta font-bold text-zelk-text-strong">NOT ACCEPTED</span>
      <span className="min-w-0 flex-1 truncate text-ws-label text-zelk-text-primary" title={text}>
        {text}
      </span>
      <button type="button" title="Dismiss" className="px-2 text-zelk-text-secondary hover:text-zelk-text-strong" onClick={() => store.getState().clearCommandNotice()}>
        ✕
      </button>
    </div>
  );
}

function Divider() {
  return <div className="mx-px h-12 w-px shrink-0 bg-zelk-border-muted" />;
}

function IconButton({ icon, title, label, description, disabled, onClick, active }: { icon: Parameters<typeof Icon>[0]['name']; title: string; label?: string; description?: string; disabled?: boolean; onClick: (e: MouseEvent<HTMLButtonElement>) => void; active?: boolean }) {
  return (
    <button
      type="button"
      title={title}
      aria-label={label ?? title}
      aria-description={description}
      disabled={disabled}
      onClick={onClick}
      className={cx(
        'flex h-7 w-[26px] items-center justify-center rounded-zelk-control border text-zelk-text-primary disabled:opacity-35',
        active ? 'border-zelk-success bg-zelk-success text-zelk-text-strong' : 'border-zelk-border-muted bg-zelk-surface hover:bg-zelk-surface-hover',
      )}
    >
      <Icon name={icon} />
    </button>
  );
}

function Bar({ actions, ipcConnected, onNews }: { actions: Controls; ipcConnected: boolean; onNews: () => void }) {
  const sim = useSim((s) => s.simState);
  const practice = useSim((s) => verdict_view(s.challenge)?.kind === 'practice');
  const standby = sim === null;
  // The practice strip lies along the bottom edge; the controls keep clear of it so the bar
  // stays usable under it.
  return (
    <div data-testid="deck-bar" className={cx('flex h-full items-center gap-0.5 px-1', practice && 'pb-[12px]')}>
      <div className="flex flex-col items-center gap-1.5">
        <Icon name="grip" className="text-zelk-text-muted" />
        <span
          data-testid="link-dot"
          data-connected={ipcConnected ? 'true' : 'false'}
          title={ipcConnected ? 'IPC connected' : 'IPC offline'}
          className={cx('inline-block h-2 w-2 rounded-full', ipcConnected ? 'bg-zelk-success' : 'bg-zelk-sell')}
        />
      </div>
      <ClockBlock />
      <Divider />
      <Transport actions={actions} standby={standby} />
      <Divider />
      <Ticket actions={actions} standby={standby} />
      <Divider />
      <StatusBlock actions={actions} standby={standby} onNews={onNews} />
    </div>
  );
}

const CLOCK_LABELS: readonly string[] = ['Standby', ...SESSION_LABEL_CHOICES];

function ClockBlock() {
  const store = usePieceStore();
  const sim = useSim((s) => s.simState);
  const ribbonOpen = useSim((s) => s.isRibbonOpen);
  const minute = sim ? Math.floor(sim.sim_time_msc / 60_000) * 60_000 : 0;
  const names = sim ? open_sessions_at(minute) : [];
  const label = sim ? session_label_at(minute) : 'Standby';
  const title = `Open sessions: ${sim ? (names.length ? names.join(', ') : 'none') : 'none (standby)'}. Click to toggle the session ribbon.`;
  return (
    <div className="flex min-w-[86px] shrink-0 flex-col leading-tight">
      <span data-testid="deck-clock" className="tnum font-mono text-ws-section font-semibold text-zelk-text-strong">
        {clock_text(sim)}
      </span>
      <span data-testid="deck-date" className="tnum whitespace-nowrap text-[10px] text-zelk-text-secondary">
        {(sim && session_date_label(sim.sim_time_msc)) ?? '--'}
      </span>
      <button
        type="button"
        data-testid="ribbon-toggle"
        title={title}
        onClick={() => store.getState().setRibbonOpen(!store.getState().isRibbonOpen)}
        className="mt-0.5 flex items-center gap-0.5 text-[10px] text-zelk-text-primary hover:text-zelk-text-strong"
      >
        <span className={cx('inline-block h-1.5 w-1.5 rounded-full', sim ? 'bg-zelk-success' : 'bg-zelk-text-muted')} />
        {/* As wide as the widest label it can show, so every label fits whole and the bar's
            controls keep their places as the sessions change. */}
        <span data-testid="deck-session-label" className="inline-grid justify-items-start whitespace-nowrap">
          {CLOCK_LABELS.map((w) => (
            // Drawn text that is no text of the element: the toggle still reads its one label.
            <span key={w} aria-hidden="true" data-text={w} className="invisible [grid-area:1/1] before:content-[attr(data-text)]" />
          ))}
          <span className="[grid-area:1/1]">{label}</span>
        </span>
        <Icon name={ribbonOpen ? 'chevron-up' : 'chevron-down'} size={10} />
      </button>
    </div>
  );
}

function Transport({ actions, standby }: { actions: Controls; standby: boolean }) {
  const playing = useSim((s) => s.isPlaying);
  const challenge = useSim((s) => s.challenge);
  const speed = useSim((s) => s.speed);
  const locks = challenge_locks(challenge);
  const reason = locks.reason ?? undefined;
  const step = actions.stepLabel;
  const options = actions.speedOptions;
  const index = actions.speedIndex;
  const fill = options.length > 1 ? (index / (options.length - 1)) * 100 : 100;
  return (
    <div className="flex shrink-0 items-center gap-0.5">
      <button
        type="button"
        data-testid="play-button"
        title={locks.transport && reason ? reason : playing ? 'Pause replay' : 'Play replay'}
        aria-label={playing ? 'Pause replay' : 'Play replay'}
        aria-description={locks.transport ? reason : undefined}
        disabled={standby || locks.transport}
        onClick={(e) => void actions.handlePlayToggle(e)}
        className={cx(
          'flex h-9 w-[54px] items-center justify-center gap-0.5 rounded-zelk-control border text-ws-label font-semibold disabled:opacity-35',
          playing ? 'border-zelk-success bg-zelk-success text-zelk-text-strong' : 'border-zelk-action-border bg-zelk-action text-zelk-text-strong',
        )}
      >
        <Icon name={playing ? 'pause' : 'play'} />
        {playing ? 'Pause' : 'Play'}
      </button>
      <IconButton icon="step-back" title={locks.stepBack && reason ? reason : `Step backward (${step})`} label={`Step backward (${step})`} description={locks.stepBack ? reason : undefined} disabled={standby || locks.stepBack} onClick={(e) => void actions.handleStepBackward(e)} />
      <IconButton icon="step-forward" title={locks.transport && reason ? reason : `Step forward (${step})`} label={`Step forward (${step})`} description={locks.transport ? reason : undefined} disabled={standby || locks.transport} onClick={(e) => void actions.handleStepForward(e)} />
      <button type="button" title="Step size / timeframe cycle" onClick={(e) => actions.cycleStepSize(e)} className="h-7 whitespace-nowrap rounded-zelk-control border border-zelk-border-muted bg-zelk-surface px-1 text-[10px] text-zelk-text-primary hover:bg-zelk-surface-hover">
        Step {step}
      </button>
      <div className="flex w-[150px] flex-col gap-0.5">
        <div className="flex items-center justify-between">
          <button type="button" title="Slower" aria-label="Slower replay speed" onClick={() => void actions.stepSpeed(-1)} className="text-zelk-text-secondary hover:text-zelk-text-strong">
            <Icon name="minus" size={12} />
          </button>
          <span data-testid="deck-speed" className="tnum text-ws-label font-semibold text-zelk-text-strong">
            {speed}X
          </span>
          <button type="button" title="Faster" aria-label="Faster replay speed" onClick={() => void actions.stepSpeed(1)} className="text-zelk-text-secondary hover:text-zelk-text-strong">
            <Icon name="plus" size={12} />
          </button>
        </div>
        <div className="relative h-4">
          <div className="absolute inset-x-0 top-[7px] h-0.5 rounded bg-zelk-surface" />
          <div className="absolute left-0 top-[7px] h-0.5 rounded bg-zelk-action-border" style={{ width: `${fill}%` }} />
          {options.map((o, i) => (
            <span
              key={o}
              className={cx('absolute top-1 w-px', i === index ? 'h-2.5 bg-zelk-accent' : i < index ? 'top-[5px] h-1.5 bg-zelk-action-border' : 'top-[5px] h-1.5 bg-zelk-text-muted/50')}
              style={{ left: `${options.length > 1 ? (i / (options.length - 1)) * 100 : 100}%` }}
            />
          ))}
          <input
            type="range"
            aria-label="Replay speed"
            min={0}
            max={Math.max(0, options.length - 1)}
            step={1}
            value={index}
            onChange={(e) => void actions.setSpeedTo(Number(e.currentTarget.value))}
            onPointerUp={(e) => e.currentTarget.blur()}
            className="absolute inset-0 w-full cursor-pointer opacity-0"
          />
        </div>
      </div>
    </div>
  );
}

function Price({ value, digits, pip, standby }: { value: number; digits: number; pip: number; standby: boolean }) {
  if (standby) return <span className="tnum text-ws-section">--</span>;
  const text = value.toFixed(digits);
  const split = split_price(text, digits, pip);
  if (!split) return <span className="tnum text-ws-section">{text}</span>;
  return (
    <span className="tnum leading-none">
      <span className="text-ws-meta">{split.prefix}</span>
      <span className="text-[17px] font-bold">{split.big}</span>
      <span className="align-super text-[9px]">{split.pipette}</span>
    </span>
  );
}

function Ticket({ actions, standby }: { actions: Controls; standby: boolean }) {
  const sim = useSim((s) => s.simState);
  const pip = useSim((s) => s.pipSize);
  const challenge = useSim((s) => s.challenge);
  const staged = useSim((s) => s.stagedRiskOrder !== null);
  const pointer = useSim((s) => s.activePointerTicket !== null);
  const sizingMode = useSim((s) => s.sizingMode);
  const orderKind = useSim((s) => s.orderKind);
  const locked = challenge_locks(challenge).orders;
  const digits = sim && sim.digits > 0 ? sim.digits : 5;
  const disabled = locked || standby || staged || pointer;
  return (
    <div data-testid="order-ticket" className={cx('flex w-[236px] shrink-0 flex-col gap-1', locked && 'pointer-events-none opacity-40')} aria-disabled={locked || undefined}>
      <div className="flex items-stretch gap-1">
        <button type="button" data-testid="sell-button" disabled={disabled} onClick={(e) => void actions.handleSell(e)} className="flex h-9 flex-1 flex-col items-center justify-center rounded-zelk-control bg-zelk-sell text-zelk-text-strong hover:bg-zelk-sell-light disabled:opacity-40">
          <span className="text-[9px] font-semibold leading-none">SELL</span>
          <Price value={sim?.bid ?? 0} digits={digits} pip={pip} standby={standby} />
        </button>
        <span title="Spread in pips" className="tnum flex w-9 items-center justify-center text-ws-meta text-zelk-text-secondary">
          {spread_text(sim?.bid ?? 0, sim?.ask ?? 0, pip, standby)}
        </span>
        <button type="button" data-testid="buy-button" disabled={disabled} onClick={(e) => void actions.handleBuy(e)} className="flex h-9 flex-1 flex-col items-center justify-center rounded-zelk-control bg-zelk-buy text-zelk-text-strong hover:bg-zelk-buy-light disabled:opacity-40">
          <span className="text-[9px] font-semibold leading-none">BUY</span>
          <Price value={sim?.ask ?? 0} digits={digits} pip={pip} standby={standby} />
        </button>
      </div>
      <div className="flex items-center gap-1">
        <button type="button" title="Cycle sizing mode: LOTS / % RISK / $ CASH" onClick={(e) => actions.cycleSizingMode(e)} className="h-6 w-11 rounded-zelk-control border border-zelk-border-muted bg-zelk-surface text-ws-meta font-semibold text-zelk-text-primary">
          {sizingMode === 'LOTS' ? 'LOTS' : sizingMode === 'PERCENT' ? '%' : '$'}
        </button>
        <IconButtonSmall icon="minus" title="Decrease size" onClick={() => actions.stepSizing(-1)} />
        <SizeField />
        <IconButtonSmall icon="plus" title="Increase size" onClick={() => actions.stepSizing(1)} />
        <button
          type="button"
          title="Cycle order type: Market (MKT), Buy/Sell Stop (STOP), Buy/Sell Limit (LMT)"
          onClick={(e) => actions.cycleOrderKind(e)}
          className="h-6 w-11 rounded-zelk-control border border-zelk-border-muted bg-zelk-surface text-ws-meta font-semibold text-zelk-text-primary"
        >
          {orderKind}
        </button>
      </div>
    </div>
  );
}

function IconButtonSmall({ icon, title, onClick }: { icon: 'minus' | 'plus'; title: string; onClick: () => void }) {
  return (
    <button type="button" title={title} aria-label={title} onClick={onClick} className="flex h-6 w-6 items-center justify-center rounded-zelk-control border border-zelk-border-muted bg-zelk-surface text-zelk-text-primary">
      <Icon name={icon} size={12} />
    </button>
  );
}

export function SizeField() {
  const store = usePieceStore();
  const mode = useSim((s) => s.sizingMode);
  const value = useSim((s) => (s.sizingMode === 'LOTS' ? s.sizingLots : s.sizingMode === 'PERCENT' ? s.sizingPercent : s.sizingCash));
  const [edit, setEdit] = useState<string | null>(null);
  const cancelled = useRef(false);
  const shown = value.toFixed(2);
  const commit = (text: string) => {
    const next = committed_size(text, mode);
    if (next === null) return;
    const s = store.getState();
    if (mode === 'LOTS') s.setSizingLots(next);
    else if (mode === 'PERCENT') s.setSizingPercent(next);
    else s.setSizingCash(next);
  };
  return (
    <input
      type="text"
      inputMode="decimal"
      aria-label="Order size"
      data-testid="size-field"
      data-step={SIZE_STEP[mode]}
      min={0.01}
      max={mode === 'CASH' ? undefined : 100}
      value={edit ?? shown}
      onFocus={(e) => {
        cancelled.current = false;
        setEdit(shown);
        e.currentTarget.select();
      }}
      onChange={(e) => {
        const text = e.currentTarget.value;
        if (size_text_ok(text)) setEdit(text);
      }}
      onKeyDown={(e: ReactKeyboardEvent<HTMLInputElement>) => {
        if (e.key === 'Enter') e.currentTarget.blur();
        else if (e.key === 'Escape') {
          cancelled.current = true;
          e.preventDefault();
          e.stopPropagation();
          e.currentTarget.blur();
        }
      }}
      onBlur={() => {
        if (edit !== null && !cancelled.current) commit(edit);
        cancelled.current = false;
        setEdit(null);
      }}
      className="tnum h-6 w-[74px] rounded-zelk-control border border-zelk-border bg-zelk-surface px-1 text-center text-ws-label text-zelk-text-strong outline-none focus:border-zelk-focus"
    />
  );
}

function Badge({ children, tone }: { children: ReactNode; tone?: 'loss' }) {
  return <span className={cx('tnum rounded-full px-1 text-[9px] leading-[14px]', tone === 'loss' ? 'bg-zelk-sell text-zelk-text-strong' : 'bg-zelk-surface-hover text-zelk-text-primary')}>{children}</span>;
}

const LINE_TONE: Record<string, string> = {
  safe: 'text-zelk-success',
  caution: 'text-amber-400',
  danger: 'text-zelk-sell-light',
  passed: 'text-zelk-success',
  failed: 'text-zelk-sell-light',
  practice: 'text-zelk-text-secondary',
};

function StatusBlock({ actions, standby, onNews }: { actions: DeckActions; standby: boolean; onNews: () => void }) {
  const store = usePieceStore();
  const sim = useSim((s) => s.simState);
  const challenge = useSim((s) => s.challenge);
  const events = useSim((s) => s.calendarEvents);
  const symbol = useSim((s) => s.activeSymbol);
  const positions = useSim((s) => s.positions.length);
  const tradeCount = useSim((s) => s.positions.length + s.pendingOrders.length);
  const view = useSim((s) => s.headerPnlView);
  const drawerState = useSim((s) => s.drawerState);
  const percents = useSim((s) => s.headerPnlPercents);
  const panelOpen = useSim((s) => s.isPanelOpen);
  const tab = useSim((s) => s.activeTab);

  const replay = sim?.sim_time_msc ?? 0;
  const news = sim ? imminent_news(events, replay, symbol) : null;
  const line = challenge_status_line(challenge);
  const pnl = pnl_view(view, { simState: sim, drawerState, headerPnlPercents: percents });
  const tabButton = (t: 'trades' | 'calendar', label: string, count: number, loss?: boolean) => {
    const on = panelOpen && tab === t;
    return (
      <button
        type="button"
        title={label}
        aria-pressed={on}
        onClick={() => actions.togglePanelTab(t)}
        className={cx('flex h-6 items-center gap-0.5 whitespace-nowrap rounded-zelk-control border px-1 text-[10px]', on ? 'border-zelk-action-border bg-zelk-action text-zelk-text-strong' : 'border-zelk-border-muted bg-zelk-surface text-zelk-text-primary')}
      >
        {label}
        {count > 0 && <Badge tone={loss ? 'loss' : undefined}>{count}</Badge>}
      </button>
    );
  };

  let first: ReactNode;
  if (line && !(news && news.critical)) {
    first = (
      <span data-testid="challenge-line" className="flex min-w-0 items-baseline gap-1 whitespace-nowrap">
        <span className="shrink-0 text-[8px] uppercase text-zelk-text-muted">Challenge</span>
        <span className={cx('truncate text-ws-meta font-semibold', LINE_TONE[line.tone])} title={line.text}>{line.text}</span>
      </span>
    );
  } else if (news) {
    const e = news.event;
    const when = relative_time(Number(e.time_msc), replay);
    first = (
      <button
        type="button"
        data-testid="news-warning"
        aria-label="Imminent high impact news. View calendar."
        title={`${news.critical ? 'Critical news release: ' : 'High impact news: '}${e.currency} ${e.name} (${when}). Click to view the calendar.`}
        onClick={onNews}
        className={cx('flex min-w-0 items-baseline gap-1 whitespace-nowrap rounded-zelk-control px-1 text-left', news.critical ? 'animate-zelk-pulse bg-zelk-sell text-zelk-text-strong' : 'text-amber-300')}
      >
        <span className="shrink-0 text-ws-meta font-bold">{`${news.critical ? 'NEWS ' : 'News '}${when}`}</span>
        <span className="truncate text-[10px]">{`${e.currency} ${e.name}`}</span>
      </button>
    );
  } else {
    first = (
      <span data-testid="symbol-block" className="flex min-w-0 items-baseline gap-1.5 whitespace-nowrap">
        <span className="truncate text-ws-label font-semibold text-zelk-text-strong">{standby ? 'No session' : symbol || 'SIM'}</span>
        {!standby && <span className="shrink-0 text-ws-meta text-zelk-text-secondary">{positions_text(positions)}</span>}
      </span>
    );
  }

  return (
    // Three rows: the status line across the whole block, so a challenge's room is read whole;
    // equity and P&L side by side, each as wide as its figure (a seven-digit account's too); the
    // buttons.
    <div className="flex min-w-0 flex-1 flex-col justify-center gap-0.5">
      <div className="flex h-[14px] min-w-0 items-center leading-[14px]">{first}</div>
      <div className="flex items-start gap-3">
        <div className="flex shrink-0 flex-col">
          <span className="text-[9px] uppercase leading-[10px] text-zelk-text-muted">Equity</span>
          <span data-testid="deck-equity" className="tnum whitespace-nowrap text-ws-meta font-semibold leading-[13px] text-zelk-text-strong">
            {sim ? `$${sim.equity.toFixed(2)}` : '--'}
          </span>
        </div>
        <button
          type="button"
          title="Click to cycle PnL view: Floating / Closed / Total Net"
          onClick={() => store.getState().setHeaderPnlView(next_pnl_view(store.getState().headerPnlView))}
          className="flex shrink-0 flex-col items-start"
        >
          <span className="flex items-center gap-1 whitespace-nowrap text-[9px] uppercase leading-[10px] text-zelk-text-muted">
            {pnl.caption} {pnl_percent_text(pnl.percent)}
            <Icon name="repeat" size={9} />
          </span>
          <span data-testid="deck-pnl" className={cx('tnum whitespace-nowrap text-ws-meta font-semibold leading-[13px]', pnl.value === null || pnl.value >= 0 ? 'text-zelk-success' : 'text-zelk-sell-light')}>
            {pnl.value === null ? '--' : signed_money(pnl.value)}
          </span>
        </button>
      </div>
      <div className="flex items-center gap-0.5">
        <button type="button" title="Close the most recent position" onClick={(e) => void actions.handleCloseLast(e)} className="h-6 whitespace-nowrap rounded-zelk-control border border-zelk-border-muted bg-zelk-surface px-1 text-[10px] text-zelk-text-primary">
          Close last
        </button>
        <button type="button" title="Close every open position" onClick={(e) => void actions.handleCloseAll(e)} className="h-6 whitespace-nowrap rounded-zelk-control border border-zelk-sell/50 bg-zelk-sell/15 px-1 text-[10px] text-zelk-sell-light">
          Close all
        </button>
        {tabButton('trades', 'Trades', tradeCount)}
        {tabButton('calendar', 'Calendar', events.length, news !== null)}
        <button
          type="button"
          title="Show or hide the panel"
          aria-label="Toggle panel"
          aria-expanded={panelOpen}
          onClick={() => actions.togglePanel()}
          className="flex h-6 w-5 shrink-0 items-center justify-center rounded-zelk-control border border-zelk-border-muted bg-zelk-surface text-zelk-text-primary"
        >
          <Icon name="more" />
        </button>
      </div>
    </div>
  );
}
