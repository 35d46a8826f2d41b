import { get } from 'svelte/store';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fake } from '../test/fakeShell';
import {
  FakeInstallations,
  OTHER_PLAYER_EXE,
  PLAYER_EXE,
  SERVER_EXE,
  STALE,
  target,
} from '../test/fakeInstallations';
import {
  addInstallation,
  applyInstallationProfiles,
  forgetInstallation,
  loadInstallationProfiles,
  OTHER_KIND_IN_FOLDER,
  PROFILE_GONE,
  PROFILES_BUSY,
  renameInstallation,
  selectInstallation,
  UNAVAILABLE,
  WRONG_KIND,
} from './installations';
import {
  gameExePath,
  installationProfileError,
  installationProfiles,
  isPathValid,
  processing,
  processName,
  profilesReady,
} from './stores';

vi.mock('./shell', () => import('../test/fakeShell'));

let native: FakeInstallations;

function resetStores(): void {
  applyInstallationProfiles(null);
  installationProfileError.set('');
  profilesReady.set(false);
  processing.set(false);
  processName.set('');
}

const writes = () => fake.calls.filter((call) => call.command === 'write_installation_profiles');

describe('the first load', () => {
  beforeEach(() => {
    fake.reset();
    resetStores();
    native = new FakeInstallations();
  });

  it('saves the game Steam finds as the one selected player installation', async () => {
    native.steamGame = PLAYER_EXE;
    await loadInstallationProfiles();
    expect(writes().map((call) => call.args.expectedRevision)).toEqual([null]);
    expect(native.registry).toEqual({ schemaVersion: 1, selectedId: target(PLAYER_EXE).id, targets: [target(PLAYER_EXE)] });
    expect(get(gameExePath)).toBe(PLAYER_EXE);
    expect(get(isPathValid)).toBe(true);
    expect(get(profilesReady)).toBe(true);
    expect(get(installationProfileError)).toBe('');
  });

  it('starts with an empty list when Steam finds nothing or finds a server', async () => {
    for (const steamGame of [null, SERVER_EXE]) {
      fake.calls = [];
      native.steamGame = steamGame;
      await loadInstallationProfiles();
      expect(writes()).toEqual([]);
      expect(get(installationProfiles)?.registry.targets).toEqual([]);
      expect(get(installationProfileError)).toBe('');
      expect(get(gameExePath)).toBe('');
    }
  });

  it('asks Steam only while nothing was ever saved', async () => {
    native.save([], null);
    native.steamGame = PLAYER_EXE;
    await loadInstallationProfiles();
    expect(fake.commands()).toEqual(['read_installation_profiles']);
  });

  it('keeps the failure text and still ends ready', async () => {
    fake.on('get_steam_path', () => {
      throw 'Steam could not be read.';
    });
    await loadInstallationProfiles();
    expect(get(installationProfiles)).toBeNull();
    expect(get(installationProfileError)).toBe('Steam could not be read.');
    expect(get(profilesReady)).toBe(true);
  });
});

