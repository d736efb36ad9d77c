// The Data Center: the destination folder, the economic calendar and the archive catalogue.
import { useEffect, useState } from 'react';
import type { Commands } from '../../shared/commands';
import { Button, Card } from '../../shared/ui/primitives';
import { useWorkstationShell } from '../shellContext';
import { isCustomFolder } from '../shellRules';
import { ArchivesPanel } from './ArchivesPanel';
import { CalendarPanel } from './CalendarPanel';
import type { Timers } from './timers';

// MetaTrader 5 reads archives only from the workspace folder it shares with this program.
export function customFolderNotice(defaultDir: string): string {
  return `Custom folder (Chart Mode only) — MetaTrader 5 can only read archives stored in its default folder ${defaultDir}. Use Default to download for MT5.`;
}

export interface DataCenterDeps {
  commands: Commands;
  timers: Timers;
  currentYear: () => number;
}

export function DataCenter({ commands, timers, currentYear }: DataCenterDeps) {
  const shell = useWorkstationShell();
  const [defaultDir, setDefaultDir] = useState(shell.defaultWorkspaceDir);

  useEffect(() => {
    let live = true;
    commands.getDefaultWorkspaceDir().then(
      (dir) => live && typeof dir === 'string' && setDefaultDir(dir),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [commands]);

  // The folder operations are the shell's; the notice compares with the default folder this
  // screen asked for, falling back to the shell's own test until that answer is in.
  const custom = defaultDir ? isCustomFolder(shell.workspaceDir, defaultDir) : shell.isCustomFolder;

  return (
    <div className="flex flex-col gap-4">
      <Card className="flex flex-col gap-2">
        <label htmlFor="dl-dir-input" className="text-ws-label text-zelk-text-secondary">
          Destination folder
        </label>
        <div className="flex flex-wrap items-center gap-2">
          <input
            id="dl-dir-input"
            data-testid="dl-dir-input"
            readOnly
            value={shell.workspaceDir}
            placeholder="."
            className="h-8 min-w-0 flex-1 rounded-zelk-control border border-zelk-border bg-zelk-surface px-2 text-ws-body text-zelk-text-strong outline-none"
          />
          <Button size="sm" data-testid="dl-dir-browse-btn" onClick={() => void shell.browseWorkspace()}>
            Browse
          </Button>
          <Button size="sm" data-testid="dl-dir-reset-btn" onClick={() => void shell.resetWorkspace()}>
            Reset to Default
          </Button>
          <Button size="sm" onClick={() => void shell.scanWorkspace(true)}>
            Scan workspace
          </Button>
        </div>
        {custom && (
          <p data-testid="dl-mt5-folder-notice" className="text-ws-label text-zelk-text-secondary">
            {customFolderNotice(defaultDir || shell.defaultWorkspaceDir)}
          </p>
        )}
      </Card>
      <CalendarPanel commands={commands} timers={timers} />
      <ArchivesPanel
        commands={commands}
        timers={timers}
        dir={shell.workspaceDir}
        currentYear={currentYear}
        onRescan={() => void shell.scanWorkspace()}
      />
    </div>
  );
}
