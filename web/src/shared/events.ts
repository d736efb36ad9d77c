// One wrapper per native event the pages subscribe to. Each takes a handler and resolves, once
// subscribed, with the function that ends the subscription.
import { type HostBridge, hostBridge } from './bridge';
import { type GrowDir, normalizeGrowDir } from './commands';
import type { ChartCalendarEvent, LaunchProgress, StateFrame } from './types';

export const EVENTS = {
  growDir: 'controller-grow-dir',
  windowState: 'main://window-state',
  launchProgress: 'sim://launch-progress',
  domainUpdate: 'sim://domain-update',
  calendarUpdate: 'sim://calendar-update',
} as const;

type Unlisten = () => Promise<void>;

// A 64-bit id as exact decimal text, whether it came as a number, a BigInt or a text.
export function idText(value: unknown): string {
  if (typeof value === 'bigint') return value.toString();
  if (typeof value === 'number' && Number.isFinite(value)) return Number.isSafeInteger(value) ? String(value) : BigInt(value).toString();
  if (typeof value === 'string') return value.trim();
  return '';
}

export function readLaunchProgress(payload: unknown): LaunchProgress {
  const p = (payload ?? {}) as Record<string, unknown>;
  const text = (v: unknown) => (typeof v === 'string' ? v : '');
  return { request_id: idText(p.request_id), target: text(p.target), phase: text(p.phase), detail: text(p.detail) };
}

export function createEvents(bridge: HostBridge) {
  return {
    onGrowDir: (handler: (dir: GrowDir) => void): Promise<Unlisten> =>
      bridge.listen(EVENTS.growDir, (e) => handler(normalizeGrowDir(e.payload))),
    // `maximized` is true only when the payload says exactly true.
    onMainWindowState: (handler: (state: { maximized: boolean }) => void): Promise<Unlisten> =>
      bridge.listen<{ maximized?: unknown } | null>(EVENTS.windowState, (e) =>
        handler({ maximized: e.payload?.maximized === true }),
      ),
    onLaunchProgress: (handler: (progress: LaunchProgress) => void): Promise<Unlisten> =>
      bridge.listen(EVENTS.launchProgress, (e) => handler(readLaunchProgress(e.payload))),
    onDomainUpdate: (handler: (frame: StateFrame) => void): Promise<Unlisten> =>
      bridge.listen<StateFrame>(EVENTS.domainUpdate, (e) => handler(e.payload)),
    onCalendarUpdate: (handler: (events: ChartCalendarEvent[]) => void): Promise<Unlisten> =>
      bridge.listen<ChartCalendarEvent[]>(EVENTS.calendarUpdate, (e) => handler(e.payload)),
  };
}
export type Events = ReturnType<typeof createEvents>;

export const events: Events = createEvents(hostBridge);
