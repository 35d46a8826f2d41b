import { describe, expect, it, vi } from 'vitest';
import { matchKeysFor, type InstalledMod } from './installedMods';
import {
  buildInstallPlan,
  catalogPackage,
  DEPENDENCY_METADATA_ERROR,
  mergeRequestedRoots,
  normalizeMod,
  recordArchivePin,
  verifyPlanState,
  newProfile,
  type CatalogMod,
} from './installPlans';

vi.mock('./shell', () => import('../test/fakeShell'));

/** A catalog mod as the catalog answers it, normalised as the request methods do. */
function mod(id: string, dependencies: unknown = [], extra: Record<string, unknown> = {}): CatalogMod {
  return normalizeMod({ mod_id: id, name: `${id} mod`, slug: id.toLowerCase(), user: { slug: 'ann' }, latestVersion: '1.0.0', dependencies, ...extra });
}

/** A catalog of these mods, looked up by ID; counts the look-ups. */
function catalog(...mods: CatalogMod[]) {
  const byId = new Map(mods.map((entry) => [String(entry.mod_id).toLowerCase(), entry]));
  const fetch = vi.fn(async (reference: string) => structuredClone(byId.get(reference.toLowerCase()) ?? null));
  return fetch;
}

function installed(id: string, fields: Partial<InstalledMod> = {}): InstalledMod {
  return {
    gameRoot: '/game',
    id,
    name: `${id} mod`,
    version: '0.9.0',
    loaderType: 'redloader-mod',
    manifestType: 'Mod',
    expectedLocation: 'Mods',
    installSource: 'native',
    store: 'Kestrine',
    enabled: true,
    manifestPath: `/game/Mods/${id}/manifest.json`,
    packagePath: `/game/Mods/${id}`,
    assemblyPath: `/game/Mods/${id}.dll`,
    matchKeys: matchKeysFor(id, `${id} mod`),
    ...fields,
  };
}

const order = (plan: { steps: { package: { id: string }; action: string }[] }) =>
  plan.steps.map((step) => `${step.package.id}:${step.action}`);

describe('normalizeMod', () => {
  it.each([
    ['a text split at commas, semicolons and line feeds', ' b ;a,, c\n', ['b', 'a', 'c'], false],
    ['null as none', null, [], false],
    ['an empty text as none', '', [], false],
    ['objects by their first usable member', [{ slug: ' x ' }, { name: 'y', title: 'z' }, 7, 'x'], ['x', 'y', '7'], false],
    ['an object naming a version range as unusable', [{ id: 'x', versionRange: '>1' }], ['x'], true],
    ['an entry without a reference as unusable', [{ url: 'x' }], [], true],
    ['more than 64 entries as unusable', Array.from({ length: 65 }, (_, i) => `d${i}`), Array.from({ length: 65 }, (_, i) => `d${i}`), true],
  ])('reads %s', (_, dependencies, references, unusable) => {
    const normal = normalizeMod({ mod_id: 'm', dependencies });
    expect(normal.dependencies).toEqual(references);
    expect(normal.dependencyMetadataError).toBe(unusable ? DEPENDENCY_METADATA_ERROR : undefined);
  });

  it('refuses to plan a mod without a dependencies key, and refuses values that are not objects', async () => {
    const missing = normalizeMod({ mod_id: 'm', name: 'M', slug: 'm', user: { slug: 'a' }, latestVersion: '1' });
    await expect(buildInstallPlan(missing, [], catalog(missing), false)).rejects.toThrow(DEPENDENCY_METADATA_ERROR);
    expect(() => normalizeMod(null)).toThrow('The catalog returned incomplete mod metadata.');
  });
});

