// What the session pieces need of their page: its store, its intent path and the two terminal
// commands. The page provides it once; tests provide a store and a recording bridge.
import { type ReactNode, createContext, useContext } from 'react';
import { useStore } from 'zustand';
import type { SimCommandOptions } from '../commands';
import type { DeckDeps } from '../deck';
import type { SimState, SimStore } from '../store';

export interface SessionPiecesEnv {
  deck: DeckDeps;
  sendSimCommand: (cmd: number, options?: SimCommandOptions) => Promise<unknown>;
  updateDragCandidate: (candidate: unknown) => Promise<void>;
  // Moves a pointer leg as a drag of its line there would (`chart_report_pointer_price`). Only
  // the chart page has it: an MT5 session takes its pointer input from the terminal.
  reportPointerPrice?: (report: PointerPriceReport) => Promise<unknown>;
}

export interface PointerPriceReport {
  session_id: number;
  revision: number;
  ticket: number;
  is_sl: boolean;
  price: number;
}

const SessionPiecesContext = createContext<SessionPiecesEnv | null>(null);

export function SessionPiecesProvider({ env, children }: { env: SessionPiecesEnv; children?: ReactNode }) {
  return <SessionPiecesContext.Provider value={env}>{children}</SessionPiecesContext.Provider>;
}

export function useSessionEnv(): SessionPiecesEnv {
  const env = useContext(SessionPiecesContext);
  if (!env) throw new Error('session pieces rendered outside SessionPiecesProvider');
  return env;
}

export function usePieceStore(): SimStore {
  return useSessionEnv().deck.store;
}

// One store field (or derived value) of the page's store.
export function useSim<T>(selector: (state: SimState) => T): T {
  return useStore(usePieceStore(), selector);
}

export const cx = (...parts: (string | false | null | undefined)[]) => parts.filter(Boolean).join(' ');

// Sends a terminal command; a failure changes nothing and the next action tries again.
export function sendQuietly(env: SessionPiecesEnv, cmd: number, options: SimCommandOptions): void {
  void env.sendSimCommand(cmd, options).catch(() => {});
}
