// The community directory in the page: its records as the native side answers them, and the
// page's own ordering, filtering and display rules for the Server browser.

import { invoke } from './shell';
import { REQUIREMENTS_FORMAT, type ServerRequirements } from './requirements';

export interface DirectoryPackage {
  id: string;
  version: string;
}

export interface ServerSettings {
  difficulty: string | null;
  pvp: boolean | null;
  friendlyFire: boolean | null;
  passwordRequired: boolean | null;
}

export type JoinTarget = { kind: 'lobby'; lobbyId: string } | { kind: 'dedicated'; address: string; port: number };

export interface CommunityServer {
  id: string;
  name: string;
  description: string;
  hostLabel: string;
  region: string;
  kind: string;
  online: boolean;
  firstSeen: string | null;
  lastSeen: string | null;
  playersCurrent: number | null;
  playersMax: number | null;
  components: DirectoryPackage[];
  requiredMods: DirectoryPackage[];
  gameBuild: string | null;
  settings: ServerSettings;
  hostMedianLatencyMs: number | null;
  join: JoinTarget | null;
}

export interface ServerList {
  schemaVersion: number;
  generatedAt: string;
  servers: CommunityServer[];
}

export interface HistorySample {
  at: string;
  players: number | null;
  latencyMs: number | null;
}

export interface ServerHistory {
  schemaVersion: number;
  serverId: string;
  samples: HistorySample[];
}

export const listCommunityServers = (): Promise<ServerList> => invoke('list_community_servers');
export const getCommunityServer = (serverId: string): Promise<CommunityServer> => invoke('get_community_server', { serverId });
export const getCommunityServerHistory = (serverId: string): Promise<ServerHistory> =>
  invoke('get_community_server_history', { serverId });
/** Answers the text to show once Steam was asked to join. */
export const joinCommunityServer = (expectedServer: CommunityServer, gameRoot: string): Promise<string> =>
  invoke('join_community_server', { expectedServer, gameRoot });

/** Online servers first, then by name in the user's locale. */
export function sortServers(servers: CommunityServer[]): CommunityServer[] {
  return [...servers].sort((a, b) => {
    if (a.online !== b.online) return a.online ? -1 : 1;
    return a.name.localeCompare(b.name);
  });
}

/** The servers to show for the online-only switch and the search text. */
export function filterServers(servers: CommunityServer[], search: string, onlineOnly: boolean): CommunityServer[] {
  const needle = search.trim().toLowerCase();
  return servers.filter((server) => {
    if (onlineOnly && !server.online) return false;
    if (!needle) return true;
    return `${server.name} ${server.hostLabel} ${server.region}`.toLowerCase().includes(needle);
  });
}

/** A server's required mods as a requirements document, for the page's comparison only. */
export function requirementsOfServer(server: CommunityServer): ServerRequirements {
  return {
    format: REQUIREMENTS_FORMAT,
    schemaVersion: 1,
    name: server.name,
    packages: server.requiredMods.map((mod) => ({ loader: 'kestrine', ...mod })),
  };
}

/** "Unknown" for null, else the local number format with at most one fraction digit. */
export function formatNumber(value: number | null | undefined): string {
  if (value === null || value === undefined || !Number.isFinite(value)) return 'Unknown';
  return value.toLocaleString(undefined, { maximumFractionDigits: 1 });
}

/** "Unknown" for a missing or unreadable time, else the local date and time. */
export function formatTime(value: string | null | undefined): string {
  if (!value) return 'Unknown';
  const time = new Date(value);
  return Number.isNaN(time.getTime()) ? 'Unknown' : time.toLocaleString();
}

export function formatSetting(value: boolean | null | undefined): string {
  if (value === true) return 'Yes';
  if (value === false) return 'No';
  return 'Unknown';
}

export function kindLabel(server: CommunityServer): string {
  return server.kind === 'dedicated' ? 'Dedicated' : 'Player hosted';
}
