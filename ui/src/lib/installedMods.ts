// The installed-mod scan of a player installation, read through the shell's file access: the
// RedLoader mods and libraries under Mods and Libs, the BepInEx plug-ins, and which of them the
// other mod manager (Vortex) deployed. Enabling and disabling is a rename: ".dll" and ".disabled"
// for assemblies, a "_Disabled" folder for package folders.
//
// Paths are built with "/". Keys are lower case, but every rename uses names found on disk: on a
// case-sensitive file system a lowered path names nothing.

import { get } from 'svelte/store';
import { fs, type DirEntry } from './shell';
import { gameExePath, isPathValid } from './stores';

export type LoaderType = 'redloader-mod' | 'redloader-library' | 'bepinex-plugin';
export type InstallSource = 'native' | 'manual' | 'vortex';

export interface InstalledMod {
  gameRoot: string;
  id: string;
  name: string;
  version?: string;
  author?: string;
  loaderType: LoaderType;
  manifestType: string;
  expectedLocation: 'Mods' | 'Libs' | 'BepInEx/plugins';
  installSource: InstallSource;
  store: string;
  vortexPackage?: string;
  nexusModId?: string;
  enabled: boolean;
  manifestPath?: string;
  packagePath?: string;
  assemblyPath?: string;
  matchKeys: string[];
}

export interface VortexDeployment {
  detected: boolean;
  stagingPath: string | null;
  /** Relative key of a deployed file → the Vortex package it came from, in the file's order. */
  byPath: Map<string, string>;
}

export const DEPTH_LIMIT = 4;
const VORTEX_MARKER = '__folder_managed_by_vortex';
const LOADER_PLUGIN_FOLDERS = new Set(['corvaneloader', 'redloaderbepinexcompat']);

export const CHANGED_ROOT = 'The selected game folder has changed. Refresh the installed mods before changing this mod.';
export const VORTEX_REFUSAL =
  'This mod is managed by Vortex. Use Vortex to enable or disable it so deployment metadata stays consistent.';
export const VORTEX_REASON = 'Managed by Vortex. Change its deployment in Vortex.';
export const NO_PATH_REASON = 'No assembly or package path is available for this entry.';

// ---- Keys ----

export function pathKey(path: string): string {
  return path.replaceAll('\\', '/').replace(/\/+$/, '').toLowerCase();
}

export function relativeKey(path: string): string {
  return path.replaceAll('\\', '/').replace(/^\/+/, '').toLowerCase();
}

/** The relative key of `path` after `base`, or null when it does not lie below it. */
export function relativeBelow(path: string, base: string): string | null {
  const key = relativeKey(path);
  const baseKey = relativeKey(base).replace(/\/+$/, '');
  return key.startsWith(`${baseKey}/`) ? key.slice(baseKey.length + 1) : null;
}

export function isDisabledPath(path: string): boolean {
  const key = relativeKey(path);
  return key.includes('/_disabled/') || key.endsWith('.disabled') || key.endsWith('.pending');
}

export function nameKey(value: string): string {
  return value.toLowerCase().replaceAll('&', 'and').replace(/[^a-z0-9]/g, '');
}

export function assemblyStem(name: string): string {
  return name.replace(/\.(dll|disabled)$/i, '');
}

/** A name without the other manager's archive suffix and without a trailing version. */
export function archiveNameCleanup(value: string): string {
  return value
    .replace(/-\d+-[\d-]+-\d{8,}$/, '')
    .replace(/\s+v?\d+(?:\.\d+){1,4}\s*$/i, '')
    .trim();
}

function lastComponent(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1];
}

function parentOf(path: string): string {
  return path.slice(0, path.lastIndexOf('/'));
}

