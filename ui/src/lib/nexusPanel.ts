// The Nexus panel's readings that need no component: stored view preferences and the account's
// catalog snapshot, what needs the user's attention, filters with their counts, sorting, the chips
// and summary lines, the account texts and the list's layout sizes.
import { installSourceLabel, loaderLabel, type InstalledMod } from './installedMods';
import { findInstalledMod } from './modCatalog';
import {
  catalogModForEntry,
  conflictMembers,
  installedUpdateState,
  isInConflict,
  isModEndorsed,
  isModTracked,
  nexusIdOf,
  onlineUpdateState,
  UPDATE_AVAILABLE,
  type ConflictGroup,
  type UpdateState,
} from './nexusInventory';
import {
  uniqueImages,
  type NexusCategory,
  type NexusEndorsement,
  type NexusFeedView,
  type NexusMod,
  type NexusSession,
  type NexusTrackedMod,
  type NexusUser,
} from './nexusSite';
import { nexusTextImages } from './nexusText';
import { clamp } from './stores';
import type { SourceSummary } from '../modhub/sourceSummary';

// ---- Labels ----

export const FEEDS: { view: NexusFeedView; label: string }[] = [
  { view: 'all', label: 'All' },
  { view: 'trending', label: 'Trending' },
  { view: 'latest_added', label: 'Latest' },
  { view: 'latest_updated', label: 'Updated' },
];

export function feedLabel(view: NexusFeedView): string {
  return FEEDS.find((feed) => feed.view === view)?.label ?? 'All';
}

export type CatalogMode = 'online' | 'installed';
export type InstallFilter =
  | 'all' | 'attention' | 'installed' | 'missing' | 'updates' | 'disabled'
  | 'vortex' | 'native' | 'manual' | 'tracked' | 'endorsements' | 'conflicts';
export type TypeFilter = 'all' | 'bepinex-plugin' | 'redloader-mod' | 'redloader-library' | 'vortex' | 'native' | 'manual';
export type OnlineSort = 'attention' | 'updated' | 'downloads' | 'endorsements' | 'name' | 'version';
export type InstalledSort = 'attention' | 'name' | 'source' | 'location' | 'state' | 'version';

export const INSTALL_FILTER_LABELS: Record<InstallFilter, string> = {
  all: 'All installs',
  attention: 'Needs attention',
  installed: 'Installed',
  missing: 'Not installed',
  updates: 'Updates',
  disabled: 'Disabled',
  vortex: 'Vortex',
  native: 'Kestrine',
  manual: 'Manual',
  tracked: 'Tracked',
  endorsements: 'Needs endorsement',
  conflicts: 'Conflicts',
};

export const TYPE_FILTER_LABELS: Record<TypeFilter, string> = {
  all: 'All mod types',
  'bepinex-plugin': 'BepInEx plugins',
  'redloader-mod': 'RedLoader mods',
  'redloader-library': 'RedLoader libraries',
  vortex: 'Vortex / Nexus',
  native: 'Kestrine',
  manual: 'Manual / local',
};

export const ONLINE_SORTS: OnlineSort[] = ['attention', 'updated', 'downloads', 'endorsements', 'name', 'version'];
export const INSTALLED_SORTS: InstalledSort[] = ['attention', 'name', 'source', 'location', 'state', 'version'];
const INSTALL_FILTERS = Object.keys(INSTALL_FILTER_LABELS) as InstallFilter[];
const TYPE_FILTERS = Object.keys(TYPE_FILTER_LABELS) as TypeFilter[];

// ---- View preferences ----

export const PREFERENCES_KEY = 'corvane-nexus-ui-preferences';

export interface ViewPreferences {
  catalogMode: CatalogMode;
  nexusSearchTerm: string;
  selectedNexusCategory: string;
  selectedInstallFilter: InstallFilter;
  selectedModTypeFilter: TypeFilter;
  selectedNexusSort: OnlineSort;
  selectedInstalledSort: InstalledSort;
}

export const DEFAULT_PREFERENCES: ViewPreferences = {
  catalogMode: 'online',
  nexusSearchTerm: '',
  selectedNexusCategory: 'all',
  selectedInstallFilter: 'all',
  selectedModTypeFilter: 'all',
  selectedNexusSort: 'attention',
  selectedInstalledSort: 'attention',
};

const oneOf = <T extends string>(value: unknown, allowed: readonly T[], fallback: T): T =>
  typeof value === 'string' && (allowed as readonly string[]).includes(value) ? (value as T) : fallback;
const textOr = (value: unknown, fallback: string) => (typeof value === 'string' ? value : fallback);

