// The mod details drawer of the Nexus panel: what the panel lends it, and the pure readings behind
// it (dependency states against the local inventory, file choice, the install plan and the
// deployment checklist). The component lives in modhub/NexusModDrawer.svelte.
import type { AuthorRequirementHint, AuthorText } from './nexusHints';
import { installSourceLabel, type InstalledMod } from './installedMods';
import { findInstalledMod } from './modCatalog';
import { compareNexusVersions, type ConflictGroup, type UpdateState } from './nexusInventory';
import {
  safeNexusImage,
  UNRESOLVED_DEPENDENCY_NAME,
  walkableDependency,
  type NestedDependencyCheck,
  type NestedDependencySource,
  type NexusChangelog,
  type NexusDependency,
  type NexusEndorsement,
  type NexusFile,
  type NexusMod,
  type NexusTrackedMod,
  type RateLimit,
} from './nexusSite';
import { nexusTextImages } from './nexusText';
import { invoke } from './shell';
import { formatDate, openExternalLink } from './stores';

/** One group of installs that duplicate each other, as the panel's conflict review shows it. */
export type DrawerConflictGroup = ConflictGroup;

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

const plural = (n: number, one: string, many: string) => (n === 1 ? one : many);
const counted = (n: number, one: string, many = `${one}s`) => `${n} ${plural(n, one, many)}`;
const spaced = (category: string) => category.replace(/_/g, ' ');

// ---------------------------------------------------------------------------------------------
// Dependencies against the local inventory

export type DependencyState = 'installed' | 'missing' | 'review' | 'version-mismatch';

export interface ResolvedDependency {
  /** The row as shown: a chosen candidate keeps the row's own id and candidate list. */
  dependency: NexusDependency;
  /** What the row stands for now: its chosen candidate, else the row itself. */
  selected: NexusDependency;
  state: DependencyState;
  match: InstalledMod | null;
  /** The row offers candidates and none of them is installed and enabled. */
  unresolvedCandidates: boolean;
}

/** A requirement the site sent without any file that meets it: nothing to match, only to review. */
function isUnresolvedRequirement(dependency: NexusDependency): boolean {
  return !dependency.candidates.length && dependency.mod_id === undefined && dependency.file_id === undefined && dependency.mod_name === UNRESOLVED_DEPENDENCY_NAME;
}

function resolveSingle(dependency: NexusDependency, inventory: readonly InstalledMod[]): ResolvedDependency {
  const names = [dependency.file_name, dependency.group_name, dependency.id].filter((v): v is string => typeof v === 'string' && v !== '');
  const match = findInstalledMod([...inventory], dependency.mod_name, dependency.mod_id, names);
  const version = dependency.version?.trim() ?? '';
  let state: DependencyState;
  if (!match) state = 'missing';
  else if (!match.enabled || (dependency.version_requirement && !version) || (version && !match.version?.trim())) state = 'review';
  else if (version && compareNexusVersions(match.version, version) !== 'same') state = 'version-mismatch';
  else state = 'installed';
  return { dependency, selected: dependency, state, match, unresolvedCandidates: false };
}

/** A dependency row compared with what is installed; a row with candidates takes its first installed one. */
export function resolveDependency(dependency: NexusDependency, inventory: readonly InstalledMod[]): ResolvedDependency {
  if (isUnresolvedRequirement(dependency)) {
    return { dependency, selected: dependency, state: 'review', match: null, unresolvedCandidates: true };
  }
  if (!dependency.candidates.length) return resolveSingle(dependency, inventory);
  const resolved = dependency.candidates.map((candidate) => resolveSingle(candidate, inventory));
  const chosen = resolved.find((r) => r.state === 'installed');
  if (chosen) {
    return { ...chosen, dependency: { ...chosen.dependency, id: dependency.id, candidates: dependency.candidates }, selected: chosen.dependency };
  }
  const match = resolved.find((r) => r.match)?.match ?? null;
  return { dependency, selected: dependency, state: 'review', match, unresolvedCandidates: true };
}

/** Whether the row's file can be followed to its own dependencies. */
export function qualifiesForNestedCheck(row: ResolvedDependency): boolean {
  return walkableDependency(row.selected);
}

/** The candidate the nested walk follows for a dependency it finds. */
export function nestedChoice(inventory: readonly InstalledMod[]): (dependency: NexusDependency) => NexusDependency {
  return (dependency) => resolveDependency(dependency, inventory).selected;
}

/** A stable text of the candidates chosen for these rows; a change means the nested check is stale. */
export function chosenCandidatesKey(rows: readonly NexusDependency[], check: NestedDependencyCheck | null, inventory: readonly InstalledMod[]): string {
  const all = [...rows, ...(check?.sources.map((s) => s.dependency) ?? [])];
  const chosen = all
    .filter((d) => d.candidates.length)
    .map((d) => {
      const selected = resolveDependency(d, inventory).selected;
      return [d.id, selected.file_id ?? null, selected.nexus_file_id ?? null];
    });
  return JSON.stringify(chosen);
}

