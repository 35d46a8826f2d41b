// Installing an outside-catalog mod is a dependency plan: the whole graph is resolved from the
// catalog's metadata, recorded in the game folder's mod profile before any file changes, and then
// applied step by step, each step written back at once. A plan that stops half-way stays recorded
// and is resumed by starting the same mod again. Before and after every native write the installed
// mods are scanned again and compared with what the plan recorded.

import { fs, invoke } from './shell';
import { outsideHosts } from './outsideHosts';
import { ensureSelectedGameRoot, nameKey, scanInstalledMods, type InstalledMod } from './installedMods';
import type { NativePackDocument } from './nativePackDocument';

// ---- Catalog metadata ----

export interface CatalogUser {
  name?: string;
  slug?: string;
  isTrusted?: boolean;
}

export interface CatalogVersion {
  version?: string;
  isLatest?: boolean;
  createdAt?: string;
  updatedAt?: string;
  filename?: string;
  changelog?: string;
  _count?: { downloads?: number };
}

/** One catalog entry as the page reads it; every field may be missing. */
export interface CatalogMod {
  mod_id?: unknown;
  slug?: unknown;
  name?: unknown;
  user?: CatalogUser;
  shortDescription?: string;
  description?: string;
  sourceUrl?: string;
  latestVersion?: unknown;
  lastReleasedAt?: string;
  downloads?: number;
  lastWeekDownloads?: number;
  favoritesCount?: number;
  commentsCount?: number;
  reviewsCount?: number;
  averageRating?: number;
  category?: { name?: string; slug?: string };
  type?: string;
  isMultiplayerCompatible?: boolean;
  requiresAllPlayers?: boolean;
  modSide?: string;
  imageUrl?: string;
  images?: { url?: unknown }[];
  versions?: CatalogVersion[];
  dependencies?: unknown;
  dependencyMetadataError?: string;
  // Set for the selected game folder by ModCatalog.initModList.
  isInstalled?: boolean;
  installedMod?: import('./catalogInstalledMod').CatalogInstalledMod;
  hasUpdate?: boolean;
}

const MAX_TEXT = 512;
const MAX_DEPENDENCIES = 64;
const MAX_LEVEL = 64;
const MAX_REFERENCES = 256;
const MAX_PACKAGES = 128;
const MAX_EDGES = 1024;

export const DEPENDENCY_METADATA_ERROR =
  "The catalog contains missing, unsupported, or ambiguous dependency metadata. No packages were installed; review the mod's dependencies before retrying.";

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function splitReferenceText(text: string): string[] {
  return text.split(/[,\n;]+/);
}

/** The raw dependency value as a list: arrays as they are, texts split, nothing as empty. */
function dependencyList(value: unknown, dropBlank: boolean): unknown[] {
  if (Array.isArray(value)) return value;
  if (typeof value === 'string') {
    const parts = splitReferenceText(value);
    return dropBlank ? parts.filter((part) => part.trim() !== '') : parts;
  }
  if (value === null || value === undefined) return [];
  return [value];
}

const REFERENCE_MEMBERS = ['mod_id', 'modId', 'slug', 'id', 'name', 'title'];

function dependencyReference(entry: unknown): string | null {
  if (typeof entry === 'string') return entry.trim() || null;
  if (typeof entry === 'number') return String(entry);
  if (isObject(entry)) {
    for (const member of REFERENCE_MEMBERS) {
      const value = entry[member];
      if (typeof value === 'string' && value.trim() !== '') return value.trim();
      if (typeof value === 'number') return String(value);
    }
  }
  return null;
}

/** The distinct dependency references of a raw dependency value, first occurrence kept. */
export function dependencyReferences(value: unknown): string[] {
  const references: string[] = [];
  for (const entry of dependencyList(value, false)) {
    const reference = dependencyReference(entry);
    if (reference !== null && !references.includes(reference)) references.push(reference);
  }
  return references;
}

