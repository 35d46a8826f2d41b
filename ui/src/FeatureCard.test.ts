import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import FeatureCard from './FeatureCard.svelte';
import { createKestrineLoaderFeature, createMelonLoaderFeature, type Feature } from './lib/features';
import { gameExePath, isPathValid, processing, processName } from './lib/stores';
import type { FakeDisk } from './test/fakeDisk';
import { GAME, GAME_EXE, installRelease, loaderRelease, selectedPlayerGame, type FakeReleaseSite } from './test/fakeLoaderRelease';
import { deferred, fake, recordMessages, type ShownMessage } from './test/fakeShell';

vi.mock('./lib/shell', () => import('./test/fakeShell'));

const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((resolve) => setTimeout(resolve, 0));
};
const buttons = () => screen.queryAllByRole('button').map((button) => button.textContent?.trim());
const badge = () => document.querySelector('.badge')?.textContent?.trim();

let disk: FakeDisk;
let site: FakeReleaseSite;
let dialogs: ShownMessage[];
let answer: boolean;

async function show(feature: Feature): Promise<void> {
  render(FeatureCard, { feature });
  await settle();
}

beforeEach(() => {
  fake.reset();
  ({ disk, site } = selectedPlayerGame());
  answer = true;
  dialogs = recordMessages(() => answer);
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  processing.set(false);
  processName.set('');
});