export interface NestedRow extends ResolvedDependency {
  source: NestedDependencySource;
}

export function nestedRows(check: NestedDependencyCheck | null, inventory: readonly InstalledMod[]): NestedRow[] {
  return (check?.sources ?? []).map((source) => ({ ...resolveDependency(source.dependency, inventory), source }));
}

export interface DependencyCounts {
  issues: number;
  /** API and nested rows in review plus author hints in review or warning. */
  reviews: number;
  /** Author compatibility warnings (a part of reviews). */
  warnings: number;
  nestedPending: boolean;
}

export function dependencyCounts(
  rows: readonly ResolvedDependency[],
  nested: readonly ResolvedDependency[],
  hints: readonly AuthorRequirementHint[],
  check: NestedDependencyCheck | null,
  nestedRunning: boolean,
): DependencyCounts {
  const all = [...rows, ...nested];
  const issues = all.filter((r) => r.state === 'missing' || r.state === 'version-mismatch').length;
  const warnings = hints.filter((h) => h.status === 'warning').length;
  const reviews = all.filter((r) => r.state === 'review').length + hints.filter((h) => h.status === 'review').length + warnings;
  const nestedPending = nestedRunning || (rows.some(qualifiesForNestedCheck) && check?.status !== 'complete');
  return { issues, reviews, warnings, nestedPending };
}

export type LookupClass = 'checking' | 'failed' | 'empty' | 'loaded' | 'unknown';

export function lookupClass(status: string): LookupClass {
  const text = status.toLowerCase();
  if (text.includes('checking')) return 'checking';
  if (text.includes('failed')) return 'failed';
  if (text.includes('no api') || text.includes('returned no')) return 'empty';
  if (text.includes('returned')) return 'loaded';
  return 'unknown';
}

export const LOOKUP_CHECKING = 'Checking Nexus dependency metadata...';

export function lookupLoadedText(count: number): string {
  return count === 0
    ? 'Nexus returned no API dependency rows for this file.'
    : `${count} API-listed ${plural(count, 'dependency', 'dependencies')} returned for this file.`;
}

// ---- Nested check wording ----

export interface NestedView {
  check: NestedDependencyCheck | null;
  running: boolean;
  /** Some API row can be followed. */
  qualifies: boolean;
}

export function nestedText({ check, running }: NestedView): string {
  if (running) return 'Checking up to 8 remaining dependency files...';
  if (!check) return '';
  const checked = `${counted(check.checkedFiles, 'dependency file')} checked`;
  const found = `${counted(check.sources.length, 'nested dependency row')} found`;
  const left = check.pending.length;
  const remaining = left === 1 ? '1 discovered file remains unchecked' : `${left} discovered files remain unchecked`;
  if (check.status === 'complete') {
    return `${checked}; ${found}. All selected dependency files have been checked. Review any unresolved alternatives and author requirements below.`;
  }
  if (check.status === 'failed') {
    return `${checked}; ${left ? remaining : found}. Check stopped: ${check.error ?? 'unknown error'}. Retry to continue from this file.`;
  }
  return `${checked}; ${found}${left ? `; ${remaining}` : ''}. Continue to check the next batch. Deeper files may reveal more requirements.`;
}

export function nestedLabel({ check, running, qualifies }: NestedView): string {
  if (running) return 'Checking nested files';
  if (check?.status === 'failed') return 'Check stopped';
  if (check?.status === 'partial' || check?.status === 'idle') return `${counted(check.pending.length, 'file')} remaining`;
  if (check?.status === 'complete') return 'Check complete';
  return qualifies ? 'Not checked' : 'No nested file IDs';
}

export function nestedButton({ check, running, qualifies }: NestedView, pending: boolean): { label: string; title: string; disabled: boolean } {
  const label = running
    ? 'Checking...'
    : check?.status === 'complete'
      ? 'Checked'
      : check?.status === 'failed'
        ? 'Retry Check'
        : check
          ? 'Check Next 8'
          : 'Check Nested';
  const title = !qualifies
    ? 'No dependency file IDs were returned for recursive checks'
    : check?.status === 'complete'
      ? 'All discovered dependency file IDs have been checked'
      : 'Check up to 8 remaining files; continue up to 2 deeper levels when needed';
  return { label, title, disabled: !pending || running };
}

// ---- Dependency rows ----

const STATE_LABELS: Record<DependencyState, string> = {
  installed: 'Installed',
  missing: 'Missing',
  'version-mismatch': 'Version',
  review: 'Review',
};

export function dependencyStateLabel(row: ResolvedDependency): string {
  return STATE_LABELS[row.state];
}

export function dependencyTitle(row: ResolvedDependency): string {
  return row.unresolvedCandidates ? 'Choose a compatible dependency' : row.dependency.mod_name;
}

