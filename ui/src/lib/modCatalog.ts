// The page's client of the outside mod catalog: its HTTP requests, dependency-planned installs and
// updates, and the list of catalog mods installed in the selected player installation (loaded
// once per game executable, shared by every catalog view, and voided whenever the mods change).

import { get } from 'svelte/store';
import {
  ensureSelectedGameRoot,
  matchKeysFor,
  pathExists,
  pathKey,
  scanInstalledMods,
  type InstalledMod,
} from './installedMods';
import {
  applyPlanStep,
  buildInstallPlan,
  mergeRequestedRoots,
  newProfile,
  normalizeMod,
  readModProfile,
  recordArchivePin,
  rescanAndVerify,
  sameId,
  upsertProfilePackage,
  writeModProfile,
  type CatalogMod,
  type InstallPlan,
  type ModProfile,
  type ModProfileRead,
} from './installPlans';
import type { CatalogInstalledMod, CatalogManifest } from './catalogInstalledMod';
import { outsideHosts } from './outsideHosts';
import { fs, httpFetch, invoke, type DirEntry } from './shell';
import { downloadAndInstall, gameExePath, isPathValid, openExternalLink, processName } from './stores';

export type { CatalogInstalledMod, CatalogManifest } from './catalogInstalledMod';
export type { CatalogMod } from './installPlans';

export type RecoveryKind = 'rollback' | 'discard';

export const RECOVERY_BUSY = 'Wait for the current mod operation before changing pack recovery.';
export const NO_RECOVERY_POINT = 'No pack recovery point is available. Refresh the recovery status.';

const API_ORIGIN = `https://${outsideHosts.catalog_api}`;
const WEB_ORIGIN = `https://${outsideHosts.catalog_web}`;

export type CatalogOrder = 'newest';

export interface CatalogCategory {
  name: string;
  slug: string;
}

export interface CatalogPage {
  data: CatalogMod[];
  meta?: { pages?: unknown };
}

const MANIFEST_SEARCH_DEPTH = 4;

function baseName(path: string): string {
  const parts = path.replaceAll('\\', '/').replace(/\/+$/, '').split('/');
  return parts[parts.length - 1];
}

function parentFolder(path: string): string {
  const text = path.replaceAll('\\', '/').replace(/\/+$/, '');
  return text.slice(0, text.lastIndexOf('/'));
}

function withEnding(path: string | undefined, from: RegExp, to: string): string | undefined {
  return path === undefined ? undefined : path.replace(from, to);
}

/** Where a mod's folder lives enabled and disabled: "Libs" for RedLoader libraries, else "Mods". */
function locationFolder(gameRoot: string, loaderType: string | undefined): string {
  return `${gameRoot}/${loaderType === 'redloader-library' ? 'Libs' : 'Mods'}`;
}

function catalogEntry(mod: InstalledMod): CatalogInstalledMod {
  const location = locationFolder(mod.gameRoot, mod.loaderType);
  const folderName = mod.packagePath ? baseName(mod.packagePath) : mod.id;
  const insideDisabled = mod.packagePath !== undefined && baseName(parentFolder(mod.packagePath)).toLowerCase() === '_disabled';
  return {
    gameRoot: mod.gameRoot,
    modName: mod.id,
    isEnabled: mod.enabled,
    manifest: { id: mod.id, author: mod.author ?? 'Unknown', version: mod.version ?? '', type: mod.manifestType },
    loaderType: mod.loaderType,
    installSource: mod.installSource,
    store: mod.store,
    vortexPackage: mod.vortexPackage,
    nexusModId: mod.nexusModId,
    expectedLocation: mod.expectedLocation,
    matchKeys: mod.matchKeys,
    assemblyPath: mod.assemblyPath,
    enabledAssemblyPath: withEnding(mod.assemblyPath, /\.disabled$/i, '.dll'),
    disabledAssemblyPath: withEnding(mod.assemblyPath, /\.dll$/i, '.disabled'),
    packagePath: mod.packagePath,
    enabledPackagePath: insideDisabled ? `${location}/${folderName}` : mod.packagePath,
    disabledPackagePath: `${location}/_Disabled/${folderName}`,
  };
}

