// The loaders and tools the page installs, updates and removes in the player game folder: each is a
// Feature made of an installer (how to get it), an uninstaller (what it consists of on disk) and
// an optional version file. All file work goes through the shell's file access, which the native
// side opens for the selected installation; archives are unpacked by the native side.

import { get } from 'svelte/store';
import { findInGameFolder, joinGamePath } from './gameFiles';
import { fetchLoaderManifest, installLoader, INSTALLED_DESCRIPTOR, type LoaderManifest } from './loader';
import { accounts, outsideHosts, repositories } from './outsideHosts';
import { unityExplorerReleases, type ReleaseList } from './releases';
import { compareVersions } from './semver';
import { fs, path } from './shell';
import { downloadAndInstall, errorText, gameExePath, gameFolder, processName, unzipInto } from './stores';

export const FeatureAction = { Install: 0, Uninstall: 1, Update: 2 } as const;
export type FeatureAction = (typeof FeatureAction)[keyof typeof FeatureAction];
/** The name a card shows as the label of each action. */
export const ACTION_NAMES: Record<FeatureAction, 'Install' | 'Uninstall' | 'Update'> = {
  0: 'Install',
  1: 'Uninstall',
  2: 'Update',
};


// ---- Installers ----

export class Installer {
  readonly name: string;

  constructor(name: string) {
    this.name = name;
  }

  getName(): string {
    return this.name;
  }

  /** False cancels the installation before anything happens. */
  async prepare(): Promise<boolean> {
    return true;
  }

  async install(): Promise<void> {}

  async getTargetVersion(): Promise<string | null> {
    return '';
  }

  /**
   * Files in `folder` that make the installation refuse before it changes anything, found after a
   * `getTargetVersion` that answered a version; relative to the folder, `/`-separated.
   */
  async blockingFiles(_folder: string): Promise<string[]> {
    return [];
  }
}

export class ZipInstaller extends Installer {
  unzip(source: string, destination: string): Promise<void> {
    return unzipInto(source, destination);
  }
}

export class DownloadInstaller extends ZipInstaller {
  override async install(): Promise<void> {
    const version = await this.getTargetVersion();
    if (!version) throw new Error(`Couldn't find a target version for ${this.name}!`);
    await downloadAndInstall(await gameFolder(), await this.getDownloadUrl(version), this.name);
  }

  async getDownloadUrl(_version: string): Promise<string | null> {
    return null;
  }

  async getLocalVersion(): Promise<string | null> {
    return null;
  }
}

export class ReleaseInstaller extends DownloadInstaller {
  readonly releases: ReleaseList;

  constructor(name: string, releases: ReleaseList) {
    super(name);
    this.releases = releases;
  }

  override getTargetVersion(): Promise<string | null> {
    return this.releases.getLatest();
  }

  override async getDownloadUrl(version: string): Promise<string | null> {
    return this.releases.getDownloadLink(version);
  }
}

// An older loader's proxy and folders. The install refuses while any of their files would stay
// behind, that is, while the package neither replaces nor removes it.
const OLD_LOADER_FILE = 'version.dll';
const OLD_LOADER_FOLDERS = ['_RedLoader', 'BepInEx/plugins/RedLoaderBepInExCompat'];

async function filesBelow(folder: string, relative: string, into: string[]): Promise<void> {
  for (const entry of await fs.readDir(`${folder}/${relative}`)) {
    const child = `${relative}/${entry.name}`;
    if (entry.isDirectory && !entry.isSymlink) await filesBelow(folder, child, into);
    else into.push(child);
  }
}

/** The old loader's files in `folder` that `manifest`'s package does not replace, in path order. */
export async function oldLoaderLeftovers(folder: string, manifest: LoaderManifest): Promise<string[]> {
  const found: string[] = [];
  const proxy = await findInGameFolder(folder, OLD_LOADER_FILE);
  if (proxy) found.push(proxy.slice(folder.length + 1));
  for (const relative of OLD_LOADER_FOLDERS) {
    const onDisk = await findInGameFolder(folder, relative);
    if (onDisk) await filesBelow(folder, onDisk.slice(folder.length + 1), found);
  }
  const replaced = new Set(manifest.files.map((file) => file.path.toLowerCase()));
  return found.filter((file) => !replaced.has(file.toLowerCase())).sort();
}

export class KestrineLoaderInstaller extends ZipInstaller {
  manifest: LoaderManifest | null = null;
  // The manifest the last version check read, so that the check of old files needs no second fetch.
  private checked: LoaderManifest | null = null;

  override async prepare(): Promise<boolean> {
    this.manifest = await fetchLoaderManifest();
    return true;
  }

  override async install(): Promise<void> {
    try {
      await installLoader(this.manifest ?? (await fetchLoaderManifest()));
    } finally {
      this.manifest = null;
    }
  }

