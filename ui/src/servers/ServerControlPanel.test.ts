import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { processing } from '../lib/stores';
import { fake } from '../test/fakeShell';
import { flush, launchState, otherServer, select, server } from '../test/serverAnswers';
import ServerControlPanel from './ServerControlPanel.svelte';

vi.mock('../lib/shell', () => import('../test/fakeShell'));

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

async function readStatus(): Promise<void> {
  await fireEvent.click(button('Read status'));
  await flush();
}

beforeEach(() => {
  fake.reset();
  processing.set(false);
  select(server);
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  processing.set(false);
});

describe('ServerControlPanel', () => {
  it('reads nothing until asked, then shows the state', async () => {
    fake.on('read_server_launch', () => launchState({ lastExit: { success: false, code: -1073741510 } }));
    render(ServerControlPanel, { installation: server });
    await flush();
    expect(fake.commands()).toEqual([]);
    expect(screen.getByText('Not checked')).toBeTruthy();

    await readStatus();
    expect(fake.calls[0]).toEqual({
      command: 'read_server_launch',
      args: { executable: server.target.executable, installationId: server.target.id },
    });
    expect(screen.getByText('Stopped')).toBeTruthy();
    expect(screen.getByRole('heading', { name: 'Old camp' })).toBeTruthy();
    expect(screen.getByText('Last owned process exit: ended by Ctrl+C · Code -1073741510.')).toBeTruthy();
    expect(button('Refresh status')).toBeTruthy();
  });

  it('shows the last console output of a server that ended unsuccessfully', async () => {
    fake.on('read_server_launch', () =>
      launchState({ lastExit: { success: false, code: 3 }, lastOutput: ['Starting', 'Error: <b>no save</b>'] }),
    );
    render(ServerControlPanel, { installation: server });
    await readStatus();
    expect(screen.getByText('Last owned process exit: unsuccessful · Code 3.')).toBeTruthy();
    // Outside text, shown as text.
    expect(screen.getByLabelText('Last server output').textContent).toBe('Starting\nError: <b>no save</b>');
    // Opened on its end, where a failed server says why.
    const height = vi.spyOn(HTMLElement.prototype, 'scrollHeight', 'get').mockReturnValue(900);
    try {
      await fireEvent.click(button('Refresh status'));
      await flush();
      expect(screen.getByLabelText('Last server output').scrollTop).toBe(900);
    } finally {
      height.mockRestore();
    }
  });

  it('drops its state when another operation takes processing, and offers a limit only from 8, 16 and 32', async () => {
    fake.on('read_server_launch', () =>
      launchState({ config: { serverName: 'Old camp', saveMode: 'Continue', saveSlot: 1, maxPlayers: 12, logFilesEnabled: false } }),
    );
    render(ServerControlPanel, { installation: server });
    await readStatus();
    const limit = screen.getByLabelText('Player limit') as HTMLSelectElement;
    expect(limit.value).toBe('0');
    expect(limit.options[0].text).toBe('Choose a limit');
    expect(button('Review limit').disabled).toBe(true);

    processing.set(true);
    await flush();
    expect(screen.getByText('Not checked')).toBeTruthy();
    expect(screen.getByText('Read status again after the current Manager operation finishes.')).toBeTruthy();
    expect(button('Read status').disabled).toBe(true);
  });

  it('saves an experimental limit only with the acknowledgement, then holds no state', async () => {
    fake.on('read_server_launch', () => launchState());
    fake.on('write_server_capacity', () => ({ changed: true, maxPlayers: 16, configRevision: 'c2', backupPath: '/srv/data/.kestrine-config-backups/1' }));
    render(ServerControlPanel, { installation: server });
    await readStatus();
    await fireEvent.change(screen.getByLabelText('Player limit'), { target: { value: '16' } });
    expect(screen.getByText(/will not start with 16 or 32/)).toBeTruthy();
    await fireEvent.click(button('Review limit'));
    expect(screen.getByRole('region', { name: 'Review player limit' }).textContent).toContain('Change 8 → 16 players');
    expect(button('Save player limit').disabled).toBe(true);
    await fireEvent.click(screen.getByRole('checkbox'));
    await fireEvent.click(button('Save player limit'));
    await flush();
    expect(fake.calls.at(-1)?.args).toMatchObject({ expectedRevision: 'r1', expectedConfigRevision: 'c1', maxPlayers: 16, acknowledgeExperimental: true });
    expect(
      screen.getByText(
        'Saved a player limit of 16. Original configuration backup: /srv/data/.kestrine-config-backups/1. Read status again before continuing. The server was not started.',
      ),
    ).toBeTruthy();
    expect(screen.getByText('Not checked')).toBeTruthy();
  });

  it('names log files in the outcome of turning them on', async () => {
    fake.on('read_server_launch', () => launchState());
    fake.on('write_server_log_files', () => ({ changed: true, configRevision: 'c2', backupPath: null }));
    render(ServerControlPanel, { installation: server });
    await readStatus();
    await fireEvent.change(screen.getByLabelText('Log files'), { target: { value: 'true' } });
    await fireEvent.click(button('Review setting'));
    await fireEvent.click(button('Save log setting'));
    await flush();
    expect(fake.calls.at(-1)?.args).toMatchObject({ enabled: true });
    expect(screen.getByText(/^Log files turned on\. .*It applies the next time the server starts\./)).toBeTruthy();
  });

  it('drops the answer of a write when another server was selected meanwhile', async () => {
    fake.on('read_server_launch', () => launchState());
    let answer!: (value: unknown) => void;
    fake.on('write_server_identity', () => new Promise((resolve) => (answer = resolve)));
    render(ServerControlPanel, { installation: server });
    await readStatus();
    await fireEvent.input(screen.getByLabelText('Server name'), { target: { value: '  North camp ' } });
    await fireEvent.click(button('Review name'));
    await fireEvent.click(button('Save server name'));
    await flush();
    expect(fake.calls.at(-1)?.args.serverName).toBe('North camp');

    select(otherServer);
    answer({ changed: true, configRevision: 'c2', backupPath: null });
    await flush();
    expect(screen.queryByText(/North camp/)).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('says how long an unanswered stop has waited, and points to Force stop once it waits long', async () => {
    vi.useFakeTimers();
    const waited = [null, 12, 59, 65, 3725];
    fake.on('read_server_launch', () => {
      const seconds = waited.shift();
      return launchState(seconds === null ? { processState: 'running', processId: 7 } : { processState: 'stopping', processId: 7, stoppingSeconds: seconds });
    });
    fake.on('stop_dedicated_server', () => launchState({ processState: 'stopping', processId: 7, stoppingSeconds: 0 }));
    render(ServerControlPanel, { installation: server });
    await readStatus();
    expect(document.querySelector('.stop-wait')).toBeNull();
    await fireEvent.click(button('Stop'));
    await flush();
    const shown = () => document.querySelector('.stop-wait')?.textContent;
    expect(shown()).toBe('The stop has waited 0 s.');
    for (const expected of ['The stop has waited 12 s.', 'The stop has waited 59 s.']) {
      await vi.advanceTimersByTimeAsync(2000);
      expect(shown()).toBe(expected);
    }
    await vi.advanceTimersByTimeAsync(2000);
    expect(shown()).toBe(
      'The server has not exited 1 min 5 s after Ctrl+C. A large world can take a while to save; if the server does not respond, use Force stop (progress since its last save is lost).',
    );
    expect(button('Force stop…').disabled).toBe(false);
    await vi.advanceTimersByTimeAsync(2000);
    expect(shown()).toMatch(/^The server has not exited 62 min 5 s after Ctrl\+C\./);
  });

  it('polls every 2 seconds while the server stops, until it has stopped', async () => {
    vi.useFakeTimers();
    const states = ['running', 'stopping', 'stopped'];
    fake.on('read_server_launch', () => launchState({ processState: states.shift()!, processId: 7 }));
    fake.on('stop_dedicated_server', () => launchState({ processState: 'stopping' }));
    render(ServerControlPanel, { installation: server });
    await readStatus();
    expect(screen.getByText('Manager-owned process observed · PID 7.')).toBeTruthy();
    await fireEvent.click(button('Stop'));
    await flush();
    expect(fake.calls.at(-1)?.args).toMatchObject({ force: false, restart: false });
    expect(button('Stop').disabled).toBe(true);
    expect(button('Force stop…').disabled).toBe(false);

    const reads = () => fake.commands().filter((name) => name === 'read_server_launch').length;
    await vi.advanceTimersByTimeAsync(2000);
    expect(reads()).toBe(2);
    expect(screen.getByText(/^Stop requested at .+\. Waiting for the server to save and exit\.$/)).toBeTruthy();
    await vi.advanceTimersByTimeAsync(2000);
    expect(reads()).toBe(3);
    expect(screen.getByText('No dedicated-server process was observed at the last check.')).toBeTruthy();
    await vi.advanceTimersByTimeAsync(6000);
    expect(reads()).toBe(3);
  });

  it('clears the state and words a failed start as unconfirmed', async () => {
    fake.on('read_server_launch', () => launchState());
    fake.on('launch_dedicated_server', () => {
      throw 'Could not start the dedicated server: denied';
    });
    render(ServerControlPanel, { installation: server });
    await readStatus();
    await fireEvent.click(button('Start server'));
    await flush();
    expect(screen.getByRole('alert').textContent).toBe(
      'Start could not be confirmed: Could not start the dedicated server: denied. The process may already have started. Read status again before continuing.',
    );
    expect(screen.getByText('Not checked')).toBeTruthy();
    expect(button('Start server').disabled).toBe(true);
  });

  it('shows the configuration file the native answer names in every review, with this system\'s separator', async () => {
    const reviewed = async (review: string, open: () => Promise<void>) => {
      await open();
      return screen.getByRole('region', { name: review }).querySelector('.path')!.textContent;
    };
    const openAll = async () => [
      await reviewed('Review player limit', async () => {
        await fireEvent.change(screen.getByLabelText('Player limit'), { target: { value: '16' } });
        await fireEvent.click(button('Review limit'));
      }),
      await reviewed('Review server name', async () => {
        await fireEvent.input(screen.getByLabelText('Server name'), { target: { value: 'North camp' } });
        await fireEvent.click(button('Review name'));
      }),
      await reviewed('Review log files', async () => {
        await fireEvent.change(screen.getByLabelText('Log files'), { target: { value: 'true' } });
        await fireEvent.click(button('Review setting'));
      }),
    ];
    fake.on('read_server_launch', () => launchState({ configPath: '/srv/data/userdata/dedicatedserver.cfg' }));
    render(ServerControlPanel, { installation: server });
    await readStatus();
    expect(await openAll()).toEqual(Array(3).fill('/srv/data/userdata/dedicatedserver.cfg'));

    fake.on('read_server_launch', () => launchState({ configPath: null }));
    await fireEvent.click(button('Refresh status'));
    await flush();
    expect(await openAll()).toEqual(Array(3).fill('/srv/data/dedicatedserver.cfg'));
  });
});
