// A stand-in for the native installation commands over fakeShell: a saved list with a revision
// that changes on every write (a stale write is refused as the native side refuses it), and a
// table of executables on "disk" that inspect_installation_target answers from.

import type { InstallationProfiles, SelectedInstallation, Target, TargetKind } from '../lib/stores';
import { fake } from './fakeShell';

export const STALE = 'Installation profiles changed since they were loaded. Reload them before saving again.';

export const PLAYER_EXE = '/games/Sons/SonsOfTheForest.exe';
export const OTHER_PLAYER_EXE = '/games/Sons2/SonsOfTheForest.exe';
export const SERVER_EXE = '/servers/DS/SonsOfTheForestDS.exe';

function folderOf(executable: string): string {
  return executable.slice(0, executable.lastIndexOf('/'));
}

export function target(executable: string, name?: string): Target {
  const kind: TargetKind = executable.endsWith('DS.exe') ? 'server' : 'player';
  return {
    id: `id:${folderOf(executable)}`,
    name: name ?? (kind === 'server' ? 'Dedicated server' : 'Sons of the Forest'),
    executable,
    kind,
  };
}

export class FakeInstallations {
  registry: InstallationProfiles['registry'] = { schemaVersion: 1, selectedId: null, targets: [] };
  revision: string | null = null;
  writes = 0;
  /** Executables that exist; any other path inspects as missing. */
  onDisk = new Set<string>([PLAYER_EXE, OTHER_PLAYER_EXE, SERVER_EXE]);
  steamGame: string | null = null;

  constructor() {
    fake.on('read_installation_profiles', () => this.answer());
    fake.on('write_installation_profiles', (args) => this.write(args));
    fake.on('inspect_installation_target', (args) => this.inspect(args.executable as string));
    fake.on('get_steam_path', () => this.steamGame);
  }

  /** Saves a list as if an earlier run had written it. */
  save(targets: Target[], selectedId: string | null): void {
    this.registry = { schemaVersion: 1, selectedId, targets: targets.map((t) => ({ ...t })) };
    this.revision = `r${++this.writes}`;
  }

  inspect(executable: string): SelectedInstallation {
    const available = this.onDisk.has(executable);
    return {
      target: target(executable),
      available,
      problem: available ? null : 'The selected executable does not exist.',
      root: available ? folderOf(executable) : null,
    };
  }

  answer(): InstallationProfiles {
    const chosen = this.registry.targets.find((t) => t.id === this.registry.selectedId);
    let selected: SelectedInstallation | null = null;
    if (chosen) selected = { ...this.inspect(chosen.executable), target: { ...chosen } };
    return structuredClone({ registry: this.registry, revision: this.revision, selected });
  }

  private write(args: Record<string, unknown>): InstallationProfiles {
    if ((args.expectedRevision ?? null) !== this.revision) throw STALE;
    this.registry = structuredClone(args.registry as InstallationProfiles['registry']);
    this.revision = `r${++this.writes}`;
    return this.answer();
  }
}
