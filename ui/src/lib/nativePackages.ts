// The program's own native packages in the page: the inventory of an installation's Kestrine/Mods
// folder, the review of one package ZIP or of a portable pack, and the installs bound to what was
// reviewed. Every check of the files is made by the native side; the page orders the calls.

import { invoke } from './shell';
import type { ModProfileRead } from './installPlans';
import type { NativePackDocument, Requirement } from './nativePackDocument';

export type { NativePackDocument, NativePackPackage, Requirement } from './nativePackDocument';

export type InventoryState = 'candidate' | 'library' | 'metadata-only' | 'disabled' | 'incomplete' | 'ambiguous';

export interface InventoryPackage {
  id: string;
  name: string;
  version: string | null;
  state: InventoryState | string;
  manifestPath: string;
  packageType: string;
  // The native side always sends these; the requirement checks read none of them.
  packagePath?: string;
  author?: string | null;
  entryType?: string | null;
  entryMethod?: string | null;
  assemblyPath?: string | null;
  assemblyCandidates?: string[];
  details?: string[];
}

export interface NativeInventory {
  root: string;
  modsFolder: string;
  packages: InventoryPackage[];
  notices: string[];
  legacyNotices?: string[];
}

/** The native package inventory of a game or dedicated-server folder. */
export function readNativeModInventory(gameRoot: string): Promise<NativeInventory> {
  return invoke<NativeInventory>('read_native_mod_inventory', { gameRoot });
}

const STATE_LABELS: Record<string, string> = {
  candidate: 'Load candidate',
  library: 'Library files',
  'metadata-only': 'Metadata only',
  disabled: 'Disabled path',
  incomplete: 'Needs attention',
  ambiguous: 'Conflicting files',
};

/** The label of an inventory state; none for a state this page does not know. */
export function inventoryStateLabel(state: string): string | undefined {
  return Object.hasOwn(STATE_LABELS, state) ? STATE_LABELS[state] : undefined;
}

export function needsAttention(entry: InventoryPackage): boolean {
  return entry.state === 'incomplete' || entry.state === 'ambiguous';
}

/** The packages whose fields hold the trimmed, lower-cased search (all for an empty one). */
export function searchInventory(packages: InventoryPackage[], searchTerm: string): InventoryPackage[] {
  const search = searchTerm.trim().toLowerCase();
  if (search === '') return packages;
  return packages.filter((entry) =>
    [entry.id, entry.name, entry.version, entry.author, entry.packageType, entry.manifestPath, entry.assemblyPath, inventoryStateLabel(entry.state)].some(
      (field) => typeof field === 'string' && field.toLowerCase().includes(search),
    ),
  );
}

// ---- One package ZIP ----

export interface NativeArchive {
  id: string;
  name: string;
  version: string;
  packagePath: string;
  manifestPath: string;
  assemblyPath: string | null;
  required: Requirement[];
  sha256: string;
  files: unknown[];
  size: number;
}

export interface NativePackageReview {
  archive: NativeArchive;
  action: 'install' | 'update' | 'resume';
  profileRevision: string | null;
  planId: string | null;
  notices: string[];
}

export function inspectNativePackage(gameRoot: string, source: string): Promise<NativePackageReview> {
  return invoke('inspect_native_package', { gameRoot, source });
}

/** Installs exactly what was reviewed: the native side refuses when the profile, archive or plan changed. */
export function installNativePackage(gameRoot: string, source: string, review: NativePackageReview): Promise<ModProfileRead> {
  return invoke('install_native_package', {
    gameRoot,
    source,
    expectedRevision: review.profileRevision,
    expectedSha256: review.archive.sha256,
    expectedPlanId: review.planId,
  });
}

// ---- Portable packs ----

export interface NativePackPreparation {
  document: NativePackDocument;
  totalArchiveBytes: number;
  totalDecodedBytes: number;
  fileCount: number;
}

export interface NativePackReview {
  document: NativePackDocument;
  packages: { id: string; name: string; version: string; action: string; status: string }[];
  profileRevision: string | null;
  planId: string | null;
  notices: string[];
}

export const DEFAULT_PACK_NAME = 'Community pack';
export const DESCRIPTOR_LIMIT = 262144;
export const DESCRIPTOR_TOO_LARGE = 'Pack descriptors must be 256 KiB or smaller.';

/** A pack descriptor as saved and shared: two-space indentation and a final line feed. */
export function packDescriptorText(document: NativePackDocument): string {
  return `${JSON.stringify(document, null, 2)}\n`;
}

export function parseNativePack(text: string): Promise<NativePackDocument> {
  return invoke('parse_native_pack', { text });
}

export function prepareNativePack(name: string, sources: string[], expected: string | null): Promise<NativePackPreparation> {
  return invoke('prepare_native_pack', { name, sources, expected });
}

export function inspectNativePackInstall(gameRoot: string, sources: string[], document: NativePackDocument): Promise<NativePackReview> {
  return invoke('inspect_native_pack_install', { gameRoot, sources, document: JSON.stringify(document) });
}

export function installNativePack(gameRoot: string, sources: string[], review: NativePackReview): Promise<ModProfileRead> {
  return invoke('install_native_pack', {
    gameRoot,
    sources,
    document: JSON.stringify(review.document),
    expectedRevision: review.profileRevision,
    expectedPlanId: review.planId,
  });
}