/** The stored view preferences; a value outside its list keeps the default, unreadable JSON goes. */
export function readPreferences(storage: Storage | null): ViewPreferences {
  const stored = storage?.getItem(PREFERENCES_KEY);
  if (!stored) return { ...DEFAULT_PREFERENCES };
  let raw: unknown;
  try {
    raw = JSON.parse(stored);
  } catch {
    raw = null;
  }
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) {
    storage?.removeItem(PREFERENCES_KEY);
    return { ...DEFAULT_PREFERENCES };
  }
  const value = raw as Record<string, unknown>;
  const d = DEFAULT_PREFERENCES;
  return {
    catalogMode: oneOf(value.catalogMode, ['online', 'installed'], d.catalogMode),
    nexusSearchTerm: textOr(value.nexusSearchTerm, d.nexusSearchTerm),
    selectedNexusCategory: textOr(value.selectedNexusCategory, d.selectedNexusCategory),
    selectedInstallFilter: oneOf(value.selectedInstallFilter, INSTALL_FILTERS, d.selectedInstallFilter),
    selectedModTypeFilter: oneOf(value.selectedModTypeFilter, TYPE_FILTERS, d.selectedModTypeFilter),
    selectedNexusSort: oneOf(value.selectedNexusSort, ONLINE_SORTS, d.selectedNexusSort),
    selectedInstalledSort: oneOf(value.selectedInstalledSort, INSTALLED_SORTS, d.selectedInstalledSort),
  };
}

export function writePreferences(storage: Storage | null, preferences: ViewPreferences): void {
  try {
    storage?.setItem(PREFERENCES_KEY, JSON.stringify(preferences));
  } catch (error) {
    console.warn('Failed to persist Nexus view preferences', error);
  }
}

// ---- Account ----

/** The signed-in account's user id, or null when the session names no usable one. */
export function accountIdentity(session: NexusSession | null | undefined): number | null {
  const id = session?.is_connected ? session.user?.user_id : undefined;
  return typeof id === 'number' && Number.isSafeInteger(id) && id > 0 ? id : null;
}

function tierText(tier: unknown): string {
  if (typeof tier !== 'string') return '';
  return tier
    .replace(/[_-]+/g, ' ')
    .trim()
    .split(/\s+/)
    .filter(Boolean)
    .map((word) => word[0].toUpperCase() + word.slice(1))
    .join(' ');
}

export type MembershipKind = 'premium' | 'supporter' | 'tier' | 'standard';

export function membershipKind(user: NexusUser | null | undefined): MembershipKind {
  if (user?.is_premium === true) return 'premium';
  if (user?.is_supporter === true) return 'supporter';
  if (tierText(user?.membership_tier)) return 'tier';
  return 'standard';
}

/** "Premium Lifetime", "Supporter", a tier, "Member" or "Nexus user". */
export function membershipText(user: NexusUser | null | undefined): string {
  const tier = tierText(user?.membership_tier);
  const withTier = (word: string) => (tier ? `${word} ${tier}` : word);
  switch (membershipKind(user)) {
    case 'premium':
      return withTier('Premium');
    case 'supporter':
      return withTier('Supporter');
    case 'tier':
      return tier;
    default:
      return typeof user?.name === 'string' && user.name.trim() ? 'Member' : 'Nexus user';
  }
}

export function accountNote(user: NexusUser | null | undefined): string {
  return {
    premium: 'Premium detected · Nexus/Vortex handles downloads',
    supporter: 'Supporter detected · downloads stay on Nexus/Vortex',
    tier: 'Tier returned · account actions stay user-controlled',
    standard: 'Local token · cached requests',
  }[membershipKind(user)];
}

export function accountTooltip(user: NexusUser | null | undefined): string {
  const first = {
    premium: 'Premium status returned by Nexus.',
    supporter: 'Supporter status detected.',
    tier: 'Nexus membership tier returned by the API.',
    standard: 'Standard Nexus account.',
  }[membershipKind(user)];
  return [
    first,
    'Download entitlement, speed, and queue behavior remain handled by Nexus and Vortex.',
    'The manager does not scrape, rehost, or bypass Nexus-hosted files.',
    'Tokens stay local and requests are cached.',
  ].join(' ');
}

export interface RateMeter {
  text: string;
  percent: number;
  level: 'low' | 'warning' | 'normal';
}

/** An allowance meter: "<remaining> / <limit>", the bar's share, and how close it is to empty. */
export function rateMeter(remaining: string | null | undefined, limit: string | null | undefined): RateMeter {
  const left = Number.parseFloat(remaining ?? '');
  const total = Number.parseFloat(limit ?? '');
  const percent = Number.isFinite(left) && Number.isFinite(total) && total > 0 ? clamp(Math.round((left / total) * 100), 0, 100) : 0;
  const level = percent >= 1 && percent <= 10 ? 'low' : percent > 10 && percent <= 25 ? 'warning' : 'normal';
  return { text: `${remaining || '-'} / ${limit || '-'}`, percent, level };
}

