import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ModProfileRead } from '../lib/installPlans';
import type { NativeInventory, NativePackageReview, NativePackDocument } from '../lib/nativePackages';
import { installationProfiles, processing, type SelectedInstallation } from '../lib/stores';
import { deferred, fake } from '../test/fakeShell';
import { otherServer, plannedPackage, player, server } from '../test/serverAnswers';
import NativePackagesPanel from './NativePackagesPanel.svelte';
import { SELECTION_CHANGED } from './installPart.svelte';

vi.mock('../lib/shell', () => import('../test/fakeShell'));

const settle = async () => {
  for (let round = 0; round < 30; round++) await new Promise((resolve) => setTimeout(resolve, 0));
};
const button = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement;
const section = (label: string) => screen.getByRole('region', { name: label });

function select(selected: SelectedInstallation): void {
  installationProfiles.set({ registry: { schemaVersion: 1, selectedId: selected.target.id, targets: [selected.target] }, revision: 'p1', selected });
}

const document: NativePackDocument = {
  format: 'kestrine.native-pack',
  schemaVersion: 1,
  name: 'Camp pack',
  packages: [
    { id: 'kestrine.base', name: 'Base', version: '1.0.0', folder: 'Base', required: [], sha256: 'a'.repeat(64), size: 2048 },
    { id: 'kestrine.extra', name: 'Extra', version: '2.0.0', folder: 'Extra', required: [{ id: 'kestrine.base', version: '1.0.0' }], sha256: 'b'.repeat(64), size: 4096 },
  ],
};

const review: NativePackageReview = {
  archive: {
    id: 'kestrine.example',
    name: 'Example mod',
    version: '1.0.0',
    packagePath: 'Kestrine/Mods/Example',
    manifestPath: 'Kestrine/Mods/Example/corvane.mod.json',
    assemblyPath: 'Kestrine/Mods/Example/Example.dll',
    required: [],
    sha256: 'c'.repeat(64),
    files: [{}, {}],
    size: 1048576,
  },
  action: 'install',
  profileRevision: 'rev-1',
  planId: null,
  notices: ['Existing config/userdata folders and .cfg/.ini files are preserved. Other modified or unowned files stop an update.'],
};

let inventory: NativeInventory;
let profile: ModProfileRead;

beforeEach(() => {
  fake.reset();
  processing.set(false);
  select(server);
  profile = { profile: null, revision: null };
  inventory = {
    root: '/servers/DS',
    modsFolder: 'Kestrine/Mods',
    notices: [],
    legacyNotices: [],
    packages: [
      { id: 'kestrine.ok', name: 'Fine', version: '1.0', author: 'Ann', state: 'candidate', manifestPath: '/m/ok.json', packageType: 'mod', packagePath: '/m/ok' },
      { id: 'kestrine.bad', name: 'Broken', version: '1.0', state: 'incomplete', manifestPath: '/m/bad.json', packageType: 'library', packagePath: '/m/bad' },
    ],
  };
  fake.on('read_native_mod_inventory', () => inventory);
  fake.on('read_mod_profile', () => profile);
});

afterEach(() => {
  cleanup();
  processing.set(false);
});

const count = (command: string) => fake.commands().filter((name) => name === command).length;