export function dependencyLine(row: ResolvedDependency): string {
  const d = row.dependency;
  const file = d.file_name || d.group_name || 'Candidate file';
  if (d.version) return `${file} · v${d.version}`;
  return d.version_requirement ? `${file} · ${d.version_requirement}` : file;
}

export function dependencyExplanation(row: ResolvedDependency): string {
  const d = row.dependency;
  const requirement = d.version_requirement ?? '';
  if (row.unresolvedCandidates) {
    return d.candidates.length
      ? 'Choose one compatible file below; no enabled installed candidate satisfies this requirement.'
      : "Nexus returned this requirement without a compatible file. Review the author's requirements.";
  }
  const label = installSourceLabel(row.match);
  if (row.state === 'missing') return `Missing from this game folder${requirement ? `; ${requirement}` : ''}`;
  if (row.match && !row.match.enabled) return 'Installed but disabled; enable this dependency before using the mod.';
  if (row.state === 'installed') return `Installed: ${label}${requirement ? `; ${requirement}` : ''}`;
  if (row.state === 'version-mismatch') {
    return `Version mismatch: installed ${row.match?.version || 'unknown'}; wants ${d.version || requirement || 'review'}`;
  }
  return requirement && !d.version ? `Installed: ${label}; ${requirement} needs review` : `Installed: ${label}; version unknown`;
}

export function candidateLine(candidate: NexusDependency): string {
  const file = candidate.file_name || candidate.group_name || 'Candidate file';
  return `${candidate.mod_name} · ${file} · ${candidate.version || candidate.version_requirement || ''}`.replace(/ · $/, '');
}

export interface DependencyAction {
  label: 'Install' | 'Update' | 'Review' | 'Details';
  title: string;
}

/** The button that opens a dependency in the drawer, when the row names a mod and no choice is open. */
export function dependencyAction(row: ResolvedDependency): DependencyAction | null {
  if (!row.dependency.mod_id || row.unresolvedCandidates) return null;
  switch (row.state) {
    case 'missing':
      return { label: 'Install', title: 'Open this dependency in the manager so you can choose a file and hand it to Vortex.' };
    case 'version-mismatch':
      return { label: 'Update', title: 'Open this dependency in the manager to review the required version.' };
    case 'review':
      return { label: 'Review', title: 'Open this dependency in the manager to review version or range details.' };
    default:
      return { label: 'Details', title: 'Open this dependency in the manager.' };
  }
}

/** The record a dependency opens with when the panel's catalog has no row for it. */
export function dependencyRecord(dependency: NexusDependency): NexusMod {
  const parts = [dependency.file_name, dependency.group_name, dependency.version ? `Requires ${dependency.version}` : ''].filter(Boolean);
  return {
    mod_id: dependency.mod_id ?? 0,
    name: dependency.mod_name,
    summary: parts.length ? parts.join(' · ') : 'Dependency returned by the Nexus file dependency API.',
    version: dependency.version,
    image_urls: [],
    category_name: 'Dependency',
    category_source: 'inferred',
    loader_type: 'Unknown',
  };
}

/** The record an author-linked mod opens with when the panel's catalog has no row for it. */
export function hintRecord(modId: number, label: string): NexusMod {
  return {
    mod_id: modId,
    name: label,
    summary: "Requirement linked from the author's Nexus description.",
    image_urls: [],
    category_name: 'Author requirement',
    category_source: 'inferred',
    loader_type: 'Unknown',
  };
}

// ---- Chips and labels ----

function stateCounts(rows: readonly ResolvedDependency[]): string {
  const parts = [
    [rows.filter((r) => r.state === 'installed').length, 'installed'],
    [rows.filter((r) => r.state === 'missing').length, 'missing'],
    [rows.filter((r) => r.state === 'version-mismatch').length, 'version'],
    [rows.filter((r) => r.state === 'review').length, 'review'],
  ] as const;
  return parts.filter(([n]) => n > 0).map(([n, word]) => `${n} ${word}`).join(' · ') || 'Ready';
}

export function apiChipText(rows: readonly ResolvedDependency[], status: string): string {
  if (rows.length) return stateCounts(rows);
  switch (lookupClass(status)) {
    case 'checking':
      return 'Checking API rows';
    case 'failed':
      return 'Lookup failed';
    case 'empty':
      return 'No API rows returned';
    default:
      return 'No API rows listed';
  }
}

export function authorChipText(hints: readonly AuthorRequirementHint[]): string {
  const parts = [
    [hints.filter((h) => h.status === 'warning').length, 'warning'],
    [hints.filter((h) => h.status === 'review').length, 'review'],
    [hints.filter((h) => h.status === 'detected').length, 'detected'],
  ] as const;
  return parts.filter(([n]) => n > 0).map(([n, word]) => `${n} ${word}`).join(' · ') || 'No author hints';
}

export function nestedChipText(nested: readonly ResolvedDependency[], view: NestedView, pending: boolean): string {
  return pending ? nestedLabel(view) : stateCounts(nested);
}

