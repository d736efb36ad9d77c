// What the typed wrappers and the store need of the native side: a command call, an event
// subscription, a per-call channel and the "inside the host" probe. The page's real bridge is
// `hostBridge` (host.ts); tests hand the wrappers a recording fake of the same shape.
import { Channel, insideHost, invoke, listen } from './host';

export interface BridgeEvent<T> {
  payload: T;
}

export interface HostBridge {
  // Resolves with the command's JSON answer or rejects with its failure text.
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  // Resolves, once subscribed, with the function that ends the subscription.
  listen<T = unknown>(event: string, handler: (event: BridgeEvent<T>) => void): Promise<() => Promise<void>>;
  // A channel to pass as a command argument; it receives that call's messages.
  channel<T = unknown>(onMessage: (message: T) => void): Channel<T>;
  insideHost(): boolean;
}

export const hostBridge: HostBridge = {
  invoke: (cmd, args) => invoke(cmd, args),
  listen: (event, handler) => listen(event, handler),
  channel: (onMessage) => new Channel(onMessage),
  insideHost: () => insideHost(),
};
