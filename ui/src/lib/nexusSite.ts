// The page's side of the mod site: every native mod-site command wrapped, each answer kept for
// ten minutes with one shared request per key, and answers that belong to an earlier sign-in
// refused. A sign-in, a sign-out and "nexus-signed-out" start a new generation.
import { invoke, listen, type Unlisten } from './shell';
import { outsideHosts } from './outsideHosts';

export const NEXUS_CACHE_MS = 600_000;

export const CREDENTIALS_CHANGING = 'Nexus credentials are changing. Please try again once the change finishes.';
export const NOT_CURRENT = 'The Nexus request is no longer current. Please try again.';

export type RateLimit = Record<string, string | null>;

export interface NexusUser {
  user_id?: number;
  name?: string;
  [key: string]: unknown;
}

export interface NexusSession {
  is_connected: boolean;
  user?: NexusUser | null;
  rate_limit?: RateLimit | null;
  error?: string | null;
}

export interface SignInStart {
  attempt: number;
  url: string;
  opened: boolean;
}

export interface NexusCategory {
  category_id?: number;
  parent_category_id?: number;
  name: string;
  source: string;
}

export interface NexusEndorsement {
  mod_id: number;
  game_domain_name?: string;
  status?: string;
  endorsed_at?: string | number;
}

export interface NexusTrackedMod {
  mod_id: number;
  name?: string;
  game_domain_name?: string;
}

interface CacheEntry<T> {
  value: T;
  cachedAt: number;
}

interface Running<T> {
  promise: Promise<T>;
}

class NexusCache<T> {
  entries = new Map<string, CacheEntry<T>>();
  running = new Map<string, Running<T>>();

  clear(): void {
    this.entries.clear();
    this.running.clear();
  }
}

let generation = 0;
let credentialsChanging = false;
const caches: NexusCache<unknown>[] = [];

function newCache<T>(): NexusCache<T> {
  const cache = new NexusCache<T>();
  caches.push(cache as NexusCache<unknown>);
  return cache;
}

const sessionCache = newCache<NexusSession>();
const categoryCache = newCache<NexusCategory[]>();
const endorsementCache = newCache<{ endorsements: NexusEndorsement[]; rate_limit?: RateLimit }>();
const trackedCache = newCache<{ tracked_mods: NexusTrackedMod[]; rate_limit?: RateLimit }>();

/** Empties every cache and forgets every running request; their answers are refused. */
export function resetNexusCaches(): void {
  generation++;
  for (const cache of caches) cache.clear();
}

function checkNotChanging(): number {
  if (credentialsChanging) throw new Error(CREDENTIALS_CHANGING);
  return generation;
}

function checkCurrent(started: number): void {
  if (started !== generation) throw new Error(NOT_CURRENT);
}

/** The cached answer, the running request of the key, or a new request registered for it. */
async function cached<T>(cache: NexusCache<T>, key: string, force: boolean, request: () => Promise<T>): Promise<T> {
  const started = checkNotChanging();
  const entry = cache.entries.get(key);
  if (entry && !force && Date.now() - entry.cachedAt < NEXUS_CACHE_MS) return entry.value;
  const current = cache.running.get(key);
  if (current) return current.promise;
  const running: Running<T> = { promise: undefined as unknown as Promise<T> };
  const stillOurs = () => {
    checkCurrent(started);
    if (cache.running.get(key) !== running) throw new Error(NOT_CURRENT);
  };
  running.promise = (async () => {
    try {
      const value = await request();
      stillOurs();
      cache.entries.set(key, { value, cachedAt: Date.now() });
      stillOurs();
      return value;
    } finally {
      if (cache.running.get(key) === running) cache.running.delete(key);
    }
  })();
  cache.running.set(key, running);
  const value = await running.promise;
  checkCurrent(started);
  return value;
}

/** An un-cached command, whose answer is refused when the generation changed meanwhile. */
async function current<T>(request: () => Promise<T>): Promise<T> {
  const started = checkNotChanging();
  const value = await request();
  checkCurrent(started);
  return value;
}

export function getNexusSession({ force = false } = {}): Promise<NexusSession> {
  return cached(sessionCache, 'session', force, () => invoke<NexusSession>('nexus_get_session'));
}

export function beginNexusSignIn(): Promise<SignInStart> {
  return invoke<SignInStart>('nexus_begin_sign_in');
}

