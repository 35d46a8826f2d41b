// The admin plug-in's staff rules as the staff commands read and write them, and the editor's rules
// over them: the page-side rank checks, the write form, role renaming and removal with their
// references, the change list shown for review, and the plug-in's status report as a note.

import { invoke } from './shell';

export interface Defaults {
  remoteOperators: boolean;
  remoteMinimumRank: number;
  unassignedRole: string | null;
  [other: string]: unknown;
}

export type GameRole = 'owner' | 'admin' | 'trusted' | 'guest';
export type GameRoleMap = Record<GameRole, string | null> & { [other: string]: unknown };

export interface Role {
  id: string;
  name: string;
  rank: number;
  inherits: string[];
  allow: string[];
  deny: string[];
  [other: string]: unknown;
}

export interface Assignment {
  steamId: string;
  role?: string | null;
  allow?: string[];
  deny?: string[];
  note?: string | null;
  expiresUtc?: string | null;
  addedBy?: string | null;
  addedUtc?: string | null;
  [other: string]: unknown;
}

export interface Policy {
  format: string;
  schemaVersion: number;
  defaults: Defaults;
  gameRoleMap: GameRoleMap;
  roles: Role[];
  assignments: Assignment[];
  [other: string]: unknown;
}

export interface PermissionNode {
  node: string;
  hostOnly?: boolean;
  group?: string | null;
  description?: string | null;
  sensitive?: boolean;
}

export interface AdminStatus {
  sha256: string | null;
  valid: boolean;
  error: string | null;
  warnings: string[] | null;
  activeSha256: string | null;
  checkedUtc: string;
}

export type PermissionsFileState = 'no-folder' | 'missing' | 'unreadable' | 'unsupported' | 'valid' | 'invalid';

export interface AdminPermissionsState {
  installationId: string;
  folder: string;
  path: string;
  state: PermissionsFileState;
  revision: string | null;
  policy: Policy | null;
  problems: string[];
  warnings: string[];
  nodes: PermissionNode[];
  nodesProblem: string | null;
  status: AdminStatus | null;
  statusProblem: string | null;
  adminVersion: string | null;
}

export interface PolicyCheck {
  problems: string[];
  warnings: string[];
}

export interface PermissionsWrite {
  changed: boolean;
  revision: string;
  backupPath: string | null;
  state: AdminPermissionsState;
  /** Set when the new file is in place but could not be flushed to disk. */
  warning: string | null;
}

export interface PolicyChange {
  label: string;
  from: string;
  to: string;
}

export const GAME_ROLES: [GameRole, string][] = [
  ['owner', 'Owner'],
  ['admin', 'Admin'],
  ['trusted', 'Trusted'],
  ['guest', 'Guest'],
];

export const LIMITS = { roles: 32, assignments: 512, roleName: 48, roleId: 32, steamId: 17, note: 120 } as const;

// ---- Commands ----

export function readAdminPermissions(executable: string, installationId: string): Promise<AdminPermissionsState> {
  return invoke('read_admin_permissions', { executable, installationId });
}

export function checkAdminPermissions(executable: string, installationId: string, policy: Policy): Promise<PolicyCheck> {
  return invoke('check_admin_permissions', { executable, installationId, policy });
}

export function writeAdminPermissions(
  executable: string,
  installationId: string,
  expectedRevision: string,
  policy: Policy,
): Promise<PermissionsWrite> {
  return invoke('write_admin_permissions', { executable, installationId, expectedRevision, policy });
}

// ---- Rules ----

const wholeRank = (value: unknown) => typeof value === 'number' && Number.isInteger(value) && value >= 0 && value <= 999;

/** The rank problems the page finds itself, before the native check runs. */
export function rankProblems(policy: Policy | null): string[] {
  if (!policy) return [];
  const problems: string[] = [];
  if (!wholeRank(policy.defaults.remoteMinimumRank)) problems.push('The lowest rank for remote F7 must be a whole number from 0 to 999.');
  for (const role of policy.roles) {
    if (!wholeRank(role.rank)) problems.push(`Role ${role.id || '(no id)'}: the rank must be a whole number from 0 to 999.`);
  }
  return problems;
}

const filled = (value: unknown) => typeof value === 'string' && value !== '';
const listed = (value: unknown) => Array.isArray(value) && value.length > 0;

