// The drawings on the chart: the painter attached to the candle series, the controller fed by
// the arbiter, keys and double clicks, the text editor and the marquee over the pane, and the
// rail, toolbars, object tree and settings dialog around them.
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { createPortal } from 'react-dom';
import type { ISeriesPrimitive, Time } from 'lightweight-charts';
import type { StorageLike } from '../../shared/storage';
import { ChartDrawings, type DrawingPainter } from '../chartDrawings';
import { chart_diagnostics_line } from '../diagnostics';
import type { ChartLayerContext } from '../layers';
import { isTextField } from '../textField';
import { themeMode } from '../theme';
import type { Drawing } from './document';
import { readFavorites, toggleFavorite, writeFavorites } from './preferences';
import { timeframeMs } from '../timeframes';
import { DrawingPanePrimitive } from './paint';
import type { DrawingScope, DrawingStore } from './store';
import { DrawingSettingsDialog } from './ui/DrawingSettingsDialog';
import { FavoritesBar } from './ui/FavoritesBar';
import { ObjectTree } from './ui/ObjectTree';
import { copyText, SelectedToolbar } from './ui/SelectedToolbar';
import { ToolRail } from './ui/ToolRail';

export type PaneDrawingPainter = DrawingPainter & ISeriesPrimitive<Time>;
export type DrawingPainterFactory = (ctx: ChartLayerContext, log: (message: string) => void) => PaneDrawingPainter;

// The real pane painter, reading the view's bars, timeframe and future axis.
export const paneDrawingPainter: DrawingPainterFactory = (ctx, log) =>
  new DrawingPanePrimitive({ bars: () => ctx.bars(), timeframeMs: () => timeframeMs(ctx.timeframe()), future: () => ctx.future(), log });

export interface DrawingLayerProps {
  ctx: ChartLayerContext;
  createPainter: DrawingPainterFactory;
  storage: StorageLike | null;
  store?: DrawingStore;
  scope?: DrawingScope;
  pipSize: number;
  theme: string;
  // Where the tool rail goes (beside the pane).
  railHost?: HTMLElement | null;
  // Hands the drawings out (the page's benchmark hook outside the host).
  onDrawings?(drawings: ChartDrawings | null): void;
  log?: (message: string) => void;
}


interface Live {
  d: ChartDrawings;
  painter: PaneDrawingPainter;
}

export function DrawingLayer(props: DrawingLayerProps) {
  const { ctx } = props;
  const [live, setLive] = useState<Live | null>(null);
  const pipSize = useRef(props.pipSize);
  pipSize.current = props.pipSize;
  const theme = useRef(props.theme);
  theme.current = props.theme;
  const made = useRef({ createPainter: props.createPainter, storage: props.storage, log: props.log ?? chart_diagnostics_line, onDrawings: props.onDrawings });

  // One painter and controller per chart, made and let go with it.
  useEffect(() => {
    const { createPainter, storage, log, onDrawings } = made.current;
    const painter = createPainter(ctx, log);
    ctx.series.attachPrimitive(painter);
    const d = new ChartDrawings({ ctx, painter, storage, pipSize: () => pipSize.current, theme: () => theme.current, log });
    setLive({ d, painter });
    onDrawings?.(d);
    return () => {
      onDrawings?.(null);
      setLive(null);
      d.dispose();
      try {
        ctx.series.detachPrimitive(painter);
      } catch {
        // the chart is already gone
      }
    };
  }, [ctx]);

  return live ? <DrawingLayerUi {...props} live={live} /> : null;
}

