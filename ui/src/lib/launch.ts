// Launching the selected player installation through Steam: only the copy Steam itself would start,
// after the readiness check, a quiet repair of a drifted loader, and a second readiness check. The
// selection is checked again before each of the last two commands, so changing it stops the launch.

import { get } from 'svelte/store';
import { readInstalledLoaderVersion, repairLoader, type LoaderVerification } from './loader';
import { dialog, invoke } from './shell';
import {
  failureText,
  gameExePath,
  isPathValid,
  processing,
  processName,
  processProgress,
  selectedInstallation,
  type SelectedInstallation,
} from './stores';

export const OTHER_STEAM_COPY =
  'Steam does not point to this installation. Open its folder to launch this copy through your usual launcher.';

/** Refuses while a package plan, pack recovery or another update of the folder is unfinished. */
export async function checkPlayerLaunchReady(gameRoot: string): Promise<void> {
  await invoke('check_player_launch_ready', { gameRoot });
}

/**
 * Prepares and starts the selected player installation. `onVerification` receives the loader
 * verification of the quiet repair, when a loader is installed.
 */
export async function launchSelectedGame(onVerification: (verification: LoaderVerification) => void): Promise<void> {
  if (get(processing) || !get(isPathValid)) return;
  const selected = get(selectedInstallation);
  if (!selected || selected.target.kind !== 'player' || !selected.available || !selected.root) return;
  const executable = get(gameExePath);
  const id = selected.target.id;
  const root = selected.root;
  const unchanged = () => {
    const now = get(selectedInstallation);
    return get(isPathValid) && get(gameExePath) === executable && now?.target.id === id && now.root === root;
  };

  processing.set(true);
  processName.set('Preparing Sons of the Forest...');
  processProgress.set(0);
  try {
    const steamGame = await invoke<string | null>('get_steam_path');
    const inspected = steamGame
      ? await invoke<SelectedInstallation>('inspect_installation_target', { executable: steamGame })
      : null;
    if (!inspected?.available || inspected.target.id !== id) {
      void dialog
        .message(OTHER_STEAM_COPY, { title: 'Selected installation', kind: 'info' })
        .catch((error) => console.error('Could not show the message', error));
      return;
    }
    await checkPlayerLaunchReady(root);
    if (await readInstalledLoaderVersion(root)) onVerification(await repairLoader(true));
    if (!unchanged()) return;
    await checkPlayerLaunchReady(root);
    if (!unchanged()) return;
    await invoke('launch_game_through_steam', {});
  } catch (error) {
    void dialog
      .message(`The game could not be prepared or started:\n${failureText(error)}`, { title: 'Start failed', kind: 'error' })
      .catch((messageError) => console.error('Could not show the message', messageError));
  } finally {
    processing.set(false);
    processName.set('');
    processProgress.set(0);
  }
}