  override async getTargetVersion(): Promise<string | null> {
    this.checked = null;
    try {
      this.checked = this.manifest ?? (await fetchLoaderManifest());
      return this.checked.version;
    } catch (error) {
      console.error('Failed to get latest Kestrine Loader version', error);
      return null;
    }
  }

  override async blockingFiles(folder: string): Promise<string[]> {
    return this.checked ? oldLoaderLeftovers(folder, this.checked) : [];
  }
}

// ---- Uninstaller ----

export class Uninstaller {
  readonly name: string;
  /** Relative folder and file paths, `\`-separated. */
  readonly foldersToClear: string[];
  readonly filesToClear: string[];
  /** When set, the feature counts as installed when any of these exists. */
  readonly overrideCheckFiles: string[] | null;

  constructor(name: string, foldersToClear: string[], filesToClear: string[], overrideCheckFiles: string[] | null = null) {
    this.name = name;
    this.foldersToClear = foldersToClear;
    this.filesToClear = filesToClear;
    this.overrideCheckFiles = overrideCheckFiles;
  }

  async isInstalled(folder: string): Promise<boolean> {
    const checked = this.overrideCheckFiles ?? [...this.foldersToClear, ...this.filesToClear];
    for (const relative of checked) {
      if (await findInGameFolder(folder, relative)) return true;
    }
    return false;
  }

  /** Removes its folders with their contents, then its files; what does not exist is skipped. */
  async uninstall(folder: string): Promise<void> {
    for (const relative of this.foldersToClear) {
      const found = await findInGameFolder(folder, relative);
      if (found) await fs.remove(found, { recursive: true });
    }
    for (const relative of this.filesToClear) {
      const found = await findInGameFolder(folder, relative);
      if (found) await fs.remove(found);
    }
  }
}

// ---- Feature ----

export interface FeatureOptions {
  installer: Installer | null;
  uninstaller: Uninstaller;
  versionCheckPath?: string | null;
  description?: string | null;
  displayName?: string | null;
  expectedMode?: FeatureAction | null;
  additionalFoldersToCreate?: string[] | null;
}

export class Feature {
  _installer: Installer | null;
  _uninstaller: Uninstaller;
  _versionCheckPath: string | null;
  _modeRefreshGeneration = 0;
  _remoteVersion: string | null = null;
  _installAvailable = false;
  _isInstalled = false;
  currentMode: FeatureAction = FeatureAction.Install;
  description: string | null;
  displayName: string | null;
  releaseWarning: string | null = null;
  /** Files that must leave the game folder before an install or update can go ahead. */
  blockingFiles: string[] = [];
  expectedMode: FeatureAction | null;
  additionalFoldersToCreate: string[] | null;

  constructor(options: FeatureOptions) {
    this._installer = options.installer;
    this._uninstaller = options.uninstaller;
    this._versionCheckPath = options.versionCheckPath ?? null;
    this.description = options.description ?? null;
    this.displayName = options.displayName ?? null;
    this.expectedMode = options.expectedMode ?? null;
    this.additionalFoldersToCreate = options.additionalFoldersToCreate ?? null;
  }

  getName(): string {
    return this.displayName ?? this._installer?.getName() ?? this._uninstaller.name;
  }

  getMode(): FeatureAction {
    return this.currentMode;
  }

  setMode(mode: FeatureAction): void {
    this.currentMode = mode;
  }

  /**
   * Works out whether the feature is installed in the selected game folder and whether a newer
   * release exists. Only the newest refresh, for an unchanged selection, stores its findings; the
   * computed mode is answered either way.
   */
  async refreshMode(): Promise<FeatureAction> {
    const generation = ++this._modeRefreshGeneration;
    const executable = get(gameExePath);
    const folder = await path.dirname(executable);
    const installed = await this._uninstaller.isInstalled(folder);
    let mode: FeatureAction = installed ? FeatureAction.Uninstall : FeatureAction.Install;
    let remoteVersion: string | null = null;
    let installAvailable = false;
    let warning: string | null = null;
    let blocking: string[] = [];
    if (this._installer) {
      const name = this.getName();
      try {
        const target = await this._installer.getTargetVersion();
        if (target) {
          remoteVersion = target;
          installAvailable = true;
          if (installed && (await this.checkRemoteVersion(folder, target)) === 1) mode = FeatureAction.Update;
        } else {
          warning = `Latest ${name} release information is unavailable.`;
        }
      } catch (error) {
        // What went wrong, never a script exception's name: the release helpers say it in words.
        warning = `Could not check ${name} releases: ${errorText(error)}`;
      }
      // Outside the release check: a folder that cannot be read fails the check itself.
      if (installAvailable && mode !== FeatureAction.Uninstall) blocking = await this._installer.blockingFiles(folder);
    }
    if (generation === this._modeRefreshGeneration && get(gameExePath) === executable) {
      this._isInstalled = installed;
      this._remoteVersion = remoteVersion;
      this._installAvailable = installAvailable;
      this.releaseWarning = warning;
      this.blockingFiles = blocking;
      this.currentMode = mode;
    }
    return mode;
  }