/**
 * Pairs a mod of another source with an installed entry: by its mod-site ID when one is given and
 * listed, else by name keys (among entries without a mod-site ID when an ID was given).
 */
export function findInstalledMod(
  installed: InstalledMod[],
  name: string,
  nexusModId: string | number | null | undefined,
  extraNames: string[] = [],
): InstalledMod | null {
  const hasId = nexusModId !== null && nexusModId !== undefined && String(nexusModId) !== '';
  if (hasId) {
    const byId = installed.find((mod) => mod.nexusModId !== undefined && String(mod.nexusModId) === String(nexusModId));
    if (byId) return byId;
  }
  const keys = matchKeysFor(name, ...extraNames);
  const pool = hasId ? installed.filter((mod) => !mod.nexusModId) : installed;
  return pool.find((mod) => mod.matchKeys.some((key) => keys.includes(key))) ?? null;
}

export class ModCatalog {
  // ---- Installed list ----
  static installedMods: CatalogInstalledMod[] = [];
  static installedModsExePath: string | null = null;
  static installedModsRequest: { exePath: string; promise: Promise<void> } | null = null;
  static installedScanGeneration = 0;
  static pendingProfileRoot: { gameRoot: string; modId: string } | null = null;
  /** A plan or a pack-recovery action is running in this page. */
  static installPlanActive = false;

  // ---- Requests ----

  static async fetchJson<T = unknown>(address: string): Promise<T> {
    const answer = await httpFetch(address);
    if (answer.status < 200 || answer.status > 299) throw new Error(`Request failed: ${answer.status} ${answer.statusText}`);
    return JSON.parse(new TextDecoder().decode(answer.body)) as T;
  }

  static async fetchMods(
    page: number,
    order: CatalogOrder = 'newest',
    approved = true,
    nsfw = false,
    search?: string | null,
    category?: string | null,
    type?: string | null,
  ): Promise<CatalogPage> {
    const query = [`approved=${approved}`, `orderby=${order}`, `page=${page}`, `nsfw=${nsfw}`];
    const text = (search ?? '').trim();
    if (text) query.push(`search=${encodeURIComponent(text)}`);
    if (category && category !== 'all') query.push(`category=${encodeURIComponent(category)}`);
    if (type && type !== 'all') query.push(`type=${encodeURIComponent(type)}`);
    const answer = await ModCatalog.fetchJson<{ data?: unknown; meta?: { pages?: unknown } }>(`${API_ORIGIN}/api/mods?${query.join('&')}`);
    return { ...answer, data: ModCatalog.normalizeMods(answer?.data) };
  }

  static normalizeMods(value: unknown): CatalogMod[] {
    return Array.isArray(value) ? value.map((mod) => normalizeMod(mod)) : [];
  }

  static async fetchCategories(): Promise<CatalogCategory[]> {
    const answer = await ModCatalog.fetchJson<{ data?: unknown }>(`${API_ORIGIN}/api/categories`);
    return Array.isArray(answer?.data) ? (answer.data as CatalogCategory[]) : [];
  }

  static async fetchMod(identifier: string): Promise<CatalogMod | null> {
    const answer = await ModCatalog.fetchJson<{ status?: unknown; data?: unknown }>(
      `${API_ORIGIN}/api/mods/${encodeURIComponent(identifier)}`,
    );
    if (answer?.status === false) return null;
    return normalizeMod(answer?.data);
  }

  static getModPageUrl(mod: CatalogMod): string {
    return `${WEB_ORIGIN}/mods/${mod.user?.slug ?? ''}/${typeof mod.slug === 'string' ? mod.slug : ''}`;
  }

  static openModPage(mod: CatalogMod): Promise<void> {
    return openExternalLink(ModCatalog.getModPageUrl(mod));
  }

  static normalizeMod(mod: unknown): CatalogMod {
    return normalizeMod(mod);
  }

  // ---- Install plans ----

  static async installMod(mod: CatalogMod): Promise<void> {
    await ModCatalog.installModAtRoot(mod, parentFolder(get(gameExePath)));
  }

