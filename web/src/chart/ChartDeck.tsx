import { useEffect, useRef, useState } from 'react';
import { useStore } from 'zustand';
import { type DeckDeps, useDeckActionsWith } from '../shared/deck';
import { format_price } from '../shared/format';
import { refusal_message, staging_status_message } from '../shared/messages';
import type { SimStore } from '../shared/store';
import type { StateFrame } from '../shared/types';
import type { EngineClient } from './clients';
import { deckBarHeight, deckDensity, speedControlWidth } from './controls';
import type { ChartSnapshotStore } from './snapshotStore';

export interface ChartDeckProps {
  engine: EngineClient;
  deck: DeckDeps;
  snapshots: ChartSnapshotStore;
  onEndSession(): void;
}

const POLL_MS = 500;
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

function useWidth(): number {
  const [width, setWidth] = useState(() => (typeof window !== 'undefined' ? window.innerWidth : 1600));
  useEffect(() => {
    const onResize = () => setWidth(window.innerWidth);
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  return width;
}

// The chart's bottom deck: the session ribbon and drawer of the shared layer attach above the
// bar; the bar carries the replay transport, speed, order entry and the account figures. Every
// action goes out with origin Chart.
export function ChartDeck({ engine, deck, snapshots, onEndSession }: ChartDeckProps) {
  const store = deck.store;
  useDomainFeed(engine, store);
  const actions = useDeckActionsWith(deck, 'Chart');
  const frame = useStore(snapshots, (s) => s.snapshot) as (StateFrame & Record<string, unknown>) | null;
  const isPlaying = useStore(store, (s) => s.isPlaying);
  const speed = useStore(store, (s) => s.speed);
  const sizingMode = useStore(store, (s) => s.sizingMode);
  const sizing = useStore(store, (s) => (s.sizingMode === 'LOTS' ? s.sizingLots : s.sizingMode === 'PERCENT' ? s.sizingPercent : s.sizingCash));
  const orderKind = useStore(store, (s) => s.orderKind);
  const positions = useStore(store, (s) => s.positions);
  const pending = useStore(store, (s) => s.pendingOrders);
  const calendar = useStore(store, (s) => s.calendarEvents);
  const staged = useStore(store, (s) => s.stagedRiskOrder);
  const pointerTicket = useStore(store, (s) => s.activePointerTicket);
  const notice = useStore(store, (s) => s.commandNotice);
  const projections = useStore(store, (s) => s.protectionProjections);
  const refusal = useStore(store, (s) => s.modificationRefusalCode);
  const width = useWidth();
  const density = deckDensity(width);
  const barRef = useRef<HTMLDivElement>(null);

  const running = frame !== null;
  const digits = Number(frame?.digits ?? 5);
  const pip = Number(frame?.pip_size ?? 0);
  const bid = Number(frame?.bid);
  const ask = Number(frame?.ask);
  const equity = Number(frame?.equity ?? (frame?.account as { equity?: number } | undefined)?.equity ?? 0);
  const clock = clockText(typeof frame?.sim_time_msc === 'number' ? frame.sim_time_msc : null);
  const ordersBlocked = !running || staged !== null || pointerTicket !== null;
  const spread = pip > 0 && Number.isFinite(bid) && Number.isFinite(ask) ? `${((ask - bid) / pip).toFixed(1)}p` : '--';

  const noticeText =
    (staged ? staging_status_message(staged as never) : null) ??
    (!staged && projections.length > 0 ? refusal_message(refusal) : null) ??
    notice?.message ??
    null;

  return (
    <div className="chart-deck" data-testid="chart-deck">
      {/* The shared session ribbon, drawer, staging bar and challenge banner attach here. */}
      <div
        ref={barRef}
        className="chart-deck-bar"
        data-density={density}
        style={{ height: deckBarHeight(density) }}
        data-testid="chart-deck-bar"
      >
        <div className="chart-deck-zone">
          <div className="chart-deck-clock tnum" data-testid="chart-clock">
            <span>{clock.time}</span>
            <span className="chart-muted">{clock.date}</span>
          </div>
          <button type="button" className="chart-deck-button" disabled={!running} title="Step backward" aria-label="Step backward" onClick={(e) => void actions.handleStepBackward(e)}>
            ⏮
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
            {isPlaying ? '⏸' : '▶'}
          </button>
          <button type="button" className="chart-deck-button" disabled={!running} title="Step forward" aria-label="Step forward" onClick={(e) => void actions.handleStepForward(e)}>
            ⏭
          </button>
          <button type="button" className="chart-deck-button" title="Step size / timeframe" onClick={(e) => actions.cycleStepSize(e)}>
            Step {actions.stepLabel}
          </button>
          <div className="chart-speed" style={{ width: speedControlWidth(density, width) }}>
            <button type="button" className="chart-deck-button" aria-label="Slower" onClick={() => void actions.stepSpeed(-1)}>
              −
            </button>
            <span className="tnum" data-testid="chart-speed">
              {speed}X
            </span>
            <button type="button" className="chart-deck-button" aria-label="Faster" onClick={() => void actions.stepSpeed(1)}>
              +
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
            SELL <span className="tnum">{Number.isFinite(bid) ? format_price(bid, digits) : '--'}</span>
          </button>
          <span className="chart-spread tnum" title="Spread in pips">
            {spread}
          </span>
          <button type="button" className="chart-buy" disabled={ordersBlocked} onClick={(e) => void actions.handleBuy(e)}>
            BUY <span className="tnum">{Number.isFinite(ask) ? format_price(ask, digits) : '--'}</span>
          </button>
          <button type="button" className="chart-deck-button" aria-label="Decrease size" onClick={() => actions.stepSizing(-1)}>
            −
          </button>
          <span className="chart-sizing tnum">{sizing}</span>
          <button type="button" className="chart-deck-button" aria-label="Increase size" onClick={() => actions.stepSizing(1)}>
            +
          </button>
          <button type="button" className="chart-deck-button" title="Cycle sizing mode: LOTS / % RISK / $ CASH" onClick={(e) => actions.cycleSizingMode(e)}>
            {sizingMode === 'LOTS' ? 'LOTS' : sizingMode === 'PERCENT' ? '%' : '$'}
          </button>
          <button
            type="button"
            className="chart-deck-button"
            title="Cycle order type: Market (MKT), Buy/Sell Stop (STOP), Buy/Sell Limit (LMT)"
            onClick={(e) => actions.cycleOrderKind(e)}
          >
            {orderKind}
          </button>
        </div>
        <div className="chart-deck-zone chart-deck-right">
          <span className="chart-muted">Equity</span>
          <span className="tnum" data-testid="chart-deck-equity">
            ${equity.toFixed(2)}
          </span>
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
          <button type="button" className="chart-deck-button" title="End the simulation session" onClick={onEndSession}>
            End
          </button>
        </div>
        {noticeText && !staged && (
          <div className="chart-deck-notice" role="status">
            <b>NOT ACCEPTED</b> <span>{noticeText}</span>
            {notice && noticeText === notice.message && (
              <button type="button" title="Dismiss" onClick={() => store.getState().clearCommandNotice()}>
                ✕
              </button>
            )}
          </div>
        )}
      </div>
    </div>
  );
}
