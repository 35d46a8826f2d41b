import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import LoaderConsolePanel from './LoaderConsolePanel.svelte';
import type { SelectedInstallation } from './lib/stores';
import { fake } from './test/fakeShell';

vi.mock('./lib/shell', () => import('./test/fakeShell'));

const NOT_RUNNING = 'The Loader console is available while the game or server runs with Kestrine Loader.';
const installation: SelectedInstallation = {
  target: { id: 'id-1', name: 'Game', executable: '/games/Sons/SonsOfTheForest.exe', kind: 'player' },
  available: true,
  problem: null,
  root: '/games/Sons',
};

let running: boolean;

function snapshot() {
  return {
    sessionId: 's',
    phase: 'Running',
    summary: '2 mods loaded',
    ready: true,
    firstId: 1,
    lastId: 2,
    dropped: 0,
    mods: ['Alpha', 'Beta'],
    entries: [
      { id: 1, timestamp: 'not a time', level: 'Warning', source: 'Loader', message: '<b>not bold</b>' },
      { id: 2, timestamp: '2026-03-01T10:15:30Z', level: 'Trace', source: 'Mods', message: 'Beta loaded' },
    ],
    commands: [
      { name: 'kick', description: 'Removes a player.', enabled: true, requiresConfirmation: true, acceptsArguments: true },
      { name: 'save', description: 'Saves the game.', enabled: false, requiresConfirmation: false, acceptsArguments: false },
    ],
    accepted: false,
    detail: null,
  };
}

const reads = () => fake.commands().filter((name) => name === 'read_loader_console').length;
const flush = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

beforeEach(() => {
  vi.useFakeTimers();
  fake.reset();
  running = false;
  fake.on('read_loader_console', () =>
    running ? { processId: 42, problem: null, snapshot: snapshot() } : { processId: null, problem: NOT_RUNNING, snapshot: null },
  );
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('LoaderConsolePanel', () => {
  it('polls when shown and once a second, and stops when removed', async () => {
    const { unmount } = render(LoaderConsolePanel, { installation, note: 'A note.' });
    await flush();
    expect(reads()).toBe(1);
    expect(screen.getByText('Not connected')).toBeTruthy();
    expect(screen.getByRole('log').textContent).toContain(NOT_RUNNING);
    expect((screen.getByLabelText('Command') as HTMLInputElement).disabled).toBe(true);
    expect(screen.getByText('A note.')).toBeTruthy();

    await vi.advanceTimersByTimeAsync(3000);
    expect(reads()).toBe(4);
    unmount();
    await vi.advanceTimersByTimeAsync(3000);
    expect(reads()).toBe(4);
  });

  it('shows the connected console as text, and holds a command that needs confirmation', async () => {
    running = true;
    render(LoaderConsolePanel, { installation });
    await flush();
    expect(screen.getByText('Running')).toBeTruthy();
    expect(screen.getByText('2 mods loaded')).toBeTruthy();
    const log = screen.getByRole('log');
    expect(log.querySelector('b')).toBeNull();
    expect(log.textContent).toContain('[Loader] <b>not bold</b>');
    expect(log.querySelector('.level-warning')).not.toBeNull();
    expect(log.querySelectorAll('.level-info')).toHaveLength(1);
    expect(screen.getByText('Commands (2)')).toBeTruthy();
    expect(screen.getByText('Loaded mods (2)')).toBeTruthy();

    const commandField = screen.getByLabelText('Command') as HTMLInputElement;
    const argumentsField = screen.getByLabelText('Arguments') as HTMLInputElement;
    await fireEvent.input(commandField, { target: { value: 'save' } });
    expect(screen.getByText('Saves the game. Not available right now.')).toBeTruthy();
    expect(argumentsField.placeholder).toBe('No arguments');
    expect(argumentsField.disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'Run' }) as HTMLButtonElement).disabled).toBe(true);

    await fireEvent.input(commandField, { target: { value: 'kick' } });
    await fireEvent.input(argumentsField, { target: { value: 'Bob' } });
    expect(screen.getByText('Removes a player. Asks you to confirm before it is sent.')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Run' }));
    await flush();
    expect(screen.getByText('Send kick Bob? This command asks for confirmation.')).toBeTruthy();
    expect(commandField.disabled).toBe(true);
    expect(argumentsField.disabled).toBe(true);
    expect(fake.commands()).not.toContain('submit_loader_console');
    await fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByText(/This command asks for confirmation/)).toBeNull();
    expect(commandField.disabled).toBe(false);
  });

  it('shows what the loader answered a sent command under Recent results', async () => {
    running = true;
    let answered = false;
    fake.on('read_loader_console', () => {
      const current = snapshot();
      if (answered) {
        current.lastId = 3;
        current.entries.push({ id: 3, timestamp: 'later', level: 'Message', source: 'Commands', message: 'Bob was kicked.' });
      }
      return { processId: 42, problem: null, snapshot: current };
    });
    fake.on('submit_loader_console', () => {
      answered = true;
      return { ...snapshot(), accepted: true };
    });
    render(LoaderConsolePanel, { installation });
    await flush();
    await fireEvent.input(screen.getByLabelText('Command'), { target: { value: 'kick' } });
    await fireEvent.input(screen.getByLabelText('Arguments'), { target: { value: 'Bob' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Run' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Send it' }));
    await flush();
    expect(screen.getByText('Sent kick. Its result appears under Recent results once the game runs it.')).toBeTruthy();
    const results = screen.getByRole('heading', { name: 'Recent results' }).parentElement!;
    expect(results.querySelector('.line')?.textContent?.trim()).toBe('Bob was kicked.');
    expect(results.textContent).toContain('These can include results of commands sent from another console.');
    // An entry whose time does not parse shows no empty time before its text.
    expect(screen.getByRole('log').querySelectorAll('.time')).toHaveLength(1);
  });

  it('keeps the ended session visible with the stale note', async () => {
    running = true;
    render(LoaderConsolePanel, { installation });
    await flush();
    running = false;
    await vi.advanceTimersByTimeAsync(1000);
    expect(screen.getByText(`${NOT_RUNNING} The last output stays below.`)).toBeTruthy();
    expect(screen.getByRole('log').textContent).toContain('Beta loaded');
    await fireEvent.click(screen.getByRole('button', { name: 'Clear view' }));
    expect(screen.getByRole('log').textContent).not.toContain('Beta loaded');
  });
});
