import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, fake } from '../test/fakeShell';
import { FakeDisk } from '../test/fakeDisk';
import { CHANGED_ROOT, matchKeysFor, type InstalledMod } from './installedMods';
import { newProfile, normalizeMod, type InstallPlan, type ModProfile } from './installPlans';
import { catalogImages, findInstalledMod, ModCatalog, type CatalogInstalledMod } from './modCatalog';
import { gameExePath, isPathValid } from './stores';

vi.mock('./shell', () => import('../test/fakeShell'));

const G = '/games/Sons';
let disk: FakeDisk;
let profile: { profile: ModProfile | null; revision: string | null };

beforeEach(() => {
  fake.reset();
  disk = new FakeDisk();
  disk.write(`${G}/SonsOfTheForest.exe`, 'MZ');
  gameExePath.set(`${G}/SonsOfTheForest.exe`);
  isPathValid.set(true);
  profile = { profile: null, revision: null };
  fake.on('read_mod_profile', () => structuredClone(profile));
  fake.on('write_mod_profile', (args) => {
    profile = { profile: structuredClone(args.profile as ModProfile), revision: `r${Math.random()}` };
    return structuredClone(profile);
  });
  ModCatalog.invalidateInstalledMods();
  ModCatalog.installPlanActive = false;
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  vi.restoreAllMocks();
});

function catalogMod(id: string, dependencies: unknown = []) {
  return normalizeMod({ mod_id: id, name: id, slug: id.toLowerCase(), user: { slug: 'ann' }, latestVersion: '1.0.0', dependencies });
}

function installRedLoaderMod(id: string, version = '1.0.0', { disabled = false } = {}) {
  disk.write(`${G}/Mods/${id}/manifest.json`, JSON.stringify({ id, name: id, version, author: 'Ann' }));
  disk.write(`${G}/Mods/${id}.${disabled ? 'disabled' : 'dll'}`, 'dll');
}

async function loaded(): Promise<CatalogInstalledMod[]> {
  await ModCatalog.loadInstalledMods();
  return ModCatalog.currentInstalledMods();
}

describe('the installed list', () => {
  it('decorates catalog entries by exact manifest ID and offers an update for a newer version', async () => {
    installRedLoaderMod('Axe', '0.9.0');
    installRedLoaderMod('Bow');
    await loaded();
    const [axe, bow, lowerCase] = ModCatalog.initModList([catalogMod('Axe'), catalogMod('Bow'), catalogMod('axe')]);
    expect(axe).toMatchObject({ isInstalled: true, hasUpdate: true, installedMod: { modName: 'Axe', isEnabled: true } });
    expect(bow).toMatchObject({ isInstalled: true, hasUpdate: false });
    expect(lowerCase).toMatchObject({ isInstalled: false, hasUpdate: false });
  });

  it('closes a plan whose steps were all applied and offers the root of an unfinished plan as an update', async () => {
    installRedLoaderMod('Axe');
    const plan = (status: string): InstallPlan => ({
      id: 'p',
      requestedRoots: ['axe'],
      steps: [
        {
          package: { ...catalogPackageOf('Axe'), version: '1.0.0' },
          action: 'install',
          before: null,
          status,
        },
      ],
    });
    profile = { profile: { ...newProfile(G), pendingPlan: plan('downloaded') }, revision: 'r1' };
    await loaded();
    expect(ModCatalog.pendingProfileRoot).toEqual({ gameRoot: G, modId: 'axe' });
    expect(ModCatalog.initModList([catalogMod('Axe')])[0].hasUpdate).toBe(true);
    expect(fake.commands()).not.toContain('write_mod_profile');

    ModCatalog.invalidateInstalledMods();
    profile = { profile: { ...newProfile(G), pendingPlan: plan('applied') }, revision: 'r2' };
    await loaded();
    expect(profile.profile).toMatchObject({ pendingPlan: null, requestedRoots: ['axe'] });
    expect(ModCatalog.pendingProfileRoot).toBeNull();
    expect(ModCatalog.initModList([catalogMod('Axe')])[0].hasUpdate).toBe(false);
  });

  it('runs one scan for loads started together, and lets no load store after an invalidation', async () => {
    installRedLoaderMod('Axe');
    const gate = deferred<void>();
    fake.on('read_mod_profile', async () => {
      await gate.promise;
      return structuredClone(profile);
    });
    const first = ModCatalog.loadInstalledMods();
    expect(ModCatalog.loadInstalledMods()).toBe(first);
    gate.resolve();
    await first;
    expect(fake.commands().filter((command) => command === 'read_mod_profile')).toHaveLength(1);
    expect(ModCatalog.currentInstalledMods()).toHaveLength(1);

    ModCatalog.invalidateInstalledMods();
    const late = deferred<void>();
    fake.on('read_mod_profile', async () => {
      await late.promise;
      return structuredClone(profile);
    });
    const running = ModCatalog.loadInstalledMods();
    ModCatalog.invalidateInstalledMods();
    late.resolve();
    await running;
    expect(ModCatalog.currentInstalledMods()).toEqual([]);
  });

  it('falls back to assembly and folder pairs only when the scan finds nothing, and needs their manifest', async () => {
    disk.write(`${G}/Mods/Foo.dll`, 'dll');
    disk.makeFolders(`${G}/Mods/Foo`);
    disk.write(`${G}/Mods/Foo/readme.txt`, 'hi');
    expect(await ModCatalog.readInstalledMods(G)).toEqual([]);

    disk.write(`${G}/Mods/Foo/manifest.json`, JSON.stringify({ id: 'foo-id', version: '2' }));
    const [entry] = await ModCatalog.readInstalledMods(G);
    expect(entry).toMatchObject({ modName: 'foo-id', isEnabled: true, assemblyPath: `${G}/Mods/Foo.dll` });
  });

  it('lists installed mods with their catalog entry, or one made from the manifest when the catalog fails', async () => {
    installRedLoaderMod('Axe');
    installRedLoaderMod('Bow');
    fake.on('plugin:http|fetch', (args) => {
      const url = args.url as string;
      if (url.endsWith('/api/mods/Axe')) return { status: 200, body: JSON.stringify({ data: { ...catalogMod('Axe'), name: 'Axe!' } }) };
      return { status: 500 };
    });
    const mods = await ModCatalog.getInstalledMods();
    expect(mods.map((entry) => [entry.name, entry.isInstalled, entry.installedMod?.modName])).toEqual([
      ['Axe!', true, 'Axe'],
      ['Bow', true, 'Bow'],
    ]);
    expect(mods[1]).toMatchObject({ mod_id: 'Bow', user: { name: 'Ann', slug: 'Ann' }, latestVersion: '1.0.0', type: 'Mod' });
  });
});

