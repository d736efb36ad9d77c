import { useEffect, useMemo, useState } from 'react';
import { useStore } from 'zustand';
import { type DeckDeps, dispatch_deck_intent } from '../shared/deck';
import type { SessionPiecesEnv } from '../shared/ribbon/context';
import { Actions } from '../shared/intents';
import { STORAGE_KEYS, type StorageLike, parseFlag, readKey } from '../shared/storage';
import type { SimStore } from '../shared/store';
import { ChartDeck } from './ChartDeck';
import type { ChartController } from './chartController';
import { ChartView } from './ChartView';
import type { BarSource, EngineClient } from './clients';
import type { ChartDrawings } from './chartDrawings';
import type { DrawingPainterFactory } from './drawings/DrawingLayer';
import { type DrawingScope, type DrawingStore, followScope } from './drawings/store';
import { EndSessionDialog } from './EndSessionDialog';
import { FixtureBarSource, FixtureEngineClient } from './fixtures';
import { type ChartSnapshotStore, createChartSnapshotStore } from './snapshotStore';
import { applyThemeVariables, type ThemeStore } from './theme';

export interface ChartAppProps {
  engine?: EngineClient;
  source?: BarSource;
  insideHost: boolean;
  simStore: SimStore;
  deck: DeckDeps;
  // Inside the host: what the shared session ribbon and drawer need of the page.
  sessionEnv?: SessionPiecesEnv;
  themeStore: ThemeStore;
  storage: StorageLike | null;
  // Where drawings are kept, and the scope of the first frame (followed from then on).
  drawingStore?: DrawingStore;
  scope: DrawingScope;
  closeWindow?: () => Promise<unknown>;
  onController?(controller: ChartController | null): void;
  createDrawingPainter?: DrawingPainterFactory;
  onDrawings?(drawings: ChartDrawings | null): void;
}

const FONT = '-apple-system, BlinkMacSystemFont, "Trebuchet MS", Roboto, Ubuntu, sans-serif';

export function ChartApp(props: ChartAppProps) {
  const { insideHost, simStore, deck, themeStore, storage } = props;
  const engine = useMemo(() => props.engine ?? new FixtureEngineClient(), [props.engine]);
  const source = useMemo(() => props.source ?? new FixtureBarSource(), [props.source]);
  const snapshots = useMemo(() => createChartSnapshotStore(), []);
  const mode = useStore(themeStore, (s) => s.mode);
  const [ending, setEnding] = useState(false);
  const [scope, setScope] = useState(props.scope);

  // The theme's variables on the document root, replaced when the mode changes.
  useEffect(() => applyThemeVariables(document.documentElement, mode), [mode]);

  // Inside the host: the session calendar, once and then as it changes.
  useEffect(() => {
    if (!insideHost) return undefined;
    let live = true;
    engine.getCalendar({ symbol: null, currency: null }).then(
      (events) => {
        if (live) simStore.getState().setCalendarEvents(events);
      },
      () => {},
    );
    const stop = engine.onCalendarUpdate((events) => simStore.getState().setCalendarEvents(events));
    return () => {
      live = false;
      stop();
    };
  }, [engine, insideHost, simStore]);

  // The three panel switches the other windows store.
  useEffect(() => {
    const s = simStore.getState();
    s.setNewsVisible(parseFlag(readKey(storage, STORAGE_KEYS.news), s.isNewsVisible));
    s.setDealHistoryVisible(parseFlag(readKey(storage, STORAGE_KEYS.dealHistory), s.isDealHistoryVisible));
    s.setAutoPauseOnStep(parseFlag(readKey(storage, STORAGE_KEYS.autopause), s.isAutoPauseOnStep));
  }, [simStore, storage]);

  useEffect(() => {
    const stop = engine.onDomainUpdate((f) => snapshots.getState().setSnapshot(f));
    engine.getDomainState().then(
      (f) => {
        if (f) snapshots.getState().setSnapshot(f);
      },
      () => {},
    );
    return stop;
  }, [engine, snapshots]);

  // The drawing scope follows the frames' session and symbol; an unchanged pair keeps the same
  // object, so React sees no change.
  useEffect(
    () => snapshots.subscribe((state) => setScope((current) => followScope(current, state.snapshot as Parameters<typeof followScope>[1]))),
    [snapshots],
  );

  useEffect(() => {
    const block = (e: Event) => e.preventDefault();
    window.addEventListener('contextmenu', block);
    return () => window.removeEventListener('contextmenu', block);
  }, []);

  const endSession = async () => {
    setEnding(false);
    await dispatch_deck_intent(deck, Actions.concludeSession(), 'Chart');
    simStore.getState().resetSession();
    if (!insideHost) return;
    try {
      const close = props.closeWindow ?? (await import('./closeChartWindow')).closeChartWindow;
      await close();
    } catch (error) {
      console.error('[chart] close_chart_window failed', error);
    }
  };

  return (
    <div
      className="chart-app"
      data-chart-theme={mode}
      style={{ background: 'var(--c-chrome-bg)', color: 'var(--c-text-primary)', fontFamily: FONT }}
    >
      <ChartView
        engine={engine}
        source={source}
        snapshots={snapshots}
        theme={themeStore}
        storage={storage}
        drawingStore={props.drawingStore}
        drawingScope={scope}
        createDrawingPainter={props.createDrawingPainter}
        onDrawings={props.onDrawings}
        onEndSession={() => setEnding(true)}
        onController={props.onController}
        bottomSlot={
          insideHost && props.sessionEnv ? (
            <ChartDeck
              engine={engine}
              deck={deck}
              sessionEnv={props.sessionEnv}
              snapshots={snapshots}
              storage={storage}
              onEndSession={() => setEnding(true)}
            />
          ) : null
        }
      />
      <ChartReadout snapshots={snapshots} />
      <EndSessionDialog open={ending} onCancel={() => setEnding(false)} onConfirm={() => void endSession()} />
    </div>
  );
}

// The visually hidden readout of the newest frame, for assistive tools and automation.
function ChartReadout({ snapshots }: { snapshots: ChartSnapshotStore }) {
  const frame = useStore(snapshots, (s) => s.snapshot);
  const f = (frame ?? null) as Record<string, unknown> | null;
  const positions = Array.isArray(f?.positions) ? (f.positions as { ticket?: unknown }[]) : [];
  const equity = f ? Number(f.equity ?? (f.account as { equity?: unknown } | undefined)?.equity ?? 0) : 0;
  return (
    <div className="chart-readout" data-testid="chart-readout">
      <span data-testid="chart-bid">Bid: {String(f?.bid ?? '')}</span>
      <span data-testid="chart-ask">Ask: {String(f?.ask ?? '')}</span>
      <span data-testid="chart-equity">Equity: {Number.isFinite(equity) ? equity : 0}</span>
      <span data-testid="chart-positions-count">Positions: {positions.length}</span>
      <ul data-testid="chart-positions">
        {positions.map((p) => (
          <li key={String(p.ticket)} data-testid={`chart-position-${String(p.ticket)}`}>
            {String(p.ticket)}
          </li>
        ))}
      </ul>
    </div>
  );
}
