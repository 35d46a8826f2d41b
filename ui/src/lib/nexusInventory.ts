// How the mod site's catalog relates to the mods installed in the selected game folder: version
// comparison of a local install against the site's version, the update state shown on online and
// installed cards, and the groups of installs that duplicate each other.
import { compareParsed, parseVersion, type SemVer } from './semver';
import { findInstalledMod } from './modCatalog';
import { installSourceLabel, nameKey, type InstalledMod } from './installedMods';
import type { NexusEndorsement, NexusMod, NexusTrackedMod } from './nexusSite';

export type VersionOutcome = 'remote-newer' | 'local-newer' | 'different' | 'same' | 'unknown';
export type UpdateTone = 'update' | 'current' | 'review' | 'neutral' | 'tracked';

export interface UpdateState {
  outcome: VersionOutcome | 'tracked' | 'not-installed' | 'no-match';
  label: string;
  tone: UpdateTone;
  text: string;
}

export const UPDATE_AVAILABLE = 'Update available';

// ---- Versions ----

/** A version text made readable: no leading "v", runs of "_" and blanks as "-", nothing odd left. */
function cleanVersion(text: string): string {
  return text
    .trim()
    .replace(/^v\s*/i, '')
    .replace(/[_\s]+/g, '-')
    .replace(/[^A-Za-z0-9.+-]/g, '');
}

const stripZeros = (digits: string) => digits.replace(/^0+(?=\d)/, '');

/** The version a text stands for: the text itself when valid, else its first version-like number. */
export function readNexusVersion(text: string | null | undefined): SemVer | null {
  if (typeof text !== 'string') return null;
  const cleaned = cleanVersion(text);
  if (cleaned === '') return null;
  const exact = parseVersion(cleaned);
  if (exact) return exact;
  const number = /(\d+)(?:\.(\d+))?(?:\.(\d+))?/.exec(cleaned);
  if (!number) return null;
  return { core: [stripZeros(number[1]), stripZeros(number[2] ?? '0'), stripZeros(number[3] ?? '0')], prerelease: [] };
}

function plainVersionKey(text: string | null | undefined): string {
  if (typeof text !== 'string') return '';
  return text
    .toLowerCase()
    .trim()
    .replace(/^v/, '')
    .replace(/[_\s]/g, '')
    .replace(/[^a-z0-9.+-]/g, '');
}

/** Orders a local and a remote version: semantic versions when both read, else plain keys. */
export function compareNexusVersions(local: string | null | undefined, remote: string | null | undefined): VersionOutcome {
  const l = readNexusVersion(local);
  const r = readNexusVersion(remote);
  if (l && r) {
    const order = compareParsed(r, l);
    return order === 0 ? 'same' : order > 0 ? 'remote-newer' : 'local-newer';
  }
  const lKey = plainVersionKey(local);
  const rKey = plainVersionKey(remote);
  if (lKey === '' || rKey === '') return 'unknown';
  return lKey === rKey ? 'same' : 'different';
}

const shown = (text: string | null | undefined) => (typeof text === 'string' ? text.trim() : '');

/** The label, tone and explanation of comparing a local install's version with the site's. */
export function versionState(local: string | null | undefined, remote: string | null | undefined): UpdateState {
  const outcome = compareNexusVersions(local, remote);
  const l = shown(local);
  const r = shown(remote);
  switch (outcome) {
    case 'remote-newer':
      return { outcome, label: UPDATE_AVAILABLE, tone: 'update', text: `Nexus version ${r} is newer than local ${l}.` };
    case 'local-newer':
      return { outcome, label: 'Local newer', tone: 'current', text: `Local version ${l} appears newer than Nexus ${r}.` };
    case 'different':
      return {
        outcome,
        label: 'Review version',
        tone: 'review',
        text: `Local version ${l || '-'} differs from Nexus ${r || '-'} but could not be ordered safely.`,
      };
    case 'same':
      return { outcome, label: 'Current', tone: 'current', text: `Local version ${l} matches Nexus ${r}.` };
    default: {
      const remoteKnown = plainVersionKey(remote) !== '';
      const localKnown = plainVersionKey(local) !== '';
      if (remoteKnown && !localKnown) {
        return {
          outcome,
          label: 'Review version',
          tone: 'review',
          text: `Nexus reports ${r}, but the local install does not expose a comparable version.`,
        };
      }
      return {
        outcome,
        label: 'Installed',
        tone: 'neutral',
        text: localKnown
          ? 'Nexus did not return a comparable version for this match.'
          : 'Neither local inventory nor Nexus exposed a comparable version.',
      };
    }
  }
}