/** Everything the dependency summaries are read from. */
export interface DependencySummary {
  rows: readonly ResolvedDependency[];
  nested: readonly ResolvedDependency[];
  hints: readonly AuthorRequirementHint[];
  status: string;
  counts: DependencyCounts;
  view: NestedView;
}

/** The section bar's dependency label. */
export function dependenciesLabel({ rows, nested, hints, status, counts, view }: DependencySummary): string {
  if (counts.issues) return counted(counts.issues, 'issue');
  if (counts.warnings) {
    const others = counts.reviews - counts.warnings;
    return others > 0 ? `${counts.warnings} warning · ${others} review` : `${counts.warnings} warning`;
  }
  if (counts.reviews) return `${counts.reviews} review`;
  const kind = lookupClass(status);
  if (kind === 'failed') return 'Lookup failed';
  if (kind === 'checking') return 'Checking API rows';
  if (counts.nestedPending) return nestedLabel(view);
  const listed = rows.length + nested.length + hints.length;
  return listed ? `${listed} listed` : 'None listed';
}

/** The side facts' dependency line. */
export function dependencyFact({ rows, nested, hints, status, counts, view }: DependencySummary): string {
  const kind = lookupClass(status);
  if (kind === 'checking') return 'Checking API rows';
  if (kind === 'failed') return 'Lookup failed';
  if (!rows.length && !nested.length) return hints.length ? authorChipText(hints) : 'None listed';
  if (counts.issues) return `${counts.issues} need attention`;
  if (counts.reviews) return `${counts.reviews} review`;
  if (counts.nestedPending) return nestedLabel(view);
  return 'Ready';
}

export interface FooterDependencyButton {
  label: string;
  title: string;
}

/** The footer's way to the dependency box; the title says what waits there. */
export function footerDependencyButton({ hints, counts }: DependencySummary): FooterDependencyButton | null {
  let label: string;
  if (counts.issues) label = 'Review Dependencies';
  else if (counts.warnings) label = 'Review Warnings';
  else if (counts.reviews || hints.length) label = 'Review Requirements';
  else if (counts.nestedPending) label = 'Check Dependencies';
  else return null;
  // Hints found locally need no review: their button only leads to the details.
  const title = counts.issues
    ? 'Jump to missing or version-mismatched dependency rows before Vortex handoff.'
    : counts.reviews
      ? 'Jump to API, nested, or author requirement review details before Vortex handoff.'
      : counts.nestedPending
        ? 'Jump to dependency checks; nested dependency lookup is available for this file.'
        : 'Jump to dependency details.';
  return { label, title };
}

// ---------------------------------------------------------------------------------------------
// Files

export type FileFilter = 'all' | 'main' | 'review' | 'selected';

export function isReviewFile(file: NexusFile): boolean {
  return /^(?:archived|old_version|removed)$/i.test(file.category_name ?? '');
}

export function isMainFile(file: NexusFile, recommended: NexusFile | null): boolean {
  if (isReviewFile(file)) return false;
  return file.file_id === recommended?.file_id || file.is_primary || file.category_name.toLowerCase() === 'main';
}

function fileRank(file: NexusFile, recommended: NexusFile | null): number {
  if (file.file_id === recommended?.file_id) return 0;
  if (isReviewFile(file)) return 4;
  const category = file.category_name.toLowerCase();
  if (file.is_primary || category === 'main') return 1;
  if (category === 'optional' || category === 'miscellaneous') return 2;
  return 3;
}

/** Recommended first, then main, optional, others and old files; newest first within a rank. */
export function sortFiles(files: readonly NexusFile[], recommended: NexusFile | null): NexusFile[] {
  return [...files].sort(
    (a, b) =>
      fileRank(a, recommended) - fileRank(b, recommended) ||
      (b.uploaded_timestamp ?? 0) - (a.uploaded_timestamp ?? 0) ||
      a.name.localeCompare(b.name),
  );
}

export function filterFiles(files: readonly NexusFile[], filter: FileFilter, selectedId: number | null, recommended: NexusFile | null): NexusFile[] {
  switch (filter) {
    case 'main':
      return files.filter((f) => isMainFile(f, recommended));
    case 'review':
      return files.filter(isReviewFile);
    case 'selected':
      return files.filter((f) => f.file_id === selectedId);
    default:
      return [...files];
  }
}

const EMPTY_FILTER_NOUN: Record<FileFilter, string> = {
  all: 'files',
  main: 'current main or recommended files',
  review: 'archived, old, or removed files',
  selected: 'the selected file',
};

export function emptyFilterText(filter: FileFilter): string {
  return `No ${EMPTY_FILTER_NOUN[filter]} match this file set.`;
}

/** The file to select after files load: the one selected before when it is still offered. */
export function chooseFile(files: readonly NexusFile[], previousId: number | null, recommended: NexusFile | null): number | null {
  if (previousId !== null && files.some((f) => f.file_id === previousId)) return previousId;
  return recommended?.file_id ?? files[0]?.file_id ?? null;
}

