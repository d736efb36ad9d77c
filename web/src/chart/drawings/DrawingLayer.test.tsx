// @vitest-environment jsdom
// The drawing layer's own wiring on a stand-in chart: a double click on a drawing opens its
// settings, also when the chart's container holds the pointer (a press on a drawing captures
// it there, so the browser aims the double click at the container, not the chart element).
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, expect, it } from 'vitest';
import { MemoryStorage } from '../../shared/testing/memoryStorage';
import { InteractionArbiter } from '../arbiter';
import type { ChartDrawings } from '../chartDrawings';
import type { ChartLayerContext } from '../layers';
import { DrawingLayer, type PaneDrawingPainter } from './DrawingLayer';
import { MIN, gridCoords as coords } from './testing';

afterEach(cleanup);


function setup(railHost: HTMLElement | null = null) {
  const container = document.createElement('div');
  const chartElement = document.createElement('div');
  container.appendChild(chartElement);
  document.body.appendChild(container);
  const ctx = {
    chart: { paneSize: () => ({ width: 800, height: 400 }), chartElement: () => chartElement },
    series: { attachPrimitive: () => {}, detachPrimitive: () => {} },
    arbiter: new InteractionArbiter(() => {}),
    bars: () => [],
    timeframe: () => 'M1',
    precision: () => 5,
    subscribe: () => () => {},
    measureControl: { set: () => {}, toggle: () => {}, isActive: () => false, setActive: () => {} },
  } as unknown as ChartLayerContext;
  const painter = {
    setDrawings: () => {},
    setSelectedIds: () => {},
    setHoveredId: () => {},
    setInProgress: () => {},
    setHideAll: () => {},
    setLockAll: () => {},
    setInterval: () => {},
    setPositionDisplayContext: () => {},
    coords: () => coords,
    textBox: () => undefined,
  } as unknown as PaneDrawingPainter;
  let drawings: ChartDrawings | null = null;
  render(<DrawingLayer ctx={ctx} railHost={railHost} createPainter={() => painter} storage={new MemoryStorage()} pipSize={0.0001} theme="dark" onDrawings={(d) => (drawings = d)} log={() => {}} />);
  // A horizontal line at price 180 (y 200).
  act(() => drawings!.controller.setDrawings([{ id: 'h1', kind: 'horizontal', anchors: [{ t_msc: 100 * MIN, price: 180 }], style: { color: '#ffffff' }, z: 1 }]));
  return { container, chartElement, drawings: drawings! };
}

it.each([
  ['the chart element', (s: ReturnType<typeof setup>) => s.chartElement],
  ['the chart container, which held the pointer', (s: ReturnType<typeof setup>) => s.container],
])('a double click on a drawing aimed at %s opens its settings', (_name, target) => {
  const s = setup();
  expect(screen.queryByTestId('drawing-settings')).toBeNull();
  fireEvent.dblClick(target(s), { clientX: 300, clientY: 200 });
  expect(screen.getByTestId('drawing-settings')).toBeTruthy();
});

it('a double click away from every drawing opens nothing', () => {
  const s = setup();
  fireEvent.dblClick(s.container, { clientX: 300, clientY: 50 });
  expect(screen.queryByTestId('drawing-settings')).toBeNull();
});

it('Escape with a fly-out open closes only the fly-out; the next one leaves the tool', () => {
  const railHost = document.createElement('div');
  document.body.appendChild(railHost);
  const { drawings } = setup(railHost);
  act(() => drawings.controller.setTool('rectangle'));
  fireEvent.click(screen.getByTestId('rail-brushes-more'));
  expect(screen.queryByTestId('flyout-brushes')).not.toBeNull();
  act(() => void fireEvent.keyDown(document.body, { key: 'Escape' }));
  expect(screen.queryByTestId('flyout-brushes')).toBeNull();
  expect(drawings.controller.getTool()).toBe('rectangle');
  act(() => void fireEvent.keyDown(document.body, { key: 'Escape' }));
  expect(drawings.controller.getTool()).toBe('select');
});