describe('FeatureCard', () => {
  it('shows nothing for MelonLoader once the check finds it absent', async () => {
    render(FeatureCard, { feature: createMelonLoaderFeature() });
    expect(badge()).toBe('Checking installation…');
    await settle();
    expect(screen.queryByRole('article')).toBeNull();
  });

  it('offers only removal of an installed MelonLoader, and a cancelled confirmation changes nothing', async () => {
    disk.write(`${GAME}/MelonLoader/MelonLoader.dll`, 'x');
    await show(createMelonLoaderFeature());
    expect(badge()).toBe('Installed');
    expect(buttons()).toEqual(['Uninstall']);

    answer = false;
    await fireEvent.click(screen.getByRole('button', { name: 'Uninstall' }));
    await settle();
    expect(dialogs).toEqual([
      {
        message: `Uninstall MelonLoader from this installation?\n\n${GAME_EXE}`,
        title: 'Uninstall MelonLoader',
        kind: 'warning',
        okLabel: 'Uninstall',
        cancelLabel: 'Cancel',
      },
    ]);
    expect(disk.exists(`${GAME}/MelonLoader/MelonLoader.dll`)).toBe(true);
    expect(badge()).toBe('Installed');
    expect(fake.commands()).not.toContain('plugin:fs|remove');
  });

  it('removes MelonLoader under the overlay once confirmed, then hides', async () => {
    disk.write(`${GAME}/MelonLoader/MelonLoader.dll`, 'x');
    await show(createMelonLoaderFeature());
    const removal = deferred();
    const remove = fake.handlers.get('plugin:fs|remove')!;
    const overlay: boolean[] = [];
    fake.on('plugin:fs|remove', async (args) => {
      overlay.push(get(processing));
      await removal.promise;
      return remove(args);
    });
    await fireEvent.click(screen.getByRole('button', { name: 'Uninstall' }));
    await settle();
    expect(badge()).toBe('Checking installation…');
    expect(get(processName)).toBe('Removing MelonLoader...');
    removal.resolve(undefined);
    await settle();
    expect(overlay).toEqual([true]);
    expect(get(processing)).toBe(false);
    expect(disk.exists(`${GAME}/MelonLoader`)).toBe(false);
    expect(screen.queryByRole('article')).toBeNull();
  });

  it('offers Update and Uninstall for an older installed loader', async () => {
    site.publish(loaderRelease('1.4.0'));
    installRelease(disk, loaderRelease('1.3.0'));
    await show(createKestrineLoaderFeature());
    expect(badge()).toBe('Update available');
    expect(screen.getByText('Kestrine Loader 1.4.0')).toBeTruthy();
    expect(buttons()).toEqual(['Update', 'Uninstall']);
  });

  it('shows a failed update under the card and in an error message, then checks again', async () => {
    const published = loaderRelease('1.4.0');
    site.publish(published);
    installRelease(disk, loaderRelease('1.3.0'));
    disk.served.set(published.url, 'tampered');
    await show(createKestrineLoaderFeature());
    await fireEvent.click(screen.getByRole('button', { name: 'Update' }));
    await settle();
    const [message] = dialogs;
    expect(message.title).toBe('Kestrine Loader operation failed');
    expect(message.kind).toBe('error');
    expect(message.message).toMatch(/^The download does not match its published hash\./);
    expect(screen.getByText(`Kestrine Loader operation failed: ${message.message}`)).toBeTruthy();
    expect(badge()).toBe('Update available');
    expect(disk.read(`${GAME}/winhttp.dll`)).toBe('doorstop 1.3.0');
    expect(get(processing)).toBe(false);
  });

  it('names the old loader files that block an install before anything is downloaded', async () => {
    // A package that brings its own version.dll replaces that one; the rest of the old loader stays.
    site.publish(loaderRelease('1.4.0', { 'version.dll': 'proxy 1.4.0', 'BepInEx/plugins/CorvaneLoader/Kestrine.Loader.dll': 'loader' }));
    disk.write(`${GAME}/version.dll`, 'old proxy');
    disk.write(`${GAME}/_RedLoader/Core/RedLoader.dll`, 'old');
    disk.write(`${GAME}/_RedLoader/config.cfg`, 'old');
    disk.write(`${GAME}/BepInEx/plugins/RedLoaderBepInExCompat/Compat.dll`, 'old');
    await show(createKestrineLoaderFeature());
    expect(badge()).toBe('Old loader files in the way');
    expect(buttons()).toEqual(['Check again']);
    expect(screen.getByRole('alert').textContent).toContain('Move these files out of the game folder, then check again');
    expect([...document.querySelectorAll('.blocking li')].map((item) => item.textContent)).toEqual([
      'BepInEx/plugins/RedLoaderBepInExCompat/Compat.dll',
      '_RedLoader/Core/RedLoader.dll',
      '_RedLoader/config.cfg',
    ]);
    expect(fake.commands()).not.toContain('download_to_cache');

    // Moved away: the card offers the install.
    disk.remove(`${GAME}/_RedLoader`, true);
    disk.remove(`${GAME}/BepInEx/plugins/RedLoaderBepInExCompat`, true);
    await fireEvent.click(screen.getByRole('button', { name: 'Check again' }));
    await settle();
    expect(badge()).toBe('Ready to install');
    expect(buttons()).toEqual(['Install']);
  });

  it('warns without a release and checks again on request', async () => {
    await show(createKestrineLoaderFeature());
    expect(badge()).toBe('Release unavailable');
    expect(screen.getByText('Latest Kestrine Loader release information is unavailable.')).toBeTruthy();
    expect(buttons()).toEqual(['Retry check']);
    site.publish(loaderRelease('1.4.0'));
    await fireEvent.click(screen.getByRole('button', { name: 'Retry check' }));
    await settle();
    expect(badge()).toBe('Ready to install');
    expect(buttons()).toEqual(['Install']);
  });

  it('reports a failed check with a retry', async () => {
    fake.on('plugin:fs|exists', () => {
      throw 'forbidden path: /games/Sons/MelonLoader';
    });
    await show(createMelonLoaderFeature());
    expect(badge()).toBe('Check failed');
    expect(screen.getByRole('alert').textContent).toContain(
      'Could not check MelonLoader installation: forbidden path: /games/Sons/MelonLoader',
    );
  });

  it('hides once no valid player game is selected', async () => {
    site.publish(loaderRelease('1.4.0'));
    await show(createKestrineLoaderFeature());
    expect(buttons()).toEqual(['Install']);
    isPathValid.set(false);
    gameExePath.set('');
    await settle();
    expect(screen.queryByRole('article')).toBeNull();
  });
});