  /** 1 when the target is newer than the installed version, 2 when older, 0 when equal. */
  async checkRemoteVersion(folder: string, targetVersion?: string | null): Promise<number | null> {
    if (!this._versionCheckPath) return null;
    const local = await this.getLocalVersion(folder);
    if (!local) return null;
    const target = targetVersion ?? (await this._installer?.getTargetVersion()) ?? null;
    if (!target) return null;
    const order = compareVersions(target, local);
    return order > 0 ? 1 : order < 0 ? 2 : 0;
  }

  async getLocalVersion(folder?: string): Promise<string | null> {
    if (!this._versionCheckPath) return null;
    try {
      const file = await findInGameFolder(folder ?? (await gameFolder()), this._versionCheckPath);
      if (!file) return null;
      const document: unknown = JSON.parse(await fs.readTextFile(file));
      const version = (document as Record<string, unknown> | null)?.version;
      return typeof version === 'string' ? version : null;
    } catch (error) {
      console.error('Could not read the installed version', error);
      return null;
    }
  }

  canDoAction(mode: FeatureAction = this.currentMode): boolean {
    if (this.expectedMode !== null && this.expectedMode !== mode) return false;
    return mode === FeatureAction.Uninstall ? this._isInstalled : this._installAvailable && this.blockingFiles.length === 0;
  }

  getRemoteVersionString(withName = false): string | null {
    if (this._remoteVersion === null) return null;
    return withName ? `${this.getName()} ${this._remoteVersion}` : this._remoteVersion;
  }

  async install(): Promise<void> {
    if (!this._installer) return;
    const name = this.getName();
    processName.set(`Preparing ${name}...`);
    if (!(await this._installer.prepare())) {
      processName.set(`${name} installation canceled.`);
      return;
    }
    processName.set(`Installing ${name}...`);
    await this._installer.install();
    const folder = await gameFolder();
    for (const relative of this.additionalFoldersToCreate ?? []) {
      const target = joinGamePath(folder, relative);
      if (!(await findInGameFolder(folder, relative))) await fs.mkdir(target, { recursive: true });
    }
  }

  async uninstall(): Promise<void> {
    processName.set(`Removing ${this.getName()}...`);
    await this._uninstaller.uninstall(await gameFolder());
  }

  /** Runs the action, then re-reads the state, also after a failure, which is passed on. */
  async handle(action: FeatureAction): Promise<void> {
    try {
      if (action === FeatureAction.Uninstall) await this.uninstall();
      else await this.install();
    } catch (error) {
      try {
        await this.refreshMode();
      } catch (refreshError) {
        console.error('Failed to refresh installation state', refreshError);
      }
      throw error;
    }
    await this.refreshMode();
  }
}

// ---- The known loaders and tools ----

const LOADER_FOLDER = 'BepInEx\\plugins\\CorvaneLoader';

export function createKestrineLoaderFeature(): Feature {
  return new Feature({
    installer: new KestrineLoaderInstaller('Kestrine Loader'),
    uninstaller: new Uninstaller(
      'Kestrine Loader',
      ['BepInEx\\plugins\\RedLoaderBepInExCompat', LOADER_FOLDER, '_RedLoader'],
      ['dobby.dll', 'version.dll'],
      ['corvane-loader-state.json', 'corvane-loader.manifest.json', 'Kestrine.Loader.dll', 'Corvane.Endnight.Loader.Core.dll'].map(
        (name) => `${LOADER_FOLDER}\\${name}`,
      ),
    ),
    versionCheckPath: INSTALLED_DESCRIPTOR.replaceAll('/', '\\'),
    displayName: 'Kestrine Loader',
    additionalFoldersToCreate: ['Mods'],
    description: 'Installs or repairs Kestrine Loader from a verified package while preserving existing user configuration.',
  });
}

export function createUnityExplorerFeature(releases: ReleaseList = unityExplorerReleases): Feature {
  return new Feature({
    installer: new ReleaseInstaller('UnityExplorer', releases),
    uninstaller: new Uninstaller(
      'UnityExplorer',
      ['Mods\\UnityExplorer', `Mods\\${accounts.explorer_code}-UnityExplorer`],
      ['Mods\\UnityExplorer.dll'],
    ),
    description: 'UnityExplorer is a modding tool which lets you analyze and manipulate the game at runtime.',
  });
}

export function createMelonLoaderFeature(): Feature {
  return new Feature({
    installer: null,
    uninstaller: new Uninstaller('MelonLoader', ['MelonLoader'], ['dobby.dll', 'version.dll'], ['MelonLoader']),
    expectedMode: FeatureAction.Uninstall,
  });
}

/** The code-hosting page of the loader's source, linked from the page footer. */
export const LOADER_SOURCE_URL = `https://${outsideHosts.code_hosting_web}/${repositories.loader}`;