function catalogPackageOf(id: string) {
  return {
    id,
    name: id,
    version: '1.0.0',
    dependencies: [],
    dependencyBasis: 'catalog-current-identities',
    source: { provider: 'sotf-mods', author: 'ann', slug: id.toLowerCase(), url: `https://sotf-mods.com/mods/ann/${id}/download/1.0.0` },
    ownership: 'native',
    enabled: true,
  };
}

describe('toggleMod and uninstallMod', () => {
  it.each([
    ['disables by renaming the assembly', 'Axe', false, false, ['Axe.disabled', 'Axe/manifest.json'], null],
    ['enables by renaming it back', 'Axe', true, true, ['Axe.dll', 'Axe/manifest.json'], null],
    ['counts a mod already in the wanted state as switched', 'Axe', false, true, ['Axe.dll', 'Axe/manifest.json'], null],
  ])('%s', async (_, id, startDisabled, enable, files, failure) => {
    installRedLoaderMod(id, '1.0.0', { disabled: startDisabled });
    const [mod] = await loaded();
    const toggling = ModCatalog.toggleMod(mod, enable);
    if (failure) await expect(toggling).rejects.toThrow(failure);
    else await toggling;
    expect(disk.tree(`${G}/Mods`)).toEqual(files);
    expect(mod.isEnabled).toBe(enable);
  });

  it('fails naming the mod and the file when neither the file nor its counterpart exists', async () => {
    installRedLoaderMod('Axe');
    const [mod] = await loaded();
    disk.remove(`${G}/Mods/Axe.dll`, false);
    await expect(ModCatalog.toggleMod(mod, false)).rejects.toThrow(`Could not disable Axe: ${G}/Mods/Axe.dll does not exist.`);
    expect(mod.isEnabled).toBe(true);
  });

  it('refuses to replace a file already at the other name', async () => {
    installRedLoaderMod('Axe');
    const [mod] = await loaded();
    disk.write(`${G}/Mods/Axe.disabled`, 'older');
    await expect(ModCatalog.toggleMod(mod, false)).rejects.toThrow(`${G}/Mods/Axe.disabled already exists. Nothing was changed.`);
    expect(disk.read(`${G}/Mods/Axe.disabled`)).toBe('older');
  });

  it('leaves a file another program puts at the other name after the look alone', async () => {
    installRedLoaderMod('Axe');
    const [mod] = await loaded();
    const rename = fake.handlers.get('plugin:fs|rename')!;
    fake.on('plugin:fs|rename', (args) => {
      disk.write(`${G}/Mods/Axe.disabled`, 'slipped in');
      return rename(args);
    });
    await expect(ModCatalog.toggleMod(mod, false)).rejects.toBe(
      `Could not rename ${G}/Mods/Axe.dll to ${G}/Mods/Axe.disabled: File exists (os error 17)`,
    );
    expect(disk.read(`${G}/Mods/Axe.disabled`)).toBe('slipped in');
    expect(disk.exists(`${G}/Mods/Axe.dll`)).toBe(true);
  });

  it('moves a folder without an assembly into _Disabled and back', async () => {
    disk.write(`${G}/Mods/Pack/manifest.json`, JSON.stringify({ id: 'Pack', version: '1' }));
    const [mod] = await loaded();
    await ModCatalog.toggleMod(mod, false);
    expect(disk.tree(`${G}/Mods`)).toEqual(['_Disabled/Pack/manifest.json']);
    await ModCatalog.toggleMod(mod, true);
    expect(disk.tree(`${G}/Mods`)).toEqual(['Pack/manifest.json']);
  });

  it('uninstalls the assembly and the folder, and refuses a game folder that is no longer selected', async () => {
    installRedLoaderMod('Axe');
    installRedLoaderMod('Bow');
    const [axe, bow] = await loaded();
    await ModCatalog.uninstallMod(axe);
    expect(disk.tree(`${G}/Mods`)).toEqual(['Bow.dll', 'Bow/manifest.json']);
    gameExePath.set('/games/Other/SonsOfTheForest.exe');
    await expect(ModCatalog.uninstallMod(bow)).rejects.toThrow(CHANGED_ROOT);
    await expect(ModCatalog.toggleMod(bow, false)).rejects.toThrow(CHANGED_ROOT);
    expect(disk.tree(`${G}/Mods`)).toEqual(['Bow.dll', 'Bow/manifest.json']);
  });
});