describe('catalogPackage', () => {
  it('builds the download address from the encoded coordinates', () => {
    const pkg = catalogPackage(mod('My Mod', [], { user: { slug: 'a/b' }, slug: 's s', latestVersion: '1.0 beta' }));
    expect(pkg.source).toEqual({
      provider: 'sotf-mods',
      author: 'a/b',
      slug: 's s',
      url: 'https://sotf-mods.com/mods/a%2Fb/s%20s/download/1.0%20beta',
    });
  });

  it.each([
    ['mod_id', { mod_id: ' ' }, 'Missing or invalid mod identity. Refresh the catalog before installing.'],
    ['a control character', { name: 'a\tb' }, 'Missing or invalid mod name. Refresh the catalog before installing.'],
    ['a long version', { latestVersion: 'v'.repeat(513) }, 'Missing or invalid version for A. Refresh the catalog before installing.'],
  ])('refuses %s', (_, extra, message) => {
    expect(() => catalogPackage(mod('A', [], extra))).toThrow(message);
  });
});

describe('buildInstallPlan', () => {
  it('orders a diamond C, A, B, root, visiting C once', async () => {
    const fetch = catalog(mod('Root', ['B', 'A']), mod('A', ['C']), mod('B', ['C']), mod('C'));
    const plan = await buildInstallPlan(mod('Root', ['B', 'A']), [], fetch, false);
    expect(order(plan)).toEqual(['C:install', 'A:install', 'B:install', 'Root:install']);
    expect(plan.requestedRoots).toEqual(['Root']);
    expect(plan.steps.every((step) => step.status === 'planned' && step.before === null)).toBe(true);
    expect(plan.steps[3].package.dependencies).toEqual(['A', 'B']);
    expect(fetch.mock.calls.map(([reference]) => reference)).toEqual(['Root', 'A', 'C', 'B']);
  });

  it('visits text dependencies in sorted order', async () => {
    const root = mod('Root', 'b; a,, c ');
    const plan = await buildInstallPlan(root, [], catalog(root, mod('a'), mod('b'), mod('c')), false);
    expect(order(plan)).toEqual(['a:install', 'b:install', 'c:install', 'Root:install']);
  });

  it.each([
    [64, null],
    [65, 'Dependency graph exceeds the supported size (128 packages, 64 levels).'],
  ])('a chain %i levels below the root: %s', async (depth, failure) => {
    const chain = Array.from({ length: depth + 1 }, (_, level) => mod(`m${level}`, level < depth ? [`m${level + 1}`] : []));
    const planning = buildInstallPlan(chain[0], [], catalog(...chain), false);
    if (failure) {
      await expect(planning).rejects.toThrow(failure);
    } else {
      const plan = await planning;
      expect(plan.steps).toHaveLength(depth + 1);
      expect(plan.steps[0].package.id).toBe(`m${depth}`);
    }
  });

  it('names the first package met again in a cycle', async () => {
    await expect(buildInstallPlan(mod('A', ['B']), [], catalog(mod('A', ['B']), mod('B', ['A'])), false)).rejects.toThrow(
      'Dependency cycle includes A. No packages were installed.',
    );
  });

  it('refuses one mod answered differently under two references before looking for a cycle', async () => {
    const fetch = vi.fn(async (reference: string) =>
      reference === 'b-slug' ? mod('B', [], { latestVersion: '2.0.0' }) : reference === 'Root' ? mod('Root', ['B', 'b-slug']) : mod('B'),
    );
    await expect(buildInstallPlan(mod('Root', ['B', 'b-slug']), [], fetch, false)).rejects.toThrow(
      'Conflicting catalog metadata for B. Refresh before retrying.',
    );
  });

  it('stops at a dependency the catalog does not know, and at a root that changed meanwhile', async () => {
    await expect(buildInstallPlan(mod('Root', ['Gone']), [], catalog(mod('Root', ['Gone'])), false)).rejects.toThrow(
      'Dependency metadata is missing for Gone. No packages were installed.',
    );
    await expect(buildInstallPlan(mod('Root'), [], catalog(mod('Root', [], { latestVersion: '1.1.0' })), false)).rejects.toThrow(
      'The selected catalog version or coordinates changed. Refresh and choose the version again.',
    );
  });

  it('preserves an installed, enabled dependency at its installed version and refuses a disabled one', async () => {
    const fetch = catalog(mod('Root', ['Dep']), mod('Dep'));
    const plan = await buildInstallPlan(mod('Root', ['Dep']), [installed('Dep', { installSource: 'manual' })], fetch, false);
    expect(order(plan)).toEqual(['Dep:preserve', 'Root:install']);
    expect(plan.steps[0].package).toMatchObject({ version: '0.9.0', ownership: 'manual', source: { provider: 'installed' } });
    expect(plan.steps[0].before).toMatchObject({ id: 'Dep', version: '0.9.0', ownership: 'manual', packagePath: '/game/Mods/Dep' });

    await expect(buildInstallPlan(mod('Root', ['Dep']), [installed('Dep', { enabled: false })], fetch, false)).rejects.toThrow(
      'Dependency Dep is disabled. Enable it with its owning manager before retrying.',
    );
  });

  it('keeps a disabled mod disabled when updating it, and refuses an update of a mod that is not a native install', async () => {
    const fetch = catalog(mod('Root'));
    const plan = await buildInstallPlan(mod('Root'), [installed('Root', { enabled: false })], fetch, true);
    expect(order(plan)).toEqual(['Root:update']);
    expect(plan.steps[0].package.enabled).toBe(false);
    expect(plan.steps[0].package.version).toBe('1.0.0');

    await expect(buildInstallPlan(mod('Root'), [installed('Root', { installSource: 'vortex' })], fetch, true)).rejects.toThrow(
      'The selected update is no longer a native install of Root. Refresh the installed mods.',
    );
  });

  it('refuses an installed mod whose name matches the package under another ID', async () => {
    const other = installed('Something', { matchKeys: matchKeysFor('Something', 'Root mod') });
    await expect(buildInstallPlan(mod('Root'), [other], catalog(mod('Root')), false)).rejects.toThrow(
      'Cannot unambiguously match installed files for Root. Resolve the conflicting identity before installing.',
    );
  });
});