/** The policy as it is written: empty optional members of an assignment are left out. */
export function policyForWrite(policy: Policy): Policy {
  return {
    ...policy,
    assignments: policy.assignments.map((assignment) => {
      const written: Assignment = { steamId: assignment.steamId };
      for (const member of ['role', 'note', 'expiresUtc', 'addedBy', 'addedUtc'] as const) {
        if (filled(assignment[member])) written[member] = assignment[member];
      }
      for (const member of ['allow', 'deny'] as const) {
        if (listed(assignment[member])) written[member] = [...assignment[member]!];
      }
      return written;
    }),
  };
}

export function roleLabel(id: string | null | undefined, policy: Policy | null): string {
  if (!id) return 'None';
  const role = policy?.roles.find((entry) => entry.id === id);
  return role ? `${role.name} (${role.id})` : id;
}

/** Catalogue nodes that can be granted, sorted. */
export function nodeNames(nodes: PermissionNode[]): string[] {
  return [...new Set(nodes.filter((node) => !node.hostOnly).map((node) => node.node))].sort();
}

/** "*" and every dot-prefix pattern of the node names, sorted. */
export function nodePatterns(nodes: PermissionNode[]): string[] {
  const patterns = new Set(['*']);
  for (const name of nodeNames(nodes)) {
    const parts = name.split('.');
    for (let end = 1; end < parts.length; end++) patterns.add(`${parts.slice(0, end).join('.')}.*`);
  }
  return [...patterns].sort();
}

export function sensitiveNodes(nodes: PermissionNode[]): string[] {
  return nodes.filter((node) => node.sensitive).map((node) => node.node);
}

/**
 * The policy with role `index` given the id typed (trimmed). References follow a rename only when
 * both ids are non-empty and no other role has either; otherwise only the role's own id changes.
 */
export function renameRole(policy: Policy, index: number, typed: string): Policy {
  const before = policy.roles[index]?.id;
  const after = typed.trim();
  if (before === undefined || after === before) return policy;
  const next = structuredClone(policy);
  next.roles[index].id = after;
  const others = next.roles.filter((_, position) => position !== index);
  const follow = before !== '' && after !== '' && !others.some((role) => role.id === before || role.id === after);
  const moved = (id: string | null | undefined) => (follow && id === before ? after : id || null);
  next.defaults.unassignedRole = moved(next.defaults.unassignedRole);
  for (const [gameRole] of GAME_ROLES) next.gameRoleMap[gameRole] = moved(next.gameRoleMap[gameRole]);
  if (follow) {
    for (const role of next.roles) role.inherits = role.inherits.map((id) => (id === before ? after : id));
    for (const assignment of next.assignments) if (assignment.role === before) assignment.role = after;
  }
  return next;
}

export function addRole(policy: Policy): Policy {
  const next = structuredClone(policy);
  const ids = new Set(next.roles.map((role) => role.id));
  let id = 'new-role';
  for (let n = 2; ids.has(id); n++) id = `new-role-${n}`;
  const ranks = new Set(next.roles.map((role) => role.rank));
  let rank = 1;
  while (ranks.has(rank)) rank++;
  next.roles.push({ id, name: 'New role', rank, inherits: [], allow: [], deny: [] });
  return next;
}

/** Removes role `index`; mappings and inheritance let go of it, assignments keep naming it. */
export function removeRole(policy: Policy, index: number): Policy {
  const next = structuredClone(policy);
  const [removed] = next.roles.splice(index, 1);
  if (!removed) return policy;
  if (next.defaults.unassignedRole === removed.id) next.defaults.unassignedRole = null;
  for (const [gameRole] of GAME_ROLES) if (next.gameRoleMap[gameRole] === removed.id) next.gameRoleMap[gameRole] = null;
  for (const role of next.roles) role.inherits = role.inherits.filter((id) => id !== removed.id);
  return next;
}

/** A UTC time as the plug-in's files hold it: whole seconds, "Z". */
export function utcText(time: Date): string {
  return time.toISOString().replace(/\.\d{3}Z$/, 'Z');
}

export function addPlayer(policy: Policy, now: Date): Policy {
  const next = structuredClone(policy);
  const lowest = [...next.roles].sort((a, b) => a.rank - b.rank)[0];
  next.assignments.push({ steamId: '', role: lowest?.id ?? null, addedBy: 'manager', addedUtc: utcText(now) });
  return next;
}

