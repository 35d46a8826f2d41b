// The page-wide stores every page shares, and the small helpers that live beside them. Created
// once, when the page's modules are first evaluated; they live as long as the page.

import { derived, get, writable } from 'svelte/store';
import { Channel, fs, invoke, openUrl, path } from './shell';

// ---- Installation records (written by the native installation commands) ----

export type TargetKind = 'player' | 'server';

export interface Target {
  id: string;
  name: string;
  executable: string;
  kind: TargetKind;
}

export interface SelectedInstallation {
  target: Target;
  available: boolean;
  problem: string | null;
  root: string | null;
}

export interface InstallationProfiles {
  registry: { schemaVersion: number; selectedId: string | null; targets: Target[] };
  revision: string | null;
  selected: SelectedInstallation | null;
}

// ---- Stores ----

/** Executable of the selected installation when it is an available player installation. */
export const gameExePath = writable('');
/** True exactly when `gameExePath` is set. */
export const isPathValid = writable(false);
export const isDotnetInstalled = writable(false);

/**
 * The page-wide exclusion of long operations; it drives the operation overlay. A writer refuses
 * to start while it is true, sets it together with `processName` and `processProgress` 0, and in
 * every outcome clears all three again.
 */
export const processing = writable(false);
export const processName = writable('');
/** 0-100; 0 means unknown. */
export const processProgress = writable(0);

export const installationProfiles = writable<InstallationProfiles | null>(null);
export const selectedInstallation = derived(installationProfiles, (answer) => answer?.selected ?? null);
export const installationProfileError = writable('');
export const profilesReady = writable(false);

// ---- Helpers ----

/** The message of an error object, else the value's text form. */
export function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/**
 * A failure as the page shows it: a native command's message as it came, an error raised in the
 * page as "Error: " and its message.
 */
export function failureText(error: unknown): string {
  return String(error);
}

export function clamp(value: number, low: number, high: number): number {
  return Math.min(high, Math.max(low, value));
}

/** The text as a decimal number, or 0 when that gives no finite number. */
export function parseNumber(text: string): number {
  const value = Number.parseFloat(text);
  return Number.isFinite(value) ? value : 0;
}

/** A number grouped in the user's locale, or "-" for anything that is not a number. */
export function formatCount(value: unknown): string {
  return typeof value === 'number' && !Number.isNaN(value) ? value.toLocaleString() : '-';
}

/** The date of a timestamp as month/day/year, "en-US" numeric style with two-digit month and day. */
export function formatDate(value: string | number | Date): string {
  // The user's locale, as every date the page shows; two-digit day and month keep columns even.
  return new Date(value).toLocaleDateString(undefined, { year: 'numeric', month: '2-digit', day: '2-digit' });
}

/** The folder of `gameExePath`. */
export function gameFolder(): Promise<string> {
  return path.dirname(get(gameExePath));
}

/** Opens an http or https address in the system browser; anything else is ignored. */
export async function openExternalLink(text: string): Promise<void> {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return;
  try {
    await openUrl(url.href);
  } catch (error) {
    console.error('Could not open the link', error);
  }
}

export function openFolder(folder: string): Promise<void> {
  return invoke('open_folder', { path: folder });
}

export async function unzipInto(source: string, destination: string): Promise<void> {
  const from = source.replaceAll('\\', '/');
  const to = destination.replaceAll('\\', '/');
  if (!(await fs.exists(from))) throw new Error('Source file does not exist!');
  if (!(await fs.exists(to))) throw new Error('Destination folder does not exist!');
  await invoke('unzip_handler', { source: from, destination: to });
}

/** Downloaded cache files the page deletes again once it is done with them. */
export const TempDownloads = {
  files: [] as string[],
  track(file: string): void {
    this.files.push(file);
  },
  async clearCache(): Promise<void> {
    const files = this.files;
    this.files = [];
    for (const file of files) {
      try {
        if (await fs.exists(file)) await fs.remove(file);
      } catch (error) {
        console.error(`Error deleting temp file ${file}:`, error);
      }
    }
  },
};

interface DownloadProgress {
  received: number;
  total?: number | null;
}

/** Downloads into the cache, reporting progress in `processProgress`; answers the cache path. */
export async function downloadToCache(url: string, sha256?: string): Promise<string> {
  const onProgress = new Channel<DownloadProgress>((message) => {
    if (message.total) processProgress.set(Math.min(100, (message.received / message.total) * 100));
  });
  try {
    const file = await invoke<string>('download_to_cache', { url, sha256: sha256 ?? null, onProgress });
    TempDownloads.track(file);
    return file;
  } finally {
    onProgress.close();
  }
}

/** Downloads `url` and unpacks it into `destination`, or hands the file to `install`. */
export async function downloadAndInstall(
  destination: string,
  url: string | null | undefined,
  name: string,
  install?: (file: string) => Promise<void>,
): Promise<void> {
  try {
    processName.set(`Downloading ${name}...`);
    processProgress.set(0);
    if (!url) throw new Error(`Couldn't find download URL for ${name}!`);
    const file = await downloadToCache(url);
    processName.set(`Installing ${name}...`);
    processProgress.set(0);
    if (install) {
      await install(file);
    } else {
      await unzipInto(file, destination);
    }
  } finally {
    await TempDownloads.clearCache();
  }
}
