// The Helmdeck page: the shared layer of this window, the engine-state feed and the deck.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import '../shared/styles.css';
import { hostBridge } from '../shared/bridge';
import { commands } from '../shared/commands';
import { events } from '../shared/events';
import { pageDeck, simStore, useDeckActions } from '../shared/page';
import { SessionPiecesProvider, type SessionPiecesEnv } from '../shared/ribbon/context';
import { pageStorage } from '../shared/storage';
import { Deck, type DeckHost } from './Deck';
import { createControllerNative } from './native';

const DOMAIN_POLL_MS = 500;

const root = document.getElementById('root');
if (!root) throw new Error('[Helmdeck] mount failed: div#root not found in controller.html');

// The engine's frames: every update, and a poll that catches up after a missed one.
events
  .onDomainUpdate((frame) => {
    if (frame !== null && frame !== undefined) simStore.getState().setDomainState(frame);
  })
  .catch((error: unknown) => console.warn('[Helmdeck] sim://domain-update unavailable:', error));
window.setInterval(() => {
  commands.getDomainState().then(
    (frame) => {
      if (frame !== null && frame !== undefined) simStore.getState().setDomainState(frame);
    },
    () => {},
  );
}, DOMAIN_POLL_MS);

const env: SessionPiecesEnv = {
  deck: pageDeck,
  sendSimCommand: (cmd, options) => commands.sendSimCommand(cmd, options),
  updateDragCandidate: (candidate) => commands.updateDragCandidate(candidate),
};

const host: DeckHost = {
  native: createControllerNative(commands, hostBridge),
  commands,
  getActiveSessionSymbol: () => hostBridge.invoke<unknown>('get_active_session_symbol', {}),
  onCalendarUpdate: (handler) => events.onCalendarUpdate(handler),
  storage: pageStorage(),
};

function HelmdeckPage() {
  const actions = useDeckActions({ origin: 'Helmdeck' });
  return <Deck host={host} actions={actions} />;
}

createRoot(root).render(
  <StrictMode>
    <SessionPiecesProvider env={env}>
      <HelmdeckPage />
    </SessionPiecesProvider>
  </StrictMode>,
);
