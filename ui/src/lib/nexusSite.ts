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
// Mods, files and changelogs

const NAMED_ENTITIES: Record<string, string> = {
  amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", rsquo: "'", lsquo: "'", nbsp: ' ', ensp: ' ', emsp: ' ',
  ndash: '-', mdash: '--', hellip: '...', copy: '(c)', reg: '(r)', trade: '(tm)',
};

function decodeOnce(text: string): string {
  return text.replace(/&(?:#(\d{1,8})|#[xX]([0-9a-fA-F]{1,8})|([a-z]+));/g, (whole, dec, hex, name) => {
    if (name) return NAMED_ENTITIES[name] ?? whole;
    const code = dec !== undefined ? Number.parseInt(dec, 10) : Number.parseInt(hex, 16);
    if (code < 1 || code > 0x10ffff) return whole;
    return code < 32 && code !== 9 && code !== 10 && code !== 13 ? ' ' : String.fromCodePoint(code);
  });
}

/** Up to two passes, so doubly encoded site text reads right. */
export function decodeRecordEntities(text: string): string {
  const once = decodeOnce(text);
  return once === text ? once : decodeOnce(once);
}

function htmlToPlain(text: string): string {
  return decodeRecordEntities(text).replace(/<[^>]*>/g, ' ').replace(/\s+/g, ' ').trim();
}

function summaryText(value: unknown): string | undefined {
  const text = textOf(value);
  if (!text) return undefined;
  const plain = htmlToPlain(text)
    .replace(/(\p{L})\\(?=\p{L})/gu, '$1 / ')
    .replace(/\s*\/\s*/g, ' / ')
    .replace(/\s+/g, ' ')
    .trim();
  return plain || undefined;
}

/** An image address the page may load, or null. */
export function safeNexusImage(value: unknown): string | null {
  if (typeof value !== 'string') return null;
  let text = decodeRecordEntities(value).trim();
  if (text.startsWith('//')) text = `https:${text}`;
  else if (/^www\./i.test(text)) text = `https://${text}`;
  try {
    const url = new URL(text);
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
  } catch {
    return null;
  }
}

const MAX_IMAGES = 12;
const PICTURE_FIELDS = ['picture_url', 'pictureUrl', 'picture', 'thumbnail_url', 'thumbnailUrl', 'thumbnailLargeUrl', 'screenshot_url', 'image_url'];
const IMAGE_LISTS = ['images', 'image_urls', 'screenshots', 'screenshot_urls', 'pictures', 'media', 'gallery', 'mod_media'];
const IMAGE_KEYS = ['url', 'uri', 'image_url', 'imageUrl', 'picture_url', 'pictureUrl', 'thumbnail_url', 'thumbnailUrl', 'screenshot_url', 'screenshotUrl', 'full', 'original', 'large', 'medium', 'small', 'src'];
const IMAGE_NESTS = ['image', 'thumbnail', 'picture', 'screenshot'];

function collectImages(value: unknown, into: unknown[], depth = 0): void {
  if (depth > 4 || value === null || value === undefined) return;
  if (typeof value === 'string') into.push(value);
  else if (Array.isArray(value)) for (const entry of value) collectImages(entry, into, depth + 1);
  else if (typeof value === 'object') {
    const entry = value as Record<string, unknown>;
    for (const key of IMAGE_KEYS) if (typeof entry[key] === 'string') into.push(entry[key]);
    for (const key of IMAGE_NESTS) collectImages(entry[key], into, depth + 1);
  }
}

/** Safe, repeat-free image addresses, at most 12. */
export function uniqueImages(values: unknown[]): string[] {
  const found = new Set<string>();
  for (const value of values) {
    const image = safeNexusImage(value);
    if (image) found.add(image);
    if (found.size >= MAX_IMAGES) break;
  }
  return [...found];
}

function timestamp(value: unknown): number | undefined {
  const n = numberOf(value);
  if (n !== undefined) return n;
  const text = textOf(value);
  if (!text) return undefined;
  const parsed = Date.parse(text);
  return Number.isFinite(parsed) ? Math.floor(parsed / 1000) : undefined;
}

export interface NexusMod {
  mod_id: number;
  name: string;
  summary?: string;
  version?: string;
  author?: string;
  uploaded_by?: string;
  picture_url?: string;
  image_urls: string[];
  category_id?: number;
  category_name?: string;
  category_source?: string;
  endorsement_count?: number;
  mod_downloads?: number;
  mod_unique_downloads?: number;
  created_timestamp?: number;
  updated_timestamp?: number;
  created_time?: string;
  updated_time?: string;
  loader_type: string;
  [key: string]: unknown;
}

const INFERRED: [string, RegExp][] = [
  ['Visuals', /texture|graphic|visual|lighting|shader|hud|\bui\b|radio|music|sound|audio/],
  ['Miscellaneous', /translation|language|chinese|japanese|korean|spanish|french|german|russian|save|backup|autosave|preset/],
  ['Gameplay', /admin|cheat|trainer|debug|console|command|menu|performance|fps|logging|crash|fix|patch|build|cave|survival|item|weapon|enemy|npc|golf|vehicle|gameplay/],
];

