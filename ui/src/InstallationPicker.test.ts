import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import InstallationPicker, { forgetQuestion } from './InstallationPicker.svelte';
import { applyInstallationProfiles, loadInstallationProfiles, WRONG_KIND } from './lib/installations';
import {
  gameExePath,
  installationProfileError,
  processing,
  processName,
  profilesReady,
  selectedInstallation,
} from './lib/stores';
import { FakeInstallations, PLAYER_EXE, SERVER_EXE, target } from './test/fakeInstallations';
import { deferred, fake } from './test/fakeShell';

vi.mock('./lib/shell', () => import('./test/fakeShell'));

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const choice = () => screen.getByLabelText('Installation') as HTMLSelectElement;
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const optionTexts = () => [...choice().options].map((option) => option.textContent);

let native: FakeInstallations;

async function start(kind?: 'player' | 'server'): Promise<void> {
  await loadInstallationProfiles();
  render(InstallationPicker, { kind });
  await settle();
  fake.calls = [];
}

describe('InstallationPicker', () => {
  beforeEach(() => {
    fake.reset();
    applyInstallationProfiles(null);
    installationProfileError.set('');
    profilesReady.set(false);
    native = new FakeInstallations();
    native.save([target(PLAYER_EXE, 'Main game'), target(SERVER_EXE)], target(PLAYER_EXE).id);
  });
  afterEach(() => {
    cleanup();
    processing.set(false);
    processName.set('');
  });

  it('waits for the first load', async () => {
    render(InstallationPicker, { kind: 'player' });
    expect(screen.getByText('Loading profiles…')).toBeTruthy();
    // An empty list before the first answer is not yet an empty list.
    expect(optionTexts()).toEqual(['Loading installations…']);
    expect(button('Add').disabled).toBe(true);
    await fireEvent.click(button('Add'));
    expect(fake.calls).toEqual([]);
  });

  it('shows the selected player installation to player pages', async () => {
    await start('player');
    expect(screen.getByText('Player installation')).toBeTruthy();
    expect(optionTexts()).toEqual(['Main game · Player']);
    expect(choice().value).toBe(target(PLAYER_EXE).id);
    const field = screen.getByLabelText('Selected installation executable') as HTMLInputElement;
    expect(field.value).toBe(PLAYER_EXE);
    expect(field.title).toBe(PLAYER_EXE);
  });

  it('a server page shows no player selection, and choosing a server makes the player pages idle', async () => {
    await start('server');
    expect(optionTexts()).toEqual(['Choose an installation', 'Dedicated server · Server']);
    expect(screen.getByText('Add SonsOfTheForestDS.exe from an existing dedicated-server installation.')).toBeTruthy();
    expect(button('Rename').disabled).toBe(true);
    const written = deferred();
    const write = fake.handlers.get('write_installation_profiles')!;
    fake.on('write_installation_profiles', async (args) => {
      await written.promise;
      return write(args);
    });
    choice().value = target(SERVER_EXE).id;
    await fireEvent.change(choice());
    await settle();
    expect(choice().value).toBe(''); // back on the current choice until the list is written
    written.resolve(undefined);
    await settle();
    expect(native.registry.selectedId).toBe(target(SERVER_EXE).id);
    expect(get(selectedInstallation)?.target.kind).toBe('server');
    expect(get(gameExePath)).toBe('');
    expect(choice().value).toBe(target(SERVER_EXE).id);
  });

  it('tells apart two installations saved under the same name', async () => {
    const other = '/games/Other/SonsOfTheForestDS.exe';
    native.save([target(SERVER_EXE, 'Camp'), target(other, 'Camp'), target(PLAYER_EXE, 'Camp')], null);
    await start();
    const folder = (exe: string) => exe.slice(0, exe.lastIndexOf('/'));
    expect(optionTexts()).toEqual([
      'Choose an installation',
      `Camp · Server · ${folder(SERVER_EXE)}`,
      `Camp · Server · ${folder(other)}`,
      'Camp · Player',
    ]);
  });

  it('offers an empty list with the hint to add an executable', async () => {
    native.save([], null);
    await start();
    expect(optionTexts()).toEqual(['No saved installations']);
    expect(choice().disabled).toBe(true);
    expect(screen.getByText('Add SonsOfTheForest.exe or SonsOfTheForestDS.exe to save an installation.')).toBeTruthy();
  });

  it('adds through the file dialog; a server executable in the player picker is refused once', async () => {
    await start('player');
    fake.on('plugin:dialog|open', () => null);
    await fireEvent.click(button('Add'));
    await settle();
    expect(fake.calls).toEqual([
      {
        command: 'plugin:dialog|open',
        args: {
          title: 'Select SonsOfTheForest.exe',
          multiple: false,
          directory: false,
          filters: [{ name: 'Sons Of The Forest executable', extensions: ['exe'] }],
        },
      },
    ]);

    const before = structuredClone(native.registry);
    fake.on('plugin:dialog|open', () => SERVER_EXE);
    await fireEvent.click(button('Add'));
    await settle();
    expect(native.registry).toEqual(before);
    expect(screen.getAllByText(WRONG_KIND.player)).toHaveLength(1);
    expect(get(gameExePath)).toBe(PLAYER_EXE);
  });

  it('keeps a refused add to the picker that tried it, names the way out and can be dismissed', async () => {
    await start('player');
    fake.on('plugin:dialog|open', () => SERVER_EXE);
    await fireEvent.click(button('Add'));
    await settle();
    const alert = screen.getByRole('alert');
    expect(alert.textContent).toContain(WRONG_KIND.player);
    expect(alert.textContent).toContain('Dedicated servers are added on the Dedicated servers page.');
    // The list was read back fine: reading it again is no way out.
    expect(screen.queryByRole('button', { name: 'Retry' })).toBeNull();

    // Another page's picker, such as the Dedicated servers page's, knows nothing of it.
    const other = render(InstallationPicker, { kind: 'server' });
    await settle();
    expect(other.container.querySelector('[role="alert"]')).toBeNull();
    expect(other.container.textContent).toContain('Add SonsOfTheForestDS.exe from an existing dedicated-server installation.');
    other.unmount();

    await fireEvent.click(button('Dismiss'));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('offers Retry in every picker while the list cannot be read', async () => {
    fake.on('read_installation_profiles', () => {
      throw 'The saved installation list could not be read.';
    });
    await start('player');
    render(InstallationPicker, { kind: 'server' });
    await settle();
    expect(screen.getAllByRole('alert').map((alert) => alert.textContent?.replace(/\s+/g, ' ').trim())).toEqual([
      'The saved installation list could not be read. Retry',
      'The saved installation list could not be read. Retry',
    ]);
    fake.handlers.delete('read_installation_profiles');
    native = new FakeInstallations();
    native.save([target(PLAYER_EXE, 'Main game')], target(PLAYER_EXE).id);
    await fireEvent.click(screen.getAllByRole('button', { name: 'Retry' })[0]);
    await settle();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('forgets only after the warning is confirmed', async () => {
    await start('player');
    const answers = [false, true];
    fake.on('plugin:dialog|message', () => answers.shift());
    await fireEvent.click(button('Forget'));
    await settle();
    expect(fake.calls[0]).toEqual({
      command: 'plugin:dialog|message',
      args: {
        message: 'Forget the saved profile “Main game”? Only this profile will be forgotten. All installation files remain untouched.',
        title: 'Forget installation profile',
        kind: 'warning',
        okLabel: 'Forget profile',
        cancelLabel: 'Cancel',
      },
    });
    expect(native.registry.targets).toHaveLength(2);
    await fireEvent.click(button('Forget'));
    await settle();
    expect(native.registry).toEqual({ schemaVersion: 1, selectedId: null, targets: [target(SERVER_EXE)] });
    expect(screen.getByText('Choose a saved player installation or add SonsOfTheForest.exe.')).toBeTruthy();
    expect(forgetQuestion('x')).toContain('“x”');
  });

  it('renames with the trimmed draft and cannot save blanks', async () => {
    await start('player');
    await fireEvent.click(button('Rename'));
    const field = screen.getByRole('textbox', { name: 'Profile name' }) as HTMLInputElement;
    expect(field.value).toBe('Main game');
    await fireEvent.input(field, { target: { value: '   ' } });
    expect(button('Save').disabled).toBe(true);
    await fireEvent.input(field, { target: { value: '  Weekend  ' } });
    await fireEvent.click(button('Save'));
    await settle();
    expect(native.registry.targets[0].name).toBe('Weekend');
    expect(screen.queryByRole('form', { name: 'Profile name' })).toBeNull();
  });

  it('a rename ends when another installation becomes current', async () => {
    await start();
    await fireEvent.click(button('Rename'));
    choice().value = target(SERVER_EXE).id;
    await fireEvent.change(choice());
    await settle();
    expect(screen.queryByRole('form', { name: 'Profile name' })).toBeNull();
  });

  it('does nothing while another operation shows the overlay', async () => {
    await start('player');
    processing.set(true);
    fake.on('plugin:dialog|open', () => PLAYER_EXE);
    await fireEvent.click(button('Add'));
    choice().value = target(PLAYER_EXE).id;
    await fireEvent.change(choice());
    await settle();
    expect(fake.calls).toEqual([]);
  });
});