// ---- Failures ----

export const REQUEST_FAILED = 'The request could not be completed. Try again.';

/** A failure's message on one line, at most 280 characters. */
export function nexusErrorText(error: unknown): string {
  const message = error instanceof Error ? error.message : typeof error === 'string' ? error : String(error ?? '');
  const text = message.replace(/\s+/g, ' ').trim();
  if (text === '') return REQUEST_FAILED;
  return text.length > 280 ? `${text.slice(0, 277)}...` : text;
}

export const SHELL_MISSING = 'The native shell is not available.';

/** The page runs outside the application shell: its command bridge is missing. */
export function isMissingBridge(text: string): boolean {
  return text.includes(SHELL_MISSING);
}

// ---- Catalog snapshot ----

export const SNAPSHOT_KEY = 'corvane-nexus-sotf-catalog-v1';
export const SNAPSHOT_SCHEMA = 2;
export const SNAPSHOT_MAX_AGE_MS = 86_400_000;
export const SNAPSHOT_MAX_MODS = 5_000;

const SNAPSHOT_TEXTS = ['summary', 'version', 'author', 'uploaded_by', 'category_name', 'category_source', 'created_time', 'updated_time'] as const;
const SNAPSHOT_NUMBERS = ['category_id', 'endorsement_count', 'mod_downloads', 'mod_unique_downloads', 'created_timestamp', 'updated_timestamp'] as const;

/** The part of a mod the snapshot keeps; reading a stored entry passes it through here again. */
export function snapshotMod(mod: Partial<NexusMod> & { mod_id: number }): NexusMod {
  const images = uniqueImages(Array.isArray(mod.image_urls) ? mod.image_urls : []);
  const stored: NexusMod = {
    mod_id: mod.mod_id,
    name: typeof mod.name === 'string' && mod.name ? mod.name : `Nexus Mod #${mod.mod_id}`,
    image_urls: images,
    loader_type: typeof mod.loader_type === 'string' ? mod.loader_type : '',
  };
  const picture = uniqueImages([mod.picture_url])[0] ?? images[0];
  if (picture) stored.picture_url = picture;
  for (const key of SNAPSHOT_TEXTS) if (typeof mod[key] === 'string') stored[key] = mod[key];
  for (const key of SNAPSHOT_NUMBERS) if (typeof mod[key] === 'number' && Number.isFinite(mod[key])) stored[key] = mod[key];
  return stored;
}

export interface CatalogSnapshot {
  updatedAt: number;
  mods: NexusMod[];
}

function removeKey(storage: Storage | null, key: string): void {
  try {
    storage?.removeItem(key);
  } catch {
    // Storage that refuses even a removal has nothing of ours to lose.
  }
}

export function removeSnapshot(storage: Storage | null): void {
  removeKey(storage, SNAPSHOT_KEY);
}

/** The account's stored catalog when it is valid for `ownerId` at `now`; an invalid one is removed. */
export function readSnapshot(storage: Storage | null, ownerId: number | null, now: number): CatalogSnapshot | null {
  let stored: string | null = null;
  try {
    stored = storage?.getItem(SNAPSHOT_KEY) ?? null;
  } catch {
    return null;
  }
  if (stored === null) return null;
  let raw: unknown = null;
  try {
    raw = JSON.parse(stored);
  } catch {
    raw = null;
  }
  const value = raw && typeof raw === 'object' ? (raw as Record<string, unknown>) : null;
  const mods = value?.mods;
  const updatedAt = value?.updatedAt;
  const ids = new Set<number>();
  const valid =
    ownerId !== null &&
    value !== null &&
    value.schema === SNAPSHOT_SCHEMA &&
    value.ownerId === ownerId &&
    typeof updatedAt === 'number' &&
    Number.isFinite(updatedAt) &&
    updatedAt <= now &&
    now - updatedAt < SNAPSHOT_MAX_AGE_MS &&
    Array.isArray(mods) &&
    mods.length <= SNAPSHOT_MAX_MODS &&
    mods.every((entry) => {
      if (!entry || typeof entry !== 'object') return false;
      const { mod_id: id, name } = entry as Record<string, unknown>;
      if (typeof id !== 'number' || !Number.isSafeInteger(id) || id <= 0 || typeof name !== 'string' || ids.has(id)) return false;
      ids.add(id);
      return true;
    });
  if (!valid) {
    removeSnapshot(storage);
    return null;
  }
  return { updatedAt: updatedAt as number, mods: (mods as NexusMod[]).map(snapshotMod) };
}

