import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { useStore } from 'zustand';
import { type DeckDeps, useDeckActionsWith } from '../shared/deck';
import { SessionPiecesProvider, type SessionPiecesEnv } from '../shared/ribbon/context';
import { SessionDrawer } from '../shared/ribbon/SessionDrawer';
import { SessionRibbon } from '../shared/ribbon/SessionRibbon';
import { StagingOverlay } from '../shared/ribbon/StagingOverlay';
import { VerdictBanner } from '../shared/ribbon/VerdictBanner';
import {
  IMPACT_THRESHOLD,
  type TimeHorizon,
  next_pnl_view,
  open_sessions_at,
  pnl_percent_text,
  pnl_view,
  SESSION_LABEL_CHOICES,
  session_label_at,
  split_price,
} from '../shared/ribbon/views';
import { type StorageLike, writeKey } from '../shared/storage';
import { format_price } from '../shared/format';
import { refusal_message, staging_status_message } from '../shared/messages';
import { Icon } from '../shared/ui/Icon';
import type { SimStore } from '../shared/store';
import type { StateFrame } from '../shared/types';
import type { EngineClient } from './clients';
import {
  DRAWER_HEIGHT_KEY,
  clampDrawerHeight,
  deckBarHeight,
  deckDensity,
  drawerMaxHeight,
  readDrawerHeight,
  speedControlWidth,
} from './controls';
import { chartDrawerHandlers } from './deckHandlers';
import { protectionDragActive } from './overlays/protectionFlag';
import { SizingField } from './SizingField';
import { StepSizeButton } from './StepSizeList';
import type { ChartSnapshotStore } from './snapshotStore';

export interface ChartDeckProps {
  engine: EngineClient;
  deck: DeckDeps;
  // The shared session pieces' needs (terminal commands and the drag candidate).
  sessionEnv: SessionPiecesEnv;
  snapshots: ChartSnapshotStore;
  storage: StorageLike | null;
  onEndSession(): void;
}

const POLL_MS = 500;

// A quote with its pip digits enlarged and the pipette raised.
function Quote({ price, digits, pip }: { price: number; digits: number; pip: number }) {
  if (!Number.isFinite(price)) return <span className="tnum">--</span>;
  const text = format_price(price, digits);
  const parts = split_price(text, digits, pip);
  if (!parts) return <span className="tnum">{text}</span>;
  return (
    <span className="tnum chart-quote">
      {parts.prefix}
      <span className="chart-quote-big">{parts.big}</span>
      {parts.pipette && <sup>{parts.pipette}</sup>}
    </span>
  );
}
const two = (n: number) => String(n).padStart(2, '0');

function clockText(ms: number | null): { time: string; date: string } {
  if (ms === null || !Number.isFinite(ms)) return { time: '--:--:--', date: '' };
  const d = new Date(ms);
  return {
    time: `${two(d.getUTCHours())}:${two(d.getUTCMinutes())}:${two(d.getUTCSeconds())}`,
    date: `${d.getUTCFullYear()}-${two(d.getUTCMonth() + 1)}-${two(d.getUTCDate())}`,
  };
}

// Keeps `SimStore` fed with engine frames: every "sim://domain-update", and a query every 500 ms
// while none arrived for 500 ms.
function useDomainFeed(engine: EngineClient, store: SimStore) {
  useEffect(() => {
    let last = 0;
    const stop = engine.onDomainUpdate((frame) => {
      last = Date.now();
      store.getState().setDomainState(frame);
    });
    const timer = setInterval(() => {
      if (Date.now() - last < POLL_MS) return;
      engine.getDomainState().then(
        (frame) => {
          if (frame) store.getState().setDomainState(frame);
        },
        () => {},
      );
    }, POLL_MS);
    return () => {
      stop();
      clearInterval(timer);
    };
  }, [engine, store]);
}

