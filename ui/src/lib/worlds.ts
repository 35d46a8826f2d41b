// The world state of a dedicated server as the world commands answer it, and the rules the world
// panel derives from it: when a request may be sent, and what a confirmation is bound to.

import type { ServerLaunchState } from './servers';

export interface WorldBackupEntry {
  id: string;
  revision: string;
  createdUtc: string;
  label: string;
  files: number;
  bytes: number;
}

export interface PendingRestoreSummary {
  revision: string;
  detail: string;
}

/**
 * What stands at the save folder: a complete one, one without its SaveData file (it still has a
 * revision, of what it holds), none, or one that cannot be read.
 */
export type SaveFolderState = 'complete' | 'incomplete' | 'missing' | 'unreadable';

export interface ServerWorldState {
  installationId: string;
  dataDirectory: string;
  saveDirectory: string;
  saveSlot: number | null;
  worldRevision: string | null;
  files: number;
  bytes: number;
  problem: string | null;
  backups: WorldBackupEntry[];
  pending: PendingRestoreSummary | null;
  saveFolderState: SaveFolderState;
  /** What the command that answered wants the user to know, such as where a restore kept files. */
  notice: string | null;
}

export interface WorldRequest {
  executable: string;
  installationId: string;
  expectedRevision: string;
  expectedConfigRevision: string;
  saveDirectory: string;
}

export type RecoveryAction = 'restore' | 'finish' | 'undo';

export const PHRASES: Record<RecoveryAction, string> = { restore: 'RESTORE', finish: 'FINISH', undo: 'UNDO' };

export interface Confirmation {
  action: RecoveryAction;
  binding: string;
  phrase: string;
}

/** Both revisions and a data folder, and the server stopped: the world may be touched. */
export function launchAllowsSaves(launch: ServerLaunchState | null): launch is ServerLaunchState & {
  revision: string;
  configRevision: string;
  dataDirectory: string;
} {
  return !!launch && launch.revision !== null && launch.configRevision !== null && !!launch.dataDirectory && launch.processState === 'stopped';
}

/**
 * The request for `saveDirectory` ("" asks for the folder of a pending restore), or null while the
 * launch state does not allow one.
 */
export function worldRequest(
  server: { executable: string; installationId: string },
  launch: ServerLaunchState | null,
  saveDirectory: string,
): WorldRequest | null {
  if (!launchAllowsSaves(launch)) return null;
  return { ...server, expectedRevision: launch.revision, expectedConfigRevision: launch.configRevision, saveDirectory };
}

/**
 * The request for the chosen save folder: only while that folder was chosen under the data folder
 * the launch state names now.
 */
export function chosenWorldRequest(
  server: { executable: string; installationId: string },
  launch: ServerLaunchState | null,
  chosenFolder: string,
  chosenFor: string,
): WorldRequest | null {
  if (chosenFolder === '' || !launch || chosenFor !== launch.dataDirectory) return null;
  return worldRequest(server, launch, chosenFolder);
}

/** Everything a confirmation was shown for, as one text: a confirmation holds only while it is equal. */
export function confirmationBinding(
  key: string,
  chosenFolder: string,
  launch: ServerLaunchState | null,
  world: ServerWorldState | null,
  backup: WorldBackupEntry | null,
): string {
  return JSON.stringify([
    key,
    chosenFolder,
    launch?.dataDirectory ?? null,
    launch?.revision ?? null,
    launch?.configRevision ?? null,
    world?.installationId ?? null,
    world?.saveDirectory ?? null,
    world?.worldRevision ?? null,
    world?.saveFolderState ?? null,
    backup?.id ?? null,
    backup?.revision ?? null,
    world?.pending?.revision ?? null,
  ]);
}

/** Backup and restore need a world without a pending restore, without a problem, with a revision. */
export function worldUsable(world: ServerWorldState | null): world is ServerWorldState & { worldRevision: string } {
  return !!world && !world.pending && !world.problem && !!world.worldRevision;
}

/**
 * A backup can be restored over a usable world, over a folder that lost its SaveData file (its files
 * are kept aside), and where the folder is missing (the backup creates it); never while a restore
 * is pending.
 */
export function worldRestorable(world: ServerWorldState | null): world is ServerWorldState {
  if (!world || world.pending) return false;
  switch (world.saveFolderState) {
    case 'complete':
      return worldUsable(world);
    case 'incomplete':
      return !!world.worldRevision;
    case 'missing':
      return true;
    default:
      return false;
  }
}

/** The world revision a restore sends: the one read, or empty for a missing folder. */
export function restoreWorldRevision(world: ServerWorldState): string {
  return world.worldRevision ?? '';
}

// A backup's time in the user's locale; its exact UTC text stays in the backup's details.
const localTime = (utc: string) => {
  const time = new Date(utc);
  return Number.isNaN(time.getTime()) ? utc : time.toLocaleString();
};

export function backupOptionText(backup: WorldBackupEntry): string {
  return `${localTime(backup.createdUtc)} · ${backup.label || backup.id}`;
}

/**
 * What a recovery action that the native side answered without a pending restore did to the
 * world, and where the backup that undoes a restore is. `before` is the backup list the action
 * started from; a restore adds the undo backup to it. With a pending restore left, the observed
 * status says more than any sentence here.
 */
export function recoveryNotice(
  action: RecoveryAction,
  restored: WorldBackupEntry | null,
  before: readonly WorldBackupEntry[],
  answer: ServerWorldState,
): string {
  if (answer.pending) return 'Recovery action returned. Review the observed status below.';
  if (action === 'finish') return 'The restore is finished: the save folder holds the restored world.';
  if (action === 'undo') return 'The restore is undone: the save folder holds the world from before it.';
  const known = new Set(before.map((backup) => backup.id));
  const undo = answer.backups.filter((backup) => !known.has(backup.id)).sort((a, b) => b.createdUtc.localeCompare(a.createdUtc))[0];
  const from = restored ? ` from the backup of ${localTime(restored.createdUtc)}` : '';
  const kept = undo
    ? ` The world it replaced is kept as the backup "${undo.label || undo.id}" of ${localTime(undo.createdUtc)}; choose it under Backup to review to go back.`
    : '';
  return `World restored${from}.${kept}`;
}
