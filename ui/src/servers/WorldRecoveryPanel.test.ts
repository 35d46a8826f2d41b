import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { processing } from '../lib/stores';
import type { ServerWorldState, WorldBackupEntry } from '../lib/worlds';
import { fake } from '../test/fakeShell';
import { flush, launchState, select, server } from '../test/serverAnswers';
import WorldRecoveryPanel from './WorldRecoveryPanel.svelte';

vi.mock('../lib/shell', () => import('../test/fakeShell'));

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const SAVE = '/srv/data/Saves/World';
/** A line of the panel, whole, though paths inside it sit in their own element. */
const shows = (text: string) => screen.queryAllByText((_, element) => element?.tagName === 'P' && element.textContent === text).length > 0;

const backup = (id: string, label: string): WorldBackupEntry => ({
  id,
  revision: `rev-${id}`,
  createdUtc: `2026-12-0${id.length}T10:00:00Z`,
  label,
  files: 2,
  bytes: 1400,
});

function world(overrides: Partial<ServerWorldState> = {}): ServerWorldState {
  return {
    installationId: server.target.id,
    dataDirectory: '/srv/data',
    saveDirectory: SAVE,
    saveSlot: 1,
    worldRevision: 'w1',
    files: 2,
    bytes: 14,
    problem: null,
    backups: [backup('b1', 'Manual backup'), backup('b22', '')],
    pending: null,
    saveFolderState: 'complete',
    notice: null,
    ...overrides,
  };
}

let launch = launchState();

beforeEach(() => {
  fake.reset();
  processing.set(false);
  select(server);
  launch = launchState();
  fake.on('read_server_launch', () => launch);
  fake.on('plugin:dialog|open', () => SAVE);
  fake.on('read_server_world', (args) => world({ saveDirectory: (args.saveDirectory as string) || SAVE }));
});

afterEach(() => {
  cleanup();
  processing.set(false);
});

/** Reads status, chooses the save folder and reads again: a world is shown. */
async function showWorld(): Promise<void> {
  render(WorldRecoveryPanel, { installation: server });
  await fireEvent.click(button('Read / refresh world status'));
  await flush();
  await fireEvent.click(button('Choose native save folder'));
  await flush();
  await fireEvent.click(button('Read / refresh world status'));
  await flush();
}

async function openRestore(id = 'b1'): Promise<HTMLInputElement> {
  await fireEvent.change(screen.getByLabelText('Backup to review'), { target: { value: id } });
  await fireEvent.click(button('Review restore'));
  return screen.getByLabelText(/Type exactly/) as HTMLInputElement;
}