  static async updateMod(mod: CatalogMod): Promise<void> {
    const installed = mod.installedMod;
    if (!installed) throw new Error(`${String(mod.name)} is not installed. Refresh the installed mods before updating it.`);
    if (installed.installSource === 'vortex') {
      throw new Error('This mod is managed by Vortex. Use Vortex to update it so deployment metadata stays consistent.');
    }
    await ModCatalog.installModAtRoot(mod, installed.gameRoot, installed);
  }

  /** Runs the mod's plan, or resumes the one recorded for it; resolves once every step is applied. */
  static async installModAtRoot(mod: CatalogMod, gameRoot: string, installedMod?: CatalogInstalledMod): Promise<void> {
    if (ModCatalog.installPlanActive) {
      throw new Error('Another mod install plan is running. Wait for it to finish before installing another mod.');
    }
    ModCatalog.installPlanActive = true;
    try {
      await runPlan(mod, gameRoot, installedMod);
    } finally {
      ModCatalog.installPlanActive = false;
    }
  }

  /** Rolls back or discards the recovery point recorded in `read`, bound to its revision and plan. */
  static async changeProfileRecovery(gameRoot: string, read: ModProfileRead, kind: RecoveryKind): Promise<ModProfileRead> {
    if (ModCatalog.installPlanActive) throw new Error(RECOVERY_BUSY);
    ModCatalog.installPlanActive = true;
    try {
      await ensureSelectedGameRoot(gameRoot);
      const planId = read.profile?.rollback?.planId;
      if (!planId) throw new Error(NO_RECOVERY_POINT);
      const command = kind === 'rollback' ? 'rollback_mod_profile' : 'discard_mod_profile_rollback';
      return await invoke<ModProfileRead>(command, { gameRoot, expectedRevision: read.revision, planId });
    } finally {
      ModCatalog.installPlanActive = false;
      ModCatalog.invalidateInstalledMods();
    }
  }

  // ---- Installed list ----

  /** Forgets the installed-mod list, so a load still running stores nothing and the next one reads the files. */
  static invalidateInstalledMods(): void {
    ModCatalog.installedMods = [];
    ModCatalog.installedModsExePath = null;
    ModCatalog.installedModsRequest = null;
    ModCatalog.pendingProfileRoot = null;
    ModCatalog.installedScanGeneration += 1;
  }

  static currentInstalledMods(): CatalogInstalledMod[] {
    return get(isPathValid) && ModCatalog.installedModsExePath === get(gameExePath) ? ModCatalog.installedMods : [];
  }

  static loadInstalledMods(): Promise<void> | undefined {
    const exePath = get(gameExePath);
    if (!exePath || !get(isPathValid)) {
      ModCatalog.invalidateInstalledMods();
      return undefined;
    }
    if (ModCatalog.installedModsRequest?.exePath === exePath) return ModCatalog.installedModsRequest.promise;
    const generation = ++ModCatalog.installedScanGeneration;
    const current = () => generation === ModCatalog.installedScanGeneration;
    const promise = (async () => {
      try {
        const gameRoot = parentFolder(exePath);
        let pendingRoot: { gameRoot: string; modId: string } | null | undefined;
        if (!ModCatalog.installPlanActive) {
          pendingRoot = null;
          try {
            pendingRoot = await closeFinishedPlan(gameRoot, (value) => (pendingRoot = value));
          } catch (error) {
            console.warn('Mod profile recovery needs attention before another install', error);
          }
        }
        const list = await ModCatalog.readInstalledMods(gameRoot);
        if (current() && get(gameExePath) === exePath && get(isPathValid)) {
          ModCatalog.installedMods = list;
          ModCatalog.installedModsExePath = exePath;
          if (pendingRoot !== undefined) ModCatalog.pendingProfileRoot = pendingRoot;
        }
      } finally {
        if (current()) ModCatalog.installedModsRequest = null;
      }
    })();
    ModCatalog.installedModsRequest = { exePath, promise };
    return promise;
  }

  static async initDatabase(): Promise<void> {
    if (get(isPathValid) && ModCatalog.installedModsExePath === get(gameExePath)) return;
    await ModCatalog.loadInstalledMods();
  }