function modText(raw: Record<string, unknown>): string {
  return [raw.name, raw.mod_name, raw.title, raw.summary, raw.description, raw.short_description]
    .filter((v) => typeof v === 'string')
    .join(' ')
    .toLowerCase();
}

/** The category of a raw mod record, given the merged category list. */
export function nexusModCategory(raw: Record<string, unknown>, categories: NexusCategory[]): NexusCategory {
  const category = raw.category && typeof raw.category === 'object' ? (raw.category as Record<string, unknown>) : {};
  const modCategory = raw.modCategory && typeof raw.modCategory === 'object' ? (raw.modCategory as Record<string, unknown>) : {};
  const id = first(numberOf, raw.category_id, raw.categoryId, raw.cat, raw.category, category.category_id, category.id, modCategory.category_id, modCategory.id);
  const byId = id !== undefined ? categories.find((c) => c.category_id === id) : undefined;
  const name = first(textOf, raw.category_name, raw.categoryName, category.name, category.category_name, modCategory.name, modCategory.category_name, raw.category);
  if (name) {
    const key = nexusCategoryKey(name);
    const byName = categories.find((c) => nexusCategoryKey(c.name) === key);
    if (byName) return byName;
    const canonical = canonicalCategoryName(name);
    if (!namesTheGame(canonical)) {
      const taxonomy = LOCAL_TAXONOMY.find((t) => t.name === canonical);
      const result: NexusCategory = {
        name: taxonomy?.name ?? canonical,
        source: byId?.source ?? taxonomy?.source ?? 'api',
      };
      const categoryId = byId?.category_id ?? taxonomy?.category_id ?? id;
      const parent = byId?.parent_category_id ?? taxonomy?.parent_category_id;
      if (categoryId !== undefined) result.category_id = categoryId;
      if (parent !== undefined) result.parent_category_id = parent;
      return result;
    }
  }
  if (byId) return byId;
  const text = modText(raw);
  const inferred = INFERRED.find(([, pattern]) => pattern.test(text))?.[0] ?? 'Miscellaneous';
  const taxonomy = LOCAL_TAXONOMY.find((t) => t.name === inferred)!;
  return { category_id: taxonomy.category_id, name: inferred, source: 'inferred' };
}

/** A mod record of any of the site's shapes as the panel's `NexusMod`; every raw field stays. */
export function normalizeNexusMod(raw: unknown, categories: NexusCategory[]): NexusMod {
  const entry = raw && typeof raw === 'object' ? (raw as Record<string, unknown>) : {};
  const uploader = entry.uploader && typeof entry.uploader === 'object' ? (entry.uploader as Record<string, unknown>) : {};
  const modId = first(numberOf, entry.mod_id, entry.modId, entry.game_scoped_id, entry.gameScopedId, entry.id) ?? 0;
  const found: unknown[] = PICTURE_FIELDS.map((key) => entry[key]);
  for (const key of IMAGE_LISTS) collectImages(entry[key], found);
  const pictures = uniqueImages(PICTURE_FIELDS.map((key) => entry[key]));
  const images = uniqueImages([pictures[0], ...found]);
  const category = nexusModCategory(entry, categories);
  const text = modText(entry);
  const mod: NexusMod = {
    ...entry,
    mod_id: modId,
    name: first(textOf, entry.name, entry.mod_name, entry.title) ?? `Nexus Mod #${modId}`,
    image_urls: images,
    loader_type: /bepinex|il2cpp/.test(text) ? 'BepInEx' : /redloader|red loader/.test(text) ? 'RedLoader' : 'Unknown',
  };
  const set = (key: string, value: unknown) => {
    if (value === undefined) delete mod[key];
    else mod[key] = value;
  };
  set('summary', first(summaryText, entry.summary, entry.description, entry.short_description));
  set('version', first(textOf, entry.version, entry.latest_version));
  set('author', first(textOf, entry.author, entry.uploaded_by, uploader.name));
  set('uploaded_by', first(textOf, entry.uploaded_by, uploader.name));
  set('picture_url', pictures[0] ?? images[0]);
  set('category_id', category.category_id);
  set('category_name', category.name);
  set('category_source', category.source);
  set('endorsement_count', first(numberOf, entry.endorsement_count, entry.endorsements));
  set('mod_downloads', first(numberOf, entry.mod_downloads, entry.downloads));
  set('mod_unique_downloads', first(numberOf, entry.mod_unique_downloads, entry.unique_downloads));
  set('created_timestamp', first(timestamp, entry.created_timestamp, entry.createdAt));
  set('updated_timestamp', first(timestamp, entry.updated_timestamp, entry.updatedAt, entry.latest_file_update));
  set('created_time', textOf(entry.created_time));
  set('updated_time', textOf(entry.updated_time));
  return mod;
}

function isEmpty(value: unknown): boolean {
  return value === undefined || value === null || (typeof value === 'string' && value === '');
}

