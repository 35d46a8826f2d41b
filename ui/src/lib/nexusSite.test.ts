import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('./shell', () => import('../test/fakeShell'));

import { deferred, fake } from '../test/fakeShell';
import {
  confirmNexusSignIn,
  continueNestedDependencyCheck,
  CREDENTIALS_CHANGING,
  fetchNexusCategories,
  fetchNexusChangelogs,
  fetchNexusEndorsements,
  fetchNexusFeed,
  fetchNexusFileDependencies,
  mergeNexusMods,
  normalizeNexusDependencies,
  normalizeNexusMod,
  fetchNexusTrackedMods,
  getNexusSession,
  mergeNexusCategories,
  NOT_CURRENT,
  onNexusSignedOut,
  recommendedNexusFile,
  resetNexusCaches,
  startNestedDependencyCheck,
  trackNexusMod,
} from './nexusSite';

const session = (name: string) => ({ is_connected: true, user: { user_id: 7, name }, rate_limit: null, error: null });

beforeEach(() => {
  fake.reset();
  resetNexusCaches();
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('cached requests', () => {
  it('sends one command for calls of one key while it runs, even forced ones', async () => {
    const answer = deferred();
    fake.on('nexus_get_session', () => answer.promise);
    const calls = [getNexusSession(), getNexusSession(), getNexusSession({ force: true })];
    answer.resolve(session('a'));
    expect(await Promise.all(calls)).toEqual([session('a'), session('a'), session('a')]);
    expect(fake.commands()).toEqual(['nexus_get_session']);
  });

  it('answers from the cache for ten minutes, and asks again when forced or older', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    let n = 0;
    fake.on('nexus_get_session', () => session(`answer ${++n}`));
    expect((await getNexusSession()).user?.name).toBe('answer 1');
    vi.advanceTimersByTime(599_999);
    expect((await getNexusSession()).user?.name).toBe('answer 1');
    vi.advanceTimersByTime(1);
    expect((await getNexusSession()).user?.name).toBe('answer 2');
    expect((await getNexusSession({ force: true })).user?.name).toBe('answer 3');
  });

  it('never caches a failed request', async () => {
    let fail = true;
    fake.on('nexus_fetch_user_tracked_mods', () => {
      if (fail) throw 'Tracked mods failed: 503';
      return { tracked_mods: [{ mod_id: 5, name: 'Five' }], rate_limit: null };
    });
    await expect(fetchNexusTrackedMods()).rejects.toBe('Tracked mods failed: 503');
    fail = false;
    expect((await fetchNexusTrackedMods()).tracked_mods).toEqual([{ mod_id: 5, name: 'Five', game_domain_name: undefined }]);
    expect(fake.commands()).toHaveLength(2);
  });

  it('refuses an answer that arrives after the caches were reset, and does not keep it', async () => {
    const late = deferred();
    fake.on('nexus_get_session', () => late.promise);
    const pending = getNexusSession();
    resetNexusCaches();
    late.resolve(session('old account'));
    await expect(pending).rejects.toThrow(NOT_CURRENT);
    fake.on('nexus_get_session', () => session('new account'));
    expect((await getNexusSession()).user?.name).toBe('new account');
  });

  it('refuses requests while a sign-in is being confirmed, then starts from the confirmed session', async () => {
    const confirmed = deferred();
    fake.on('nexus_get_session', () => confirmed.promise);
    const confirming = confirmNexusSignIn();
    await expect(getNexusSession()).rejects.toThrow(CREDENTIALS_CHANGING);
    await expect(trackNexusMod(3)).rejects.toThrow(CREDENTIALS_CHANGING);
    confirmed.resolve(session('signed in'));
    expect((await confirming).user?.name).toBe('signed in');
    expect((await getNexusSession()).user?.name).toBe('signed in');
    expect(fake.commands()).toEqual(['nexus_get_session']);
  });

  it('drops the tracked-mods cache after tracking and every cache when the site signs out', async () => {
    fake.on('nexus_fetch_user_tracked_mods', () => ({ data: [{ mod: { id: 9 }, game: { domain_name: 'sonsoftheforest' } }] }));
    fake.on('nexus_track_sotf_mod', () => ({ ok: true }));
    fake.on('nexus_fetch_user_endorsements', () => [{ id: 2, endorsement_status: 'Endorsed' }, { id: 0 }]);
    await fetchNexusTrackedMods();
    await trackNexusMod(9);
    expect((await fetchNexusTrackedMods()).tracked_mods).toEqual([{ mod_id: 9, game_domain_name: 'sonsoftheforest', name: undefined }]);
    expect((await fetchNexusEndorsements()).endorsements).toMatchObject([{ mod_id: 2, status: 'Endorsed' }]);
    const handler = vi.fn();
    await onNexusSignedOut(handler);
    fake.emit('nexus-signed-out');
    expect(handler).toHaveBeenCalledOnce();
    await fetchNexusEndorsements();
    expect(fake.commands().filter((c) => !c.startsWith('plugin:'))).toEqual([
      'nexus_fetch_user_tracked_mods', 'nexus_track_sotf_mod', 'nexus_fetch_user_tracked_mods',
      'nexus_fetch_user_endorsements', 'nexus_fetch_user_endorsements',
    ]);
  });
});

describe('categories', () => {
  it('caches the local taxonomy when the site gives no categories', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    fake.on('nexus_fetch_sotf_game_info', () => {
      throw 'Game information failed: 500';
    });
    const names = (await fetchNexusCategories()).map((c) => c.name);
    expect(names).toEqual(['Gameplay', 'Miscellaneous', 'Visuals']);
    await fetchNexusCategories();
    expect(fake.commands()).toEqual(['nexus_fetch_sotf_game_info']);
  });

  it('reads the game answer, aliases names, drops the game and merges with the taxonomy', async () => {
    fake.on('nexus_fetch_sotf_game_info', () => ({
      game: {
        data: {
          categories: {
            a: { category_id: 0, name: 'Sons of the Forest' },
            b: { id: 11, category_name: 'Quality_of-Life', parent_id: 1 },
            c: { game_category_id: 12, title: 'Textures' },
            d: { category_id: 20, name: 'Audio' },
            e: { category_id: 21, name: 'sonsoftheforest' },
            f: { name: '  ' },
          },
        },
      },
    }));
    expect(await fetchNexusCategories()).toEqual([
      { category_id: 11, parent_category_id: 1, name: 'Gameplay', source: 'api' },
      { category_id: 2, name: 'Miscellaneous', source: 'local' },
      { category_id: 12, name: 'Visuals', source: 'api' },
      { category_id: 20, name: 'Audio', source: 'api' },
    ]);
  });

  it('lets a site entry without id take the id of the taxonomy entry it replaces', () => {
    expect(mergeNexusCategories([{ name: 'miscellaneous', source: 'api' }, { category_id: 2, name: 'Miscellaneous', source: 'local' }])).toEqual([
      { category_id: 2, name: 'miscellaneous', source: 'api' },
    ]);
  });
});

