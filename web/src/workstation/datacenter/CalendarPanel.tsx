// The workspace's economic calendar: its span, an update from the archive server and clearing it.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Commands } from '../../shared/commands';
import { Button, Card, StatusBadge } from '../../shared/ui/primitives';
import { useWorkstationShell } from '../shellContext';
import { calendarFailureKind, calendarKindText } from './texts';
import type { Timers } from './timers';

export const SESSION_POLL_MS = 2000;
const SESSION_LINE = 'A replay session is running — calendar updates are paused until it ends.';

interface Summary {
  start_date: string;
  end_date: string;
}

function readSummary(value: unknown): Summary | null {
  if (!value || typeof value !== 'object') return null;
  const { start_date, end_date } = value as Record<string, unknown>;
  return typeof start_date === 'string' && typeof end_date === 'string' ? { start_date, end_date } : null;
}

export function CalendarPanel({ commands, timers }: { commands: Commands; timers: Timers }) {
  const shell = useWorkstationShell();
  const [summary, setSummary] = useState<Summary | null>(null);
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState('');
  const [error, setError] = useState('');
  const [sessionRunning, setSessionRunning] = useState(false);
  const busyRef = useRef(false);
  const mounted = useRef(true);

  const loadSummary = useCallback(() => {
    commands.getCalendarSummary().then(
      (value) => mounted.current && setSummary(readSummary(value)),
      () => mounted.current && setSummary(null),
    );
  }, [commands]);

  useEffect(() => {
    mounted.current = true;
    loadSummary();
    // A tick while the previous query is still out is skipped, so a stalled native side does
    // not collect a queue of queries.
    let inFlight = false;
    const poll = () => {
      if (inFlight) return;
      inFlight = true;
      commands
        .getSimState()
        .then(
          (state) => {
            if (!mounted.current) return;
            const id = state && typeof state === 'object' ? (state as { session_id?: unknown }).session_id : 0;
            setSessionRunning(typeof id === 'number' && id > 0);
          },
          () => {},
        )
        .finally(() => {
          inFlight = false;
        });
    };
    poll();
    const handle = timers.setInterval(poll, SESSION_POLL_MS);
    return () => {
      mounted.current = false;
      timers.clearInterval(handle);
    };
  }, [commands, timers, loadSummary]);

  const update = async () => {
    if (busyRef.current || sessionRunning) return;
    busyRef.current = true;
    setBusy(true);
    setStatus('');
    setError('');
    try {
      const answer = await commands.calendarSyncFromServer(false);
      const result = answer && typeof answer === 'object' ? (answer as { status?: unknown }).status : undefined;
      if (result === 'skipped_session_running') {
        setSessionRunning(true);
        setStatus('A replay session is running — the calendar was not changed.');
        shell.toast('A replay session is running. The calendar was not changed.', 'info');
      } else if (result === 'updated') {
        setStatus('Calendar updated.');
        shell.toast('Calendar updated.', 'success');
        loadSummary();
      } else {
        setStatus('Calendar is already up to date.');
        shell.toast('Calendar already up to date.', 'success');
        loadSummary();
      }
    } catch (failure) {
      const text = calendarKindText(calendarFailureKind(failure));
      console.error('[DataCenter] calendar sync failed:', failure);
      setError(text);
      shell.toast(text, 'error');
    } finally {
      busyRef.current = false;
      if (mounted.current) setBusy(false);
    }
  };

  const clear = async () => {
    const ok = await shell.confirm({
      title: 'Delete economic calendar?',
      message: 'This deletes the local economic calendar database from the workspace.',
      confirmLabel: 'Delete',
      danger: true,
    });
    if (!ok) return;
    try {
      await commands.clearEconomicCalendar();
      shell.toast('Economic calendar cleared.', 'success');
      loadSummary();
    } catch (failure) {
      console.error('[DataCenter] clear calendar failed:', failure);
      shell.toast('Could not clear the economic calendar.', 'error');
    }
  };

  return (
    <Card className="flex flex-col gap-2">
      <div className="flex items-center justify-between gap-3">
        <div className="flex items-center gap-2">
          <h2 className="text-ws-section font-semibold text-zelk-text-strong">Economic calendar</h2>
          {summary ? (
            <StatusBadge tone="success">{`${summary.start_date} - ${summary.end_date}`}</StatusBadge>
          ) : (
            <StatusBadge tone="neutral">Not downloaded</StatusBadge>
          )}
        </div>
        <div className="flex items-center gap-2">
          {summary && (
            <Button size="sm" variant="dangerQuiet" onClick={clear}>
              Clear
            </Button>
          )}
          <Button
            size="sm"
            variant="primary"
            disabled={busy || sessionRunning}
            title={sessionRunning ? SESSION_LINE : undefined}
            onClick={update}
          >
            {busy ? 'Updating...' : 'Update calendar'}
          </Button>
        </div>
      </div>
      {!summary && <p className="text-ws-label text-zelk-text-secondary">Not downloaded yet — press Update to fetch the hosted calendar.</p>}
      {sessionRunning && <p className="text-ws-label text-zelk-text-secondary">{SESSION_LINE}</p>}
      {status && (
        <p className="text-ws-label text-zelk-text-secondary" data-testid="dl-calendar-status">
          {status}
        </p>
      )}
      {error && (
        <p role="alert" className="text-ws-label text-zelk-sell-light" data-testid="dl-calendar-error">
          {error}
        </p>
      )}
    </Card>
  );
}