  /** The catalog view of a folder's installed mods, without storing it. */
  static async readInstalledMods(gameRoot: string): Promise<CatalogInstalledMod[]> {
    const list: CatalogInstalledMod[] = [];
    for (const mod of await scanInstalledMods(gameRoot)) {
      if (mod.loaderType !== 'bepinex-plugin') ModCatalog.addInstalledMod(list, catalogEntry(mod));
    }
    if (list.length > 0) return list;

    // Folders the scan finds nothing in: assemblies with a folder of their name, then manifests.
    for (const location of ['Mods', 'Libs']) {
      const folder = `${gameRoot}/${location}`;
      const paired = new Set<string>();
      for (const entry of await ModCatalog.readDirSafe(folder)) {
        if (!entry.name.endsWith('.dll') && !entry.name.endsWith('.disabled')) continue;
        const stem = entry.name.replace('.dll', '').replace('.disabled', '');
        const stemFolder = `${folder}/${stem}`;
        if (!(await pathExists(stemFolder))) continue;
        paired.add(pathKey(stemFolder));
        const mod = await ModCatalog.initInstalledMod(
          gameRoot, stemFolder, entry.name.endsWith('.dll'), `${folder}/${entry.name}`,
          `${folder}/${stem}.dll`, `${folder}/${stem}.disabled`, stemFolder, stemFolder,
        );
        ModCatalog.addInstalledMod(list, mod);
      }
      for (const found of await findManifestFolders(folder)) {
        if (paired.has(pathKey(found))) continue;
        const disabled = ModCatalog.isDisabledPackagePath(found);
        const name = baseName(found);
        const mod = await ModCatalog.initInstalledMod(
          gameRoot, found, !disabled, undefined, undefined, undefined, found,
          disabled ? `${folder}/${name}` : found,
          disabled ? found : `${folder}/_Disabled/${name}`,
        );
        ModCatalog.addInstalledMod(list, mod);
      }
    }
    return list;
  }

