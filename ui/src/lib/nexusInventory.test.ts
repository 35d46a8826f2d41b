import { describe, expect, it } from 'vitest';
import {
  catalogModForEntry,
  compareNexusVersions,
  conflictGroupsOf,
  conflictMembers,
  findConflictGroups,
  forThisGame,
  installedUpdateState,
  isInConflict,
  isModEndorsed,
  onlineUpdateState,
  versionState,
} from './nexusInventory';
import type { NexusMod } from './nexusSite';
import { installedEntry } from '../test/installedEntry';

const mod = (mod_id: number, name: string, version?: string): NexusMod => ({ mod_id, name, version, image_urls: [], loader_type: 'RedLoader' });

describe('version comparison', () => {
  it.each([
    // local, remote, outcome, label, tone, text
    ['1.2', 'v1.2.0', 'same', 'Current', 'current', 'Local version 1.2 matches Nexus v1.2.0.'],
    ['1.9', '1.10', 'remote-newer', 'Update available', 'update', 'Nexus version 1.10 is newer than local 1.9.'],
    ['2.0.1', '2.0.0', 'local-newer', 'Local newer', 'current', 'Local version 2.0.1 appears newer than Nexus 2.0.0.'],
    ['alpha', 'beta', 'different', 'Review version', 'review', 'Local version alpha differs from Nexus beta but could not be ordered safely.'],
    ['Beta', 'v beta', 'same', 'Current', 'current', 'Local version Beta matches Nexus v beta.'],
    ['', '1.0', 'unknown', 'Review version', 'review', 'Nexus reports 1.0, but the local install does not expose a comparable version.'],
    ['1.0', '  ', 'unknown', 'Installed', 'neutral', 'Nexus did not return a comparable version for this match.'],
    [undefined, undefined, 'unknown', 'Installed', 'neutral', 'Neither local inventory nor Nexus exposed a comparable version.'],
  ] as const)('local %j against Nexus %j is %s', (local, remote, outcome, label, tone, text) => {
    expect(versionState(local, remote)).toEqual({ outcome, label, tone, text });
  });

  it.each([
    // Pre-releases rank below their release; "_" and blanks read as "-" before parsing.
    ['1.0.0-beta.2', '1.0.0', 'remote-newer'],
    ['1.0.0 beta.2', '1.0.0_beta.10', 'remote-newer'],
    // A text that is not a version reads as its first version-like number.
    ['Release 3', 'build 3.0.1 (hotfix)', 'remote-newer'],
    ['version 007', '7.0.0', 'same'],
    // Digit runs beyond floating-point range still order exactly.
    ['123456789012345678901.0', '123456789012345678902.0', 'remote-newer'],
    // Without numbers on one side the plain keys decide whether they can even be ordered.
    ['1.2', 'latest', 'different'],
    ['???', 'latest', 'unknown'],
  ] as const)('%j against %j reads %s', (local, remote, outcome) => {
    expect(compareNexusVersions(local, remote)).toBe(outcome);
  });
});

describe('update states', () => {
  it('an online mod with a match compares versions; without one it is tracked or not installed', () => {
    const match = installedEntry('Tree Tools', { version: '1.0' });
    expect(onlineUpdateState(mod(5, 'Tree Tools', '1.1'), match, false).label).toBe('Update available');
    // Tracking does not matter once the mod is installed.
    expect(onlineUpdateState(mod(5, 'Tree Tools', '1.0'), match, true).label).toBe('Current');
    expect(onlineUpdateState(mod(5, 'Tree Tools', '1.1'), null, true)).toEqual({
      outcome: 'tracked', label: 'Tracked', tone: 'tracked', text: 'Tracked on Nexus but not installed in this game folder.',
    });
    expect(onlineUpdateState(mod(5, 'Tree Tools', '1.1'), null, false)).toEqual({
      outcome: 'not-installed', label: 'Not installed', tone: 'neutral', text: 'No matching local install was detected.',
    });
  });

  it("an installed entry finds its catalog mod by id in the details first, then the rows, then by name", () => {
    const byId = installedEntry('Renamed Locally', { nexusModId: '7', version: '1.0' });
    const byName = installedEntry('Bridge Builder', { version: '2.0' });
    const inventory = [byId, byName];
    const rows = [mod(7, 'Shelter Plus', '1.5'), mod(9, 'Bridge Builder', '2.1')];

    expect(catalogModForEntry(byId, inventory, rows)?.version).toBe('1.5');
    // Stored details are newer than the feed row and win.
    expect(catalogModForEntry(byId, inventory, rows, new Map([[7, mod(7, 'Shelter Plus', '1.6')]]))?.version).toBe('1.6');
    expect(catalogModForEntry(byName, inventory, rows)?.mod_id).toBe(9);
    // An id that no row carries does not fall back to another row by name.
    const orphan = installedEntry('Bridge Builder', { nexusModId: '99', assemblyPath: '/games/Sons/BepInEx/plugins/B.dll' });
    expect(catalogModForEntry(orphan, [orphan], rows)).toBeNull();

    expect(installedUpdateState(byName, catalogModForEntry(byName, inventory, rows)).label).toBe('Update available');
  });

  it.each([
    ['vortex', 'Refresh Nexus', 'review', 'This Vortex-managed install has no loaded Nexus catalog match yet.'],
    ['manual', 'Local only', 'neutral', 'No Nexus catalog match was found for this local package.'],
    ['native', 'Local only', 'neutral', 'No Nexus catalog match was found for this local package.'],
  ] as const)('an unmatched %s entry reads %s', (installSource, label, tone, text) => {
    expect(installedUpdateState(installedEntry('Lonely', { installSource }), null)).toMatchObject({ label, tone, text });
  });
});

