import { cleanup, fireEvent, render, screen, within } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, fake, recordMessages } from '../test/fakeShell';
import { installedEntry } from '../test/installedEntry';
import type { InstalledMod } from '../lib/installedMods';
import type { NexusDrawerContext } from '../lib/nexusDrawer';
import { resetNexusCaches, type NexusMod } from '../lib/nexusSite';
import NexusModDrawer from './NexusModDrawer.svelte';

vi.mock('../lib/shell', () => import('../test/fakeShell'));

const settle = async () => {
  for (let i = 0; i < 10; i++) await new Promise((resolve) => setTimeout(resolve, 0));
};

const mod = (mod_id: number, fields: Partial<NexusMod> = {}): NexusMod => ({
  mod_id,
  name: `Mod ${mod_id}`,
  summary: `Summary of mod ${mod_id}.`,
  image_urls: [],
  loader_type: 'RedLoader',
  ...fields,
});

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

/** Per-mod answers of the three mod commands and per-file dependency answers; missing ones are empty. */
function siteAnswers(answers: { details?: Record<number, Answer>; files?: Record<number, Answer>; changelogs?: Record<number, Answer>; dependencies?: Record<number, Answer> }) {
  const pick = (table: Record<number, Answer> | undefined, key: number, empty: unknown, args: Record<string, unknown>) => {
    const answer = table?.[key];
    if (answer === undefined) return empty;
    return typeof answer === 'function' ? (answer as (a: Record<string, unknown>) => unknown)(args) : answer;
  };
  fake.on('nexus_fetch_sotf_game_info', () => ({ game: { categories: [] } }));
  fake.on('nexus_fetch_mod_details', (args) => pick(answers.details, Number(args.modId), { details: { mod_id: args.modId, name: `Mod ${args.modId}` } }, args));
  fake.on('nexus_fetch_mod_files', (args) => pick(answers.files, Number(args.modId), { files: [] }, args));
  fake.on('nexus_fetch_mod_changelogs', (args) => pick(answers.changelogs, Number(args.modId), { changelogs: [] }, args));
  fake.on('nexus_fetch_file_dependencies', (args) => pick(answers.dependencies, Number(args.fileId), { dependencies: [] }, args));
}

function drawerContext(fields: Partial<NexusDrawerContext> = {}) {
  const stored: NexusMod[] = [];
  const sent: [number, number][] = [];
  const context: NexusDrawerContext = {
    sessionGeneration: 1,
    isCurrent: (generation) => generation === 1,
    isActive: true,
    inventory: [],
    vortexStagingPath: '/vortex/staging',
    conflictGroups: [],
    trackedMods: [],
    endorsements: [],
    trackingModId: null,
    endorsingModId: null,
    sendingModId: null,
    scanningInventory: false,
    catalogRow: () => null,
    setStatus: () => {},
    sendToVortex: async (m, f) => {
      sent.push([m.mod_id, f.file_id]);
    },
    toggleTrack: async () => {},
    endorse: async () => {},
    reviewConflict: () => {},
    refreshInventory: async () => {},
    openEntryFolder: async () => {},
    storeDetails: (m) => {
      stored.push(m);
    },
    addExtraImages: () => {},
    keepRateLimit: () => {},
    ...fields,
  };
  return { context, stored, sent };
}

function mount(fields: Partial<NexusDrawerContext> = {}) {
  const made = drawerContext(fields);
  const { component } = render(NexusModDrawer, { props: { context: made.context } });
  return { ...made, drawer: component as unknown as { open(m: NexusMod, push?: boolean): void; close(): void } };
}

const drawerNamed = (name: string) => screen.getByRole('dialog', { name });
const filesList = () => within(screen.getByRole('list', { name: 'Nexus files' }));
const dependencyLookups = () => fake.calls.filter((c) => c.command === 'nexus_fetch_file_dependencies').map((c) => c.args.fileId);

beforeEach(() => {
  fake.reset();
  resetNexusCaches();
});