function useWindowSize(): { width: number; height: number } {
  const read = () => ({ width: window.innerWidth, height: window.innerHeight });
  const [size, setSize] = useState(read);
  useEffect(() => {
    const onResize = () => setSize(read());
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  return size;
}

// The deck's own width (the window less the drawing rail beside it), which sets its density;
// the window's width until the first measurement.
function useDeckWidth(deck: React.RefObject<HTMLDivElement | null>, windowWidth: number): number {
  const [width, setWidth] = useState<number | null>(null);
  useEffect(() => {
    const el = deck.current;
    if (!el || typeof ResizeObserver === 'undefined') return undefined;
    const read = () => {
      const w = el.getBoundingClientRect().width;
      if (w > 0) setWidth(Math.round(w));
    };
    read();
    const observer = new ResizeObserver(read);
    observer.observe(el);
    return () => observer.disconnect();
  }, [deck]);
  return width ?? windowWidth;
}

// A text cell as wide as the widest value it can show, so the controls after it stay in place
// when it changes (a click on the same spot hits the same control). The hidden copies only
// lend their width.
function Reserved({ value, widest, start = false }: { value: string; widest: readonly string[]; start?: boolean }) {
  return (
    <span className="chart-reserved" data-align={start ? 'start' : undefined}>
      {widest.map((w) => (
        <span key={w} className="chart-reserved-ghost" aria-hidden="true">
          {w}
        </span>
      ))}
      <span>{value}</span>
    </span>
  );
}

// What the session button can show: "Standby" without a session, else a session label.
const SESSION_LABELS: readonly string[] = ['Standby', ...SESSION_LABEL_CHOICES];
const SIZING_MODE_LABELS = ['LOTS', '%', '$'] as const;
const ORDER_KIND_LABELS = ['MKT', 'STOP', 'LMT'] as const;

// The drawer's top edge: dragging it up grows the drawer within its limits; the height is stored
// on release.
function DrawerHandle({ height, max, onHeight, onDone }: { height: number; max: number; onHeight(h: number): void; onDone(h: number): void }) {
  const drag = useRef<{ startY: number; startHeight: number; last: number } | null>(null);
  return (
    <div
      className="chart-drawer-handle"
      role="separator"
      aria-label="Resize panel"
      onPointerDown={(e) => {
        if (e.button !== 0) return;
        e.preventDefault();
        e.currentTarget.setPointerCapture(e.pointerId);
        drag.current = { startY: e.clientY, startHeight: height, last: height };
      }}
      onPointerMove={(e) => {
        const d = drag.current;
        if (!d) return;
        d.last = clampDrawerHeight(d.startHeight + (d.startY - e.clientY), max);
        onHeight(d.last);
      }}
      onPointerUp={() => {
        const d = drag.current;
        drag.current = null;
        if (d) onDone(d.last);
      }}
    >
      <span className="chart-drawer-grip" />
    </div>
  );
}

// The chart's bottom deck: the session ribbon and drawer of the shared layer attach above the
// bar; the bar carries the replay transport, speed, order entry and the account figures. Every
// action goes out with origin Chart.
export function ChartDeck({ engine, deck, sessionEnv, snapshots, storage, onEndSession }: ChartDeckProps) {
  const store = deck.store;
  useDomainFeed(engine, store);
  const actions = useDeckActionsWith(deck, 'Chart');
  const ribbonOpen = useStore(store, (s) => s.isRibbonOpen);
  const panelOpen = useStore(store, (s) => s.isPanelOpen);
  const pnlView = useStore(store, (s) => s.headerPnlView);
  const pnlSources = useStore(store, (s) => s.simState);
  const drawerState = useStore(store, (s) => s.drawerState);
  const percents = useStore(store, (s) => s.headerPnlPercents);
  const challengeEnded = useStore(store, (s) => !!s.challenge && !s.challenge.practice && s.challenge.status !== 'active');
  const [checkpointName, setCheckpointName] = useState('');
  const [timeHorizon, setTimeHorizon] = useState<TimeHorizon>('WEEK');
  const [drawerHeight, setDrawerHeight] = useState(() => readDrawerHeight(storage));
  const checkpointRef = useRef(checkpointName);
  checkpointRef.current = checkpointName;
  const handlers = chartDrawerHandlers({
    actions,
    store,
    storage,
    checkpointName: () => checkpointRef.current,
    openEndSession: onEndSession,
  });
  const frame = useStore(snapshots, (s) => s.snapshot) as (StateFrame & Record<string, unknown>) | null;
  const isPlaying = useStore(store, (s) => s.isPlaying);
  const speed = useStore(store, (s) => s.speed);
  const sizingMode = useStore(store, (s) => s.sizingMode);
  const sizing = useStore(store, (s) => (s.sizingMode === 'LOTS' ? s.sizingLots : s.sizingMode === 'PERCENT' ? s.sizingPercent : s.sizingCash));
  const orderKind = useStore(store, (s) => s.orderKind);
  const stepSeconds = useStore(store, (s) => s.stepSeconds);
  const positions = useStore(store, (s) => s.positions);
  const pending = useStore(store, (s) => s.pendingOrders);
  const calendar = useStore(store, (s) => s.calendarEvents);
  const staged = useStore(store, (s) => s.stagedRiskOrder);
  const pointerTicket = useStore(store, (s) => s.activePointerTicket);
  const notice = useStore(store, (s) => s.commandNotice);
  const projections = useStore(store, (s) => s.protectionProjections);
  const refusal = useStore(store, (s) => s.modificationRefusalCode);
  const deckRef = useRef<HTMLDivElement>(null);
  const { width: windowWidth, height: windowHeight } = useWindowSize();
  const width = useDeckWidth(deckRef, windowWidth);
  const density = deckDensity(width);
  const barHeight = deckBarHeight(density);
  const drawerMax = drawerMaxHeight(windowHeight, barHeight, ribbonOpen);
  const shownDrawer = clampDrawerHeight(drawerHeight, drawerMax);

  const running = frame !== null;
  const digits = Number(frame?.digits ?? 5);
  const pip = Number(frame?.pip_size ?? 0);
  const bid = Number(frame?.bid);
  const ask = Number(frame?.ask);
  const equity = Number(frame?.equity ?? (frame?.account as { equity?: number } | undefined)?.equity ?? 0);
  const clock = clockText(typeof frame?.sim_time_msc === 'number' ? frame.sim_time_msc : null);
  const ordersBlocked = !running || staged !== null || pointerTicket !== null;
  const spread = pip > 0 && Number.isFinite(bid) && Number.isFinite(ask) ? `${((ask - bid) / pip).toFixed(1)}p` : '--';

  const simTime = typeof frame?.sim_time_msc === 'number' ? frame.sim_time_msc : null;
  const sessionNames = running && simTime !== null ? open_sessions_at(simTime) : [];
  const sessionLabel = !running ? 'Standby' : simTime === null ? 'Closed' : session_label_at(simTime);
  const sessionTitle = `Open sessions: ${!running ? 'none (standby)' : sessionNames.length > 0 ? sessionNames.join(' + ') : 'none'}. Click to toggle the session ribbon.`;
  const pnl = pnl_view(pnlView, { simState: pnlSources as never, drawerState: drawerState as never, headerPnlPercents: percents });
  // While a stop or target line is dragged the pointer ticket's bar stays down: it would cover
  // the deck under the pointer and flicker with every reported price.
  const levelDragged = useSyncExternalStore(protectionDragActive.subscribe, protectionDragActive.get);
  const overlayShown =
    staged !== null || (pointerTicket !== null && !levelDragged && projections.some((p) => p.ticket === pointerTicket));

  const noticeText =
    (staged ? staging_status_message(staged as never) : null) ??
    (!staged && projections.length > 0 ? refusal_message(refusal) : null) ??
    notice?.message ??
    null;

  return (
    <SessionPiecesProvider env={sessionEnv}>
    <div className="chart-deck" data-testid="chart-deck" ref={deckRef}>
      {ribbonOpen && (
        <div data-fit-scope="ribbon">
          <SessionRibbon grow="up" windowDraggable={false} />
        </div>
      )}
      {panelOpen && (
        <div className="chart-helmdeck-drawer" style={{ height: shownDrawer }}>
          <DrawerHandle
            height={shownDrawer}
            max={drawerMax}
            onHeight={setDrawerHeight}
            onDone={(h) => {
              setDrawerHeight(h);
              writeKey(storage, DRAWER_HEIGHT_KEY, String(h));
            }}
          />
          <SessionDrawer
            grow="up"
            chartLocalMode
            windowDraggable={false}
            heightPx={shownDrawer - 8}
            {...handlers}
            onImpactFilterChange={(filter) => handlers.onImpactFilterChange(IMPACT_THRESHOLD[filter])}
            checkpointName={checkpointName}
            onCheckpointNameChange={setCheckpointName}
            timeHorizon={timeHorizon}
            onTimeHorizon={setTimeHorizon}
          />
        </div>
      )}
      <div className="chart-deck-bar-area" style={{ height: barHeight }}>
      <div
        className="chart-deck-bar"
        data-density={density}
        data-deck-width={width}
        style={{ height: barHeight }}
        data-testid="chart-deck-bar"
        inert={overlayShown || !!noticeText || challengeEnded}
      >
        <div className="chart-deck-zone">
          <div className="chart-deck-clock tnum" data-testid="chart-clock">
            <span>{clock.time}</span>
            <span className="chart-muted">{clock.date}</span>
          </div>
          <button
            type="button"
            className="chart-deck-button chart-session-button"
            title={sessionTitle}
            data-testid="chart-session-button"
            onClick={() => store.getState().setRibbonOpen(!ribbonOpen)}
          >
            <span className="chart-session-dot" data-running={running ? '1' : '0'} />
            <Reserved value={sessionLabel} widest={SESSION_LABELS} start /> ▾
          </button>
          <button type="button" className="chart-deck-button" disabled={!running} title={`Step backward (${actions.stepLabel})`} aria-label="Step backward" onClick={(e) => void actions.handleStepBackward(e)}>
            <Icon name="step-back" />
          </button>
          <button
            type="button"
            className="chart-deck-button"
            data-playing={isPlaying ? '1' : '0'}
            data-testid="chart-play"
            disabled={!running}
            aria-label={isPlaying ? 'Pause replay' : 'Play replay'}
            title={isPlaying ? 'Pause replay' : 'Play replay'}
            onClick={(e) => void actions.handlePlayToggle(e)}
          >
            <Icon name={isPlaying ? 'pause' : 'play'} />
          </button>
          <button type="button" className="chart-deck-button" disabled={!running} title={`Step forward (${actions.stepLabel})`} aria-label="Step forward" onClick={(e) => void actions.handleStepForward(e)}>
            <Icon name="step-forward" />
          </button>
          <StepSizeButton stepSeconds={stepSeconds} onChoose={(seconds) => store.getState().setStepSeconds(seconds)} />
          <div className="chart-speed" style={{ width: speedControlWidth(density, width) }}>
            <button type="button" className="chart-deck-button" aria-label="Slower" onClick={() => void actions.stepSpeed(-1)}>
              <Icon name="minus" size={12} />
            </button>
            <span className="tnum" data-testid="chart-speed">
              {speed}X
            </span>
            <button type="button" className="chart-deck-button" aria-label="Faster" onClick={() => void actions.stepSpeed(1)}>
              <Icon name="plus" size={12} />
            </button>
            <input
              type="range"
              aria-label="Replay speed"
              min={0}
              max={actions.speedOptions.length - 1}
              value={actions.speedIndex}
              onChange={(e) => void actions.setSpeedTo(Number(e.target.value))}
            />
          </div>
        </div>
        <div className="chart-deck-zone chart-deck-centre">
          <button type="button" className="chart-sell" disabled={ordersBlocked} onClick={(e) => void actions.handleSell(e)}>
            SELL <Quote price={bid} digits={digits} pip={pip} />
          </button>
          <span className="chart-spread tnum" title="Spread in pips">
            {spread}
          </span>
          <button type="button" className="chart-buy" disabled={ordersBlocked} onClick={(e) => void actions.handleBuy(e)}>
            BUY <Quote price={ask} digits={digits} pip={pip} />
          </button>
          <button type="button" className="chart-deck-button" aria-label="Decrease size" onClick={() => actions.stepSizing(-1)}>
            −
          </button>
          <SizingField
            value={sizing}
            onApply={(v) => {
              const st = store.getState();
              if (st.sizingMode === 'LOTS') st.setSizingLots(v);
              else if (st.sizingMode === 'PERCENT') st.setSizingPercent(v);
              else st.setSizingCash(v);
            }}
          />
          <button type="button" className="chart-deck-button" aria-label="Increase size" onClick={() => actions.stepSizing(1)}>
            +
          </button>
          <button type="button" className="chart-deck-button" title="Cycle sizing mode: LOTS / % RISK / $ CASH" onClick={(e) => actions.cycleSizingMode(e)}>
            <Reserved value={sizingMode === 'LOTS' ? 'LOTS' : sizingMode === 'PERCENT' ? '%' : '$'} widest={SIZING_MODE_LABELS} />
          </button>
          <button
            type="button"
            className="chart-deck-button"
            title="Cycle order type: Market (MKT), Buy/Sell Stop (STOP), Buy/Sell Limit (LMT)"
            onClick={(e) => actions.cycleOrderKind(e)}
          >
            <Reserved value={orderKind} widest={ORDER_KIND_LABELS} />
          </button>
        </div>
        <div className="chart-deck-zone chart-deck-right">
          <span className="chart-muted chart-deck-label">Equity</span>
          <span className="tnum" data-testid="chart-deck-equity">
            ${equity.toFixed(2)}
          </span>
          <button
            type="button"
            className="chart-deck-button"
            title="Click to cycle PnL view: Floating / Closed / Total Net"
            onClick={() => store.getState().setHeaderPnlView(next_pnl_view(pnlView))}
          >
            {pnl.caption} <span className="tnum">{pnl.value === null ? '--' : pnl.value.toFixed(2)}</span>{' '}
            <span className="chart-muted tnum">{pnl_percent_text(pnl.percent)}</span>
          </button>
          <button type="button" className="chart-deck-button" title="Close the most recent position" onClick={(e) => void actions.handleCloseLast(e)}>
            Close last
          </button>
          <button type="button" className="chart-deck-button chart-danger" title="Close every open position" onClick={(e) => void actions.handleCloseAll(e)}>
            Close all
          </button>
          <button type="button" className="chart-deck-button" onClick={() => actions.togglePanelTab('trades')}>
            Trades <span className="chart-badge">{positions.length + pending.length}</span>
          </button>
          <button type="button" className="chart-deck-button" onClick={() => actions.togglePanelTab('calendar')}>
            Calendar <span className="chart-badge">{calendar.length}</span>
          </button>
          <button
            type="button"
            className="chart-deck-button"
            title="Show or hide the panel"
            aria-pressed={panelOpen}
            onClick={() => actions.togglePanel()}
          >
            <Icon name={panelOpen ? 'chevron-down' : 'chevron-up'} />
          </button>
        </div>
      </div>
      {overlayShown && (
        <StagingOverlay
          actions={actions}
          origin="Chart"
          compact={density === 'tight'}
          notice={noticeText}
          onDismissNotice={notice && noticeText === notice.message ? () => store.getState().clearCommandNotice() : undefined}
        />
      )}
      <VerdictBanner origin="Chart" compact={density === 'tight'} onEndSession={onEndSession} />
      {noticeText && !overlayShown && !challengeEnded && (
        <div className="chart-deck-notice" role="status" data-testid="chart-notice">
          <b>NOT ACCEPTED</b> <span>{noticeText}</span>
          <button type="button" title="Dismiss" onClick={() => store.getState().clearCommandNotice()}>
            ✕
          </button>
        </div>
      )}
      </div>
    </div>
    </SessionPiecesProvider>
  );
}
