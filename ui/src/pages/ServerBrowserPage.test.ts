import { cleanup, fireEvent, render, screen, within } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import ServerBrowserPage from './ServerBrowserPage.svelte';
import type { CommunityServer, ServerHistory } from '../lib/communityDirectory';
import type { NativeInventory } from '../lib/nativePackages';
import { installationProfiles, processing, processName, processProgress } from '../lib/stores';
import { deferred, fake } from '../test/fakeShell';

vi.mock('../lib/shell', () => import('../test/fakeShell'));

const settle = async () => {
  for (let i = 0; i < 5; i += 1) await new Promise((resolve) => setTimeout(resolve, 0));
};

let serial = 0;
function server(name: string, online: boolean, changes: Partial<CommunityServer> = {}): CommunityServer {
  serial += 1;
  return {
    id: `00000000-0000-4000-8000-${serial.toString(16).padStart(12, '0')}`,
    name,
    description: '',
    hostLabel: `${name} host`,
    region: 'EU West',
    kind: 'dedicated',
    online,
    firstSeen: null,
    lastSeen: '2024-05-02T10:00:00Z',
    playersCurrent: 3,
    playersMax: 8,
    components: [],
    requiredMods: [],
    gameBuild: null,
    settings: { difficulty: null, pvp: null, friendlyFire: null, passwordRequired: null },
    hostMedianLatencyMs: null,
    join: { kind: 'dedicated', address: '203.0.114.7', port: 8766 },
    ...changes,
  };
}

function history(id: string, samples: ServerHistory['samples'] = []): ServerHistory {
  return { schemaVersion: 1, serverId: id, samples };
}

function inventory(packages: { id: string; version: string | null; state: string }[], notices: string[] = []): NativeInventory {
  return {
    root: '/games/Sons',
    modsFolder: '/games/Sons/Kestrine/Mods',
    notices,
    legacyNotices: [],
    packages: packages.map((p) => ({ ...p, name: p.id, manifestPath: `/m/${p.id}`, packageType: 'mod' })),
  };
}

function selectPlayer(root = '/games/Sons', available = true): void {
  const target = { id: 'player-1', name: 'Sons of the Forest', executable: `${root}/SonsOfTheForest.exe`, kind: 'player' as const };
  installationProfiles.set({
    registry: { schemaVersion: 1, selectedId: target.id, targets: [target] },
    revision: 'r1',
    selected: { target, available, problem: null, root: available ? root : null },
  });
}

/** Serves the list, each server's detail and history, and an inventory. */
function directory(servers: CommunityServer[], options: { inventory?: NativeInventory } = {}) {
  const state = { servers, inventory: options.inventory ?? inventory([]) };
  fake.on('list_community_servers', () => ({ schemaVersion: 1, generatedAt: '2024-05-02T10:05:00Z', servers: state.servers }));
  fake.on('get_community_server', (args) => {
    const found = state.servers.find((s) => s.id === args.serverId);
    if (!found) throw 'This server is no longer listed in the community directory.';
    return structuredClone(found);
  });
  fake.on('get_community_server_history', (args) => history(args.serverId as string));
  fake.on('read_native_mod_inventory', () => state.inventory);
  return state;
}

const listNames = () =>
  within(screen.getByRole('region', { name: 'Servers' }))
    .queryAllByRole('button')
    .map((button) => button.querySelector('.server-name')!.textContent);
const joinButton = () => screen.getByRole('button', { name: /Join server|Opening Steam/ }) as HTMLButtonElement;

