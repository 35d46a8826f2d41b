// Server requirement documents in the page: reading an installation's native packages and
// comparing them with the exact versions a document requires. The comparison proves only that
// matching files are present; it says nothing about runtime loading.

import { invoke } from './shell';

export const REQUIREMENTS_FORMAT = 'kestrine.server-requirements';

export interface RequirementPackage {
  loader: string;
  id: string;
  version: string;
}

export interface ServerRequirements {
  format: string;
  schemaVersion: number;
  name: string;
  packages: RequirementPackage[];
}

export type InventoryState = 'candidate' | 'library' | 'metadata-only' | 'disabled' | 'incomplete' | 'ambiguous';

export interface InventoryPackage {
  id: string;
  name: string;
  version: string | null;
  state: InventoryState | string;
  manifestPath: string;
  packageType: string;
}

export interface NativeInventory {
  root: string;
  modsFolder: string;
  packages: InventoryPackage[];
  notices: string[];
  legacyNotices?: string[];
}

export type RequirementStatus = 'match' | 'missing' | 'version-mismatch' | 'disabled' | 'incomplete' | 'ambiguous' | 'unknown';

export interface RequirementCheck {
  requirement: RequirementPackage;
  status: RequirementStatus;
  detail: string;
  observedVersion: string | null;
}

/** The native package inventory of a game or dedicated-server folder. */
export function readNativeModInventory(gameRoot: string): Promise<NativeInventory> {
  return invoke<NativeInventory>('read_native_mod_inventory', { gameRoot });
}

/** The inventory's packages grouped by their id in lower case. */
export function inventoryById(inventory: NativeInventory): Map<string, InventoryPackage[]> {
  const byId = new Map<string, InventoryPackage[]>();
  for (const entry of inventory.packages) {
    const key = entry.id.toLowerCase();
    const group = byId.get(key);
    if (group) group.push(entry);
    else byId.set(key, [entry]);
  }
  return byId;
}

function checkOne(requirement: RequirementPackage, entries: InventoryPackage[] | undefined, hasNotices: boolean): RequirementCheck {
  const result = (status: RequirementStatus, detail: string, observedVersion: string | null = null): RequirementCheck => ({
    requirement,
    status,
    detail,
    observedVersion,
  });
  if (!entries || entries.length === 0) {
    return hasNotices
      ? result('unknown', 'No matching ID was observed, but inventory notices prevent confirming that it is missing.')
      : result('missing', 'No package with this ID was found in the inspected native package files.');
  }
  if (entries.length > 1) return result('ambiguous', 'Multiple inventory entries declare this ID; no package was selected.');
  const entry = entries[0];
  const observed = entry.version ?? null;
  switch (entry.state) {
    case 'ambiguous':
      return result('ambiguous', 'The inventory reports conflicting package files.', observed);
    case 'disabled':
      return result('disabled', 'The matching package is in a disabled or pending path.', observed);
    case 'metadata-only':
      return result('incomplete', 'The matching package has metadata only and no executable entrypoint.', observed);
    case 'incomplete':
      return result('incomplete', 'The matching package files could not be inspected completely or need attention.', observed);
    case 'candidate':
    case 'library':
      if (!observed) return result('unknown', 'The matching package has no usable exact version in its metadata.', observed);
      if (observed === requirement.version) {
        return result(
          'match',
          'Observed package files declare the requested exact version. Runtime loading and server compatibility are unverified.',
          observed,
        );
      }
      return result('version-mismatch', 'Observed package files declare a different exact version.', observed);
    default:
      return result('unknown', 'The package inventory state is not recognized.', observed);
  }
}

/** One check per required package, in the document's order. The package's loader is not consulted. */
export function compareRequirements(document: ServerRequirements, inventory: NativeInventory): RequirementCheck[] {
  const byId = inventoryById(inventory);
  const hasNotices = inventory.notices.length > 0;
  return document.packages.map((requirement) => checkOne(requirement, byId.get(requirement.id.toLowerCase()), hasNotices));
}
