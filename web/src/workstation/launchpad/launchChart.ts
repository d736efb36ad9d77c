// The chart-mode launch, loaded on first use: checks the form as the MT5 launch does, asks the
// native side for a chart session, opens the chart window and picks up the new session.
import { launchErrorText } from '../launchRules';
import { type LaunchContext, launchAllowed, launchRequest } from './launchRequest';

export type { LaunchContext };

const positive = (v: unknown) => typeof v === 'number' && Number.isFinite(v) && v > 0;

export async function launchChart(ctx: LaunchContext): Promise<void> {
  if (ctx.isPreparingSession) return;
  if (!launchAllowed(ctx)) return;
  ctx.setIsPreparingSession(true);
  ctx.beginLaunchCycle('chart');
  const symbol = ctx.symbol.trim().toUpperCase();
  try {
    await ctx.commands.emitChartLaunchRequest(launchRequest(ctx, ctx.workspaceDir));
  } catch (error) {
    ctx.setIsPreparingSession(false);
    ctx.log.error('[ChartLaunch] launch failed:', error);
    ctx.showToast(launchErrorText(error), 'error');
    return;
  }
  ctx.markLaunchSettled();
  ctx.setSelectedCheckpoint(null);
  ctx.setActiveSymbol(symbol);
  ctx.showToast(`Chart session started for ${symbol}.`, 'success');
  try {
    await ctx.commands.openChartWindow();
  } catch (error) {
    ctx.log.error('[ChartLaunch] open window failed:', error);
    ctx.showToast('Could not open the chart window.', 'error');
  }
  const frame = await ctx.commands.getDomainState().catch(() => null);
  if (frame && positive(frame.session_id)) {
    ctx.setIsPreparingSession(false);
    // The poll replaces the placeholder id with the engine's own.
    ctx.setActiveSessionMode({ active: true, mode: 'chart', session_id: 1, symbol });
  }
  try {
    const state = await ctx.commands.getSimState();
    if (state) {
      ctx.setSimState(positive(state.session_id) ? state : null);
      if (positive(state.session_id)) ctx.setIsPreparingSession(false);
    }
  } catch {
    // The poll catches up.
  }
}
