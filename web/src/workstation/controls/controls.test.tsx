// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { DateField } from './DateField';
import { NumericField } from './NumericField';
import { QuickRoll } from './QuickRoll';
import { ReplayWindowBar } from './ReplayWindowBar';

// Whole-page renders are slow on a busy machine; the clock, not the wall, times these tests.
vi.setConfig({ testTimeout: 30_000 });

afterEach(cleanup);

function Balance({ onCommit }: { onCommit: (v: number) => void }) {
  const [value, setValue] = useState(10000);
  return (
    <NumericField
      id="bal"
      ariaLabel="Starting balance"
      value={value}
      onCommit={(v) => {
        setValue(v);
        onCommit(v);
      }}
      min={1}
      max={10_000_000}
      maxDecimals={2}
      step={1000}
      prefix="$"
      widthPx={180}
      chips={[{ label: '50,000', value: 50000 }]}
    />
  );
}

describe('numeric field', () => {
  it('filters typing, commits on Enter with the clamp note, and restores on Escape', () => {
    const onCommit = vi.fn();
    render(<Balance onCommit={onCommit} />);
    const input = screen.getByLabelText('Starting balance') as HTMLInputElement;
    expect(input.value).toBe('10,000.00');
    fireEvent.focus(input);
    fireEvent.change(input, { target: { value: '007.239' } });
    expect(input.value).toBe('7.23');
    fireEvent.change(input, { target: { value: '20000000' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(onCommit).toHaveBeenLastCalledWith(10_000_000);
    expect(input.value).toBe('10,000,000.00');
    expect(screen.getByTestId('bal-note').textContent).toBe('Max $10,000,000');
    fireEvent.change(input, { target: { value: '' } });
    fireEvent.blur(input);
    expect(input.value).toBe('10,000,000.00');
    expect(screen.getByTestId('bal-note').textContent).toBe('Enter a value');
    fireEvent.focus(input);
    fireEvent.change(input, { target: { value: '55' } });
    fireEvent.keyDown(input, { key: 'Escape' });
    expect(input.value).toBe('10,000,000.00');
    expect(screen.getByTestId('bal-note').textContent).toBe('');
    fireEvent.click(screen.getByRole('button', { name: 'Set 50,000' }));
    expect(onCommit).toHaveBeenLastCalledWith(50000);
    fireEvent.keyDown(input, { key: 'ArrowUp', shiftKey: true });
    expect(onCommit).toHaveBeenLastCalledWith(60000);
  });
});

describe('date field', () => {
  it('reports typed dates within bounds only and puts the old date back on leaving', () => {
    const onChange = vi.fn();
    render(<DateField id="d" ariaLabel="Start date" value="2024-01-08" min="2024-01-01" max="2024-03-31" onChange={onChange} />);
    const input = screen.getByLabelText('Start date') as HTMLInputElement;
    fireEvent.change(input, { target: { value: '20240315' } });
    expect(input.value).toBe('2024-03-15');
    expect(onChange).toHaveBeenLastCalledWith('2024-03-15');
    onChange.mockClear();
    fireEvent.change(input, { target: { value: '20240230' } });
    fireEvent.change(input, { target: { value: '20240415' } });
    expect(onChange).not.toHaveBeenCalled();
    fireEvent.blur(input);
    expect(input.value).toBe('2024-01-08');
  });

  it('moves by days and months with the keys and picks from the calendar', () => {
    const onChange = vi.fn();
    render(<DateField id="d" ariaLabel="End date" value="2024-01-31" onChange={onChange} />);
    const input = screen.getByLabelText('End date');
    fireEvent.keyDown(input, { key: 'PageUp' });
    expect(onChange).toHaveBeenLastCalledWith('2024-02-29');
    fireEvent.keyDown(input, { key: 'ArrowDown' });
    expect(onChange).toHaveBeenLastCalledWith('2024-02-28');
    fireEvent.click(screen.getByRole('button', { name: 'Open calendar' }));
    expect(screen.getByText('2024-01')).toBeTruthy();
    expect(screen.getByRole('button', { name: '2024-01-31' }).getAttribute('aria-pressed')).toBe('true');
    fireEvent.click(screen.getByRole('button', { name: '2024-01-03' }));
    expect(onChange).toHaveBeenLastCalledWith('2024-01-03');
    expect(screen.queryByRole('dialog', { name: 'Calendar' })).toBeNull();
  });
});

describe('window bar', () => {
  it('reports key moves and presets as date texts and draws nothing without an extent', () => {
    const onChange = vi.fn();
    const { rerender } = render(
      <ReplayWindowBar idPrefix="lp-window-bar" extentStart="2024-01-01" extentEnd="2024-12-31" start="2024-03-01" end="2024-03-10" lookbackDays={30} onChange={onChange} />,
    );
    const end = screen.getByRole('slider', { name: 'Replay end' });
    expect(end.getAttribute('aria-valuetext')).toBe('10 Mar 2024');
    fireEvent.keyDown(end, { key: 'Home' });
    expect(onChange).toHaveBeenLastCalledWith({ start: '2024-01-01', end: '2024-03-10' });
    fireEvent.click(screen.getByTestId('lp-window-bar-preset-last365'));
    expect(onChange).toHaveBeenLastCalledWith({ start: '2024-01-01', end: '2024-12-31' });
    rerender(<ReplayWindowBar idPrefix="lp-window-bar" extentStart="2024-01-01" extentEnd="2024-12-31" start="2024-03-01" end="2024-03-10" lookbackDays={0} disabled onChange={onChange} />);
    expect(screen.getByRole('slider', { name: 'Replay end' }).tabIndex).toBe(-1);
    onChange.mockClear();
    fireEvent.keyDown(screen.getByRole('slider', { name: 'Replay end' }), { key: 'Home' });
    expect(onChange).not.toHaveBeenCalled();
    rerender(<ReplayWindowBar idPrefix="lp-window-bar" extentStart="" extentEnd="2024-12-31" start="" end="" lookbackDays={0} onChange={onChange} />);
    expect(screen.queryByTestId('lp-window-bar')).toBeNull();
  });
});

describe('Quick Roll', () => {
  it('draws with the given source, refuses to drop the last weekday and says when nothing matches', () => {
    const onPick = vi.fn();
    render(
      <QuickRoll
        extentStart="2024-03-01"
        extentEnd="2024-03-31"
        populatedDays={['2024-03-04', '2024-03-05']}
        isResume={false}
        startDate="2024-03-04"
        random={() => 0}
        onPick={onPick}
      />,
    );
    fireEvent.click(screen.getByRole('button', { name: 'Random date' }));
    expect((screen.getByLabelText('Random date from') as HTMLInputElement).value).toBe('2024-03-01');
    for (const day of ['Mon', 'Tue', 'Wed', 'Thu', 'Fri']) fireEvent.click(screen.getByRole('button', { name: day }));
    // Friday was the last one on: it stays.
    expect(screen.getByRole('button', { name: 'Fri' }).getAttribute('aria-pressed')).toBe('true');
    fireEvent.click(screen.getByRole('button', { name: 'Generate date' }));
    expect(screen.getByTestId('quick-roll-message').textContent).toBe('No dates match these days and bounds.');
    fireEvent.click(screen.getByRole('button', { name: 'Tue' }));
    fireEvent.click(screen.getByRole('button', { name: '1W' }));
    fireEvent.click(screen.getByRole('button', { name: 'Generate date' }));
    expect(onPick).toHaveBeenCalledWith({ startDate: '2024-03-05', endDate: '2024-03-11' });
    expect(screen.queryByTestId('quick-roll-popup')).toBeNull();
  });

  it('is unavailable in resume mode', () => {
    render(<QuickRoll extentStart="2024-03-01" extentEnd="2024-03-31" populatedDays={null} isResume startDate="" random={() => 0} onPick={() => {}} />);
    expect((screen.getByRole('button', { name: 'Random date' }) as HTMLButtonElement).disabled).toBe(true);
  });
});
