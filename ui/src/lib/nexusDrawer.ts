// The mod details drawer of the Nexus panel: what the panel lends it, and the pure readings behind
// it (dependency states against the local inventory, file choice, the install plan and the
// deployment checklist). The component lives in modhub/NexusModDrawer.svelte.
import type { InstalledMod } from './installedMods';
import type { NexusEndorsement, NexusFile, NexusMod, NexusTrackedMod, RateLimit } from './nexusSite';

/** One group of installs that duplicate each other, as the panel's conflict review shows it. */
export interface DrawerConflictGroup {
  label: string;
  summary: string;
  entries: InstalledMod[];
}

/**
 * What the panel shares with its drawer. The panel hands over one object whose fields are getters
 * over its own state, so the drawer always reads the panel's current values.
 */
export interface NexusDrawerContext {
  /** The panel's session generation now; the drawer captures it when it starts a request. */
  readonly sessionGeneration: number;
  /** The panel is not destroyed, not disconnecting, signed in, and still at this generation. */
  isCurrent(generation: number): boolean;
  /** The panel is shown and may load. */
  readonly isActive: boolean;
  readonly inventory: readonly InstalledMod[];
  /** Vortex's staging folder for this game folder, or null when no deployment was detected. */
  readonly vortexStagingPath: string | null;
  readonly conflictGroups: readonly DrawerConflictGroup[];
  readonly trackedMods: readonly NexusTrackedMod[];
  readonly endorsements: readonly NexusEndorsement[];
  /** The mod being tracked, endorsed or handed to Vortex right now, if any. */
  readonly trackingModId: number | null;
  readonly endorsingModId: number | null;
  readonly sendingModId: number | null;
  readonly scanningInventory: boolean;
  /** The panel's list row of a mod, when its catalog holds one. */
  catalogRow(modId: number): NexusMod | null;
  /** The panel's status line; a time clears it unless another text replaced it meanwhile. */
  setStatus(text: string, clearAfterMs?: number): void;
  sendToVortex(mod: NexusMod, file: NexusFile): Promise<void>;
  /** Asks, then tracks or stops tracking the mod. */
  toggleTrack(mod: NexusMod): Promise<void>;
  /** Asks, then endorses the mod (with the version of its local match). */
  endorse(mod: NexusMod): Promise<void>;
  /** Switches the panel to its conflict review; the panel closes the drawer. */
  reviewConflict(group: DrawerConflictGroup | null): void;
  refreshInventory(): Promise<void>;
  /** Opens the folder of an installed entry (package, else assembly folder, else game folder). */
  openEntryFolder(entry: InstalledMod): Promise<void>;
  /** Keeps merged details of a mod and merges them into its list row. */
  storeDetails(mod: NexusMod): void;
  /** Adds images found in the mod's texts to the panel's extra images of that mod. */
  addExtraImages(modId: number, images: string[]): void;
  /** Keeps the rate limit of a mod-site answer for the account meters. */
  keepRateLimit(rateLimit: RateLimit | null | undefined): void;
}
