// Test double of the page's bridge: records every command call and subscription, answers calls
// from a per-command script, and lets a test emit events. Tests only; no page imports it (the
// release build is checked for this file's marker).
import type { BridgeEvent, HostBridge } from '../bridge';
import { Channel } from '../host';
import { parseJson, stringifyJson } from '../json';

export const RECORDING_BRIDGE_MARKER = 'velmora-recording-bridge';

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown>;
}

// An answer: a value, a failure (`{ fail: text }`), or a function of the arguments.
export type Answer = unknown | { fail: string } | ((args: Record<string, unknown>) => unknown);

interface Deferred {
  call: RecordedCall;
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

export class RecordingBridge implements HostBridge {
  readonly marker = RECORDING_BRIDGE_MARKER;
  readonly calls: RecordedCall[] = [];
  readonly listeners = new Map<string, Set<(event: BridgeEvent<unknown>) => void>>();
  private readonly answers = new Map<string, Answer[]>();
  private readonly held = new Set<string>();
  readonly deferred: Deferred[] = [];
  hosted = true;

  // Answers the next calls of `cmd` in turn; the last answer repeats. Unscripted commands
  // answer null.
  answer(cmd: string, ...answers: Answer[]): this {
    this.answers.set(cmd, answers);
    return this;
  }

  // Calls of `cmd` wait until the test settles them through `deferred`.
  hold(cmd: string): this {
    this.held.add(cmd);
    return this;
  }

  invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    // The wire form: what the native side would read.
    const call = { cmd, args: parseJson(stringifyJson(args) ?? '{}') as Record<string, unknown> };
    this.calls.push(call);
    if (this.held.has(cmd)) {
      return new Promise<T>((resolve, reject) => {
        this.deferred.push({ call, resolve: resolve as (value: unknown) => void, reject });
      });
    }
    const list = this.answers.get(cmd);
    const next = list && list.length > 1 ? list.shift() : list?.[0];
    let value: unknown = next === undefined ? null : next;
    if (typeof value === 'function') value = (value as (a: Record<string, unknown>) => unknown)(args);
    if (value && typeof value === 'object' && 'fail' in value && Object.keys(value).length === 1) {
      return Promise.reject((value as { fail: string }).fail);
    }
    return Promise.resolve(value as T);
  }

  async listen<T = unknown>(event: string, handler: (event: BridgeEvent<T>) => void): Promise<() => Promise<void>> {
    let set = this.listeners.get(event);
    if (!set) {
      set = new Set();
      this.listeners.set(event, set);
    }
    const h = handler as (event: BridgeEvent<unknown>) => void;
    set.add(h);
    return async () => {
      set.delete(h);
    };
  }

  emit(event: string, payload: unknown): void {
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler({ payload });
  }

  channel<T = unknown>(onMessage: (message: T) => void): Channel<T> {
    return new Channel(onMessage);
  }

  insideHost(): boolean {
    return this.hosted;
  }

  // The recorded calls of one command, or every command name in call order.
  argsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }
  names(): string[] {
    return this.calls.map((c) => c.cmd);
  }
}
