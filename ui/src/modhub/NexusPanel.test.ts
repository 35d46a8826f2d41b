import { cleanup, fireEvent, render, screen, within } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeDisk } from '../test/fakeDisk';
import { deferred, fake, recordMessages, type ShownMessage } from '../test/fakeShell';
import { resetNexusCaches } from '../lib/nexusSite';
import { gameExePath, isPathValid } from '../lib/stores';
import NexusPanel from './NexusPanel.svelte';

vi.mock('../lib/shell', () => import('../test/fakeShell'));

const G = '/games/Sons';
const SNAPSHOT_KEY = 'corvane-nexus-sotf-catalog-v1';
const ME = { user_id: 7, name: 'ann', is_premium: false, is_supporter: false, membership_tier: null };
const connected = { is_connected: true, user: ME, rate_limit: { hourly_limit: '100', hourly_remaining: '8' }, error: null };

const settle = async () => {
  for (let i = 0; i < 10; i++) await new Promise((resolve) => setTimeout(resolve, 0));
};
const raw = (mod_id: number, name: string, fields: Record<string, unknown> = {}) => ({ mod_id, name, version: '1.0', ...fields });
const cardOf = (name: string) => screen.getByRole('button', { name }).closest('article') as HTMLElement;
const callsOf = (command: string) => fake.calls.filter((call) => call.command === command);

let session: Record<string, unknown>;
let allMods: ReturnType<typeof raw>[];
let messages: ShownMessage[];
let disk: FakeDisk;

