import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fake } from '../test/fakeShell';
import { server } from '../test/serverAnswers';
import ServerConsolePanel from './ServerConsolePanel.svelte';

vi.mock('../lib/shell', () => import('../test/fakeShell'));

const NO_LOG = 'The server has not written a game log yet. Turn on Log files under Server settings, then start the server.';
const reads = () => fake.calls.filter((call) => call.command === 'read_server_console');

beforeEach(() => {
  vi.useFakeTimers();
  fake.reset();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('ServerConsolePanel', () => {
  it('continues from the last answer every 1.5 seconds, and stops when removed', async () => {
    let written = 0;
    fake.on('read_server_console', (args) => {
      if (written === 0) return { file: null, offset: 0, reset: true, lines: [], problem: NO_LOG };
      return { file: 'sotf_log_1.txt', offset: written * 10, reset: args.file === null, lines: [`line ${written}`], problem: null };
    });
    const { unmount } = render(ServerConsolePanel, { installation: server });
    await vi.advanceTimersByTimeAsync(0);
    expect(screen.getByRole('log').textContent).toBe(NO_LOG);
    expect(reads()[0].args).toMatchObject({ source: 'game', file: null, offset: null });

    written = 1;
    await vi.advanceTimersByTimeAsync(1500);
    written = 2;
    await vi.advanceTimersByTimeAsync(1500);
    expect(reads()[2].args).toMatchObject({ file: 'sotf_log_1.txt', offset: 10 });
    expect(screen.getByRole('log').textContent).toBe('line 1\nline 2');

    unmount();
    await vi.advanceTimersByTimeAsync(6000);
    expect(reads()).toHaveLength(3);
  });

  it('follows the server output of the last start as a source of its own', async () => {
    fake.on('read_server_console', (args) =>
      args.source === 'output'
        ? { file: 'kestrine-server-console.log', offset: 12, reset: true, lines: ['Listening'], problem: null }
        : { file: null, offset: 0, reset: true, lines: [], problem: NO_LOG },
    );
    render(ServerConsolePanel, { installation: server });
    await vi.advanceTimersByTimeAsync(0);
    await fireEvent.click(screen.getByRole('button', { name: 'Server output' }));
    await vi.advanceTimersByTimeAsync(0);
    expect(reads().at(-1)?.args).toMatchObject({ source: 'output', file: null, offset: null });
    expect(screen.getByRole('log').textContent).toBe('Listening');
    expect(screen.getByText('kestrine-server-console.log')).toBeTruthy();
  });

  it('drops an answer of the source it left', async () => {
    let answerGame!: (value: unknown) => void;
    fake.on('read_server_console', (args) =>
      args.source === 'game'
        ? new Promise((resolve) => (answerGame = resolve))
        : { file: 'LogOutput.log', offset: 5, reset: true, lines: ['loader line'], problem: null },
    );
    render(ServerConsolePanel, { installation: server });
    await vi.advanceTimersByTimeAsync(0);
    await fireEvent.click(screen.getByRole('button', { name: 'Loader log' }));
    await vi.advanceTimersByTimeAsync(0);
    answerGame({ file: 'sotf_log_1.txt', offset: 9, reset: true, lines: ['game line'], problem: null });
    await vi.advanceTimersByTimeAsync(0);
    expect(screen.getByRole('log').textContent).toBe('loader line');
    expect(screen.getByText('LogOutput.log')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Loader log' }).getAttribute('aria-pressed')).toBe('true');
  });
});
