import { Dialog } from '../shared/ui/Dialog';

// "End session?": confirming concludes the session, clears the page's session state and closes
// the chart window (the caller's `onConfirm`).
export function EndSessionDialog({ open, onCancel, onConfirm }: { open: boolean; onCancel(): void; onConfirm(): void }) {
  return (
    <Dialog
      open={open}
      title="End session?"
      description="This concludes the active simulation, closes the chart window and returns to Standby."
      onClose={onCancel}
      widthClass="w-[480px] max-w-[calc(100vw-32px)]"
    >
      <div className="chart-dialog-buttons">
        <button type="button" className="chart-dialog-button" data-autofocus onClick={onCancel}>
          Cancel
        </button>
        <button
          type="button"
          className="chart-dialog-button chart-dialog-danger"
          title="End the simulation session"
          onClick={onConfirm}
        >
          End session
        </button>
      </div>
    </Dialog>
  );
}
