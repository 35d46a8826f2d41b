import { cleanup, fireEvent, render, screen, within } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import MainPage from './MainPage.svelte';
import { applyInstallationProfiles, loadInstallationProfiles } from '../lib/installations';
import { OTHER_STEAM_COPY } from '../lib/launch';
import { isDotnetInstalled, processing, processName, profilesReady } from '../lib/stores';
import { FakeDisk } from '../test/fakeDisk';
import { FakeInstallations, OTHER_PLAYER_EXE, PLAYER_EXE, SERVER_EXE, target } from '../test/fakeInstallations';
import { FakeReleaseSite, GAME, installRelease, loaderRelease } from '../test/fakeLoaderRelease';
import { deferred, fake, recordMessages, type ShownMessage } from '../test/fakeShell';
import { permissionsState } from '../test/staffAnswers';

vi.mock('../lib/shell', () => import('../test/fakeShell'));

const settle = async () => {
  for (let i = 0; i < 8; i++) await new Promise((resolve) => setTimeout(resolve, 0));
};
const statusLine = () => screen.getByRole('status').textContent;

let disk: FakeDisk;
let site: FakeReleaseSite;
let installations: FakeInstallations;
let messages: ShownMessage[];

async function show(view: 'overview' | 'loaders' | 'multiplayer', onnavigate = vi.fn()) {
  await loadInstallationProfiles();
  render(MainPage, { view, onnavigate });
  await settle();
  return onnavigate;
}

beforeEach(() => {
  fake.reset();
  applyInstallationProfiles(null);
  profilesReady.set(false);
  isDotnetInstalled.set(true);
  disk = new FakeDisk();
  site = new FakeReleaseSite(disk);
  installations = new FakeInstallations();
  installations.save([target(PLAYER_EXE), target(SERVER_EXE), target('/servers/B/SonsOfTheForestDS.exe')], target(PLAYER_EXE).id);
  disk.write(PLAYER_EXE, 'MZ');
  messages = recordMessages();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  processing.set(false);
  processName.set('');
});

describe('Overview', () => {
  it('sums up the saved installations and opens tabs from its cards', async () => {
    const navigate = await show('overview');
    expect(screen.getByText('Your workspace')).toBeTruthy();
    expect(document.querySelector('.summary')?.textContent).toBe(
      '1 player installation · 2 dedicated servers · .NET 11 available',
    );
    await fireEvent.click(screen.getByText('Open creator tools'));
    expect(navigate).toHaveBeenCalledWith({ id: 'modding' });
    expect(screen.getByRole('button', { name: 'Open game folder' })).toBeTruthy();
  });

  it('says the installations are loading until the first answer, not that there are none', async () => {
    const answer = deferred();
    const read = fake.handlers.get('read_installation_profiles')!;
    fake.on('read_installation_profiles', async (args) => {
      await answer.promise;
      return read(args);
    });
    const loading = loadInstallationProfiles();
    render(MainPage, { view: 'overview' });
    await settle();
    expect(document.querySelector('.summary')?.textContent).toBe('Loading installations… · .NET 11 available');
    expect(screen.queryByText(/0 player installations|No saved installations/)).toBeNull();
    answer.resolve(undefined);
    await loading;
    await settle();
    expect(document.querySelector('.summary')?.textContent).toBe(
      '1 player installation · 2 dedicated servers · .NET 11 available',
    );
  });

  it('offers no folder or launch for a selected dedicated server', async () => {
    installations.registry.selectedId = target(SERVER_EXE).id;
    await show('overview');
    expect(screen.queryByRole('button', { name: 'Open game folder' })).toBeNull();
    expect(screen.queryByText('Launch game')).toBeNull();
  });

  it('opens the game folder, and says so when it cannot', async () => {
    fake.on('open_folder', (args) => {
      if (args.path !== GAME) throw 'This folder is unavailable.';
      return null;
    });
    await show('overview');
    await fireEvent.click(screen.getByRole('button', { name: 'Open game folder' }));
    await settle();
    expect(messages).toEqual([]);
    fake.on('open_folder', () => {
      throw 'The file manager could not open this folder.';
    });
    await fireEvent.click(screen.getByRole('button', { name: 'Open game folder' }));
    await settle();
    expect(messages).toEqual([{ message: 'The file manager could not open this folder.', title: 'Open folder', kind: 'error' }]);
  });
});

