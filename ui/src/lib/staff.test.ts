import { describe, expect, it } from 'vitest';
import {
  addPlayer,
  addRole,
  describePolicyChanges,
  nodeChip,
  nodePatterns,
  policyForWrite,
  rankProblems,
  removeRole,
  renameRole,
  statusNote,
  type AdminPermissionsState,
  type Policy,
} from './staff';
import { role, samplePolicy } from '../test/staffAnswers';

describe('role ids', () => {
  it('moves every reference with a rename, and none when the new id is taken', () => {
    const renamed = renameRole(samplePolicy(), 1, '  moderator ');
    expect(renamed.roles[1].id).toBe('moderator');
    expect(renamed.defaults.unassignedRole).toBe('moderator');
    expect(renamed.gameRoleMap.admin).toBe('moderator');
    expect(renamed.roles[0].inherits).toEqual(['moderator']);
    expect(renamed.assignments[1].role).toBe('moderator');

    const clash = renameRole(samplePolicy(), 1, 'helper');
    expect(clash.roles.map((entry) => entry.id)).toEqual(['owner', 'helper', 'helper']);
    expect(clash.defaults.unassignedRole).toBe('mod');
    expect(clash.roles[0].inherits).toEqual(['mod']);
    expect(clash.assignments[1].role).toBe('mod');

    const policy = samplePolicy();
    expect(renameRole(policy, 1, 'mod ')).toBe(policy);
  });

  it('adds a role with the first free id and the smallest unused rank', () => {
    const policy = samplePolicy();
    policy.roles = [role('new-role', 1), role('new-role-3', 2), role('x', 4)];
    const added = addRole(policy).roles.at(-1);
    expect(added).toEqual({ id: 'new-role-2', name: 'New role', rank: 3, inherits: [], allow: [], deny: [] });
  });

  it('lets mappings and inheritance go of a removed role, but not assignments', () => {
    const removed = removeRole(samplePolicy(), 1);
    expect(removed.defaults.unassignedRole).toBeNull();
    expect(removed.gameRoleMap.admin).toBeNull();
    expect(removed.roles[0].inherits).toEqual([]);
    expect(removed.assignments[1].role).toBe('mod');
  });

  it('gives a new player the first of the lowest-ranked roles', () => {
    const policy = samplePolicy();
    policy.roles.push(role('also-low', 50));
    const added = addPlayer(policy, new Date('2026-12-15T01:02:03.456Z')).assignments.at(-1);
    expect(added).toEqual({ steamId: '', role: 'helper', addedBy: 'manager', addedUtc: '2026-12-15T01:02:03Z' });
  });
});

describe('checks and write form', () => {
  it.each([
    [100, [10], []],
    [1000, [10], ['The lowest rank for remote F7 must be a whole number from 0 to 999.']],
    [Number.NaN, [10], ['The lowest rank for remote F7 must be a whole number from 0 to 999.']],
    [0, [2.5, -1], ['Role a: the rank must be a whole number from 0 to 999.', 'Role (no id): the rank must be a whole number from 0 to 999.']],
  ])('minimum rank %s with role ranks %j', (minimum, roleRanks, problems) => {
    const policy = samplePolicy();
    policy.defaults.remoteMinimumRank = minimum;
    policy.roles = roleRanks.map((rank, index) => role(index === 0 ? 'a' : '', rank));
    expect(rankProblems(policy)).toEqual(problems);
  });

  it('leaves empty optional members out of written assignments', () => {
    const policy = samplePolicy();
    policy.assignments = [
      { steamId: '1', role: null, allow: [], deny: ['x'], note: '', expiresUtc: null, addedBy: 'manager', addedUtc: '', extra: 1 },
    ];
    expect(policyForWrite(policy).assignments).toEqual([{ steamId: '1', deny: ['x'], addedBy: 'manager' }]);
  });
});

