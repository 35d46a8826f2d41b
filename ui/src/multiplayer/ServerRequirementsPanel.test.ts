import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { NativeInventory } from '../lib/nativePackages';
import { installationProfiles, processing } from '../lib/stores';
import { fake } from '../test/fakeShell';
import { player } from '../test/serverAnswers';
import ServerRequirementsPanel from './ServerRequirementsPanel.svelte';

vi.mock('../lib/shell', () => import('../test/fakeShell'));

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};
const button = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement;

function packages(count: number, notices: string[] = []): NativeInventory {
  return {
    root: '/games/Sons',
    modsFolder: 'Kestrine/Mods',
    notices,
    packages: Array.from({ length: count }, (_, i) => ({
      id: `Mod${i}`,
      name: `Mod ${i}`,
      version: '1.0',
      state: 'candidate',
      manifestPath: `/games/Sons/Kestrine/Mods/Mod${i}/manifest.json`,
      packageType: 'mod',
    })),
  };
}

let inventory: NativeInventory;

beforeEach(async () => {
  fake.reset();
  processing.set(false);
  installationProfiles.set({
    registry: { schemaVersion: 1, selectedId: player.target.id, targets: [player.target] },
    revision: 'p1',
    selected: player,
  });
  inventory = packages(2);
  fake.on('read_native_mod_inventory', () => inventory);
  // The native side answers the normalised document of a valid text.
  fake.on('parse_server_requirements', (args) => JSON.parse(args.text as string));
});

afterEach(() => {
  cleanup();
  processing.set(false);
});

async function openPanel(): Promise<void> {
  render(ServerRequirementsPanel, { installation: player });
  const details = document.querySelector('details')!;
  details.open = true;
  await fireEvent(details, new Event('toggle'));
}

async function paste(text: string): Promise<void> {
  await fireEvent.click(button('Paste JSON'));
  await fireEvent.input(screen.getByLabelText('Requirements JSON'), { target: { value: text } });
  await fireEvent.click(button('Read pasted list'));
  await flush();
}

const list = (...ids: string[]) =>
  JSON.stringify({ format: 'kestrine.server-requirements', schemaVersion: 1, name: 'Ridge', packages: ids.map((id) => ({ loader: 'kestrine', id, version: '1.0' })) });

describe('ServerRequirementsPanel', () => {
  it('compares a pasted list with the inventory, and falls back to not compared when another operation starts', async () => {
    inventory = packages(1, ['One manifest could not be read.']);
    await openPanel();
    await fireEvent.click(button('Read installation'));
    await flush();
    await paste(list('Mod0', 'Gone'));
    expect(screen.getByText('Loaded 2 requirements. Comparison uses the last inventory read.')).toBeTruthy();
    expect(screen.getByText('1 of 2 requirements match the observed files. Versions must match exactly.')).toBeTruthy();
    expect(screen.getByText('Files match')).toBeTruthy();
    // With inventory notices a missing id is not established rather than missing.
    expect(screen.getByText('Not established')).toBeTruthy();

    processing.set(true);
    await flush();
    expect(screen.getAllByText('Not compared')).toHaveLength(2);
    expect(screen.getByText('Read the selected installation to compare these requirements.')).toBeTruthy();
  });

  it('refuses a file over 64 KiB without asking the native side', async () => {
    await openPanel();
    const input = document.querySelector('input[type="file"]') as HTMLInputElement;
    const file = new File(['x'.repeat(65_537)], 'big.json', { type: 'application/json' });
    Object.defineProperty(input, 'files', { value: [file], configurable: true });
    await fireEvent.change(input);
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('Requirements files must be 64 KiB or smaller.');
    expect(fake.commands()).not.toContain('parse_server_requirements');
  });

  it('builds a list from up to 128 ticked packages, checked by the native side', async () => {
    inventory = packages(129);
    await openPanel();
    await fireEvent.click(button('Read installation'));
    await flush();
    const boxes = screen.getAllByRole('checkbox') as HTMLInputElement[];
    for (const box of boxes) await fireEvent.click(box);
    expect(button('Use 129 selected packages').disabled).toBe(true);
    await fireEvent.click(boxes[0]);
    await fireEvent.click(button('Use 128 selected packages'));
    await flush();
    const sent = JSON.parse(fake.calls.at(-1)!.args.text as string);
    expect(sent.packages).toHaveLength(128);
    expect(sent.packages[0]).toEqual({ loader: 'kestrine', id: 'Mod1', version: '1.0' });
    expect(screen.getByText('List created from your selection. Save the JSON to share it.')).toBeTruthy();
    expect(screen.getByText('128 exact versions')).toBeTruthy();
  });
});
