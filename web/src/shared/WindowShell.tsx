import { useConnection } from './connection';
import type { ConnectionState } from './host';
import { simStore } from './page';
import { useSimStore } from './store';
import { StatusBadge, type Tone, ToggleSwitch } from './ui/primitives';

const STATE_TEXT: Record<ConnectionState, string> = {
  connecting: 'Connecting…',
  connected: 'Connected',
  disconnected: 'Disconnected',
};

const STATE_TONE: Record<ConnectionState, Tone> = {
  connecting: 'info',
  connected: 'success',
  disconnected: 'danger',
};

// A plain page frame: the window's name, the state of its bridge connection, and the two
// preferences every window shares (changed in one window, they follow in the others).
export function WindowShell({ title }: { title: string }) {
  const { label, state } = useConnection();
  const autoSave = useSimStore(simStore, (s) => s.isAutoSaveEnabled);
  const maxSpeed = useSimStore(simStore, (s) => s.maxSpeedMultiplier);
  return (
    <main className="flex h-full flex-col items-center justify-center gap-3 font-sans">
      <h1 className="text-ws-title font-semibold text-zelk-text-strong" data-testid="window-title">
        {title}
      </h1>
      <p className="text-ws-label text-zelk-text-secondary" data-testid="window-label">
        window: {label}
      </p>
      <p data-testid="connection-state" data-state={state}>
        <StatusBadge tone={STATE_TONE[state]} pulse={state === 'connecting'}>
          {STATE_TEXT[state]}
        </StatusBadge>
      </p>
      <div className="flex items-center gap-2 text-ws-label text-zelk-text-secondary">
        <ToggleSwitch
          id="shell-autosave"
          label="Auto-save checkpoints"
          checked={autoSave}
          onChange={(on) => simStore.getState().setAutoSaveEnabled(on)}
        />
        <label htmlFor="shell-autosave">Auto-save</label>
        <span className="tnum" data-testid="max-speed">
          max speed {maxSpeed}×
        </span>
      </div>
    </main>
  );
}
