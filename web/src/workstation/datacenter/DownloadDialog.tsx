// The download dialog: how many years of an archive to fetch, and what that install means for
// the file already on disk.
import { Dialog } from '../../shared/ui/Dialog';
import { Button, Stepper } from '../../shared/ui/primitives';
import { type CatalogRow, type YearSizesEntry, firstDayYear } from './catalog';
import { MEASURING_TEXT, SIZES_UNAVAILABLE_TEXT, dialogPlan, dialogStartYear, maxYears } from './job';

export interface DialogState {
  symbol: string;
  years: number;
  armed: boolean;
}

export function DownloadDialog({
  row,
  state,
  sizes,
  currentYear,
  onChange,
  onRetrySizes,
  onStart,
  onClose,
}: {
  row: CatalogRow;
  state: DialogState;
  sizes: YearSizesEntry | undefined;
  currentYear: number;
  onChange: (state: DialogState) => void;
  onRetrySizes: () => void;
  onStart: (startYear: number) => void;
  onClose: () => void;
}) {
  const firstYear = firstDayYear(row);
  const max = maxYears(currentYear, firstYear);
  const startYear = firstYear === null ? currentYear : dialogStartYear(currentYear, firstYear, state.years);
  const plan = dialogPlan(row, sizes, firstYear, startYear);
  const setYears = (years: number) => onChange({ ...state, years, armed: false });

  const press = () => {
    if (plan.kind === 'install') {
      onStart(plan.entry.year);
    } else if (plan.kind === 'replace') {
      if (!state.armed) onChange({ ...state, armed: true });
      else onStart(plan.entry.year);
    }
  };

  return (
    <Dialog open title="Download Velmora Archive" onClose={onClose} widthClass="w-[420px]">
      <div data-testid="zelk-dl-modal" className="flex w-full flex-col gap-3 text-ws-body text-zelk-text-primary">
        <div>
          Symbol: <span className="font-semibold">{row.symbol}</span> [VELMORA]
        </div>
        <div className="flex items-center gap-2">
          <span>Download last</span>
          <Stepper
            value={state.years}
            decrementLabel="Fewer years"
            incrementLabel="More years"
            decrementDisabled={max === null || state.years <= 1}
            incrementDisabled={max === null || state.years >= max}
            onDecrement={() => setYears(Math.max(1, state.years - 1))}
            onIncrement={() => max !== null && setYears(Math.min(max, state.years + 1))}
          />
          <span>year(s) of tick data</span>
        </div>
        {row.partial && (
          <p className="text-ws-label text-zelk-text-secondary">Downloading from a different range discards the paused download's progress.</p>
        )}
        <div data-testid="zelk-dl-plan" className="flex flex-col gap-1 text-ws-label">
          {plan.kind === 'loading' && <p className="text-zelk-text-secondary">{MEASURING_TEXT}</p>}
          {plan.kind === 'unavailable' && (
            <p className="flex items-center gap-2 text-zelk-text-secondary">
              {SIZES_UNAVAILABLE_TEXT}
              <Button size="sm" onClick={onRetrySizes}>
                Retry
              </Button>
            </p>
          )}
          {plan.kind === 'covered' && <p className="text-zelk-text-secondary">{plan.text}</p>}
          {(plan.kind === 'install' || plan.kind === 'replace') && (
            <>
              <p>{plan.range}</p>
              <p className="text-zelk-text-secondary">{plan.estimate}</p>
            </>
          )}
          {plan.kind === 'replace' && <p className="text-zelk-sell-light">{plan.warning}</p>}
        </div>
        <div className="flex justify-end gap-2">
          {plan.kind !== 'covered' && (
            <Button
              data-testid="zelk-modal-download-btn"
              variant={plan.kind === 'replace' && state.armed ? 'danger' : 'primary'}
              disabled={plan.kind === 'loading' || plan.kind === 'unavailable'}
              onClick={press}
            >
              {plan.kind === 'replace' && state.armed ? 'Confirm overwrite' : 'Download'}
            </Button>
          )}
          <Button onClick={onClose}>Cancel</Button>
        </div>
      </div>
    </Dialog>
  );
}
