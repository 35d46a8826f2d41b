import { cleanup, fireEvent, render, screen, within } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { confirmMessage } from '../lib/installedModsView';
import type { InstalledMod } from '../lib/installedMods';
import { ModCatalog } from '../lib/modCatalog';
import { gameExePath, installationProfiles, isPathValid, processing, profilesReady, type SelectedInstallation } from '../lib/stores';
import { FakeDisk } from '../test/fakeDisk';
import { fake, recordMessages, type ShownMessage } from '../test/fakeShell';
import { player, server } from '../test/serverAnswers';
import InstalledMods from './InstalledMods.svelte';

vi.mock('../lib/shell', () => import('../test/fakeShell'));

const G = '/games/Sons';
let disk: FakeDisk;
let shown: ShownMessage[];

const settle = async () => {
  for (let round = 0; round < 40; round++) await new Promise((resolve) => setTimeout(resolve, 0));
};

function select(selected: SelectedInstallation): void {
  installationProfiles.set({ registry: { schemaVersion: 1, selectedId: selected.target.id, targets: [selected.target] }, revision: 'p1', selected });
  const playerExe = selected.target.kind === 'player' && selected.available ? selected.target.executable : '';
  gameExePath.set(playerExe);
  isPathValid.set(playerExe !== '');
}

function mod(folder: string, id = folder): void {
  disk.write(`${G}/Mods/${folder}/manifest.json`, JSON.stringify({ id, name: id, version: '1.0' }));
  disk.write(`${G}/Mods/${folder}.dll`, 'dll');
}

const row = (name: string) => screen.getByRole('button', { name }).closest('tr')!;
const rowState = (name: string) => within(row(name)).getByText(/^(Enabled|Disabled)$/).textContent;

beforeEach(() => {
  fake.reset();
  processing.set(false);
  profilesReady.set(true);
  disk = new FakeDisk();
  disk.write(`${G}/SonsOfTheForest.exe`, 'MZ');
  select(player);
  shown = recordMessages();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  processing.set(false);
});