export function fileBadge(file: NexusFile, recommended: NexusFile | null): string {
  if (file.file_id === recommended?.file_id) return 'Recommended';
  if (isReviewFile(file)) return 'Review';
  if (file.is_primary) return 'Primary';
  if (file.category_name.toLowerCase() === 'main') return 'Main';
  return '';
}

/** A size in kilobytes as the file list shows it. */
export function fileSizeText(kilobytes: number | undefined): string {
  if (typeof kilobytes !== 'number' || !Number.isFinite(kilobytes)) return '-';
  if (kilobytes > 1_048_576) return `${(kilobytes / 1_048_576).toFixed(1)} GB`;
  if (kilobytes > 1024) return `${(kilobytes / 1024).toFixed(1)} MB`;
  return `${Math.round(kilobytes)} KB`;
}

export function fileVersion(file: NexusFile): string {
  return file.mod_version || file.version || '-';
}

/** The upload date as the drawer's other dates read; '-' when neither the time nor its text is known. */
export function fileUploadedText(file: NexusFile): string {
  const time = file.uploaded_timestamp ? file.uploaded_timestamp * 1000 : Date.parse(file.uploaded_time ?? '');
  return Number.isFinite(time) && time > 0 ? formatDate(time) : '-';
}

export function fileLine(file: NexusFile): string {
  return `${spaced(file.category_name)} · v${fileVersion(file)} · ${fileSizeText(file.size)}`;
}

export function fileLabel(file: NexusFile | null): string {
  return file ? `${spaced(file.category_name)} - ${file.name}` : 'No file selected';
}

export interface FileChip {
  value: string;
  text: string;
}

export interface FileStatus {
  files: readonly NexusFile[];
  loading: boolean;
  failed: boolean;
  selected: NexusFile | null;
  recommended: NexusFile | null;
}

export function filesChip({ files, loading, failed, recommended }: FileStatus): FileChip {
  const main = files.filter((f) => isMainFile(f, recommended)).length;
  const review = files.filter(isReviewFile).length;
  const value = !files.length && (loading || failed) ? '—' : String(files.length);
  let text: string;
  if (failed) text = 'Files unavailable';
  else if (!files.length) text = loading ? 'Loading files' : 'No files returned';
  else text = `${files.length} total${main ? ` · ${main} main` : ''}${review ? ` · ${review} review` : ''}`;
  return { value, text };
}

export function selectedText(file: NexusFile, recommended: NexusFile | null): string {
  const version = file.mod_version || file.version;
  const size = fileSizeText(file.size);
  return [fileBadge(file, recommended), spaced(file.category_name), version ? `v${version}` : '', size === '-' ? '' : size, isReviewFile(file) ? 'Review' : 'Ready']
    .filter(Boolean)
    .join(' · ');
}

export function selectedChip({ files, selected, recommended }: FileStatus): FileChip {
  if (!selected) return { value: '0', text: files.length ? 'Choose a file' : 'No file selected' };
  return { value: '1', text: selectedText(selected, recommended) };
}

export function reviewChip({ files, loading, failed }: FileStatus): FileChip {
  const review = files.filter(isReviewFile).length;
  let text: string;
  if (failed) text = 'Files need a retry';
  else if (loading && !files.length) text = 'Loading files';
  else if (!files.length) text = 'No review files';
  else text = review ? `${review} archived/old` : 'No archived/old files';
  return { value: String(review), text };
}

// ---------------------------------------------------------------------------------------------
// Texts and images

const SCORED_TAGS =
  /\[(?:img|quote|code|spoiler|heading|h[1-6]|hr|youtube|video|table|tr|olist|indent|columns|cols|tabs|note|info|warning|important|tip)(?=[\]=\s])/gi;

/** Long descriptions start collapsed: many characters, many lines, or much structure. */
export function isLongDescription(plain: string, normalised: string): boolean {
  if (plain.length > 900 || plain.split('\n').length > 12) return true;
  const items = normalised.match(/\[\*\]/g)?.length ?? 0;
  const tags = normalised.match(SCORED_TAGS)?.length ?? 0;
  return items + tags * 2 >= 8;
}

/** The texts the author hints and instructions read, repeats (by their opening) dropped. */
export function authorTexts(description: string, file: NexusFile | null, changelogs: readonly NexusChangelog[]): AuthorText[] {
  const texts: AuthorText[] = [
    { key: 'description', label: 'Description', value: description },
    { key: 'selected-file-notes', label: 'Selected file notes', value: file?.description },
    { key: 'selected-file-changelog', label: 'Selected file changelog', value: file?.changelog_html },
    ...changelogs.map((entry, index) => ({
      key: `mod-changelog-${entry.version || index}`,
      label: `Mod changelog ${entry.version || index + 1}`,
      value: entry.changes,
    })),
  ];
  const openings = new Set<string>();
  return texts.filter((text) => {
    const value = text.value?.trim();
    if (!value) return false;
    const opening = value.replace(/\s+/g, ' ').slice(0, 300);
    if (openings.has(opening)) return false;
    openings.add(opening);
    return true;
  });
}