// ---- Update states ----

/** The update state of an online mod, given its local match (if any) and whether it is tracked. */
export function onlineUpdateState(mod: Pick<NexusMod, 'version'>, match: InstalledMod | null, tracked: boolean): UpdateState {
  if (match) return versionState(match.version, mod.version);
  if (tracked) {
    return { outcome: 'tracked', label: 'Tracked', tone: 'tracked', text: 'Tracked on Nexus but not installed in this game folder.' };
  }
  return { outcome: 'not-installed', label: 'Not installed', tone: 'neutral', text: 'No matching local install was detected.' };
}

/** A mod-site id as a number above 0, or null. */
export function nexusIdOf(value: string | number | null | undefined): number | null {
  if (value === null || value === undefined || value === '') return null;
  const id = Number(value);
  return Number.isSafeInteger(id) && id > 0 ? id : null;
}

/**
 * The catalog mod an installed entry belongs to: by its mod-site id among the stored details and
 * the rows, else the first row that pairs with this entry.
 */
export function catalogModForEntry(
  entry: InstalledMod,
  inventory: InstalledMod[],
  rows: NexusMod[],
  details: ReadonlyMap<number, NexusMod> | Record<number, NexusMod> = {},
): NexusMod | null {
  const id = nexusIdOf(entry.nexusModId);
  if (id !== null) {
    const detail = details instanceof Map ? details.get(id) : (details as Record<number, NexusMod>)[id];
    const byId = detail ?? rows.find((row) => row.mod_id === id);
    if (byId) return byId;
  }
  return rows.find((row) => findInstalledMod(inventory, row.name, row.mod_id) === entry) ?? null;
}

/** The update state of an installed entry against its catalog mod, if one is known. */
export function installedUpdateState(entry: InstalledMod, catalogMod: Pick<NexusMod, 'version'> | null): UpdateState {
  if (catalogMod) return versionState(entry.version, catalogMod.version);
  if (entry.installSource === 'vortex') {
    return { outcome: 'no-match', label: 'Refresh Nexus', tone: 'review', text: 'This Vortex-managed install has no loaded Nexus catalog match yet.' };
  }
  return { outcome: 'no-match', label: 'Local only', tone: 'neutral', text: 'No Nexus catalog match was found for this local package.' };
}

// ---- Account lists ----

/** An endorsement counts unless its status says it was withdrawn or abstained. */
export function isEndorsedStatus(status: string | null | undefined): boolean {
  const text = (status ?? '').toLowerCase();
  return !text.includes('abstain') && !text.includes('unendors');
}

export function isModEndorsed(endorsements: readonly NexusEndorsement[], modId: number | null | undefined): boolean {
  return modId !== null && modId !== undefined && endorsements.some((e) => e.mod_id === modId && isEndorsedStatus(e.status));
}

export function isModTracked(tracked: readonly NexusTrackedMod[], modId: number | null | undefined): boolean {
  return modId !== null && modId !== undefined && tracked.some((t) => t.mod_id === modId);
}

/** Only this game's entries of an account list: no domain, or the game's own (any case). */
export function forThisGame<T extends { game_domain_name?: string }>(entries: readonly T[]): T[] {
  return entries.filter((entry) => !entry.game_domain_name || entry.game_domain_name.toLowerCase() === 'sonsoftheforest');
}