/** Checks one catalog mod and makes its dependencies a list of references, in place. */
export function normalizeMod(mod: unknown): CatalogMod {
  if (!isObject(mod)) throw new Error('The catalog returned incomplete mod metadata.');
  const raw = mod.dependencies;
  const entries = dependencyList(raw, true);
  const unusable =
    !('dependencies' in mod) ||
    entries.length > MAX_DEPENDENCIES ||
    entries.some((entry) => dependencyReference(entry) === null) ||
    entries.some((entry) => isObject(entry) && Object.keys(entry).some((key) => /version|range/i.test(key)));
  if (unusable) mod.dependencyMetadataError = DEPENDENCY_METADATA_ERROR;
  mod.dependencies = dependencyReferences(raw);
  return mod as CatalogMod;
}

// ---- Profile records (kept by the native side in the game folder) ----

export interface PackageSource {
  provider: string;
  author?: string;
  slug?: string;
  url?: string;
}

export interface ProfilePackage {
  id: string;
  name: string;
  version: string;
  dependencies: string[];
  dependencyBasis: string;
  source: PackageSource;
  ownership: string;
  enabled: boolean;
  archiveSha256?: string;
  native?: unknown;
}

export interface InstallObservation {
  id: string;
  version: string;
  enabled: boolean;
  ownership: string;
  loaderType: string;
  manifestPath?: string;
  packagePath?: string;
  assemblyPath?: string;
}

export type StepAction = 'install' | 'update' | 'preserve';

export interface InstallStep {
  package: ProfilePackage;
  action: StepAction;
  before: InstallObservation | null;
  status: string;
  targets?: unknown;
}

export interface InstallPlan {
  id: string;
  requestedRoots: string[];
  steps: InstallStep[];
  nativePack?: NativePackDocument | null;
}

export interface ArchivePin {
  id: string;
  version: string;
  url: string;
  sha256: string;
}

export interface PackCheckpoint {
  planId: string;
  rootName: string;
  phase: string;
  receipts: { restored?: boolean }[];
  [field: string]: unknown;
}

export interface ModProfile {
  schemaVersion: number;
  gameRoot: string;
  requestedRoots: string[];
  packages: ProfilePackage[];
  archives: ArchivePin[];
  pendingPlan: InstallPlan | null;
  rollback?: PackCheckpoint | null;
}

/** The answer of every mod-profile command: the profile (null for none) and its file's revision. */
export interface ModProfileRead {
  profile: ModProfile | null;
  revision: string | null;
}

/** The provider of packages installed from a local native ZIP. */
const NATIVE_LOCAL_PROVIDER = 'kestrine-native-local';

export function planFromNativeZip(plan: InstallPlan): boolean {
  return plan.steps.some((step) => step.package.source?.provider === NATIVE_LOCAL_PROVIDER);
}

export interface ExpectedFile {
  path: string;
  sha256: string | null;
}

export interface ProtectedPath {
  path: string;
  directory: boolean;
}

export function newProfile(gameRoot: string): ModProfile {
  return { schemaVersion: 1, gameRoot, requestedRoots: [], packages: [], archives: [], pendingPlan: null };
}

// ---- Packages ----

const idKey = (id: string) => id.trim().toLowerCase();
/** Package ids compare without regard to case. */
export const sameId = (a: string, b: string) => a.toLowerCase() === b.toLowerCase();

function requireCatalogText(value: unknown, what: string): string {
  const valid =
    typeof value === 'string' && value.trim() !== '' && value.length <= MAX_TEXT && !/[\u0000-\u001f]/.test(value);
  if (!valid) throw new Error(`Missing or invalid ${what}. Refresh the catalog before installing.`);
  return (value as string).trim();
}

/** The catalog package address; the native download allow-list admits the catalog's web host. */
export function catalogPackageUrl(author: string, slug: string, version: string): string {
  const part = encodeURIComponent;
  return `https://${outsideHosts.catalog_web}/mods/${part(author)}/${part(slug)}/download/${part(version)}`;
}