/** The drawer's images: the records' own, then those in the texts; safe and without repeats. */
export function drawerImages(
  records: readonly (NexusMod | null)[],
  description: string,
  file: NexusFile | null,
  changelogs: readonly NexusChangelog[],
): string[] {
  const found = new Set<string>();
  const add = (value: unknown) => {
    const image = safeNexusImage(value);
    if (image) found.add(image);
  };
  for (const record of records) {
    if (!record) continue;
    for (const url of record.image_urls ?? []) add(url);
    add(record.picture_url);
  }
  for (const text of [description, file?.description, file?.changelog_html, ...changelogs.map((c) => c.changes)]) {
    for (const url of nexusTextImages(text)) add(url);
  }
  return [...found];
}

// ---------------------------------------------------------------------------------------------
// Placement, install plan and deployment checks

export type Placement = 'auto' | 'bepinex-plugin' | 'redloader-mod' | 'redloader-library' | 'manual-review';

export const PLACEMENTS: readonly { value: Placement; label: string; folder: string | null }[] = [
  { value: 'auto', label: 'Auto', folder: null },
  { value: 'bepinex-plugin', label: 'BepInEx plugin', folder: 'BepInEx/plugins' },
  { value: 'redloader-mod', label: 'RedLoader mod', folder: 'Mods' },
  { value: 'redloader-library', label: 'RedLoader library', folder: 'Libs' },
  { value: 'manual-review', label: 'Manual review', folder: 'Manual review' },
];

const placementOf = (value: Placement) => PLACEMENTS.find((p) => p.value === value) ?? PLACEMENTS[0];

/** Where a file would go when neither a placement nor a local install says so. */
function guessedTarget(mod: NexusMod, file: NexusFile): string {
  const text = [mod.loader_type, mod.category_name, mod.name, file.category_name, file.name, file.description]
    .filter((v) => typeof v === 'string')
    .join(' ')
    .toLowerCase();
  if (/\b(?:bepinex|plugins?)\b/.test(text)) return 'BepInEx/plugins';
  if (/\b(?:library|libraries|libs?)\b/.test(text)) return 'Libs';
  return 'Mods';
}

export type PlanTone = 'ready' | 'review' | 'blocked';

export interface PlanInput extends DependencySummary {
  mod: NexusMod | null;
  file: NexusFile | null;
  match: InstalledMod | null;
  conflict: DrawerConflictGroup | null;
  /** The update state of the open mod against its match (the panel's comparison). */
  update: UpdateState | null;
  stagingPath: string | null;
  placement: Placement;
  instructions: number;
}

export interface InstallPlan {
  tone: PlanTone;
  action: string;
  placementLabel: string;
  target: string;
  blocking: string[];
  info: string[];
  /** Blocking notes, then information notes; one reassurance when there are none. */
  notes: string[];
  facts: [string, string][];
}

function stateNotes(rows: readonly ResolvedDependency[], prefix: string): string[] {
  const missing = rows.filter((r) => r.state === 'missing').length;
  const mismatch = rows.filter((r) => r.state === 'version-mismatch').length;
  const review = rows.filter((r) => r.state === 'review').length;
  const notes: string[] = [];
  if (missing) notes.push(`${missing} ${prefix}${plural(missing, 'dependency', 'dependencies')} ${plural(missing, 'is', 'are')} missing locally.`);
  if (mismatch) notes.push(`${mismatch} ${prefix}${plural(mismatch, 'dependency', 'dependencies')} ${plural(mismatch, 'has', 'have')} a version mismatch.`);
  if (review) {
    notes.push(`${review} ${prefix}installed ${plural(review, 'dependency', 'dependencies')} ${plural(review, 'needs', 'need')} a version review.`);
  }
  return notes;
}

function clearCount(rows: readonly ResolvedDependency[]): number {
  return rows.filter((r) => r.state === 'installed').length;
}

export function planAction(match: InstalledMod | null, update: UpdateState | null): string {
  if (!match) return 'Install with Vortex';
  if (update?.outcome === 'remote-newer') return 'Update with Vortex';
  return match.installSource === 'vortex' ? 'Repair/redeploy in Vortex' : 'Import/update via Vortex';
}

