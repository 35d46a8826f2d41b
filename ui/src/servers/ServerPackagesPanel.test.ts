import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { processing, processName } from '../lib/stores';
import { deferred, fake } from '../test/fakeShell';
import { flush, otherServer, select, server } from '../test/serverAnswers';
import ServerPackagesPanel, { packagesStatus, type ProfileAnswer } from './ServerPackagesPanel.svelte';

vi.mock('../lib/shell', () => import('../test/fakeShell'));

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
  ] as [string, boolean, string, ProfileAnswer | null, string[]][])('%s', (_, busy, error, answer, lines) => {
    expect(packagesStatus(busy, error, answer)).toEqual(lines);
  });
});

describe('ServerPackagesPanel', () => {
  it('reads the profile on opening under the overlay, and again on Refresh', async () => {
    const answer = deferred<ProfileAnswer>();
    fake.on('read_mod_profile', () => answer.promise);
    render(ServerPackagesPanel, { installation: server });
    await flush();
    expect(fake.calls).toEqual([{ command: 'read_mod_profile', args: { gameRoot: '/servers/DS' } }]);
    expect(get(processing)).toBe(true);
    expect(get(processName)).toBe('Reading server inventory and recovery state...');
    expect(screen.getByText('Reading inventory and recovery state…')).toBeTruthy();

    answer.resolve({ profile: { packages: [], pendingPlan: null }, revision: 'r' });
    await flush();
    expect(get(processing)).toBe(false);
    expect(screen.getByText('Profile lock file: present. 0 recorded packages.')).toBeTruthy();

    fake.on('read_mod_profile', () => {
      throw 'The mod profile is not valid JSON.';
    });
    await fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    await flush();
    expect(screen.getByText('Profile / recovery: The mod profile is not valid JSON.')).toBeTruthy();
    expect(fake.commands()).toEqual(['read_mod_profile', 'read_mod_profile']);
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
});
