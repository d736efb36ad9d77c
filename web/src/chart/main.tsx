// The chart page's start-up: error reporting first, then the clients (the host's, or fixtures
// when the page is opened outside the window host), the drawing store and first scope, and the
// React tree.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import '../shared/styles.css';
import './chart.css';
import { hostBridge } from '../shared/bridge';
import type { DeckDeps } from '../shared/deck';
import type { SessionPiecesEnv } from '../shared/ribbon/context';
import { insideHost } from '../shared/host';
import { pageIntentBuilder } from '../shared/intents';
import { pageStorage } from '../shared/storage';
import { createSimStore } from '../shared/store';
import { ChartApp } from './ChartApp';
import { ChartErrorBoundary } from './ChartErrorBoundary';
import type { ChartController } from './chartController';
import type { ChartDrawings } from './chartDrawings';
import { type BarSource, type EngineClient, HostBarSource, HostEngineClient } from './clients';
import { chart_fatal, errorDetail } from './diagnostics';
import { paneDrawingPainter } from './drawings/DrawingLayer';
import { type DrawingScope, DrawingStore, type EnumerableStorage, followScope, makeScope } from './drawings/store';
import { FixtureBarSource, FixtureEngineClient } from './fixtures';
import { createThemeStore } from './theme';

window.addEventListener('error', (event) => {
  console.error('[Chart] uncaught error:', event.error ?? event.message);
  chart_fatal(`ERROR: ${event.error ? errorDetail(event.error) : String(event.message)}`);
});
window.addEventListener('unhandledrejection', (event) => {
  console.error('[Chart] unhandled rejection:', event.reason);
  chart_fatal(`UNHANDLED REJECTION: ${errorDetail(event.reason)}`);
});

async function mount(): Promise<void> {
  const root = document.getElementById('root');
  if (!root) throw new Error('[Chart] mount failed: div#root not found in chart.html');

  const hosted = insideHost();
  let engine: EngineClient;
  let source: BarSource;
  let deck: DeckDeps;
  let sessionEnv: SessionPiecesEnv | undefined;
  const storage = pageStorage();
  if (hosted) {
    engine = new HostEngineClient(hostBridge);
    source = new HostBarSource(hostBridge);
    // The shared layer starts (and talks to the native side) only inside the host.
    deck = (await import('../shared/page')).pageDeck;
    const { commands } = await import('../shared/commands');
    sessionEnv = {
      deck,
      sendSimCommand: (cmd, options) => commands.sendSimCommand(cmd, options),
      updateDragCandidate: (candidate) => commands.updateDragCandidate(candidate),
      reportPointerPrice: (report) => commands.chartReportPointerPrice(report),
    };
  } else {
    engine = new FixtureEngineClient();
    source = new FixtureBarSource();
    deck = {
      store: createSimStore({ storage }),
      dispatchEngineAction: () => Promise.reject(new Error('no window host')),
      intents: pageIntentBuilder,
    };
  }
  console.info(`[Chart] runtime: ${hosted ? 'window host' : 'standalone'}; clients: ${hosted ? 'HostEngineClient + HostBarSource' : 'FixtureEngineClient + FixtureBarSource'}`);

  let drawingStorage: EnumerableStorage | null = null;
  try {
    drawingStorage = window.localStorage;
  } catch (error) {
    console.warn('[Chart] local storage unavailable; drawings are not kept', error);
  }
  const drawingStore = new DrawingStore(drawingStorage);
  try {
    drawingStore.purgeLegacyV1Keys();
  } catch (error) {
    console.warn('[Chart] legacy drawing-key purge failed; continuing mount', error);
  }

  let scope: DrawingScope = makeScope('', '');
  try {
    scope = followScope(scope, await engine.getDomainState());
  } catch (error) {
    console.warn('[Chart] initial domain state unavailable; drawing persistence symbol/session unknown', error);
  }

  const themeStore = createThemeStore(storage);
  // Outside the host the page is a development and benchmark stand-in: its controller is
  // reachable for the frame-time benchmark.
  const onController = hosted
    ? undefined
    : (c: ChartController | null) => {
        (window as unknown as { __velmoraChart?: ChartController | null }).__velmoraChart = c;
      };
  const onDrawings = hosted
    ? undefined
    : (d: ChartDrawings | null) => {
        (window as unknown as { __velmoraDrawings?: ChartDrawings | null }).__velmoraDrawings = d;
      };

  createRoot(root).render(
    <StrictMode>
      <ChartErrorBoundary>
        <ChartApp
          engine={engine}
          source={source}
          insideHost={hosted}
          simStore={deck.store}
          deck={deck}
          sessionEnv={sessionEnv}
          themeStore={themeStore}
          storage={storage}
          drawingStore={drawingStore}
          scope={scope}
          onController={onController}
          onDrawings={onDrawings}
          createDrawingPainter={paneDrawingPainter}
        />
      </ChartErrorBoundary>
    </StrictMode>,
  );
}

mount().catch((error) => {
  console.error('[Chart] mount failed:', error);
  chart_fatal(`MOUNT FAILED: ${errorDetail(error)}`);
});
