// The Kestrine Loader in the player game folder: the release manifest published on the maker's
// release site (with the last good copy cached for offline use), verification of the installed
// files against it, and the verified install and repair. A repair never installs an older
// published package over a newer installed one.

import { findInGameFolder } from './gameFiles';
import { outsideHosts } from './outsideHosts';
import { compareIfValid } from './semver';
import { fs, httpFetch, invoke, path } from './shell';
import { downloadToCache, gameFolder, processName, processProgress, TempDownloads, unzipInto } from './stores';

export type ManifestSource = 'remote' | 'cache';

export interface LoaderFileRecord {
  path: string;
  sha256: string;
  size: number;
}

export interface LoaderManifest {
  schema: 1;
  version: string;
  package: { downloadUrl: string; sha256: string; [other: string]: unknown };
  files: LoaderFileRecord[];
  runtime?: { targetFramework?: unknown; dotnetRuntimeVersion?: unknown; [other: string]: unknown };
  /** Where the page got it; never stored in the cache. */
  source?: ManifestSource;
  [other: string]: unknown;
}

export interface LoaderIssue {
  path: string;
  reason: 'missing' | 'hash-mismatch';
  expectedSha256: string;
  actualSha256?: string;
}

export interface LoaderVerification {
  manifest: LoaderManifest;
  installedVersion: string | null;
  needsUpdate: boolean;
  versionOutdated: boolean;
  totalFiles: number;
  verifiedFiles: number;
  checkedAtUtc: string;
  latestManifestSource: ManifestSource;
  issues: LoaderIssue[];
}

export interface LoaderZipInspection {
  is_valid: boolean;
  errors: string[];
}

export const MANIFEST_URL = `https://${outsideHosts.maker_web}/releases/loader/latest/CorvaneLoader.manifest.json`;
export const CACHED_MANIFEST_NAME = 'loader-manifest.json';
/** Where the loader keeps its own descriptor, whose `version` is the installed version. */
export const INSTALLED_DESCRIPTOR = 'BepInEx/plugins/CorvaneLoader/corvane-loader.manifest.json';

export const MISSING_METADATA = 'Kestrine Loader manifest is missing required update metadata.';
export const INVALID_FILE_RECORD = 'Kestrine Loader manifest contains an invalid file record.';
export const DUPLICATE_FILE_PATHS = 'Kestrine Loader manifest contains duplicate file paths.';

const MAX_SIZE = Number.MAX_SAFE_INTEGER; // 2^53 - 1

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);
const isFilled = (value: unknown): value is string => typeof value === 'string' && value !== '';

// A "/"-separated path that stays inside the game folder on every platform.
function isSafeRelativePath(value: unknown): value is string {
  if (typeof value !== 'string') return false;
  return value
    .split('/')
    .every((segment) => segment !== '' && segment !== '.' && segment !== '..' && !/[\\:\0]/.test(segment));
}

function isFileRecord(value: unknown): value is LoaderFileRecord {
  return (
    isObject(value) &&
    isSafeRelativePath(value.path) &&
    typeof value.sha256 === 'string' &&
    /^[0-9a-fA-F]{64}$/.test(value.sha256) &&
    typeof value.size === 'number' &&
    Number.isInteger(value.size) &&
    value.size >= 0 &&
    value.size <= MAX_SIZE
  );
}

/** Checks a parsed manifest document and answers it with its source; other members are kept. */
export function validateLoaderManifest(document: unknown, source: ManifestSource): LoaderManifest {
  if (
    !isObject(document) ||
    document.schema !== 1 ||
    !isFilled(document.version) ||
    !isObject(document.package) ||
    !isFilled(document.package.downloadUrl) ||
    !isFilled(document.package.sha256) ||
    !Array.isArray(document.files) ||
    document.files.length === 0
  ) {
    throw new Error(MISSING_METADATA);
  }
  const seen = new Set<string>();
  for (const record of document.files) {
    if (!isFileRecord(record)) throw new Error(INVALID_FILE_RECORD);
    const key = record.path.toLowerCase();
    if (seen.has(key)) throw new Error(DUPLICATE_FILE_PATHS);
    seen.add(key);
  }
  return { ...(document as LoaderManifest), source };
}

async function cachedManifestPath(): Promise<string> {
  return path.join(await path.appCacheDir(), 'downloads', CACHED_MANIFEST_NAME);
}

/** Keeps the manifest for offline use; a failure is only logged. */
export async function cacheLoaderManifest(manifest: LoaderManifest): Promise<void> {
  try {
    const folder = await path.join(await path.appCacheDir(), 'downloads');
    await fs.mkdir(folder, { recursive: true });
    const { source: _source, ...stored } = manifest;
    await fs.writeTextFile(await path.join(folder, CACHED_MANIFEST_NAME), JSON.stringify(stored, null, 2));
  } catch (error) {
    console.error('Failed to cache latest Kestrine Loader manifest', error);
  }
}

/** The cached manifest, or null when there is none or it cannot be used. */
export async function readCachedLoaderManifest(): Promise<LoaderManifest | null> {
  try {
    const file = await cachedManifestPath();
    if (!(await fs.exists(file))) return null;
    return validateLoaderManifest(JSON.parse(await fs.readTextFile(file)), 'cache');
  } catch (error) {
    console.error('Failed to read cached Kestrine Loader manifest', error);
    return null;
  }
}

