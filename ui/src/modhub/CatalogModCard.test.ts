import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeDisk } from '../test/fakeDisk';
import { fake, recordMessages, type ShownMessage } from '../test/fakeShell';
import { normalizeMod } from '../lib/installPlans';
import { ModCatalog, type CatalogInstalledMod, type CatalogMod } from '../lib/modCatalog';
import { gameExePath, isPathValid, processing } from '../lib/stores';
import CatalogModCard from './CatalogModCard.svelte';

vi.mock('../lib/shell', () => import('../test/fakeShell'));

const G = '/games/Sons';
const settle = async () => {
  for (let i = 0; i < 8; i++) await new Promise((resolve) => setTimeout(resolve, 0));
};

let disk: FakeDisk;
let dialogs: ShownMessage[];
let answer: boolean;

function installedRecord(installSource: string): CatalogInstalledMod {
  return {
    gameRoot: G,
    modName: 'Axe',
    isEnabled: true,
    manifest: { id: 'Axe', author: 'Ann', version: '0.9.0', type: 'Mod' },
    installSource,
    loaderType: 'redloader-mod',
    assemblyPath: `${G}/Mods/Axe.dll`,
    enabledAssemblyPath: `${G}/Mods/Axe.dll`,
    disabledAssemblyPath: `${G}/Mods/Axe.disabled`,
    packagePath: `${G}/Mods/Axe`,
  };
}

function axe(installSource?: string): CatalogMod {
  const mod = normalizeMod({ mod_id: 'Axe', name: 'Axe', slug: 'axe', user: { slug: 'ann' }, latestVersion: '1.0.0', dependencies: [] });
  if (installSource) Object.assign(mod, { isInstalled: true, hasUpdate: true, installedMod: installedRecord(installSource) });
  return mod;
}

beforeEach(() => {
  fake.reset();
  disk = new FakeDisk();
  disk.write(`${G}/SonsOfTheForest.exe`, 'MZ');
  disk.write(`${G}/Mods/Axe.dll`, 'dll');
  disk.write(`${G}/Mods/Axe/manifest.json`, '{"id":"Axe","version":"0.9.0"}');
  gameExePath.set(`${G}/SonsOfTheForest.exe`);
  isPathValid.set(true);
  answer = true;
  dialogs = recordMessages(() => answer);
  ModCatalog.installPlanActive = false;
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  processing.set(false);
});

describe('CatalogModCard operations', () => {
  it.each([['Update Axe'], ['Uninstall Axe']])('only explains that Vortex manages the mod on %s', async (label) => {
    const refreshed = vi.fn();
    render(CatalogModCard, { mod: axe('vortex'), onrefreshMods: refreshed });
    await fireEvent.click(screen.getByRole('button', { name: label }));
    await settle();
    expect(dialogs).toEqual([
      expect.objectContaining({
        title: 'Managed by Vortex',
        message: expect.stringMatching(/^Axe is currently managed by Vortex\/Nexus\. Use Vortex to (update|uninstall) it so deployment metadata stays consistent\.$/),
      }),
    ]);
    expect(disk.exists(`${G}/Mods/Axe.dll`)).toBe(true);
    expect(fake.commands()).not.toContain('read_mod_profile');
  });

  it('asks before uninstalling and changes nothing when declined, then removes the mod when confirmed', async () => {
    const refreshed = vi.fn();
    render(CatalogModCard, { mod: axe('native'), onrefreshMods: refreshed });
    answer = false;
    await fireEvent.click(screen.getByRole('button', { name: 'Uninstall Axe' }));
    await settle();
    expect(dialogs[0]).toMatchObject({
      title: 'Uninstall Axe',
      message: `Uninstall Axe from this installation?\n\n${G}/SonsOfTheForest.exe`,
      okLabel: 'Uninstall',
    });
    expect(disk.exists(`${G}/Mods/Axe.dll`)).toBe(true);

    answer = true;
    await fireEvent.click(screen.getByRole('button', { name: 'Uninstall Axe' }));
    await settle();
    expect(disk.exists(`${G}/Mods/Axe.dll`)).toBe(false);
    expect(disk.exists(`${G}/Mods/Axe`)).toBe(false);
    expect(refreshed).toHaveBeenCalled();
    expect(get(processing)).toBe(false);
  });

  it('shows a failed operation under the card and in a dialog, and does nothing while another operation runs', async () => {
    render(CatalogModCard, { mod: axe() });
    ModCatalog.installPlanActive = true;
    await fireEvent.click(screen.getByRole('button', { name: 'Install Axe' }));
    await settle();
    const failure = 'Axe: Another mod install plan is running. Wait for it to finish before installing another mod.';
    expect(screen.getByRole('alert').textContent).toBe(failure);
    expect(dialogs.at(-1)).toMatchObject({ title: 'Axe operation failed', message: failure });

    processing.set(true);
    const shown = dialogs.length;
    await fireEvent.click(screen.getByRole('button', { name: 'Install Axe' }));
    await settle();
    expect(dialogs).toHaveLength(shown);
  });
});