/** Stores the account's catalog; without an identity or with too many mods the key goes instead. */
export function saveSnapshot(storage: Storage | null, ownerId: number | null, mods: readonly NexusMod[], now: number): void {
  if (ownerId === null || mods.length > SNAPSHOT_MAX_MODS) {
    removeSnapshot(storage);
    return;
  }
  try {
    storage?.setItem(SNAPSHOT_KEY, JSON.stringify({ schema: SNAPSHOT_SCHEMA, ownerId, updatedAt: now, mods: mods.map(snapshotMod) }));
  } catch (error) {
    removeSnapshot(storage);
    console.warn('Failed to persist Nexus catalog cache', error);
  }
}

// ---- Relating the catalog to the inventory ----

export interface PanelData {
  rows: readonly NexusMod[];
  inventory: readonly InstalledMod[];
  details: ReadonlyMap<number, NexusMod>;
  groups: readonly ConflictGroup[];
  tracked: readonly NexusTrackedMod[];
  trackedLoaded: boolean;
  endorsements: readonly NexusEndorsement[];
  endorsementsLoaded: boolean;
}

/**
 * The per-row readings the cards, filters, sorts and counts share, worked out once per change of
 * the panel's data: each mod's local match and update state, each entry's update state.
 */
export class NexusReadings {
  private readonly matches = new Map<number, InstalledMod | null>();
  private readonly onlineStates = new Map<number, UpdateState>();
  private readonly entryStates = new Map<InstalledMod, UpdateState>();
  private readonly members: Set<string>;

  constructor(readonly data: PanelData) {
    this.members = conflictMembers(data.groups);
  }

  matchOf(mod: NexusMod): InstalledMod | null {
    let match = this.matches.get(mod.mod_id);
    if (match === undefined) {
      match = findInstalledMod(this.data.inventory as InstalledMod[], mod.name, mod.mod_id);
      this.matches.set(mod.mod_id, match);
    }
    return match;
  }

  isTracked(modId: number | null | undefined): boolean {
    return isModTracked(this.data.tracked, modId);
  }

  isEndorsed(modId: number | null | undefined): boolean {
    return isModEndorsed(this.data.endorsements, modId);
  }

  inConflict(entry: InstalledMod | null | undefined): boolean {
    return isInConflict(this.members, entry);
  }

  onlineState(mod: NexusMod): UpdateState {
    let state = this.onlineStates.get(mod.mod_id);
    if (!state) {
      state = onlineUpdateState(mod, this.matchOf(mod), this.isTracked(mod.mod_id));
      this.onlineStates.set(mod.mod_id, state);
    }
    return state;
  }

  catalogModOf(entry: InstalledMod): NexusMod | null {
    return catalogModForEntry(entry, this.data.inventory as InstalledMod[], this.data.rows as NexusMod[], this.data.details);
  }

  installedState(entry: InstalledMod): UpdateState {
    let state = this.entryStates.get(entry);
    if (!state) {
      state = installedUpdateState(entry, this.catalogModOf(entry));
      this.entryStates.set(entry, state);
    }
    return state;
  }

  onlineNeedsAttention(mod: NexusMod): boolean {
    const match = this.matchOf(mod);
    if (this.onlineState(mod).label === UPDATE_AVAILABLE) return true;
    if (match) return this.inConflict(match) || !match.enabled;
    return this.isTracked(mod.mod_id);
  }

  installedNeedsAttention(entry: InstalledMod): boolean {
    return this.installedState(entry).label === UPDATE_AVAILABLE || this.inConflict(entry) || !entry.enabled;
  }

  needsEndorsement(entry: InstalledMod | null | undefined): boolean {
    if (!entry || !this.data.endorsementsLoaded) return false;
    const id = nexusIdOf(entry.nexusModId);
    return id !== null && !this.isEndorsed(id);
  }

  /** Tracked mods that no inventory entry carries the mod-site id of. */
  trackedMissing(): NexusTrackedMod[] {
    const installed = new Set(this.data.inventory.map((entry) => nexusIdOf(entry.nexusModId)).filter((id) => id !== null));
    return this.data.tracked.filter((mod) => !installed.has(mod.mod_id));
  }
}

// ---- Filters ----

export interface Filters {
  mode: CatalogMode;
  search: string;
  category: string;
  install: InstallFilter;
  type: TypeFilter;
}

/** A category name compared without case or extra blanks. */
export function categoryKey(name: string | null | undefined): string {
  return (name ?? '').trim().replace(/\s+/g, ' ').toLowerCase();
}

const LOADER_WORDS: Record<string, string> = {
  'bepinex-plugin': 'BepInEx plugin',
  'redloader-library': 'RedLoader library',
  'redloader-mod': 'RedLoader mod',
};

export function loaderWords(loaderType: string): string {
  return LOADER_WORDS[loaderType] ?? LOADER_WORDS['redloader-mod'];
}

