import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import Modding from './Modding.svelte';
import { gameExePath, isPathValid } from '../lib/stores';
import { FakeDisk } from '../test/fakeDisk';
import { GAME_EXE } from '../test/fakeLoaderRelease';
import { fake } from '../test/fakeShell';

vi.mock('../lib/shell', () => import('../test/fakeShell'));

const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((resolve) => setTimeout(resolve, 0));
};
const UNAVAILABLE = 'Select a valid game installation to manage loaders and tools.';

beforeEach(() => {
  fake.reset();
  new FakeDisk().write(GAME_EXE, 'MZ');
  vi.stubGlobal('fetch', vi.fn(async () => new Response('[]', { status: 500 })));
  gameExePath.set('');
  isPathValid.set(false);
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

describe('Creator tools', () => {
  it('follows the selected player game: the unavailable box without one, the tool card with one', async () => {
    render(Modding);
    expect(screen.getByText(UNAVAILABLE)).toBeTruthy();
    expect(screen.queryByRole('article')).toBeNull();

    gameExePath.set(GAME_EXE);
    isPathValid.set(true);
    await settle();
    expect(screen.queryByText(UNAVAILABLE)).toBeNull();
    expect(screen.getByRole('article', { name: 'UnityExplorer' })).toBeTruthy();
    expect(screen.getByText('Could not check UnityExplorer releases: the release site answered with HTTP status 500.')).toBeTruthy();
  });

  it('says in words that the release site could not be reached, never the script exception', async () => {
    // WebKit's fetch rejects this way when no answer comes.
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new TypeError('Load failed'))));
    gameExePath.set(GAME_EXE);
    isPathValid.set(true);
    render(Modding);
    await settle();
    const card = screen.getByRole('article', { name: 'UnityExplorer' });
    expect(card.textContent).toContain('Could not check UnityExplorer releases: the release site could not be reached.');
    expect(card.textContent).not.toMatch(/TypeError|Load failed/);
    expect(screen.getByRole('button', { name: 'Retry check' })).toBeTruthy();
  });

  it('never reacts to Create project', async () => {
    render(Modding);
    const create = screen.getByRole('button', { name: 'Create project' }) as HTMLButtonElement;
    expect(create.disabled).toBe(true);
    fake.calls = [];
    await fireEvent.click(create);
    expect(fake.calls).toEqual([]);
  });
});