afterEach(() => {
  cleanup();
});

describe('loading a mod', () => {
  it('drops the answers of a mod once another one was opened', async () => {
    const late = deferred<unknown>();
    siteAnswers({ details: { 1: () => late.promise, 2: { details: { name: 'Mod 2', description: 'Fresh directions for two.' } } } });
    const { drawer, stored } = mount();
    drawer.open(mod(1));
    await settle();
    drawer.open(mod(2), true);
    await settle();
    late.resolve({ details: { name: 'Renamed one', description: 'Stale directions for one.' } });
    await settle();
    const dialog = drawerNamed('Mod 2');
    expect(within(dialog).getByText('Fresh directions for two.')).toBeTruthy();
    expect(screen.queryByText('Stale directions for one.')).toBeNull();
    expect(screen.queryByRole('dialog', { name: 'Renamed one' })).toBeNull();
    expect(stored.map((m) => m.mod_id)).toEqual([2]);
  });

  it('ignores a files retry that finishes after another mod was opened', async () => {
    let oneFails = true;
    const retried = deferred<unknown>();
    siteAnswers({
      files: {
        1: () => {
          if (oneFails) throw 'Mod files failed: 503';
          return retried.promise;
        },
        2: { files: [{ file_id: 20, name: 'Two main', category_name: 'MAIN' }] },
      },
    });
    const { drawer } = mount();
    drawer.open(mod(1));
    await settle();
    expect(screen.getByText('Mod files failed: 503')).toBeTruthy();
    oneFails = false;
    await fireEvent.click(screen.getByRole('button', { name: 'Retry files' }));
    expect(screen.getByRole('button', { name: 'Retrying...' }).hasAttribute('disabled')).toBe(true);
    drawer.open(mod(2), true);
    await settle();
    retried.resolve({ files: [{ file_id: 10, name: 'One main', category_name: 'MAIN' }] });
    await settle();
    drawerNamed('Mod 2');
    expect(filesList().getAllByRole('button').map((b) => b.querySelector('.file-name')?.textContent)).toEqual(['Two main']);
    expect(dependencyLookups()).toEqual([20]);
  });

  it('keeps each part failing on its own, with its own retry', async () => {
    siteAnswers({
      details: {
        1: () => {
          throw 'Mod details failed: 500';
        },
      },
      changelogs: { 1: { changelogs: [{ version: '1.1', changes: 'Fixed the [b]hud[/b].' }] } },
    });
    const { drawer } = mount();
    drawer.open(mod(1));
    await settle();
    expect(screen.getByText('Full description unavailable')).toBeTruthy();
    expect(screen.getByText('Summary of mod 1.')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Retry description' })).toBeTruthy();
    expect(screen.getByText('hud').tagName).toBe('STRONG');
    expect(screen.queryByRole('button', { name: 'Retry changelog' })).toBeNull();
  });

  it.each<[string, Partial<NexusMod>, string]>([
    ['a timestamp', { updated_timestamp: Date.UTC(2024, 2, 5, 12) / 1000 }, '03/05/2024'],
    ['a date text', { updated_time: '2024-03-05T12:00:00Z' }, '03/05/2024'],
    ['a date text that does not parse', { updated_time: 'recently' }, '-'],
  ])('shows when the mod was updated from %s', async (_, fields, shown) => {
    siteAnswers({});
    const { drawer } = mount();
    drawer.open(mod(1, fields));
    await settle();
    expect(screen.getByText('Updated').nextElementSibling?.textContent).toBe(shown);
  });
});

describe('description and link', () => {
  it('collapses a long description behind Show More', async () => {
    siteAnswers({ details: { 1: { details: { mod_id: 1, name: 'Mod 1', description: 'Long text '.repeat(95) } } } });
    const { drawer } = mount();
    drawer.open(mod(1));
    await settle();
    const text = screen.getByText(/^Long text/);
    expect(text.closest('.description')!.classList.contains('collapsed')).toBe(true);
    await fireEvent.click(screen.getByRole('button', { name: 'Show More' }));
    expect(text.closest('.description')!.classList.contains('collapsed')).toBe(false);
    expect(screen.getByRole('button', { name: 'Show Less' })).toBeTruthy();
  });

  it('shows the link for manual copying when no clipboard is reachable', async () => {
    const shown = recordMessages();
    siteAnswers({ files: { 1: { files: [{ file_id: 11, name: 'Main', category_name: 'main' }] } } });
    const { drawer } = mount();
    drawer.open(mod(1));
    await settle();
    await fireEvent.click(screen.getByRole('button', { name: 'Copy NXM' }));
    await settle();
    expect(screen.getByRole('button', { name: 'Copy failed' })).toBeTruthy();
    expect(shown).toMatchObject([
      { title: 'Vortex link', message: 'Could not copy automatically.\n\nnxm://sonsoftheforest/mods/1/files/11\n\nError: Clipboard API is unavailable.' },
    ]);
  });
});

describe('back history', () => {
  it('returns through at most the last eight mods, newest first', async () => {
    siteAnswers({});
    const { drawer } = mount();
    drawer.open(mod(0));
    for (let id = 1; id <= 9; id++) drawer.open(mod(id), true);
    await settle();
    const seen: string[] = [];
    while (screen.queryByRole('button', { name: 'Back' })) {
      await fireEvent.click(screen.getByRole('button', { name: 'Back' }));
      seen.push(screen.getByRole('dialog').getAttribute('aria-label')!);
    }
    expect(seen).toEqual(['Mod 8', 'Mod 7', 'Mod 6', 'Mod 5', 'Mod 4', 'Mod 3', 'Mod 2', 'Mod 1']);
  });

  it('opens a dependency from its row and comes back to the first mod; closing forgets the way back', async () => {
    siteAnswers({
      files: { 1: { files: [{ file_id: 11, name: 'Main', category_name: 'main' }] } },
      dependencies: { 11: { dependencies: [{ mod_id: 5, file_id: 50, mod_name: 'Shared Lib', file_name: 'SharedLib.zip', version: '2.0' }] } },
    });
    const row = mod(5, { name: 'Shared Library', summary: 'The catalog row of the library.' });
    const { drawer } = mount({ catalogRow: (id) => (id === 5 ? row : null) });
    drawer.open(mod(1));
    await settle();
    await fireEvent.click(screen.getByRole('button', { name: 'Install' }));
    await settle();
    expect(within(drawerNamed('Mod 5')).getByText('The catalog row of the library.')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Back' }));
    drawerNamed('Mod 1');
    expect(screen.queryByRole('button', { name: 'Back' })).toBeNull();
    drawer.open(mod(2), true);
    await settle();
    await fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    drawer.open(mod(3));
    await settle();
    expect(screen.queryByRole('button', { name: 'Back' })).toBeNull();
  });
});

describe('file selection', () => {
  const files = [
    { file_id: 1, name: 'Legacy build', category_name: 'OLD_VERSION', uploaded_timestamp: 900 },
    { file_id: 2, name: 'Extras', category_name: 'OPTIONAL', uploaded_timestamp: 500 },
    { file_id: 3, name: 'Core', category_name: 'MAIN', uploaded_timestamp: 100, mod_version: '1.4.0' },
  ];

  it('selects the recommended file, looks up its dependencies, and follows the user\'s choice', async () => {
    siteAnswers({ files: { 1: { files } } });
    const { drawer, sent } = mount();
    drawer.open(mod(1));
    await settle();
    const list = () => filesList().getAllByRole('button');
    expect(list().map((b) => [b.querySelector('.file-name')?.textContent, b.getAttribute('aria-pressed')])).toEqual([
      ['Core', 'true'],
      ['Extras', 'false'],
      ['Legacy build', 'false'],
    ]);
    expect(dependencyLookups()).toEqual([3]);
    expect(screen.getByText('nxm://sonsoftheforest/mods/1/files/3')).toBeTruthy();
    // The recommended file's version becomes the mod's version.
    expect(within(screen.getByRole('complementary')).getByText('1.4.0')).toBeTruthy();

    await fireEvent.click(list()[1]);
    await settle();
    expect(dependencyLookups()).toEqual([3, 2]);
    await fireEvent.click(screen.getByRole('button', { name: 'Use Recommended' }));
    await settle();
    // File 3's dependencies are still cached from the first look-up.
    expect(dependencyLookups()).toEqual([3, 2]);
    expect(screen.getByRole('button', { name: /^Selected/ }).getAttribute('aria-pressed')).toBe('true');
    expect(list().map((b) => b.querySelector('.file-name')?.textContent)).toEqual(['Core']);
    expect(screen.queryByRole('button', { name: 'Use Recommended' })).toBeNull();

    await fireEvent.click(screen.getByRole('button', { name: /^Install with Vortex/ }));
    expect(sent).toEqual([[1, 3]]);
  });

  it('selects the first of only archived files and asks for a review before the hand-off', async () => {
    siteAnswers({
      files: {
        1: {
          files: [
            { file_id: 7, name: 'Archived one', category_name: 'ARCHIVED' },
            { file_id: 8, name: 'Removed one', category_name: 'REMOVED' },
          ],
        },
      },
    });
    const { drawer } = mount();
    drawer.open(mod(1));
    await settle();
    const chosen = filesList().getByText('Archived one').closest('button')!;
    expect(chosen.getAttribute('aria-pressed')).toBe('true');
    expect(screen.getByText('Recommended · ARCHIVED · Review')).toBeTruthy();
    expect(within(screen.getByRole('region', { name: 'Install Plan' })).getByText('Review')).toBeTruthy();
    expect(screen.getByText('The selected file is marked ARCHIVED and should be reviewed before Vortex handoff.')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Install with Vortex Anyway' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Review File Choice' })).toBeTruthy();
  });
});