export async function finishNexusSignIn(pasted: string): Promise<void> {
  await invoke('nexus_finish_sign_in', { pasted });
}

/** Runs a sign-in or sign-out change with every cache reset before and after it. */
async function credentialChange<T>(change: () => Promise<T>): Promise<T> {
  checkNotChanging();
  resetNexusCaches();
  const started = generation;
  credentialsChanging = true;
  try {
    const value = await change();
    checkCurrent(started);
    return value;
  } finally {
    credentialsChanging = false;
    resetNexusCaches();
  }
}

/** Reads the session after "nexus-sign-in" reported success; the answer starts the new cache. */
export async function confirmNexusSignIn(): Promise<NexusSession> {
  const session = await credentialChange(() => invoke<NexusSession>('nexus_get_session'));
  sessionCache.entries.set('session', { value: session, cachedAt: Date.now() });
  return session;
}

export async function signOutOfNexus(): Promise<void> {
  await credentialChange(() => invoke('nexus_sign_out'));
}

// ---------------------------------------------------------------------------------------------
// Categories

/** Used when the site gives none, and merged into every category list. */
export const LOCAL_TAXONOMY: readonly NexusCategory[] = [
  { category_id: 4, name: 'Gameplay', source: 'local' },
  { category_id: 2, name: 'Miscellaneous', source: 'local' },
  { category_id: 3, name: 'Visuals', source: 'local' },
];

const ALIASES: Record<string, string> = {};
for (const [name, aliases] of [
  ['Gameplay', 'game play|game mechanics|gameplay|mechanics|qol|quality of life|balance|survival|building|combat'],
  ['Visuals', 'graphic|graphics|lighting|model|models|reshade|shader|shaders|texture|textures|visual|visuals'],
  ['Miscellaneous', 'misc|miscellaneous|save|saves|tool|tools|translation|translations|utilities|utility'],
] as const) {
  for (const alias of aliases.split('|')) ALIASES[alias] = name;
}

function aliasForm(name: string): string {
  return name.trim().replace(/[_-]+/g, ' ').replace(/\s+/g, ' ').toLowerCase();
}

/** A category name as the panel shows it: the taxonomy name for a known alias. */
export function canonicalCategoryName(name: string): string {
  return ALIASES[aliasForm(name)] ?? name.trim();
}

export function nexusCategoryKey(name: string): string {
  return canonicalCategoryName(name).toLowerCase();
}

/** A category naming the game itself, which is never a category. */
export function namesTheGame(name: string): boolean {
  const form = aliasForm(name);
  return form.replace(/\s+/g, '') === 'sonsoftheforest';
}

function isCategory(entry: NexusCategory): boolean {
  return Boolean(entry.name?.trim()) && !namesTheGame(entry.name) && entry.category_id !== 0;
}

const SOURCE_RANK: Record<string, number> = { api: 0, local: 1 };

function better(a: NexusCategory, b: NexusCategory): NexusCategory {
  const winner = (SOURCE_RANK[b.source] ?? 2) < (SOURCE_RANK[a.source] ?? 2) ? b : a;
  const other = winner === a ? b : a;
  return {
    ...winner,
    category_id: winner.category_id ?? other.category_id,
    parent_category_id: winner.parent_category_id ?? other.parent_category_id,
  };
}

function mergeBy(entries: NexusCategory[], keyOf: (entry: NexusCategory) => string): NexusCategory[] {
  const merged = new Map<string, NexusCategory>();
  for (const entry of entries) {
    const key = keyOf(entry);
    const previous = merged.get(key);
    merged.set(key, previous ? better(previous, entry) : entry);
  }
  return [...merged.values()];
}

/** One entry per category: by id or name first, then by comparison key; taxonomy order first. */
export function mergeNexusCategories(entries: NexusCategory[]): NexusCategory[] {
  const byIdentity = mergeBy(entries.filter(isCategory), (e) => (e.category_id !== undefined ? `id:${e.category_id}` : `name:${nexusCategoryKey(e.name)}`));
  const merged = mergeBy(byIdentity, (e) => nexusCategoryKey(e.name));
  const taxonomyIndex = (e: NexusCategory) => {
    const index = LOCAL_TAXONOMY.findIndex((t) => t.name === e.name);
    return index < 0 ? LOCAL_TAXONOMY.length : index;
  };
  return merged.sort(
    (a, b) =>
      taxonomyIndex(a) - taxonomyIndex(b) ||
      (a.category_id ?? Number.POSITIVE_INFINITY) - (b.category_id ?? Number.POSITIVE_INFINITY) ||
      a.name.localeCompare(b.name),
  );
}

