// The Launchpad's archive list when nothing passes: before any scan, or after a scan that found
// no archive in the folder, which it names.
import { Button, EmptyState } from '../../shared/ui/primitives';

export function ArchiveEmptyState({ scannedDir, onScan }: { scannedDir: unknown; onScan: () => void }) {
  return (
    <EmptyState
      title="No archives in this workspace"
      description={
        typeof scannedDir === 'string' ? (
          <>
            No .zelk archives were found in{' '}
            {/* A long folder wraps anywhere rather than running past the card; the whole path on hover. */}
            <span data-testid="lp-empty-dir" title={scannedDir} className="[overflow-wrap:anywhere]">
              {scannedDir}
            </span>
            . Scan another directory or download history from the Data Center.
          </>
        ) : (
          'Scan a workspace directory to discover available .zelk archives.'
        )
      }
      actions={
        <Button size="sm" onClick={onScan}>
          Scan directory
        </Button>
      }
    />
  );
}
