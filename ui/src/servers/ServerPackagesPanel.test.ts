import { cleanup, fireEvent, render, screen, within } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { processing, processName } from '../lib/stores';
import { FakeDisk } from '../test/fakeDisk';
import { deferred, fake, recordMessages } from '../test/fakeShell';
import { flush, otherServer, select, server } from '../test/serverAnswers';
import ServerPackagesPanel, { packagesStatus, type ProfileAnswer } from './ServerPackagesPanel.svelte';

vi.mock('../lib/shell', () => import('../test/fakeShell'));

const settle = async () => {
  for (let i = 0; i < 8; i++) await flush();
};
const steps = (statuses: string[]) => statuses.map((status) => ({ status }));

beforeEach(() => {
  fake.reset();
  processing.set(false);
  select(server);
});

afterEach(() => {
  cleanup();
  processing.set(false);
});

describe('packagesStatus', () => {
  it.each([
    ['a read in progress', true, '', null, ['Reading inventory and recovery state…']],
    ['a profile failure', false, 'Could not read the mod profile.', null, ['Profile / recovery: Could not read the mod profile.']],
    ['no profile file', false, '', { profile: null, revision: null }, ['Profile lock file: not found.', 'No pending plan recorded.']],
    [
      'a plan of 5 steps, 2 applied',
      false,
      '',
      { profile: { packages: [{}, {}, {}], pendingPlan: { steps: steps(['applied', 'downloaded', 'applied', 'planned', 'planned']) } }, revision: 'x' },
      ['Profile lock file: present. 3 recorded packages.', 'Pending plan: 2 completed steps; 3 remaining steps.'],
    ],
    [
      'one package and a plan of 2 steps, 1 applied',
      false,
      '',
      { profile: { packages: [{}], pendingPlan: { steps: steps(['applied', 'planned']) } }, revision: 'x' },
      ['Profile lock file: present. 1 recorded package.', 'Pending plan: 1 completed step; 1 remaining step.'],
    ],
  ] as [string, boolean, string, ProfileAnswer | null, string[]][])('%s', (_, busy, error, answer, lines) => {
    expect(packagesStatus(busy, error, answer)).toEqual(lines);
  });
});

describe('ServerPackagesPanel', () => {
  it('reads the profile and the installed files on opening under the overlay, and again on Refresh', async () => {
    const disk = new FakeDisk();
    disk.write('/servers/DS/Mods/Alpha/manifest.json', JSON.stringify({ id: 'Alpha', name: 'Alpha', version: '1.2' }));
    disk.write('/servers/DS/Mods/Alpha.dll', 'dll');
    disk.write('/servers/DS/Mods/_Disabled/Beta/manifest.json', JSON.stringify({ id: 'Beta', name: 'Beta' }));
    disk.write('/servers/DS/Mods/_Disabled/Beta.dll', 'dll');
    // The placed panels read the same profile under the same overlay, one after another; only the
    // tab's own read (made under its overlay text) is held back.
    const answer = deferred<ProfileAnswer>();
    const tabReads: unknown[] = [];
    fake.on('read_mod_profile', (args) => {
      if (get(processName) !== 'Reading server inventory and recovery state...') return { profile: null, revision: null };
      tabReads.push(args);
      return answer.promise;
    });
    render(ServerPackagesPanel, { installation: server });
    await settle();
    expect(tabReads).toEqual([{ gameRoot: '/servers/DS' }]);
    expect(screen.queryByText(/installed entries/)).toBeNull();
    expect(get(processing)).toBe(true);
    expect(get(processName)).toBe('Reading server inventory and recovery state...');
    expect(screen.getByText('Reading inventory and recovery state…')).toBeTruthy();

    answer.resolve({ profile: { packages: [], pendingPlan: null }, revision: 'r' });
    await settle();
    expect(get(processing)).toBe(false);
    expect(screen.getByText('Profile lock file: present. 0 recorded packages.')).toBeTruthy();
    expect(screen.getByText('2 installed entries in covered locations')).toBeTruthy();
    const rows = within(screen.getByRole('region', { name: 'Server installed inventory' }))
      .getAllByRole('row')
      .map((row) => [...row.querySelectorAll('th, td')].map((cell) => cell.textContent?.trim()));
    expect(rows.map((cells) => cells.slice(0, 3))).toEqual([
      ['Package', 'Location', 'Observed state'],
      ['Alpha 1.2', 'Mods', 'Enabled'],
      ['Beta', 'Mods', 'Disabled'],
    ]);

    disk.remove('/servers/DS/Mods', true);

    fake.on('read_mod_profile', () => {
      tabReads.push('again');
      throw 'The mod profile is not valid JSON.';
    });
    const files = screen.getByRole('heading', { name: 'Installed server files' }).closest('section')!;
    await fireEvent.click(within(files).getByRole('button', { name: 'Refresh' }));
    await settle();
    // A profile failure does not hide the inventory, which is read again.
    expect(screen.getByText('Profile / recovery: The mod profile is not valid JSON.')).toBeTruthy();
    expect(screen.getByText('0 installed entries in covered locations')).toBeTruthy();
    expect(screen.getByText('No packages found in the covered locations.')).toBeTruthy();
    expect(tabReads).toHaveLength(2);
  });

  it('waits for another operation to end before its first read, and drops an answer for a server no longer selected', async () => {
    processing.set(true);
    const answer = deferred<ProfileAnswer>();
    fake.on('read_mod_profile', () => answer.promise);
    render(ServerPackagesPanel, { installation: server });
    await flush();
    expect(fake.calls).toEqual([]);
    processing.set(false);
    await flush();
    expect(fake.commands()).toEqual(['read_mod_profile']);

    select(otherServer);
    answer.resolve({ profile: null, revision: null });
    await flush();
    expect(screen.queryByText(/Profile lock file/)).toBeNull();
    expect(get(processing)).toBe(false);
    expect(screen.getByRole('alert').textContent).toBe('This server installation is unavailable.');
  });

  it('reads the tab again and rebuilds the native packages panel after a pack rollback', async () => {
    new FakeDisk();
    const rollback = { planId: 'plan-1', rootName: 'Root Mod', phase: 'available', receipts: [{ restored: false }] };
    const profile = { schemaVersion: 2, gameRoot: '/servers/DS', requestedRoots: [], packages: [], archives: [], pendingPlan: null, rollback };
    const readers: string[] = [];
    fake.on('read_mod_profile', () => {
      readers.push(get(processName));
      return { profile, revision: 'r1' };
    });
    fake.on('rollback_mod_profile', () => ({ profile: null, revision: 'r2' }));
    recordMessages(() => true);
    render(ServerPackagesPanel, { installation: server });
    await settle();
    const before = readers.length;
    await fireEvent.click(screen.getByRole('button', { name: 'Roll back install' }));
    await settle();
    expect(fake.commands()).toContain('rollback_mod_profile');
    // Both parts of the rebuilt native panel read from scratch; the recovery panel keeps its own answer.
    expect(readers.slice(before).sort()).toEqual([
      'Reading native pack recovery status...',
      'Reading native package recovery status...',
      'Reading server inventory and recovery state...',
    ]);
  });
});