describe('dependencies of the selected file', () => {
  const inventory: InstalledMod[] = [
    installedEntry('SonsSdk', { version: '1.2.0', nexusModId: '1' }),
    installedEntry('Unity Explorer', { version: '2.0', nexusModId: '2' }),
    installedEntry('Old Hud', { version: '1.0', nexusModId: '3', enabled: false }),
  ];

  it('shows each row\'s state against the local inventory', async () => {
    siteAnswers({
      files: { 9: { files: [{ file_id: 90, name: 'Main', category_name: 'main' }] } },
      dependencies: {
        90: {
          dependencies: [
            { mod_id: 1, file_id: 10, mod_name: 'SonsSdk', version: 'v1.2' },
            { mod_id: 2, file_id: 20, mod_name: 'Unity Explorer', version: '1.5' },
            { mod_id: 4, file_id: 40, mod_name: 'Grass Pack' },
            {
              id: 'any-hud',
              candidate_mod_files: [
                { mod: { game_scoped_id: 3, name: 'Old Hud' }, candidate_versions: [{ game_scoped_id: 30, id: 'u30', name: 'OldHud.zip', version: '1.0' }] },
                { mod: { game_scoped_id: 6, name: 'New Hud' }, candidate_versions: [{ game_scoped_id: 60, id: 'u60', name: 'NewHud.zip', version: '2.0' }] },
              ],
            },
          ],
        },
      },
    });
    const { drawer } = mount({ inventory });
    drawer.open(mod(9));
    await settle();
    const rows = within(screen.getByRole('list', { name: 'API dependencies' })).getAllByRole('listitem').filter((li) => li.classList.contains('dependency'));
    expect(rows.map((li) => [li.querySelector('strong')?.textContent, li.getAttribute('data-state')])).toEqual([
      ['SonsSdk', 'installed'],
      ['Unity Explorer', 'version-mismatch'],
      ['Grass Pack', 'missing'],
      ['Choose a compatible dependency', 'review'],
    ]);
    expect(within(rows[1]).getByText('Version mismatch: installed 2.0; wants 1.5')).toBeTruthy();
    expect(within(rows[1]).getByRole('button', { name: 'Update' })).toBeTruthy();
    expect(within(rows[2]).getByText('Missing from this game folder')).toBeTruthy();
    expect(within(rows[3]).getByText('Accepts one of 2 compatible files')).toBeTruthy();
    expect(screen.getByText('4 API-listed dependencies returned for this file.')).toBeTruthy();
    expect(screen.getByText('1 dependency is missing locally.')).toBeTruthy();
    expect(screen.getByText('1 installed dependency needs a version review.')).toBeTruthy();
    expect(screen.getByText('1 dependency has a version mismatch.')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Review Dependencies' })).toBeTruthy();
  });

  it('keeps the rows of the file chosen last when an earlier look-up answers late', async () => {
    const slow = deferred<unknown>();
    siteAnswers({
      files: {
        9: {
          files: [
            { file_id: 90, name: 'Main', category_name: 'main' },
            { file_id: 91, name: 'Lite', category_name: 'optional' },
          ],
        },
      },
      dependencies: { 90: () => slow.promise, 91: { dependencies: [{ mod_id: 1, file_id: 10, mod_name: 'SonsSdk' }] } },
    });
    const { drawer } = mount({ inventory });
    drawer.open(mod(9));
    await settle();
    await fireEvent.click(filesList().getByText('Lite'));
    await settle();
    slow.resolve({ dependencies: [{ mod_id: 4, file_id: 40, mod_name: 'Grass Pack' }] });
    await settle();
    const rows = within(screen.getByRole('list', { name: 'API dependencies' })).getAllByText(/^(SonsSdk|Grass Pack)$/);
    expect(rows.map((r) => r.textContent)).toEqual(['SonsSdk']);
    expect(screen.getByText('1 API-listed dependency returned for this file.')).toBeTruthy();
  });

  it('reports a failed look-up and lets the user retry it', async () => {
    let down = true;
    siteAnswers({
      files: { 9: { files: [{ file_id: 90, name: 'Main', category_name: 'main' }] } },
      dependencies: {
        90: () => {
          if (down) throw 'File dependencies failed: 502';
          return { dependencies: [] };
        },
      },
    });
    const { drawer } = mount({ inventory });
    drawer.open(mod(9));
    await settle();
    expect(screen.getByText('Dependency lookup failed: File dependencies failed: 502')).toBeTruthy();
    expect(screen.getByText('Dependency lookup failed; review requirements manually before Vortex handoff.')).toBeTruthy();
    down = false;
    await fireEvent.click(screen.getByRole('button', { name: 'Retry Lookup' }));
    await settle();
    expect(screen.getByText('Nexus returned no API dependency rows for this file.')).toBeTruthy();
  });

  it('checks nested files on request and lists what they need', async () => {
    siteAnswers({
      files: { 9: { files: [{ file_id: 90, name: 'Main', category_name: 'main' }] } },
      dependencies: {
        90: { dependencies: [{ mod_id: 1, file_id: 10, mod_name: 'SonsSdk' }] },
        10: { dependencies: [{ mod_id: 7, file_id: 70, mod_name: 'Deep Lib' }] },
      },
    });
    const { drawer } = mount({ inventory });
    drawer.open(mod(9));
    await settle();
    expect(screen.getByText('Nested dependency files have not been checked. Check them before handing this file to Vortex.')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Check Nested' }));
    await settle();
    const nestedList = within(screen.getByRole('list', { name: 'Nested dependencies' }));
    expect(nestedList.getByText('From SonsSdk · depth 1')).toBeTruthy();
    expect(nestedList.getByText('Missing from this game folder')).toBeTruthy();
    expect(screen.getByText('1 nested dependency is missing locally.')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Checked' }).hasAttribute('disabled')).toBe(true);
  });
});