  static async initInstalledMod(
    gameRoot: string,
    folder: string,
    isEnabled: boolean,
    assemblyPath?: string,
    enabledAssemblyPath?: string,
    disabledAssemblyPath?: string,
    packagePath?: string,
    enabledPackagePath?: string,
    disabledPackagePath?: string,
  ): Promise<CatalogInstalledMod | null> {
    let manifest: CatalogManifest;
    try {
      const parsed: unknown = JSON.parse(await fs.readTextFile(`${folder}/manifest.json`));
      if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) throw new Error('not an object');
      manifest = parsed as CatalogManifest;
    } catch (error) {
      console.warn(`failed to load mod ${baseName(folder)}`, error);
      return null;
    }
    return {
      gameRoot,
      modName: typeof manifest.id === 'string' && manifest.id ? manifest.id : baseName(folder),
      isEnabled,
      manifest,
      assemblyPath,
      enabledAssemblyPath,
      disabledAssemblyPath,
      packagePath: packagePath ?? folder,
      enabledPackagePath: enabledPackagePath ?? folder,
      disabledPackagePath,
    };
  }

  static async readDirSafe(path: string, warn = true): Promise<DirEntry[]> {
    try {
      if (!(await fs.exists(path))) return [];
      return await fs.readDir(path);
    } catch (error) {
      if (warn) console.warn(`failed to read directory ${path}`, error);
      return [];
    }
  }

  static isDisabledPackagePath(path: string): boolean {
    const key = pathKey(path);
    return key.includes('/_disabled/') || key.endsWith('/_disabled');
  }

  static addInstalledMod(list: CatalogInstalledMod[], mod: CatalogInstalledMod | null | undefined): void {
    if (!mod) return;
    const known = list.some(
      (entry) => (mod.manifest.id !== undefined && entry.manifest.id === mod.manifest.id) || entry.modName === mod.modName,
    );
    if (!known) list.push(mod);
  }

  /** Decorates catalog entries with their installed state in the selected game folder. */
  static initModList(mods: CatalogMod[]): CatalogMod[] {
    const installed = ModCatalog.currentInstalledMods();
    const pending = ModCatalog.pendingProfileRoot;
    for (const mod of mods) {
      const entry = installed.find((candidate) => candidate.manifest.id === mod.mod_id);
      mod.isInstalled = entry !== undefined;
      mod.installedMod = entry;
      const resumable =
        entry !== undefined &&
        pending !== null &&
        typeof mod.mod_id === 'string' &&
        sameId(mod.mod_id, pending.modId) &&
        pathKey(pending.gameRoot) === pathKey(entry.gameRoot);
      mod.hasUpdate = entry !== undefined && (entry.manifest.version !== mod.latestVersion || resumable);
    }
    return mods;
  }

  /** The installed mods as catalog entries: their catalog record when found, else one from the manifest. */
  static async getInstalledMods(): Promise<CatalogMod[]> {
    await ModCatalog.initDatabase();
    return Promise.all(
      ModCatalog.currentInstalledMods().map(async (installedMod): Promise<CatalogMod> => {
        let found: CatalogMod | null = null;
        try {
          found = await ModCatalog.fetchMod(installedMod.modName);
        } catch (error) {
          console.warn(`failed to fetch remote mod metadata for ${installedMod.modName}`, error);
        }
        if (found) return Object.assign(found, { isInstalled: true, installedMod });
        const { manifest } = installedMod;
        return {
          name: installedMod.modName,
          mod_id: manifest.id,
          user: { name: manifest.author, slug: manifest.author },
          latestVersion: manifest.version,
          type: manifest.type,
          isInstalled: true,
          installedMod,
        };
      }),
    );
  }

  static async getPathsForMod(mod: CatalogInstalledMod): Promise<(string | undefined)[]> {
    await ensureSelectedGameRoot(mod.gameRoot);
    if (mod.assemblyPath || mod.packagePath) return [mod.assemblyPath, mod.packagePath];
    const folder = `${mod.gameRoot}/${mod.manifest.type === 'Mod' ? 'Mods' : 'Libs'}`;
    return [`${folder}/${mod.modName}${mod.isEnabled ? '.dll' : '.disabled'}`, `${folder}/${mod.modName}`];
  }

  /** Removes the mod's assembly and folder; the mod profile keeps its records. */
  static async uninstallMod(mod: CatalogInstalledMod): Promise<void> {
    const [assembly, folder] = await ModCatalog.getPathsForMod(mod);
    if (assembly && (await fs.exists(assembly))) await fs.remove(assembly);
    if (folder && (await fs.exists(folder))) await fs.remove(folder, { recursive: true });
  }

  /**
   * Enables or disables the mod by renaming its assembly, or else by moving its folder in or out
   * of "_Disabled". Fails, naming the mod and the file, when neither the file to move nor its
   * counterpart in the wanted state exists: nothing was switched, so success would be a lie.
   */
  static async toggleMod(mod: CatalogInstalledMod, enable: boolean): Promise<void> {
    await ensureSelectedGameRoot(mod.gameRoot);
    if (mod.enabledAssemblyPath && mod.disabledAssemblyPath) {
      const [from, to] = enable
        ? [mod.disabledAssemblyPath, mod.enabledAssemblyPath]
        : [mod.enabledAssemblyPath, mod.disabledAssemblyPath];
      await switchPlace(mod, enable, from, to);
      mod.isEnabled = enable;
      mod.assemblyPath = to;
      return;
    }
    if (mod.enabledPackagePath && mod.disabledPackagePath) {
      const [from, to] = enable
        ? [mod.disabledPackagePath, mod.enabledPackagePath]
        : [mod.enabledPackagePath, mod.disabledPackagePath];
      await switchPlace(mod, enable, from, to, true);
      mod.isEnabled = enable;
      mod.packagePath = to;
      return;
    }
    const stem = `${mod.gameRoot}/Mods/${mod.modName}`;
    const [from, to] = enable ? [`${stem}.disabled`, `${stem}.dll`] : [`${stem}.dll`, `${stem}.disabled`];
    await switchPlace(mod, enable, from, to);
    mod.isEnabled = enable;
  }
}