/** One record per mod: the first keeps its values and fills its empty fields from later ones. */
export function mergeNexusMods(mods: NexusMod[]): NexusMod[] {
  const byId = new Map<number, NexusMod>();
  for (const mod of mods) {
    const previous = byId.get(mod.mod_id);
    if (!previous) {
      byId.set(mod.mod_id, { ...mod });
      continue;
    }
    for (const [key, value] of Object.entries(mod)) if (isEmpty(previous[key])) previous[key] = value;
    previous.image_urls = uniqueImages([...previous.image_urls, ...mod.image_urls, previous.picture_url, mod.picture_url]);
    if (!previous.picture_url && previous.image_urls.length) previous.picture_url = previous.image_urls[0];
  }
  return [...byId.values()].sort((a, b) => (b.updated_timestamp ?? 0) - (a.updated_timestamp ?? 0) || a.name.localeCompare(b.name));
}

export type NexusFeedView = 'all' | 'trending' | 'latest_added' | 'latest_updated';

export interface NexusFeed {
  mods: NexusMod[];
  categories: NexusCategory[];
  rate_limit?: RateLimit | null;
  [key: string]: unknown;
}

const GRAPHQL_PAGE = 80;
const GRAPHQL_PAGES = 12;

function modsOf(answer: Record<string, unknown> | null): unknown[] {
  const mods = answer?.mods;
  if (Array.isArray(mods)) return mods;
  if (mods && typeof mods === 'object') {
    const inner = mods as Record<string, unknown>;
    if (Array.isArray(inner.nodes)) return inner.nodes;
    if (Array.isArray(inner.data)) return inner.data;
  }
  return [];
}

const feedCache = newCache<NexusFeed>();

/** A feed of the game's mods; "all" reads up to twelve GraphQL pages of 80. */
export function fetchNexusFeed(view: NexusFeedView, { force = false } = {}): Promise<NexusFeed> {
  return cached(feedCache, view, force, async () => {
    const categories = await fetchNexusCategories({ force });
    const read = (list: unknown[]) => list.map((raw) => normalizeNexusMod(raw, categories)).filter((mod) => mod.mod_id > 0);
    if (view !== 'all') {
      const answer = await invoke<Record<string, unknown>>('nexus_fetch_sotf_mods', { view });
      return { ...answer, mods: mergeNexusMods(read(modsOf(answer))), categories };
    }
    const mods: NexusMod[] = [];
    let total = Number.POSITIVE_INFINITY;
    let rateLimit: RateLimit | null | undefined;
    for (let page = 0; page < GRAPHQL_PAGES; page++) {
      const offset = page * GRAPHQL_PAGE;
      if (offset >= total) break;
      const answer = await invoke<Record<string, unknown>>('nexus_fetch_sotf_mods_graphql', { offset, count: GRAPHQL_PAGE });
      const list = modsOf(answer);
      mods.push(...read(list));
      const known = numberOf(answer?.total_count);
      if (known !== undefined) total = known;
      rateLimit = (answer?.rate_limit as RateLimit | null | undefined) ?? rateLimit;
      if (list.length < GRAPHQL_PAGE) break;
    }
    return { mods: mergeNexusMods(mods), categories, rate_limit: rateLimit };
  });
}

const detailsCache = newCache<NexusMod>();

export function fetchNexusModDetails(modId: number, { force = false } = {}): Promise<NexusMod> {
  return cached(detailsCache, String(modId), force, async () => {
    const [categories, answer] = await Promise.all([
      fetchNexusCategories({ force }),
      invoke<Record<string, unknown>>('nexus_fetch_mod_details', { modId }),
    ]);
    return normalizeNexusMod(answer?.details, categories);
  });
}

export interface NexusFile {
  file_id: number;
  nexus_file_id?: string;
  name: string;
  version?: string;
  mod_version?: string;
  category_name: string;
  description?: string;
  changelog_html?: string;
  size?: number;
  is_primary: boolean;
  uploaded_timestamp?: number;
  uploaded_time?: string;
  [key: string]: unknown;
}

export function normalizeNexusFile(raw: unknown): NexusFile {
  const entry = raw && typeof raw === 'object' ? (raw as Record<string, unknown>) : {};
  const fileId = first(numberOf, entry.file_id, entry.fileId, entry.game_scoped_id, entry.gameScopedId, entry.game_scoped_file_id, entry.gameScopedFileId, entry.id) ?? 0;
  const nexusFileId = first((v) => (typeof v === 'number' && Number.isFinite(v) ? String(v) : textOf(v)), entry.nexus_file_id, entry.nexusFileId);
  const description = textOf(entry.description);
  return {
    ...entry,
    file_id: fileId,
    nexus_file_id: nexusFileId,
    name: first(textOf, entry.name, entry.file_name, entry.logical_filename) ?? `Nexus File #${fileId}`,
    version: first(textOf, entry.version, entry.mod_version),
    mod_version: first(textOf, entry.mod_version, entry.version),
    category_name: first(textOf, entry.category_name, entry.category, entry.file_category) ?? 'unknown',
    description: description ? htmlToPlain(description) : undefined,
    changelog_html: typeof entry.changelog_html === 'string' ? entry.changelog_html : undefined,
    size: first(numberOf, entry.size, entry.file_size, entry.size_kb),
    is_primary: typeof entry.is_primary === 'boolean' ? entry.is_primary : entry.primary_mod_manager_download === true,
    uploaded_timestamp: numberOf(entry.uploaded_timestamp),
    uploaded_time: textOf(entry.uploaded_time),
  };
}

