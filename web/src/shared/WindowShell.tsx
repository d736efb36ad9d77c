import type { ConnectionState } from './host';
import { useConnection } from './connection';

const STATE_TEXT: Record<ConnectionState, string> = {
  connecting: 'Connecting…',
  connected: 'Connected',
  disconnected: 'Disconnected',
};

const STATE_DOT: Record<ConnectionState, string> = {
  connecting: 'bg-warn',
  connected: 'bg-ok',
  disconnected: 'bg-bad',
};

// A plain page frame: the window's name and the state of its bridge connection.
export function WindowShell({ title }: { title: string }) {
  const { label, state } = useConnection();
  return (
    <main className="flex h-full flex-col items-center justify-center gap-3 font-sans">
      <h1 className="text-xl font-semibold" data-testid="window-title">
        {title}
      </h1>
      <p className="text-sm text-muted" data-testid="window-label">
        window: {label}
      </p>
      <p className="flex items-center gap-2 text-sm" data-testid="connection-state" data-state={state}>
        <span className={`inline-block h-2 w-2 rounded-full ${STATE_DOT[state]}`} />
        {STATE_TEXT[state]}
      </p>
    </main>
  );
}
