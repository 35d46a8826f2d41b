import { describe, expect, it } from 'vitest';
import { elapsedLine, isDeterminate, overlayPercent, overlayProgress, overlayTitle } from './overlay';

describe('overlay rules', () => {
  it('titles the operation by its trimmed name, or "Working…"', () => {
    expect(overlayTitle('  Installing RedLoader...  ')).toBe('Installing RedLoader...');
    expect(overlayTitle('')).toBe('Working…');
    expect(overlayTitle(' \t\n')).toBe('Working…');
    expect(overlayTitle(undefined)).toBe('Working…');
  });

  it.each([
    // progress, value, determinate, caption percent
    [42.9, 42.9, true, '42%'],
    [0.5, 0.5, true, '0%'],
    [100, 100, true, '100%'],
    [250, 100, true, '100%'],
    [0, 0, false, null],
    [-3, 0, false, null],
    [Number.NaN, 0, false, null],
    [Number.POSITIVE_INFINITY, 0, false, null],
    ['50', 0, false, null],
    [null, 0, false, null],
  ] as const)('progress %s shows %s', (progress, value, determinate, percent) => {
    const shown = overlayProgress(progress);
    expect(shown).toBe(value);
    expect(isDeterminate(shown)).toBe(determinate);
    expect(overlayPercent(shown)).toBe(percent);
  });

  it.each([
    [0, '\u00a0'],
    [15, '\u00a0'],
    [16, 'Working for 16 seconds'],
    [59, 'Working for 59 seconds'],
    [60, 'Working for 1 minute'],
    [119, 'Working for 1 minute'],
    [120, 'Working for 2 minutes'],
    [3600, 'Working for 60 minutes'],
  ])('after %i seconds the elapsed line reads %j', (seconds, line) => {
    expect(elapsedLine(seconds)).toBe(line);
  });
});
