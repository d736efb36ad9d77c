// The controller window's native commands as the deck calls them. A program built without
// them (the command answers that it is not available) leaves the deck usable: the first such
// answer is logged once and later calls of that command are not sent.
import type { Commands, GrowDir } from '../shared/commands';
import { normalizeGrowDir } from '../shared/commands';
import type { HostBridge } from '../shared/bridge';

const MISSING = /is not available in this build|unknown command/i;

export const MISSING_COMMAND = Symbol('missing native command');

export interface ControllerNative {
  // The grow direction, or MISSING_COMMAND when the program lacks the command.
  setControllerSize(width: number, height: number): Promise<GrowDir | typeof MISSING_COMMAND>;
  getControllerGrowDir(): Promise<GrowDir | typeof MISSING_COMMAND>;
  startDragging(): Promise<void>;
  hide(): Promise<void>;
  onGrowDir(handler: (dir: GrowDir) => void): Promise<() => Promise<void>>;
}

export function createControllerNative(
  commands: Pick<Commands, 'setControllerSize' | 'getControllerGrowDir' | 'startDraggingControllerWindow' | 'hideControllerWindow'>,
  bridge: Pick<HostBridge, 'listen'>,
  log: Pick<Console, 'warn'> = console,
): ControllerNative {
  const missing = new Set<string>();
  // Runs `call` unless `name` is known missing; a missing-command answer is noted and logged
  // once, any other failure is the caller's.
  const guarded = async <T>(name: string, call: () => Promise<T>): Promise<T | typeof MISSING_COMMAND> => {
    if (missing.has(name)) return MISSING_COMMAND;
    try {
      return await call();
    } catch (error) {
      if (MISSING.test(String(error))) {
        missing.add(name);
        log.warn(`[Helmdeck] ${name} is not available in this program; the deck goes on without it.`);
        return MISSING_COMMAND;
      }
      throw error;
    }
  };
  return {
    setControllerSize: (width, height) => guarded('set_controller_size', () => commands.setControllerSize(width, height)),
    getControllerGrowDir: () => guarded('get_controller_grow_dir', () => commands.getControllerGrowDir()),
    startDragging: async () => {
      await guarded('start_dragging_controller_window', () => commands.startDraggingControllerWindow());
    },
    hide: async () => {
      await guarded('hide_controller_window', () => commands.hideControllerWindow());
    },
    onGrowDir: (handler) => bridge.listen('controller-grow-dir', (e) => handler(normalizeGrowDir(e.payload))),
  };
}