function includesSearch(values: unknown[], search: string): boolean {
  return values.some((value) => typeof value === 'string' && value.toLowerCase().includes(search));
}

/** What an online mod without a local match looks like from its own texts. */
function judgedType(mod: NexusMod, type: TypeFilter): boolean {
  const text = [mod.loader_type, mod.category_name, mod.name, mod.summary, mod.description]
    .filter((value) => typeof value === 'string')
    .join(' ')
    .toLowerCase();
  if (type === 'bepinex-plugin') return /\b(?:bepinex|plugins?)\b/.test(text);
  const redloader = /\bred ?loader\b/.test(text);
  const library = /\b(?:library|libraries|libs?)\b/.test(text);
  if (type === 'redloader-library') return redloader && library;
  return redloader && !library;
}

function entryHasType(entry: InstalledMod, type: TypeFilter): boolean {
  if (type === 'vortex' || type === 'native' || type === 'manual') return entry.installSource === type;
  return entry.loaderType === type;
}

export function onlinePasses(mod: NexusMod, filters: Filters, read: NexusReadings): boolean {
  const search = filters.search.trim().toLowerCase();
  if (search && !includesSearch([mod.name, mod.summary, mod.author, mod.uploaded_by], search)) return false;
  if (filters.category !== 'all' && categoryKey(mod.category_name) !== categoryKey(filters.category)) return false;
  const match = read.matchOf(mod);
  if (!onlineInstallState(mod, match, filters.install, read)) return false;
  if (filters.type !== 'all') {
    if (match) return entryHasType(match, filters.type);
    if (filters.type === 'vortex' || filters.type === 'native' || filters.type === 'manual') return false;
    return judgedType(mod, filters.type);
  }
  return true;
}

function onlineInstallState(mod: NexusMod, match: InstalledMod | null, state: InstallFilter, read: NexusReadings): boolean {
  switch (state) {
    case 'all':
      return true;
    case 'attention':
      return read.onlineNeedsAttention(mod);
    case 'installed':
      return match !== null;
    case 'missing':
      return match === null;
    case 'updates':
      return read.onlineState(mod).label === UPDATE_AVAILABLE;
    case 'disabled':
      return match !== null && !match.enabled;
    case 'vortex':
    case 'native':
    case 'manual':
      return match?.installSource === state;
    case 'tracked':
      return read.isTracked(mod.mod_id);
    case 'endorsements':
      return read.needsEndorsement(match);
    case 'conflicts':
      return read.inConflict(match);
  }
}

export function installedPasses(entry: InstalledMod, filters: Filters, read: NexusReadings): boolean {
  const search = filters.search.trim().toLowerCase();
  if (
    search &&
    !includesSearch(
      [entry.name, entry.author, entry.version, entry.vortexPackage, entry.expectedLocation, entry.loaderType, loaderWords(entry.loaderType), installSourceLabel(entry)],
      search,
    )
  ) {
    return false;
  }
  if (!installedInstallState(entry, filters.install, read)) return false;
  if (filters.type !== 'all' && !entryHasType(entry, filters.type)) return false;
  return true;
}

function installedInstallState(entry: InstalledMod, state: InstallFilter, read: NexusReadings): boolean {
  switch (state) {
    case 'all':
    case 'installed':
      return true;
    case 'missing':
      return false;
    case 'attention':
      return read.installedNeedsAttention(entry);
    case 'updates':
      return read.installedState(entry).label === UPDATE_AVAILABLE;
    case 'disabled':
      return !entry.enabled;
    case 'vortex':
    case 'native':
    case 'manual':
      return entry.installSource === state;
    case 'tracked':
      return read.isTracked(nexusIdOf(entry.nexusModId));
    case 'endorsements':
      return read.needsEndorsement(entry);
    case 'conflicts':
      return read.inConflict(entry);
  }
}

/** Category names offered: the site's list (one per name), then names only rows carry, alphabetically. */
export function categoryNames(categories: readonly NexusCategory[], rows: readonly NexusMod[]): string[] {
  const names: string[] = [];
  const seen = new Set<string>();
  const add = (name: string | undefined, into: string[]) => {
    const key = categoryKey(name);
    if (!key || seen.has(key)) return;
    seen.add(key);
    into.push(name!.trim());
  };
  for (const category of categories) add(category.name, names);
  const extra: string[] = [];
  for (const row of rows) add(row.category_name, extra);
  return [...names, ...extra.sort(compareText)];
}

export interface FilterOption<T extends string = string> {
  value: T;
  label: string;
  count: number;
}

