// Server requirement documents in the page: reading an installation's native packages and
// comparing them with the exact versions a document requires. The comparison proves only that
// matching files are present; it says nothing about runtime loading.

import type { InventoryPackage, NativeInventory } from './nativePackages';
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

export type RequirementStatus = 'match' | 'missing' | 'version-mismatch' | 'disabled' | 'incomplete' | 'ambiguous' | 'unknown';

export interface RequirementCheck {
  requirement: RequirementPackage;
  status: RequirementStatus;
  detail: string;
  observedVersion: string | null;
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

/** The inventory's notice for an installation without a native mods folder. */
export const NO_MODS_FOLDER_NOTICE = 'The Kestrine/Mods folder does not exist.';

/**
 * Notices keep a package that was not seen from being called missing: the scan may have missed
 * it. Not the notice that there is no mods folder at all: then nothing is installed, and every
 * required package is missing.
 */
function noticesLeaveDoubt(inventory: NativeInventory): boolean {
  return inventory.notices.length > 0 && !inventory.notices.includes(NO_MODS_FOLDER_NOTICE);
}

/** One check per required package, in the document's order. The package's loader is not consulted. */
export function compareRequirements(document: ServerRequirements, inventory: NativeInventory): RequirementCheck[] {
  const byId = inventoryById(inventory);
  const hasNotices = noticesLeaveDoubt(inventory);
  return document.packages.map((requirement) => checkOne(requirement, byId.get(requirement.id.toLowerCase()), hasNotices));
}

export const REQUIREMENT_STATUS_LABELS: Record<RequirementStatus, string> = {
  match: 'Files match',
  missing: 'Missing',
  'version-mismatch': 'Different version',
  disabled: 'Disabled',
  incomplete: 'Incomplete',
  ambiguous: 'Conflicting entries',
  unknown: 'Not established',
};

export function requirementStatusLabel(status: string): string {
  return Object.hasOwn(REQUIREMENT_STATUS_LABELS, status) ? REQUIREMENT_STATUS_LABELS[status as RequirementStatus] : 'Not established';
}

// Control characters and lone surrogate halves (Unicode categories Cc and Cs).
const CONTROL_OR_SURROGATE = /[\p{Cc}\p{Cs}]/u;

/** Present, not empty, at most `limit` code points, no control or surrogate characters, trimmed. */
export function isCleanText(value: string | null | undefined, limit: number): value is string {
  if (value === null || value === undefined || value === '') return false;
  if ([...value].length > limit) return false;
  if (CONTROL_OR_SURROGATE.test(value)) return false;
  return value.trim() === value;
}

/** The packages a requirements list may name: loadable, with a clean id and version, and an id no other entry shares. */
export function requirementCandidates(inventory: NativeInventory): InventoryPackage[] {
  const byId = inventoryById(inventory);
  return inventory.packages.filter(
    (entry) =>
      (entry.state === 'candidate' || entry.state === 'library') &&
      isCleanText(entry.id, 256) &&
      isCleanText(entry.version, 128) &&
      byId.get(entry.id.toLowerCase())?.length === 1,
  );
}

/** The normalised document of a requirements text, as the native side reads and checks it. */
export function parseServerRequirements(text: string): Promise<ServerRequirements> {
  return invoke<ServerRequirements>('parse_server_requirements', { text });
}

/** A new requirements document, checked by the native side like any imported one. */
export function buildServerRequirements(name: string, packages: RequirementPackage[]): Promise<ServerRequirements> {
  return parseServerRequirements(JSON.stringify({ format: REQUIREMENTS_FORMAT, schemaVersion: 1, name, packages }));
}

/** The document as saved and shown: two-space indentation and a final line feed. */
export function requirementsJson(document: ServerRequirements): string {
  return `${JSON.stringify(document, null, 2)}\n`;
}
