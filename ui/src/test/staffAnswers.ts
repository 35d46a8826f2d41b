// Staff rules and read answers for page tests, shaped as the native staff commands send them.

import type { AdminPermissionsState, Policy, Role } from '../lib/staff';
import { server } from './serverAnswers';

export const role = (id: string, rank: number, extra: Partial<Role> = {}): Role => ({
  id,
  name: id.charAt(0).toUpperCase() + id.slice(1),
  rank,
  inherits: [],
  allow: [],
  deny: [],
  ...extra,
});

export function samplePolicy(): Policy {
  return {
    format: 'kestrine.admin.permissions',
    schemaVersion: 1,
    defaults: { remoteOperators: true, remoteMinimumRank: 100, unassignedRole: 'mod' },
    gameRoleMap: { owner: 'owner', admin: 'mod', trusted: null, guest: null },
    roles: [role('owner', 900, { allow: ['*'], inherits: ['mod'] }), role('mod', 100, { allow: ['moderate.kick'] }), role('helper', 50)],
    assignments: [
      { steamId: '76561197960265728', role: 'owner' },
      { steamId: '76561197960265729', role: 'mod', note: 'weekend', allow: ['moderate.ban'] },
    ],
  };
}

export function permissionsState(overrides: Partial<AdminPermissionsState> = {}): AdminPermissionsState {
  return {
    installationId: server.target.id,
    folder: '/servers/DS/BepInEx/plugins/CorvaneAdminTool',
    path: '/servers/DS/BepInEx/plugins/CorvaneAdminTool/permissions.json',
    state: 'valid',
    revision: 'f1',
    policy: samplePolicy(),
    problems: [],
    warnings: [],
    nodes: [
      { node: 'moderate.kick', description: 'Kick a player.' },
      { node: 'moderate.ban', description: 'Ban a player.' },
    ],
    nodesProblem: null,
    status: null,
    statusProblem: null,
    adminVersion: '0.5.220',
    ...overrides,
  };
}
