import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { processing } from '../lib/stores';
import { fake } from '../test/fakeShell';
import { flush, gameSettings, launchState, select, server } from '../test/serverAnswers';
import GameSettingsPanel from './GameSettingsPanel.svelte';

vi.mock('../lib/shell', () => import('../test/fakeShell'));

const button = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement;
const field = (label: string) => screen.getByLabelText(label) as HTMLSelectElement | HTMLInputElement;
const optionTexts = (label: string) => [...(field(label) as HTMLSelectElement).options].map((option) => option.text);

let state = launchState();
let settings = gameSettings();

beforeEach(() => {
  fake.reset();
  processing.set(false);
  select(server);
  state = launchState();
  settings = gameSettings({ customSettings: [...gameSettings().customSettings, { key: 'Future.Setting', value: 1, choices: null }] });
  fake.on('read_server_launch', () => state);
  fake.on('read_server_game_settings', () => settings);
});

afterEach(() => {
  cleanup();
  processing.set(false);
});

describe('GameSettingsPanel', () => {
  it('reads on opening and builds each row kind from the answer', async () => {
    render(GameSettingsPanel, { installation: server });
    await flush();
    expect(fake.commands().sort()).toEqual(['read_server_game_settings', 'read_server_launch']);
    // On/off rows follow the answer's choices, listed rows offer exactly the listed values.
    expect(optionTexts('Tree regrowth')).toEqual(['Game default', 'On', 'Off']);
    expect(optionTexts('Enemy damage')).toEqual(['Game default', 'Low', 'Normal', 'High']);
    expect(field('Enemy damage').value).toBe('High');
    expect(optionTexts('Enemy spawns')).toEqual(['Current value (not recognized)', 'Game default', 'On', 'Off']);
    expect(field('Autosave interval').value).toBe('10');
    // A custom entry the form has no place for is not shown.
    expect(screen.queryByText('Future.Setting')).toBeNull();
    expect(button('Review changes').disabled).toBe(true);
  });

  it('locks the form while the server runs', async () => {
    state = launchState({ processState: 'running' });
    render(GameSettingsPanel, { installation: server });
    await flush();
    expect(screen.getByText('Stop the server and close the game before changing game settings.')).toBeTruthy();
    for (const select of screen.getAllByRole('combobox')) expect((select as HTMLSelectElement).disabled).toBe(true);
  });

  it('saves only the changed values, then reads again and tells what happened', async () => {
    fake.on('write_server_game_settings', () => ({ changed: true, configRevision: 'c2', backupPath: '/srv/data/.kestrine-config-backups/2' }));
    render(GameSettingsPanel, { installation: server });
    await flush();
    await fireEvent.change(field('Enemy damage'), { target: { value: 'Low' } });
    await fireEvent.change(field('Tree regrowth'), { target: { value: 'false' } });
    await fireEvent.click(button('Review changes (2)'));
    expect(screen.getByRole('heading', { name: 'Review 2 changes' })).toBeTruthy();
    await fireEvent.click(button('Save game settings'));
    await flush();
    const write = fake.calls.find((call) => call.command === 'write_server_game_settings');
    expect(write?.args).toEqual({
      executable: server.target.executable,
      installationId: server.target.id,
      expectedRevision: 'r1',
      expectedConfigRevision: 'c1',
      change: { gameSettings: { 'Gameplay.TreeRegrowth': false }, customSettings: { 'GameSetting.Vail.EnemyDamage': 'Low' } },
    });
    expect(fake.commands().filter((name) => name === 'read_server_game_settings')).toHaveLength(2);
    expect(
      screen.getByText(
        'Saved game settings. Original configuration backup: /srv/data/.kestrine-config-backups/2. They apply the next time the server starts.',
      ),
    ).toBeTruthy();
    expect(get(processing)).toBe(false);
  });

  it('discards edits, and drops everything when another operation takes processing', async () => {
    render(GameSettingsPanel, { installation: server });
    await flush();
    await fireEvent.input(field('Autosave interval'), { target: { value: '0' } });
    expect(screen.getByText('Autosave interval (minutes) must be from 1 to 1440.')).toBeTruthy();
    expect(button('Review changes').disabled).toBe(true);
    await fireEvent.click(button('Discard changes'));
    expect(field('Autosave interval').value).toBe('10');
    expect(button('Discard changes').disabled).toBe(true);

    processing.set(true);
    await flush();
    expect(screen.queryByLabelText('Enemy damage')).toBeNull();
    expect(screen.getByText('Read settings again after the current Manager operation finishes.')).toBeTruthy();
  });

  it('keeps the form locked when the launch state saw another configuration revision', async () => {
    state = launchState({ configRevision: 'c0' });
    render(GameSettingsPanel, { installation: server });
    await flush();
    expect(screen.getByText('The configuration changed while it was read. Read settings again.')).toBeTruthy();
    expect(field('Enemy damage').disabled).toBe(true);
  });
});