/**
 * Moves `from` to `to`. Already at `to` (and not at `from`) is success; at both places the move
 * would replace a file or merge folders, and at neither there is nothing to switch: both fail.
 */
async function switchPlace(mod: CatalogInstalledMod, enable: boolean, from: string, to: string, makeParent = false): Promise<void> {
  const verb = enable ? 'enable' : 'disable';
  const [atSource, atTarget] = [await fs.exists(from), await fs.exists(to)];
  if (!atSource && atTarget) return;
  if (!atSource) throw new Error(`Could not ${verb} ${mod.modName}: ${from} does not exist.`);
  if (atTarget) throw new Error(`Could not ${verb} ${mod.modName}: ${to} already exists. Nothing was changed.`);
  const parent = parentFolder(to);
  if (makeParent && !(await fs.exists(parent))) await fs.mkdir(parent, { recursive: true });
  // Something put at `to` since the look above is not replaced either.
  await fs.rename(from, to, { replace: false });
}

async function findManifestFolders(folder: string, depth = 0): Promise<string[]> {
  if (depth > MANIFEST_SEARCH_DEPTH) return [];
  const found: string[] = [];
  for (const entry of await ModCatalog.readDirSafe(folder)) {
    if (entry.name.toLowerCase() === 'manifest.json') {
      if (!found.includes(folder)) found.push(folder);
      continue;
    }
    if (depth >= MANIFEST_SEARCH_DEPTH || !(entry.isDirectory || entry.isSymlink) || /\.(dll|disabled)$/i.test(entry.name)) continue;
    const child = `${folder}/${entry.name}`;
    if ((await ModCatalog.readDirSafe(child, false)).length === 0) continue;
    found.push(...(await findManifestFolders(child, depth + 1)));
  }
  return found;
}

/**
 * Closes a plan whose steps were all applied but that was never cleared; answers the pending root
 * that remains, reporting each value it reaches through `reached` so a failure keeps it.
 */
async function closeFinishedPlan(
  gameRoot: string,
  reached: (value: { gameRoot: string; modId: string } | null) => void,
): Promise<{ gameRoot: string; modId: string } | null> {
  const read = await readModProfile(gameRoot);
  const plan = read.profile?.pendingPlan;
  if (!read.profile || !plan) return null;
  const pending = { gameRoot, modId: plan.requestedRoots[0] ?? '' };
  reached(pending);
  const recovery = read.profile.rollback;
  if ((recovery && recovery.phase !== 'available') || !plan.steps.every((step) => step.status === 'applied')) return pending;
  await finishPlan(gameRoot, read, read.profile, plan);
  return null;
}

async function finishPlan(gameRoot: string, read: ModProfileRead, current: ModProfile, plan: InstallPlan): Promise<ModProfileRead> {
  await rescanAndVerify(gameRoot, plan);
  const profile = structuredClone(current);
  profile.requestedRoots = mergeRequestedRoots(profile.requestedRoots, plan.requestedRoots);
  profile.pendingPlan = null;
  return writeModProfile(gameRoot, read, profile);
}

const UNFINISHED = 'The install plan still has unfinished packages. Retry to resume it.';

function pendingPlanOf(read: ModProfileRead): { profile: ModProfile; plan: InstallPlan } {
  const profile = read.profile;
  if (!profile?.pendingPlan) throw new Error(UNFINISHED);
  return { profile, plan: profile.pendingPlan };
}

