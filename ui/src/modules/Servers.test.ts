import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installationProfiles, processing, profilesReady, type SelectedInstallation } from '../lib/stores';
import { fake } from '../test/fakeShell';
import { launchState, server } from '../test/serverAnswers';
import Servers from './Servers.svelte';

vi.mock('../lib/shell', () => import('../test/fakeShell'));

function select(selected: SelectedInstallation | null, targets = selected ? [selected.target] : []): void {
  installationProfiles.set({ registry: { schemaVersion: 1, selectedId: selected?.target.id ?? null, targets }, revision: 'p1', selected });
}

const tab = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

beforeEach(() => {
  fake.reset();
  processing.set(false);
  profilesReady.set(true);
  fake.on('read_server_launch', () => launchState());
  fake.on('read_server_game_settings', () => ({ configRevision: 'c1', gameSettings: [], customSettings: [], ignoredKeys: [] }));
  fake.on('read_server_console', () => ({ file: null, offset: 0, reset: true, lines: [], problem: null }));
});

afterEach(() => {
  cleanup();
  processing.set(false);
});

describe('Servers page', () => {
  it.each([
    ['no server saved', null, [], 'Add your dedicated server'],
    ['a server saved but a player installation selected', null, [server.target], 'Choose a dedicated server'],
    ['an unavailable server', { ...server, available: false, root: null, problem: 'The selected executable does not exist.' }, [server.target], 'Server installation unavailable'],
  ] as const)('shows an empty state for %s', (_, selected, targets, heading) => {
    select(selected as SelectedInstallation | null, [...targets]);
    render(Servers);
    expect(screen.getByRole('heading', { name: heading })).toBeTruthy();
    expect(screen.queryByRole('navigation', { name: 'Server workspace' })).toBeNull();
  });

  it('switches workspace tabs, not while an operation runs, and starts over at Server for another state', async () => {
    select(server);
    render(Servers);
    expect(tab('Server').getAttribute('aria-current')).toBe('page');
    await fireEvent.click(tab('Game settings'));
    expect(tab('Game settings').getAttribute('aria-current')).toBe('page');
    expect(screen.getByRole('heading', { name: 'Game settings' })).toBeTruthy();

    processing.set(true);
    await Promise.resolve();
    expect(tab('Console').disabled).toBe(true);
    processing.set(false);

    select({ ...server, root: '/servers/DS-moved' });
    await Promise.resolve();
    expect(tab('Server').getAttribute('aria-current')).toBe('page');
    expect(screen.getByText('Not checked')).toBeTruthy();
  });
});