describe('Installed mods page', () => {
  it('lists the scan with its sources, and keeps Vortex entries read-only', async () => {
    mod('Alpha');
    disk.write(`${G}/BepInEx/plugins/Tool/Tool.dll`, 'dll');
    disk.write(`${G}/vortex.deployment.json`, JSON.stringify({ files: [{ relPath: 'Mods/Vort/manifest.json', source: 'Vort-7-1-0-1700000000' }] }));
    disk.write(`${G}/Mods/Vort/manifest.json`, JSON.stringify({ id: 'Vort' }));
    const { container } = render(InstalledMods);
    await settle();

    expect(container.querySelector('.inventory-summary')!.textContent).toContain('3 of 3 entries · 3 enabled · 0 disabled · 1 managed by Vortex');
    expect(within(row('Alpha')).getByText('Kestrine / local')).toBeTruthy();
    expect(within(row('Tool')).getByText('Manual / local')).toBeTruthy();
    expect(within(row('Vort')).getByText('Read-only').getAttribute('title')).toBe('Managed by Vortex. Change its deployment in Vortex.');
    expect((within(row('Vort')).getByRole('checkbox') as HTMLInputElement).disabled).toBe(true);

    await fireEvent.click(screen.getByRole('checkbox', { name: 'Select all visible editable entries' }));
    expect(screen.getByRole('button', { name: 'Disable selected (2)' })).toBeTruthy();
  });

  it('reports which entries of a bulk change failed and changes the rest', async () => {
    for (const name of ['Alpha', 'Beta', 'Gamma']) mod(name);
    // Beta's disabled twin is already there: the rename would replace it, so it is refused.
    disk.write(`${G}/Mods/Beta.disabled`, 'older copy');
    const changed = vi.fn();
    const generation = ModCatalog.installedScanGeneration;
    const { container } = render(InstalledMods, { onchanged: changed });
    await settle();

    await fireEvent.click(screen.getByRole('checkbox', { name: 'Select all visible editable entries' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Disable selected (3)' }));
    await settle();

    expect(shown).toHaveLength(1);
    expect(shown[0]).toMatchObject({ title: 'Disable installed mods', kind: 'warning', okLabel: 'Disable', cancelLabel: 'Cancel' });
    expect(shown[0].message).toBe(
      `Disable 3 of 3 selected entries in “Sons of the Forest”?\n\n${G}\n\nAlpha\nBeta\nGamma\n\nChanges apply the next time the game starts.`,
    );
    const result = container.querySelector('.result')!;
    expect(result.getAttribute('role')).toBe('alert');
    expect(result.querySelector('p')!.textContent).toBe(
      '2 of 3 requested entries are disabled in Sons of the Forest, verified from files. 1 entry was unchanged or could not be confirmed.',
    );
    const details = [...result.querySelectorAll('li')].map((item) => item.textContent);
    expect(details).toEqual([
      `Beta: Error: Could not move ${G}/Mods/Beta.dll: ${G}/Mods/Beta.disabled already exists. Nothing was changed.`,
      'Beta: still enabled after scanning the files again.',
    ]);
    expect([rowState('Alpha'), rowState('Beta'), rowState('Gamma')]).toEqual(['Disabled', 'Enabled', 'Disabled']);
    expect(disk.read(`${G}/Mods/Beta.disabled`)).toBe('older copy');
    // The selection followed the entries to their disabled names.
    expect(container.querySelector('.selected-count')!.textContent).toBe('3 selected');
    expect(changed).toHaveBeenCalledTimes(1);
    expect(ModCatalog.installedScanGeneration).toBeGreaterThan(generation);
    expect(get(processing)).toBe(false);
  });

  it('goes on when an entry vanished after the confirmation, and changes nothing when cancelled', async () => {
    mod('Alpha');
    mod('Beta');
    const { container } = render(InstalledMods);
    await settle();
    await fireEvent.click(screen.getByRole('checkbox', { name: 'Select all visible editable entries' }));

    shown = recordMessages(() => false);
    await fireEvent.click(screen.getByRole('button', { name: 'Disable selected (2)' }));
    await settle();
    expect(disk.exists(`${G}/Mods/Alpha.dll`)).toBe(true);
    expect(container.querySelector('.result')).toBeNull();

    shown = recordMessages(() => {
      disk.remove(`${G}/Mods/Alpha`, true);
      return true;
    });
    await fireEvent.click(screen.getByRole('button', { name: 'Disable selected (2)' }));
    await settle();
    expect(container.querySelector('.result p')!.textContent).toBe(
      '1 of 2 requested entries are disabled in Sons of the Forest, verified from files. 1 entry was unchanged or could not be confirmed.',
    );
    expect([...container.querySelectorAll('.result li')].map((item) => item.textContent)).toEqual([
      'Alpha: the entry was no longer found. No change was attempted.',
    ]);
    expect(disk.exists(`${G}/Mods/Beta.disabled`)).toBe(true);
  });

  it('stops at the next check when the selected installation changes during a bulk change', async () => {
    mod('Alpha');
    mod('Beta');
    const { container } = render(InstalledMods);
    await settle();
    await fireEvent.click(screen.getByRole('checkbox', { name: 'Select all visible editable entries' }));
    const rename = fake.handlers.get('plugin:fs|rename')!;
    fake.on('plugin:fs|rename', (args) => {
      rename(args);
      select({ ...player, target: { ...player.target, id: 'id:/games/Other', executable: '/games/Other/SonsOfTheForest.exe' }, root: '/games/Other' });
      return null;
    });
    await fireEvent.click(screen.getByRole('button', { name: 'Disable selected (2)' }));
    await settle();
    expect(disk.exists(`${G}/Mods/Alpha.disabled`)).toBe(true);
    expect(disk.exists(`${G}/Mods/Beta.dll`)).toBe(true);
    // The page now belongs to the other installation, whose files were never changed.
    expect(container.querySelector('.result')).toBeNull();
    expect(fake.calls.filter((call) => call.command === 'plugin:fs|rename')).toHaveLength(1);
    expect(get(processing)).toBe(false);
  });

  it('asks a player installation of a server selection', async () => {
    select(server);
    render(InstalledMods);
    await settle();
    expect(screen.getByRole('heading', { name: 'Select a player installation' })).toBeTruthy();
    expect(screen.getByText('This workspace manages player mods. Use the selected server’s own workspace for its native packages.')).toBeTruthy();
    expect(fake.commands()).not.toContain('plugin:fs|read_dir');
  });
});

describe('confirmMessage', () => {
  it('names at most eight entries and mentions a restored BepInEx folder', () => {
    const entry = (name: string, packagePath = `${G}/Mods/${name}`) =>
      ({ name, loaderType: 'bepinex-plugin', packagePath }) as InstalledMod;
    const given = Array.from({ length: 10 }, (_, i) => entry(`Mod ${i + 1}`));
    given[3] = entry('Packed', `${G}/BepInEx/plugins/_Disabled/Packed`);
    const requested = given.map((item) => ({ stable: item.name, name: item.name }));
    const message = confirmMessage(true, given, requested, 'Game', G);
    expect(message.split('\n\n')).toEqual([
      'Enable 10 of 10 selected entries in “Game”?',
      G,
      'Mod 1\nMod 2\nMod 3\nPacked\nMod 5\nMod 6\nMod 7\nMod 8\n…and 2 more',
      'Restoring a disabled BepInEx package folder can also restore the other assemblies in that folder.',
      'Changes apply the next time the game starts.',
    ]);
    expect(confirmMessage(false, [given[3]], [requested[3]], 'Game', G)).toBe(
      `Disable the selected entry in “Game”?\n\n${G}\n\nPacked\n\nChanges apply the next time the game starts.`,
    );
  });
});
