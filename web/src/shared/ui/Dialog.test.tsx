// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useEffect, useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { Dialog, topmostDialog } from './Dialog';

afterEach(cleanup);

function Page({ onShortcut, inner = true }: { onShortcut: (key: string) => void; inner?: boolean }) {
  const [outer, setOuter] = useState(false);
  const [nested, setNested] = useState(false);
  useEffect(() => {
    // The page's own shortcut handler, like the deck's.
    const handler = (event: KeyboardEvent) => onShortcut(event.key);
    window.addEventListener('keydown', handler);
    return () => window.removeEventListener('keydown', handler);
  }, [onShortcut]);
  return (
    <div onKeyDown={(event) => onShortcut(`react:${event.key}`)}>
      <button type="button" onClick={() => setOuter(true)}>
        Open
      </button>
      <Dialog open={outer} title="End session?" description="This concludes the active simulation." onClose={() => setOuter(false)}>
        <button type="button" onClick={() => setOuter(false)}>
          Cancel
        </button>
        <input aria-label="Name" />
        <button type="button" disabled>
          Disabled
        </button>
        <input type="hidden" />
        <span hidden>
          <button type="button">Hidden</button>
        </span>
        {inner && (
          <button type="button" data-autofocus="" onClick={() => setNested(true)}>
            More
          </button>
        )}
      </Dialog>
      <Dialog open={nested} title="Are you sure?" onClose={() => setNested(false)}>
        <button type="button">Yes</button>
        <button type="button" onClick={() => setNested(false)}>
          No
        </button>
      </Dialog>
    </div>
  );
}

const key = (k: string, init: KeyboardEventInit = {}) => fireEvent.keyDown(document.activeElement ?? document.body, { key: k, ...init });
const focused = () => (document.activeElement as HTMLElement | null)?.textContent || document.activeElement?.getAttribute('aria-label');

describe('Dialog', () => {
  it('moves the focus in, wraps Tab at both ends and hands the focus back on Escape', () => {
    const shortcuts: string[] = [];
    render(<Page onShortcut={(k) => shortcuts.push(k)} />);
    const opener = screen.getByText('Open');
    opener.focus();
    fireEvent.click(opener);

    const dialog = screen.getByRole('dialog', { name: 'End session?' });
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    expect(screen.getByText('This concludes the active simulation.').id).toBe(dialog.getAttribute('aria-describedby'));
    // The element marked for autofocus has the focus; it is the last visible focusable one.
    expect(focused()).toBe('More');
    key('Tab');
    expect(focused()).toBe('Cancel');
    key('Tab', { shiftKey: true });
    expect(focused()).toBe('More');
    // Inside the list the browser's own order applies: the dialog does not move the focus.
    screen.getByLabelText('Name').focus();
    expect(key('Tab')).toBe(true);
    expect(focused()).toBe('Name');

    // Other keys reach the dialog's controls but never the page's shortcuts.
    key(' ');
    key('ArrowRight');
    expect(shortcuts).toEqual([]);
    // Function keys and keys of a text composition are left alone.
    key('F5');
    key('F12');
    key('a', { isComposing: true });
    expect(shortcuts).toEqual(['react:F5', 'F5', 'react:F12', 'F12', 'react:a', 'a']);
    shortcuts.length = 0;
    key('F13');
    key('F05');
    expect(shortcuts).toEqual([]);

    key('Escape', { repeat: true });
    expect(screen.queryByRole('dialog')).not.toBeNull();
    key('Escape');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(opener);
    expect(shortcuts).toEqual([]);
    expect(topmostDialog()).toBeNull();
  });

  it('starts from the first or last element when the focus is outside, and holds it on a dialog without controls', () => {
    render(
      <>
        <button type="button">Outside</button>
        <Dialog open title="Empty" onClose={() => {}} />
      </>,
    );
    const dialog = screen.getByRole('dialog');
    expect(document.activeElement).toBe(dialog);
    screen.getByText('Outside').focus();
    key('Tab');
    expect(document.activeElement).toBe(dialog);
    cleanup();

    render(
      <>
        <button type="button">Outside</button>
        <Dialog open title="Two" onClose={() => {}}>
          <button type="button">First</button>
          <button type="button">Last</button>
        </Dialog>
      </>,
    );
    expect(document.activeElement).toBe(screen.getByRole('dialog'));
    key('Tab');
    expect(focused()).toBe('First');
    screen.getByText('Outside').focus();
    key('Tab', { shiftKey: true });
    expect(focused()).toBe('Last');
  });

  it('lets only the topmost dialog act, and closes on a click that starts and ends on the scrim', () => {
    render(<Page onShortcut={() => {}} />);
    fireEvent.click(screen.getByText('Open'));
    const more = screen.getByText('More');
    fireEvent.click(more);
    expect(screen.getAllByRole('dialog')).toHaveLength(2);
    expect(document.activeElement).toBe(screen.getByRole('dialog', { name: 'Are you sure?' }));

    // Tab cycles inside the top dialog only.
    key('Tab');
    expect(focused()).toBe('Yes');
    key('Tab', { shiftKey: true });
    expect(focused()).toBe('No');

    const scrims = document.querySelectorAll('[data-dialog-scrim]');
    const top = scrims[scrims.length - 1];
    const panel = screen.getByRole('dialog', { name: 'Are you sure?' });
    // Pressed inside, released on the scrim: stays open.
    fireEvent.mouseDown(panel);
    fireEvent.click(top);
    // Pressed and released inside: stays open.
    fireEvent.mouseDown(panel);
    fireEvent.click(panel);
    expect(screen.getAllByRole('dialog')).toHaveLength(2);
    fireEvent.mouseDown(top);
    fireEvent.click(top);
    expect(screen.getAllByRole('dialog')).toHaveLength(1);
    // The focus goes back to the button that opened the nested dialog.
    expect(document.activeElement).toBe(more);

    // The remaining dialog acts on keys again.
    key('Escape');
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('does not restore the focus to an element that left the page', () => {
    const onClose = vi.fn();
    function Gone() {
      const [shown, setShown] = useState(true);
      const [open, setOpen] = useState(false);
      return (
        <>
          {shown && (
            <button type="button" onClick={() => setOpen(true)}>
              Opener
            </button>
          )}
          <Dialog
            open={open}
            title="T"
            onClose={() => {
              onClose();
              setOpen(false);
            }}
          >
            <button type="button" onClick={() => setShown(false)}>
              Remove opener
            </button>
          </Dialog>
        </>
      );
    }
    render(<Gone />);
    const opener = screen.getByText('Opener');
    opener.focus();
    fireEvent.click(opener);
    fireEvent.click(screen.getByText('Remove opener'));
    act(() => {
      key('Escape');
    });
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(document.activeElement).toBe(document.body);
  });
});
