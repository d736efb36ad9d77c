import type { ReactNode } from 'react';
import { useStore } from 'zustand';
import { ohlcReadout } from './controls';
import type { ChartSnapshotStore } from './snapshotStore';

// "{symbol} · {timeframe}" and the newest bar's prices, top left over the chart.
export function ChartLegend(props: {
  snapshots: ChartSnapshotStore;
  symbol: string;
  timeframe: string;
  precision: number;
  pipSize: number;
  // The indicator chips, stacked under the readout.
  children?: ReactNode;
}) {
  const bar = useStore(props.snapshots, (s) => s.lastBar);
  const r = ohlcReadout(bar, props.precision, props.pipSize);
  const tone = r.up ? 'var(--c-candle-up)' : 'var(--c-candle-down)';
  const value = (text: string) => <span style={{ color: bar ? tone : undefined }}>{text}</span>;
  return (
    <div className="chart-legend" data-testid="chart-legend">
      <div className="chart-legend-row">
        <span className="chart-legend-title">
          {props.symbol} · {props.timeframe}
        </span>
        <span className="chart-legend-ohlc" data-testid="chart-ohlc">
          <span className="chart-muted">O </span>
          {value(r.open)}
          <span className="chart-muted"> H </span>
          {value(r.high)}
          <span className="chart-muted"> L </span>
          {value(r.low)}
          <span className="chart-muted"> C </span>
          {value(r.close)} {value(r.change)}
        </span>
      </div>
      {props.children && <div className="chart-legend-indicators">{props.children}</div>}
    </div>
  );
}