describe('recommended file', () => {
  const file = (name: string, category: string, extra: Record<string, unknown> = {}) => ({ name, category_name: category, ...extra });
  it.each([
    ['the primary one', [file('old', 'OLD_VERSION', { is_primary: true }), file('a', 'optional'), file('b', 'main', { is_primary: true })], 'b'],
    ['the main one', [file('a', 'optional'), file('b', 'Main')], 'b'],
    ['the newest', [file('a', 'optional', { uploaded_timestamp: 5 }), file('b', 'update', { uploaded_timestamp: 9 })], 'b'],
    ['the first when all are archived', [file('a', 'archived'), file('b', 'removed')], 'a'],
  ])('is %s', (_, files, name) => {
    expect(recommendedNexusFile(files)?.name).toBe(name);
  });

  it('is none for no files', () => {
    expect(recommendedNexusFile([])).toBeNull();
  });
});

describe('mod records', () => {
  const mods = (from: number, count: number) => Array.from({ length: count }, (_, i) => ({ mod_id: from + i, name: `Mod ${from + i}` }));

  it.each([
    ['stops after a short page', [{ mods: mods(1, 80) }, { mods: { nodes: mods(81, 37) } }], [0, 80], 117],
    ['stops at the known total', [{ mods: mods(1, 80), total_count: 160 }, { mods: { data: mods(81, 80) } }], [0, 80], 160],
  ])('reads the full catalog in pages: %s', async (_, pages: unknown[], offsets, count) => {
    fake.on('nexus_fetch_sotf_game_info', () => ({ game: { categories: [] } }));
    fake.on('nexus_fetch_sotf_mods_graphql', (args) => pages[Number(args.offset) / 80] ?? { mods: mods(999, 80) });
    const feed = await fetchNexusFeed('all');
    expect(fake.calls.filter((c) => c.command === 'nexus_fetch_sotf_mods_graphql').map((c) => c.args.offset)).toEqual(offsets);
    expect(feed.mods).toHaveLength(count);
  });

  it('keeps the first entry of a mod listed twice and fills its empty fields from the second', () => {
    const first = normalizeNexusMod({ mod_id: 4, name: 'First', summary: '', picture_url: 'https://a.example/1.png', updated_timestamp: 5 }, []);
    const second = normalizeNexusMod({ mod_id: 4, name: 'Second', summary: 'Filled', version: '1.1', picture_url: 'https://a.example/2.png' }, []);
    const [merged] = mergeNexusMods([first, second]);
    expect(merged).toMatchObject({ name: 'First', summary: 'Filled', version: '1.1', picture_url: 'https://a.example/1.png' });
    expect(merged.image_urls).toEqual(['https://a.example/1.png', 'https://a.example/2.png']);
  });

  it.each([
    ['HD Texture Pack', 'Visuals'],
    ['Base Builder', 'Gameplay'],
    ['Better UI', 'Visuals'],
    ['Sound Pack Builder', 'Visuals'],
    ['Suitable Tweaks', 'Miscellaneous'],
  ])('infers the category of %s as %s', (name, category) => {
    expect(normalizeNexusMod({ mod_id: 1, name }, [])).toMatchObject({ category_name: category, category_source: 'inferred' });
  });

  it('reads the fields of the site shapes, and keeps only safe images', () => {
    const mod = normalizeNexusMod(
      {
        gameScopedId: '31',
        title: 'Bepinex Tool',
        description: '<b>Fast&amp;amp;safe</b> load\\save',
        uploader: { name: 'Ann' },
        thumbnailUrl: '//cdn.example/t.png',
        images: [{ url: 'javascript:alert(1)' }, { image: { src: 'www.cdn.example/i.png' } }],
        category: { name: 'Quality of Life' },
        updatedAt: '2024-01-02T00:00:00Z',
      },
      [],
    );
    expect(mod).toMatchObject({
      mod_id: 31, name: 'Bepinex Tool', summary: 'Fast&safe load / save', author: 'Ann', uploaded_by: 'Ann',
      picture_url: 'https://cdn.example/t.png', image_urls: ['https://cdn.example/t.png', 'https://www.cdn.example/i.png'],
      category_id: 4, category_name: 'Gameplay', category_source: 'local', updated_timestamp: 1704153600, loader_type: 'BepInEx',
    });
  });

  it('reads changelogs given as an object of versions', async () => {
    fake.on('nexus_fetch_mod_changelogs', () => ({ changelogs: { '1.0': ['First &amp; <i>best</i>'], '1.1': [] }, rate_limit: null }));
    expect((await fetchNexusChangelogs(3)).changelogs).toEqual([{ version: '1.0', changes: 'First & best', updated_at: undefined }]);
  });
});