function numberOf(value: unknown): number | undefined {
  if (typeof value === 'number' && Number.isFinite(value)) return value;
  if (typeof value === 'string' && value.trim() !== '' && Number.isFinite(Number(value))) return Number(value);
  return undefined;
}

function textOf(value: unknown): string | undefined {
  return typeof value === 'string' && value.trim() ? value.trim() : undefined;
}

function first<T>(read: (value: unknown) => T | undefined, ...values: unknown[]): T | undefined {
  for (const value of values) {
    const result = read(value);
    if (result !== undefined) return result;
  }
  return undefined;
}

function readCategory(raw: unknown): NexusCategory | null {
  if (typeof raw === 'string') return raw.trim() ? { name: raw, source: 'api' } : null;
  if (!raw || typeof raw !== 'object') return null;
  const entry = raw as Record<string, unknown>;
  const name = first(textOf, entry.name, entry.category_name, entry.title);
  if (!name) return null;
  const category: NexusCategory = { name: canonicalCategoryName(name), source: 'api' };
  const id = first(numberOf, entry.category_id, entry.id, entry.game_category_id);
  const parent = first(numberOf, entry.parent_category_id, entry.parent_id, entry.parent);
  if (id !== undefined) category.category_id = id;
  if (parent !== undefined) category.parent_category_id = parent;
  return category;
}

/** The category entries of the game answer, in any of the shapes the site sends. */
export function categoriesOfGameInfo(answer: unknown): NexusCategory[] {
  const game = (answer as { game?: unknown } | null)?.game;
  let list: unknown = null;
  if (game && typeof game === 'object') {
    const value = game as Record<string, unknown>;
    const data = value.data as Record<string, unknown> | undefined;
    if (Array.isArray(value.categories)) list = value.categories;
    else if (data && Array.isArray(data.categories)) list = data.categories;
    else if (data && data.categories && typeof data.categories === 'object') list = Object.values(data.categories);
  }
  if (list === null && Array.isArray(game)) list = game;
  const entries = Array.isArray(list) ? list.map(readCategory).filter((c): c is NexusCategory => c !== null) : [];
  return mergeNexusCategories([...entries, ...LOCAL_TAXONOMY]);
}