/** Every select's options with "<label> (<count>)" counts, each counted with the other filters applied. */
export function filterOptions(filters: Filters, read: NexusReadings, categories: readonly NexusCategory[]) {
  const online = filters.mode === 'online';
  const rows = read.data.rows;
  const inventory = read.data.inventory;
  const count = (patch: Partial<Filters>) => {
    const given = { ...filters, ...patch };
    return online
      ? rows.filter((mod) => onlinePasses(mod, given, read)).length
      : inventory.filter((entry) => installedPasses(entry, given, read)).length;
  };
  const categoryCount = (category: string) => rows.filter((mod) => onlinePasses(mod, { ...filters, category }, read)).length;
  const category: FilterOption[] = [
    { value: 'all', label: online ? 'All categories' : 'All categories (online)', count: categoryCount('all') },
    ...categoryNames(categories, rows).map((name) => ({ value: name, label: name, count: categoryCount(name) })),
  ];
  const install: FilterOption<InstallFilter>[] = INSTALL_FILTERS.map((value) => ({
    value,
    label: INSTALL_FILTER_LABELS[value],
    count: count({ install: value }),
  }));
  const type: FilterOption<TypeFilter>[] = TYPE_FILTERS.map((value) => ({
    value,
    label: TYPE_FILTER_LABELS[value],
    count: count({ type: value }),
  }));
  return { category, install, type };
}

export const optionText = (option: FilterOption) => `${option.label} (${option.count})`;

// ---- Sorting ----

const collator = new Intl.Collator(undefined, { sensitivity: 'base', numeric: true });
/** Text order without case or accents, digit runs as numbers. */
export function compareText(a: string | null | undefined, b: string | null | undefined): number {
  return collator.compare(a ?? '', b ?? '');
}

const num = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

/** A mod's update time in seconds: its timestamp, else its date text, else 0. */
export function updatedAt(mod: NexusMod): number {
  if (typeof mod.updated_timestamp === 'number' && Number.isFinite(mod.updated_timestamp)) return mod.updated_timestamp;
  const parsed = typeof mod.updated_time === 'string' ? Date.parse(mod.updated_time) : NaN;
  return Number.isFinite(parsed) ? Math.floor(parsed / 1000) : 0;
}

function onlineRank(mod: NexusMod, read: NexusReadings): number {
  const match = read.matchOf(mod);
  if (match && read.inConflict(match)) return 0;
  if (read.onlineState(mod).label === UPDATE_AVAILABLE) return 1;
  if (match && !match.enabled) return 2;
  if (!match && read.isTracked(mod.mod_id)) return 3;
  return match ? 4 : 5;
}

export function sortOnline(mods: readonly NexusMod[], sort: OnlineSort, read: NexusReadings): NexusMod[] {
  const order = (a: NexusMod, b: NexusMod): number => {
    switch (sort) {
      case 'updated':
        return updatedAt(b) - updatedAt(a);
      case 'downloads':
        return num(b.mod_downloads) - num(a.mod_downloads);
      case 'endorsements':
        return num(b.endorsement_count) - num(a.endorsement_count);
      case 'version':
        return compareText(a.version, b.version);
      case 'attention':
        return onlineRank(a, read) - onlineRank(b, read) || updatedAt(b) - updatedAt(a);
      default:
        return 0;
    }
  };
  return [...mods].sort((a, b) => order(a, b) || compareText(a.name, b.name));
}

function installedRank(entry: InstalledMod, read: NexusReadings): number {
  if (read.inConflict(entry)) return 0;
  if (read.installedState(entry).label === UPDATE_AVAILABLE) return 1;
  return entry.enabled ? 3 : 2;
}

export function sortInstalled(entries: readonly InstalledMod[], sort: InstalledSort, read: NexusReadings): InstalledMod[] {
  const order = (a: InstalledMod, b: InstalledMod): number => {
    switch (sort) {
      case 'source':
        return compareText(installSourceLabel(a), installSourceLabel(b));
      case 'location':
        return compareText(a.expectedLocation, b.expectedLocation);
      case 'state':
        return Number(b.enabled) - Number(a.enabled);
      case 'version':
        return compareText(a.version, b.version);
      case 'attention':
        return installedRank(a, read) - installedRank(b, read);
      default:
        return 0;
    }
  };
  return [...entries].sort((a, b) => order(a, b) || compareText(a.name, b.name));
}

// ---- Texts of the view ----

export function isFiltered(filters: Filters): boolean {
  return filters.search.trim() !== '' || filters.category !== 'all' || filters.install !== 'all' || filters.type !== 'all';
}

/** A chip's search text: longer than 36 characters it shows its first 33 and "...". */
export function chipSearch(text: string): string {
  return text.length > 36 ? `${text.slice(0, 33)}...` : text;
}