export function isExpired(assignment: Assignment, now: Date): boolean {
  if (!assignment.expiresUtc) return false;
  const time = Date.parse(assignment.expiresUtc);
  return !Number.isNaN(time) && time <= now.getTime();
}

export function matchesSearch(assignment: Assignment, search: string, policy: Policy): boolean {
  const wanted = search.trim().toLowerCase();
  if (wanted === '') return true;
  return [assignment.steamId, assignment.note ?? '', assignment.role ?? '', roleLabel(assignment.role, policy)].some((text) =>
    text.toLowerCase().includes(wanted),
  );
}

/** A UTC time in local time; "Never" when missing, as it is when unreadable. */
export function localTime(text: string | null | undefined): string {
  if (!text) return 'Never';
  const time = new Date(text);
  return Number.isNaN(time.getTime()) ? text : time.toLocaleString();
}

/** The value of a local date-time input for a UTC time, or "" for none. */
export function localInputValue(text: string | null | undefined): string {
  if (!text) return '';
  const time = new Date(text);
  if (Number.isNaN(time.getTime())) return '';
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${time.getFullYear()}-${pad(time.getMonth() + 1)}-${pad(time.getDate())}T${pad(time.getHours())}:${pad(time.getMinutes())}`;
}

/** A local date-time input's value as UTC text, or null when empty or invalid. */
export function utcFromLocalInput(value: string): string | null {
  if (value === '') return null;
  const time = new Date(value);
  return Number.isNaN(time.getTime()) ? null : utcText(time);
}

// ---- Changes for review ----

/** "+added" in new order, then "−removed" in old order. */
export function listDifference(before: string[], after: string[]): string {
  const added = after.filter((entry) => !before.includes(entry)).map((entry) => `+${entry}`);
  const removed = before.filter((entry) => !after.includes(entry)).map((entry) => `\u2212${entry}`);
  return [...added, ...removed].join(', ');
}

const onOff = (value: boolean) => (value ? 'On' : 'Off');
const joined = (list: string[] | undefined) => (list && list.length > 0 ? list.join(', ') : 'None');
const rankSummary = (role: Role) => `Rank ${role.rank}, ${role.allow.length} allowed, ${role.deny.length} denied`;

function assignmentSummary(assignment: Assignment, labels: Policy): string {
  const parts = [roleLabel(assignment.role, labels)];
  if (listed(assignment.allow)) parts.push(`+${assignment.allow!.length} allowed`);
  if (listed(assignment.deny)) parts.push(`${assignment.deny!.length} denied`);
  if (assignment.expiresUtc) parts.push(`until ${localTime(assignment.expiresUtc)}`);
  return parts.join(', ');
}

export function describePolicyChanges(read: Policy | null, edited: Policy | null): PolicyChange[] {
  if (!read || !edited) return [];
  const changes: PolicyChange[] = [];
  const add = (label: string, from: string, to: string) => {
    if (from !== to) changes.push({ label, from, to });
  };
  const addList = (label: string, before: string[], after: string[], from: string) => {
    const difference = listDifference(before, after);
    if (difference !== '') changes.push({ label, from, to: difference });
  };

  add('Remote F7 staff access', onOff(read.defaults.remoteOperators), onOff(edited.defaults.remoteOperators));
  add('Lowest rank for remote F7', String(read.defaults.remoteMinimumRank), String(edited.defaults.remoteMinimumRank));
  add('Role for every player', roleLabel(read.defaults.unassignedRole, read), roleLabel(edited.defaults.unassignedRole, edited));
  for (const [gameRole, label] of GAME_ROLES) {
    add(`Game ${label} role`, roleLabel(read.gameRoleMap[gameRole], read), roleLabel(edited.gameRoleMap[gameRole], edited));
  }

  const editedIds = new Set(edited.roles.map((role) => role.id));
  for (const role of read.roles) {
    if (!editedIds.has(role.id)) changes.push({ label: `Role ${role.name} (${role.id})`, from: rankSummary(role), to: 'Removed' });
  }
  for (const role of edited.roles) {
    const label = `Role ${role.name || role.id} (${role.id})`;
    const old = read.roles.find((entry) => entry.id === role.id);
    if (!old) {
      changes.push({ label, from: '—', to: rankSummary(role) });
      continue;
    }
    add(`${label}: name`, old.name, role.name);
    add(`${label}: rank`, String(old.rank), String(role.rank));
    add(`${label}: inherits`, joined(old.inherits), joined(role.inherits));
    addList(`${label}: allow`, old.allow, role.allow, `${old.allow.length} entries`);
    addList(`${label}: deny`, old.deny, role.deny, `${old.deny.length} entries`);
  }

  const editedPlayers = new Set(edited.assignments.map((assignment) => assignment.steamId));
  for (const assignment of read.assignments) {
    if (!editedPlayers.has(assignment.steamId)) {
      changes.push({ label: `Player ${assignment.steamId}`, from: assignmentSummary(assignment, edited), to: 'Removed' });
    }
  }
  for (const assignment of edited.assignments) {
    const label = assignment.steamId ? `Player ${assignment.steamId}` : 'Player (no SteamID64)';
    const old = read.assignments.find((entry) => entry.steamId === assignment.steamId);
    if (!old) {
      changes.push({ label, from: '—', to: assignmentSummary(assignment, edited) });
      continue;
    }
    add(`${label}: role`, roleLabel(old.role, read), roleLabel(assignment.role, edited));
    addList(`${label}: extra allow`, old.allow ?? [], assignment.allow ?? [], joined(old.allow));
    addList(`${label}: extra deny`, old.deny ?? [], assignment.deny ?? [], joined(old.deny));
    add(`${label}: note`, old.note || 'None', assignment.note || 'None');
    add(`${label}: expires`, localTime(old.expiresUtc), localTime(assignment.expiresUtc));
  }
  return changes;
}

// ---- The plug-in's report ----

export interface StatusNote {
  text: string;
  tone: '' | 'good' | 'warning' | 'error';
}

const sameHash = (a: string | null | undefined, b: string | null | undefined) => !!a && !!b && a.toLowerCase() === b.toLowerCase();

/** Whether the plug-in's report is about the file as read. */
export function statusIsCurrent(state: AdminPermissionsState | null): boolean {
  return !!state?.status && sameHash(state.status.sha256, state.revision);
}

export function statusNote(state: AdminPermissionsState | null): StatusNote | null {
  if (!state || (state.state !== 'valid' && state.state !== 'invalid')) return null;
  if (state.statusProblem) return { text: state.statusProblem, tone: 'warning' };
  const status = state.status;
  if (!status) {
    return { text: "Admin hasn't reported on this file yet. Admin 0.5.216 or later reports here after it reads the file.", tone: '' };
  }
  const checked = localTime(status.checkedUtc);
  if (!sameHash(status.sha256, state.revision)) {
    return {
      text: `Admin hasn't read the current file yet. While the game or server runs it picks up changes within about 5 seconds; otherwise at its next start. Last check: ${checked}.`,
      tone: '',
    };
  }
  if (status.valid) {
    return sameHash(status.activeSha256, state.revision)
      ? { text: `Admin is using the current file. Checked ${checked}.`, tone: 'good' }
      : { text: `Admin accepted the current file but is still using other rules. Checked ${checked}.`, tone: '' };
  }
  const fallback = status.activeSha256 ? 'The rules it last accepted stay active.' : 'It is using its built-in rules until the file is fixed.';
  return {
    text: `Admin rejected the current file${status.error ? `: ${status.error}` : ''}. ${fallback} Checked ${checked}.`,
    tone: 'error',
  };
}

// ---- Node chips ----

export interface NodeChip {
  wildcard: boolean;
  unknown: boolean;
  sensitive: boolean;
  tooltip: string;
}

export function nodeChip(entry: string, catalog: PermissionNode[]): NodeChip {
  const wildcard = entry.endsWith('*');
  const known = catalog.find((node) => node.node === entry);
  const unknown = catalog.length > 0 && !wildcard && !known;
  let tooltip = '';
  if (entry === '*') {
    tooltip = 'Every node except sensitive and host-only ones, including nodes a later Admin version adds.';
  } else if (entry.endsWith('.*')) {
    tooltip = `Every ${entry.slice(0, -2)} node except sensitive and host-only ones, including nodes a later Admin version adds.`;
  } else if (known) {
    tooltip =
      (known.description ?? '') +
      (known.sensitive ? ' Sensitive: only granted when named exactly.' : '') +
      (known.hostOnly ? " Host-only: it can't be granted." : '');
  } else if (catalog.length > 0) {
    tooltip = 'Admin does not list this node.';
  }
  return { wildcard, unknown, sensitive: !!known?.sensitive, tooltip };
}
