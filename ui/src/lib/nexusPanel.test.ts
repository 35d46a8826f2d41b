import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  accountIdentity,
  catalogNote,
  categoryOrigin,
  DEFAULT_PREFERENCES,
  emptyState,
  filterChips,
  filterOptions,
  membershipText,
  nexusErrorText,
  nexusLayout,
  NexusReadings,
  onlinePasses,
  optionText,
  panelSummary,
  PREFERENCES_KEY,
  rateMeter,
  readPreferences,
  readSnapshot,
  saveSnapshot,
  SNAPSHOT_KEY,
  sortInstalled,
  sortOnline,
  type EmptyInput,
  type Filters,
  type PanelData,
  type SummaryInput,
} from './nexusPanel';
import { findConflictGroups } from './nexusInventory';
import { LOCAL_TAXONOMY, normalizeNexusMod, type NexusMod } from './nexusSite';
import type { InstalledMod } from './installedMods';
import { installedEntry } from '../test/installedEntry';

vi.mock('./shell', () => import('../test/fakeShell'));

const mod = (mod_id: number, name: string, fields: Partial<NexusMod> = {}): NexusMod => ({
  mod_id,
  name,
  image_urls: [],
  loader_type: '',
  ...fields,
});

/** Local storage whose writes can be made to fail as a full storage does. */
class MemoryStorage implements Storage {
  items = new Map<string, string>();
  full = false;
  get length() {
    return this.items.size;
  }
  clear() {
    this.items.clear();
  }
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  key(index: number) {
    return [...this.items.keys()][index] ?? null;
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
  setItem(key: string, value: string) {
    if (this.full) throw new DOMException('quota', 'QuotaExceededError');
    this.items.set(key, value);
  }
}

let storage: MemoryStorage;
beforeEach(() => {
  storage = new MemoryStorage();
});
afterEach(() => vi.restoreAllMocks());

describe('view preferences', () => {
  it('keeps each valid value and the default for each value outside its list', () => {
    storage.setItem(
      PREFERENCES_KEY,
      JSON.stringify({
        catalogMode: 'installed',
        nexusSearchTerm: 'axe',
        selectedNexusCategory: 'Weapons',
        selectedInstallFilter: 'sideways',
        selectedModTypeFilter: 'redloader-library',
        selectedNexusSort: 42,
        selectedInstalledSort: 'location',
      }),
    );
    expect(readPreferences(storage)).toEqual({
      catalogMode: 'installed',
      nexusSearchTerm: 'axe',
      selectedNexusCategory: 'Weapons',
      selectedInstallFilter: 'all',
      selectedModTypeFilter: 'redloader-library',
      selectedNexusSort: 'attention',
      selectedInstalledSort: 'location',
    });
    expect(storage.getItem(PREFERENCES_KEY)).not.toBeNull();
  });

  it.each(['{ not json', '[1,2]', 'null'])('removes the unreadable stored value %j', (stored) => {
    storage.setItem(PREFERENCES_KEY, stored);
    expect(readPreferences(storage)).toEqual(DEFAULT_PREFERENCES);
    expect(storage.getItem(PREFERENCES_KEY)).toBeNull();
  });
});

describe('catalog snapshot', () => {
  const NOW = Date.UTC(2026, 0, 10, 12);
  const OWNER = 77;
  const store = (value: unknown) => storage.setItem(SNAPSHOT_KEY, JSON.stringify(value));
  const good = { schema: 2, ownerId: OWNER, updatedAt: NOW - 60_000, mods: [mod(1, 'One'), mod(2, 'Two')] };

  it('reads a valid snapshot back as records with safe, repeat-free images and defaults filled', () => {
    saveSnapshot(storage, OWNER, [
      mod(5, '', {
        image_urls: ['https://img.example/a.png', 'javascript:alert(1)', 'https://img.example/a.png', 'https://img.example/b.png'],
        endorsement_count: 9,
        description: 'dropped from the snapshot',
      }),
    ], NOW);
    const read = readSnapshot(storage, OWNER, NOW + 1000);
    expect(read?.updatedAt).toBe(NOW);
    expect(read?.mods).toEqual([
      {
        mod_id: 5,
        name: 'Nexus Mod #5',
        image_urls: ['https://img.example/a.png', 'https://img.example/b.png'],
        picture_url: 'https://img.example/a.png',
        loader_type: '',
        endorsement_count: 9,
      },
    ]);
  });

  it.each([
    ['another account', { ...good, ownerId: 78 }, OWNER],
    ['no signed-in account', good, null],
    ['schema 1', { ...good, schema: 1 }, OWNER],
    ['older than 24 hours', { ...good, updatedAt: NOW - 86_400_000 }, OWNER],
    ['dated in the future', { ...good, updatedAt: NOW + 1 }, OWNER],
    ['5,001 mods', { ...good, mods: Array.from({ length: 5001 }, (_, i) => mod(i + 1, `M${i}`)) }, OWNER],
    ['a repeated mod id', { ...good, mods: [mod(1, 'One'), mod(1, 'Again')] }, OWNER],
    ['a mod id that is no safe integer', { ...good, mods: [mod(2 ** 53, 'Huge')] }, OWNER],
    ['a mod without a name', { ...good, mods: [{ mod_id: 3 }] }, OWNER],
    ['no mod list', { ...good, mods: 'none' }, OWNER],
  ])('removes a snapshot with %s', (_what, value, owner) => {
    store(value);
    expect(readSnapshot(storage, owner, NOW)).toBeNull();
    expect(storage.getItem(SNAPSHOT_KEY)).toBeNull();
  });

  it('saves only with an identity and at most 5,000 mods, and drops the key when storage is full', () => {
    store(good);
    saveSnapshot(storage, null, [mod(1, 'One')], NOW);
    expect(storage.getItem(SNAPSHOT_KEY)).toBeNull();

    store(good);
    saveSnapshot(storage, OWNER, Array.from({ length: 5001 }, (_, i) => mod(i + 1, `M${i}`)), NOW);
    expect(storage.getItem(SNAPSHOT_KEY)).toBeNull();

    store(good);
    storage.full = true;
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    saveSnapshot(storage, OWNER, [mod(1, 'One')], NOW);
    expect(storage.getItem(SNAPSHOT_KEY)).toBeNull();
    expect(warn).toHaveBeenCalledWith('Failed to persist Nexus catalog cache', expect.anything());
  });

  it.each([
    [{ is_connected: true, user: { user_id: 9 } }, 9],
    [{ is_connected: false, user: { user_id: 9 } }, null],
    [{ is_connected: true, user: { user_id: 0 } }, null],
    [{ is_connected: true, user: { user_id: 1.5 } }, null],
    [{ is_connected: true, user: null }, null],
  ])('the account identity of %j is %j', (session, identity) => {
    expect(accountIdentity(session)).toBe(identity);
  });
});

// One game folder with a mod of every kind the panel flags.
function fixture(extra: Partial<PanelData> = {}) {
  const updated = installedEntry('Axe Pack', { nexusModId: '1', version: '1.0', installSource: 'vortex', vortexPackage: 'Axe Pack-1-1-0-1700000000' });
  const disabled = installedEntry('Night Sky', { nexusModId: '2', version: '2.0', enabled: false });
  const twinA = installedEntry('Cave Map', { nexusModId: '3', version: '1.0', installSource: 'vortex' });
  const twinB = installedEntry('Cave Map', { nexusModId: '3', version: '1.0', expectedLocation: 'BepInEx/plugins', loaderType: 'bepinex-plugin', packagePath: undefined, assemblyPath: '/games/Sons/BepInEx/plugins/CaveMap.dll' });
  const fine = installedEntry('Quiet Birds', { nexusModId: '4', version: '1.0', installSource: 'native' });
  const inventory = [updated, disabled, twinA, twinB, fine];
  const rows = [
    mod(1, 'Axe Pack', { version: '1.1', updated_timestamp: 100, category_name: 'Weapons' }),
    mod(2, 'Night Sky', { version: '2.0', updated_timestamp: 200, category_name: 'Visuals' }),
    mod(3, 'Cave Map', { version: '1.0', updated_timestamp: 300, category_name: 'Maps' }),
    mod(4, 'Quiet Birds', { version: '1.0', updated_timestamp: 400, category_name: 'Audio' }),
    mod(5, 'Tracked Only', { version: '1.0', updated_timestamp: 500, category_name: 'Maps' }),
    mod(6, 'Stranger', { version: '1.0', updated_timestamp: 600, summary: 'A RedLoader library for builders', category_name: 'Utilities' }),
    mod(7, 'Newest Plugin', { version: '1.0', updated_time: '2030-01-01T00:00:00Z', summary: 'BepInEx plugin' }),
  ];
  const data: PanelData = {
    rows,
    inventory,
    details: new Map(),
    groups: findConflictGroups(inventory),
    tracked: [{ mod_id: 5 }, { mod_id: 4 }],
    trackedLoaded: true,
    endorsements: [{ mod_id: 4, status: 'Endorsed' }, { mod_id: 1, status: 'Abstained' }],
    endorsementsLoaded: true,
    ...extra,
  };
  return { read: new NexusReadings(data), rows, inventory, entries: { updated, disabled, twinA, twinB, fine } };
}

const filters = (patch: Partial<Filters> = {}): Filters => ({ mode: 'online', search: '', category: 'all', install: 'all', type: 'all', ...patch });

describe('attention, filters and counts', () => {
  it('flags updates, conflicts, disabled matches and tracked mods without install, online and installed', () => {
    const { read, rows, inventory } = fixture();
    expect(rows.filter((m) => read.onlineNeedsAttention(m)).map((m) => m.mod_id)).toEqual([1, 2, 3, 5]);
    expect(inventory.filter((e) => read.installedNeedsAttention(e)).map((e) => e.name)).toEqual(['Axe Pack', 'Night Sky', 'Cave Map', 'Cave Map']);
    // Mod 1's only endorsement abstained; mod 4 is endorsed.
    expect(inventory.filter((e) => read.needsEndorsement(e)).map((e) => e.nexusModId)).toEqual(['1', '2', '3', '3']);
    expect(read.trackedMissing().map((t) => t.mod_id)).toEqual([5]);
  });

  it('asks nothing for endorsements before they are loaded', () => {
    const { read, entries } = fixture({ endorsementsLoaded: false, endorsements: [] });
    expect(read.needsEndorsement(entries.updated)).toBe(false);
  });

  it('counts each install state and type online with the other filters applied', () => {
    const { read } = fixture();
    const options = filterOptions(filters({ category: 'Maps' }), read, [{ name: 'Maps', source: 'nexus' }, { name: 'Weapons', source: 'nexus' }]);
    expect(options.install.map(optionText)).toEqual([
      'All installs (2)', 'Needs attention (2)', 'Installed (1)', 'Not installed (1)', 'Updates (0)', 'Disabled (0)',
      'Vortex (1)', 'Kestrine (0)', 'Manual (0)', 'Tracked (1)', 'Needs endorsement (1)', 'Conflicts (1)',
    ]);
    // The category list ignores the chosen category: it counts what each would show.
    expect(options.category.map(optionText)).toEqual([
      'All categories (7)', 'Maps (2)', 'Weapons (1)', 'Audio (1)', 'Utilities (1)', 'Visuals (1)',
    ]);
    expect(options.type.map(optionText)).toEqual([
      'All mod types (2)', 'BepInEx plugins (0)', 'RedLoader mods (1)', 'RedLoader libraries (0)', 'Vortex / Nexus (1)', 'Kestrine (0)', 'Manual / local (0)',
    ]);
  });

  it('counts installed entries by their own source and state, and shows nothing as not installed', () => {
    const { read } = fixture();
    const options = filterOptions(filters({ mode: 'installed' }), read, []);
    expect(options.category[0].label).toBe('All categories (online)');
    expect(Object.fromEntries(options.install.map((o) => [o.value, o.count]))).toEqual({
      all: 5, installed: 5, missing: 0, attention: 4, updates: 1, disabled: 1, vortex: 2, native: 1, manual: 2, tracked: 1, endorsements: 4, conflicts: 2,
    });
    // Installed entries are found by their loader and source words too.
    const named = (search: string) => filterOptions(filters({ mode: 'installed', search }), read, []).install[0].count;
    expect([named('bepinex plugin'), named('kestrine'), named('vortex: axe')]).toEqual([1, 1, 1]);
  });

  it.each([
    // The match's loader type decides for installed mods; otherwise the mod's own words do.
    [4, 'redloader-mod', true],
    [1, 'vortex', true],
    [6, 'redloader-library', true],
    [6, 'redloader-mod', false],
    [7, 'bepinex-plugin', true],
    [7, 'vortex', false],
    [5, 'redloader-mod', false],
  ] as const)('mod %i passes the type %s: %s', (id, type, passes) => {
    const { read, rows } = fixture();
    expect(onlinePasses(rows.find((m) => m.mod_id === id)!, filters({ type }), read)).toBe(passes);
  });

  it('searches online mods by name, summary and author only, and categories without case or extra blanks', () => {
    const { read, rows } = fixture();
    const shown = (patch: Partial<Filters>) => rows.filter((m) => onlinePasses(m, filters(patch), read)).map((m) => m.mod_id);
    expect(shown({ search: '  BUILDERS ' })).toEqual([6]);
    expect(shown({ category: ' maps  ' })).toEqual([3, 5]);
  });
});

describe('sorting', () => {
  it('ranks online mods by attention: conflict, update, disabled, tracked, installed, the rest by update time', () => {
    const { read, rows } = fixture();
    // 7's date text (2030) sorts above 6's timestamp.
    expect(sortOnline(rows, 'attention', read).map((m) => m.mod_id)).toEqual([3, 1, 2, 5, 4, 7, 6]);
    expect(sortOnline(rows, 'updated', read).map((m) => m.mod_id)).toEqual([7, 6, 5, 4, 3, 2, 1]);
  });

  it('compares names without case or accents and digit runs as numbers, ties by name', () => {
    const { read } = fixture();
    const mods = [mod(1, 'Mod 10'), mod(2, 'mod 9'), mod(3, 'Élan'), mod(4, 'elan b')];
    expect(sortOnline(mods, 'name', read).map((m) => m.name)).toEqual(['Élan', 'elan b', 'mod 9', 'Mod 10']);
    // Equal download counts (missing counts as 0) fall back to the name.
    expect(sortOnline([mod(1, 'B'), mod(2, 'A', { mod_downloads: 0 }), mod(3, 'C', { mod_downloads: 5 })], 'downloads', read).map((m) => m.name)).toEqual(['C', 'A', 'B']);
  });

  it('ranks installed entries by conflict, update, disabled, then enabled', () => {
    const { read, inventory } = fixture();
    expect(sortInstalled(inventory, 'attention', read).map((e: InstalledMod) => e.name)).toEqual(['Cave Map', 'Cave Map', 'Axe Pack', 'Night Sky', 'Quiet Birds']);
    expect(sortInstalled(inventory, 'state', read).at(-1)?.name).toBe('Night Sky');
  });
});

describe('category origin', () => {
  // Through the site module's own reading of a record, so both sides agree on the source names.
  it.each([
    [{ category_id: 7, category_name: 'Maps' }, [{ category_id: 7, name: 'Maps', source: 'api' as const }], '', 'Maps category from Nexus game metadata.'],
    [{ category_name: 'Visuals' }, [], 'taxonomy', 'Visuals category from the local Sons Of The Forest taxonomy cache.'],
    [{ category_id: 2 }, [...LOCAL_TAXONOMY], 'taxonomy', 'Miscellaneous category from the local Sons Of The Forest taxonomy cache.'],
    [{ summary: 'A brighter torch for the caves.' }, [], 'inferred', 'Gameplay category inferred from API-provided mod text because the feed omitted category data.'],
  ])('reads %j as badge "%s"', (raw, categories, badge, title) => {
    expect(categoryOrigin(normalizeNexusMod({ mod_id: 1, name: 'Torch', ...raw }, categories))).toEqual({ badge, title });
  });
});

describe('texts of the view', () => {
  it('shows a long search as its first 33 characters in the chips', () => {
    const search = 'a'.repeat(40);
    expect(filterChips(filters({ search, install: 'tracked', category: 'Maps' }), 'latest_added', 'name')).toEqual([
      'Mode: Online Nexus', 'Feed: Latest', `Search: ${'a'.repeat(33)}...`, 'Category: Maps', 'Install: Tracked', 'Sort: name',
    ]);
    expect(filterChips(filters({ mode: 'installed', category: 'Maps', type: 'native' }), 'all', 'state')).toEqual([
      'Mode: Installed inventory', 'Type: Kestrine', 'Sort: state',
    ]);
  });

  const summary = (patch: Partial<SummaryInput>): SummaryInput => ({
    filters: filters(),
    feed: 'trending',
    visible: 3,
    loadedRows: 5,
    inventorySize: 8,
    attention: 0,
    error: '',
    loading: false,
    combinedView: false,
    sources: { vortex: 1, native: 2, manual: 5 },
    trackedLoaded: true,
    trackedCount: 0,
    ...patch,
  });

  it.each([
    [{ error: 'x' }, 'Showing retained results'],
    [{ error: 'x', loadedRows: 0 }, 'Catalog unavailable'],
    [{ loading: true, attention: 2 }, 'Loading catalog'],
    [{ attention: 2, filters: filters({ type: 'manual' }) }, '2 need attention'],
    [{ filters: filters({ install: 'tracked', category: 'Maps' }) }, 'Source filters active'],
    [{ filters: filters({ category: 'Maps', search: 'x' }) }, 'Category filter active'],
    [{ filters: filters({ search: 'x' }), combinedView: true }, 'Shared search'],
    [{ filters: filters({ search: 'x' }) }, 'Search active'],
    [{ filters: filters({ mode: 'installed', category: 'Maps' }), error: 'x', trackedCount: 3 }, '1 Vortex / 2 native / 5 manual'],
    [{ trackedCount: 3 }, '3 tracked'],
    [{}, 'Known Nexus catalog'],
  ] as [Partial<SummaryInput>, string][])('summary note for %j is %s', (patch, note) => {
    expect(panelSummary(summary(patch)).note).toBe(note);
  });

  it('reports the feed and loaded rows online, the inventory in installed mode', () => {
    expect(panelSummary(summary({ filters: filters({ category: 'Maps' }) }))).toMatchObject({ mode: 'Trending', total: 5, activeFilters: true });
    expect(panelSummary(summary({ filters: filters({ mode: 'installed', category: 'Maps' }) }))).toMatchObject({ mode: 'Installed', total: 8, activeFilters: false });
  });

  it('builds the note line from what is loaded', () => {
    const note = catalogNote({
      online: true, snapshotRows: 40, refreshedRows: 0, fallback: true, loadedAt: null, snapshotAt: Date.UTC(2026, 0, 1, 9, 5),
      shown: 12, known: 40, attention: 2, trackedLoaded: false, trackedCount: 0, conflictEntries: 0,
    });
    expect(note).toMatch(/^Official metadata cached for 10 minutes\. Account snapshots expire after 24 hours; use Refresh to sync\. 40 saved for this account\. Using local catalog fallback\. Remembered .*05.*\. 12 shown from 40 known\. 2 need attention\.$/);
  });

  it.each([
    [{ online: true, error: 'boom', loadedRows: 0, feed: 'trending' }, 'Nexus catalog unavailable', 'The Trending feed could not be loaded. Retry above or choose another feed.'],
    [{ online: true, error: 'boom', loadedRows: 1, filtersActive: true }, 'No Nexus mods match these filters', '1 catalog row is loaded, but the active filters hide every result. Clear filters or adjust the chips below.'],
    [{ online: false, loadedRows: 3, filtersActive: true }, 'No installed mods match these filters', '3 installed rows are loaded, but the active filters hide every result. Clear filters or adjust the chips below.'],
    [{ online: true, feed: 'latest_updated' }, 'No Nexus catalog rows loaded', 'The Updated feed for Online Nexus did not return visible rows yet. Refresh the catalog or choose another feed.'],
    [{ online: false }, 'No installed mods detected', 'Refresh inventory after installing with Vortex, the native store, or a manual local package.'],
  ] as const)('empty state for %j', (patch, title, text) => {
    const base: EmptyInput = { online: true, feed: 'all', error: '', loadedRows: 0, filtersActive: false };
    expect(emptyState({ ...base, ...patch })).toEqual({ title, text });
  });

  it.each([
    [new Error('  Mods request failed:\n\n 503  '), 'Mods request failed: 503'],
    ['', 'The request could not be completed. Try again.'],
    ['x'.repeat(281), `${'x'.repeat(277)}...`],
    ['y'.repeat(280), 'y'.repeat(280)],
  ])('error text of %j', (error, text) => {
    expect(nexusErrorText(error)).toBe(text);
  });

  it.each([
    [{ is_premium: true, is_supporter: true, membership_tier: 'lifetime' }, 'Premium Lifetime'],
    [{ is_premium: true }, 'Premium'],
    [{ is_supporter: true, membership_tier: 'gold_-club  member' }, 'Supporter Gold Club Member'],
    [{ membership_tier: 'early-bird' }, 'Early Bird'],
    [{ name: 'ann' }, 'Member'],
    [{}, 'Nexus user'],
  ])('membership of %j is %s', (user, text) => {
    expect(membershipText(user)).toBe(text);
  });

  it.each([
    ['10', '100', 10, 'low'],
    ['1', '100', 1, 'low'],
    ['0', '100', 0, 'normal'],
    ['25', '100', 25, 'warning'],
    ['26', '100', 26, 'normal'],
    [null, '100', 0, 'normal'],
  ] as const)('meter %j of %j is %i%% and %s', (remaining, limit, percent, level) => {
    expect(rateMeter(remaining, limit)).toMatchObject({ percent, level });
  });
});

describe('layout', () => {
  const base = { panelWidth: 1000, panelHeight: 1000, panelBottom: 1100, catalogTop: 100, guard: 42, othersHeight: 100, othersCount: 2, gap: 10 };
  it.each([
    // Roomy: F = 958, P = 838 (≥ 620 → ÷ 3.9), not tight.
    [{}, { catalogHeight: 958, listHeight: 838, cardMinHeight: 190, thumbWidth: 160, tight: false, veryTight: false }],
    // A short panel is tight and very tight; the catalog never drops below 320 nor the list below 260.
    [{ panelHeight: 700, panelBottom: 400 }, { catalogHeight: 320, listHeight: 260, cardMinHeight: 112, thumbWidth: 110, tight: true, veryTight: true }],
    // Mid height: P = 500 → ÷ 3.2 = 156.25; wide panel caps the thumbnail.
    [{ panelHeight: 930, panelBottom: 762, panelWidth: 2000 }, { catalogHeight: 620, listHeight: 500, cardMinHeight: 156, thumbWidth: 230, tight: false, veryTight: false }],
  ])('sizes for %j', (patch, sizes) => {
    expect(nexusLayout({ ...base, ...patch })).toEqual(sizes);
  });
});