export function filterChips(filters: Filters, feed: NexusFeedView, sort: OnlineSort | InstalledSort): string[] {
  const online = filters.mode === 'online';
  const chips = [online ? 'Mode: Online Nexus' : 'Mode: Installed inventory'];
  if (online) chips.push(`Feed: ${feedLabel(feed)}`);
  const search = filters.search.trim();
  if (search) chips.push(`Search: ${chipSearch(search)}`);
  if (online && filters.category !== 'all') chips.push(`Category: ${filters.category}`);
  if (filters.install !== 'all') chips.push(`Install: ${INSTALL_FILTER_LABELS[filters.install]}`);
  if (filters.type !== 'all') chips.push(`Type: ${TYPE_FILTER_LABELS[filters.type]}`);
  chips.push(`Sort: ${sort}`);
  return chips;
}

export interface SummaryInput {
  filters: Filters;
  feed: NexusFeedView;
  visible: number;
  loadedRows: number;
  inventorySize: number;
  attention: number;
  error: string;
  loading: boolean;
  combinedView: boolean;
  sources: { vortex: number; native: number; manual: number };
  trackedLoaded: boolean;
  trackedCount: number;
}

export function panelSummary(input: SummaryInput): SourceSummary {
  const { filters } = input;
  const online = filters.mode === 'online';
  const sourceFilter = filters.install !== 'all' || filters.type !== 'all';
  const categoryFilter = online && filters.category !== 'all';
  let note: string;
  if (online && input.error) note = input.loadedRows > 0 ? 'Showing retained results' : 'Catalog unavailable';
  else if (online && input.loading) note = 'Loading catalog';
  else if (input.attention > 0) note = `${input.attention} need attention`;
  else if (sourceFilter) note = 'Source filters active';
  else if (categoryFilter) note = 'Category filter active';
  else if (filters.search.trim()) note = input.combinedView ? 'Shared search' : 'Search active';
  else if (!online) note = `${input.sources.vortex} Vortex / ${input.sources.native} native / ${input.sources.manual} manual`;
  else if (input.trackedLoaded && input.trackedCount > 0) note = `${input.trackedCount} tracked`;
  else note = 'Known Nexus catalog';
  return {
    visible: input.visible,
    total: online ? input.loadedRows : input.inventorySize,
    mode: online ? feedLabel(input.feed) : 'Installed',
    note,
    activeFilters: categoryFilter || sourceFilter,
    attention: input.attention,
  };
}

/** Hour and two-digit minute in the user's locale. */
export function clockTime(ms: number): string {
  return new Date(ms).toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
}

export interface NoteInput {
  online: boolean;
  snapshotRows: number;
  refreshedRows: number;
  fallback: boolean;
  loadedAt: number | null;
  snapshotAt: number | null;
  shown: number;
  known: number;
  attention: number;
  trackedLoaded: boolean;
  trackedCount: number;
  conflictEntries: number;
}

export function catalogNote(input: NoteInput): string {
  const parts = ['Official metadata cached for 10 minutes. Account snapshots expire after 24 hours; use Refresh to sync.'];
  if (input.snapshotRows > 0) parts.push(`${input.snapshotRows} saved for this account.`);
  if (input.refreshedRows > 0) parts.push(`${input.refreshedRows} refreshed from Nexus.`);
  if (input.fallback) parts.push('Using local catalog fallback.');
  if (input.loadedAt !== null) parts.push(`Loaded ${clockTime(input.loadedAt)}`);
  else if (input.snapshotAt !== null) parts.push(`Remembered ${clockTime(input.snapshotAt)}.`);
  parts.push(input.online ? `${input.shown} shown from ${input.known} known.` : `${input.shown} shown from ${input.known} installed.`);
  if (input.attention > 0) parts.push(`${input.attention} need attention.`);
  if (input.trackedLoaded) parts.push(`${input.trackedCount} tracked.`);
  if (input.conflictEntries > 0) parts.push(`${input.conflictEntries} in conflicts.`);
  return parts.join(' ');
}

export interface EmptyInput {
  online: boolean;
  feed: NexusFeedView;
  error: string;
  loadedRows: number;
  filtersActive: boolean;
}

/** The empty state's title and text when nothing is shown, given what is loaded. */
export function emptyState(input: EmptyInput): { title: string; text: string } {
  const label = feedLabel(input.feed);
  if (input.online && input.error && input.loadedRows === 0) {
    return { title: 'Nexus catalog unavailable', text: `The ${label} feed could not be loaded. Retry above or choose another feed.` };
  }
  if (input.filtersActive && input.loadedRows > 0) {
    const rows = `${input.loadedRows} ${input.online ? 'catalog' : 'installed'} ${input.loadedRows === 1 ? 'row is' : 'rows are'}`;
    return {
      title: input.online ? 'No Nexus mods match these filters' : 'No installed mods match these filters',
      text: `${rows} loaded, but the active filters hide every result. Clear filters or adjust the chips below.`,
    };
  }
  if (input.online) {
    return {
      title: 'No Nexus catalog rows loaded',
      text:
        input.feed === 'all'
          ? 'The official Nexus catalog sync and local cache do not have visible Sons Of The Forest rows yet. Refresh the catalog after connecting Nexus, or choose a narrower feed.'
          : `The ${label} feed for Online Nexus did not return visible rows yet. Refresh the catalog or choose another feed.`,
    };
  }
  return {
    title: 'No installed mods detected',
    text: 'Refresh inventory after installing with Vortex, the native store, or a manual local package.',
  };
}

