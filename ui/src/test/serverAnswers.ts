// Installations, and answers of the dedicated-server commands, for page tests, shaped as the native side sends them.

import type { ServerGameSettings, ServerLaunchState } from '../lib/servers';
import type { ProfilePackage } from '../lib/installPlans';
import { installationProfiles, type SelectedInstallation } from '../lib/stores';

export const server: SelectedInstallation = {
  target: { id: 'id:/servers/DS', name: 'Dedicated server', executable: '/servers/DS/SonsOfTheForestDS.exe', kind: 'server' },
  available: true,
  problem: null,
  root: '/servers/DS',
};

export const player: SelectedInstallation = {
  target: { id: 'id:/games/Sons', name: 'Sons of the Forest', executable: '/games/Sons/SonsOfTheForest.exe', kind: 'player' },
  available: true,
  problem: null,
  root: '/games/Sons',
};

export const otherServer: SelectedInstallation = {
  target: { id: 'id:/servers/B', name: 'Second server', executable: '/servers/B/SonsOfTheForestDS.exe', kind: 'server' },
  available: true,
  problem: null,
  root: '/servers/B',
};

export function launchState(overrides: Partial<ServerLaunchState> = {}): ServerLaunchState {
  return {
    installationId: server.target.id,
    root: '/servers/DS',
    dataDirectory: '/srv/data',
    revision: 'r1',
    configPath: '/srv/data/dedicatedserver.cfg',
    configRevision: 'c1',
    config: { serverName: 'Old camp', saveMode: 'Continue', saveSlot: 1, maxPlayers: 8, logFilesEnabled: false },
    configProblem: null,
    processState: 'stopped',
    processId: null,
    lastExit: null,
    processProblem: null,
    restartPending: false,
    restartProblem: null,
    canSave: true,
    saveProblem: null,
    canLaunch: true,
    launchProblem: null,
    ...overrides,
  };
}

export function gameSettings(overrides: Partial<ServerGameSettings> = {}): ServerGameSettings {
  return {
    configRevision: 'c1',
    gameMode: null,
    saveInterval: null,
    idleDayCycleSpeed: null,
    idleTargetFramerate: null,
    activeTargetFramerate: null,
    lanOnly: null,
    skipNetworkAccessibilityTest: null,
    gameSettings: [
      { key: 'Gameplay.TreeRegrowth', value: true, choices: [] },
      { key: 'Structure.Damage', value: null, choices: null },
    ],
    customSettings: [
      { key: 'GameSetting.Vail.EnemyDamage', value: 'HIGH', choices: ['Low', 'Normal', 'High'] },
      { key: 'GameSetting.Vail.EnemyHealth', value: 'Normal', choices: ['Low', 'Normal', 'High'] },
      { key: 'GameSetting.Vail.EnemySpawn', value: 'yes', choices: [] },
    ],
    ignoredKeys: [],
    ...overrides,
  };
}

/** Lets the page's pending answers and updates run. */
export async function flush(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

/** Makes `installation` the selected one, with both servers saved. */
export function select(installation: SelectedInstallation): void {
  installationProfiles.set({
    registry: { schemaVersion: 1, selectedId: installation.target.id, targets: [server.target, otherServer.target] },
    revision: 'p1',
    selected: installation,
  });
}

/** A package as an install plan's step records it, from the given provider. */
export function plannedPackage(id: string, name: string, provider: string): ProfilePackage {
  return { id, name, version: '1', dependencies: [], dependencyBasis: 'catalog-current-identities', source: { provider }, ownership: 'native', enabled: true };
}
