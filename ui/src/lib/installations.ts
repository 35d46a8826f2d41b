// The installation list as the page holds it: applying an answer of the native installation
// commands, the first load at start-up, and the changes the installation picker makes. The native
// side owns the list; every change writes the whole list with the revision last read, so a write
// from another window or process is refused there rather than overwritten.

import { get } from 'svelte/store';
import {
  errorText,
  gameExePath,
  installationProfileError,
  installationProfiles,
  isPathValid,
  processing,
  processName,
  processProgress,
  profilesReady,
  type InstallationProfiles,
  type SelectedInstallation,
  type Target,
  type TargetKind,
} from './stores';
import { invoke } from './shell';

/** The only way `gameExePath` and `isPathValid` change. */
export function applyInstallationProfiles(answer: InstallationProfiles | null): void {
  isPathValid.set(false);
  gameExePath.set('');
  installationProfiles.set(answer);
  const selected = answer?.selected;
  if (selected?.available && selected.target.kind === 'player') {
    gameExePath.set(selected.target.executable);
    isPathValid.set(true);
  }
}

/** Reads the list; on a first run, saves the game Steam reports when there is one. */
export async function loadInstallationProfiles(): Promise<void> {
  try {
    let answer = await invoke<InstallationProfiles>('read_installation_profiles');
    if (answer.revision === null && answer.registry.targets.length === 0) {
      const steamGame = await invoke<string | null>('get_steam_path');
      if (steamGame) {
        const inspected = await invoke<SelectedInstallation>('inspect_installation_target', { executable: steamGame });
        if (inspected.available && inspected.target.kind === 'player') {
          answer = await invoke<InstallationProfiles>('write_installation_profiles', {
            expectedRevision: null,
            registry: { schemaVersion: 1, selectedId: inspected.target.id, targets: [inspected.target] },
          });
        }
      }
    }
    applyInstallationProfiles(answer);
    installationProfileError.set('');
  } catch (error) {
    applyInstallationProfiles(null);
    installationProfileError.set(errorText(error));
  } finally {
    profilesReady.set(true);
  }
}

export const PROFILES_BUSY = 'Wait for the current operation before changing installation profiles.';
export const PROFILES_UPDATING = 'Updating installation profiles...';
export const UNAVAILABLE = 'The selected installation is unavailable.';
export const WRONG_KIND: Record<TargetKind, string> = {
  server: 'Choose SonsOfTheForestDS.exe for a dedicated server.',
  player: 'Choose SonsOfTheForest.exe for a player installation.',
};
export const OTHER_KIND_IN_FOLDER =
  'This folder already has a profile of another type. Keep player and dedicated-server installations in separate folders.';
export const PROFILE_GONE = 'This profile is no longer available. Refresh the profile list.';

type Registry = InstallationProfiles['registry'];

/** Turns the current answer into the answer of the change. */
export type ChangeStep = (current: InstallationProfiles) => Promise<InstallationProfiles>;

function readProfiles(): Promise<InstallationProfiles> {
  return invoke<InstallationProfiles>('read_installation_profiles');
}

// Steps edit a copy: the store's answer is replaced wholesale, never changed in place.
function copyRegistry(current: InstallationProfiles): Registry {
  return {
    schemaVersion: current.registry.schemaVersion,
    selectedId: current.registry.selectedId,
    targets: current.registry.targets.map((target) => ({ ...target })),
  };
}

function writeRegistry(current: InstallationProfiles, registry: Registry): Promise<InstallationProfiles> {
  return invoke<InstallationProfiles>('write_installation_profiles', { expectedRevision: current.revision, registry });
}

function savedTarget(registry: Registry, id: string): Target {
  const target = registry.targets.find((candidate) => candidate.id === id);
  if (!target) throw new Error(PROFILE_GONE);
  return target;
}

/** Runs one change under the page-wide exclusion; a failure re-reads the list and is rethrown. */
export async function updateInstallationProfiles(step: ChangeStep): Promise<void> {
  if (get(processing)) throw new Error(PROFILES_BUSY);
  processing.set(true);
  processName.set(PROFILES_UPDATING);
  processProgress.set(0);
  try {
    const current = get(installationProfiles) ?? (await readProfiles());
    applyInstallationProfiles(await step(current));
    installationProfileError.set('');
  } catch (error) {
    // Show what is saved now, not what the page thought before the change. The failure belongs to
    // the attempt, whose picker shows it; every picker shows it only when the list itself could
    // not be read back.
    try {
      applyInstallationProfiles(await readProfiles());
      installationProfileError.set('');
    } catch {
      applyInstallationProfiles(null);
      installationProfileError.set(errorText(error));
    }
    throw error;
  } finally {
    processing.set(false);
    processName.set('');
    processProgress.set(0);
    profilesReady.set(true);
  }
}

export function refreshInstallationProfiles(): Promise<void> {
  return updateInstallationProfiles(() => readProfiles());
}

/** Saves the installation of `executable` (or keeps the saved one, name included) and selects it. */
export function addInstallation(executable: string, requiredKind?: TargetKind): Promise<void> {
  return updateInstallationProfiles(async (current) => {
    const inspected = await invoke<SelectedInstallation>('inspect_installation_target', { executable });
    if (!inspected.available) throw new Error(inspected.problem ?? UNAVAILABLE);
    if (requiredKind && inspected.target.kind !== requiredKind) throw new Error(WRONG_KIND[requiredKind]);
    const registry = copyRegistry(current);
    const saved = registry.targets.find((target) => target.id === inspected.target.id);
    if (saved && saved.kind !== inspected.target.kind) throw new Error(OTHER_KIND_IN_FOLDER);
    if (!saved) registry.targets.push({ ...inspected.target });
    registry.selectedId = inspected.target.id;
    return writeRegistry(current, registry);
  });
}

export function selectInstallation(id: string): Promise<void> {
  return updateInstallationProfiles(async (current) => {
    const registry = copyRegistry(current);
    savedTarget(registry, id);
    registry.selectedId = id;
    return writeRegistry(current, registry);
  });
}

export function renameInstallation(id: string, name: string): Promise<void> {
  return updateInstallationProfiles(async (current) => {
    const registry = copyRegistry(current);
    savedTarget(registry, id).name = name.trim();
    return writeRegistry(current, registry);
  });
}

/** Forgets the saved profile only; the installation's files stay as they are. */
export function forgetInstallation(id: string): Promise<void> {
  return updateInstallationProfiles(async (current) => {
    const registry = copyRegistry(current);
    registry.targets = registry.targets.filter((target) => target.id !== id);
    if (registry.selectedId === id) registry.selectedId = null;
    return writeRegistry(current, registry);
  });
}
