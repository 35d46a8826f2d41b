import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fake } from '../test/fakeShell';
import { FakeDisk } from '../test/fakeDisk';
import {
  archiveNameCleanup,
  CHANGED_ROOT,
  entryKey,
  isEditable,
  matchKeysFor,
  nexusModIdOf,
  scanInstalledMods,
  setInstalledModEnabled,
  stableKey,
  VORTEX_REFUSAL,
  type InstalledMod,
} from './installedMods';
import { gameExePath, isPathValid } from './stores';

vi.mock('./shell', () => import('../test/fakeShell'));

const G = '/games/Sons';
let disk: FakeDisk;

beforeEach(() => {
  fake.reset();
  disk = new FakeDisk();
  disk.write(`${G}/SonsOfTheForest.exe`, 'MZ');
  gameExePath.set(`${G}/SonsOfTheForest.exe`);
  isPathValid.set(true);
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  vi.restoreAllMocks();
});

const manifest = (fields: Record<string, string>) => JSON.stringify(fields);
const byName = (entries: InstalledMod[], name: string) => {
  const found = entries.filter((entry) => entry.name === name);
  expect(found, name).toHaveLength(1);
  return found[0];
};

describe('scanInstalledMods', () => {
  it('finds RedLoader mods and libraries within four levels, skipping hidden folders and assembly-named folders', async () => {
    disk.write(`${G}/Mods/Foo/manifest.json`, manifest({ id: 'Foo', name: 'Foo Mod', version: '1.0', author: 'Ann' }));
    disk.write(`${G}/Mods/Foo.dll`, 'dll');
    disk.write(`${G}/Mods/LibInMods/manifest.json`, manifest({ id: 'LibInMods', type: 'Library' }));
    disk.write(`${G}/Mods/Inner/bin/Inner.disabled`, 'dll');
    disk.write(`${G}/Mods/Inner/manifest.json`, manifest({ id: 'Inner' }));
    disk.write(`${G}/Mods/a/b/c/Four/manifest.json`, manifest({ id: 'Four' }));
    disk.write(`${G}/Mods/a/b/c/Four/Five/manifest.json`, manifest({ id: 'Five' }));
    disk.write(`${G}/Mods/.vs/Hidden/manifest.json`, manifest({ id: 'Hidden' }));
    disk.write(`${G}/Mods/Odd.dll/manifest.json`, manifest({ id: 'Odd' }));
    disk.write(`${G}/Mods/Broken/manifest.json`, '{ not json');
    disk.write(`${G}/Libs/Core/manifest.json`, manifest({ id: 'Core', name: 'Core Lib' }));
    disk.write(`${G}/Mods/_Disabled/Sleepy/manifest.json`, manifest({ id: 'Sleepy' }));

    const entries = await scanInstalledMods(G);
    expect(entries.map((entry) => entry.name)).toEqual(['Broken', 'Core Lib', 'Foo Mod', 'Four', 'Inner', 'LibInMods', 'Sleepy']);

    expect(byName(entries, 'Foo Mod')).toMatchObject({
      id: 'Foo',
      version: '1.0',
      author: 'Ann',
      loaderType: 'redloader-mod',
      manifestType: 'Mod',
      expectedLocation: 'Mods',
      installSource: 'native',
      store: 'Kestrine',
      enabled: true,
      manifestPath: `${G}/Mods/Foo/manifest.json`,
      packagePath: `${G}/Mods/Foo`,
      assemblyPath: `${G}/Mods/Foo.dll`,
    });
    // The type decides the location, not the folder it was found in.
    expect(byName(entries, 'LibInMods')).toMatchObject({ loaderType: 'redloader-library', expectedLocation: 'Libs' });
    expect(byName(entries, 'Core Lib')).toMatchObject({ loaderType: 'redloader-library', manifestType: 'Library' });
    // An assembly inside the folder, disabled by its ending.
    expect(byName(entries, 'Inner')).toMatchObject({ assemblyPath: `${G}/Mods/Inner/bin/Inner.disabled`, enabled: false });
    expect(byName(entries, 'Sleepy')).toMatchObject({ enabled: false, assemblyPath: undefined });
    // An unreadable manifest still lists the folder, by its name.
    expect(byName(entries, 'Broken')).toMatchObject({ id: 'Broken', manifestType: 'Mod' });
    expect(console.warn).toHaveBeenCalledWith(`Failed to read manifest ${G}/Mods/Broken/manifest.json`, expect.anything());
  });

  it('lists every BepInEx assembly with its package folder and leaves the loader’s own plug-ins out', async () => {
    disk.write(`${G}/BepInEx/plugins/Pack/A.dll`, 'a');
    disk.write(`${G}/BepInEx/plugins/Pack/sub/B.dll`, 'b');
    disk.write(`${G}/BepInEx/plugins/Solo.disabled`, 's');
    disk.write(`${G}/BepInEx/plugins/_Disabled/Old/C.dll`, 'c');
    disk.write(`${G}/BepInEx/plugins/CorvaneLoader/Loader.dll`, 'l');
    disk.write(`${G}/BepInEx/plugins/_disabled/RedLoaderBepInExCompat/Compat.dll`, 'l');
    disk.write(`${G}/BepInEx/plugins/.cache/Hidden.dll`, 'h');

    const entries = await scanInstalledMods(G);
    expect(entries.map((entry) => entry.name)).toEqual(['A', 'B', 'C', 'Solo']);
    expect(byName(entries, 'A')).toMatchObject({
      loaderType: 'bepinex-plugin',
      manifestType: 'BepInExPlugin',
      expectedLocation: 'BepInEx/plugins',
      installSource: 'manual',
      store: 'Manual / local',
      packagePath: `${G}/BepInEx/plugins/Pack`,
      enabled: true,
    });
    expect(byName(entries, 'B').packagePath).toBe(`${G}/BepInEx/plugins/Pack`);
    expect(byName(entries, 'Solo')).toMatchObject({ packagePath: `${G}/BepInEx/plugins/Solo.disabled`, enabled: false });
    // The package folder keeps its spelling on disk.
    expect(byName(entries, 'C')).toMatchObject({ packagePath: `${G}/BepInEx/plugins/_Disabled/Old`, enabled: false });
  });

  it('marks what Vortex deployed as read-only, by file, by folder vote and by marker file', async () => {
    disk.write(
      `${G}/vortex.deployment.json`,
      JSON.stringify({
        stagingPath: '/staging',
        files: [
          { relPath: 'BepInEx\\plugins\\Great.dll', source: 'Great Mod-123-1-0-1700000000' },
          { relPath: 'Mods/Voted/one.txt', source: 'Loser' },
          { relPath: 'Mods/Voted/two.txt', source: 'Winner-9-1-12345678' },
          { relPath: 'Mods/Voted/three.txt', source: 'Winner-9-1-12345678' },
          { relPath: 'broken entry' },
        ],
      }),
    );
    disk.write(`${G}/BepInEx/plugins/_disabled/Great.disabled`, 'g');
    disk.write(`${G}/Mods/Voted/manifest.json`, manifest({ id: 'Voted' }));
    disk.write(`${G}/Mods/Marked/manifest.json`, manifest({ id: 'Marked' }));
    disk.write(`${G}/Mods/Marked/x/__folder_managed_by_vortex`, '');
    disk.write(`${G}/Mods/Mine/manifest.json`, manifest({ id: 'Mine' }));

    const entries = await scanInstalledMods(G);
    // A disabled file still finds the deployment entry of its enabled place.
    expect(byName(entries, 'Great')).toMatchObject({
      installSource: 'vortex',
      store: 'Nexus Mods / Vortex',
      vortexPackage: 'Great Mod-123-1-0-1700000000',
      nexusModId: '123',
    });
    expect(byName(entries, 'Voted')).toMatchObject({ vortexPackage: 'Winner-9-1-12345678', nexusModId: '9' });
    expect(byName(entries, 'Marked')).toMatchObject({ installSource: 'vortex', vortexPackage: 'Vortex package' });
    expect(byName(entries, 'Mine').installSource).toBe('native');
    expect(entries.filter(isEditable).map((entry) => entry.name)).toEqual(['Mine']);
  });

  it('counts a path the file scope refuses as present, and fails when the game folder itself is refused', async () => {
    disk.write(`${G}/Mods/Foo/manifest.json`, manifest({ id: 'Foo' }));
    disk.write(`${G}/Mods/Foo.dll`, 'dll');
    const exists = fake.handlers.get('plugin:fs|exists')!;
    fake.on('plugin:fs|exists', (args) => {
      if ((args.path as string).endsWith('Foo.dll')) throw `forbidden path: ${args.path}`;
      return exists(args);
    });
    expect((await scanInstalledMods(G))[0].assemblyPath).toBe(`${G}/Mods/Foo.dll`);

    fake.on('plugin:fs|exists', (args) => {
      throw `forbidden path: ${args.path}`;
    });
    await expect(scanInstalledMods(G)).rejects.toBe(`forbidden path: ${G}`);
  });
});

