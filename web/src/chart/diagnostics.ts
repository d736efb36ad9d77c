// The chart page's trouble reports: diagnostics lines (a console warning in a release build; in
// a debug build a list of the last 200 lines shown on the page) and the fatal overlay. Every
// text is set as text, never as markup: the lines carry native error texts, paths and symbols.

declare const __ZELK_DEBUG_BUILD__: boolean | undefined;

export interface DiagnosticsLine {
  id: number;
  time: number;
  text: string;
}

const MAX_LINES = 200;
const PANEL_ID = 'zelk-chart-diagnostics';
const FATAL_ID = 'zelk-chart-fatal';

let lines: DiagnosticsLine[] = [];
let nextId = 1;
const subscribers = new Set<(lines: readonly DiagnosticsLine[]) => void>();
// A view on the page that shows the lines itself (the chart view's overlay).
let attachedViews = 0;

export function isDebugBuild(): boolean {
  try {
    return typeof __ZELK_DEBUG_BUILD__ !== 'undefined' && __ZELK_DEBUG_BUILD__ === true;
  } catch {
    return false;
  }
}

let debugOverride: boolean | null = null;
// Tests switch the build kind.
export function setDebugBuildForTests(on: boolean | null): void {
  debugOverride = on;
}
const debug = () => debugOverride ?? isDebugBuild();

export function diagnosticsLines(): readonly DiagnosticsLine[] {
  return lines;
}

export function subscribeDiagnostics(listener: (lines: readonly DiagnosticsLine[]) => void): () => void {
  subscribers.add(listener);
  return () => subscribers.delete(listener);
}

// A view that lists the lines itself; while one is attached the fixed panel is not used.
export function attachDiagnosticsView(): () => void {
  attachedViews++;
  return () => {
    attachedViews = Math.max(0, attachedViews - 1);
  };
}

export function clearDiagnostics(): void {
  lines = [];
  if (typeof document !== 'undefined') document.getElementById(PANEL_ID)?.replaceChildren();
  for (const s of [...subscribers]) s(lines);
}

function panel(): HTMLElement | null {
  if (typeof document === 'undefined' || !document.body) return null;
  let el = document.getElementById(PANEL_ID);
  if (!el) {
    el = document.createElement('div');
    el.id = PANEL_ID;
    Object.assign(el.style, {
      position: 'fixed',
      left: '0',
      right: '0',
      bottom: '0',
      zIndex: '2147483647',
      background: 'rgba(19,23,34,0.92)',
      color: '#d1d4dc',
      font: '12px sans-serif',
      padding: '6px 8px',
      whiteSpace: 'pre-wrap',
      maxHeight: '30vh',
      overflowY: 'auto',
    });
    document.body.appendChild(el);
  }
  return el;
}

export function chart_diagnostics_line(text: string): void {
  if (!debug()) {
    console.warn(text);
    return;
  }
  lines = [...lines, { id: nextId++, time: Date.now(), text }].slice(-MAX_LINES);
  for (const s of [...subscribers]) s(lines);
  if (attachedViews > 0) return;
  const el = panel();
  if (!el) return;
  const row = document.createElement('div');
  row.textContent = text;
  el.appendChild(row);
}

const lastWrite = new Map<string, number>();

// At most one line per key and interval.
export function chart_diagnostics_throttled(key: string, text: string, intervalMs: number, now = Date.now()): boolean {
  const last = lastWrite.get(key);
  if (last !== undefined && now - last < intervalMs) return false;
  lastWrite.set(key, now);
  chart_diagnostics_line(text);
  return true;
}

// Counts repeated events per key and writes the line built from the count at most once per
// interval, then starts counting again. `toDebug` sends it to the console's debug level instead.
export function createCountingReporter(
  intervalMs: number,
  write: (text: string) => void = chart_diagnostics_line,
  clock: () => number = () => Date.now(),
) {
  const counts = new Map<string, { n: number; last: number | null }>();
  return (key: string, add: number, text: (n: number) => string): void => {
    const entry = counts.get(key) ?? { n: 0, last: null };
    entry.n += add;
    counts.set(key, entry);
    const now = clock();
    if (entry.last !== null && now - entry.last < intervalMs) return;
    entry.last = now;
    const n = entry.n;
    entry.n = 0;
    write(text(n));
  };
}

// An unrecoverable trouble: in a debug build a diagnostics line; otherwise a console warning and
// a full-window overlay with the text. Later calls add their text to the one overlay instead of
// stacking a new full-window layer each time.
export function chart_fatal(text: string): void {
  if (debug()) {
    chart_diagnostics_line(text);
    return;
  }
  console.warn(text);
  if (typeof document === 'undefined' || !document.body) return;
  let overlay = document.getElementById(FATAL_ID);
  if (!overlay) {
    overlay = document.createElement('div');
    overlay.id = FATAL_ID;
    overlay.setAttribute('role', 'alert');
    Object.assign(overlay.style, {
      position: 'fixed',
      inset: '0',
      zIndex: '2147483647',
      background: 'rgba(19,23,34,0.97)',
      color: '#d1d4dc',
      font: '13px sans-serif',
      padding: '16px',
      whiteSpace: 'pre-wrap',
      overflow: 'auto',
    });
    const heading = document.createElement('div');
    heading.textContent = 'Velmora Chart: fatal error';
    Object.assign(heading.style, { color: '#ff5555', fontWeight: '600', marginBottom: '8px' });
    overlay.appendChild(heading);
    document.body.appendChild(overlay);
  }
  const body = document.createElement('div');
  body.textContent = text;
  overlay.appendChild(body);
}

// "[object Object]" says nothing; the lines show "?" instead.
export function errorText(error: unknown): string {
  let text: string;
  if (error instanceof Error) text = error.message;
  else if (typeof error === 'string') text = error;
  else {
    try {
      text = String(error);
    } catch {
      text = '?';
    }
  }
  return text.split('[object Object]').join('?');
}

export function errorDetail(error: unknown): string {
  if (error instanceof Error) return error.stack || error.message;
  return errorText(error);
}
