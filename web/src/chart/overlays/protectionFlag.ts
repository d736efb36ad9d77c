// `protection_drag_active`: true while a stop or target level is being dragged. The chart's
// context menu and other gestures stay off while it is set.
export interface Flag {
  get(): boolean;
  set(on: boolean): void;
  subscribe(listener: (on: boolean) => void): () => void;
}

export function createFlag(): Flag {
  let value = false;
  const listeners = new Set<(on: boolean) => void>();
  return {
    get: () => value,
    set(on) {
      if (on === value) return;
      value = on;
      for (const l of [...listeners]) {
        try {
          l(on);
        } catch {
          // One failing listener must not keep the others from hearing the change.
        }
      }
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

export const protectionDragActive: Flag = createFlag();
