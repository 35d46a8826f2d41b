import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ModCatalog, RECOVERY_BUSY } from '../lib/modCatalog';
import type { ModProfile, ModProfileRead } from '../lib/installPlans';
import { gameExePath, installationProfiles, isPathValid, processing, type SelectedInstallation } from '../lib/stores';
import { fake, recordMessages, type ShownMessage } from '../test/fakeShell';
import { otherServer, plannedPackage, player, server } from '../test/serverAnswers';
import PackRecoveryPanel from './PackRecoveryPanel.svelte';

vi.mock('../lib/shell', () => import('../test/fakeShell'));

const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};
const buttonNames = () => screen.queryAllByRole('button').map((button) => button.textContent?.trim());

function profile(rollback: ModProfile['rollback'], pendingProvider: string | null = null): ModProfile {
  return {
    schemaVersion: 2,
    gameRoot: '/x',
    requestedRoots: ['root.mod'],
    packages: [],
    archives: [],
    rollback,
    pendingPlan:
      pendingProvider === null
        ? null
        : {
            id: 'plan-1',
            requestedRoots: ['root.mod', 'other.mod'],
            steps: [{ package: plannedPackage('a', 'A', pendingProvider), action: 'install', before: null, status: 'applied' }],
          },
  };
}

const point = (phase: string, restored: boolean[]) => ({ planId: 'plan-1', rootName: 'Root Mod', phase, receipts: restored.map((r) => ({ restored: r })) });

let current: ModProfileRead;
let shown: ShownMessage[];

function select(installation: SelectedInstallation): void {
  installationProfiles.set({
    registry: { schemaVersion: 1, selectedId: installation.target.id, targets: [installation.target] },
    revision: 'p1',
    selected: installation,
  });
  const playerExe = installation.target.kind === 'player' ? installation.target.executable : '';
  gameExePath.set(playerExe);
  isPathValid.set(playerExe !== '');
}

beforeEach(() => {
  fake.reset();
  processing.set(false);
  ModCatalog.installPlanActive = false;
  select(server);
  shown = recordMessages();
  current = { profile: null, revision: null };
  fake.on('read_mod_profile', () => current);
});

afterEach(() => {
  cleanup();
  processing.set(false);
});