const filesCache = newCache<{ files: NexusFile[]; rate_limit?: RateLimit | null }>();

export function fetchNexusModFiles(modId: number, { force = false } = {}) {
  return cached(filesCache, String(modId), force, async () => {
    const answer = await invoke<Record<string, unknown>>('nexus_fetch_mod_files', { modId });
    const raw = answer?.files;
    const list = Array.isArray(raw) ? raw : raw && typeof raw === 'object' && Array.isArray((raw as { data?: unknown }).data) ? (raw as { data: unknown[] }).data : [];
    return { files: list.map(normalizeNexusFile).filter((file) => file.file_id > 0), rate_limit: answer?.rate_limit as RateLimit | null | undefined };
  });
}

export interface NexusChangelog {
  version: string;
  changes: string;
  updated_at?: string | number;
}

function changelogChanges(value: unknown): string | undefined {
  if (typeof value === 'string') return htmlToPlain(value) || undefined;
  if (Array.isArray(value)) return htmlToPlain(value.filter((v) => typeof v === 'string').join('\n')) || undefined;
  return undefined;
}

const changelogCache = newCache<{ changelogs: NexusChangelog[]; rate_limit?: RateLimit | null }>();

export function fetchNexusChangelogs(modId: number, { force = false } = {}) {
  return cached(changelogCache, String(modId), force, async () => {
    const answer = await invoke<Record<string, unknown>>('nexus_fetch_mod_changelogs', { modId });
    const raw = answer?.changelogs ?? answer;
    let entries: { version?: string; value: unknown }[];
    const pick = (v: Record<string, unknown>) => v.data ?? v.changelogs;
    if (Array.isArray(raw)) entries = raw.map((value) => ({ value }));
    else if (raw && typeof raw === 'object' && Array.isArray(pick(raw as Record<string, unknown>)))
      entries = (pick(raw as Record<string, unknown>) as unknown[]).map((value) => ({ value }));
    else if (raw && typeof raw === 'object')
      entries = Object.entries(raw as Record<string, unknown>).filter(([key]) => key !== 'rate_limit').map(([version, value]) => ({ version, value }));
    else entries = [];
    const changelogs = entries.flatMap(({ version: key, value }, index): NexusChangelog[] => {
      const entry = value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
      const inner = entry.value && typeof entry.value === 'object' ? (entry.value as Record<string, unknown>) : {};
      const changes = first(changelogChanges, entry.changes, entry.changelog, entry.description, entry.body, value, inner.changes, inner.changelog, inner.description);
      if (!changes) return [];
      return [{
        version: first(textOf, entry.version, entry.mod_version, entry.name, inner.version, inner.mod_version, key) ?? `Changelog ${index + 1}`,
        changes,
        updated_at: first((v) => (typeof v === 'string' || typeof v === 'number' ? v : undefined), entry.updated_at, entry.created_at, entry.date, inner.updated_at),
      }];
    });
    return { changelogs, rate_limit: answer?.rate_limit as RateLimit | null | undefined };
  });
}

// ---------------------------------------------------------------------------------------------
// File dependencies

export interface NexusDependency {
  id: string;
  mod_id?: number;
  file_id?: number;
  nexus_file_id?: string;
  mod_name: string;
  file_name?: string;
  version?: string;
  version_requirement?: string;
  group_name?: string;
  candidates: NexusDependency[];
}

type Raw = Record<string, unknown>;

const RECORD_KEYS = [
  'candidate_mod_files', 'candidate_groups', 'candidateGroups', 'ranges', 'dependency_ranges', 'dependencyRanges', 'target_group',
  'targetGroup', 'target_mod_file', 'mod_id', 'modId', 'game_scoped_mod_id', 'gameScopedModId', 'game_scoped_id', 'gameScopedId',
  'mod_game_scoped_id', 'modGameScopedId', 'file_id', 'fileId', 'game_scoped_file_id', 'gameScopedFileId', 'nexus_file_id',
  'nexusFileId', 'mod', 'file', 'update_group_version', 'updateGroupVersion', 'target', 'target_file', 'targetFile',
  'min_version_id', 'minVersionId', 'max_version_id', 'maxVersionId',
];
const SEARCH_KEYS = [
  'dependencies', 'dependency_definitions', 'dependencyDefinitions', 'dependency_definition', 'dependencyDefinition',
  'dependency_ranges', 'dependencyRanges', 'range_definitions', 'rangeDefinitions', 'items', 'results', 'nodes', 'edges', 'data',
  'result', 'payload', 'response', 'file_dependencies', 'fileDependencies', 'mod_file_dependencies', 'modFileDependencies',
  'mod_file_dependency_response', 'modFileDependencyResponse', 'modFileDependencyRangesResponse',
  'modFileDependencyMaterializedResponse', 'mod_file_dependency_ranges_response', 'mod_file_dependency_materialized_response',
];
const FILE_LIKE_KEYS = [
  'mod_game_scoped_id', 'modGameScopedId', 'file_category', 'fileCategory', 'uploaded_at', 'uploadedAt', 'uploaded_timestamp',
  'uploadedTimestamp', 'update_group_version', 'updateGroupVersion', 'logical_filename', 'logicalFilename', 'file_name', 'fileName',
];

