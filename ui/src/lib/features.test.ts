import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import {
  createKestrineLoaderFeature,
  createMelonLoaderFeature,
  createUnityExplorerFeature,
  FeatureAction,
} from './features';
import { RELEASE_SITE_UNREACHABLE, ReleaseList } from './releases';
import { gameExePath, processName } from './stores';
import { archive, type FakeDisk } from '../test/fakeDisk';
import { GAME, installRelease, loaderRelease, selectedPlayerGame, type FakeReleaseSite } from '../test/fakeLoaderRelease';
import { deferred, fake } from '../test/fakeShell';

vi.mock('./shell', () => import('../test/fakeShell'));

let disk: FakeDisk;
let site: FakeReleaseSite;

beforeEach(() => {
  fake.reset();
  ({ disk, site } = selectedPlayerGame());
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  vi.restoreAllMocks();
});

// A release list answering from a fixed tag, or failing.
function releases(latest: string | null | { failure: unknown }): ReleaseList {
  const list = new ReleaseList('someone/UnityExplorer_Sons', 'UnityExplorer.zip');
  list.getLatest = async () => {
    if (latest !== null && typeof latest === 'object') throw latest.failure;
    return latest;
  };
  return list;
}

describe('Kestrine Loader feature', () => {
  it.each([
    { installed: null, mode: FeatureAction.Install, label: 'Kestrine Loader 1.4.0' },
    { installed: '1.3.0', mode: FeatureAction.Update, label: 'Kestrine Loader 1.4.0' },
    { installed: '1.4.0', mode: FeatureAction.Uninstall, label: 'Kestrine Loader 1.4.0' },
    { installed: '1.5.0', mode: FeatureAction.Uninstall, label: 'Kestrine Loader 1.4.0' },
  ])('with $installed installed and 1.4.0 published, the mode is $mode', async ({ installed, mode, label }) => {
    const published = loaderRelease('1.4.0');
    site.publish(published);
    if (installed) installRelease(disk, loaderRelease(installed));
    const feature = createKestrineLoaderFeature();
    expect(await feature.refreshMode()).toBe(mode);
    expect(feature.getMode()).toBe(mode);
    expect(feature.getRemoteVersionString(true)).toBe(label);
    expect(feature.canDoAction()).toBe(true);
    expect(feature.releaseWarning).toBeNull();
  });

  it('offers no install, only removal, while no manifest can be had', async () => {
    installRelease(disk, loaderRelease('1.4.0'));
    const feature = createKestrineLoaderFeature();
    expect(await feature.refreshMode()).toBe(FeatureAction.Uninstall);
    expect(feature.releaseWarning).toBe('Latest Kestrine Loader release information is unavailable.');
    expect(feature.canDoAction(FeatureAction.Install)).toBe(false);
    expect(feature.canDoAction(FeatureAction.Uninstall)).toBe(true);
  });

  it('turns an installed version that is not a version into a release warning', async () => {
    site.publish(loaderRelease('1.4.0'));
    installRelease(disk, loaderRelease('1.4.0'), 'nightly');
    const feature = createKestrineLoaderFeature();
    expect(await feature.refreshMode()).toBe(FeatureAction.Uninstall);
    expect(feature.releaseWarning).toBe('Could not check Kestrine Loader releases: Invalid version: nightly');
  });

  it('stores nothing from a refresh overtaken by a change of game', async () => {
    site.publish(loaderRelease('1.4.0'));
    const feature = createKestrineLoaderFeature();
    const held = deferred();
    const exists = fake.handlers.get('plugin:fs|exists')!;
    fake.on('plugin:fs|exists', async (args) => {
      await held.promise;
      return exists(args);
    });
    const refresh = feature.refreshMode();
    gameExePath.set('/games/Other/SonsOfTheForest.exe');
    held.resolve(undefined);
    expect(await refresh).toBe(FeatureAction.Install);
    expect(feature.canDoAction(FeatureAction.Install)).toBe(false);
    expect(feature.getRemoteVersionString()).toBeNull();
  });

  it('installs the published loader and makes the Mods folder', async () => {
    const published = loaderRelease('1.4.0');
    site.publish(published);
    const feature = createKestrineLoaderFeature();
    await feature.refreshMode();
    await feature.handle(FeatureAction.Install);
    expect(disk.exists(`${GAME}/Mods`)).toBe(true);
    expect(disk.read(`${GAME}/winhttp.dll`)).toBe(published.files['winhttp.dll']);
    expect(feature.getMode()).toBe(FeatureAction.Uninstall);
  });

  it('removes its folders, whatever the letter case of _RedLoader, and its two bootstrap files', async () => {
    installRelease(disk, loaderRelease('1.4.0'));
    for (const file of ['_redLOADER/a.dll', 'BepInEx/plugins/RedLoaderBepInExCompat/b.dll', 'dobby.dll', 'version.dll']) {
      disk.write(`${GAME}/${file}`, 'x');
    }
    disk.write(`${GAME}/BepInEx/config/loader.cfg`, 'kept');
    const feature = createKestrineLoaderFeature();
    await feature.handle(FeatureAction.Uninstall);
    expect(get(processName)).toBe('Removing Kestrine Loader...');
    expect(disk.tree(GAME)).toEqual([
      'BepInEx/config/loader.cfg',
      'BepInEx/core/BepInEx.Core.dll',
      'SonsOfTheForest.exe',
      'winhttp.dll',
    ]);
  });
});

