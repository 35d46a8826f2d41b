// The installation list as the page holds it: applying an answer of the native installation
// commands, and the first load at start-up.

import {
  errorText,
  gameExePath,
  installationProfileError,
  installationProfiles,
  isPathValid,
  profilesReady,
  type InstallationProfiles,
  type SelectedInstallation,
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