function isObject(value: unknown): value is Raw {
  return Boolean(value) && typeof value === 'object' && !Array.isArray(value);
}

function unwrap(value: Raw): Raw {
  const inner = value.node ?? value.value;
  return isObject(inner) ? inner : value;
}

/** The dependency records anywhere in an answer, each object once, to a depth of 4. */
function dependencyRecords(value: unknown, depth = 0, seen = new Set<Raw>(), found: Raw[] = []): Raw[] {
  if (depth > 4) return found;
  if (Array.isArray(value)) {
    for (const entry of value) dependencyRecords(entry, depth + 1, seen, found);
    return found;
  }
  if (!isObject(value)) return found;
  const object = unwrap(value);
  const list = Array.isArray(object.dependencies) ? object.dependencies : Array.isArray(object.dependency_definitions) ? object.dependency_definitions : null;
  if (list) {
    for (const entry of list) {
      if (!isObject(entry)) continue;
      const record = unwrap(entry);
      if (!seen.has(record)) {
        seen.add(record);
        found.push(record);
      }
    }
    return found;
  }
  if (RECORD_KEYS.some((key) => key in object)) {
    if (!seen.has(object)) {
      seen.add(object);
      found.push(object);
    }
  }
  for (const key of SEARCH_KEYS) if (key in object) dependencyRecords(object[key], depth + 1, seen, found);
  return found;
}

/** The object entries a nested value gives: a list's objects, a wrapped non-empty list, else itself. */
function nested(value: unknown, depth = 0): Raw[] {
  if (Array.isArray(value)) return value.filter(isObject);
  if (!isObject(value)) return [];
  if (depth < 2) {
    for (const key of ['data', 'nodes', 'edges', 'items', 'results']) {
      const inner = value[key];
      if (Array.isArray(inner) && inner.length) return inner.filter(isObject);
      if (isObject(inner)) {
        const deeper = nested(inner, depth + 1);
        if (deeper.length && deeper[0] !== inner) return deeper;
      }
    }
  }
  return [value];
}

function firstObject(object: Raw | undefined, ...keys: string[]): Raw | undefined {
  if (!object) return undefined;
  for (const key of keys) {
    const found = nested(object[key])[0];
    if (found) return found;
  }
  return undefined;
}

function pick<T>(read: (value: unknown) => T | undefined, objects: (Raw | undefined)[], keys: string[]): T | undefined {
  for (const object of objects) {
    if (!object) continue;
    const found = first(read, ...keys.map((key) => object[key]));
    if (found !== undefined) return found;
  }
  return undefined;
}

const idText = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? String(v) : textOf(v));
const MOD_ID_KEYS = ['mod_id', 'modId', 'game_scoped_mod_id', 'gameScopedModId', 'mod_game_scoped_id', 'modGameScopedId'];
const NEXUS_FILE_KEYS = ['nexus_file_id', 'nexusFileId', 'uid', 'uuid', 'file_uid', 'fileUid', 'file_uuid', 'fileUuid', 'id'];

function candidateOf(record: Raw, group: Raw, version: Raw | undefined, direct: boolean): NexusDependency | null {
  const modObject = firstObject(group, 'mod', 'target_mod', 'targetMod', 'game_mod', 'gameMod') ?? firstObject(record, 'mod', 'target_mod', 'targetMod');
  const modId =
    pick(numberOf, [modObject], ['game_scoped_id', 'gameScopedId', 'mod_id', 'modId', 'game_scoped_mod_id', 'gameScopedModId', 'id']) ??
    pick(numberOf, [group, record], MOD_ID_KEYS);
  let fileId: number | undefined;
  let nexusFileId: string | undefined;
  let fileName: string | undefined;
  let fileVersion: string | undefined;
  if (direct && version) {
    fileId = numberOf(version.game_scoped_id);
    nexusFileId = idText(version.id);
    fileName = textOf(version.name);
    fileVersion = textOf(version.version);
  } else {
    const file =
      firstObject(version, 'file', 'mod_file', 'modFile', 'target_file', 'targetFile') ??
      firstObject(group, 'file', 'mod_file', 'modFile', 'target_file', 'targetFile') ??
      (version && ['id', 'name', 'file_id', 'game_scoped_id', 'file_name'].some((k) => k in version) ? version : undefined);
    const sources = [file, version, group, record];
    fileId = pick(numberOf, sources, ['file_id', 'fileId', 'game_scoped_id', 'gameScopedId', 'game_scoped_file_id', 'gameScopedFileId']);
    nexusFileId = pick(idText, sources, NEXUS_FILE_KEYS);
    fileName = pick(textOf, sources, ['file_name', 'fileName', 'name']);
    fileVersion = pick(textOf, sources, ['version', 'file_version', 'fileVersion']);
  }
  const modName = pick(textOf, [modObject], ['name', 'mod_name', 'modName', 'title']) ?? pick(textOf, [group, record], ['mod_name', 'modName', 'name', 'title']);
  if (!modName && modId === undefined) return null;
  return {
    id: idText(record.id) ?? idText(group.id) ?? `${modId ?? 'mod'}:${fileId ?? 'file'}`,
    mod_id: modId,
    file_id: fileId,
    nexus_file_id: nexusFileId,
    mod_name: modName ?? 'Unknown dependency',
    file_name: fileName,
    version: fileVersion,
    group_name: pick(textOf, [group], ['name', 'group_name', 'groupName', 'label']),
    candidates: [],
  };
}

