import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, fake } from '../test/fakeShell';
import { CatalogList, passesFilters, sortMods, SEARCH_DEBOUNCE_MS } from './catalogList.svelte';
import { ModCatalog, type CatalogMod } from './modCatalog';

vi.mock('./shell', () => import('../test/fakeShell'));

/** The catalog's answers by page number; every request is recorded with its query. */
let pages: Record<number, { data: unknown[]; meta?: unknown }>;
const requests = () => fake.calls.filter((call) => call.command === 'plugin:http|fetch').map((call) => new URL(call.args.url as string));

const row = (id: string, extra: Record<string, unknown> = {}) => ({ mod_id: id, name: id, dependencies: [], ...extra });

beforeEach(() => {
  fake.reset();
  pages = {};
  fake.on('plugin:http|fetch', (args) => {
    const page = Number(new URL(args.url as string).searchParams.get('page'));
    return { status: 200, body: JSON.stringify(pages[page] ?? { data: [] }) };
  });
  ModCatalog.invalidateInstalledMods();
});

afterEach(() => {
  vi.useRealTimers();
});

const ids = (list: CatalogList) => list.mods.map((mod) => mod.mod_id);

describe('CatalogList paging', () => {
  it('keeps a repeated entry at its first place with the later data, and pages while the catalog says there are more', async () => {
    pages = {
      1: { data: [row('a'), row('b', { latestVersion: '1' })], meta: { pages: 3 } },
      2: { data: [row('b', { latestVersion: '2' }), row('c')], meta: { pages: 3 } },
    };
    const list = new CatalogList();
    await list.reload();
    expect(list.hasMore).toBe(true);
    list.loadMore();
    await vi.waitFor(() => expect(list.loading).toBe(false));
    expect(ids(list)).toEqual(['a', 'b', 'c']);
    expect(list.mods[1].latestVersion).toBe('2');
    // Page 3 is empty: paging ends although the catalog said three pages.
    list.loadMore();
    await vi.waitFor(() => expect(list.loading).toBe(false));
    expect(list.hasMore).toBe(false);
    expect(requests().map((url) => url.searchParams.get('page'))).toEqual(['1', '2', '3']);
  });

  it('keeps paging without a page count until an empty page, and ends at the last counted page', async () => {
    pages = { 1: { data: [row('a')] } };
    const list = new CatalogList();
    await list.reload();
    expect(list.hasMore).toBe(true);
    pages = { 1: { data: [row('a')], meta: { pages: 1 } } };
    await list.reload();
    expect(list.hasMore).toBe(false);
  });

  it('drops an answer that arrives after the switch to installed mode, and reports a failed page', async () => {
    const gate = deferred<void>();
    fake.on('plugin:http|fetch', async () => {
      await gate.promise;
      return { status: 200, body: JSON.stringify({ data: [row('late')] }) };
    });
    const list = new CatalogList();
    const loading = list.reload();
    const installed = list.showInstalled();
    gate.resolve();
    await Promise.all([loading, installed]);
    expect(list.mode).toBe('installed');
    expect(ids(list)).toEqual([]);

    fake.on('plugin:http|fetch', () => ({ status: 500 }));
    await list.reload();
    expect(list.error).toBe('Failed to load the mod catalog: Error: Request failed: 500 ');
  });
});

describe('CatalogList search', () => {
  it('sends one request 600 ms after the last of quick edits, and reloads at once when cleared', async () => {
    vi.useFakeTimers();
    const list = new CatalogList();
    list.setSearch('a');
    await vi.advanceTimersByTimeAsync(200);
    list.setSearch('ax');
    await vi.advanceTimersByTimeAsync(200);
    list.setSearch('axe');
    await vi.advanceTimersByTimeAsync(SEARCH_DEBOUNCE_MS - 1);
    expect(requests()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(requests().map((url) => url.searchParams.get('search'))).toEqual(['axe']);

    list.setSearch('');
    await vi.advanceTimersByTimeAsync(0);
    expect(requests()).toHaveLength(2);
    expect(requests()[1].searchParams.has('search')).toBe(false);
  });

  it('forces a reload for a blank shared search while the loaded list is empty, and ignores an unchanged one otherwise', async () => {
    const list = new CatalogList();
    await list.reload();
    expect(requests()).toHaveLength(1);
    list.applyShared('');
    await vi.waitFor(() => expect(requests()).toHaveLength(2));
    await vi.waitFor(() => expect(list.loading).toBe(false));

    pages = { 1: { data: [row('a')] } };
    await list.reload();
    list.applyShared('');
    expect(requests()).toHaveLength(3);
  });

  it('sends category and type to the catalog but filters compatibility among the loaded rows', async () => {
    const list = new CatalogList();
    await list.reload();
    list.setServerFilter('tools', 'Library');
    await vi.waitFor(() => expect(requests()).toHaveLength(2));
    expect(requests()[1].searchParams.get('category')).toBe('tools');
    expect(requests()[1].searchParams.get('type')).toBe('Library');

    const mods = [row('a', { isMultiplayerCompatible: true }), row('b', { modSide: 'client' })] as CatalogMod[];
    const filters = { search: '', category: 'all', type: 'all', compatibility: 'client' as const };
    expect(mods.filter((mod) => passesFilters(mod, filters)).map((mod) => mod.mod_id)).toEqual(['b']);
    expect(requests()).toHaveLength(2);
  });
});

describe('sortMods', () => {
  it('sorts by the metric, breaking ties by name, and counts missing values as 0', () => {
    const mods = [
      row('b', { averageRating: 4, reviewsCount: 1 }),
      row('c', { averageRating: 4, reviewsCount: 9 }),
      row('a', { averageRating: 4, reviewsCount: 1 }),
      row('d'),
    ] as CatalogMod[];
    expect(sortMods(mods, 'rating').map((mod) => mod.mod_id)).toEqual(['c', 'a', 'b', 'd']);
    expect(sortMods([row('é'), row('E'), row('d')] as CatalogMod[], 'name').map((mod) => mod.mod_id)).toEqual(['d', 'é', 'E']);
  });
});
