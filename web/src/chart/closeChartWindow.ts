// Loaded on demand by "End session": asks the native side to close this window.
import { hostBridge } from '../shared/bridge';

export function closeChartWindow(): Promise<unknown> {
  return hostBridge.invoke('close_chart_window', {});
}