function candidates(record: Raw): { list: NexusDependency[]; direct: boolean } {
  if (Array.isArray(record.candidate_mod_files)) {
    const list = nested(record.candidate_mod_files).flatMap((group) =>
      nested(group.candidate_versions).map((version) => candidateOf(record, group, version, true)).filter((c): c is NexusDependency => c !== null),
    );
    return { list, direct: true };
  }
  const groups = ['candidate_groups', 'candidateGroups', 'candidate_update_groups', 'candidateUpdateGroups', 'groups'].flatMap((key) => nested(record[key]));
  const list = groups
    .map((group) => {
      const version = firstObject(group, 'candidate_versions', 'candidateVersions', 'version_candidates', 'versionCandidates', 'latest_versions', 'latestVersions', 'versions', 'files', 'candidate_files', 'candidateFiles');
      return candidateOf(record, group, version, false);
    })
    .filter((c): c is NexusDependency => c !== null);
  return { list, direct: false };
}

function versionLabel(bound: Raw | undefined, file: Raw | undefined, id: string | undefined): string | undefined {
  return pick(textOf, [bound, file], ['version', 'file_version', 'fileVersion']) ?? textOf(bound?.name) ?? textOf(file?.name) ?? (id ? `version ID ${id}` : undefined);
}

const sameVersion = (a: string, b: string) => a.trim().toLowerCase().replace(/^v/, '') === b.trim().toLowerCase().replace(/^v/, '');

function requirementText(min: string | undefined, max: string | undefined): string | undefined {
  if (min && max) return sameVersion(min, max) ? `Requires ${min}` : `Requires ${min} - ${max}`;
  if (min) return `Requires ${min} or newer`;
  if (max) return `Requires ${max} or older`;
  return undefined;
}

function rangeEntry(record: Raw, range: Raw): NexusDependency {
  const targetFile = isObject(range.target_mod_file) ? range.target_mod_file : isObject(record.target_mod_file) ? record.target_mod_file : undefined;
  const groupKeys = ['target_group', 'targetGroup', 'group', 'update_group', 'updateGroup', 'target_update_group', 'targetUpdateGroup', 'file_update_group', 'fileUpdateGroup'];
  const target = targetFile ?? firstObject(range, ...groupKeys) ?? firstObject(record, ...groupKeys);
  const modObject = firstObject(target, 'mod', 'target_mod', 'targetMod') ?? firstObject(range, 'mod') ?? firstObject(record, 'mod');
  const min = firstObject(range, 'min_version', 'minVersion', 'minimum_version', 'minimumVersion', 'lower_bound', 'lowerBound');
  const max = firstObject(range, 'max_version', 'maxVersion', 'maximum_version', 'maximumVersion', 'upper_bound', 'upperBound');
  const minFile = targetFile ? min : firstObject(min, 'file', 'mod_file', 'modFile');
  const maxFile = targetFile ? max : firstObject(max, 'file', 'mod_file', 'modFile');
  const file = maxFile ?? minFile;
  const minId = pick(idText, [range], ['min_version_id', 'minVersionId', 'minimum_version_id', 'minimumVersionId']);
  const maxId = pick(idText, [range], ['max_version_id', 'maxVersionId', 'maximum_version_id', 'maximumVersionId']);
  const minLabel = min || minId ? versionLabel(min, minFile, minId) : undefined;
  const maxLabel = max || maxId ? versionLabel(max, maxFile, maxId) : undefined;
  const modId = pick(numberOf, [modObject], ['game_scoped_id', 'gameScopedId', 'mod_id', 'modId', 'id']) ?? pick(numberOf, [target, range, record], MOD_ID_KEYS);
  return {
    id: idText(range.id) ?? idText(record.id) ?? `${modId ?? 'mod'}:${numberOf(file?.game_scoped_id) ?? 'file'}`,
    mod_id: modId,
    file_id: file ? first(numberOf, file.game_scoped_id, file.file_id) : undefined,
    nexus_file_id: file ? first(idText, file.id, file.nexus_file_id) : undefined,
    mod_name: pick(textOf, [modObject], ['name', 'mod_name', 'modName', 'title']) ?? pick(textOf, [target, record], ['mod_name', 'modName']) ?? 'Unknown dependency',
    file_name: file ? first(textOf, file.name, file.file_name) : undefined,
    version: minLabel && maxLabel && sameVersion(minLabel, maxLabel) ? minLabel.trim().replace(/^v/i, '') : undefined,
    version_requirement: requirementText(minLabel, maxLabel),
    group_name: pick(textOf, [target], ['name', 'group_name', 'groupName']),
    candidates: [],
  };
}

