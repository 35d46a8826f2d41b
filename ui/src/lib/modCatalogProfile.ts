// The catalog's hold on a player installation's mod profile: reading it under the selected-folder
// guard, the two pack recovery actions, and the installed-mod list the catalog keeps, which every
// change of mod files empties. One action at a time runs in this page (`installPlanActive`).

import { ensureSelectedGameRoot } from './installedMods';
import type { ModProfileRead } from './modProfile';
import { invoke } from './shell';

export type RecoveryKind = 'rollback' | 'discard';

export const RECOVERY_BUSY = 'Wait for the current mod operation before changing pack recovery.';
export const NO_RECOVERY_POINT = 'No pack recovery point is available. Refresh the recovery status.';

/** The mod profile of the selected player installation's folder. */
export async function readModProfile(gameRoot: string): Promise<ModProfileRead> {
  await ensureSelectedGameRoot(gameRoot);
  return invoke<ModProfileRead>('read_mod_profile', { gameRoot });
}

export const ModCatalog = {
  /** A plan or a pack recovery action runs in this page. */
  installPlanActive: false,
  installedMods: [] as unknown[],
  installedModsExePath: null as string | null,
  installedModsRequest: null as { exePath: string; promise: Promise<void> } | null,
  /** Rises at every load start and invalidation; only the newest load may store its list. */
  installedScanGeneration: 0,
  pendingProfileRoot: null as { gameRoot: string; modId: string } | null,

  /** Forgets the installed-mod list, so a load still running stores nothing and the next one reads the files. */
  invalidateInstalledMods(): void {
    this.installedMods = [];
    this.installedModsExePath = null;
    this.installedModsRequest = null;
    this.pendingProfileRoot = null;
    this.installedScanGeneration += 1;
  },

  /** Rolls back or discards the recovery point recorded in `read`, bound to its revision and plan. */
  async changeProfileRecovery(gameRoot: string, read: ModProfileRead, kind: RecoveryKind): Promise<ModProfileRead> {
    if (this.installPlanActive) throw new Error(RECOVERY_BUSY);
    this.installPlanActive = true;
    try {
      await ensureSelectedGameRoot(gameRoot);
      const planId = read.profile?.rollback?.planId;
      if (!planId) throw new Error(NO_RECOVERY_POINT);
      await ensureSelectedGameRoot(gameRoot);
      const command = kind === 'rollback' ? 'rollback_mod_profile' : 'discard_mod_profile_rollback';
      return await invoke<ModProfileRead>(command, { gameRoot, expectedRevision: read.revision, planId });
    } finally {
      this.installPlanActive = false;
      this.invalidateInstalledMods();
    }
  },
};