describe('MelonLoader feature', () => {
  it('can only be removed, and removal takes its folder and bootstrap files but not other mods', async () => {
    const feature = createMelonLoaderFeature();
    expect(await feature.refreshMode()).toBe(FeatureAction.Install);
    expect(feature.canDoAction()).toBe(false);

    for (const file of ['MelonLoader/net6/MelonLoader.dll', 'dobby.dll', 'version.dll', 'Mods/Other.dll', 'UserData/x.cfg']) {
      disk.write(`${GAME}/${file}`, 'x');
    }
    expect(await feature.refreshMode()).toBe(FeatureAction.Uninstall);
    expect(feature.canDoAction()).toBe(true);
    expect(feature.canDoAction(FeatureAction.Install)).toBe(false);
    expect(feature.getName()).toBe('MelonLoader');

    await feature.handle(FeatureAction.Uninstall);
    expect(disk.tree(GAME)).toEqual(['Mods/Other.dll', 'SonsOfTheForest.exe', 'UserData/x.cfg']);
    expect(feature.getMode()).toBe(FeatureAction.Install);
  });
});

describe('UnityExplorer feature', () => {
  it('downloads the release asset of the latest tag into the game folder', async () => {
    const list = releases('v4.12.0');
    const url = list.getDownloadLink('v4.12.0');
    disk.served.set(url, archive({ 'Mods/UnityExplorer.dll': 'ue' }));
    const feature = createUnityExplorerFeature(list);
    expect(await feature.refreshMode()).toBe(FeatureAction.Install);
    expect(feature.getRemoteVersionString(true)).toBe('UnityExplorer v4.12.0');
    await feature.handle(FeatureAction.Install);
    expect(fake.calls.find((call) => call.command === 'download_to_cache')?.args).toMatchObject({ url, sha256: null });
    expect(disk.read(`${GAME}/Mods/UnityExplorer.dll`)).toBe('ue');
    expect(feature.getMode()).toBe(FeatureAction.Uninstall);
  });

  it('keeps removal available when its releases cannot be read', async () => {
    disk.write(`${GAME}/Mods/UnityExplorer/UnityExplorer.dll`, 'ue');
    const feature = createUnityExplorerFeature(releases({ failure: RELEASE_SITE_UNREACHABLE }));
    expect(await feature.refreshMode()).toBe(FeatureAction.Uninstall);
    expect(feature.releaseWarning).toBe('Could not check UnityExplorer releases: the release site could not be reached.');
    expect(feature.canDoAction()).toBe(true);
    await feature.handle(FeatureAction.Uninstall);
    expect(disk.exists(`${GAME}/Mods/UnityExplorer`)).toBe(false);
  });

  it('passes an install failure on after reading the state again', async () => {
    const feature = createUnityExplorerFeature(releases(null));
    await expect(feature.handle(FeatureAction.Install)).rejects.toThrow("Couldn't find a target version for UnityExplorer!");
    expect(feature.releaseWarning).toBe('Latest UnityExplorer release information is unavailable.');
  });
});