describe('verifyPlanState', () => {
  it('holds applied steps to their package and other steps to what was observed', async () => {
    const plan = await buildInstallPlan(mod('Root', ['Dep']), [installed('Dep')], catalog(mod('Root', ['Dep']), mod('Dep')), false);
    expect(() => verifyPlanState(plan, [installed('Dep')])).not.toThrow();
    // Paths compare in lower-case slash form.
    expect(() => verifyPlanState(plan, [installed('Dep', { packagePath: '\\GAME\\Mods\\Dep' })])).not.toThrow();

    const changed = 'Installed state changed for Dep. The pending plan was preserved; restore its recorded state before retrying.';
    expect(() => verifyPlanState(plan, [installed('Dep', { version: '0.9.1' })])).toThrow(changed);
    expect(() => verifyPlanState(plan, [])).toThrow(changed);
    // The root appearing before its step was applied is a change too.
    expect(() => verifyPlanState(plan, [installed('Dep'), installed('Root')])).toThrow('Installed state changed for Root.');

    plan.steps[1].status = 'applied';
    expect(() => verifyPlanState(plan, [installed('Dep'), installed('Root', { version: '1.0.0' })])).not.toThrow();
    expect(() => verifyPlanState(plan, [installed('Dep'), installed('Root', { version: '1.0.0', enabled: false })])).toThrow(
      'Installed state changed for Root.',
    );
  });
});

describe('profile edits', () => {
  it('merges requested roots ignoring case, keeping first places and last spellings', () => {
    expect(mergeRequestedRoots(['a', 'B'], ['b', 'C', 'A'])).toEqual(['A', 'b', 'C']);
  });

  it('pins a download once and refuses different bytes for a pinned version', async () => {
    const plan = await buildInstallPlan(mod('Root'), [], catalog(mod('Root')), false);
    const profile = { ...newProfile('/game'), pendingPlan: plan };
    recordArchivePin(profile, plan.steps[0], 'aa');
    recordArchivePin(profile, plan.steps[0], 'AA');
    expect(profile.archives).toEqual([{ id: 'Root', version: '1.0.0', url: plan.steps[0].package.source.url, sha256: 'aa' }]);
    expect(plan.steps[0]).toMatchObject({ status: 'downloaded', package: { archiveSha256: 'AA' } });
    expect(() => recordArchivePin(profile, plan.steps[0], 'bb')).toThrow(
      "The bytes downloaded for Root 1.0.0 differ from the profile's recorded SHA-256. The pending plan was preserved; review the changed download before proceeding.",
    );
  });
});
