// The Installed mods table's own rules: filters, sorting, carrying the selection across rescans by
// stable key, and the texts of a bulk change.

import {
  entryKey,
  isEditable,
  loaderLabel,
  relativeKey,
  sourceLabel,
  stableKey,
  type InstallSource,
  type InstalledMod,
  type LoaderType,
} from './installedMods';

export type StateFilter = 'all' | 'enabled' | 'disabled';
export type SourceFilter = 'all' | InstallSource;
export type LoaderFilter = 'all' | LoaderType;
export type SortKey = 'state' | 'name' | 'version' | 'loader' | 'source';

export interface Filters {
  search: string;
  state: StateFilter;
  source: SourceFilter;
  loader: LoaderFilter;
}

export function matchesFilters(entry: InstalledMod, filters: Filters): boolean {
  if (filters.state !== 'all' && (filters.state === 'enabled') !== entry.enabled) return false;
  if (filters.source !== 'all' && filters.source !== entry.installSource) return false;
  if (filters.loader !== 'all' && filters.loader !== entry.loaderType) return false;
  const search = filters.search.trim().toLowerCase();
  if (search === '') return true;
  return [entry.name, entry.id, entry.author, entry.version, loaderLabel(entry.loaderType), sourceLabel(entry), entry.vortexPackage].some(
    (field) => typeof field === 'string' && field.toLowerCase().includes(search),
  );
}

function sortText(entry: InstalledMod, key: SortKey): string {
  switch (key) {
    case 'state':
      return entry.enabled ? 'Enabled' : 'Disabled';
    case 'loader':
      return loaderLabel(entry.loaderType);
    case 'source':
      return sourceLabel(entry);
    case 'version':
      return entry.version ?? '';
    default:
      return entry.name;
  }
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

/** Sorted by the column, ties by name (always ascending) and then by entry key. */
export function sortEntries(entries: InstalledMod[], key: SortKey, ascending: boolean): InstalledMod[] {
  return [...entries].sort((a, b) => {
    const byColumn = collator.compare(sortText(a, key), sortText(b, key));
    if (byColumn !== 0) return ascending ? byColumn : -byColumn;
    return collator.compare(a.name, b.name) || collator.compare(entryKey(a), entryKey(b));
  });
}

/** The entry key in `entries` that is the only one with this stable key (editable ones only when asked). */
export function onlyWithStableKey(entries: InstalledMod[], stable: string, editableOnly: boolean): string | null {
  const found = entries.filter((entry) => stableKey(entry) === stable && (!editableOnly || isEditable(entry)));
  return found.length === 1 ? entryKey(found[0]) : null;
}

/** The selection and inspected entry carried from the old entries to a new scan by stable key. */
export function carryOver(
  old: InstalledMod[],
  next: InstalledMod[],
  selection: Iterable<string>,
  inspected: string,
): { selection: string[]; inspected: string } {
  const byKey = new Map(old.map((entry) => [entryKey(entry), entry]));
  const kept: string[] = [];
  for (const key of selection) {
    const entry = byKey.get(key);
    const found = entry ? onlyWithStableKey(next, stableKey(entry), true) : null;
    if (found !== null && !kept.includes(found)) kept.push(found);
  }
  const inspectedEntry = byKey.get(inspected);
  return { selection: kept, inspected: (inspectedEntry && onlyWithStableKey(next, stableKey(inspectedEntry), false)) ?? '' };
}

export interface Requested {
  stable: string;
  name: string;
}

const RESTORE_NOTE = 'Restoring a disabled BepInEx package folder can also restore the other assemblies in that folder.';

/** The confirmation of a bulk change of `requested` out of `given` entries. */
export function confirmMessage(enable: boolean, given: InstalledMod[], requested: Requested[], installationName: string, root: string): string {
  const verb = enable ? 'Enable' : 'Disable';
  const s = given.length;
  const r = requested.length;
  const names =
    r === 1 ? requested[0].name : requested.slice(0, 8).map((entry) => entry.name).join('\n') + (r > 8 ? `\n…and ${r - 8} more` : '');
  // One row chosen and asked for: no count to give.
  const what = s === 1 && r === 1 ? 'the selected entry' : `${r} of ${s} selected ${s === 1 ? 'entry' : 'entries'}`;
  let message = `${verb} ${what} in “${installationName}”?\n\n${root}\n\n${names}`;
  const restoresFolder = given.some(
    (entry) => entry.loaderType === 'bepinex-plugin' && !!entry.packagePath && relativeKey(entry.packagePath).includes('/_disabled/'),
  );
  if (enable && restoresFolder) message += `\n\n${RESTORE_NOTE}`;
  return `${message}\n\nChanges apply the next time the game starts.`;
}

export function bulkResultMessage(enable: boolean, verified: number, requested: number, installationName: string): string {
  const state = enable ? 'enabled' : 'disabled';
  let message = `${verified} of ${requested} requested ${requested === 1 ? 'entry is' : 'entries are'} ${state} in ${installationName}, verified from files.`;
  const left = requested - verified;
  if (left > 0) message += ` ${left} ${left === 1 ? 'entry was' : 'entries were'} unchanged or could not be confirmed.`;
  return message;
}