describe('setInstalledModEnabled', () => {
  async function only(): Promise<InstalledMod> {
    const entries = await scanInstalledMods(G);
    expect(entries).toHaveLength(1);
    return entries[0];
  }

  it.each([
    {
      what: 'an assembly beside its manifest folder',
      files: ['Mods/Foo/manifest.json', 'Mods/Foo.dll'],
      disabled: ['Mods/Foo.disabled', 'Mods/Foo/manifest.json'],
    },
    {
      what: 'a manifest folder without an assembly',
      files: ['Mods/Foo/manifest.json'],
      disabled: ['Mods/_Disabled/Foo/manifest.json'],
    },
    {
      what: 'a library folder with its assembly inside',
      files: ['Libs/Foo/manifest.json', 'Libs/Foo/sub/readme.txt'],
      disabled: ['Libs/_Disabled/Foo/manifest.json', 'Libs/_Disabled/Foo/sub/readme.txt'],
    },
    {
      what: 'a BepInEx plug-in file',
      files: ['BepInEx/plugins/Pack/Foo.dll'],
      disabled: ['BepInEx/plugins/Pack/Foo.disabled'],
    },
  ])('disables and enables $what with the same stable key', async ({ files, disabled }) => {
    for (const file of files) disk.write(`${G}/${file}`, file.endsWith('.json') ? manifest({ id: 'Foo' }) : 'x');
    const before = await only();
    const entry = { ...before };
    await setInstalledModEnabled(entry, false);
    expect(disk.tree(G).filter((file) => file !== 'SonsOfTheForest.exe')).toEqual(disabled);
    const off = await only();
    expect(off.enabled).toBe(false);
    expect(stableKey(off)).toBe(stableKey(before));
    // The entry was updated in place to what a rescan finds.
    expect({ enabled: entry.enabled, packagePath: entry.packagePath, assemblyPath: entry.assemblyPath }).toEqual({
      enabled: off.enabled,
      packagePath: off.packagePath,
      assemblyPath: off.assemblyPath,
    });

    await setInstalledModEnabled(off, true);
    expect(disk.tree(G).filter((file) => file !== 'SonsOfTheForest.exe')).toEqual([...files].sort());
    const on = await only();
    expect(on.enabled).toBe(true);
    expect(entryKey(on)).toBe(entryKey(before));
  });

  it('restores a disabled BepInEx package folder whole, by the names found on disk', async () => {
    disk.write(`${G}/BepInEx/plugins/_Disabled/Pack/A.dll`, 'a');
    disk.write(`${G}/BepInEx/plugins/_Disabled/Pack/B.disabled`, 'b');
    const entries = await scanInstalledMods(G);
    const a = entries.find((entry) => entry.name === 'A')!;
    await setInstalledModEnabled(a, true);
    expect(a).toMatchObject({ enabled: true, packagePath: `${G}/BepInEx/plugins/Pack`, assemblyPath: `${G}/BepInEx/plugins/Pack/A.dll` });
    expect(disk.tree(`${G}/BepInEx`)).toEqual(['plugins/Pack/A.dll', 'plugins/Pack/B.disabled']);
    // Disabling a file in the restored folder renames only it.
    await setInstalledModEnabled(a, false);
    expect(disk.tree(`${G}/BepInEx`)).toEqual(['plugins/Pack/A.disabled', 'plugins/Pack/B.disabled']);
  });

  it('uses an existing _disabled folder in any letter case instead of making a second one', async () => {
    disk.write(`${G}/Mods/_disabled/Other/manifest.json`, manifest({ id: 'Other' }));
    disk.write(`${G}/Mods/Foo/manifest.json`, manifest({ id: 'Foo' }));
    const foo = (await scanInstalledMods(G)).find((entry) => entry.id === 'Foo')!;
    await setInstalledModEnabled(foo, false);
    expect(foo.packagePath).toBe(`${G}/Mods/_disabled/Foo`);
    expect(disk.tree(`${G}/Mods`)).toEqual(['_disabled/Foo/manifest.json', '_disabled/Other/manifest.json']);
  });

  it('leaves a folder another program puts at the disabled place after the look alone', async () => {
    disk.write(`${G}/Mods/Foo/manifest.json`, manifest({ id: 'Foo' }));
    const entry = await only();
    const rename = fake.handlers.get('plugin:fs|rename')!;
    fake.on('plugin:fs|rename', (args) => {
      disk.write(`${G}/Mods/_Disabled/Foo/theirs.txt`, 'theirs');
      return rename(args);
    });
    await expect(setInstalledModEnabled(entry, false)).rejects.toBe(
      `Could not rename ${G}/Mods/Foo to ${G}/Mods/_Disabled/Foo: File exists (os error 17)`,
    );
    expect(disk.tree(`${G}/Mods`)).toEqual(['Foo/manifest.json', '_Disabled/Foo/theirs.txt']);
  });

  it('refuses Vortex entries, a changed game folder and a rename onto an existing file, changing nothing', async () => {
    disk.write(`${G}/Mods/Foo/manifest.json`, manifest({ id: 'Foo' }));
    disk.write(`${G}/Mods/Foo.dll`, 'new');
    disk.write(`${G}/Mods/Foo.disabled`, 'old');
    const entry = await only();
    const before = disk.tree(G);

    await expect(setInstalledModEnabled({ ...entry, installSource: 'vortex' }, false)).rejects.toThrow(VORTEX_REFUSAL);
    await expect(setInstalledModEnabled(entry, false)).rejects.toThrow(`${G}/Mods/Foo.disabled already exists`);
    expect(disk.read(`${G}/Mods/Foo.disabled`)).toBe('old');

    gameExePath.set('/games/Other/SonsOfTheForest.exe');
    await expect(setInstalledModEnabled(entry, false)).rejects.toThrow(CHANGED_ROOT);
    gameExePath.set(`${G}/SonsOfTheForest.exe`);
    isPathValid.set(false);
    await expect(setInstalledModEnabled(entry, false)).rejects.toThrow(CHANGED_ROOT);
    expect(disk.tree(G)).toEqual(before);
  });
});