describe('NativePackagesPanel', () => {
  it('lists the inventory, searches state labels, and reads its recovery status once per part', async () => {
    const { rerender, container } = render(NativePackagesPanel, { gameRoot: '/servers/DS' });
    await settle();
    expect(container.querySelector('.inventory .summary')!.textContent!.trim()).toBe('2 of 2 manifest entries · 1 need attention');
    expect(count('read_mod_profile')).toBe(2);

    await rerender({ gameRoot: '/servers/DS', searchTerm: 'needs attention' });
    expect([...container.querySelectorAll('.card strong')].map((item) => item.textContent)).toEqual(['Broken']);
    expect(container.querySelector('.card.attention')).toBeTruthy();
    await rerender({ gameRoot: '/servers/DS', searchTerm: 'nothing like it' });
    expect(screen.getByText('No native packages match this search.')).toBeTruthy();
  });

  it('installs exactly the reviewed ZIP, then reads the status and inventory again and reports the change', async () => {
    fake.on('plugin:dialog|open', () => '/downloads/example.zip');
    fake.on('inspect_native_package', () => review);
    fake.on('install_native_package', () => ({ profile: null, revision: 'rev-2' }));
    const changed = vi.fn();
    const { container } = render(NativePackagesPanel, { gameRoot: '/servers/DS', onchanged: changed });
    await settle();

    await fireEvent.click(button('Select ZIP…'));
    await settle();
    const reviewed = screen.getByRole('article', { name: 'Package review' });
    expect(reviewed.textContent).toContain('Example mod · 1.0.0');
    expect(reviewed.textContent).toContain('No required dependencies declared.');
    expect(reviewed.textContent).toContain(`${(1048576).toLocaleString()} bytes`);
    expect(reviewed.textContent).toContain('Archive details · 2 files');
    expect(reviewed.textContent).toContain('Dedicated server (server)');

    const inventoryReads = count('read_native_mod_inventory');
    await fireEvent.click(button('Install package'));
    await settle();
    expect(fake.calls.find((call) => call.command === 'install_native_package')!.args).toEqual({
      gameRoot: '/servers/DS',
      source: '/downloads/example.zip',
      expectedRevision: 'rev-1',
      expectedSha256: 'c'.repeat(64),
      expectedPlanId: null,
    });
    expect(screen.getByText('Package files installed. Start the game or server to load the package.')).toBeTruthy();
    expect(screen.queryByRole('article', { name: 'Package review' })).toBeNull();
    expect(changed).toHaveBeenCalledTimes(1);
    expect(count('read_native_mod_inventory')).toBe(inventoryReads + 1);
    // The pack part was told: it read its recovery status again.
    expect(count('read_mod_profile')).toBe(4);
    expect(container.querySelector('[role="alert"]')).toBeNull();
  });

  it('drops a review and an install answer once another installation is selected', async () => {
    fake.on('plugin:dialog|open', () => '/downloads/example.zip');
    fake.on('inspect_native_package', () => review);
    const installing = deferred<ModProfileRead>();
    fake.on('install_native_package', () => installing.promise);
    render(NativePackagesPanel, { gameRoot: '/servers/DS' });
    await settle();
    await fireEvent.click(button('Select ZIP…'));
    await settle();
    select(otherServer);
    await settle();
    expect(screen.queryByRole('article', { name: 'Package review' })).toBeNull();

    select(server);
    await settle();
    await fireEvent.click(button('Select ZIP…'));
    await settle();
    await fireEvent.click(button('Install package'));
    await settle();

    select(otherServer);
    installing.resolve({ profile: null, revision: 'rev-2' });
    await settle();
    expect(screen.queryByText(/Package files installed/)).toBeNull();
    expect(screen.queryByText(SELECTION_CHANGED, { exact: false })).toBeNull();
    expect(get(processing)).toBe(false);
    expect(screen.getByText('Select an available player or dedicated-server installation.')).toBeTruthy();
  });

  it('tells which kind of unfinished plan blocks what', async () => {
    profile = {
      revision: 'rev-1',
      profile: {
        schemaVersion: 2,
        gameRoot: '/servers/DS',
        requestedRoots: [],
        packages: [],
        archives: [],
        pendingPlan: { id: 'p', requestedRoots: ['x'], steps: [{ package: plannedPackage('x', 'X', 'sotf-mods'), action: 'install', before: null, status: 'planned' }] },
      },
    };
    fake.on('plugin:dialog|open', () => ['/z/base.zip', '/z/extra.zip']);
    fake.on('prepare_native_pack', () => ({ document, totalArchiveBytes: 6144, totalDecodedBytes: 9000, fileCount: 4 }));
    render(NativePackagesPanel, { gameRoot: '/servers/DS' });
    await settle();
    expect(screen.getByText('A catalog install is incomplete.')).toBeTruthy();
    expect(screen.getByText('Another installation plan is unfinished.')).toBeTruthy();
    await fireEvent.click(button('Prepare pack…'));
    await settle();
    expect(button('Review installation…').disabled).toBe(true);
  });

  it('refuses an oversized descriptor without asking the native side', async () => {
    const { container } = render(NativePackagesPanel, { gameRoot: '/servers/DS' });
    await settle();
    const input = container.querySelector('input[type="file"]') as HTMLInputElement;
    const file = new File(['x'.repeat(262145)], 'pack.json', { type: 'application/json' });
    Object.defineProperty(input, 'files', { value: [file], configurable: true });
    await fireEvent.change(input);
    await settle();
    expect(section('Portable native packs').querySelector('[role="alert"]')!.textContent).toBe(
      'Error: Pack descriptors must be 256 KiB or smaller.',
    );
    expect(fake.commands()).not.toContain('parse_native_pack');
  });

  it('loads a pending pack, verifies its ZIPs against it, and resumes it with the reviewed plan', async () => {
    select(player);
    profile = {
      revision: 'rev-1',
      profile: {
        schemaVersion: 2,
        gameRoot: '/games/Sons',
        requestedRoots: [],
        packages: [],
        archives: [],
        pendingPlan: { id: 'plan-7', requestedRoots: ['kestrine.extra'], steps: [], nativePack: document },
      },
    };
    fake.on('plugin:dialog|open', () => ['/z/base.zip', '/z/extra.zip']);
    fake.on('prepare_native_pack', () => ({ document, totalArchiveBytes: 6144, totalDecodedBytes: 9000, fileCount: 4 }));
    fake.on('inspect_native_pack_install', (args) => ({
      document: JSON.parse(args.document as string),
      packages: document.packages.map((entry) => ({ id: entry.id, name: entry.name, version: entry.version, action: 'install', status: 'applied' })),
      profileRevision: 'rev-1',
      planId: 'plan-7',
      notices: [],
    }));
    fake.on('install_native_pack', () => ({ profile: null, revision: 'rev-2' }));
    render(NativePackagesPanel, { gameRoot: '/games/Sons' });
    await settle();

    expect(screen.getByText('Native pack installation is incomplete.')).toBeTruthy();
    await fireEvent.click(button('Load pending pack'));
    await settle();
    expect((screen.getByRole('textbox', { name: 'Pack name' }) as HTMLInputElement).disabled).toBe(true);
    expect((screen.getByRole('textbox', { name: 'Pack name' }) as HTMLInputElement).value).toBe('Camp pack');
    await fireEvent.click(button('Verify ZIPs…'));
    await settle();
    expect(fake.calls.find((call) => call.command === 'prepare_native_pack')!.args).toEqual({
      name: 'Camp pack',
      sources: ['/z/base.zip', '/z/extra.zip'],
      expected: JSON.stringify(document),
    });
    expect(screen.getByText('All selected ZIPs inspected and matched to this descriptor.')).toBeTruthy();

    await fireEvent.click(button('Review installation…'));
    await settle();
    expect(screen.getByRole('heading', { name: 'Resume pack: Camp pack' })).toBeTruthy();
    await fireEvent.click(button('Resume pack'));
    await settle();
    expect(fake.calls.find((call) => call.command === 'install_native_pack')!.args).toEqual({
      gameRoot: '/games/Sons',
      sources: ['/z/base.zip', '/z/extra.zip'],
      document: JSON.stringify(document),
      expectedRevision: 'rev-1',
      expectedPlanId: 'plan-7',
    });
    expect(screen.getByText('Pack files installed. Start the game or server to load the packages.')).toBeTruthy();
  });
});