describe('ServerBrowserPage', () => {
  beforeEach(() => {
    fake.reset();
    installationProfiles.set(null);
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
    processing.set(false);
    processName.set('');
  });

  it('lists online servers first, then by name, and filters by search and online state', async () => {
    const state = directory([server('b', true), server('c', false, { region: 'Nordic' }), server('a', true)]);
    render(ServerBrowserPage);
    await settle();
    expect(listNames()).toEqual(['a', 'b', 'c']);
    expect(screen.getByText(/2 online · 3 listed/)).toBeTruthy();

    state.servers = [server('b', true), server('c', false, { region: 'Nordic' }), server('a', false)];
    await fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    await settle();
    expect(listNames()).toEqual(['b', 'a', 'c']);
    state.servers = [server('b', true), server('c', true, { region: 'Nordic' }), server('a', false)];
    await fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    await settle();
    expect(listNames()).toEqual(['b', 'c', 'a']);

    await fireEvent.input(screen.getByLabelText('Search servers'), { target: { value: '  NORDIC ' } });
    expect(listNames()).toEqual(['c']);
    await fireEvent.input(screen.getByLabelText('Search servers'), { target: { value: 'a host' } });
    expect(listNames()).toEqual(['a']);
    await fireEvent.click(screen.getByLabelText('Online only'));
    expect(listNames()).toEqual([]);
    expect(screen.getByText('No servers match these filters.')).toBeTruthy();
  });

  it('keeps the last good list when a refresh fails', async () => {
    directory([server('a', true), server('b', false)]);
    render(ServerBrowserPage);
    await settle();
    fake.on('list_community_servers', () => {
      throw 'The community directory returned HTTP 503. Try again later.';
    });
    await fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    await settle();
    expect(listNames()).toEqual(['a', 'b']);
    const alert = screen.getAllByRole('alert')[0];
    expect(alert.textContent).toContain('The community directory returned HTTP 503. Try again later.');
    expect(alert.textContent).toContain('Showing the last successful list. Open a server to check its current details.');
    expect(screen.getByText(/1 online · 2 listed · last successful snapshot/)).toBeTruthy();
  });

  it('says so when the directory never answered', async () => {
    fake.on('list_community_servers', () => {
      throw 'Could not reach the community directory. Check your connection and try again.';
    });
    render(ServerBrowserPage);
    await settle();
    expect(screen.getByText(/Directory unavailable/)).toBeTruthy();
    expect(screen.getByText('The directory is unavailable. Try Refresh.')).toBeTruthy();
    expect(screen.queryByText(/Showing the last successful list/)).toBeNull();
  });

  it('refreshes every minute only while visible, and at once when shown again', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    let visibility: DocumentVisibilityState = 'visible';
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility });
    try {
      directory([server('a', true)]);
      render(ServerBrowserPage);
      await settle();
      const lists = () => fake.commands().filter((c) => c === 'list_community_servers').length;
      expect(lists()).toBe(1);
      vi.advanceTimersByTime(60_000);
      await settle();
      expect(lists()).toBe(2);

      visibility = 'hidden';
      document.dispatchEvent(new Event('visibilitychange'));
      vi.advanceTimersByTime(120_000);
      await settle();
      expect(lists()).toBe(2);

      visibility = 'visible';
      document.dispatchEvent(new Event('visibilitychange'));
      await settle();
      expect(lists()).toBe(3);

      cleanup();
      vi.advanceTimersByTime(60_000);
      document.dispatchEvent(new Event('visibilitychange'));
      await settle();
      expect(lists()).toBe(3);
    } finally {
      // The document's own property goes; the prototype's getter answers again.
      delete (document as { visibilityState?: unknown }).visibilityState;
    }
  });

  it('opens the server a join link asks for, again for each new revision', async () => {
    const wanted = server('Ridge Camp', true, { description: 'Line one\nLine two' });
    directory([server('a', true), wanted]);
    const view = render(ServerBrowserPage, { requestedServerId: wanted.id, requestRevision: 1 });
    await settle();
    expect(screen.getByRole('heading', { name: 'Ridge Camp' })).toBeTruthy();
    expect(screen.getByText('Hosted by Ridge Camp host')).toBeTruthy();
    expect(screen.getByRole('button', { name: /Ridge Camp/, pressed: true })).toBeTruthy();
    const details = () => fake.calls.filter((c) => c.command === 'get_community_server' && c.args.serverId === wanted.id).length;
    const before = details();

    await view.rerender({ requestedServerId: wanted.id, requestRevision: 1 });
    await settle();
    expect(details()).toBe(before);
    await view.rerender({ requestedServerId: wanted.id, requestRevision: 2 });
    await settle();
    expect(details()).toBe(before + 1);
  });

  it('shows detail and history failures apart, and retries the details', async () => {
    const target = server('Ridge Camp', true);
    const state = directory([target]);
    fake.on('get_community_server_history', () => {
      throw 'The directory returned unsupported server history.';
    });
    render(ServerBrowserPage, { requestedServerId: target.id, requestRevision: 1 });
    await settle();
    expect(screen.getByRole('heading', { name: 'Ridge Camp' })).toBeTruthy();
    expect(screen.getByText('The directory returned unsupported server history.')).toBeTruthy();

    state.servers = [];
    await fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    await settle();
    // The quiet reload after the refresh failed: the detail is gone and its error shows.
    expect(screen.queryByRole('heading', { name: 'Ridge Camp' })).toBeNull();
    expect(screen.getByText('This server is no longer listed in the community directory.')).toBeTruthy();
    state.servers = [target];
    await fireEvent.click(screen.getByRole('button', { name: 'Retry details' }));
    await settle();
    expect(screen.getByRole('heading', { name: 'Ridge Camp' })).toBeTruthy();
  });

  it('lists the history newest first with unknown values', async () => {
    const target = server('Ridge Camp', true);
    directory([target]);
    fake.on('get_community_server_history', () =>
      history(target.id, [
        { at: '2024-05-01T10:00:00Z', players: 2, latencyMs: 40.25 },
        { at: '2024-05-01T11:00:00Z', players: null, latencyMs: null },
      ]),
    );
    render(ServerBrowserPage, { requestedServerId: target.id, requestRevision: 1 });
    await settle();
    const rows = screen.getAllByRole('row').slice(1);
    expect(rows[0].textContent).toContain(new Date('2024-05-01T11:00:00Z').toLocaleString());
    expect(rows[0].textContent).toContain('Unknown');
    expect(rows[1].textContent).toContain(`${(40.25).toLocaleString(undefined, { maximumFractionDigits: 1 })} ms`);
  });

  it('joins a server without required mods once a player installation is selected', async () => {
    const target = server('Ridge Camp', true);
    directory([target]);
    render(ServerBrowserPage, { requestedServerId: target.id, requestRevision: 1 });
    await settle();
    expect(joinButton().disabled).toBe(true);
    expect(screen.getByText('Select an available player installation to join.')).toBeTruthy();

    selectPlayer();
    await settle();
    expect(joinButton().disabled).toBe(false);
    expect(screen.getByText('Game address 203.0.114.7:8766')).toBeTruthy();

    const answer = deferred<string>();
    const seen: { processing: boolean; name: string }[] = [];
    fake.on('join_community_server', (args) => {
      seen.push({ processing: get(processing), name: get(processName) });
      expect(args).toEqual({ expectedServer: target, gameRoot: '/games/Sons' });
      return answer.promise;
    });
    await fireEvent.click(joinButton());
    expect(joinButton().textContent).toContain('Opening Steam…');
    expect(seen).toEqual([{ processing: true, name: 'Checking server requirements and opening Steam…' }]);
    answer.resolve("Join request sent to Steam. Continue in the game's connection prompt.");
    await settle();
    expect(screen.getByRole('status').textContent).toBe("Join request sent to Steam. Continue in the game's connection prompt.");
    expect(get(processing)).toBe(false);
    expect(get(processName)).toBe('');
    expect(get(processProgress)).toBe(0);

    fake.on('join_community_server', () => {
      throw 'The server details changed. Refresh and review them before joining.';
    });
    await fireEvent.click(joinButton());
    await settle();
    expect(screen.getByText('The server details changed. Refresh and review them before joining.')).toBeTruthy();
    expect(joinButton().disabled).toBe(false);
  });

  it('holds the join back until every required mod matches the installed files', async () => {
    const target = server('Ridge Camp', true, {
      requiredMods: [
        { id: 'Kestrine.Client', version: '0.9.1' },
        { id: 'Map.Tools', version: '2.0.0' },
      ],
    });
    const read = deferred<NativeInventory>();
    const state = directory([target]);
    fake.on('read_native_mod_inventory', () => read.promise);
    selectPlayer();
    render(ServerBrowserPage, { requestedServerId: target.id, requestRevision: 1 });
    await settle();
    // Not read yet: not joinable.
    expect(joinButton().disabled).toBe(true);
    expect(screen.getAllByText('Not checked')).toHaveLength(2);
    expect(screen.getByRole('button', { name: 'Reading…' })).toBeTruthy();

    read.resolve(
      inventory([
        { id: 'kestrine.client', version: '0.9.1', state: 'candidate' },
        { id: 'Map.Tools', version: '2.0.1', state: 'library' },
      ]),
    );
    await settle();
    expect(screen.getByText('Files match')).toBeTruthy();
    expect(screen.getByText('version mismatch')).toBeTruthy();
    expect(screen.getByText('Observed package files declare a different exact version.')).toBeTruthy();
    expect(joinButton().disabled).toBe(true);
    expect(
      screen.getByText(
        'Required mod files must match before joining. Review Installed mods to resolve missing or different versions.',
      ),
    ).toBeTruthy();

    state.inventory = inventory([
      { id: 'Kestrine.Client', version: '0.9.1', state: 'candidate' },
      { id: 'Map.Tools', version: '2.0.0', state: 'library' },
    ]);
    fake.on('read_native_mod_inventory', () => state.inventory);
    await fireEvent.click(screen.getByRole('button', { name: 'Recheck files' }));
    await settle();
    expect(screen.getAllByText('Files match')).toHaveLength(2);
    expect(joinButton().disabled).toBe(false);
    expect(screen.getByText(/Comparing files in Sons of the Forest\./)).toBeTruthy();
  });

  it('calls the required mods missing when the installation has no native mods folder yet', async () => {
    const target = server('Ridge Camp', true, { requiredMods: [{ id: 'Kestrine.Client', version: '0.9.1' }] });
    directory([target], { inventory: inventory([], ['The Kestrine/Mods folder does not exist.']) });
    selectPlayer();
    render(ServerBrowserPage, { requestedServerId: target.id, requestRevision: 1 });
    await settle();
    expect(document.querySelector('.mod-state')?.textContent).toBe('missing');
    expect(screen.getByText('No package with this ID was found in the inspected native package files.')).toBeTruthy();
    expect(screen.queryByText(/inventory notices prevent confirming/)).toBeNull();
    expect(joinButton().disabled).toBe(true);
  });

  it('drops the inventory while another operation runs and reads it again afterwards', async () => {
    const target = server('Ridge Camp', true, { requiredMods: [{ id: 'A', version: '1' }] });
    directory([target], { inventory: inventory([{ id: 'A', version: '1', state: 'candidate' }]) });
    selectPlayer();
    render(ServerBrowserPage, { requestedServerId: target.id, requestRevision: 1 });
    await settle();
    expect(screen.getByText('Files match')).toBeTruthy();
    processing.set(true);
    await settle();
    expect(screen.queryByText('Files match')).toBeNull();
    expect(joinButton().disabled).toBe(true);
    processing.set(false);
    await settle();
    expect(screen.getByText('Files match')).toBeTruthy();
    expect(fake.commands().filter((c) => c === 'read_native_mod_inventory')).toHaveLength(2);
  });

  it('names the first reason a server cannot be joined', async () => {
    const offline = server('Offline', false);
    const noTarget = server('No target', true, { join: null });
    directory([offline, noTarget]);
    selectPlayer();
    const view = render(ServerBrowserPage, { requestedServerId: offline.id, requestRevision: 1 });
    await settle();
    expect(screen.getByText('This server is offline.')).toBeTruthy();
    await view.rerender({ requestedServerId: noTarget.id, requestRevision: 2 });
    await settle();
    expect(screen.getByText('The host has not provided a join target.')).toBeTruthy();
    expect(joinButton().disabled).toBe(true);
  });
});
