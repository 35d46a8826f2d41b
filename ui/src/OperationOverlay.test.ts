import { cleanup, render, screen } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import OperationOverlay from './OperationOverlay.svelte';

describe('OperationOverlay', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  const elapsed = (container: HTMLElement) => container.querySelector('.elapsed')!.textContent;

  it('counts the seconds since it appeared and shows them after 15', async () => {
    const { container } = render(OperationOverlay, { name: '', progress: 0 });
    expect(screen.getByRole('heading').textContent).toBe('Working…');
    expect(elapsed(container)).toBe('\u00a0');

    await vi.advanceTimersByTimeAsync(15_000);
    expect(elapsed(container)).toBe('\u00a0');
    await vi.advanceTimersByTimeAsync(1_000);
    expect(elapsed(container)).toBe('Working for 16 seconds');
    await vi.advanceTimersByTimeAsync(43_000);
    expect(elapsed(container)).toBe('Working for 59 seconds');
    await vi.advanceTimersByTimeAsync(1_000);
    expect(elapsed(container)).toBe('Working for 1 minute');
    await vi.advanceTimersByTimeAsync(60_000);
    expect(elapsed(container)).toBe('Working for 2 minutes');
  });

  it('starts counting again when it appears again, and stops its timer when it goes', async () => {
    const first = render(OperationOverlay, { name: 'Downloading RedLoader...' });
    await vi.advanceTimersByTimeAsync(30_000);
    first.unmount();
    expect(vi.getTimerCount()).toBe(0);
    const { container } = render(OperationOverlay, { name: 'Installing RedLoader...' });
    await vi.advanceTimersByTimeAsync(2_000);
    expect(elapsed(container)).toBe('\u00a0');
  });

  it('shows a known progress as a determinate bar with its whole percent', async () => {
    const { container, rerender } = render(OperationOverlay, { name: ' Downloading RedLoader... ', progress: 0.5 });
    const bar = screen.getByRole('progressbar');
    expect(screen.getByRole('heading').textContent).toBe('Downloading RedLoader...');
    expect(container.querySelector('.caption')!.textContent).toBe('Progress0%');
    expect(bar.getAttribute('aria-valuenow')).toBe('0');
    expect(bar.classList.contains('indeterminate')).toBe(false);
    expect((bar.firstElementChild as HTMLElement).style.width).toBe('0.5%');

    await rerender({ progress: 250 });
    expect(container.querySelector('.caption')!.textContent).toBe('Progress100%');
    expect(bar.getAttribute('aria-valuenow')).toBe('100');
  });

  it('shows an unknown progress as a moving bar without a number', async () => {
    const { container, rerender } = render(OperationOverlay, { progress: Number.NaN });
    const bar = screen.getByRole('progressbar');
    expect(container.querySelector('.caption')!.textContent).toBe('Working…');
    expect(bar.hasAttribute('aria-valuenow')).toBe(false);
    expect(bar.classList.contains('indeterminate')).toBe(true);
    expect((bar.firstElementChild as HTMLElement).style.width).toBe('32%');
    await rerender({ progress: -4 });
    expect(bar.classList.contains('indeterminate')).toBe(true);
  });

  it('carries its fixed texts and labels', () => {
    render(OperationOverlay, {});
    expect(screen.getByRole('region', { name: 'Operation in progress' })).toBeTruthy();
    expect(screen.getByText('OPERATION IN PROGRESS')).toBeTruthy();
    expect(screen.getByText('Keep Kestrine open while this finishes.')).toBeTruthy();
    expect(screen.getByRole('heading').getAttribute('aria-live')).toBe('polite');
  });
});