export function catalogPackage(mod: CatalogMod): ProfilePackage {
  if (mod.dependencyMetadataError) throw new Error(mod.dependencyMetadataError);
  if (!Array.isArray(mod.dependencies) || mod.dependencies.length > MAX_DEPENDENCIES) {
    throw new Error('Missing or oversized dependency metadata. Refresh the catalog before installing.');
  }
  const id = requireCatalogText(mod.mod_id, 'mod identity');
  const author = requireCatalogText(mod.user?.slug, 'mod author coordinate');
  const slug = requireCatalogText(mod.slug, 'mod coordinate');
  const version = requireCatalogText(mod.latestVersion, `version for ${id}`);
  const name = requireCatalogText(mod.name, 'mod name');
  const dependencies = mod.dependencies.map((entry) => requireCatalogText(entry, `dependency for ${id}`));
  return {
    id,
    name,
    version,
    dependencies,
    dependencyBasis: 'catalog-current-identities',
    source: { provider: 'sotf-mods', author, slug, url: catalogPackageUrl(author, slug, version) },
    ownership: 'native',
    enabled: true,
  };
}

// ---- Installed state ----

/** The one installed mod with the package's ID; fails when the name keys point elsewhere too. */
export function matchInstalledPackage(pkg: ProfilePackage, installed: InstalledMod[]): InstalledMod | null {
  const keys = [pkg.id, pkg.name, pkg.source.slug ?? ''].map(nameKey).filter((key) => key !== '');
  const id = idKey(pkg.id);
  const candidates = installed.filter(
    (mod) => idKey(mod.id) === id || mod.matchKeys.some((key) => keys.includes(key)),
  );
  if (candidates.length > 1 || (candidates.length === 1 && idKey(candidates[0].id) !== id)) {
    throw new Error(`Cannot unambiguously match installed files for ${pkg.id}. Resolve the conflicting identity before installing.`);
  }
  return candidates[0] ?? null;
}

export function observe(mod: InstalledMod, id: string): InstallObservation {
  const version = (() => {
    try {
      return requireCatalogText(mod.version, 'installed version');
    } catch {
      throw new Error(`Missing or invalid installed version for ${id}. Refresh the catalog before installing.`);
    }
  })();
  const observation: InstallObservation = {
    id: mod.id,
    version,
    enabled: mod.enabled,
    ownership: mod.installSource,
    loaderType: mod.loaderType,
  };
  if (mod.manifestPath) observation.manifestPath = mod.manifestPath;
  if (mod.packagePath) observation.packagePath = mod.packagePath;
  if (mod.assemblyPath) observation.assemblyPath = mod.assemblyPath;
  return observation;
}

const slashKey = (path: string | undefined) => (path ?? '').replaceAll('\\', '/').toLowerCase();

function sameObservation(a: InstallObservation | null, b: InstallObservation | null): boolean {
  if (!a || !b) return a === b;
  return (
    a.id === b.id &&
    a.version === b.version &&
    a.enabled === b.enabled &&
    a.ownership === b.ownership &&
    a.loaderType === b.loaderType &&
    slashKey(a.manifestPath) === slashKey(b.manifestPath) &&
    slashKey(a.packagePath) === slashKey(b.packagePath) &&
    slashKey(a.assemblyPath) === slashKey(b.assemblyPath)
  );
}

/** Fails when the installed mods no longer match what the plan recorded. */
export function verifyPlanState(plan: InstallPlan, installed: InstalledMod[]): void {
  for (const step of plan.steps) {
    const match = matchInstalledPackage(step.package, installed);
    const now = match ? observe(match, step.package.id) : null;
    const holds =
      step.status === 'applied'
        ? now !== null &&
          now.version === step.package.version &&
          now.enabled === step.package.enabled &&
          now.ownership === step.package.ownership
        : sameObservation(now, step.before);
    if (!holds) {
      throw new Error(
        `Installed state changed for ${step.package.id}. The pending plan was preserved; restore its recorded state before retrying.`,
      );
    }
  }
}

// ---- Planning ----

export type FetchMetadata = (reference: string) => Promise<CatalogMod | null>;

/**
 * The plan for a mod and all it depends on: every package after its dependencies, the mod last.
 * Nothing is written or installed while planning.
 */