/** The mod site as the native commands answer it, over a game folder with one RedLoader mod. */
beforeEach(() => {
  vi.stubGlobal('ResizeObserver', class {
    observe() {}
    disconnect() {}
  });
  fake.reset();
  resetNexusCaches();
  localStorage.clear();
  disk = new FakeDisk();
  disk.write(`${G}/SonsOfTheForest.exe`, 'MZ');
  disk.write(`${G}/Mods/AxePack/manifest.json`, JSON.stringify({ id: 'AxePack', name: 'Axe Pack', version: '1.0', author: 'Bo' }));
  disk.write(`${G}/Mods/AxePack.dll`, 'dll');
  gameExePath.set(`${G}/SonsOfTheForest.exe`);
  isPathValid.set(true);
  session = connected;
  allMods = [raw(11, 'Axe Pack', { version: '1.1', endorsement_count: 4 }), raw(12, 'Cave Lights', { endorsement_count: 2 })];
  messages = recordMessages();
  fake.on('nexus_get_session', () => session);
  fake.on('nexus_fetch_sotf_game_info', () => ({ game: { categories: [] } }));
  fake.on('nexus_fetch_sotf_mods_graphql', () => ({ mods: { nodes: allMods }, total_count: allMods.length }));
  fake.on('nexus_fetch_sotf_mods', ({ view }) => ({ mods: [raw(30, `Only ${view}`)] }));
  fake.on('nexus_fetch_user_endorsements', () => ({ endorsements: [] }));
  fake.on('nexus_fetch_user_tracked_mods', () => ({ tracked_mods: [{ mod_id: 12, domain_name: 'sonsoftheforest' }, { mod_id: 99, domain_name: 'skyrim' }] }));
  fake.on('nexus_endorse_sotf_mod', () => ({ rate_limit: { hourly_limit: '100', hourly_remaining: '7' } }));
  fake.on('nexus_track_sotf_mod', () => ({}));
  fake.on('nexus_untrack_sotf_mod', () => ({}));
  fake.on('nexus_fetch_mod_files', () => ({ files: [{ file_id: 501, name: 'Axe Pack main', category_name: 'MAIN', is_primary: true }] }));
  fake.on('open_nxm_link', () => null);
  fake.on('nexus_sign_out', () => null);
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

async function shown() {
  render(NexusPanel, { isActive: true });
  await settle();
}

describe('NexusPanel catalog', () => {
  it('loads the whole catalog for the signed-in account, relates it to the inventory and keeps a snapshot', async () => {
    await shown();
    expect(screen.getByText('Connected as ann · Member')).toBeTruthy();
    const axe = cardOf('Axe Pack');
    // The local 1.0 against the site's 1.1.
    expect(within(axe).getByText('Update available').getAttribute('title')).toBe('Nexus version 1.1 is newer than local 1.0.');
    expect(within(axe).getByText('RedLoader in Mods')).toBeTruthy();
    expect(within(cardOf('Cave Lights')).getByTitle('Tracked on Nexus but not installed in this game folder.').textContent).toBe('Tracked');
    // Attention sort: the update first, then the tracked mod that is not installed.
    expect([...document.querySelectorAll('article')].map((card) => card.dataset.modId)).toEqual(['11', '12']);
    const stored = JSON.parse(localStorage.getItem(SNAPSHOT_KEY)!);
    expect(stored).toMatchObject({ schema: 2, ownerId: 7, mods: [{ mod_id: 11 }, { mod_id: 12 }] });
    expect(screen.getByText(/2 shown from 2 known\. 2 need attention\. 1 tracked\./)).toBeTruthy();
  });

  it("shows the account's own snapshot at once and never one of another account", async () => {
    const feed = deferred<unknown>();
    fake.on('nexus_fetch_sotf_mods_graphql', () => feed.promise);
    localStorage.setItem(SNAPSHOT_KEY, JSON.stringify({ schema: 2, ownerId: 8, updatedAt: Date.now() - 1000, mods: [raw(40, 'Other Account Mod')] }));
    await shown();
    expect(screen.queryByText('Other Account Mod')).toBeNull();
    expect(localStorage.getItem(SNAPSHOT_KEY)).toBeNull();
    expect(screen.getByText('Loading Nexus catalog...')).toBeTruthy();
    cleanup();
    feed.resolve({ mods: { nodes: [] } });
    await settle();

    resetNexusCaches();
    const again = deferred<unknown>();
    fake.on('nexus_fetch_sotf_mods_graphql', () => again.promise);
    localStorage.setItem(SNAPSHOT_KEY, JSON.stringify({ schema: 2, ownerId: 7, updatedAt: Date.now() - 1000, mods: [raw(41, 'Remembered Mod')] }));
    await shown();
    expect(screen.getByRole('button', { name: 'Remembered Mod' })).toBeTruthy();
    expect(screen.getByText('Syncing Nexus catalog... Showing previously available results.')).toBeTruthy();
    again.reject('Mods request failed: 503');
    await settle();
    // The failed refresh keeps the snapshot as a marked fallback.
    expect(screen.getByText('Nexus refresh failed')).toBeTruthy();
    expect(screen.getByText(/Using local catalog fallback\./)).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Remembered Mod' })).toBeTruthy();
  });

  it('drops the answer of a feed the user already left', async () => {
    const all = deferred<unknown>();
    fake.on('nexus_fetch_sotf_mods_graphql', () => all.promise);
    await shown();
    await fireEvent.click(screen.getByRole('button', { name: 'Trending' }));
    await settle();
    expect(screen.getByRole('button', { name: 'Only trending' })).toBeTruthy();
    all.resolve({ mods: { nodes: [raw(50, 'Late All Mod')] } });
    await settle();
    expect(screen.queryByText('Late All Mod')).toBeNull();
    expect(screen.getByRole('button', { name: 'Only trending' })).toBeTruthy();
  });

  it('sends one forced load per minute and counts the wait down on the button', async () => {
    await shown();
    const loads = () => callsOf('nexus_fetch_sotf_mods_graphql').length;
    const before = loads();
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] });
    await fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    await vi.waitFor(() => expect(loads()).toBe(before + 1));
    const button = screen.getByTitle('Manual Nexus refresh available in 60s') as HTMLButtonElement;
    expect(button.textContent).toBe('Refresh 60s');
    expect(button.disabled).toBe(true);
    vi.advanceTimersByTime(15_000);
    await settle();
    expect(screen.getByRole('button', { name: 'Refresh 45s' })).toBeTruthy();
    vi.advanceTimersByTime(46_000);
    await settle();
    expect((screen.getByRole('button', { name: 'Refresh' }) as HTMLButtonElement).disabled).toBe(false);
    expect(loads()).toBe(before + 1);
  });
});

