import { cleanup, fireEvent, render, screen, within } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeDisk } from '../test/fakeDisk';
import { fake } from '../test/fakeShell';
import { gameExePath, isPathValid } from '../lib/stores';
import ModHub from './ModHub.svelte';

vi.mock('../lib/shell', () => import('../test/fakeShell'));

const G = '/games/Sons';
const settle = async () => {
  for (let i = 0; i < 8; i++) await new Promise((resolve) => setTimeout(resolve, 0));
};
const searches = () =>
  fake.calls
    .filter((call) => call.command === 'plugin:http|fetch' && (call.args.url as string).includes('/api/mods?'))
    .map((call) => new URL(call.args.url as string).searchParams.get('search'));

beforeEach(() => {
  // jsdom lays nothing out and has no resize observer.
  vi.stubGlobal('ResizeObserver', class {
    observe() {}
    disconnect() {}
  });
  fake.reset();
  localStorage.clear();
  sessionStorage.clear();
  const disk = new FakeDisk();
  disk.write(`${G}/SonsOfTheForest.exe`, 'MZ');
  gameExePath.set(`${G}/SonsOfTheForest.exe`);
  isPathValid.set(true);
  fake.on('read_mod_profile', () => ({ profile: null, revision: null }));
  fake.on('plugin:http|fetch', () => ({ status: 200, body: '{"data":[]}' }));
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('ModHub', () => {
  it('keeps the source for the window session only and the search across restarts', async () => {
    localStorage.setItem('corvane-mod-hub-source', 'sotf');
    localStorage.setItem('corvane-mod-hub-search', 'axe');
    render(ModHub, { isActive: true });
    await settle();
    expect(localStorage.getItem('corvane-mod-hub-source')).toBeNull();
    expect(screen.getByRole('button', { name: 'All stores' }).getAttribute('aria-pressed')).toBe('true');
    expect((screen.getByRole('searchbox', { name: 'Search mods' }) as HTMLInputElement).value).toBe('axe');
    await vi.waitFor(() => expect(searches()).toContain('axe'));

    await fireEvent.click(screen.getByRole('button', { name: 'SOTF Mods' }));
    expect(sessionStorage.getItem('corvane-mod-hub-source')).toBe('sotf');
    expect(screen.queryByRole('button', { name: 'Open SOTF Mods source' })).toBeNull();

    const box = screen.getByRole('searchbox', { name: 'Search mods' });
    await fireEvent.keyDown(box, { key: 'Escape' });
    expect(localStorage.getItem('corvane-mod-hub-search')).toBeNull();
    expect(screen.getByText('Ctrl F')).toBeTruthy();
    await vi.waitFor(() => expect(searches().at(-1)).toBeNull());
  });

  it('focuses the search on Ctrl+F unless a dialog is open', async () => {
    render(ModHub, { isActive: true });
    await settle();
    const box = screen.getByRole('searchbox', { name: 'Search mods' });
    await fireEvent.keyDown(window, { key: 'f', ctrlKey: true });
    expect(document.activeElement).toBe(box);

    box.blur();
    const dialog = document.createElement('div');
    dialog.setAttribute('role', 'dialog');
    document.body.append(dialog);
    await fireEvent.keyDown(window, { key: 'f', ctrlKey: true });
    expect(document.activeElement).not.toBe(box);
    dialog.remove();
  });

  it('reads the Nexus session only once its source is shown on an active tab, and keeps hidden sources alive', async () => {
    fake.on('nexus_get_session', () => ({ is_connected: false, user: null, rate_limit: null, error: null }));
    sessionStorage.setItem('corvane-mod-hub-source', 'sotf');
    const { rerender } = render(ModHub, { isActive: true });
    await settle();
    expect(fake.commands()).not.toContain('nexus_get_session');

    await fireEvent.click(screen.getByRole('button', { name: 'Nexus & Vortex' }));
    await settle();
    expect(fake.commands().filter((command) => command === 'nexus_get_session')).toHaveLength(1);
    expect(screen.getByRole('button', { name: 'Sign in with Nexus' })).toBeTruthy();
    // The catalog browser stays mounted, only hidden.
    expect(screen.getByRole('region', { name: 'SOTF Mods', hidden: true }).closest('[hidden]')).not.toBeNull();

    await rerender({ isActive: false });
    await fireEvent.click(screen.getByRole('button', { name: 'Native packages' }));
    await settle();
    expect(screen.getByText('Choose a player installation')).toBeTruthy();
  });

  // Last: it reads the Nexus session, which the page then keeps for a while.
  it('says in words that the catalog could not be reached, keeps the detail folded away and heads the source offline', async () => {
    const failure = 'error sending request for url (https://api.example/api/mods?page=1): Could not resolve host: api.example';
    fake.on('plugin:http|fetch', () => {
      throw failure;
    });
    fake.on('nexus_get_session', () => ({ is_connected: false, user: null, rate_limit: null, error: null }));
    render(ModHub, { isActive: true });
    await settle();
    const catalog = screen.getByRole('region', { name: 'SOTF Mods' });
    const alert = catalog.querySelector<HTMLElement>('[role="alert"]')!;
    expect(alert.textContent).toContain('Could not reach SOTF Mods. Check your connection and try again.');
    const details = alert.querySelector('details')!;
    expect(details.open).toBe(false);
    expect(details.textContent).toContain(`Failed to load the mod catalog: ${failure}`);
    const subtitle = catalog.closest('section.source')!.querySelector('.section-head p')!.textContent!;
    expect(subtitle).toContain('Offline');
    expect(subtitle).not.toContain('Online');

    // Any other failure keeps its own text in sight, and the source is online again once it answers.
    fake.on('plugin:http|fetch', () => ({ status: 200, body: '{"data":[]}' }));
    await fireEvent.click(within(alert).getByRole('button', { name: 'Retry' }));
    await settle();
    expect(catalog.querySelector('[role="alert"]')).toBeNull();
    expect(catalog.closest('section.source')!.querySelector('.section-head p')!.textContent).toContain('Online');
  });
});