function plainEntry(record: Raw): NexusDependency {
  const modObject = firstObject(record, 'mod', 'target_mod', 'targetMod');
  const file = firstObject(record, 'file', 'mod_file', 'modFile', 'target_file', 'targetFile', 'target');
  const group = firstObject(record, 'group', 'target_group', 'targetGroup', 'update_group', 'updateGroup');
  const fileLike = FILE_LIKE_KEYS.some((key) => key in record);
  const modId = fileLike
    ? pick(numberOf, [modObject], ['game_scoped_id', 'gameScopedId', 'mod_id', 'id']) ?? pick(numberOf, [record], MOD_ID_KEYS)
    : pick(numberOf, [modObject], ['game_scoped_id', 'gameScopedId', 'mod_id', 'id']) ?? pick(numberOf, [record], [...MOD_ID_KEYS, 'game_scoped_id', 'gameScopedId']);
  const fileId = fileLike
    ? pick(numberOf, [record], ['game_scoped_id', 'gameScopedId', 'file_id', 'fileId'])
    : pick(numberOf, [file, record], ['file_id', 'fileId', 'game_scoped_file_id', 'gameScopedFileId', 'game_scoped_id']);
  const nexusFileId = fileLike ? pick(idText, [record], NEXUS_FILE_KEYS) : pick(idText, [file, record], ['nexus_file_id', 'nexusFileId', ...(file ? ['id'] : [])]);
  const modName = pick(textOf, [modObject], ['name', 'mod_name', 'modName', 'title']) ?? pick(textOf, [record], fileLike ? ['mod_name', 'modName'] : ['mod_name', 'modName', 'name']);
  return {
    id: idText(record.id) ?? `${modId ?? 'mod'}:${fileId ?? 'file'}`,
    mod_id: modId,
    file_id: fileId,
    nexus_file_id: nexusFileId,
    mod_name: modName ?? 'Unknown dependency',
    file_name: pick(textOf, [file, record], ['file_name', 'fileName', ...(fileLike ? ['name'] : [])]),
    version: pick(textOf, [record, file], ['version', 'file_version', 'fileVersion', 'required_version', 'requiredVersion']),
    version_requirement: pick(textOf, [record], ['version_requirement', 'versionRequirement', 'requirement', 'version_range', 'versionRange', 'required_version_range', 'requiredVersionRange']),
    group_name: pick(textOf, [record], ['group_name', 'groupName']) ?? textOf(group?.name),
    candidates: [],
  };
}

/** The name of the row that stands for a requirement the site could meet with no file at all. */
export const UNRESOLVED_DEPENDENCY_NAME = 'Unresolved dependency';

function entriesOf(record: Raw): NexusDependency[] {
  const { list, direct } = candidates(record);
  const rangeLists = ['ranges', 'dependency_ranges', 'dependencyRanges', 'range_definitions', 'rangeDefinitions'].flatMap((key) => nested(record[key]));
  const ranges = Array.isArray(record.ranges) ? record.ranges : null;
  const single = direct || (ranges !== null && (ranges.length === 0 || ranges.some((r) => isObject(r) && 'target_mod_file' in r)));
  const rangeEntries = rangeLists.map((range) => rangeEntry(record, range));
  if (single) {
    const all = [...list, ...rangeEntries];
    if (!all.length) {
      return [{ id: idText(record.id) ?? 'unresolved-dependency', mod_name: UNRESOLVED_DEPENDENCY_NAME, version_requirement: 'No compatible file versions were returned', candidates: [] }];
    }
    return [{ ...all[0], id: idText(record.id) ?? all[0].id, candidates: all.length >= 2 ? all : [] }];
  }
  if (list.length || rangeEntries.length) return [...list, ...rangeEntries];
  const hasTarget = ['target_group', 'targetGroup', 'target_mod_file', 'target'].some((key) => key in record);
  const hasMinimum = ['min_version', 'minVersion', 'minimum_version', 'minimumVersion', 'min_version_id', 'minVersionId'].some((key) => key in record);
  if (hasTarget && hasMinimum) return [rangeEntry(record, record)];
  return [plainEntry(record)];
}

/** The dependency entries of an answer in any of the site's shapes, without repeats. */
export function normalizeNexusDependencies(raw: unknown): NexusDependency[] {
  const seen = new Set<string>();
  const out: NexusDependency[] = [];
  for (const record of dependencyRecords(raw)) {
    for (const entry of entriesOf(record)) {
      const key = JSON.stringify([
        entry.mod_id, entry.file_id, entry.nexus_file_id, entry.mod_name, entry.file_name, entry.version, entry.version_requirement,
        entry.group_name, entry.candidates.length ? entry.id : null, entry.candidates,
      ]);
      if (seen.has(key)) continue;
      seen.add(key);
      out.push(entry);
    }
  }
  return out;
}

