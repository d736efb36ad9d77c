// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ICON_NAMES, Icon } from './Icon';
import { Button, ProgressBar, SegmentedControl, Stepper, ToggleSwitch, progressWidth } from './primitives';

afterEach(cleanup);

describe('primitives', () => {
  it.each([
    [42.345, '42.3%'],
    [-5, '0.0%'],
    [150, '100.0%'],
    [Number.NaN, '0.0%'],
  ])('a progress of %d is drawn %s wide', (percent, width) => {
    expect(progressWidth(percent)).toBe(width);
    render(<ProgressBar percent={percent} label="Download" />);
    const bar = screen.getByRole('progressbar', { name: 'Download' });
    // The page's style reads the width back in its shortest form.
    expect(Number.parseFloat((bar.firstElementChild as HTMLElement).style.width)).toBe(Number.parseFloat(width));
    expect(bar.getAttribute('aria-valuenow')).toBe(String(Number.parseFloat(width)));
    cleanup();
  });

  it('buttons are plain buttons by default and take no clicks when disabled', () => {
    const onClick = vi.fn();
    render(
      <>
        <Button onClick={onClick}>Save</Button>
        <Button variant="sell" size="hudHero" disabled onClick={onClick}>
          Sell
        </Button>
      </>,
    );
    const save = screen.getByText('Save');
    expect([save.getAttribute('type'), save.dataset.variant, save.dataset.size]).toEqual(['button', 'secondary', 'md']);
    fireEvent.click(save);
    fireEvent.click(screen.getByText('Sell'));
    expect(onClick).toHaveBeenCalledTimes(1);
  });

  it('switches and tabs report the new value and give the focus back after a mouse click only', () => {
    const changes: unknown[] = [];
    render(
      <>
        <ToggleSwitch label="Auto-save" checked={false} onChange={(v) => changes.push(v)} />
        <SegmentedControl
          label="Tabs"
          releaseFocus
          value="trades"
          onChange={(v) => changes.push(v)}
          options={[
            { value: 'trades', label: 'Trades', count: 3 },
            { value: 'history', label: 'History' },
          ]}
        />
      </>,
    );
    const toggle = screen.getByRole('switch', { name: 'Auto-save' });
    expect(toggle.getAttribute('aria-checked')).toBe('false');
    toggle.focus();
    fireEvent.click(toggle, { detail: 1 });
    expect(document.activeElement).not.toBe(toggle);
    toggle.focus();
    fireEvent.click(toggle, { detail: 0 });
    expect(document.activeElement).toBe(toggle);

    const history = screen.getByRole('tab', { name: 'History' });
    expect(screen.getByRole('tab', { name: /^Trades/ }).getAttribute('aria-selected')).toBe('true');
    history.focus();
    fireEvent.click(history, { detail: 1 });
    expect(document.activeElement).not.toBe(history);
    expect(changes).toEqual([true, true, 'history']);
  });

  it('steppers disable each side on its own', () => {
    const steps: string[] = [];
    render(<Stepper value="2024" onDecrement={() => steps.push('-')} onIncrement={() => steps.push('+')} incrementDisabled />);
    fireEvent.click(screen.getByLabelText('Decrease'));
    fireEvent.click(screen.getByLabelText('Increase'));
    expect(steps).toEqual(['-']);
  });

  it('draws each of the fifteen icons', () => {
    expect(ICON_NAMES).toHaveLength(15);
    render(
      <>
        {ICON_NAMES.map((name) => (
          <Icon key={name} name={name} />
        ))}
      </>,
    );
    const icons = document.querySelectorAll('svg[data-icon]');
    expect(icons).toHaveLength(15);
    for (const icon of icons) {
      expect(icon.getAttribute('width')).toBe('14');
      expect(icon.childElementCount).toBeGreaterThan(0);
    }
  });
});
