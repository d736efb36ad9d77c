// The challenge verdict over the deck's bar: a thin strip once the session plays on as practice,
// otherwise a banner with the verdict and the two ways on.
import type { IntentOrigin } from '../intents';
import { Actions } from '../intents';
import { dispatch_deck_intent } from '../deck';
import { Button } from '../ui/primitives';
import { cx, useSessionEnv, useSim } from './context';
import { verdict_view } from './staging';

export function VerdictBanner({
  onEndSession,
  origin = 'Helmdeck',
  compact = false,
}: {
  onEndSession: () => void;
  origin?: IntentOrigin;
  compact?: boolean;
}) {
  const env = useSessionEnv();
  const challenge = useSim((s) => s.challenge);
  const view = verdict_view(challenge);
  if (!view) return null;

  if (view.kind === 'practice') {
    return (
      <div
        data-testid="verdict-practice"
        className="pointer-events-none absolute inset-x-0 bottom-0 z-20 flex h-[12px] items-center gap-2 bg-zelk-surface-pressed/90 px-3 text-[9px] leading-[12px] text-zelk-text-secondary"
      >
        <span className="font-semibold text-zelk-text-primary">Practice — unscored</span>
        <span className="truncate">{view.text}</span>
      </div>
    );
  }

  const passed = view.kind === 'passed';
  return (
    <div
      data-testid="verdict-banner"
      data-verdict={view.kind}
      role="alert"
      className={cx(
        'absolute inset-0 z-30 flex items-center gap-3 border px-4',
        passed ? 'border-zelk-success bg-[#14301f]' : 'border-zelk-sell bg-[#3a1618]',
        compact && 'px-2',
      )}
    >
      <div className="min-w-0 flex-1">
        <div className={cx('truncate font-semibold', passed ? 'text-zelk-success' : 'text-zelk-sell-light', compact ? 'text-ws-label' : 'text-ws-section')}>
          {view.headline}
        </div>
        <div className={cx('text-zelk-text-primary', compact ? 'truncate text-ws-meta' : 'line-clamp-2 text-ws-meta')} title={view.detail}>
          {view.detail}
        </div>
      </div>
      <Button variant="danger" size="hud" onClick={onEndSession}>
        End session
      </Button>
      <Button variant="secondary" size="hud" onClick={() => void dispatch_deck_intent(env.deck, Actions.continueAsPractice(), origin)}>
        Continue as practice
      </Button>
    </div>
  );
}