export function installPlan(input: PlanInput): InstallPlan {
  const { mod, file, match, conflict, rows, nested, hints, status, counts, view, stagingPath, placement } = input;
  const chosen = placementOf(placement);
  const facts = (action: string, placementLabel: string, target: string): [string, string][] => [
    ['Action', action],
    ['Placement', placementLabel],
    ['Target', target],
    ['File', fileLabel(file)],
    ['File ID', file ? String(file.file_id) : '-'],
    ['File version', file ? fileVersion(file) : '-'],
    ['Uploaded', file ? fileUploadedText(file) : '-'],
    ['Size', fileSizeText(file?.size)],
    ['API deps', apiChipText(rows, status)],
    ['Author hints', authorChipText(hints)],
    ['Instructions', input.instructions ? `${input.instructions} found` : 'Review text'],
    ['Nested', nestedChipText(nested, view, counts.nestedPending)],
  ];
  if (!mod || !file) {
    const note = 'Select a Nexus file before handing it to Vortex.';
    return { tone: 'blocked', action: 'Choose a file', placementLabel: 'Auto', target: '-', blocking: [note], info: [], notes: [note], facts: facts('Choose a file', 'Auto', '-') };
  }
  const target = chosen.folder ?? match?.expectedLocation ?? guessedTarget(mod, file);
  const kind = lookupClass(status);
  const blocking: string[] = [];
  if (!stagingPath) blocking.push('Vortex deployment metadata was not detected in this game folder yet.');
  if (isReviewFile(file)) {
    blocking.push(`The selected file is marked ${spaced(file.category_name)} and should be reviewed before Vortex handoff.`);
  }
  if (kind === 'checking') blocking.push('Dependency lookup is still running for the selected file.');
  else if (kind === 'failed') blocking.push('Dependency lookup failed; review requirements manually before Vortex handoff.');
  blocking.push(...stateNotes(rows, ''));
  if (view.running) blocking.push('Nested dependency check is still running.');
  else if (counts.nestedPending) {
    blocking.push(nestedText(view) || 'Nested dependency files have not been checked. Check them before handing this file to Vortex.');
  }
  blocking.push(...stateNotes(nested, 'nested '));
  const warnings = hints.filter((h) => h.status === 'warning').length;
  const reviews = hints.filter((h) => h.status === 'review').length;
  if (warnings) blocking.push(`${warnings} author compatibility ${plural(warnings, 'warning needs', 'warnings need')} review.`);
  if (reviews) blocking.push(`${reviews} author ${plural(reviews, 'requirement', 'requirements')} ${plural(reviews, 'needs', 'need')} manual review.`);
  if (conflict) blocking.push(`Local conflict detected across ${conflict.entries.length} matching installs.`);
  if (placement === 'manual-review') blocking.push("Manual placement review selected; confirm the author's directions before Vortex handoff.");
  if (chosen.folder && match && chosen.folder !== match.expectedLocation) {
    blocking.push(`Placement override differs from the detected local install target ${match.expectedLocation}.`);
  }
  if (match && !match.enabled) blocking.push('The local match is currently disabled.');

  const info: string[] = [];
  if (!rows.length && kind === 'empty') info.push("Nexus returned no API dependency rows for this file; still review the author's directions.");
  const clear = clearCount(rows);
  if (clear) info.push(`${clear} API dependency ${plural(clear, 'row looks', 'rows look')} clear locally.`);
  if (!counts.nestedPending && !view.running) {
    const text = nestedText(view);
    if (text) info.push(text);
  }
  const nestedClear = clearCount(nested);
  if (nestedClear) info.push(`${nestedClear} nested dependency ${plural(nestedClear, 'row looks', 'rows look')} clear locally.`);
  const detected = hints.filter((h) => h.status === 'detected').length;
  if (detected) {
    info.push(`${detected} author runtime/library ${plural(detected, 'hint was', 'hints were')} detected locally.`);
  }
  const action = planAction(match, input.update);
  const notes = [...blocking, ...info];
  return {
    tone: blocking.length ? 'review' : 'ready',
    action,
    placementLabel: chosen.label,
    target,
    blocking,
    info,
    notes: notes.length ? notes : ['No local blockers detected from API dependency data.'],
    facts: facts(action, chosen.label, target),
  };
}

export const PLAN_TONE_LABELS: Record<PlanTone, string> = { ready: 'Ready', review: 'Review', blocked: 'Blocked' };

export type CheckSection = 'files' | 'dependencies' | 'plan' | 'conflict';

export interface DeploymentCheck {
  key: 'file' | 'deps' | 'target' | 'deploy';
  label: string;
  value: string;
  detail: string;
  tone: PlanTone;
  section: CheckSection;
}

export interface CheckInput {
  plan: InstallPlan;
  file: NexusFile | null;
  recommended: NexusFile | null;
  summary: DependencySummary;
  match: InstalledMod | null;
  conflict: DrawerConflictGroup | null;
  stagingPath: string | null;
  placement: Placement;
}

