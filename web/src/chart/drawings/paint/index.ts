// The drawing painter: the pane primitive the chart view attaches to its candle series, and the
// pieces the view and the controller use from it.
//
//   const painter = new DrawingPanePrimitive({ chart: () => chart, bars: () => ctx.bars(),
//     timeframeMs: () => timeframeMs(tf), future: () => ctx.future(), log: chart_diagnostics_line });
//   series.attachPrimitive(painter);
//   new DrawingController({ ..., coords: () => painter.coords(), textBox: (d) => painter.textBox(d) });
export { type AttachedParams, DrawingPanePrimitive, type DrawingPanePrimitiveOptions } from './primitive';
export { BarListCache, type ChartCoords, createChartCoords, createFallbackCoords, drawingCoordsOf, RateLimitedLog } from './coords';
export { DEFAULT_POSITION_DISPLAY, type PositionDisplayContext } from './positionPainter';
export { setTextMeasurer } from './text';