/** The site's categories with the local taxonomy merged in; a failure gives the taxonomy alone. */
export function fetchNexusCategories({ force = false } = {}): Promise<NexusCategory[]> {
  return cached(categoryCache, 'categories', force, async () => {
    try {
      return categoriesOfGameInfo(await invoke('nexus_fetch_sotf_game_info'));
    } catch (error) {
      console.warn('Nexus categories are unavailable; using the local taxonomy', error);
      return mergeNexusCategories([...LOCAL_TAXONOMY]);
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Account lists, tracking and endorsing

function listOf(answer: unknown, key: string): unknown[] {
  if (Array.isArray(answer)) return answer;
  const value = answer as Record<string, unknown> | null;
  if (value && Array.isArray(value.data)) return value.data;
  if (value && Array.isArray(value[key])) return value[key] as unknown[];
  return [];
}

function accountEntry(raw: unknown): { mod_id: number; game_domain_name?: string; entry: Record<string, unknown> } | null {
  if (!raw || typeof raw !== 'object') return null;
  const entry = raw as Record<string, unknown>;
  const mod = (entry.mod ?? {}) as Record<string, unknown>;
  const game = (entry.game ?? {}) as Record<string, unknown>;
  const modId = first(numberOf, entry.mod_id, entry.id, mod.mod_id, mod.id);
  if (modId === undefined || modId <= 0) return null;
  return { mod_id: modId, game_domain_name: first(textOf, entry.game_domain_name, entry.domain_name, game.domain_name), entry };
}

export function fetchNexusEndorsements({ force = false } = {}) {
  return cached(endorsementCache, 'endorsements', force, async () => {
    const answer = await invoke<Record<string, unknown>>('nexus_fetch_user_endorsements');
    const endorsements = listOf(answer, 'endorsements').flatMap((raw): NexusEndorsement[] => {
      const read = accountEntry(raw);
      if (!read) return [];
      return [{
        mod_id: read.mod_id,
        game_domain_name: read.game_domain_name,
        status: first(textOf, read.entry.status, read.entry.endorsement_status),
        endorsed_at: first((v) => (typeof v === 'string' || typeof v === 'number' ? v : undefined), read.entry.endorsed_at, read.entry.date, read.entry.created_at),
      }];
    });
    return { endorsements, rate_limit: answer?.rate_limit as RateLimit | undefined };
  });
}

export function fetchNexusTrackedMods({ force = false } = {}) {
  return cached(trackedCache, 'tracked', force, async () => {
    const answer = await invoke<Record<string, unknown>>('nexus_fetch_user_tracked_mods');
    const tracked_mods = listOf(answer, 'tracked_mods').flatMap((raw): NexusTrackedMod[] => {
      const read = accountEntry(raw);
      if (!read) return [];
      const mod = (read.entry.mod ?? {}) as Record<string, unknown>;
      return [{ mod_id: read.mod_id, game_domain_name: read.game_domain_name, name: first(textOf, read.entry.name, read.entry.mod_name, mod.name) }];
    });
    return { tracked_mods, rate_limit: answer?.rate_limit as RateLimit | undefined };
  });
}

export async function endorseNexusMod(modId: number, version?: string | null): Promise<unknown> {
  const trimmed = version?.trim();
  const answer = await current(() => invoke('nexus_endorse_sotf_mod', trimmed ? { modId, version: trimmed } : { modId }));
  endorsementCache.clear();
  return answer;
}

export async function trackNexusMod(modId: number): Promise<unknown> {
  const answer = await current(() => invoke('nexus_track_sotf_mod', { modId }));
  trackedCache.clear();
  return answer;
}

export async function untrackNexusMod(modId: number): Promise<unknown> {
  const answer = await current(() => invoke('nexus_untrack_sotf_mod', { modId }));
  trackedCache.clear();
  return answer;
}

// ---------------------------------------------------------------------------------------------
// Links and events

const SITE = `https://${outsideHosts.mod_site_web}`;

export const nexusGamePageUrl = `${SITE}/games/sonsoftheforest`;

export function nexusModPageUrl(mod: { mod_id: number }): string {
  return `${SITE}/sonsoftheforest/mods/${mod.mod_id}`;
}

export function nexusFilesPageUrl(mod: { mod_id: number }): string {
  return `${nexusModPageUrl(mod)}?tab=files`;
}

export function nxmFileLink(mod: { mod_id: number }, file: { file_id: number }): string {
  return `nxm://sonsoftheforest/mods/${mod.mod_id}/files/${file.file_id}`;
}

export interface RecommendableFile {
  category_name?: string;
  is_primary?: boolean;
  uploaded_timestamp?: number;
}

/** The primary current file, else the main one, else the newest; only old files: the first. */
export function recommendedNexusFile<F extends RecommendableFile>(files: F[]): F | null {
  const live = files.filter((f) => !/^(?:old_version|archived|removed)$/i.test(f.category_name ?? ''));
  if (!live.length) return files[0] ?? null;
  return (
    live.find((f) => f.is_primary) ??
    live.find((f) => (f.category_name ?? '').toLowerCase() === 'main') ??
    live.reduce((newest, f) => ((f.uploaded_timestamp ?? 0) > (newest.uploaded_timestamp ?? 0) ? f : newest))
  );
}

export function onNexusSignIn(handler: (payload: { error: string | null; attempt: number }) => void): Promise<Unlisten> {
  return listen<{ error: string | null; attempt: number }>('nexus-sign-in', (event) => handler(event.payload));
}

export function onNexusSignInReceived(handler: (payload: { attempt: number }) => void): Promise<Unlisten> {
  return listen<{ attempt: number }>('nexus-sign-in-received', (event) => handler(event.payload));
}

export function onNexusSignInStale(handler: () => void): Promise<Unlisten> {
  return listen('nexus-sign-in-stale', () => handler());
}

/** The site ended the sign-in: every cache goes first, then the handler runs. */
export function onNexusSignedOut(handler: () => void): Promise<Unlisten> {
  return listen('nexus-signed-out', () => {
    resetNexusCaches();
    handler();
  });
}