function DrawingLayerUi(props: DrawingLayerProps & { live: Live }) {
  const { ctx, live, storage } = props;
  const drawings = live.d;
  const c = drawings.controller;
  const snap = useSyncExternalStore(
    (l) => drawings.subscribe(l),
    () => drawings.getSnapshot(),
  );
  const [favorites, setFavorites] = useState(() => readFavorites(storage));
  const [treeOpen, setTreeOpen] = useState(false);
  // Scrolling, zooming and resizing move the selected drawing, so its toolbar follows.
  const [, setViewTick] = useState(0);
  useEffect(() => ctx.subscribe((n) => n !== 'theme' && setViewTick((t) => t + 1)), [ctx]);

  useEffect(() => {
    drawings.useScope(props.scope ?? null, props.store ?? null);
  }, [drawings, props.scope, props.store]);

  // A change of theme or pip size reaches the position labels.
  useEffect(() => {
    drawings.refreshDisplay();
  }, [drawings, props.pipSize, props.theme]);

  const dialogOpen = snap.settingsFor !== null;
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      // The settings dialog is modal: its keys (Delete in a field, Escape) are its own.
      if (dialogOpen || (e.target instanceof Element && e.target.closest('[role=dialog],[role=menu]'))) return;
      if ((e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey && (e.key === 'c' || e.key === 'C') && !isTextField(e.target)) {
        const selected = drawings.getSnapshot().drawings.filter((d) => drawings.getSnapshot().selection.includes(d.id));
        if (selected.length > 0) {
          e.preventDefault();
          navigator.clipboard?.writeText(copyText(selected)).catch(() => {});
        }
        return;
      }
      drawings.handleKeyDown(e);
    };
    window.addEventListener('keydown', key);
    let el: HTMLElement | null = null;
    try {
      el = ctx.chart.chartElement();
    } catch {
      el = null;
    }
    const dbl = (e: MouseEvent) => {
      const rect = el?.getBoundingClientRect();
      if (rect) drawings.handleDoubleClick(e.clientX - rect.left, e.clientY - rect.top);
    };
    // A press on a drawing captures the pointer to the chart's container, which then receives
    // the double click itself: listen there, not only on the chart element inside it.
    const dblTarget = el?.parentElement ?? el;
    dblTarget?.addEventListener('dblclick', dbl);
    return () => {
      window.removeEventListener('keydown', key);
      dblTarget?.removeEventListener('dblclick', dbl);
    };
  }, [drawings, ctx, dialogOpen]);

  let pane = { width: 0, height: 0 };
  try {
    pane = ctx.chart.paneSize(0);
  } catch {
    // no pane yet
  }
  const selected = snap.selection.map((id) => snap.drawings.find((d) => d.id === id)).filter((d): d is Drawing => d !== undefined);
  const measureActive = ctx.measureControl.isActive();
  const settingsDrawing = snap.settingsFor ? (snap.drawings.find((d) => d.id === snap.settingsFor) ?? null) : null;

  const rail = (
    <ToolRail
      activeTool={snap.tool}
      stayInTool={snap.stayInTool}
      theme={themeMode(props.theme)}
      magnetMode={snap.magnet}
      lockAll={snap.lockAll}
      hideAll={snap.hideAll}
      drawingCount={snap.count}
      measureActive={measureActive}
      favorites={favorites}
      objectTreeOpen={treeOpen}
      onSelectTool={(tool) => drawings.selectTool(tool)}
      onToggleStay={() => drawings.setStayInTool(!snap.stayInTool)}
      onMagnetToggle={() => drawings.toggleMagnet()}
      onMagnetSet={(mode) => drawings.setMagnet(mode)}
      onToggleLock={() => drawings.setLockAll(!snap.lockAll)}
      onToggleHide={() => drawings.setHideAll(!snap.hideAll)}
      onRemoveAll={() => c.removeAllDrawings()}
      onToggleMeasure={() => drawings.toggleMeasure()}
      onToggleFavorite={(tool) =>
        setFavorites((list) => {
          const next = toggleFavorite(list, tool);
          writeFavorites(storage, next);
          return next;
        })
      }
      onToggleObjectTree={() => setTreeOpen((open) => !open)}
    />
  );

  return (
    <>
      {props.railHost && createPortal(rail, props.railHost)}
      {favorites.length > 0 && (
        <FavoritesBar
          favorites={favorites}
          activeTool={snap.tool}
          paneSize={pane}
          storage={storage}
          onSelect={(tool) => drawings.selectTool(tool)}
        />
      )}
      {selected.length > 0 && !snap.gesture && (
        <SelectedToolbar
          drawings={selected}
          anchorPoints={drawings.anchorPixels(selected[0].id)}
          paneSize={pane}
          storage={storage}
          interactive={snap.tool === 'select' && !measureActive}
          resolution={snap.resolution}
          onApplyMixed={(updates) => c.applyMixedStyleUpdates(updates)}
          onApplyBatch={(updates, resetKinds) => c.applyBatchUpdates(updates, resetKinds)}
          onOpenSettings={(id) => drawings.openSettings(id)}
          onToggleLocked={() => c.toggleSelectedLocked()}
          onRemove={() => c.deleteSelected()}
          onZOrder={(id, move) => c.moveZOrder(id, move)}
          onClone={() => c.duplicateSelected()}
          onHide={(ids) => c.hideDrawings(ids)}
          onShow={(ids) => {
            for (const id of ids) if (snap.drawings.find((d) => d.id === id)?.hidden) c.toggleHidden(id);
          }}
        />
      )}
      {treeOpen && (
        <ObjectTree
          drawings={snap.drawings}
          selectedIds={snap.selection}
          resolution={snap.resolution}
          lockAll={snap.lockAll}
          onSelect={(id) => c.selectById(id)}
          onMove={(id, move) => c.moveZOrder(id, move)}
          onToggleHidden={(id) => c.toggleHidden(id)}
          onToggleLocked={(id) => c.toggleLocked(id)}
          onSettings={(id) => drawings.openSettings(id)}
          onDelete={(id) => c.deleteById(id)}
          onClose={() => setTreeOpen(false)}
        />
      )}
      {settingsDrawing && (
        <DrawingSettingsDialog
          key={settingsDrawing.id}
          drawing={settingsDrawing}
          barTimes={ctx.bars().filter((b) => !b.gap).map((b) => b.time)}
          lockAll={snap.lockAll}
          storage={storage}
          onPreview={(patch) => c.previewDrawingSettings(settingsDrawing.id, patch)}
          onRestore={(snapshot) => c.restoreDrawingSnapshot(snapshot)}
          onCommit={(snapshot, patch, reset) => c.commitDrawingSettings(settingsDrawing.id, snapshot, patch, reset)}
          onClose={() => drawings.openSettings(null)}
        />
      )}
      {snap.marquee && (
        <div
          className="drawing-marquee"
          data-testid="drawing-marquee"
          style={{ left: snap.marquee.left, top: snap.marquee.top, width: snap.marquee.width, height: snap.marquee.height }}
        />
      )}
      {snap.editing.id !== null && <TextEditor drawings={drawings} id={snap.editing.id} value={snap.editing.value} />}
    </>
  );
}

// The text input over a text drawing while it is edited: Enter or leaving commits, Escape cancels.
function TextEditor({ drawings, id, value }: { drawings: ChartDrawings; id: string; value: string }) {
  const input = useRef<HTMLInputElement>(null);
  const [place] = useState(() => drawings.anchorPixels(id)?.[0] ?? null);
  const done = useRef(false);
  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, []);
  const c = drawings.controller;
  return (
    <input
      ref={input}
      className="drawing-text-editor"
      data-testid="drawing-text-editor"
      aria-label="Drawing text"
      style={{ left: place?.x ?? 8, top: place?.y ?? 8 }}
      value={value}
      onChange={(e) => c.setEditingValue(e.target.value)}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === 'Enter') {
          done.current = true;
          c.commitTextEdit();
        } else if (e.key === 'Escape') {
          done.current = true;
          c.cancelTextEdit();
        }
      }}
      onBlur={() => {
        if (!done.current) c.commitTextEdit();
      }}
    />
  );
}