/** The published manifest, or the cached one when the release site cannot give a valid one. */
export async function fetchLoaderManifest(): Promise<LoaderManifest> {
  try {
    const url = new URL(MANIFEST_URL);
    url.searchParams.set('t', String(Date.now()));
    const answer = await httpFetch(url.href, { method: 'GET' });
    if (answer.status < 200 || answer.status > 299) {
      throw new Error(`Failed to fetch Kestrine Loader manifest: ${answer.status}`);
    }
    const manifest = validateLoaderManifest(JSON.parse(new TextDecoder().decode(answer.body)), 'remote');
    await cacheLoaderManifest(manifest);
    return manifest;
  } catch (error) {
    const cached = await readCachedLoaderManifest();
    if (cached) return cached;
    throw error;
  }
}

/** The `version` of the installed loader's descriptor; null when absent or unreadable. */
export async function readInstalledLoaderVersion(folder?: string): Promise<string | null> {
  try {
    const file = await findInGameFolder(folder ?? (await gameFolder()), INSTALLED_DESCRIPTOR);
    if (!file) return null;
    const descriptor: unknown = JSON.parse(await fs.readTextFile(file));
    return isObject(descriptor) && typeof descriptor.version === 'string' ? descriptor.version : null;
  } catch {
    return null;
  }
}

/** Checks every file the manifest lists in the selected game folder. */
export async function verifyLoaderFiles(manifest?: LoaderManifest): Promise<LoaderVerification> {
  const used = manifest ?? (await fetchLoaderManifest());
  const folder = await gameFolder();
  const installedVersion = await readInstalledLoaderVersion(folder);
  processName.set('Verifying Kestrine Loader files...');
  processProgress.set(0);
  const issues: LoaderIssue[] = [];
  let verifiedFiles = 0;
  const count = used.files.length;
  for (const [index, file] of used.files.entries()) {
    const found = await findInGameFolder(folder, file.path);
    if (!found) {
      issues.push({ path: file.path, reason: 'missing', expectedSha256: file.sha256 });
    } else {
      const actual = await invoke<string>('sha256_file', { path: found });
      if (actual.toLowerCase() === file.sha256.toLowerCase()) {
        verifiedFiles += 1;
      } else {
        issues.push({ path: file.path, reason: 'hash-mismatch', expectedSha256: file.sha256, actualSha256: actual });
      }
    }
    processProgress.set(((index + 1) / Math.max(count, 1)) * 100);
  }
  const order = compareIfValid(installedVersion, used.version);
  return {
    manifest: used,
    installedVersion,
    needsUpdate: installedVersion === null || issues.length > 0,
    versionOutdated: order !== null && order < 0,
    totalFiles: count,
    verifiedFiles,
    checkedAtUtc: new Date().toISOString(),
    latestManifestSource: used.source ?? 'remote',
    issues,
  };
}

/** An issue's reason in words, for the page's lines about it. */
export function issueReasonText(reason: LoaderIssue['reason']): string {
  return reason === 'missing' ? 'missing' : 'changed: its contents differ from the release';
}

export const METADATA_UNREADABLE = 'Installed loader version metadata is missing or unreadable.';

/** The failure of a verification that still needs an update right after installing. */
export function verificationFailure(verification: LoaderVerification): Error {
  const lines: string[] = [];
  if (verification.installedVersion === null) lines.push(METADATA_UNREADABLE);
  for (const issue of verification.issues) lines.push(`${issue.path}: ${issueReasonText(issue.reason)}`);
  return new Error(`Kestrine Loader verification failed after installation:\n${lines.join('\n')}`);
}

/**
 * Downloads the published package (the download checks its SHA-256), has the native side inspect
 * it, installs it into the game folder as one transaction and verifies the result. A package that
 * fails its hash or its inspection never reaches the game folder.
 */
export async function installLoader(manifest: LoaderManifest): Promise<LoaderVerification> {
  try {
    processName.set(`Downloading Kestrine Loader ${manifest.version}...`);
    processProgress.set(0);
    const file = await downloadToCache(manifest.package.downloadUrl, manifest.package.sha256);
    processName.set('Verifying Kestrine Loader package...');
    processProgress.set(0);
    const inspection = await invoke<LoaderZipInspection>('inspect_corvane_loader_zip', { source: file });
    if (!inspection.is_valid) {
      throw new Error(inspection.errors.length > 0 ? inspection.errors.join('\n') : 'Downloaded loader package failed validation.');
    }
    processName.set(`Installing Kestrine Loader ${manifest.version}...`);
    processProgress.set(0);
    await unzipInto(file, await gameFolder());
    const verification = await verifyLoaderFiles(manifest);
    if (verification.needsUpdate) throw verificationFailure(verification);
    return verification;
  } finally {
    await TempDownloads.clearCache();
  }
}

export function olderPublishedLoader(published: string, installed: string): string {
  return `The published Kestrine Loader (${published}) is older than the installed one (${installed}). Nothing was changed.`;
}

/**
 * Verifies against the published manifest and installs it where files need it. Without
 * `allowOlder` a newer installed loader is an error; with it (the launch's quiet repair) only a
 * drifted copy of the very version published is reinstalled, and anything else is left alone.
 */
export async function repairLoader(allowOlder = false): Promise<LoaderVerification> {
  const manifest = await fetchLoaderManifest();
  const verification = await verifyLoaderFiles(manifest);
  if (!verification.needsUpdate) return verification;
  const installed = verification.installedVersion;
  const order = compareIfValid(installed, manifest.version);
  if (order !== null && order > 0) {
    if (allowOlder) return verification;
    throw new Error(olderPublishedLoader(manifest.version, installed!));
  }
  if (allowOlder) {
    const sameVersion = installed !== null && (installed === manifest.version || order === 0);
    return sameVersion ? installLoader(manifest) : verification;
  }
  return installLoader(manifest);
}
