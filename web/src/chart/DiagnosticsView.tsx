import { useEffect, useRef, useState } from 'react';
import {
  type DiagnosticsLine,
  attachDiagnosticsView,
  clearDiagnostics,
  diagnosticsLines,
  subscribeDiagnostics,
} from './diagnostics';

// The debug build's list of diagnostics lines over the chart's top left corner.
export function DiagnosticsView() {
  const [lines, setLines] = useState<readonly DiagnosticsLine[]>(diagnosticsLines());
  const list = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const detach = attachDiagnosticsView();
    const stop = subscribeDiagnostics(setLines);
    return () => {
      stop();
      detach();
    };
  }, []);
  useEffect(() => {
    if (list.current) list.current.scrollTop = list.current.scrollHeight;
  }, [lines.length]);
  if (lines.length === 0) return null;
  return (
    <div id="zelk-chart-diagnostics" aria-label="Chart diagnostics" className="chart-diagnostics">
      <div className="chart-diagnostics-head">
        <span className="chart-diagnostics-title">Diagnostics</span>
        <span className="chart-diagnostics-count">{lines.length}</span>
        <button type="button" title="Clear diagnostics" onClick={() => clearDiagnostics()}>
          Clear
        </button>
      </div>
      <div ref={list} className="chart-diagnostics-lines">
        {lines.map((line) => (
          <div key={line.id}>{line.text}</div>
        ))}
      </div>
    </div>
  );
}