/** The name keys under which catalog views match an entry: first occurrence kept, empty ones dropped. */
export function matchKeysFor(...values: (string | null | undefined)[]): string[] {
  const keys: string[] = [];
  for (const value of values) {
    if (!value) continue;
    for (const variant of [value, archiveNameCleanup(value), assemblyStem(lastComponent(value))]) {
      for (const text of [variant, variant.replace(/['’]s\b/g, '')]) {
        const key = nameKey(text);
        if (key !== '' && !keys.includes(key)) keys.push(key);
      }
    }
  }
  return keys;
}

/** The mod site's id inside a Vortex package name such as "Great Mod-123-1-0-1700000000". */
export function nexusModIdOf(packageName: string): string | undefined {
  return /-(\d+)(?:-[^-]+)+-\d{8,}$/.exec(packageName)?.[1];
}

export function entryKey(entry: InstalledMod): string {
  return `${entry.loaderType}:${entry.id}:${pathKey(entry.manifestPath ?? entry.assemblyPath ?? entry.packagePath ?? entry.id)}`;
}

/** The entry key with the disabled spellings taken out: the same before and after a toggle. */
export function stableKey(entry: InstalledMod): string {
  return entryKey(entry).replace(/\/_disabled(?=\/)/g, '').replace(/\.disabled$/, '.dll');
}

// ---- Labels ----

export function loaderLabel(loaderType: string): string {
  if (loaderType === 'bepinex-plugin') return 'BepInEx';
  if (loaderType === 'redloader-library') return 'RedLoader library';
  return 'RedLoader';
}

export function installSourceLabel(entry: InstalledMod | null | undefined): string {
  if (!entry) return 'Not installed';
  if (entry.installSource === 'vortex') return entry.vortexPackage ? `Vortex: ${entry.vortexPackage}` : 'Vortex / Nexus';
  if (entry.installSource === 'native') return 'Kestrine';
  return 'Manual / local';
}

export function sourceLabel(entry: InstalledMod): string {
  if (entry.installSource === 'native') return 'Kestrine / local';
  if (entry.installSource === 'vortex') return 'Vortex';
  return installSourceLabel(entry);
}

/** Why the entry cannot be enabled or disabled here, or the empty text when it can. */
export function notEditableReason(entry: InstalledMod): string {
  if (entry.installSource === 'vortex') return VORTEX_REASON;
  if (!entry.assemblyPath && !entry.packagePath) return NO_PATH_REASON;
  return '';
}

export function isEditable(entry: InstalledMod): boolean {
  return notEditableReason(entry) === '';
}

// ---- File access ----

/** The shell's exists, where a path outside the granted scope counts as present. */
export async function pathExists(path: string): Promise<boolean> {
  try {
    return await fs.exists(path);
  } catch (error) {
    if (String(error).includes('forbidden path')) return true;
    throw error;
  }
}

function isFolder(entry: DirEntry): boolean {
  return entry.isDirectory || entry.isSymlink;
}

async function listOrNothing(folder: string): Promise<DirEntry[]> {
  try {
    return await fs.readDir(folder);
  } catch {
    return [];
  }
}

const endsWithAssembly = (name: string) => /\.(dll|disabled)$/i.test(name);

async function readJson(path: string): Promise<unknown> {
  return JSON.parse(await fs.readTextFile(path));
}

function asRecord(value: unknown): Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

const text = (value: unknown): string | undefined => (typeof value === 'string' ? value : undefined);

// ---- Vortex ----

export async function readVortexDeployment(gameRoot: string): Promise<VortexDeployment> {
  const found: VortexDeployment = { detected: false, stagingPath: null, byPath: new Map() };
  try {
    const file = `${gameRoot}/vortex.deployment.json`;
    if (!(await pathExists(file))) return found;
    const document = asRecord(await readJson(file));
    found.detected = true;
    found.stagingPath = text(document.stagingPath) ?? null;
    for (const item of Array.isArray(document.files) ? document.files : []) {
      const record = asRecord(item);
      const relPath = text(record.relPath);
      const source = text(record.source);
      if (relPath !== undefined && source !== undefined) found.byPath.set(relativeKey(relPath), source);
    }
  } catch (error) {
    console.warn('Failed to read Vortex deployment metadata', error);
  }
  return found;
}

const DISABLED_LOCATIONS: [string, string][] = [
  ['bepinex/plugins/_disabled/', 'bepinex/plugins/'],
  ['mods/_disabled/', 'mods/'],
  ['libs/_disabled/', 'libs/'],
];

function vortexPackageOf(path: string | undefined, gameRoot: string, vortex: VortexDeployment): string | undefined {
  if (!path || !vortex.detected) return undefined;
  const key = relativeBelow(path, gameRoot);
  if (key === null) return undefined;
  let enabledKey = key;
  for (const [disabled, enabled] of DISABLED_LOCATIONS) {
    if (enabledKey.startsWith(disabled)) enabledKey = enabled + enabledKey.slice(disabled.length);
  }
  enabledKey = enabledKey.replace(/\.disabled$/, '.dll');
  const exact = vortex.byPath.get(key) ?? vortex.byPath.get(enabledKey);
  if (exact !== undefined) return exact;
  const votes = new Map<string, number>();
  for (const [deployed, source] of vortex.byPath) {
    if (deployed.startsWith(`${key}/`) || deployed.startsWith(`${enabledKey}/`)) votes.set(source, (votes.get(source) ?? 0) + 1);
  }
  let best: string | undefined;
  let bestVotes = 0;
  for (const [source, count] of votes) {
    if (count > bestVotes) {
      best = source;
      bestVotes = count;
    }
  }
  return best;
}

async function holdsVortexMarker(folder: string, depth = 0): Promise<boolean> {
  for (const entry of await listOrNothing(folder)) {
    if (entry.name.toLowerCase() === VORTEX_MARKER) return true;
  }
  if (depth >= 3) return false;
  for (const entry of await listOrNothing(folder)) {
    if (isFolder(entry) && !entry.name.startsWith('.') && (await holdsVortexMarker(`${folder}/${entry.name}`, depth + 1))) {
      return true;
    }
  }
  return false;
}

type Source = Pick<InstalledMod, 'installSource' | 'store' | 'vortexPackage' | 'nexusModId'>;

async function sourceOf(
  packagePath: string | undefined,
  assemblyPath: string | undefined,
  loaderType: LoaderType,
  gameRoot: string,
  vortex: VortexDeployment,
): Promise<Source> {
  const vortexPackage = vortexPackageOf(packagePath, gameRoot, vortex) ?? vortexPackageOf(assemblyPath, gameRoot, vortex);
  if (vortexPackage !== undefined || (packagePath && (await holdsVortexMarker(packagePath)))) {
    const name = vortexPackage ?? 'Vortex package';
    return { installSource: 'vortex', store: 'Nexus Mods / Vortex', vortexPackage: name, nexusModId: nexusModIdOf(name) };
  }
  if (loaderType === 'bepinex-plugin') return { installSource: 'manual', store: 'Manual / local' };
  return { installSource: 'native', store: 'Kestrine' };
}

// ---- RedLoader ----

async function findManifestFolders(folder: string, depth: number, found: string[]): Promise<void> {
  if (depth > DEPTH_LIMIT || !(await pathExists(folder))) return;
  let entries: DirEntry[];
  try {
    entries = await fs.readDir(folder);
  } catch {
    return;
  }
  for (const entry of entries) {
    const lower = entry.name.toLowerCase();
    if (lower === 'manifest.json') {
      if (!found.includes(folder)) found.push(folder);
    } else if (depth < DEPTH_LIMIT && isFolder(entry) && !lower.startsWith('.') && !endsWithAssembly(lower)) {
      await findManifestFolders(`${folder}/${entry.name}`, depth + 1, found);
    }
  }
}

async function firstAssemblyInside(folder: string, depth = 0): Promise<string | undefined> {
  for (const entry of await listOrNothing(folder)) {
    const path = `${folder}/${entry.name}`;
    if (!isFolder(entry)) {
      if (endsWithAssembly(entry.name)) return path;
    } else if (depth < DEPTH_LIMIT - 1) {
      const inside = await firstAssemblyInside(path, depth + 1);
      if (inside) return inside;
    }
  }
  return undefined;
}

async function redLoaderEntries(gameRoot: string, location: 'Mods' | 'Libs', vortex: VortexDeployment): Promise<InstalledMod[]> {
  const folders: string[] = [];
  await findManifestFolders(`${gameRoot}/${location}`, 0, folders);
  const entries: InstalledMod[] = [];
  for (const folder of folders) {
    if (`${relativeKey(folder)}/`.includes('/.vs/')) continue;
    const manifestPath = `${folder}/manifest.json`;
    let manifest: Record<string, unknown> = {};
    try {
      manifest = asRecord(await readJson(manifestPath));
    } catch (error) {
      console.warn(`Failed to read manifest ${manifestPath}`, error);
    }
    const manifestType = text(manifest.type) ?? (location === 'Libs' ? 'Library' : 'Mod');
    const library = manifestType.toLowerCase() === 'library';
    const loaderType: LoaderType = library ? 'redloader-library' : 'redloader-mod';
    const folderName = lastComponent(folder);
    const beside = `${parentOf(folder)}/${folderName}`;
    let assemblyPath: string | undefined;
    if (await pathExists(`${beside}.dll`)) assemblyPath = `${beside}.dll`;
    else if (await pathExists(`${beside}.disabled`)) assemblyPath = `${beside}.disabled`;
    else assemblyPath = await firstAssemblyInside(folder);
    const source = await sourceOf(folder, assemblyPath, loaderType, gameRoot, vortex);
    const id = text(manifest.id) ?? folderName;
    const name = text(manifest.name) ?? text(manifest.id) ?? folderName;
    entries.push({
      gameRoot,
      id,
      name,
      version: text(manifest.version),
      author: text(manifest.author),
      loaderType,
      manifestType,
      expectedLocation: library ? 'Libs' : 'Mods',
      ...source,
      enabled: !isDisabledPath(folder) && !(assemblyPath && isDisabledPath(assemblyPath)),
      manifestPath,
      packagePath: folder,
      assemblyPath,
      matchKeys: matchKeysFor(id, name, folderName, assemblyPath, source.vortexPackage, source.nexusModId),
    });
  }
  return entries;
}

// ---- BepInEx ----

async function findPluginFiles(folder: string, depth: number, found: string[]): Promise<void> {
  for (const entry of await listOrNothing(folder)) {
    const path = `${folder}/${entry.name}`;
    if (endsWithAssembly(entry.name)) found.push(path);
    else if (depth < DEPTH_LIMIT && isFolder(entry) && !entry.name.startsWith('.')) await findPluginFiles(path, depth + 1, found);
  }
}

async function bepInExEntries(gameRoot: string, vortex: VortexDeployment): Promise<InstalledMod[]> {
  const plugins = `${gameRoot}/BepInEx/plugins`;
  if (!(await pathExists(plugins))) return [];
  const files: string[] = [];
  await findPluginFiles(plugins, 0, files);
  const entries: InstalledMod[] = [];
  for (const file of files) {
    const key = relativeBelow(file, plugins);
    if (key === null) continue;
    const keyParts = key.split('/');
    const inDisabled = keyParts[0] === '_disabled';
    const first = inDisabled ? keyParts[1] : keyParts[0];
    if (first === undefined || LOADER_PLUGIN_FOLDERS.has(first)) continue;
    // The package folder by its spelling on disk (the file's path was built from listed names).
    const parts = file.slice(plugins.length + 1).split('/');
    let packagePath: string;
    if (parts.length === 1 || (inDisabled && parts.length === 2)) packagePath = file;
    else packagePath = inDisabled ? `${plugins}/${parts[0]}/${parts[1]}` : `${plugins}/${parts[0]}`;
    const stem = assemblyStem(lastComponent(file));
    const source = await sourceOf(packagePath, file, 'bepinex-plugin', gameRoot, vortex);
    entries.push({
      gameRoot,
      id: stem,
      name: stem,
      loaderType: 'bepinex-plugin',
      manifestType: 'BepInExPlugin',
      expectedLocation: 'BepInEx/plugins',
      ...source,
      enabled: !isDisabledPath(packagePath) && !isDisabledPath(file),
      packagePath,
      assemblyPath: file,
      matchKeys: matchKeysFor(stem, lastComponent(packagePath), undefined, file, source.vortexPackage, source.nexusModId),
    });
  }
  return entries;
}

// ---- The scan ----

function folderOfExecutable(executable: string): string {
  return parentOf(executable.replaceAll('\\', '/'));
}

/** Every RedLoader mod and library and every BepInEx plug-in of the game folder, sorted by name. */
export async function scanInstalledMods(gameRoot?: string): Promise<InstalledMod[]> {
  const root = gameRoot ?? folderOfExecutable(get(gameExePath));
  await fs.exists(root);
  const vortex = await readVortexDeployment(root);
  const entries = [
    ...(await redLoaderEntries(root, 'Mods', vortex)),
    ...(await redLoaderEntries(root, 'Libs', vortex)),
    ...(await bepInExEntries(root, vortex)),
  ];
  return entries.sort((a, b) => a.name.localeCompare(b.name));
}

/** Fails unless `gameRoot` is still the folder of the selected, valid game executable. */
export async function ensureSelectedGameRoot(gameRoot: string): Promise<void> {
  const executable = get(gameExePath);
  const same =
    get(isPathValid) &&
    executable !== '' &&
    relativeKey(gameRoot).replace(/\/+$/, '') === relativeKey(folderOfExecutable(executable)).replace(/\/+$/, '');
  if (!same || get(gameExePath) !== executable) throw new Error(CHANGED_ROOT);
}

// ---- Enabling and disabling ----

/**
 * Renames only onto a free place. The look first gives the usual message; the rename itself never
 * replaces, so an entry another program puts there meanwhile is left alone too.
 */
async function moveTo(from: string, to: string): Promise<void> {
  if (await pathExists(to)) throw new Error(`Could not move ${from}: ${to} already exists. Nothing was changed.`);
  await fs.rename(from, to, { replace: false });
}

/** The child of `folder` named `name` ignoring case as it is spelled on disk, else `name` itself. */
async function childOnDisk(folder: string, name: string): Promise<string> {
  const matches = (await listOrNothing(folder)).filter((entry) => entry.name.toLowerCase() === name.toLowerCase());
  return `${folder}/${matches.length === 1 ? matches[0].name : name}`;
}

function movedAlong(path: string | undefined, from: string, to: string): string | undefined {
  if (path === undefined) return undefined;
  if (path === from) return to;
  return path.startsWith(`${from}/`) ? to + path.slice(from.length) : path;
}

function locationFolder(entry: InstalledMod): string {
  if (entry.expectedLocation === 'Libs') return `${entry.gameRoot}/Libs`;
  if (entry.expectedLocation === 'BepInEx/plugins') return `${entry.gameRoot}/BepInEx/plugins`;
  return `${entry.gameRoot}/Mods`;
}

/** Enables or disables the entry on disk and updates its paths and state in place. */
export async function setInstalledModEnabled(entry: InstalledMod, enable: boolean): Promise<void> {
  await ensureSelectedGameRoot(entry.gameRoot);
  if (entry.installSource === 'vortex') throw new Error(VORTEX_REFUSAL);

  // A BepInEx package folder inside _disabled returns whole, with every assembly in it.
  if (entry.loaderType === 'bepinex-plugin' && entry.packagePath && relativeKey(entry.packagePath).includes('/_disabled/')) {
    if (!enable) return;
    const from = entry.packagePath;
    const to = `${entry.gameRoot}/BepInEx/plugins/${lastComponent(from)}`;
    await moveTo(from, to);
    entry.packagePath = to;
    entry.assemblyPath = movedAlong(entry.assemblyPath, from, to);
    entry.enabled = !(entry.assemblyPath && isDisabledPath(entry.assemblyPath));
    if (entry.enabled) return;
  }

  if (entry.assemblyPath) {
    const current = entry.assemblyPath;
    const enabledForm = current.replace(/\.disabled$/i, '.dll');
    const disabledForm = current.replace(/\.dll$/i, '.disabled');
    const [from, to] = enable ? [disabledForm, enabledForm] : [enabledForm, disabledForm];
    if (from !== to && (await pathExists(from))) {
      await moveTo(from, to);
      if (entry.packagePath === entry.assemblyPath) entry.packagePath = to;
      entry.assemblyPath = to;
      entry.enabled = enable;
      return;
    }
  }

  if (!entry.packagePath) {
    entry.enabled = enable;
    return;
  }

  const location = locationFolder(entry);
  const name = lastComponent(entry.packagePath);
  const packageDisabled = isDisabledPath(entry.packagePath);
  const enabledPlace = packageDisabled ? `${location}/${name}` : entry.packagePath;
  const disabledPlace = packageDisabled ? entry.packagePath : `${await childOnDisk(location, '_Disabled')}/${name}`;
  const [from, to] = enable ? [disabledPlace, enabledPlace] : [enabledPlace, disabledPlace];
  if (!(await pathExists(from))) return;
  await fs.mkdir(parentOf(to), { recursive: true });
  await moveTo(from, to);
  entry.assemblyPath = movedAlong(entry.assemblyPath, from, to);
  entry.packagePath = to;
  entry.enabled = enable;
}