describe('launching the game', () => {
  const launchCalls = () =>
    fake
      .commands()
      .filter((name) => ['get_steam_path', 'inspect_installation_target', 'check_player_launch_ready', 'launch_game_through_steam', 'download_to_cache'].includes(name));

  async function launch(): Promise<void> {
    await show('overview');
    fake.calls = [];
    await fireEvent.click(screen.getByText('Launch game'));
    await settle();
  }

  it('launches only the copy Steam starts', async () => {
    installations.steamGame = OTHER_PLAYER_EXE;
    fake.on('launch_game_through_steam', () => null);
    await launch();
    expect(messages).toEqual([{ message: OTHER_STEAM_COPY, title: 'Selected installation', kind: 'info' }]);
    expect(launchCalls()).toEqual(['get_steam_path', 'inspect_installation_target']);
    expect(get(processing)).toBe(false);
  });

  it('without a loader checks readiness twice and starts the game', async () => {
    installations.steamGame = PLAYER_EXE;
    fake.on('check_player_launch_ready', () => null);
    fake.on('launch_game_through_steam', () => null);
    await launch();
    expect(launchCalls()).toEqual([
      'get_steam_path',
      'inspect_installation_target',
      'check_player_launch_ready',
      'check_player_launch_ready',
      'launch_game_through_steam',
    ]);
    expect(fake.calls.find((call) => call.command === 'check_player_launch_ready')?.args).toEqual({ gameRoot: GAME });
    expect(messages).toEqual([]);
  });

  it('repairs a drifted copy of the published loader before starting', async () => {
    installations.steamGame = PLAYER_EXE;
    fake.on('check_player_launch_ready', () => null);
    fake.on('launch_game_through_steam', () => null);
    const release = loaderRelease('1.4.0');
    site.publish(release);
    installRelease(disk, release);
    disk.write(`${GAME}/winhttp.dll`, 'drifted');
    await launch();
    expect(launchCalls()).toEqual([
      'get_steam_path',
      'inspect_installation_target',
      'check_player_launch_ready',
      'download_to_cache',
      'check_player_launch_ready',
      'launch_game_through_steam',
    ]);
    expect(disk.read(`${GAME}/winhttp.dll`)).toBe(release.files['winhttp.dll']);
  });

  it('reports a refusal and starts nothing', async () => {
    installations.steamGame = PLAYER_EXE;
    fake.on('check_player_launch_ready', () => {
      throw 'This installation has unfinished pack recovery. Finish recovery before starting.';
    });
    fake.on('launch_game_through_steam', () => null);
    await launch();
    expect(messages).toEqual([
      {
        message: 'The game could not be prepared or started:\nThis installation has unfinished pack recovery. Finish recovery before starting.',
        title: 'Start failed',
        kind: 'error',
      },
    ]);
    expect(launchCalls()).not.toContain('launch_game_through_steam');
    expect(get(processing)).toBe(false);
  });
});