describe('conflict groups', () => {
  const vortexCopy = installedEntry('Better Storage', {
    installSource: 'vortex',
    vortexPackage: 'Better Storage-42-1-0-1700000000',
    nexusModId: '42',
    packagePath: '/games/Sons/Mods/BetterStorage',
  });
  const manualCopy = installedEntry('Better Storage Plugin', {
    id: 'BetterStorage',
    loaderType: 'bepinex-plugin',
    expectedLocation: 'BepInEx/plugins',
    nexusModId: '42',
    packagePath: undefined,
    assemblyPath: '/games/Sons/BepInEx/plugins/BetterStorage.dll',
  });

  it('a Vortex install and a manual copy of one mod form one group, reported once for all shared keys', () => {
    const groups = findConflictGroups([vortexCopy, manualCopy, installedEntry('Unrelated Mod')]);
    expect(groups).toEqual([
      {
        key: 'nexus:42',
        label: 'Better Storage (Nexus #42)',
        summary: '2 installs · Vortex: Better Storage-42-1-0-1700000000 / Manual / local · Mods / BepInEx/plugins',
        entries: [vortexCopy, manualCopy],
      },
    ]);
    const members = conflictMembers(groups);
    expect(isInConflict(members, manualCopy)).toBe(true);
    expect(isInConflict(members, installedEntry('Unrelated Mod'))).toBe(false);
    expect(conflictGroupsOf(groups, { ...vortexCopy })).toHaveLength(1);
  });

  it('needs two different places: identical entries, or one place under two names, are no conflict', () => {
    const copy = installedEntry('Better Storage');
    expect(findConflictGroups([copy, { ...copy }])).toEqual([]);
    // Same source, location and path: one install listed under two names.
    const renamed = { ...copy, name: 'Better Storage Reloaded' };
    expect(findConflictGroups([copy, renamed])).toEqual([]);
  });

  it('ignores name keys shorter than four characters and labels the shortest name, ties alphabetically', () => {
    const short = [installedEntry('UI', { packagePath: '/a' }), installedEntry('UI', { packagePath: '/b', installSource: 'native' })];
    expect(findConflictGroups(short)).toEqual([]);

    const groups = findConflictGroups([
      installedEntry('Zeta Mod', { packagePath: '/z1' }),
      installedEntry('Zeta-Mod', { packagePath: '/z2' }),
      installedEntry('Alpha Mods', { packagePath: '/a1' }),
      installedEntry('AlphaMods', { packagePath: '/a2', expectedLocation: 'Libs' }),
    ]);
    expect(groups.map((group) => [group.label, group.summary])).toEqual([
      ['AlphaMods', '2 installs · Manual / local · Mods / Libs'],
      ['Zeta Mod', '2 installs · Manual / local · Mods'],
    ]);
  });

  it('pairs entries through their ids and Vortex package names as well as their names', () => {
    const a = installedEntry('Night Vision', { id: 'NightVisionGoggles', packagePath: '/one' });
    const b = installedEntry('NVG', { id: 'NightVisionGoggles', packagePath: '/two' });
    const c = installedEntry('Goggles', { vortexPackage: 'Night Vision Goggles', installSource: 'vortex', packagePath: '/three' });
    const groups = findConflictGroups([a, b, c]);
    // "id:nightvisiongoggles" joins a and b; "package:nightvisiongoggles" stands apart for c (no other entry has that package).
    expect(groups.map((group) => group.key)).toEqual(['id:nightvisiongoggles']);
    expect(groups[0].entries).toEqual([a, b]);
  });
});

describe('account lists', () => {
  it('counts an endorsement unless it was withdrawn or abstained', () => {
    const list = [
      { mod_id: 1, status: 'Endorsed' },
      { mod_id: 2, status: 'Abstained' },
      { mod_id: 3, status: 'Unendorsed' },
      { mod_id: 4 },
    ];
    expect([1, 2, 3, 4, 5].map((id) => isModEndorsed(list, id))).toEqual([true, false, false, true, false]);
  });

  it("keeps only this game's entries", () => {
    const list = [{ mod_id: 1 }, { mod_id: 2, game_domain_name: 'SonsOfTheForest' }, { mod_id: 3, game_domain_name: 'skyrim' }];
    expect(forThisGame(list).map((e) => e.mod_id)).toEqual([1, 2]);
  });
});
