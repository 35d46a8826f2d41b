// What the operation overlay shows for a running operation.

export const WORKING = 'Working…';

/** The headline: the operation's name without surrounding blanks, or "Working…". */
export function overlayTitle(name: string | null | undefined): string {
  const trimmed = (name ?? '').trim();
  return trimmed === '' ? WORKING : trimmed;
}

/** The progress as 0-100: a finite number clamped, anything else 0. */
export function overlayProgress(progress: unknown): number {
  if (typeof progress !== 'number' || !Number.isFinite(progress)) return 0;
  return Math.min(100, Math.max(0, progress));
}

/** A progress above 0 is known; 0 is unknown and shows a moving bar. */
export function isDeterminate(progress: number): boolean {
  return progress > 0;
}

/** "0%".."100%", the whole percent rounded down; null while the progress is unknown. */
export function overlayPercent(progress: number): string | null {
  return isDeterminate(progress) ? `${Math.floor(progress)}%` : null;
}

/** The elapsed line: blank (a non-breaking space) up to 15 seconds, then the time so far. */
export function elapsedLine(seconds: number): string {
  if (seconds <= 15) return '\u00a0';
  if (seconds < 60) return `Working for ${seconds} seconds`;
  const minutes = Math.floor(seconds / 60);
  return minutes === 1 ? 'Working for 1 minute' : `Working for ${minutes} minutes`;
}