describe('file dependencies', () => {
  const range = (min: string, max: string) => ({
    id: 'dep-1',
    dependency_ranges: [
      {
        target_group: { name: 'Core files', mod: { game_scoped_id: 5, name: 'Shared Library' } },
        min_version: { version: min, file: { game_scoped_id: 10, id: 'f-10', name: 'Library A' } },
        max_version: { version: max, file: { game_scoped_id: 11, id: 'f-11', name: 'Library B' } },
      },
    ],
  });

  it.each([
    ['1.2', 'v1.2', '1.2', 'Requires 1.2'],
    ['1.0', '2.0', undefined, 'Requires 1.0 - 2.0'],
  ])('reads a range from %s to %s', (min, max, version, requirement) => {
    expect(normalizeNexusDependencies({ data: { dependencies: [range(min, max)] } })).toEqual([
      {
        id: 'dep-1', mod_id: 5, file_id: 11, nexus_file_id: 'f-11', mod_name: 'Shared Library', file_name: 'Library B',
        version, version_requirement: requirement, group_name: 'Core files', candidates: [],
      },
    ]);
  });

  it('reads a requirement one of several files satisfies as one entry with its candidates', () => {
    const record = {
      id: 'dep-2',
      candidate_mod_files: [
        { mod: { game_scoped_id: 7, name: 'Loader' }, candidate_versions: [{ game_scoped_id: 70, id: 'a', name: 'Loader main', version: '2.0' }, { game_scoped_id: 71, id: 'b', name: 'Loader lite', version: '2.0' }] },
      ],
    };
    const [entry, ...rest] = normalizeNexusDependencies([record, { edges: [{ node: record }] }]);
    expect(rest).toEqual([]);
    expect(entry).toMatchObject({ id: 'dep-2', mod_id: 7, file_id: 70, nexus_file_id: 'a', mod_name: 'Loader', version: '2.0' });
    expect(entry.candidates.map((c) => c.file_id)).toEqual([70, 71]);
  });

  it('marks a requirement without compatible files as unresolved', () => {
    expect(normalizeNexusDependencies([{ id: 'x', candidate_mod_files: [] }])).toEqual([
      { id: 'x', mod_name: 'Unresolved dependency', version_requirement: 'No compatible file versions were returned', candidates: [] },
    ]);
  });

  it('reads a plain record and a file-shaped record, and caches per file key', async () => {
    fake.on('nexus_fetch_file_dependencies', () => ({
      dependencies: [
        { mod_id: 3, mod_name: 'Plain', file_id: 30, version: '1.0' },
        { mod_game_scoped_id: 4, game_scoped_id: 40, uid: 'u-40', name: 'file.zip', file_name: 'file.zip' },
      ],
      rate_limit: null,
    }));
    const { dependencies } = await fetchNexusFileDependencies(9, { nexusFileId: ' n ' });
    await fetchNexusFileDependencies(9, { nexusFileId: 'n' });
    expect(fake.commands()).toEqual(['nexus_fetch_file_dependencies']);
    expect(dependencies).toMatchObject([
      { mod_id: 3, mod_name: 'Plain', file_id: 30, version: '1.0' },
      { mod_id: 4, file_id: 40, nexus_file_id: 'u-40', mod_name: 'Unknown dependency', file_name: 'file.zip' },
    ]);
  });
});

