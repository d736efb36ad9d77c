import { type ReactNode, useCallback, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { useStore } from 'zustand';
import type { StorageLike } from '../shared/storage';
import { ChartContextMenu, type MenuPlace } from './ChartContextMenu';
import type { ChartDrawings } from './chartDrawings';
import { ChartController, type ViewState } from './chartController';
import type { ChartIndicators, ChartIndicatorsState, IndicatorManagerFactory } from './chartIndicators';
import { ChartLegend } from './ChartLegend';
import { ChartToolbar } from './ChartToolbar';
import type { BarSource, EngineClient } from './clients';
import { readFavorites, toggleFavorite, writeFavorites } from './controls';
import { DiagnosticsView } from './DiagnosticsView';
import { DrawingLayer, type DrawingPainterFactory } from './drawings/DrawingLayer';
import type { DrawingScope, DrawingStore } from './drawings/store';
import {
  addInstance,
  applySettings,
  IndicatorLegend,
  IndicatorPicker,
  type IndicatorRegistry,
  IndicatorSettingsDialog,
  loadRegistry,
  removeInstance,
  toggleInstance,
} from './indicators';
import { isDebugBuild } from './diagnostics';
import type { ChartLayerContext } from './layers';
import { isTextField } from './textField';
import { MeasureLayer } from './measure/MeasureLayer';
import { NewsFlagLayer } from './news/NewsFlagLayer';
import { TradeOverlayLayer } from './overlays/TradeOverlayLayer';
import type { ChartSnapshotStore } from './snapshotStore';
import type { ThemeStore } from './theme';
import { DEFAULT_TIMEFRAME, type Timeframe } from './timeframes';

export interface ChartViewProps {
  engine: EngineClient;
  source: BarSource;
  snapshots: ChartSnapshotStore;
  theme: ThemeStore;
  storage: StorageLike | null;
  // Where drawings are kept and the scope they belong to; the drawing layer attaches to these.
  drawingStore?: DrawingStore;
  drawingScope?: DrawingScope;
  initialTimeframe?: string;
  initialTheme?: string;
  bottomSlot?: ReactNode;
  onEndSession(): void;
  // Hands the controller out (the page's benchmark hook outside the host).
  onController?(controller: ChartController | null): void;
  // Tests hand in a recording stand-in of the indicator manager.
  createIndicatorManager?: IndicatorManagerFactory;
  // The drawings' pane painter (the chart page passes the real one; without it no drawings).
  createDrawingPainter?: DrawingPainterFactory;
  onDrawings?(drawings: ChartDrawings | null): void;
}

const NO_INDICATORS: ChartIndicatorsState = { instances: [], statuses: [] };
const noSubscription = () => () => {};

// The indicator list and statuses of the mounted chart (none before the chart exists).
function useIndicators(indicators: ChartIndicators | null): ChartIndicatorsState {
  return useSyncExternalStore(
    indicators ? (l) => indicators.subscribe(l) : noSubscription,
    () => indicators?.getState() ?? NO_INDICATORS,
  );
}

export function ChartView(props: ChartViewProps) {
  const { engine, source, snapshots, theme, storage } = props;
  const container = useRef<HTMLDivElement>(null);
  const overlayHost = useRef<HTMLDivElement>(null);
  const futureLabel = useRef<HTMLDivElement>(null);
  const [railHost, setRailHost] = useState<HTMLDivElement | null>(null);
  const controller = useRef<ChartController | null>(null);
  const [ctx, setCtx] = useState<ChartLayerContext | null>(null);
  const [view, setView] = useState<ViewState>({
    timeframe: props.initialTimeframe ?? DEFAULT_TIMEFRAME,
    loading: true,
    failedTimeframe: null,
    count: 0,
    scrolledAway: false,
    precision: 5,
    newest: null,
    loadToken: 0,
  });
  const [favorites, setFavorites] = useState(() => readFavorites(storage));
  const [menu, setMenu] = useState<MenuPlace | null>(null);
  // Primitive selections: a new frame with the same symbol does not re-render the view.
  const symbol = useStore(snapshots, (s) => (typeof s.snapshot?.symbol === 'string' ? s.snapshot.symbol.trim() : ''));
  const pipSize = useStore(snapshots, (s) => Number((s.snapshot as { pip_size?: unknown } | null)?.pip_size) || 0);
  const themeName = useStore(theme, (s) => s.mode);
  const onControllerRef = useRef(props.onController);
  onControllerRef.current = props.onController;

  if (props.initialTheme !== undefined) theme.getState().seed(props.initialTheme);

  useEffect(() => {
    if (!container.current || !overlayHost.current) return undefined;
    const c = new ChartController({
      container: container.current,
      overlayHost: overlayHost.current,
      futureLabel: futureLabel.current,
      engine,
      source,
      snapshots,
      theme,
      timeframe: props.initialTimeframe ?? DEFAULT_TIMEFRAME,
      onState: setView,
      storage,
      createIndicatorManager: props.createIndicatorManager,
    });
    controller.current = c;
    setCtx(c.context);
    setView(c.getState());
    onControllerRef.current?.(c);
    return () => {
      onControllerRef.current?.(null);
      controller.current = null;
      setCtx(null);
      c.dispose();
    };
    // The chart is made once per set of clients.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [engine, source, snapshots, theme]);

  const resetView = useCallback(() => controller.current?.resetView(), []);

  const indicators = ctx ? (controller.current?.indicators ?? null) : null;
  const { instances, statuses } = useIndicators(indicators);
  const [pickerOpen, setPickerOpen] = useState(false);
  const [settingsFor, setSettingsFor] = useState<string | null>(null);
  const [registry, setRegistry] = useState<IndicatorRegistry | null>(null);
  const changeInstances = (change: (list: ChartIndicatorsState['instances']) => ChartIndicatorsState['instances']) => {
    if (indicators) indicators.setInstances(change(indicators.getState().instances));
  };
  // The settings dialog needs the registry's entries; with stored instances it loads at mount,
  // before the first draw brings the library in.
  useEffect(() => {
    if (registry || instances.length === 0) return undefined;
    let live = true;
    loadRegistry().then(
      (r) => {
        if (live) setRegistry(r);
      },
      (error) => console.warn('[ChartView] indicator registry load failed', error),
    );
    return () => {
      live = false;
    };
  }, [registry, instances.length]);
  const settingsInstance = instances.find((i) => i.instanceId === settingsFor) ?? null;
  const settingsEntry = settingsInstance ? (registry?.get(settingsInstance.indicatorId) ?? null) : null;

  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.altKey && (e.key === 'r' || e.key === 'R' || e.code === 'KeyR') && !isTextField(e.target)) {
        e.preventDefault();
        resetView();
      }
    };
    window.addEventListener('keydown', key);
    return () => window.removeEventListener('keydown', key);
  }, [resetView]);

  const onContextMenu = (e: React.MouseEvent) => {
    e.preventDefault();
    const c = controller.current;
    if (!c || !ctx) return;
    // Only the chart itself: not its toolbars, handles, dialogs or readouts.
    if (!(e.target instanceof Node) || !container.current?.contains(e.target)) return;
    if (!c.arbiter.isChartInteractive() || ctx.measureControl.isActive()) return;
    const rect = container.current?.getBoundingClientRect();
    const price = rect ? c.priceAt(e.clientY - rect.top) : null;
    setMenu({ x: e.clientX, y: e.clientY, price, precision: view.precision });
  };

  return (
    <div className="chart-view" data-testid="chart-view">
      <ChartToolbar
        symbol={symbol}
        timeframe={view.timeframe}
        favorites={favorites}
        failedTimeframe={view.failedTimeframe}
        theme={theme}
        onTimeframe={(tf: Timeframe) => controller.current?.setTimeframe(tf)}
        onToggleFavorite={(tf) =>
          setFavorites((list) => {
            const next = toggleFavorite(list, tf);
            writeFavorites(storage, next);
            return next;
          })
        }
        onRetry={() => controller.current?.retry()}
        onEndSession={props.onEndSession}
        indicatorCount={instances.length}
        onIndicators={() => setPickerOpen(true)}
      />
      <div className="chart-body">
        <div ref={setRailHost} className="chart-tool-rail" data-slot="tool-rail" />
        <div className="chart-column">
          <div className="chart-pane" onContextMenu={onContextMenu}>
            <div ref={container} className="chart-container" data-testid="chart-container" />
            <div ref={overlayHost} className="chart-overlay-host" />
            {ctx && (
              <>
                <TradeOverlayLayer ctx={ctx} />
                <NewsFlagLayer ctx={ctx} />
                <MeasureLayer ctx={ctx} />
                {props.createDrawingPainter && (
                  <DrawingLayer
                    ctx={ctx}
                    createPainter={props.createDrawingPainter}
                    storage={storage}
                    store={props.drawingStore}
                    scope={props.drawingScope}
                    pipSize={pipSize}
                    theme={themeName}
                    railHost={railHost}
                    onDrawings={props.onDrawings}
                  />
                )}
              </>
            )}
            <ChartLegend snapshots={snapshots} symbol={symbol} timeframe={view.timeframe} precision={view.precision} pipSize={pipSize}>
              {instances.length > 0 && (
                <IndicatorLegend
                  instances={instances}
                  statuses={statuses}
                  onToggleVisible={(id) => changeInstances((list) => toggleInstance(list, id))}
                  onOpenSettings={setSettingsFor}
                  onRemove={(id) => {
                    if (settingsFor === id) setSettingsFor(null);
                    changeInstances((list) => removeInstance(list, id));
                  }}
                />
              )}
            </ChartLegend>
            <IndicatorPicker
              open={pickerOpen}
              activeIds={instances.map((i) => i.indicatorId)}
              onAdd={(entry) => changeInstances((list) => addInstance(list, entry))}
              onClose={() => setPickerOpen(false)}
            />
            <IndicatorSettingsDialog
              open={settingsInstance !== null && settingsEntry !== null}
              entry={settingsEntry}
              instance={settingsInstance}
              onCancel={() => setSettingsFor(null)}
              onOk={(inputs, plots) => {
                const id = settingsFor;
                setSettingsFor(null);
                if (id) changeInstances((list) => applySettings(list, id, inputs, plots));
              }}
            />
            <div ref={futureLabel} className="chart-future-label" style={{ display: 'none' }} />
            {isDebugBuild() && <DiagnosticsView />}
            {view.scrolledAway && (
              <button
                type="button"
                style={controller.current?.resetButtonPlace()}
                className="chart-reset-button"
                title="Jump to current bar & reset price scale (Alt+R)"
                aria-label="Jump to current bar and reset price scale"
                onClick={resetView}
              >
                ⇥
              </button>
            )}
            <span
              className="sr-only"
              data-testid="chart-loaded-count"
              data-loading={view.loading ? '1' : '0'}
              data-newest={view.newest ?? ''}
              data-load-token={view.loadToken}
            >
              {view.count}
            </span>
            <span className="sr-only" data-testid="chart-indicator-panes" data-panes={statuses.map((st) => st.paneIndex).join(',')} />
          </div>
          {props.bottomSlot}
        </div>
      </div>
      {menu && (
        <ChartContextMenu
          place={menu}
          onReset={resetView}
          onRemoveIndicators={instances.length > 0 ? () => changeInstances(() => []) : null}
          onClose={() => setMenu(null)}
        />
      )}
    </div>
  );
}