describe('name keys', () => {
  it.each([
    { values: ['Foo Bar'], keys: ['foobar'] },
    { values: ['Tom & Jerry’s Mod v1.2.3'], keys: ['tomandjerrysmodv123', 'tomandjerrymodv123', 'tomandjerrysmod', 'tomandjerrymod'] },
    { values: ['Great Mod-123-1-0-1700000000'], keys: ['greatmod123101700000000', 'greatmod'] },
    { values: ['/games/Sons/Mods/Cool.dll', '', null, undefined], keys: ['gamessonsmodscooldll', 'cool'] },
    { values: ['Cool', 'cool', 'COOL'], keys: ['cool'] },
  ])('matchKeysFor($values)', ({ values, keys }) => {
    expect(matchKeysFor(...values)).toEqual(keys);
  });

  it('cleans archive names and reads the mod-site id only from the archive suffix', () => {
    expect(archiveNameCleanup(' Better Trees 2.1 ')).toBe('Better Trees');
    expect(archiveNameCleanup('Better Trees-55-2-1-1699999999')).toBe('Better Trees');
    expect(archiveNameCleanup('Version 7')).toBe('Version 7');
    expect(nexusModIdOf('Great Mod-123-1-0-1700000000')).toBe('123');
    expect(nexusModIdOf('Great Mod-123-1700000000')).toBeUndefined();
    expect(nexusModIdOf('Great Mod')).toBeUndefined();
  });

  it('keeps the stable key across the disabled spellings of one entry', () => {
    const base = { gameRoot: G, id: 'Foo', loaderType: 'redloader-mod' } as InstalledMod;
    const on = { ...base, manifestPath: `${G}/Mods/Foo/manifest.json` };
    const off = { ...base, manifestPath: `${G}/Mods/_Disabled/Foo/manifest.json` };
    expect(entryKey(off)).not.toBe(entryKey(on));
    expect(stableKey(off)).toBe(stableKey(on));
    const plugin = { ...base, loaderType: 'bepinex-plugin', assemblyPath: `${G}/BepInEx/plugins/Foo.DLL` } as InstalledMod;
    expect(stableKey({ ...plugin, assemblyPath: `${G}/BepInEx/plugins/Foo.disabled` })).toBe(stableKey(plugin));
  });
});