describe('WorldRecoveryPanel', () => {
  it('reads the launch state first and the world only for a chosen folder, sending the revisions read', async () => {
    render(WorldRecoveryPanel, { installation: server });
    await flush();
    expect(fake.commands()).toEqual([]);
    await fireEvent.click(button('Read / refresh world status'));
    await flush();
    expect(fake.commands()).toEqual(['read_server_launch']);
    expect(screen.getByText('Configured save slot (context only): 1')).toBeTruthy();

    await fireEvent.click(button('Choose native save folder'));
    await flush();
    expect(fake.calls.at(-1)?.args).toMatchObject({ directory: true, defaultPath: '/srv/data' });
    expect(screen.getByText('Read status to validate this save folder and list its backups.')).toBeTruthy();
    await fireEvent.click(button('Read / refresh world status'));
    await flush();
    expect(fake.calls.at(-1)).toEqual({
      command: 'read_server_world',
      args: {
        executable: server.target.executable,
        installationId: server.target.id,
        expectedRevision: 'r1',
        expectedConfigRevision: 'c1',
        saveDirectory: SAVE,
      },
    });
    const observed = screen.getByRole('region', { name: 'Observed world and backups' });
    expect(observed.textContent).toContain('Save fingerprint: w1');
    // A backup without a label is listed by its id.
    const options = [...(screen.getByLabelText('Backup to review') as HTMLSelectElement).options].map((option) => option.text);
    // In the user's locale; the exact time stays in the backup's details.
    const local = (utc: string) => new Date(utc).toLocaleString();
    expect(options).toEqual(['Choose a backup', `${local('2026-12-02T10:00:00Z')} · Manual backup`, `${local('2026-12-03T10:00:00Z')} · b22`]);
    expect(get(processing)).toBe(false);
  });

  it('enables a restore only for the exact word, and closes it when the backup selection changes', async () => {
    const undo = { ...backup('b333', 'Before restore'), createdUtc: '2026-12-09T08:00:00Z' };
    fake.on('restore_server_world_backup', () => world({ worldRevision: 'w0', backups: [...world().backups, undo] }));
    await showWorld();
    const field = await openRestore();
    expect(field.maxLength).toBe(7);
    expect(screen.getByRole('region', { name: 'Confirm world recovery' }).textContent).toContain(
      `Selected backup: ${new Date('2026-12-02T10:00:00Z').toLocaleString()} · Manual backup`,
    );
    for (const [text, enabled] of [
      ['restore', false],
      ['RESTOR', false],
      ['RESTORE', true],
    ] as const) {
      await fireEvent.input(field, { target: { value: text } });
      expect(button('Confirm restore').disabled).toBe(!enabled);
    }

    await fireEvent.change(screen.getByLabelText('Backup to review'), { target: { value: 'b22' } });
    expect(screen.queryByRole('region', { name: 'Confirm world recovery' })).toBeNull();

    await fireEvent.input(await openRestore('b22'), { target: { value: 'RESTORE' } });
    await fireEvent.click(button('Confirm restore'));
    await flush();
    expect(fake.calls.at(-1)).toMatchObject({
      command: 'restore_server_world_backup',
      args: { saveDirectory: SAVE, expectedWorldRevision: 'w1', backupId: 'b22', expectedBackupRevision: 'rev-b22' },
    });
    // What happened, and where the way back is.
    expect(
      screen.getByText(
        `World restored from the backup of ${new Date('2026-12-03T10:00:00Z').toLocaleString()}. The world it replaced is kept as the backup "Before restore" of ${new Date('2026-12-09T08:00:00Z').toLocaleString()}; choose it under Backup to review to go back.`,
      ),
    ).toBeTruthy();
    expect(shows('Save fingerprint: w0')).toBe(true);
  });

  it('finds a pending restore without a save folder and offers only finish or undo', async () => {
    const pending = { revision: 'p9', detail: 'A folder restore was interrupted.' };
    fake.on('read_server_world', (args) => world({ saveDirectory: args.saveDirectory ? (args.saveDirectory as string) : SAVE, pending }));
    fake.on('recover_server_world_restore', () => world());
    render(WorldRecoveryPanel, { installation: server });
    await fireEvent.click(button('Read / refresh world status'));
    await flush();
    await fireEvent.click(button('Read pending recovery'));
    await flush();
    expect(fake.calls.at(-1)?.args.saveDirectory).toBe('');
    expect(shows(`Chosen save folder: ${SAVE}`)).toBe(true);
    expect(screen.getByText('Pending restore: A folder restore was interrupted.')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Create complete backup' })).toBeNull();
    await fireEvent.change(screen.getByLabelText('Backup to review'), { target: { value: 'b1' } });
    expect(button('Review restore').disabled).toBe(true);

    await fireEvent.click(button('Review undo'));
    await fireEvent.input(screen.getByLabelText(/Type exactly/), { target: { value: 'UNDO' } });
    await fireEvent.click(button('Confirm undo'));
    await flush();
    expect(fake.calls.at(-1)).toMatchObject({
      command: 'recover_server_world_restore',
      args: { saveDirectory: SAVE, expectedPendingRevision: 'p9', direction: 'undo' },
    });
    expect(screen.getByText('Pending restore: None observed.')).toBeTruthy();
  });

  it('forgets the chosen folder when the data folder changed, and keeps only it after a failed action', async () => {
    fake.on('create_server_world_backup', () => {
      throw 'The native save folder changed. Read its current state before creating a backup.';
    });
    await showWorld();
    await fireEvent.click(button('Create complete backup'));
    await flush();
    expect(screen.getByRole('alert').textContent).toBe(
      'The operation could not be confirmed: The native save folder changed. Read its current state before creating a backup.. Files may already have changed. Read status before taking another action.',
    );
    expect(screen.queryByRole('region', { name: 'Observed world and backups' })).toBeNull();
    expect(screen.getByText('Read status to load the configured data folder and server configuration.')).toBeTruthy();
    expect(shows(`Chosen save folder: ${SAVE}`)).toBe(true);

    launch = launchState({ dataDirectory: '/srv/other' });
    await fireEvent.click(button('Read / refresh world status'));
    await flush();
    expect(screen.queryByText(/Chosen save folder/)).toBeNull();
    expect(fake.commands().at(-1)).toBe('read_server_launch');
  });

  it('drops the world and an open confirmation when another operation takes processing', async () => {
    fake.on('create_server_world_backup', () => new Promise(() => {}));
    await showWorld();
    await openRestore();
    processing.set(true);
    await flush();
    expect(screen.queryByRole('region', { name: 'Confirm world recovery' })).toBeNull();
    expect(screen.queryByRole('region', { name: 'Observed world and backups' })).toBeNull();
    expect(screen.getByText('Read status again after the current Manager operation finishes.')).toBeTruthy();
    expect(button('Read / refresh world status').disabled).toBe(true);
    // The chosen folder outlives it: the next read goes straight to the world.
    processing.set(false);
    await flush();
    await fireEvent.click(button('Read / refresh world status'));
    await flush();
    expect(fake.commands().slice(-2)).toEqual(['read_server_launch', 'read_server_world']);
  });

  it('restores a backup where the save folder is missing, sending an empty world revision', async () => {
    const missing = 'The selected native save folder is missing. Existing backups were preserved.';
    fake.on('read_server_world', () => world({ saveFolderState: 'missing', worldRevision: null, files: 0, bytes: 0, problem: missing }));
    fake.on('restore_server_world_backup', () => world({ worldRevision: 'w0' }));
    await showWorld();
    expect(button('Create complete backup').disabled).toBe(true);
    await fireEvent.input(await openRestore(), { target: { value: 'RESTORE' } });
    expect(shows('This creates the missing save folder from the backup.')).toBe(true);
    await fireEvent.click(button('Confirm restore'));
    await flush();
    expect(fake.calls.at(-1)).toMatchObject({
      command: 'restore_server_world_backup',
      args: { saveDirectory: SAVE, expectedWorldRevision: '', backupId: 'b1', expectedBackupRevision: 'rev-b1' },
    });
    expect(shows('Save fingerprint: w0')).toBe(true);
  });

  it('restores a backup over a folder without SaveData, and says where its files were kept', async () => {
    const incomplete = 'Select the complete native save folder containing SaveData.zip or SaveData.json at its root.';
    const kept =
      'The save folder held no SaveData file, so no undo backup could be made of it. Its files were kept in /srv/data/.kestrine-world-backups/transactions/restore-x/displaced.';
    fake.on('read_server_world', () => world({ saveFolderState: 'incomplete', worldRevision: 'w7', files: 1, problem: incomplete }));
    fake.on('restore_server_world_backup', () => world({ worldRevision: 'w0', notice: kept }));
    await showWorld();
    expect(button('Create complete backup').disabled).toBe(true);
    await fireEvent.input(await openRestore(), { target: { value: 'RESTORE' } });
    expect(shows('This replaces the selected save folder, which has no SaveData file. Its files are kept in the restore workspace; no undo backup can be made of them.')).toBe(true);
    await fireEvent.click(button('Confirm restore'));
    await flush();
    expect(fake.calls.at(-1)).toMatchObject({ command: 'restore_server_world_backup', args: { expectedWorldRevision: 'w7' } });
    expect(screen.getByText(`World restored from the backup of ${new Date('2026-12-02T10:00:00Z').toLocaleString()}. ${kept}`)).toBeTruthy();
  });

  it('offers no restore over a save folder that cannot be read', async () => {
    fake.on('read_server_world', () => world({ saveFolderState: 'unreadable', worldRevision: null, problem: 'Save filenames must be valid Unicode.' }));
    await showWorld();
    await fireEvent.change(screen.getByLabelText('Backup to review'), { target: { value: 'b1' } });
    expect(button('Review restore').disabled).toBe(true);
  });

  it('offers no backup of a world with a problem, and no save access while the server runs', async () => {
    fake.on('read_server_world', () => world({ problem: 'Choose the existing native save folder containing SaveData.zip or SaveData.json.', worldRevision: null }));
    await showWorld();
    expect(button('Create complete backup').disabled).toBe(true);
    expect(shows('Save fingerprint: Unavailable')).toBe(true);

    launch = launchState({ processState: 'running' });
    await fireEvent.click(button('Read / refresh world status'));
    await flush();
    expect(fake.commands().at(-1)).toBe('read_server_launch');
    expect(button('Choose native save folder').disabled).toBe(true);
    expect(button('Read pending recovery').disabled).toBe(true);
  });
});