export function deploymentChecks({ plan, file, recommended, summary, match, conflict, stagingPath, placement }: CheckInput): DeploymentCheck[] {
  const { rows, nested, hints, status, counts, view } = summary;
  const kind = lookupClass(status);

  const fileCheck: DeploymentCheck = {
    key: 'file',
    label: 'File',
    value: !file ? 'Choose' : isReviewFile(file) ? 'Review' : 'Ready',
    detail: file ? `${fileLabel(file)}. ${selectedText(file, recommended)}` : 'Choose a Nexus file before handing it to Vortex.',
    tone: !file ? 'blocked' : isReviewFile(file) ? 'review' : 'ready',
    section: 'files',
  };

  const otherReviews = counts.reviews - counts.warnings;
  const softParts = [counts.warnings ? `${counts.warnings} warn` : '', otherReviews ? `${otherReviews} rev` : ''].filter(Boolean).join(' · ');
  let depsValue: string;
  if (counts.issues) depsValue = counted(counts.issues, 'issue');
  else if (softParts) depsValue = softParts;
  else if (counts.nestedPending) depsValue = nestedLabel(view);
  else if (kind === 'checking') depsValue = 'Checking';
  else if (kind === 'failed') depsValue = 'Failed';
  else if (rows.length || hints.some((h) => h.status === 'detected')) depsValue = 'Ready';
  else depsValue = 'None';
  const depsReview = counts.issues > 0 || counts.reviews > 0 || kind === 'checking' || kind === 'failed' || counts.nestedPending;
  const depsCheck: DeploymentCheck = {
    key: 'deps',
    label: 'Deps',
    value: depsValue,
    detail: [apiChipText(rows, status), authorChipText(hints), nestedChipText(nested, view, counts.nestedPending)].join(' · '),
    tone: depsReview ? 'review' : 'ready',
    section: 'dependencies',
  };

  const placementNote = plan.blocking.some((note) => note.startsWith('Placement override') || note.startsWith('Manual placement'));
  const targetCheck: DeploymentCheck = {
    key: 'target',
    label: 'Target',
    value: plan.placementLabel,
    detail: `Target ${plan.target}. Action ${plan.action}.`,
    tone: plan.tone === 'blocked' ? 'blocked' : placement === 'manual-review' || placementNote ? 'review' : 'ready',
    section: 'plan',
  };

  const deployCheck: DeploymentCheck = {
    key: 'deploy',
    label: 'Deploy',
    value: conflict ? 'Conflict' : stagingPath ? 'Vortex' : 'Review',
    detail: conflict
      ? `Local conflict across ${conflict.entries.length} matching installs.`
      : stagingPath
        ? `Vortex staging detected at ${stagingPath}.`
        : 'Vortex deployment metadata was not detected in this game folder yet.',
    tone: !stagingPath || conflict || (match && !match.enabled) ? 'review' : 'ready',
    section: conflict ? 'conflict' : 'plan',
  };
  return [fileCheck, depsCheck, targetCheck, deployCheck];
}

export interface OnNexusItem {
  tab: 'description' | 'files' | 'images' | 'posts' | 'bugs';
  label: string;
  value: string;
  title: string;
}

/** The header menu of the mod's own site tabs, saying what the drawer already shows of each. */
export function onNexusMenu({ described, files, images }: { described: boolean; files: number; images: number }): OnNexusItem[] {
  return [
    {
      tab: 'description',
      label: 'Description',
      value: described ? 'In manager' : 'Nexus',
      title: described ? 'Open the Nexus Description tab. A sanitized formatted copy is already shown in this drawer.' : 'Open the Nexus Description tab.',
    },
    {
      tab: 'files',
      label: 'Files',
      value: files ? counted(files, 'file') : 'Nexus',
      title: files
        ? `Open Nexus Files. The manager is showing ${files} API-returned file ${plural(files, 'choice', 'choices')} here.`
        : 'Open Nexus Files. No file choices were returned to the manager yet.',
    },
    {
      tab: 'images',
      label: 'Images',
      value: images ? counted(images, 'preview') : 'Nexus',
      title: images
        ? `Open the Nexus Images tab. The manager currently has ${images} API-returned preview ${plural(images, 'image', 'images')}; the full gallery stays on Nexus.`
        : 'Open the Nexus Images tab. The current API payload did not include preview images for the drawer.',
    },
    {
      tab: 'posts',
      label: 'Posts',
      value: 'Nexus',
      title: 'Open Nexus Posts. The supported API surfaces used by this manager do not expose comments/posts here, so the app links instead of scraping.',
    },
    {
      tab: 'bugs',
      label: 'Bugs',
      value: 'Nexus',
      title: 'Open Nexus Bugs. The supported API surfaces used by this manager do not expose bug threads here, so the app links instead of scraping.',
    },
  ];
}

/** The hand-off button's text for a plan. */
export function handoffLabel(plan: InstallPlan): string {
  if (plan.tone === 'blocked') return 'Choose File';
  return plan.tone === 'review' ? `${plan.action} Anyway` : plan.action;
}

/** Hands an `nxm://` link to the registered download handler and any other link to the browser. */
export async function openNexusLink(url: string): Promise<void> {
  if (/^nxm:\/\//i.test(url)) await invoke('open_nxm_link', { url });
  else await openExternalLink(url);
}