describe('describePolicyChanges', () => {
  it('lists each difference once, in order, each side with its own role labels', () => {
    const read = samplePolicy();
    let edited = renameRole(samplePolicy(), 1, 'moderator');
    edited.defaults.remoteOperators = false;
    edited.roles[0].allow = ['moderate.*'];
    edited.roles[1].deny = ['a', 'b'];
    edited = removeRole(edited, 2);
    edited.assignments[1].allow = ['moderate.mute'];
    edited.assignments[1].note = '';
    edited.assignments.push({ steamId: '', role: 'owner' });
    expect(describePolicyChanges(read, edited)).toEqual([
      { label: 'Remote F7 staff access', from: 'On', to: 'Off' },
      { label: 'Role for every player', from: 'Mod (mod)', to: 'Mod (moderator)' },
      { label: 'Game Admin role', from: 'Mod (mod)', to: 'Mod (moderator)' },
      { label: 'Role Mod (mod)', from: 'Rank 100, 1 allowed, 0 denied', to: 'Removed' },
      { label: 'Role Helper (helper)', from: 'Rank 50, 0 allowed, 0 denied', to: 'Removed' },
      { label: 'Role Owner (owner): inherits', from: 'mod', to: 'moderator' },
      { label: 'Role Owner (owner): allow', from: '1 entries', to: '+moderate.*, \u2212*' },
      { label: 'Role Mod (moderator)', from: '—', to: 'Rank 100, 1 allowed, 2 denied' },
      { label: 'Player 76561197960265729: role', from: 'Mod (mod)', to: 'Mod (moderator)' },
      { label: 'Player 76561197960265729: extra allow', from: 'moderate.ban', to: '+moderate.mute, \u2212moderate.ban' },
      { label: 'Player 76561197960265729: note', from: 'weekend', to: 'None' },
      { label: 'Player (no SteamID64)', from: '—', to: 'Owner (owner)' },
    ]);
    expect(describePolicyChanges(read, samplePolicy())).toEqual([]);
  });
});

describe('plug-in status', () => {
  const state = (status: Partial<NonNullable<AdminPermissionsState['status']>> | null, extra: Partial<AdminPermissionsState> = {}) =>
    ({
      state: 'valid',
      revision: 'ABC',
      status: status && { sha256: 'abc', valid: true, error: null, warnings: [], activeSha256: 'abc', checkedUtc: 'not a time', ...status },
      statusProblem: null,
      ...extra,
    }) as AdminPermissionsState;

  it.each([
    ['no report', state(null), "Admin hasn't reported on this file yet. Admin 0.5.216 or later reports here after it reads the file.", ''],
    ['in use', state({}), 'Admin is using the current file. Checked not a time.', 'good'],
    ['accepted, other rules', state({ activeSha256: 'old' }), 'Admin accepted the current file but is still using other rules. Checked not a time.', ''],
    [
      'rejected, last accepted active',
      state({ valid: false, error: 'bad role', activeSha256: 'old' }),
      'Admin rejected the current file: bad role. The rules it last accepted stay active. Checked not a time.',
      'error',
    ],
    [
      'rejected, built-in rules',
      state({ valid: false, activeSha256: null }),
      'Admin rejected the current file. It is using its built-in rules until the file is fixed. Checked not a time.',
      'error',
    ],
    ['older file', state({ sha256: 'old' }), expect.stringMatching(/^Admin hasn't read the current file yet\./), ''],
    ['unreadable report', state(null, { statusProblem: 'permissions-status.json has a format this Manager does not know.' }), 'permissions-status.json has a format this Manager does not know.', 'warning'],
  ])('%s', (_, input, text, tone) => {
    expect(statusNote(input)).toEqual({ text, tone });
  });
});

describe('node chips', () => {
  const catalog = [
    { node: 'moderate.kick', description: 'Kick a player.' },
    { node: 'admin.shutdown', description: 'Stop the server.', sensitive: true },
    { node: 'host.console', description: 'Host console.', hostOnly: true },
  ];

  it('derives patterns from grantable nodes only', () => {
    expect(nodePatterns(catalog)).toEqual(['*', 'admin.*', 'moderate.*']);
  });

  it.each([
    ['*', { wildcard: true, unknown: false, sensitive: false }, /^Every node except/],
    ['moderate.*', { wildcard: true, unknown: false, sensitive: false }, /^Every moderate node except/],
    ['admin.shutdown', { wildcard: false, unknown: false, sensitive: true }, /^Stop the server\. Sensitive: only granted when named exactly\.$/],
    ['host.console', { wildcard: false, unknown: false, sensitive: false }, /Host-only: it can't be granted\.$/],
    ['made.up', { wildcard: false, unknown: true, sensitive: false }, /^Admin does not list this node\.$/],
  ])('%s', (entry, marks, tooltip) => {
    const chip = nodeChip(entry, catalog);
    expect(chip).toMatchObject(marks);
    expect(chip.tooltip).toMatch(tooltip);
  });

  it('marks nothing unknown without a catalogue', () => {
    expect(nodeChip('made.up', [])).toEqual({ wildcard: false, unknown: false, sensitive: false, tooltip: '' });
  });
});
