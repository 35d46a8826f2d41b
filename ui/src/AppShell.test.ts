import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { tick } from 'svelte';
import AppShell from './AppShell.svelte';
import { gameSkin, skinChoice } from './lib/gameSkin';
import { processing, processName } from './lib/stores';
import { built } from './test/CountingModHub.svelte';
import { deferred, fake } from './test/fakeShell';

vi.mock('./lib/shell', () => import('./test/fakeShell'));
vi.mock('./modules/InstalledMods.svelte', () => import('./test/ChangingInstalledMods.svelte'));
vi.mock('./modules/ModHub.svelte', () => import('./test/CountingModHub.svelte'));

const ID = '0d9e8f7a-6b5c-4d3e-8f2a-1b0c9d8e7f6a';
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const tab = (id: string) => document.getElementById(`tab-${id}`)!;
const activeTab = () => document.querySelector('[role="tab"][aria-selected="true"]')!.id;

describe('AppShell', () => {
  beforeEach(() => {
    fake.reset();
    fake.on('take_pending_community_join', () => null);
    fake.on('is_dotnet11_installed', () => true);
  });
  afterEach(() => {
    cleanup();
    processing.set(false);
    processName.set('');
  });

  it('issues its start-up calls in order', async () => {
    render(AppShell);
    await settle();
    expect(fake.commands()).toEqual([
      'plugin:event|listen',
      'plugin:window|is_maximized',
      'read_installation_profiles',
      'is_dotnet11_installed',
      'take_pending_community_join',
    ]);
    // The installation list command fails as any unknown command does; the shell goes on.
    expect(activeTab()).toBe('tab-main');
  });

  it('moves between tabs with the keyboard and wraps around', async () => {
    render(AppShell);
    await settle();
    const press = async (key: string) => {
      const element = document.activeElement as HTMLElement;
      return fireEvent.keyDown(element, { key });
    };
    tab('main').focus();
    expect(await press('End')).toBe(false); // default prevented
    expect(activeTab()).toBe('tab-settings');
    expect(document.activeElement).toBe(tab('settings'));
    await press('ArrowDown');
    expect(activeTab()).toBe('tab-main');
    await press('ArrowUp');
    expect(activeTab()).toBe('tab-settings');
    await press('Home');
    expect(activeTab()).toBe('tab-main');
    await press('ArrowRight');
    expect(activeTab()).toBe('tab-installed');
    expect(await press('Enter')).toBe(true);
    expect(activeTab()).toBe('tab-installed');

    // Only the active tab is reachable with Tab, and only its panel shows.
    expect(tab('installed').tabIndex).toBe(0);
    expect(tab('main').tabIndex).toBe(-1);
    expect(document.getElementById('panel-installed')!.hidden).toBe(false);
    expect(document.getElementById('panel-main')!.hidden).toBe(true);
    expect(tab('installed').classList.contains('activetab')).toBe(true);
  });

  it('opens the Server browser for a join link, also one that arrived before the page', async () => {
    fake.on('take_pending_community_join', () => ID);
    render(AppShell);
    await settle();
    expect(activeTab()).toBe('tab-directory');

    await fireEvent.click(tab('settings'));
    fake.on('take_pending_community_join', () => ID.toUpperCase());
    fake.emit('community-join-pending');
    await settle();
    expect(activeTab()).toBe('tab-directory');
  });

  it('carries out the title-bar buttons and follows the maximised state', async () => {
    let maximized = false;
    fake.on('plugin:window|is_maximized', () => maximized);
    fake.on('plugin:window|toggle_maximize', () => {
      maximized = !maximized;
      return null;
    });
    const { container } = render(AppShell);
    await settle();
    await fireEvent.click(screen.getByRole('button', { name: 'Minimize' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Maximize' }));
    await settle();
    expect(screen.getByRole('button', { name: 'Restore window' }).title).toBe('Restore window');
    expect(container.querySelector('.app-shell')!.classList.contains('maximized')).toBe(true);
    await fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(fake.commands().filter((c) => c.startsWith('plugin:window|') && c !== 'plugin:window|is_maximized')).toEqual([
      'plugin:window|minimize',
      'plugin:window|toggle_maximize',
      'plugin:window|close',
    ]);
    expect(screen.getByRole('heading', { level: 1 }).textContent!.replace(/\s+/g, ' ').trim()).toBe(
      'Kestrine Manager by Corvane',
    );
  });

  it('logs failed window operations and counts a failed query as not maximised', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    fake.handlers.delete('plugin:window|minimize');
    fake.on('plugin:window|is_maximized', () => {
      throw 'gone';
    });
    render(AppShell);
    await settle();
    await fireEvent.click(screen.getByRole('button', { name: 'Minimize' }));
    await settle();
    expect(errors).toHaveBeenCalledWith('Failed to minimize window', 'Command plugin:window|minimize not found');
    expect(screen.getByRole('button', { name: 'Maximize' })).toBeTruthy();
    errors.mockRestore();
  });

  it('covers the workspace while an operation runs, with the title bar still usable', async () => {
    const { container } = render(AppShell);
    await settle();
    processing.set(true);
    await tick();
    expect(screen.getByRole('heading', { level: 2, name: 'Working…' })).toBeTruthy();
    const workspace = container.querySelector('.workspace') as HTMLElement;
    expect(workspace.inert).toBe(true);
    expect(workspace.getAttribute('aria-busy')).toBe('true');
    await fireEvent.click(screen.getByRole('button', { name: 'Minimize' }));
    expect(fake.commands()).toContain('plugin:window|minimize');

    processName.set('Installing RedLoader...');
    await tick();
    expect(screen.getByRole('region', { name: 'Operation in progress' }).textContent).toContain('Installing RedLoader...');
    processing.set(false);
    await tick();
    expect(screen.queryByRole('region', { name: 'Operation in progress' })).toBeNull();
    expect(workspace.inert).toBe(false);
  });

  it('rebuilds Browse mods only when the installed mods changed since', async () => {
    built.count = 0;
    render(AppShell);
    await settle();
    await fireEvent.click(tab('mods'));
    await vi.waitFor(() => expect(screen.getByText('Mod library shown')).toBeTruthy());
    expect(built.count).toBe(1);

    await fireEvent.click(tab('installed'));
    await fireEvent.click(await screen.findByRole('button', { name: 'Toggle a mod' }));
    expect(screen.getByText('Mod library hidden')).toBeTruthy(); // kept while other tabs show
    await fireEvent.click(tab('mods'));
    await settle();
    expect(built.count).toBe(2);

    await fireEvent.click(tab('main'));
    await fireEvent.click(tab('mods'));
    await settle();
    expect(built.count).toBe(2);
  });

  it('keeps the context menu for text fields only, and sends web links to the browser', async () => {
    render(AppShell);
    await settle();
    const field = document.createElement('input');
    const text = document.createElement('p');
    const web = Object.assign(document.createElement('a'), { href: 'https://example.org/mod' });
    const mail = Object.assign(document.createElement('a'), { href: 'mailto:team@example.org' });
    document.body.append(field, text, web, mail);

    expect(await fireEvent.contextMenu(field)).toBe(true);
    expect(await fireEvent.contextMenu(text)).toBe(false);
    expect(await fireEvent.click(web)).toBe(false);
    expect(await fireEvent.click(mail)).toBe(true);
    await settle();
    expect(fake.calls.filter((c) => c.command === 'plugin:shell|open').map((c) => c.args)).toEqual([
      { path: 'https://example.org/mod' },
    ]);
    document.body.replaceChildren();
  });

  it('stops taking join links once it is gone', async () => {
    const first = deferred<unknown>();
    fake.on('take_pending_community_join', () => first.promise);
    const { unmount } = render(AppShell);
    await settle();
    unmount();
    first.resolve(ID);
    await settle();
    fake.emit('community-join-pending');
    await settle();
    expect(fake.commands().filter((c) => c === 'take_pending_community_join')).toHaveLength(1);
  });

  it('puts the resolved skin on its root element', async () => {
    render(AppShell);
    const root = document.querySelector('.app-shell')!;
    skinChoice.set('game');
    gameSkin.set({ status: 'ready', problem: '' });
    await tick();
    expect(root.getAttribute('data-skin')).toBe('sons');
    skinChoice.set('kestrine');
    await tick();
    expect(root.getAttribute('data-skin')).toBe('kestrine');
    skinChoice.set('sons');
    gameSkin.set({ status: 'unavailable', problem: 'gone' });
    await tick();
    expect(root.getAttribute('data-skin')).toBe('kestrine');
    gameSkin.set({ status: 'waiting', problem: '' });
  });
});