describe('installModAtRoot', () => {
  it('refuses another mod while a plan is recorded, naming the recorded one, and refuses a second run', async () => {
    profile = {
      profile: { ...newProfile(G), pendingPlan: { id: 'p', requestedRoots: ['Axe'], steps: [{ package: catalogPackageOf('Axe'), action: 'install', before: null, status: 'planned' }] } },
      revision: 'r',
    };
    await expect(ModCatalog.installModAtRoot(catalogMod('Bow'), G)).rejects.toThrow(
      'This game folder has a pending plan for Axe. Retry that mod to resume its recorded versions and completed packages.',
    );
    expect(ModCatalog.installPlanActive).toBe(false);

    ModCatalog.installPlanActive = true;
    await expect(ModCatalog.installModAtRoot(catalogMod('Axe'), G)).rejects.toThrow(
      'Another mod install plan is running. Wait for it to finish before installing another mod.',
    );
  });
});

describe('the catalog requests', () => {
  it('asks for a page with its query keys in order, leaving out empty ones', async () => {
    fake.on('plugin:http|fetch', () => ({ status: 200, body: JSON.stringify({ data: [{ mod_id: 'a', dependencies: null }], meta: { pages: 3 } }) }));
    const page = await ModCatalog.fetchMods(2, 'newest', true, false, ' two words ', 'all', 'Library');
    expect(fake.calls.at(-1)?.args.url).toBe(
      'https://api.sotf-mods.com/api/mods?approved=true&orderby=newest&page=2&nsfw=false&search=two%20words&type=Library',
    );
    expect(page).toEqual({ data: [{ mod_id: 'a', dependencies: [] }], meta: { pages: 3 } });
  });

  it('answers nothing for a mod the catalog does not have, and fails on an error status', async () => {
    fake.on('plugin:http|fetch', (args) =>
      (args.url as string).endsWith('/gone') ? { status: 200, body: '{"status":false}' } : { status: 503 },
    );
    expect(await ModCatalog.fetchMod('gone')).toBeNull();
    await expect(ModCatalog.fetchMod('x y')).rejects.toThrow('Request failed: 503');
    expect(fake.calls.at(-1)?.args.url).toBe('https://api.sotf-mods.com/api/mods/x%20y');
  });

  it('lists images without placeholders or repeats', () => {
    expect(
      catalogImages({ imageUrl: ' https://i.example/a.png ', images: [{ url: 'https://placehold.co/1' }, { url: 'https://i.example/a.png' }, { url: 7 }, { url: 'https://i.example/b.png' }] }),
    ).toEqual(['https://i.example/a.png', 'https://i.example/b.png']);
  });
});

describe('findInstalledMod', () => {
  const entry = (id: string, fields: Partial<InstalledMod> = {}): InstalledMod => ({
    gameRoot: G,
    id,
    name: id,
    loaderType: 'bepinex-plugin',
    manifestType: 'BepInExPlugin',
    expectedLocation: 'BepInEx/plugins',
    installSource: 'vortex',
    store: 'Nexus Mods / Vortex',
    enabled: true,
    matchKeys: matchKeysFor(id),
    ...fields,
  });

  it('pairs by mod-site ID first, else by name among entries without an ID', () => {
    const byId = entry('Other Name', { nexusModId: '12' });
    const named = entry('Great Mod');
    const namedWithId = entry('Great Mod', { nexusModId: '99' });
    expect(findInstalledMod([named, byId], 'Great Mod', 12)).toBe(byId);
    expect(findInstalledMod([namedWithId, named], 'Great Mod', '13')).toBe(named);
    expect(findInstalledMod([namedWithId], 'Great Mod', null)).toBe(namedWithId);
    expect(findInstalledMod([named], 'Unknown', null, ["Great Mod's"])).toBe(named);
    expect(findInstalledMod([named], 'Unknown', null)).toBeNull();
  });
});
