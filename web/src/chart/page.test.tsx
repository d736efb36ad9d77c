// @vitest-environment jsdom
import { render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ChartErrorBoundary } from './ChartErrorBoundary';
import { chart_diagnostics_line, chart_fatal, clearDiagnostics, diagnosticsLines, errorText, setDebugBuildForTests } from './diagnostics';

afterEach(() => {
  setDebugBuildForTests(null);
  clearDiagnostics();
  document.body.replaceChildren();
  vi.restoreAllMocks();
});

function Broken(): never {
  throw new Error('layer exploded');
}

describe('page error reporting', () => {
  it('shows the render-error panel with the component stack instead of a blank window', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    render(
      <ChartErrorBoundary>
        <Broken />
      </ChartErrorBoundary>,
    );
    const panel = screen.getByTestId('chart-render-error');
    expect(panel.textContent).toContain('Velmora Chart: render error');
    expect(panel.textContent).toContain('layer exploded');
    expect(panel.textContent).toContain('Broken');
  });

  it('puts fatal texts into one overlay, as text', () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    setDebugBuildForTests(false);
    chart_fatal('ERROR: <img src=x onerror=alert(1)>');
    chart_fatal('UNHANDLED REJECTION: second');
    const overlays = document.querySelectorAll('#zelk-chart-fatal');
    expect(overlays).toHaveLength(1);
    expect(overlays[0].querySelector('img')).toBeNull();
    expect(overlays[0].textContent).toContain('Velmora Chart: fatal error');
    expect(overlays[0].textContent).toContain('ERROR: <img src=x onerror=alert(1)>');
    expect(overlays[0].textContent).toContain('second');
  });

  it('keeps the last 200 debug lines in a page panel, as text', () => {
    setDebugBuildForTests(true);
    for (let i = 0; i < 205; i++) chart_diagnostics_line(`<b>line ${i}</b>`);
    const lines = diagnosticsLines();
    expect(lines).toHaveLength(200);
    expect(lines[0].text).toBe('<b>line 5</b>');
    const panel = document.getElementById('zelk-chart-diagnostics')!;
    expect(panel.querySelector('b')).toBeNull();
    expect(panel.lastElementChild?.textContent).toBe('<b>line 204</b>');
  });

  it('writes "?" for "[object Object]" in error texts', () => {
    expect(errorText(new Error('get_bars failed: [object Object]'))).toBe('get_bars failed: ?');
    expect(errorText({})).toBe('?');
  });
});