export async function buildInstallPlan(
  mod: CatalogMod,
  installed: InstalledMod[],
  fetchMetadata: FetchMetadata,
  isUpdate: boolean,
): Promise<InstallPlan> {
  const selected = catalogPackage(mod);
  const registry = new Map<string, ProfilePackage>();
  const metadata = new Map<string, CatalogMod>();
  const onPath = new Set<string>();
  const finished = new Set<string>();
  const steps: InstallStep[] = [];
  let edges = 0;

  const visit = async (reference: string, level: number, isRoot: boolean): Promise<string> => {
    if (level > MAX_LEVEL || (!metadata.has(reference) && metadata.size >= MAX_REFERENCES)) {
      throw new Error(`Dependency graph exceeds the supported size (${MAX_PACKAGES} packages, ${MAX_LEVEL} levels).`);
    }
    let found = metadata.get(reference);
    if (!found) {
      const answer = await fetchMetadata(reference);
      if (!answer) throw new Error(`Dependency metadata is missing for ${reference.slice(0, MAX_TEXT)}. No packages were installed.`);
      found = answer;
      metadata.set(reference, found);
    }
    const pkg = catalogPackage(found);
    if (
      isRoot &&
      (!sameId(pkg.id, selected.id) || pkg.version !== selected.version || JSON.stringify(pkg.source) !== JSON.stringify(selected.source))
    ) {
      throw new Error('The selected catalog version or coordinates changed. Refresh and choose the version again.');
    }
    const key = idKey(pkg.id);
    const known = registry.get(key);
    if (known && JSON.stringify(known) !== JSON.stringify(pkg)) {
      throw new Error(`Conflicting catalog metadata for ${pkg.id}. Refresh before retrying.`);
    }
    if (onPath.has(key)) throw new Error(`Dependency cycle includes ${pkg.id}. No packages were installed.`);
    if (known && finished.has(key)) return known.id;
    if (registry.size >= MAX_PACKAGES) throw new Error(`Dependency graph exceeds ${MAX_PACKAGES} packages.`);
    registry.set(key, pkg);
    onPath.add(key);

    const resolved: string[] = [];
    for (const dependency of [...new Set(pkg.dependencies)].sort()) {
      edges += 1;
      if (edges > MAX_EDGES) throw new Error(`Dependency graph exceeds ${MAX_EDGES} dependency edges.`);
      resolved.push(await visit(dependency, level + 1, false));
    }
    onPath.delete(key);
    finished.add(key);

    const stepPackage: ProfilePackage = structuredClone(pkg);
    const match = matchInstalledPackage(pkg, installed);
    const before = match ? observe(match, pkg.id) : null;
    let action: StepAction;
    if (isRoot && isUpdate) {
      if (!match || before?.ownership !== 'native') {
        throw new Error(`The selected update is no longer a native install of ${pkg.id}. Refresh the installed mods.`);
      }
      action = 'update';
      stepPackage.enabled = match.enabled;
    } else if (match && before) {
      if (!match.enabled) throw new Error(`Dependency ${pkg.id} is disabled. Enable it with its owning manager before retrying.`);
      action = 'preserve';
      stepPackage.version = before.version;
      stepPackage.ownership = before.ownership;
      stepPackage.source = { provider: 'installed' };
    } else {
      action = 'install';
    }
    stepPackage.dependencies = [...new Set(resolved)].sort();
    steps.push({ package: stepPackage, action, before, status: 'planned' });
    return pkg.id;
  };

  const root = await visit(selected.id, 0, true);
  return { id: crypto.randomUUID(), requestedRoots: [root], steps };
}

// ---- Profile edits ----

/** The union of two ID lists ignoring case: first position of each, spelling of its last occurrence. */
export function mergeRequestedRoots(old: string[], added: string[]): string[] {
  const merged: string[] = [];
  for (const id of [...old, ...added]) {
    const at = merged.findIndex((known) => sameId(known, id));
    if (at === -1) merged.push(id);
    else merged[at] = id;
  }
  return merged;
}