const dependencyCache = newCache<{ dependencies: NexusDependency[]; rate_limit?: RateLimit | null }>();

export function fetchNexusFileDependencies(fileId: number, { nexusFileId = null as string | null, force = false } = {}) {
  const key = `${fileId}:${nexusFileId?.trim() ?? ''}`;
  return cached(dependencyCache, key, force, async () => {
    const answer = await invoke<Record<string, unknown>>('nexus_fetch_file_dependencies', { fileId, nexusFileId });
    return { dependencies: normalizeNexusDependencies(answer?.dependencies), rate_limit: answer?.rate_limit as RateLimit | null | undefined };
  });
}

export interface NestedDependencySource {
  key: string;
  parentFileId: number;
  parentNexusFileId: string;
  parentName: string;
  depth: number;
  dependency: NexusDependency;
}

export interface NestedDependencyCheck {
  pending: { fileId: number; nexusFileId: string; parentName: string; depth: number }[];
  visitedFileKeys: Set<string>;
  sources: NestedDependencySource[];
  checkedFiles: number;
  depthLimit: number;
  status: 'idle' | 'partial' | 'complete' | 'failed';
  error: string | null;
  rateLimit: RateLimit | null;
}

const WALK_STEP = 8;

function fileKey(fileId: number, nexusFileId: string | undefined): string {
  return `${fileId}:${nexusFileId?.trim() ?? ''}`;
}

/** A resolved dependency the walk follows: one file, and no version it cannot meet. */
export function walkableDependency(dependency: NexusDependency): dependency is NexusDependency & { file_id: number } {
  return !dependency.candidates.length && typeof dependency.file_id === 'number' && !(dependency.version_requirement && !dependency.version);
}

/** Queues the selected dependencies of a file for the walk through their own dependencies. */
export function startNestedDependencyCheck(dependencies: NexusDependency[]): NestedDependencyCheck {
  const check: NestedDependencyCheck = {
    pending: [], visitedFileKeys: new Set(), sources: [], checkedFiles: 0, depthLimit: 2, status: 'idle', error: null, rateLimit: null,
  };
  const queued = new Set<string>();
  for (const dependency of dependencies) {
    if (!walkableDependency(dependency)) continue;
    const key = fileKey(dependency.file_id, dependency.nexus_file_id);
    if (queued.has(key)) continue;
    queued.add(key);
    check.pending.push({ fileId: dependency.file_id, nexusFileId: dependency.nexus_file_id?.trim() ?? '', parentName: dependency.mod_name, depth: 1 });
  }
  return check;
}

/** Up to eight more files of the walk; nothing when the caller's view is no longer current. */
export async function continueNestedDependencyCheck(
  check: NestedDependencyCheck,
  isCurrent: () => boolean,
  resolve: (dependency: NexusDependency) => NexusDependency,
): Promise<NestedDependencyCheck | null> {
  const next: NestedDependencyCheck = {
    ...check, pending: [...check.pending], visitedFileKeys: new Set(check.visitedFileKeys), sources: [...check.sources],
  };
  if (next.pending.length && next.pending[0].depth > next.depthLimit) next.depthLimit = next.pending[0].depth + 1;
  const sourceKeys = new Set(next.sources.map((source) => source.key));
  try {
    for (let step = 0; step < WALK_STEP && next.pending.length; step++) {
      const file = next.pending[0];
      if (file.depth > next.depthLimit) break;
      const answer = await fetchNexusFileDependencies(file.fileId, { nexusFileId: file.nexusFileId || null });
      if (!isCurrent()) return null;
      // Dequeued only once answered, so a retry after a failure starts from this same file.
      next.pending.shift();
      next.visitedFileKeys.add(fileKey(file.fileId, file.nexusFileId));
      next.checkedFiles++;
      next.rateLimit = answer.rate_limit ?? next.rateLimit;
      for (const dependency of answer.dependencies) {
        const key = JSON.stringify([
          file.fileId, file.nexusFileId.trim(), dependency.id, dependency.mod_id ?? null, dependency.file_id ?? null, dependency.nexus_file_id?.trim() ?? '',
        ]);
        if (!sourceKeys.has(key)) {
          sourceKeys.add(key);
          next.sources.push({ key, parentFileId: file.fileId, parentNexusFileId: file.nexusFileId, parentName: file.parentName, depth: file.depth, dependency });
        }
        const chosen = resolve(dependency);
        if (!walkableDependency(chosen)) continue;
        const childKey = fileKey(chosen.file_id, chosen.nexus_file_id);
        if (next.visitedFileKeys.has(childKey) || next.pending.some((p) => fileKey(p.fileId, p.nexusFileId) === childKey)) continue;
        next.pending.push({ fileId: chosen.file_id, nexusFileId: chosen.nexus_file_id?.trim() ?? '', parentName: chosen.mod_name, depth: file.depth + 1 });
      }
    }
  } catch (error) {
    if (!isCurrent()) return null;
    return { ...next, status: 'failed', error: error instanceof Error ? error.message : String(error) };
  }
  if (!isCurrent()) return null;
  return { ...next, status: next.pending.length ? 'partial' : 'complete' };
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
