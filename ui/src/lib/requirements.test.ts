import { describe, expect, it } from 'vitest';
import {
  compareRequirements,
  NO_MODS_FOLDER_NOTICE,
  requirementCandidates,
  type ServerRequirements,
} from './requirements';
import { inventoryStateLabel, type NativeInventory } from './nativePackages';
import { filterServers, requirementsOfServer, sortServers, type CommunityServer } from './communityDirectory';

function inventory(entries: [string, string | null, string][], notices: string[] = []): NativeInventory {
  return {
    root: '/g',
    modsFolder: 'Kestrine/Mods',
    notices,
    packages: entries.map(([id, version, state]) => ({ id, version, state, name: id, manifestPath: `/g/${id}`, packageType: 'mod' })),
  };
}

function document(...packages: [string, string][]): ServerRequirements {
  return {
    format: 'kestrine.server-requirements',
    schemaVersion: 1,
    name: 'Ridge Camp',
    packages: packages.map(([id, version]) => ({ loader: 'kestrine', id, version })),
  };
}

describe('compareRequirements', () => {
  it('gives each requirement its status and detail, in the document order', () => {
    const checks = compareRequirements(
      document(['Exact', '1.0'], ['Other', '2.0'], ['Twice', '1'], ['Off', '1'], ['Meta', '1'], ['Broken', '1'],
        ['Clash', '1'], ['Bare', '1'], ['Odd', '1'], ['Lib', '3'], ['Absent', '1']),
      inventory([
        ['exact', '1.0', 'candidate'],
        ['Other', '2.0.0', 'candidate'],
        ['Twice', '1', 'candidate'],
        ['TWICE', '1', 'library'],
        ['Off', '1', 'disabled'],
        ['Meta', '1', 'metadata-only'],
        ['Broken', '1', 'incomplete'],
        ['Clash', '1', 'ambiguous'],
        ['Bare', '', 'candidate'],
        ['Odd', '1', 'pending'],
        ['Lib', '3', 'library'],
      ]),
    );
    expect(checks.map((c) => [c.requirement.id, c.status, c.observedVersion])).toEqual([
      ['Exact', 'match', '1.0'],
      ['Other', 'version-mismatch', '2.0.0'],
      ['Twice', 'ambiguous', null],
      ['Off', 'disabled', '1'],
      ['Meta', 'incomplete', '1'],
      ['Broken', 'incomplete', '1'],
      ['Clash', 'ambiguous', '1'],
      ['Bare', 'unknown', ''],
      ['Odd', 'unknown', '1'],
      ['Lib', 'match', '3'],
      ['Absent', 'missing', null],
    ]);
    expect(checks[1].detail).toBe('Observed package files declare a different exact version.');
    expect(checks[10].detail).toBe('No package with this ID was found in the inspected native package files.');
  });

  it('cannot call a package missing while inventory notices stand', () => {
    const [check] = compareRequirements(document(['Absent', '1']), inventory([], ['Kestrine/Mods could not be read.']));
    expect(check.status).toBe('unknown');
    expect(check.detail).toBe('No matching ID was observed, but inventory notices prevent confirming that it is missing.');
  });

  it('calls every required package missing when the installation has no mods folder at all', () => {
    const checks = compareRequirements(document(['Axe', '1'], ['Bow', '2']), inventory([], [NO_MODS_FOLDER_NOTICE]));
    expect(checks.map((check) => [check.status, check.detail])).toEqual(
      Array(2).fill(['missing', 'No package with this ID was found in the inspected native package files.']),
    );
  });

  it('compares versions exactly, letter case included', () => {
    const [check] = compareRequirements(document(['A', '1.0-Beta']), inventory([['A', '1.0-beta', 'candidate']]));
    expect(check.status).toBe('version-mismatch');
  });
});

describe('the directory in the page', () => {
  const server = (name: string, online: boolean, region = ''): CommunityServer =>
    ({ name, online, region, hostLabel: 'Host', requiredMods: [{ id: 'M', version: '1' }] }) as CommunityServer;

  it('sorts online servers first, then by name', () => {
    expect(sortServers([server('b', true), server('a', true), server('c', false)]).map((s) => s.name)).toEqual(['a', 'b', 'c']);
    expect(sortServers([server('b', true), server('a', false), server('c', false)]).map((s) => s.name)).toEqual(['b', 'a', 'c']);
  });

  it('searches name, host and region without regard to letter case', () => {
    const servers = [server('Ridge', true, 'EU West'), server('Bay', false, 'Nordic')];
    expect(filterServers(servers, ' eu WEST ', false).map((s) => s.name)).toEqual(['Ridge']);
    expect(filterServers(servers, '', true).map((s) => s.name)).toEqual(['Ridge']);
    expect(filterServers(servers, 'nordic', true)).toEqual([]);
  });

  it('turns required mods into a kestrine requirements document', () => {
    expect(requirementsOfServer(server('Ridge', true))).toEqual({
      format: 'kestrine.server-requirements',
      schemaVersion: 1,
      name: 'Ridge',
      packages: [{ loader: 'kestrine', id: 'M', version: '1' }],
    });
  });
});

describe('requirementCandidates', () => {
  it('offers only loadable packages with a clean id and version and an id of their own', () => {
    const candidates = requirementCandidates(
      inventory([
        ['Alpha', '1.0', 'candidate'],
        ['Shared', '1', 'candidate'],
        ['SHARED', '1', 'library'],
        ['Padded', '1.0 ', 'candidate'],
        ['x'.repeat(257), '1', 'candidate'],
        ['y'.repeat(256), '1', 'candidate'],
        ['NoVersion', null, 'candidate'],
        ['Control', '1\u0007', 'candidate'],
        ['Off', '1', 'disabled'],
        ['Lib', '2', 'library'],
      ]),
    );
    expect(candidates.map((entry) => entry.id)).toEqual(['Alpha', 'y'.repeat(256), 'Lib']);
  });

  it.each([
    ['candidate', 'Load candidate'],
    ['library', 'Library files'],
    ['metadata-only', 'Metadata only'],
    ['disabled', 'Disabled path'],
    ['incomplete', 'Needs attention'],
    ['ambiguous', 'Conflicting files'],
    ['pending', undefined],
    ['toString', undefined],
  ])('labels the inventory state %s', (state, label) => {
    expect(inventoryStateLabel(state)).toBe(label);
  });
});