// ---- Cards ----

/** A card's images: its own, those of its stored details and the extra ones found later. */
export function cardImages(mod: NexusMod, detail: NexusMod | undefined, extra: readonly string[] = []): string[] {
  return uniqueImages([
    ...(mod.image_urls ?? []),
    mod.picture_url,
    ...(detail?.image_urls ?? []),
    detail?.picture_url,
    ...extra,
  ]);
}

/** Every image of a merged details record, those in its description included. */
export function detailImages(detail: NexusMod): string[] {
  const description = typeof detail.description === 'string' ? detail.description : '';
  return uniqueImages([...(detail.image_urls ?? []), detail.picture_url, ...nexusTextImages(description)]);
}

const CATEGORY_SOURCES: Record<string, { badge: string; title: (name: string) => string }> = {
  local: { badge: 'taxonomy', title: (name) => `${name} category from the local Sons Of The Forest taxonomy cache.` },
  inferred: { badge: 'inferred', title: (name) => `${name} category inferred from API-provided mod text because the feed omitted category data.` },
};

/** The category badge ("taxonomy", "inferred" or none) and the title explaining where it came from. */
export function categoryOrigin(mod: NexusMod): { badge: string; title: string } {
  const name = mod.category_name || 'Nexus';
  const source = CATEGORY_SOURCES[mod.category_source ?? ''];
  return source ? { badge: source.badge, title: source.title(name) } : { badge: '', title: `${name} category from Nexus game metadata.` };
}

export function bylineAuthor(mod: NexusMod): string {
  return mod.author || mod.uploaded_by || 'Unknown author';
}

/** The card's Vortex button label for a mod, given its local match and update state. */
export function vortexButtonLabel(match: InstalledMod | null, state: UpdateState): string {
  if (!match) return 'Install with Vortex';
  if (match.installSource !== 'vortex') return 'Get Vortex File';
  return state.label === UPDATE_AVAILABLE ? 'Update in Vortex' : 'Reinstall in Vortex';
}

/** The record the drawer opens for an installed entry that no catalog row carries. */
export function substituteRecord(entry: InstalledMod, modId: number): NexusMod {
  return {
    mod_id: modId,
    name: entry.name,
    version: entry.version,
    author: entry.author,
    category_name: 'Installed',
    loader_type: loaderLabel(entry.loaderType),
    summary: `${installSourceLabel(entry)} package detected in ${entry.expectedLocation}.`,
    image_urls: [],
  };
}

// ---- Layout ----

export interface LayoutInput {
  panelWidth: number;
  panelHeight: number;
  panelBottom: number;
  catalogTop: number;
  guard: number;
  /** Heights of the catalog's other visible children, their count and the gap between them. */
  othersHeight: number;
  othersCount: number;
  gap: number;
}

export interface LayoutSizes {
  catalogHeight: number;
  listHeight: number;
  cardMinHeight: number;
  thumbWidth: number;
  tight: boolean;
  veryTight: boolean;
}

export function nexusLayout(input: LayoutInput): LayoutSizes {
  const catalogHeight = clamp(input.panelBottom - input.catalogTop - input.guard, 320, Math.max(320, input.panelHeight - input.guard));
  const listHeight = clamp(catalogHeight - (input.othersHeight + input.othersCount * input.gap), 260, catalogHeight);
  const tight = input.panelHeight < 920 || listHeight < 430;
  const veryTight = input.panelHeight < 760 || listHeight < 340;
  const divisor = listHeight >= 620 ? 3.9 : tight ? 2.7 : 3.2;
  return {
    catalogHeight: Math.round(catalogHeight),
    listHeight: Math.round(listHeight),
    cardMinHeight: Math.round(clamp(listHeight / divisor, tight ? 112 : 126, tight ? 156 : 190)),
    thumbWidth: Math.round(clamp(input.panelWidth * (tight ? 0.11 : 0.16), tight ? 96 : 126, tight ? 164 : 230)),
    tight,
    veryTight,
  };
}

/** The bottom guard: the panel's own property, else the page's safe area, else 42 pixels. */
export function bottomGuard(panelValue: string, documentValue: string): number {
  for (const value of [panelValue, documentValue]) {
    const number = Number.parseFloat(value);
    if (Number.isFinite(number)) return number;
  }
  return 42;
}