async function runPlan(mod: CatalogMod, gameRoot: string, installedMod?: CatalogInstalledMod): Promise<void> {
  await ensureSelectedGameRoot(gameRoot);
  let read = await readModProfile(gameRoot);
  if (read.profile?.rollback && read.profile.rollback.phase !== 'available') {
    throw new Error('This installation has unfinished pack recovery. Resume it from the Main page before installing mods.');
  }
  const selectedId = typeof mod.mod_id === 'string' ? mod.mod_id.trim().toLowerCase() : '';
  const recorded = read.profile?.pendingPlan;

  if (recorded) {
    if (recorded.steps.some((step) => step.package.dependencyBasis === 'kestrine-native-required-versions')) {
      throw new Error('Resume this install from Native packages using its original ZIP, or use Pack recovery.');
    }
    const first = recorded.requestedRoots[0] ?? '';
    const rootStep = recorded.steps.find((step) => sameId(step.package.id, selectedId));
    if (!sameId(first, selectedId) || !rootStep) {
      throw new Error(
        `This game folder has a pending plan for ${first}. Retry that mod to resume its recorded versions and completed packages.`,
      );
    }
    processName.set(`Resuming ${rootStep.package.name} ${rootStep.package.version} from the game profile...`);
  } else {
    processName.set('Resolving all mod dependencies...');
    const installed = await scanInstalledMods(gameRoot);
    await ensureSelectedGameRoot(gameRoot);
    const plan = await buildInstallPlan(mod, installed, (reference) => ModCatalog.fetchMod(reference), installedMod !== undefined);
    if (installedMod) {
      const before = plan.steps[plan.steps.length - 1].before;
      const same =
        before !== null &&
        sameId(before.id, installedMod.modName) &&
        before.version === (installedMod.manifest.version ?? '').trim() &&
        before.enabled === installedMod.isEnabled &&
        pathKey(before.assemblyPath ?? '') === pathKey(installedMod.assemblyPath ?? '') &&
        pathKey(before.packagePath ?? '') === pathKey(installedMod.packagePath ?? '');
      if (!same) throw new Error('The selected installed mod changed. Refresh the installed list before updating it.');
    }
    const profile = structuredClone(read.profile) ?? newProfile(gameRoot);
    for (const step of plan.steps) {
      if (step.action !== 'preserve') continue;
      const recordedPackage = profile.packages.find(
        (known) =>
          sameId(known.id, step.package.id) && known.version === step.package.version && known.ownership === step.package.ownership,
      );
      if (!recordedPackage) continue;
      step.package.source = structuredClone(recordedPackage.source);
      if (recordedPackage.archiveSha256 !== undefined) step.package.archiveSha256 = recordedPackage.archiveSha256;
    }
    profile.pendingPlan = plan;
    await rescanAndVerify(gameRoot, plan);
    read = await writeModProfile(gameRoot, read, profile);
  }

  // Each unapplied step and the close below rescan and verify first.
  for (let index = 0; index < pendingPlanOf(read).plan.steps.length; index++) {
    const { plan } = pendingPlanOf(read);
    const step = plan.steps[index];
    if (step.status === 'applied') continue;
    await rescanAndVerify(gameRoot, plan);
    if (step.action === 'preserve') {
      const profile = structuredClone(pendingPlanOf(read).profile);
      const applied = profile.pendingPlan!.steps[index];
      applied.status = 'applied';
      upsertProfilePackage(profile, applied.package);
      read = await writeModProfile(gameRoot, read, profile);
      continue;
    }
    await ensureSelectedGameRoot(gameRoot);
    await downloadAndInstall(gameRoot, step.package.source.url, step.package.name, async (archive) => {
      const digest = (await invoke<string>('sha256_file', { path: archive })).toLowerCase();
      await rescanAndVerify(gameRoot, pendingPlanOf(read).plan);
      const profile = structuredClone(pendingPlanOf(read).profile);
      recordArchivePin(profile, profile.pendingPlan!.steps[index], digest);
      const written = await writeModProfile(gameRoot, read, profile);
      read = await applyPlanStep(gameRoot, written, pendingPlanOf(written).plan.steps[index], archive);
    });
  }

  const { profile, plan } = pendingPlanOf(read);
  await rescanAndVerify(gameRoot, plan);
  if (plan.steps.some((step) => step.status !== 'applied')) throw new Error(UNFINISHED);
  await finishPlan(gameRoot, read, profile, plan);
}

/** The catalog images of a mod: its main image, then the gallery, without placeholders or repeats. */
export function catalogImages(mod: CatalogMod): string[] {
  const images: string[] = [];
  for (const value of [mod.imageUrl, ...(mod.images ?? []).map((image) => image?.url)]) {
    if (typeof value !== 'string') continue;
    const url = value.trim();
    if (url && !url.includes(outsideHosts.catalog_placeholder_images) && !images.includes(url)) images.push(url);
  }
  return images;
}