describe('Loaders', () => {
  function twentyFiles(version: string): Record<string, string> {
    return Object.fromEntries(Array.from({ length: 20 }, (_, i) => [`BepInEx/plugins/CorvaneLoader/part${i}.dll`, `${version} ${i}`]));
  }

  it('checks the loader files by itself and offers the repair of drifted ones', async () => {
    const release = loaderRelease('1.4.0', twentyFiles('1.4.0'));
    site.publish(release);
    installRelease(disk, release);
    for (const i of [3, 7, 11]) disk.write(`${GAME}/BepInEx/plugins/CorvaneLoader/part${i}.dll`, 'changed');
    await show('loaders');
    expect(statusLine()).toBe('17/20 files verified. 3 loader file issues detected. Latest: 1.4.0. Installed: 1.4.0.');
    expect(screen.getByRole('status').className).toContain('tone-update');
    expect(screen.getByText('BepInEx/plugins/CorvaneLoader/part3.dll - changed: its contents differ from the release')).toBeTruthy();

    await fireEvent.click(screen.getByRole('button', { name: 'Update / Repair' }));
    await settle();
    expect(messages).toEqual([{ message: 'Kestrine Loader files are verified and current.', title: 'Loader verified', kind: 'info' }]);
    expect(statusLine()).toBe('Verified 20/20 loader files for 1.4.0 (net6.0, .NET 6.0.36)');
    expect(screen.getByRole('button', { name: 'Verify / Repair' })).toBeTruthy();
    expect(get(processing)).toBe(false);
  });

  it('checks the files again after the loader card installs or removes the loader', async () => {
    site.publish(loaderRelease('1.4.0'));
    await show('loaders');
    expect(statusLine()).toBe('Latest available: 1.4.0 (net6.0, .NET 6.0.36)');
    expect(screen.getByText('BepInEx/core/BepInEx.Core.dll - missing')).toBeTruthy();
    const card = () => screen.getByRole('article', { name: 'Kestrine Loader' });

    await fireEvent.click(within(card()).getByRole('button', { name: 'Install' }));
    await settle();
    expect(within(card()).getByText('Installed')).toBeTruthy();
    expect(statusLine()).toBe('Verified 3/3 loader files for 1.4.0 (net6.0, .NET 6.0.36)');
    expect(screen.queryByText(/ - missing$/)).toBeNull();

    await fireEvent.click(within(card()).getByRole('button', { name: 'Uninstall' }));
    await settle();
    expect(statusLine()).toBe('Latest available: 1.4.0 (net6.0, .NET 6.0.36)');
    // The removal takes the loader's own folder; BepInEx stays.
    expect(screen.getByText('BepInEx/plugins/CorvaneLoader/Kestrine.Loader.dll - missing')).toBeTruthy();
  });

  it('reports a published loader older than the installed one and changes nothing', async () => {
    const published = loaderRelease('1.3.0');
    site.publish(published);
    installRelease(disk, published, '1.4.0');
    disk.write(`${GAME}/winhttp.dll`, 'changed');
    await show('loaders');
    await fireEvent.click(screen.getByRole('button', { name: 'Update / Repair' }));
    await settle();
    expect(messages).toEqual([
      {
        // Raised in the page, so shown in its text form.
        message: 'Error: The published Kestrine Loader (1.3.0) is older than the installed one (1.4.0). Nothing was changed.',
        title: 'Loader repair failed',
        kind: 'error',
      },
    ]);
    expect(disk.read(`${GAME}/winhttp.dll`)).toBe('changed');
  });

  it('says what the latest release is while no loader is installed', async () => {
    site.publish(loaderRelease('1.4.0'));
    await show('loaders');
    expect(statusLine()).toBe('Latest available: 1.4.0 (net6.0, .NET 6.0.36)');
    expect(screen.getByRole('status').className).toContain('tone-manual');
    expect(screen.getByText('BepInEx/core/BepInEx.Core.dll - missing')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Update / Repair' })).toBeTruthy();
  });

  it('checks against the cached manifest while the release site fails, and says when there is none', async () => {
    const release = loaderRelease('1.4.0');
    site.publish(release);
    installRelease(disk, release);
    await show('loaders');
    expect(screen.getByText(/using GitHub release manifest\. No loader file drift detected\.$/)).toBeTruthy();

    site.fail(500);
    await fireEvent.click(screen.getByRole('button', { name: 'Check files' }));
    await settle();
    expect(screen.getByText(/using cached release manifest\. No loader file drift detected\.$/)).toBeTruthy();
    disk.files.delete('/cache/downloads/loader-manifest.json');
    await fireEvent.click(screen.getByRole('button', { name: 'Check files' }));
    await settle();
    expect(statusLine()).toBe('Loader update manifest unavailable: Error: Failed to fetch Kestrine Loader manifest: 500');
    expect(get(processing)).toBe(false);
  });

  it('says in words that the release site could not be reached, on the status line and for a repair', async () => {
    const failure = 'error sending request for url (https://releases.example/loader-manifest.json): Could not resolve host: releases.example';
    fake.on('plugin:http|fetch', () => {
      throw failure;
    });
    await show('loaders');
    expect(statusLine()).toBe(
      'Loader update manifest unavailable: Could not reach the loader release site. Check your connection and try again.',
    );
    const details = document.querySelector<HTMLDetailsElement>('.status-detail')!;
    expect(details.open).toBe(false);
    expect(details.textContent).toContain(failure);

    await fireEvent.click(screen.getByRole('button', { name: 'Verify / Repair' }));
    await settle();
    expect(messages).toEqual([
      {
        message: `Could not reach the loader release site. Check your connection and try again.\n\nDetails: ${failure}`,
        title: 'Loader repair failed',
        kind: 'error',
      },
    ]);
  });

  it('shows only the heading, the picker and the .NET note for a selected dedicated server', async () => {
    installations.registry.selectedId = target(SERVER_EXE).id;
    isDotnetInstalled.set(false);
    await show('loaders');
    expect(screen.queryByText('Mod loaders')).toBeNull();
    expect(screen.queryByText('Loader verification')).toBeNull();
    expect(screen.queryByText('Loader console')).toBeNull();
    expect(document.querySelector('.dotnet-note')?.textContent?.replace(/\s+/g, ' ').trim()).toBe(
      '.NET 11 is recommended for current Kestrine Loader builds.',
    );
    expect(fake.commands()).not.toContain('plugin:http|fetch');
  });
});

describe('Multiplayer', () => {
  const staffSummary = () => screen.getByText('Admin staff permissions');
  const staffReads = () => fake.commands().filter((name) => name === 'read_admin_permissions').length;

  // Opens or closes the section as a click on its summary does in the web view.
  async function toggleStaff(): Promise<void> {
    const details = staffSummary().closest('details')!;
    details.open = !details.open;
    await fireEvent(details, new Event('toggle'));
    await settle();
  }

  it('makes the staff editor on the first opening of its section and keeps its edits while the tab lives', async () => {
    fake.on('read_admin_permissions', () => permissionsState());
    fake.on('check_admin_permissions', () => ({ problems: [], warnings: [] }));
    await show('multiplayer');
    expect(staffSummary()).toBeTruthy();
    expect(staffReads()).toBe(0);
    expect(screen.queryByRole('heading', { name: 'Staff permissions' })).toBeNull();

    await toggleStaff();
    expect(staffReads()).toBe(1);
    const rank = screen.getByLabelText('Lowest rank for remote F7') as HTMLInputElement;
    await fireEvent.input(rank, { target: { value: '40' } });
    await toggleStaff();
    await toggleStaff();
    expect(staffReads()).toBe(1);
    expect((screen.getByLabelText('Lowest rank for remote F7') as HTMLInputElement).value).toBe('40');
  });

  it('shows only the requirements panel for a selected dedicated server', async () => {
    installations.registry.selectedId = target(SERVER_EXE).id;
    await show('multiplayer');
    expect(screen.getByText('Connection & recovery')).toBeTruthy();
    expect(document.querySelector('details.requirements')).toBeTruthy();
    expect(screen.queryByText('Managed client participation')).toBeNull();
    expect(screen.queryByText('Admin staff permissions')).toBeNull();
  });
});
