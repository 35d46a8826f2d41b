// The rows of the catalog browser: pages of the online catalog loaded one after another (a search
// edit waits 600 ms for the typing to stop), or the mods installed in the selected game folder.
// Every reload, mode switch and search edit starts a new list generation, and each page load has
// its own request number: an answer is used only while both are still current.

import { isUnreachable } from './reachability';
import { ModCatalog, type CatalogCategory, type CatalogMod } from './modCatalog';
import { failureText } from './stores';

export const SEARCH_DEBOUNCE_MS = 600;

export type CatalogMode = 'online' | 'installed';
export type CatalogSort = 'updated' | 'downloads' | 'favorites' | 'comments' | 'rating' | 'name';
/** One dependency of the mod open in the detail dialog. */
export interface DependencyRow {
  id: string;
  state: 'loading' | 'installed' | 'available' | 'missing' | 'error';
  mod?: CatalogMod;
  message: string;
}

export type CompatibilityFilter = 'all' | 'mp-compatible' | 'all-players' | 'client';

/** The key lists are de-duplicated and looked up by: mod_id, else slug, else name. */
export function modKey(mod: CatalogMod): string {
  for (const value of [mod.mod_id, mod.slug, mod.name]) {
    if (value !== undefined && value !== null && String(value) !== '') return String(value);
  }
  return '';
}

/** Each key keeps its first position and its last record. */
export function mergeByKey(mods: CatalogMod[]): CatalogMod[] {
  const order: string[] = [];
  const byKey = new Map<string, CatalogMod>();
  for (const mod of mods) {
    const key = modKey(mod);
    if (!byKey.has(key)) order.push(key);
    byKey.set(key, mod);
  }
  return order.map((key) => byKey.get(key)!);
}

const numberOr0 = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);
const dateOr0 = (value: unknown) => {
  const time = typeof value === 'string' ? Date.parse(value) : NaN;
  return Number.isNaN(time) ? 0 : time;
};
const nameCollator = new Intl.Collator(undefined, { sensitivity: 'base' });
const nameOf = (mod: CatalogMod) => String(mod.name ?? '');

export function sortMods(mods: CatalogMod[], sort: CatalogSort): CatalogMod[] {
  const metric: Record<CatalogSort, ((mod: CatalogMod) => number[]) | null> = {
    updated: (mod) => [dateOr0(mod.lastReleasedAt)],
    downloads: (mod) => [numberOr0(mod.downloads ?? mod.lastWeekDownloads)],
    favorites: (mod) => [numberOr0(mod.favoritesCount)],
    comments: (mod) => [numberOr0(mod.commentsCount)],
    rating: (mod) => [numberOr0(mod.averageRating), numberOr0(mod.reviewsCount)],
    name: null,
  };
  const values = metric[sort];
  return [...mods].sort((a, b) => {
    if (values) {
      const [left, right] = [values(a), values(b)];
      for (let i = 0; i < left.length; i++) if (left[i] !== right[i]) return right[i] - left[i];
    }
    return nameCollator.compare(nameOf(a), nameOf(b));
  });
}

export interface ListFilters {
  search: string;
  category: string;
  type: string;
  compatibility: CompatibilityFilter;
}

export function passesFilters(mod: CatalogMod, filters: ListFilters): boolean {
  const text = filters.search.trim().toLowerCase();
  if (text) {
    const fields = [
      mod.name, mod.shortDescription, mod.user?.name, mod.latestVersion, mod.type, mod.category?.name,
      mod.installedMod?.manifest.id, mod.installedMod?.vortexPackage, mod.installedMod?.store,
    ];
    if (!fields.some((field) => typeof field === 'string' && field.toLowerCase().includes(text))) return false;
  }
  if (filters.category !== 'all' && mod.category?.slug !== filters.category) return false;
  if (filters.type !== 'all' && mod.type !== filters.type && mod.installedMod?.manifest.type !== filters.type) return false;
  if (filters.compatibility === 'mp-compatible' && !mod.isMultiplayerCompatible) return false;
  if (filters.compatibility === 'all-players' && !mod.requiresAllPlayers) return false;
  if (filters.compatibility === 'client' && mod.modSide !== 'client') return false;
  return true;
}

export class CatalogList {
  mode = $state<CatalogMode>('online');
  mods = $state<CatalogMod[]>([]);
  loading = $state(false);
  loaded = $state(false);
  hasMore = $state(false);
  error = $state('');
  /** The last page request got no answer: the catalog could not be reached. */
  offline = $state(false);
  search = $state('');
  category = $state('all');
  type = $state('all');
  categories = $state<CatalogCategory[]>([]);

