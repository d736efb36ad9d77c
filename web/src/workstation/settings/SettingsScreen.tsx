// The Settings screen: tray behaviour, workspace folder and session defaults, hotkeys. It owns
// no state; every control reads and writes the shell's values, so the Launchpad shows the same.
import type { ReactNode } from 'react';
import { Button, Card, SectionHeader, Stepper, ToggleSwitch } from '../../shared/ui/primitives';
import { CHART_THEMES } from '../launchRules';
import { useLaunchForm } from '../launchForm';
import { SPEED_STOPS, speedText } from '../shellRules';
import { useWorkstationShell } from '../shellContext';

const HOTKEYS = [
  ['Space', 'Play / Pause'],
  ['Left / Right', 'Step back / forward'],
  ['Enter', 'Confirm order or levels'],
  ['Escape', 'Cancel staging'],
  ['F11', 'Toggle fullscreen'],
] as const;

function Row({ label, description, children }: { label: string; description: ReactNode; children: ReactNode }) {
  return (
    <div className="flex items-center justify-between gap-4 py-3">
      <div className="min-w-0">
        <div className="text-ws-body font-medium text-zelk-text-strong">{label}</div>
        <div className="text-ws-label text-zelk-text-secondary">{description}</div>
      </div>
      <div className="shrink-0">{children}</div>
    </div>
  );
}

export function SettingsScreen() {
  const shell = useWorkstationShell();
  const chartTheme = useLaunchForm(shell.launchForm, (s) => s.chartTheme);
  const shownDir = shell.workspaceDir.trim() || shell.defaultWorkspaceDir.trim();
  const dirText = shownDir || 'Default workspace folder';

  return (
    <div className="flex flex-col gap-4" data-testid="settings-screen">
      <Card>
        <SectionHeader title="Window & system tray" />
        <div className="mt-2 divide-y divide-zelk-border-muted">
          <Row label="Minimize to tray" description="Hide Workstation to the system tray instead of the taskbar when minimized.">
            <ToggleSwitch
              id="settings-minimize-to-tray-btn"
              label="Minimize to tray"
              checked={shell.minimizeToTray}
              onChange={shell.setMinimizeToTray}
            />
          </Row>
          <Row
            label="Minimize to tray when simulation launches"
            description="Automatically hide Workstation to the system tray when an MT5 or Chart session starts."
          >
            <ToggleSwitch
              id="settings-minimize-on-launch-btn"
              label="Minimize to tray when simulation launches"
              checked={shell.minimizeOnLaunch}
              onChange={shell.setMinimizeOnLaunch}
            />
          </Row>
        </div>
      </Card>

      <Card>
        <SectionHeader title="Workspace & defaults" />
        <div className="mt-2 divide-y divide-zelk-border-muted">
          <div className="flex flex-col gap-2 py-3">
            <div className="text-ws-body font-medium text-zelk-text-strong">Default workspace folder</div>
            <div className="flex flex-wrap items-center gap-2">
              <div
                id="settings-workspace-dir"
                data-testid="settings-workspace-dir"
                title={dirText}
                className="min-w-0 flex-1 truncate rounded-zelk-control border border-zelk-border-muted bg-zelk-surface px-3 py-1.5 font-mono text-ws-label text-zelk-text-primary"
              >
                {dirText}
              </div>
              <Button size="sm" onClick={() => void shell.browseWorkspace()}>
                Browse
              </Button>
              <Button size="sm" title="Restore the default workspace folder" onClick={() => void shell.resetWorkspace()}>
                Reset to default
              </Button>
            </div>
            {shell.isCustomFolder && (
              <p className="text-ws-meta text-zelk-text-muted" data-testid="settings-custom-folder-hint">
                Custom folder (Chart Mode only) – MT5 requires its default folder {shell.defaultWorkspaceDir}.
              </p>
            )}
          </div>
          <Row label="Auto-save checkpoints" description="Synced with Launchpad">
            <ToggleSwitch id="settings-autosave-btn" label="Auto-save checkpoints" checked={shell.autoSave} onChange={shell.setAutoSave} />
          </Row>
          <Row label="Default max replay speed" description="Synced with Launchpad">
            <div className="flex items-center" data-testid="settings-max-speed">
              <Stepper
                value={<span id="settings-max-speed-val" data-testid="settings-max-speed-val">{speedText(shell.maxSpeed)}</span>}
                onDecrement={() => shell.stepMaxSpeed(-1)}
                onIncrement={() => shell.stepMaxSpeed(1)}
                decrementDisabled={shell.maxSpeed <= SPEED_STOPS[0]}
                incrementDisabled={shell.maxSpeed >= SPEED_STOPS[SPEED_STOPS.length - 1]}
                decrementLabel="Decrease default max replay speed"
                incrementLabel="Increase default max replay speed"
              />
            </div>
          </Row>
          <Row label="Default MT5 chart theme" description="MT5 presentation only">
            <select
              id="settings-theme-select"
              data-testid="settings-theme-select"
              aria-label="Default MT5 chart theme"
              value={chartTheme}
              onChange={(e) => shell.launchForm.getState().patch({ chartTheme: Number(e.currentTarget.value) })}
              className="h-8 rounded-zelk-control border border-zelk-border bg-zelk-surface px-2 text-ws-body text-zelk-text-primary"
            >
              {CHART_THEMES.map((t) => (
                <option key={t.value} value={t.value}>
                  {t.label}
                </option>
              ))}
            </select>
          </Row>
        </div>
      </Card>

      <Card>
        <SectionHeader title="Hotkeys" />
        <ul className="mt-2 divide-y divide-zelk-border-muted">
          {HOTKEYS.map(([keys, action]) => (
            <li key={keys} className="flex items-center justify-between py-2 text-ws-body">
              <span className="text-zelk-text-primary">{action}</span>
              <kbd className="rounded border border-zelk-border bg-zelk-surface px-1.5 py-0.5 font-mono text-ws-meta text-zelk-text-strong">
                {keys}
              </kbd>
            </li>
          ))}
        </ul>
        <p className="mt-3 text-ws-label text-zelk-text-muted">Custom hotkey remapping will be configurable here in a future update.</p>
      </Card>
    </div>
  );
}