describe('nested dependency walk', () => {
  const dep = (file_id: number, mod_name: string, extra: Record<string, unknown> = {}) => ({ id: `d${file_id}`, file_id, mod_name, candidates: [], ...extra });

  it('follows dependencies a level deeper per step, each file once, and skips unmet versions', async () => {
    const graph: Record<number, unknown[]> = {
      1: [dep(2, 'Two'), dep(3, 'Three', { version_requirement: 'Requires 2.0' })],
      2: [dep(1, 'One again'), dep(4, 'Four')],
      4: [dep(5, 'Five')],
      5: [],
    };
    fake.on('nexus_fetch_file_dependencies', (args) => ({ dependencies: graph[Number(args.fileId)] ?? [], rate_limit: { hourly: '9' } }));
    const start = startNestedDependencyCheck([dep(1, 'One'), dep(1, 'One twice'), dep(9, 'Picked', { candidates: [dep(8, 'x')] })]);
    expect(start.pending).toEqual([{ fileId: 1, nexusFileId: '', parentName: 'One', depth: 1 }]);
    const first = (await continueNestedDependencyCheck(start, () => true, (d) => d))!;
    expect(first.status).toBe('partial');
    expect(first.pending).toEqual([{ fileId: 4, nexusFileId: '', parentName: 'Four', depth: 3 }]);
    const second = (await continueNestedDependencyCheck(first, () => true, (d) => d))!;
    expect(second).toMatchObject({ status: 'complete', checkedFiles: 4, depthLimit: 4, rateLimit: { hourly: '9' } });
    expect(second.sources.map((s) => `${s.parentName}->${s.dependency.mod_name}`)).toEqual([
      'One->Two', 'One->Three', 'Two->One again', 'Two->Four', 'Four->Five',
    ]);
  });

  it('answers nothing once the caller moved on, and a failure while current', async () => {
    let down = true;
    fake.on('nexus_fetch_file_dependencies', (args) => {
      if (down && args.fileId === 2) throw 'File dependencies failed: 502';
      return { dependencies: args.fileId === 1 ? [dep(2, 'Two')] : [] };
    });
    const start = startNestedDependencyCheck([dep(1, 'One')]);
    expect(await continueNestedDependencyCheck(start, () => false, (d) => d)).toBeNull();
    const failed = (await continueNestedDependencyCheck(start, () => true, (d) => d))!;
    expect(failed).toMatchObject({ status: 'failed', error: 'File dependencies failed: 502', checkedFiles: 1 });
    expect(failed.sources.map((s) => s.dependency.mod_name)).toEqual(['Two']);
    // The retry continues with the file that failed rather than skipping it.
    expect(failed.pending.map((p) => p.fileId)).toEqual([2]);
    down = false;
    expect(await continueNestedDependencyCheck(failed, () => true, (d) => d)).toMatchObject({ status: 'complete', checkedFiles: 2, pending: [] });
  });
});