describe('changing the list', () => {
  beforeEach(async () => {
    fake.reset();
    resetStores();
    native = new FakeInstallations();
    native.save([target(PLAYER_EXE, 'Main game'), target(SERVER_EXE)], target(PLAYER_EXE).id);
    await loadInstallationProfiles();
    fake.calls = [];
  });

  it('refuses an executable of the wrong kind and leaves the list as it was', async () => {
    const before = structuredClone(native.registry);
    await expect(addInstallation(SERVER_EXE, 'player')).rejects.toThrow(WRONG_KIND.player);
    await expect(addInstallation(PLAYER_EXE, 'server')).rejects.toThrow(WRONG_KIND.server);
    expect(writes()).toEqual([]);
    expect(native.registry).toEqual(before);
    expect(get(installationProfiles)?.registry).toEqual(before);
    // The list was read back: the refusal belongs to the attempt, not to every picker.
    expect(get(installationProfileError)).toBe('');
    expect(get(gameExePath)).toBe(PLAYER_EXE);
    expect(get(processing)).toBe(false);
    expect(get(processName)).toBe('');
  });

  it('adds a new installation with its default name and selects it', async () => {
    await addInstallation(OTHER_PLAYER_EXE, 'player');
    expect(native.registry.targets.map((t) => t.name)).toEqual(['Main game', 'Dedicated server', 'Sons of the Forest']);
    expect(native.registry.selectedId).toBe(target(OTHER_PLAYER_EXE).id);
    expect(get(gameExePath)).toBe(OTHER_PLAYER_EXE);
  });

  it('selects a saved executable again, keeping its name', async () => {
    await selectInstallation(target(SERVER_EXE).id);
    expect(get(gameExePath)).toBe('');
    await addInstallation(PLAYER_EXE);
    expect(native.registry.targets).toEqual([target(PLAYER_EXE, 'Main game'), target(SERVER_EXE)]);
    expect(native.registry.selectedId).toBe(target(PLAYER_EXE).id);
    expect(get(gameExePath)).toBe(PLAYER_EXE);
  });

  it('refuses unavailable executables and a folder saved with another kind', async () => {
    native.onDisk.delete(OTHER_PLAYER_EXE);
    await expect(addInstallation(OTHER_PLAYER_EXE)).rejects.toThrow('The selected executable does not exist.');
    fake.on('inspect_installation_target', () => ({ ...native.inspect(PLAYER_EXE), available: false, problem: null }));
    await expect(addInstallation(PLAYER_EXE)).rejects.toThrow(UNAVAILABLE);
    // A server executable beside the saved player installation: the same folder, the same id.
    fake.on('inspect_installation_target', () => ({
      ...native.inspect(PLAYER_EXE),
      target: { ...target(PLAYER_EXE), kind: 'server', executable: '/games/Sons/SonsOfTheForestDS.exe' },
    }));
    await expect(addInstallation('/games/Sons/SonsOfTheForestDS.exe')).rejects.toThrow(OTHER_KIND_IN_FOLDER);
    expect(writes()).toEqual([]);
  });

  it('renames without surrounding blanks and refuses a forgotten id', async () => {
    await renameInstallation(target(SERVER_EXE).id, '  Night server  ');
    expect(native.registry.targets[1].name).toBe('Night server');
    await expect(selectInstallation('id:/nowhere')).rejects.toThrow(PROFILE_GONE);
    await expect(renameInstallation('id:/nowhere', 'x')).rejects.toThrow(PROFILE_GONE);
  });

  it('forgetting the selected installation leaves nothing selected', async () => {
    await forgetInstallation(target(PLAYER_EXE).id);
    expect(native.registry).toEqual({ schemaVersion: 1, selectedId: null, targets: [target(SERVER_EXE)] });
    expect(get(gameExePath)).toBe('');
    expect(get(isPathValid)).toBe(false);
  });

  it('shows the saved state and the native text after a stale write', async () => {
    native.save([target(OTHER_PLAYER_EXE)], target(OTHER_PLAYER_EXE).id); // another window saved
    await expect(selectInstallation(target(SERVER_EXE).id)).rejects.toBe(STALE);
    expect(get(installationProfileError)).toBe('');
    expect(get(installationProfiles)?.registry.targets).toEqual([target(OTHER_PLAYER_EXE)]);
    expect(get(gameExePath)).toBe(OTHER_PLAYER_EXE);
  });

  it('keeps a failed change for every picker when the list cannot be read back', async () => {
    native.save([target(OTHER_PLAYER_EXE)], target(OTHER_PLAYER_EXE).id);
    fake.on('read_installation_profiles', () => {
      throw 'The saved installation list could not be read.';
    });
    await expect(selectInstallation(target(SERVER_EXE).id)).rejects.toBeTruthy();
    expect(get(installationProfiles)).toBeNull();
    expect(get(installationProfileError)).not.toBe('');
  });

  it('starts no change while another operation runs', async () => {
    processing.set(true);
    processName.set('Installing loader...');
    await expect(forgetInstallation(target(PLAYER_EXE).id)).rejects.toThrow(PROFILES_BUSY);
    expect(fake.calls).toEqual([]);
    expect(get(processName)).toBe('Installing loader...');
  });
});