// ---- Conflict groups ----

export interface ConflictGroup {
  key: string;
  label: string;
  summary: string;
  entries: InstalledMod[];
}

/** What makes two inventory entries the same entry listed twice. */
export function conflictIdentity(entry: InstalledMod): string {
  return [
    entry.installSource,
    entry.expectedLocation,
    entry.nexusModId ?? '',
    entry.packagePath ?? '',
    entry.assemblyPath ?? '',
    entry.vortexPackage ?? '',
    entry.id,
    entry.name,
  ].join('\u0000');
}

function placeOf(entry: InstalledMod): string {
  return [entry.installSource, entry.expectedLocation, entry.packagePath || entry.assemblyPath || entry.vortexPackage || entry.id].join('\u0000');
}

function conflictKeys(entry: InstalledMod): string[] {
  const keys: string[] = [];
  const id = nexusIdOf(entry.nexusModId);
  if (id !== null) keys.push(`nexus:${id}`);
  const name = nameKey(entry.name);
  if (name.length >= 4) keys.push(`name:${name}`);
  const ownId = nameKey(entry.id);
  if (ownId.length >= 4 && ownId !== name) keys.push(`id:${ownId}`);
  const pkg = nameKey(entry.vortexPackage ?? '');
  if (pkg.length >= 4 && pkg !== name && pkg !== ownId) keys.push(`package:${pkg}`);
  return keys;
}

const distinct = (values: string[]) => [...new Set(values)];

function byText(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

/** Installs that duplicate each other, one group per set of entries, sorted by label. */
export function findConflictGroups(inventory: readonly InstalledMod[]): ConflictGroup[] {
  const byKey = new Map<string, Map<string, InstalledMod>>();
  for (const entry of inventory) {
    for (const key of conflictKeys(entry)) {
      let members = byKey.get(key);
      if (!members) byKey.set(key, (members = new Map()));
      const identity = conflictIdentity(entry);
      if (!members.has(identity)) members.set(identity, entry);
    }
  }
  const seen = new Set<string>();
  const groups: ConflictGroup[] = [];
  for (const [key, members] of byKey) {
    const entries = [...members.values()];
    if (entries.length < 2 || new Set(entries.map(placeOf)).size < 2) continue;
    const setKey = [...members.keys()].sort().join('\u0001');
    if (seen.has(setKey)) continue;
    seen.add(setKey);
    const shortest = entries
      .map((entry) => entry.name)
      .sort((a, b) => a.length - b.length || byText(a, b))[0];
    const label = key.startsWith('nexus:') ? `${shortest} (Nexus #${key.slice('nexus:'.length)})` : shortest;
    const sources = distinct(entries.map((entry) => installSourceLabel(entry))).join(' / ');
    const locations = distinct(entries.map((entry) => entry.expectedLocation)).join(' / ');
    groups.push({ key, label, summary: `${entries.length} installs · ${sources} · ${locations}`, entries });
  }
  return groups.sort((a, b) => byText(a.label, b.label) || byText(a.key, b.key));
}

/** The identities of every entry that sits in some conflict group. */
export function conflictMembers(groups: readonly ConflictGroup[]): Set<string> {
  return new Set(groups.flatMap((group) => group.entries.map(conflictIdentity)));
}

export function isInConflict(members: ReadonlySet<string>, entry: InstalledMod | null | undefined): boolean {
  return !!entry && members.has(conflictIdentity(entry));
}

/** The groups an entry belongs to (the review and the drawer name the first). */
export function conflictGroupsOf(groups: readonly ConflictGroup[], entry: InstalledMod | null | undefined): ConflictGroup[] {
  if (!entry) return [];
  const identity = conflictIdentity(entry);
  return groups.filter((group) => group.entries.some((member) => conflictIdentity(member) === identity));
}
