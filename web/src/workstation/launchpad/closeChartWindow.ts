// Closing the chart window after a chart session ends; loaded on first use.
import { type HostBridge, hostBridge } from '../../shared/bridge';

export async function closeChartWindow(bridge: HostBridge = hostBridge): Promise<void> {
  await bridge.invoke('close_chart_window', {});
}