describe('PackRecoveryPanel', () => {
  it.each([
    { what: 'no profile', read: null, status: 'No recovery point', text: 'No pack recovery point is available.', buttons: [] },
    {
      what: 'an interrupted cleanup',
      read: profile(point('discarding', [false])),
      status: 'Cleanup interrupted',
      text: '1 package receipt retained for recovery.',
      buttons: ['Finish cleanup'],
    },
    {
      what: 'an incomplete native ZIP install',
      read: profile(point('available', [false, false]), 'kestrine-native-local'),
      status: 'Install incomplete',
      text: 'Resume it from Native packages using the same ZIP, or roll back',
      buttons: ['Roll back install'],
    },
    {
      what: 'an incomplete catalog install',
      read: profile(point('available', [false]), 'sotf-mods'),
      status: 'Install incomplete',
      text: 'Resume it through the catalog, or roll back',
      buttons: ['Roll back install'],
    },
    {
      what: 'an interrupted rollback',
      read: profile(point('restoring', [true, false, false])),
      status: 'Rollback interrupted',
      text: '1 of 3 package changes restored.',
      buttons: ['Resume rollback'],
    },
    {
      what: 'a completed install',
      read: profile(point('available', [false, false])),
      status: 'Recovery available',
      text: '2 package receipts retained for recovery.',
      buttons: ['Roll back install', 'Keep changes / discard recovery'],
    },
    {
      what: 'an older plan without recovery data',
      read: profile(null, 'sotf-mods'),
      status: 'Older install incomplete',
      text: 'Pending install: root.mod, other.mod',
      buttons: [],
    },
  ])('offers what fits $what', async ({ read, status, text, buttons }) => {
    current = { profile: read, revision: 'r1' };
    const { container } = render(PackRecoveryPanel, { installation: server });
    await flush();
    expect(container.querySelector('.collapsible-status')!.textContent).toBe(status);
    expect(container.textContent).toContain(text);
    expect(buttonNames()).toEqual(['Refresh', ...buttons]);
    // The section opens by itself only when there is something to act on.
    expect((container.querySelector('details') as HTMLDetailsElement).open).toBe(read !== null);
  });

  it('finishes an interrupted cleanup without asking, and reports the change', async () => {
    current = { profile: profile(point('discarding', [false])), revision: 'r1' };
    fake.on('discard_mod_profile_rollback', () => ({ profile: profile(null), revision: 'r2' }));
    const changed = vi.fn();
    render(PackRecoveryPanel, { installation: server, onchanged: changed });
    await flush();
    await fireEvent.click(screen.getByRole('button', { name: 'Finish cleanup' }));
    await flush();
    expect(shown).toEqual([]);
    expect(fake.calls.find((call) => call.command === 'discard_mod_profile_rollback')!.args).toEqual({
      gameRoot: '/servers/DS',
      expectedRevision: 'r1',
      planId: 'plan-1',
    });
    expect(screen.getByRole('status').textContent).toBe('Recovery data removed.');
    expect(changed).toHaveBeenCalledTimes(1);
  });

  it('asks before a rollback; a failed one shows its text, reads again, and still reports the change', async () => {
    current = { profile: profile(point('available', [false])), revision: 'r1' };
    fake.on('rollback_mod_profile', () => {
      current = { profile: profile(point('restoring', [false])), revision: 'r2' };
      throw 'Config.cfg changed since installation. Rollback stopped.';
    });
    const changed = vi.fn();
    const { container } = render(PackRecoveryPanel, { installation: server, onchanged: changed });
    await flush();

    let agree = false;
    shown = recordMessages(() => agree);
    await fireEvent.click(screen.getByRole('button', { name: 'Roll back install' }));
    await flush();
    expect(shown.map((box) => box.title)).toEqual(['Roll back pack install']);
    expect(shown[0].message).toMatch(/^Roll back the latest install for Root Mod\?/);
    expect(fake.commands()).not.toContain('rollback_mod_profile');
    expect(changed).not.toHaveBeenCalled();

    agree = true;
    await fireEvent.click(screen.getByRole('button', { name: 'Roll back install' }));
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('Config.cfg changed since installation. Rollback stopped.');
    expect(container.querySelector('.collapsible-status')!.textContent).toBe('Needs attention');
    expect(buttonNames()).toEqual(['Refresh', 'Resume rollback']);
    expect(changed).toHaveBeenCalledTimes(1);
    expect(get(processing)).toBe(false);
  });

  it('neither reads nor acts while another installation is selected, and reads again on a new refresh token', async () => {
    select(otherServer);
    const { rerender, container } = render(PackRecoveryPanel, { installation: server });
    await flush();
    expect(fake.commands()).not.toContain('read_mod_profile');
    expect(container.querySelector('.collapsible-status')!.textContent).toBe('Waiting…');

    select(server);
    await flush();
    expect(fake.commands().filter((name) => name === 'read_mod_profile')).toHaveLength(1);

    current = { profile: profile(point('available', [false])), revision: 'r1' };
    await rerender({ installation: server, refreshToken: 1 });
    await flush();
    expect(fake.commands().filter((name) => name === 'read_mod_profile')).toHaveLength(2);
    expect(container.querySelector('.collapsible-status')!.textContent).toBe('Recovery available');
  });

  it('goes through the catalog’s guard for a player installation and refuses while a catalog install runs', async () => {
    select(player);
    current = { profile: profile(point('available', [false])), revision: 'r1' };
    fake.on('rollback_mod_profile', () => ({ profile: profile(null), revision: 'r2' }));
    render(PackRecoveryPanel, { installation: player });
    await flush();
    expect(fake.calls.find((call) => call.command === 'read_mod_profile')!.args).toEqual({ gameRoot: '/games/Sons' });

    ModCatalog.installPlanActive = true;
    await fireEvent.click(screen.getByRole('button', { name: 'Roll back install' }));
    await flush();
    expect(screen.getByRole('alert').textContent).toBe(`Error: ${RECOVERY_BUSY}`);
    expect(fake.commands()).not.toContain('rollback_mod_profile');

    ModCatalog.installPlanActive = false;
    const generation = ModCatalog.installedScanGeneration;
    await fireEvent.click(screen.getByRole('button', { name: 'Roll back install' }));
    await flush();
    expect(screen.getByRole('status').textContent).toBe('Package rollback completed. Previous profile records restored.');
    expect(ModCatalog.installedScanGeneration).toBeGreaterThan(generation);
  });
});
