import { Component, type ErrorInfo, type ReactNode } from 'react';

interface State {
  error: unknown;
  componentStack: string;
}

// A render failure below shows what failed instead of a blank window.
export class ChartErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null, componentStack: '' };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { error: error ?? new Error('unknown render error') };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error('[ChartErrorBoundary]', error, info.componentStack);
    this.setState({ componentStack: info.componentStack ?? '' });
  }

  render(): ReactNode {
    const { error, componentStack } = this.state;
    if (!error) return this.props.children;
    const detail =
      error instanceof Error ? error.stack || error.message : typeof error === 'string' ? error : String(error);
    return (
      <div
        role="alert"
        data-testid="chart-render-error"
        style={{
          background: '#131722',
          color: '#d1d4dc',
          height: '100%',
          padding: 16,
          fontFamily: 'sans-serif',
          whiteSpace: 'pre-wrap',
          overflow: 'auto',
          boxSizing: 'border-box',
        }}
      >
        <div style={{ color: '#ff5555', fontSize: 16, fontWeight: 600, marginBottom: 8 }}>Velmora Chart: render error</div>
        <div>{detail}</div>
        <div style={{ color: '#9da5b4', marginTop: 8 }}>{componentStack}</div>
      </div>
    );
  }
}