describe('NexusPanel account actions', () => {
  it('endorses an installed mod once with the local version and raises the shown count by one', async () => {
    await shown();
    const axe = cardOf('Axe Pack');
    expect(within(axe).getByText('4')).toBeTruthy();
    await fireEvent.click(within(axe).getByRole('button', { name: 'Endorse' }));
    await settle();
    expect(messages.at(-1)).toMatchObject({ title: 'Nexus account action', okLabel: 'Endorse', cancelLabel: 'Cancel' });
    expect(callsOf('nexus_endorse_sotf_mod').map((call) => call.args)).toEqual([{ modId: 11, version: '1.0' }]);
    expect(within(axe).getByText('5')).toBeTruthy();
    expect((within(axe).getByRole('button', { name: 'Endorsed' }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText('Endorsed Axe Pack.')).toBeTruthy();
    expect(screen.getByText('Hourly 7 / 100')).toBeTruthy();
  });

  it('only explains an endorsement of a mod that is not installed', async () => {
    await shown();
    await fireEvent.click(within(cardOf('Cave Lights')).getByRole('button', { name: 'Endorse' }));
    await settle();
    expect(messages.map((shownMessage) => shownMessage.title)).toEqual(['Nexus endorsement']);
    expect(callsOf('nexus_endorse_sotf_mod')).toEqual([]);
  });

  it('tracks and stops tracking after asking, keeping the list in place', async () => {
    await shown();
    const axe = cardOf('Axe Pack');
    await fireEvent.click(within(axe).getByRole('button', { name: 'Track' }));
    await settle();
    expect(messages.at(-1)?.message).toBe('Track Axe Pack?\n\nThis updates your Nexus tracked mod list for Sons Of The Forest.');
    expect(within(axe).getByRole('button', { name: 'Tracked' })).toBeTruthy();
    await fireEvent.click(within(cardOf('Cave Lights')).getByRole('button', { name: 'Tracked' }));
    await settle();
    expect(messages.at(-1)).toMatchObject({ okLabel: 'Untrack' });
    expect(callsOf('nexus_track_sotf_mod').map((call) => call.args)).toEqual([{ modId: 11 }]);
    expect(callsOf('nexus_untrack_sotf_mod').map((call) => call.args)).toEqual([{ modId: 12 }]);
    expect(screen.getByText('Stopped tracking Cave Lights.')).toBeTruthy();
  });

  it('hands the recommended file to the download handler as an nxm link', async () => {
    await shown();
    await fireEvent.click(within(cardOf('Axe Pack')).getByRole('button', { name: 'Get Vortex File' }));
    await settle();
    expect(callsOf('open_nxm_link').map((call) => call.args)).toEqual([{ url: 'nxm://sonsoftheforest/mods/11/files/501' }]);
    expect(screen.getByText('Sent Axe Pack (Axe Pack main) to Vortex. Finish deployment in Vortex, then refresh inventory.')).toBeTruthy();
  });
});

describe('NexusPanel inventory and drawer', () => {
  it('reviews two installs of one mod as a conflict and switches one off from the review', async () => {
    disk.write(`${G}/BepInEx/plugins/AxePack.dll`, 'dll');
    await shown();
    expect(within(cardOf('Axe Pack')).getByText('Conflict: 2 matching installs')).toBeTruthy();
    await fireEvent.click(within(cardOf('Axe Pack')).getByRole('button', { name: 'Review Conflict' }));
    await settle();
    expect(screen.getByText('1 duplicate deployment group detected across 2 installed entries.')).toBeTruthy();
    // The group is labelled by its shortest install name.
    expect(screen.getByText('Showing conflict review for AxePack.')).toBeTruthy();
    const review = screen.getByRole('region', { name: 'Conflict Review' });
    const disable = within(review).getAllByRole('button', { name: 'Disable' });
    expect(disable).toHaveLength(2);
    await fireEvent.click(disable[1]);
    await settle();
    // The plug-in was renamed and the rescan shows it disabled.
    expect(disk.exists(`${G}/BepInEx/plugins/AxePack.disabled`)).toBe(true);
    expect(within(review).getAllByRole('button', { name: 'Enable' })).toHaveLength(1);
  });

  it('loads a preview from the details, images in the description included, and says when there is none', async () => {
    fake.on('nexus_fetch_mod_details', ({ modId }) => {
      if (modId === 12) throw 'Nexus mod details request failed: 500 Internal Server Error';
      return { details: raw(11, 'Axe Pack', { description: 'Look: [img]https://img.example/axe.png[/img]' }) };
    });
    await shown();
    const axe = cardOf('Axe Pack');
    await fireEvent.click(within(axe).getByRole('button', { name: 'Load preview' }));
    await settle();
    expect((axe.querySelector('.thumb img') as HTMLImageElement).src).toBe('https://img.example/axe.png');
    expect(within(axe).getByText('1')).toBeTruthy();
    expect(within(axe).queryByRole('button', { name: 'Preview' })).toBeNull();

    const cave = cardOf('Cave Lights');
    await fireEvent.click(within(cave).getByRole('button', { name: 'Preview' }));
    await settle();
    expect(within(cave).getByText('Preview failed')).toBeTruthy();
  });

  it('comes back in the stored view and stores every change of it', async () => {
    localStorage.setItem(
      'corvane-nexus-ui-preferences',
      JSON.stringify({ catalogMode: 'installed', selectedInstallFilter: 'updates', selectedInstalledSort: 'nonsense' }),
    );
    await shown();
    expect(screen.getByRole('button', { name: 'Installed (1)' }).getAttribute('aria-pressed')).toBe('true');
    const entry = document.querySelector('article[data-entry]') as HTMLElement;
    expect(within(entry).getByTitle('Nexus version 1.1 is newer than local 1.0.').textContent).toBe('Update available');
    expect((screen.getByRole('combobox', { name: 'Category' }) as HTMLSelectElement).disabled).toBe(true);
    expect((screen.getByRole('combobox', { name: 'Sort' }) as HTMLSelectElement).value).toBe('attention');

    await fireEvent.change(screen.getByRole('combobox', { name: 'Install state' }), { target: { value: 'disabled' } });
    await settle();
    expect(JSON.parse(localStorage.getItem('corvane-nexus-ui-preferences')!)).toEqual({
      catalogMode: 'installed',
      nexusSearchTerm: '',
      selectedNexusCategory: 'all',
      selectedInstallFilter: 'disabled',
      selectedModTypeFilter: 'all',
      selectedNexusSort: 'attention',
      selectedInstalledSort: 'attention',
    });
    expect(screen.getByText('No installed mods match these filters')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Clear filters' }));
    expect(document.querySelector('article[data-entry]')).not.toBeNull();
  });

  it('rescans on Refresh Inventory and reports what it found, or asks for a game first', async () => {
    await shown();
    await fireEvent.click(screen.getByRole('button', { name: 'Refresh Inventory' }));
    await settle();
    expect(screen.getByText('Local inventory refreshed: 1 installed · 0 Vortex · 1 native · 0 manual.')).toBeTruthy();

    isPathValid.set(false);
    await fireEvent.click(screen.getByRole('button', { name: 'Refresh Inventory' }));
    await settle();
    expect(messages.at(-1)).toMatchObject({
      message: 'Choose a valid Sons Of The Forest executable before scanning local mod inventory.',
      title: 'Local inventory',
    });
  });

  it('opens the drawer from a card, closes it on sign-out', async () => {
    fake.on('nexus_fetch_mod_details', () => ({ details: raw(12, 'Cave Lights', { description: 'Lights for caves.' }) }));
    fake.on('nexus_fetch_mod_changelogs', () => ({ changelogs: {} }));
    fake.on('nexus_fetch_file_dependencies', () => ({ dependencies: [] }));
    await shown();
    await fireEvent.click(screen.getByRole('button', { name: 'Cave Lights' }));
    await settle();
    expect(screen.getByRole('dialog', { name: 'Cave Lights' })).toBeTruthy();
    await fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Close' }));
    expect(screen.queryByRole('dialog')).toBeNull();

    await fireEvent.click(within(cardOf('Cave Lights')).getByRole('button', { name: 'Details' }));
    await settle();
    expect(screen.getByRole('dialog', { name: 'Cave Lights' })).toBeTruthy();
    await fireEvent.click(screen.getByText('Account & deployment'));
    await fireEvent.click(screen.getByRole('button', { name: 'Disconnect' }));
    await settle();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(callsOf('nexus_sign_out')).toHaveLength(1);
    expect(screen.getByRole('button', { name: 'Sign in with Nexus' })).toBeTruthy();
  });
});

describe('NexusPanel sign-in', () => {
  it('follows its own attempt: an older attempt changes nothing, the current one signs in', async () => {
    session = { is_connected: false, user: null, rate_limit: null, error: null };
    fake.on('nexus_begin_sign_in', () => ({ attempt: 2, url: 'https://users.example/authorize?x=1', opened: false }));
    await shown();
    expect(screen.getByText('Nexus login is required before this section can compare Vortex packages against native installs.')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Sign in with Nexus' }));
    await settle();
    expect((screen.getByRole('textbox', { name: 'Nexus sign-in link' }) as HTMLInputElement).value).toBe('https://users.example/authorize?x=1');
    expect(screen.getByRole('button', { name: 'Waiting for Nexus...' })).toBeTruthy();

    fake.emit('nexus-sign-in', { error: 'Old attempt failed', attempt: 1 });
    fake.emit('nexus-sign-in-stale');
    await settle();
    expect(messages).toEqual([]);
    expect(screen.getByText(/Nexus Mods sent back an earlier sign-in/)).toBeTruthy();

    fake.emit('nexus-sign-in-received', { attempt: 2 });
    await settle();
    expect(screen.getByText('Finishing the Nexus Mods sign-in...')).toBeTruthy();
    expect(screen.queryByPlaceholderText('Code from Nexus Mods')).toBeNull();

    session = connected;
    fake.emit('nexus-sign-in', { error: null, attempt: 2 });
    await settle();
    expect(screen.getByText('Connected as ann · Member')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Axe Pack' })).toBeTruthy();
  });

  it('finishes with a pasted code and shows a refused code in a dialog', async () => {
    session = { is_connected: false, user: null, rate_limit: null, error: null };
    fake.on('nexus_begin_sign_in', () => ({ attempt: 1, url: 'https://users.example/a', opened: true }));
    fake.on('nexus_finish_sign_in', () => {
      throw 'The code does not belong to this sign-in.';
    });
    await shown();
    await fireEvent.click(screen.getByRole('button', { name: 'Sign in with Nexus' }));
    await settle();
    const finish = screen.getByRole('button', { name: 'Finish sign-in' }) as HTMLButtonElement;
    expect(finish.disabled).toBe(true);
    await fireEvent.input(screen.getByPlaceholderText('Code from Nexus Mods'), { target: { value: '  abc  ' } });
    await fireEvent.click(finish);
    await settle();
    expect(callsOf('nexus_finish_sign_in').map((call) => call.args)).toEqual([{ pasted: 'abc' }]);
    expect(messages).toEqual([expect.objectContaining({ message: 'The code does not belong to this sign-in.', title: 'Nexus sign-in' })]);
    await fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(screen.getByRole('button', { name: 'Sign in with Nexus' })).toBeTruthy();
  });

  it('clears the account when the site ends the sign-in', async () => {
    await shown();
    fake.emit('nexus-signed-out');
    await settle();
    expect(screen.queryByRole('button', { name: 'Axe Pack' })).toBeNull();
    expect(screen.getByText('Nexus Mods ended the sign-in. Sign in again to keep using your account.')).toBeTruthy();
    expect(localStorage.getItem(SNAPSHOT_KEY)).toBeNull();
  });
});
