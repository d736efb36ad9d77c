// The Workstation page: its frame and the four screens, all mounted, one shown.
import type { ReactNode } from 'react';
import { CheckpointsScreen } from './screens/CheckpointsScreen';
import { DataCenterScreen } from './screens/DataCenterScreen';
import { LaunchpadScreen, type LaunchpadDeps } from './launchpad/LaunchpadScreen';
import { SettingsScreen } from './settings/SettingsScreen';
import { ConfirmDialog, ScreenHeader, ScreenSection, SideNav, TitleBar, Toasts } from './shell/ShellFrame';
import { type ShellDeps, useShellController } from './shell/useShellController';
import { WorkstationShellContext } from './shellContext';

export interface WorkstationDeps extends ShellDeps {
  launchpad: LaunchpadDeps;
}

export function WorkstationApp({ deps, children }: { deps: WorkstationDeps; children?: ReactNode }) {
  const c = useShellController(deps);
  const { shell } = c;
  return (
    <WorkstationShellContext.Provider value={shell}>
      <div className="flex h-screen w-screen flex-col overflow-hidden bg-zelk-bg text-zelk-text-primary">
        <TitleBar
          replayActive={shell.replayActive}
          chartReplay={shell.chartReplay}
          activeSymbol={shell.activeSymbol}
          isMaximized={c.isMaximized}
          onDrag={c.startDragging}
          onToggleMaximize={() => void c.toggleMaximize()}
          onMinimize={() => void c.minimize()}
          onClose={() => void c.close()}
        />
        <div className="flex min-h-0 flex-1">
          <SideNav screen={shell.screen} expanded={c.isExpanded} onSelect={shell.navigate} onToggle={c.toggleExpanded} />
          <main className="min-w-0 flex-1 overflow-y-auto" data-scroll-area="">
            <div className="mx-auto max-w-[1560px] p-6">
              <ScreenHeader screen={shell.screen} replayActive={shell.replayActive} asideRef={c.setHeaderAside} />
              <ScreenSection id="tab-launchpad" shown={shell.screen === 'launchpad'}>
                <LaunchpadScreen deps={deps.launchpad} />
              </ScreenSection>
              <ScreenSection id="tab-download" shown={shell.screen === 'download'}>
                <DataCenterScreen />
              </ScreenSection>
              <ScreenSection id="tab-checkpoints" shown={shell.screen === 'checkpoints'}>
                <CheckpointsScreen />
              </ScreenSection>
              <ScreenSection id="tab-settings" shown={shell.screen === 'settings'}>
                <SettingsScreen />
              </ScreenSection>
              {children}
            </div>
          </main>
        </div>
        <Toasts toasts={c.toasts} onDismiss={c.dismissToast} />
        <ConfirmDialog pending={c.pendingConfirm} onAnswer={c.answerConfirm} />
      </div>
    </WorkstationShellContext.Provider>
  );
}