export function upsertProfilePackage(profile: ModProfile, pkg: ProfilePackage): void {
  const copy = structuredClone(pkg);
  const at = profile.packages.findIndex((known) => sameId(known.id, pkg.id));
  if (at === -1) profile.packages.push(copy);
  else profile.packages[at] = copy;
}

/** Pins a downloaded archive's digest; fails when it differs from a pin of the same version. */
export function recordArchivePin(profile: ModProfile, step: InstallStep, digest: string): void {
  const { id, version } = step.package;
  const url = step.package.source.url ?? '';
  const pins = profile.archives.filter((pin) => sameId(pin.id, id) && pin.version === version);
  if (pins.some((pin) => pin.sha256.toLowerCase() !== digest.toLowerCase())) {
    throw new Error(
      `The bytes downloaded for ${id} ${version} differ from the profile's recorded SHA-256. The pending plan was preserved; review the changed download before proceeding.`,
    );
  }
  if (!pins.some((pin) => pin.url === url)) profile.archives.push({ id, version, url, sha256: digest });
  step.package.archiveSha256 = digest;
  step.status = 'downloaded';
}

// ---- Native reads and writes ----

export async function readModProfile(gameRoot: string): Promise<ModProfileRead> {
  await ensureSelectedGameRoot(gameRoot);
  return invoke<ModProfileRead>('read_mod_profile', { gameRoot });
}

/** Writes the profile against the revision it was read at; callers continue with the answer only. */
export async function writeModProfile(gameRoot: string, read: ModProfileRead, profile: ModProfile): Promise<ModProfileRead> {
  await ensureSelectedGameRoot(gameRoot);
  return invoke<ModProfileRead>('write_mod_profile', { gameRoot, expectedRevision: read.revision, profile });
}

export async function rescanAndVerify(gameRoot: string, plan: InstallPlan): Promise<InstalledMod[]> {
  await ensureSelectedGameRoot(gameRoot);
  const installed = await scanInstalledMods(gameRoot);
  await ensureSelectedGameRoot(gameRoot);
  verifyPlanState(plan, installed);
  return installed;
}

/** The assembly path with ".dll" and ".disabled" swapped for the other state, or null. */
function assemblyTwin(path: string, enabled: boolean): string | null {
  if (!/\.(dll|disabled)$/i.test(path)) return null;
  return path.replace(/\.(dll|disabled)$/i, enabled ? '.disabled' : '.dll');
}

/** Has the native side apply one downloaded package as a verified transaction. */
export async function applyPlanStep(
  gameRoot: string,
  read: ModProfileRead,
  step: InstallStep,
  archivePath: string,
): Promise<ModProfileRead> {
  const plan = read.profile?.pendingPlan;
  if (!plan) throw new Error('The install plan still has unfinished packages. Retry to resume it.');
  const installed = await rescanAndVerify(gameRoot, plan);

  const paths = new Set<string>();
  for (const mod of installed) {
    if (mod.manifestPath) paths.add(mod.manifestPath);
    if (mod.assemblyPath) {
      paths.add(mod.assemblyPath);
      const twin = assemblyTwin(mod.assemblyPath, mod.enabled);
      if (twin) paths.add(twin);
    }
  }
  const expectedFiles: ExpectedFile[] = [];
  for (const path of paths) {
    const sha256 = (await fs.exists(path)) ? (await invoke<string>('sha256_file', { path })).toLowerCase() : null;
    expectedFiles.push({ path, sha256 });
  }
  const protectedPaths: ProtectedPath[] = [];
  for (const mod of installed) {
    if (sameId(mod.id, step.package.id)) continue;
    if (mod.packagePath) protectedPaths.push({ path: mod.packagePath, directory: true });
    if (mod.assemblyPath) protectedPaths.push({ path: mod.assemblyPath, directory: false });
  }

  await rescanAndVerify(gameRoot, plan);
  await ensureSelectedGameRoot(gameRoot);
  return invoke<ModProfileRead>('apply_mod_profile_package', {
    gameRoot,
    expectedRevision: read.revision,
    packageId: step.package.id,
    source: archivePath,
    expectedFiles,
    protectedPaths,
  });
}