  private page = 0;
  private generation = 0;
  private request = 0;
  private debounce: ReturnType<typeof setTimeout> | null = null;
  private destroyed = false;

  /** Runs after rows arrive, so the owner can decorate them with the installed state. */
  constructor(private readonly decorate: (mods: CatalogMod[]) => CatalogMod[] = (mods) => ModCatalog.initModList(mods)) {}

  destroy(): void {
    this.destroyed = true;
    this.cancelSearch();
    this.generation += 1;
    this.request += 1;
  }

  cancelSearch(): void {
    if (this.debounce !== null) clearTimeout(this.debounce);
    this.debounce = null;
  }

  reload(): Promise<void> {
    this.cancelSearch();
    this.mode = 'online';
    this.generation += 1;
    this.page = 0;
    this.mods = [];
    this.hasMore = false;
    this.loaded = false;
    return this.loadPage(1);
  }

  async loadPage(page = this.page + 1): Promise<void> {
    if (this.destroyed || this.mode !== 'online') return;
    const generation = this.generation;
    const request = ++this.request;
    this.loading = true;
    this.error = '';
    const current = () => !this.destroyed && generation === this.generation && this.mode === 'online' && request === this.request;
    try {
      const answer = await ModCatalog.fetchMods(page, 'newest', true, false, this.search, this.category, this.type);
      if (!current()) return;
      const rows = this.decorate(answer.data);
      this.mods = mergeByKey(page === 1 ? rows : [...this.mods, ...rows]);
      this.page = page;
      const pages = answer.meta?.pages;
      this.hasMore = rows.length > 0 && (typeof pages !== 'number' || !Number.isFinite(pages) || page < pages);
      this.loaded = true;
      this.offline = false;
    } catch (error) {
      if (!current()) return;
      this.error = `Failed to load the mod catalog: ${failureText(error)}`;
      this.offline = isUnreachable(error);
    } finally {
      if (current()) this.loading = false;
    }
  }

  loadMore(): void {
    if (this.mode === 'online' && !this.loading && this.hasMore && !this.error) void this.loadPage();
  }

  /**
   * A new search text: in online mode a reload, at once for a blank text (or when `force`), else
   * once the typing has paused; in installed mode it only filters the rows.
   */
  setSearch(text: string, force = false): void {
    this.search = text;
    if (this.mode !== 'online') return;
    this.cancelSearch();
    this.generation += 1;
    this.hasMore = false;
    this.loading = true;
    if (text.trim() === '' || force) {
      void this.reload();
    } else {
      this.debounce = setTimeout(() => {
        this.debounce = null;
        void this.reload();
      }, SEARCH_DEBOUNCE_MS);
    }
  }

  /** A search text from the page: applied when it differs, or when blank while an empty list is shown. */
  applyShared(text: string): void {
    const forced = text.trim() === '' && this.mode === 'online' && this.loaded && this.mods.length === 0 && !this.loading && !this.error;
    if (text === this.search && !forced) return;
    this.setSearch(text, forced);
  }

  setServerFilter(category: string, type: string): void {
    this.category = category;
    this.type = type;
    if (this.mode === 'online') void this.reload();
  }

  async loadCategories(): Promise<void> {
    try {
      const categories = await ModCatalog.fetchCategories();
      if (!this.destroyed) this.categories = categories;
    } catch (error) {
      console.warn('failed to fetch SOTF categories', error);
    }
  }

  /** Leaves online mode and lists the installed mods. */
  async showInstalled(): Promise<void> {
    this.cancelSearch();
    this.generation += 1;
    const generation = this.generation;
    this.mode = 'installed';
    this.mods = [];
    this.error = '';
    this.loading = true;
    try {
      const mods = await ModCatalog.getInstalledMods();
      if (this.destroyed || generation !== this.generation) return;
      this.mods = mods;
      this.loaded = true;
    } catch (error) {
      if (!this.destroyed && generation === this.generation) this.error = `Failed to scan installed mods: ${failureText(error)}`;
    } finally {
      if (!this.destroyed && generation === this.generation) this.loading = false;
    }
  }

  /** Decorates the loaded rows again, after the installed list changed. */
  redecorate(): void {
    this.mods = this.decorate([...this.mods]);
  }
}
