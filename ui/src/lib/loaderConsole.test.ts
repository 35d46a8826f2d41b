import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
  entryLevel,
  LoaderConsole,
  MAX_LINES,
  recentResults,
  type ConsoleCommand,
  type ConsoleEntry,
  type ConsoleReadAnswer,
  type ConsoleSnapshot,
} from './loaderConsole.svelte';
import type { SelectedInstallation } from './stores';
import { deferred, fake } from '../test/fakeShell';

vi.mock('./shell', () => import('../test/fakeShell'));

const NOT_RUNNING = 'The Loader console is available while the game or server runs with Kestrine Loader.';

const installation = (kind: 'player' | 'server' = 'player'): SelectedInstallation => ({
  target: { id: 'id-1', name: 'Game', executable: '/games/Sons/SonsOfTheForest.exe', kind },
  available: true,
  problem: null,
  root: '/games/Sons',
});

const entry = (id: number, source = 'Loader', level = 'Info'): ConsoleEntry => ({
  id,
  timestamp: '2026-03-01T10:15:30Z',
  level,
  source,
  message: `entry ${id}`,
});

const command = (name: string, changes: Partial<ConsoleCommand> = {}): ConsoleCommand => ({
  name,
  description: `Does ${name}.`,
  enabled: true,
  requiresConfirmation: false,
  acceptsArguments: true,
  ...changes,
});

/**
 * A loader holding entries firstId..lastId of one session, answering at most `limit` entries after
 * `after` per read, as the native side does.
 */
class FakeConsole {
  processId: number | null = 4242;
  sessionId = 'session-1';
  firstId = 1;
  lastId = 0;
  limit = 256;
  sources = new Map<number, string>();
  commands: ConsoleCommand[] = [command('spawn'), command('kick', { requiresConfirmation: true }), command('save', { acceptsArguments: false })];
  reads: (number | null)[] = [];
  submits: Record<string, unknown>[] = [];
  submitAnswer: Partial<ConsoleSnapshot> | string = { accepted: true, detail: null };

  constructor() {
    fake.on('read_loader_console', (args) => this.read(args.after as number | null));
    fake.on('submit_loader_console', (args) => {
      this.submits.push(args);
      if (typeof this.submitAnswer === 'string') throw this.submitAnswer;
      return { ...this.snapshot([]), ...this.submitAnswer };
    });
  }

  snapshot(entries: ConsoleEntry[]): ConsoleSnapshot {
    return {
      sessionId: this.sessionId,
      phase: 'Running',
      summary: '2 mods loaded',
      ready: true,
      firstId: this.firstId,
      lastId: this.lastId,
      dropped: 0,
      mods: ['Alpha'],
      entries,
      commands: this.commands,
      accepted: false,
      detail: null,
    };
  }

  read(after: number | null): ConsoleReadAnswer {
    this.reads.push(after);
    if (this.processId === null) return { processId: null, problem: NOT_RUNNING, snapshot: null };
    const from = Math.max(this.firstId, (after ?? this.lastId - 200) + 1);
    const entries: ConsoleEntry[] = [];
    for (let id = from; id <= this.lastId && entries.length < this.limit; id++) entries.push(entry(id, this.sources.get(id)));
    return { processId: this.processId, problem: null, snapshot: this.snapshot(entries) };
  }
}

const shownIds = (session: LoaderConsole) =>
  session.lines.map((line) => (line.kind === 'gap' ? 'gap' : line.entry.id));

let loader: FakeConsole;
let scrolled: number;
let visible: boolean;

function open(kind: 'player' | 'server' = 'player'): LoaderConsole {
  return new LoaderConsole(installation(kind), { isVisible: () => visible, onNewEntries: () => (scrolled += 1) });
}

beforeEach(() => {
  fake.reset();
  loader = new FakeConsole();
  scrolled = 0;
  visible = true;
});

describe('polling the Loader console', () => {
  it('starts a fresh session at its newest entries and then takes only new ones', async () => {
    loader.lastId = 1000;
    const session = open();
    await session.poll();
    expect(loader.reads).toEqual([null]);
    expect(shownIds(session)).toEqual(Array.from({ length: 200 }, (_, i) => 801 + i));
    loader.lastId = 1002;
    await session.poll();
    expect(loader.reads).toEqual([null, 1000]);
    expect(shownIds(session).slice(-3)).toEqual([1000, 1001, 1002]);
    expect(scrolled).toBe(2);
  });

  it('reads again within one poll while entries remain, up to 8 reads, and goes on next time', async () => {
    loader.lastId = 0;
    const session = open();
    await session.poll();
    loader.lastId = 2500;
    loader.limit = 256;
    await session.poll();
    expect(loader.reads).toEqual([null, 0, 256, 512, 768, 1024, 1280, 1536, 1792]);
    expect(session.lastId).toBe(2048);
    await session.poll();
    expect(loader.reads.slice(9)).toEqual([2048, 2304]);
    expect(session.lastId).toBe(2500);
    expect(session.lines).toHaveLength(MAX_LINES);
  });

  it('marks entries the loader dropped between two reads', async () => {
    loader.lastId = 420;
    const session = open();
    await session.poll();
    loader.firstId = 500;
    loader.lastId = 502;
    await session.poll();
    expect(shownIds(session).slice(-6)).toEqual([419, 420, 'gap', 500, 501, 502]);
    expect(shownIds(session).filter((id) => id === 'gap')).toHaveLength(1);
    await session.poll();
    expect(shownIds(session).filter((id) => id === 'gap')).toHaveLength(1);
  });

  it('keeps the last 2000 lines, gap markers included', async () => {
    loader.lastId = 0;
    const session = open();
    await session.poll();
    loader.lastId = 1999;
    for (let i = 0; i < 8 && session.lastId! < 1999; i++) await session.poll();
    loader.firstId = 2100;
    loader.lastId = 2101;
    await session.poll();
    const ids = shownIds(session);
    expect(ids).toHaveLength(MAX_LINES);
    expect(ids.slice(-3)).toEqual(['gap', 2100, 2101]);
    expect(ids[0]).toBe(3);
  });

  it('keeps the output of an ended session until a new one starts', async () => {
    loader.lastId = 3;
    const session = open();
    await session.poll();
    loader.processId = null;
    await session.poll();
    expect(session.snapshot).toBeNull();
    expect(session.stale).toBe(true);
    expect(session.problem).toBe(NOT_RUNNING);
    expect(shownIds(session)).toEqual([1, 2, 3]);

    loader.processId = 5151;
    loader.sessionId = 'session-2';
    loader.firstId = 1;
    loader.lastId = 2;
    await session.poll();
    expect(session.stale).toBe(false);
    expect(shownIds(session)).toEqual([1, 2]);
    expect(session.processId).toBe(5151);
  });

  it('starts over from the first answer of a restarted game', async () => {
    loader.lastId = 40;
    const session = open();
    await session.poll();
    loader.processId = 777;
    loader.lastId = 5;
    await session.poll();
    expect(loader.reads).toEqual([null, 40, null]);
    expect(shownIds(session)).toEqual([1, 2, 3, 4, 5]);
  });

  it('shows a failed read above the output and keeps the output', async () => {
    loader.lastId = 2;
    const session = open();
    await session.poll();
    fake.on('read_loader_console', () => {
      throw 'The Loader console did not answer within 6 seconds.';
    });
    await session.poll();
    expect(session.readError).toBe('Could not read the Loader console: The Loader console did not answer within 6 seconds.');
    expect(shownIds(session)).toEqual([1, 2]);
  });

  it('never overlaps polls, pauses while hidden, and drops answers after the panel went away', async () => {
    const held = deferred<ConsoleReadAnswer>();
    fake.on('read_loader_console', () => held.promise);
    const session = open();
    const first = session.poll();
    await session.poll();
    visible = false;
    await session.poll();
    expect(fake.commands()).toEqual(['read_loader_console']);
    session.dispose();
    loader.lastId = 3;
    held.resolve(loader.read(null));
    await first;
    expect(session.snapshot).toBeNull();
    expect(session.lines).toEqual([]);
  });

  it.each([
    ['Warning', 'warning'],
    ['FATAL', 'fatal'],
    ['Message', 'message'],
    ['debug', 'debug'],
    ['Trace', 'info'],
    [undefined, 'info'],
  ])('shows level %s as %s', (level, shown) => {
    expect(entryLevel(level)).toBe(shown);
  });
});

describe('sending console commands', () => {
  async function connected(kind: 'player' | 'server' = 'player'): Promise<LoaderConsole> {
    loader.lastId = 10;
    const session = open(kind);
    await session.poll();
    return session;
  }

  it('sends the command with its arguments and the last id, then reads at once', async () => {
    const session = await connected();
    session.command = ' spawn ';
    session.arguments = ' axe 2 ';
    await session.send();
    expect(loader.submits).toEqual([
      {
        executable: '/games/Sons/SonsOfTheForest.exe',
        installationId: 'id-1',
        processId: 4242,
        command: 'spawn',
        arguments: 'axe 2',
        confirmed: false,
        after: 10,
      },
    ]);
    expect(session.message).toBe('Sent spawn. Its result appears under Recent results once the game runs it.');
    expect(session.messageIsError).toBe(false);
    expect([session.command, session.arguments]).toEqual(['', '']);
    expect(session.resultsFrom).toBe(10);
    expect(loader.reads.at(-1)).toBe(10);
  });

  it('asks before sending a command that requires confirmation, with the arguments of that moment', async () => {
    const session = await connected('server');
    session.command = 'kick';
    session.arguments = '7656';
    await session.send();
    expect(session.pending).toEqual({ command: 'kick', arguments: '7656' });
    expect(loader.submits).toEqual([]);
    expect(session.canRun).toBe(false);
    session.arguments = 'changed';
    await session.send(true);
    expect(loader.submits).toMatchObject([{ command: 'kick', arguments: '7656', confirmed: true }]);
    expect(session.pending).toBeNull();
    expect(session.message).toBe('Sent kick. Its result appears under Recent results once the server runs it.');
  });

  it('sends a command that takes no arguments without them', async () => {
    const session = await connected();
    session.command = 'save';
    session.arguments = 'leftover';
    await session.send();
    expect(loader.submits).toMatchObject([{ command: 'save', arguments: '' }]);
  });

  it.each([
    [{ accepted: false, detail: 'Not now.' }, 'spawn was not accepted: Not now.'],
    [{ accepted: false, detail: '' }, 'spawn was not accepted: the console refused it.'],
    [
      'Could not connect to the Loader console: Connection refused (os error 111) The command may already be queued; check the output before sending it again.',
      'Could not send spawn: Could not connect to the Loader console: Connection refused (os error 111) The command may already be queued; check the output before sending it again.',
    ],
  ])('keeps the command after %j', async (submitAnswer, message) => {
    loader.submitAnswer = submitAnswer;
    const session = await connected();
    session.command = 'spawn';
    await session.send();
    expect(session.message).toBe(message);
    expect(session.messageIsError).toBe(true);
    expect(session.command).toBe('spawn');
  });

  it('lets an unlisted command through and holds back a disabled one', async () => {
    loader.commands = [command('spawn', { enabled: false })];
    const session = await connected();
    session.command = 'spawn';
    expect(session.canRun).toBe(false);
    session.command = 'something-else';
    expect(session.canRun).toBe(true);
  });

  it('shows the newest command results after the send', () => {
    const lines = [1, 2, 3, 4, 5, 6, 7, 8, 9].map((id) => ({
      kind: 'entry' as const,
      key: String(id),
      entry: entry(id, id === 2 || id >= 4 ? 'Commands' : 'Loader'),
    }));
    expect(recentResults(lines, 1).map((result) => result.id)).toEqual([5, 6, 7, 8, 9]);
    expect(recentResults(lines, 7).map((result) => result.id)).toEqual([8, 9]);
    expect(recentResults(lines, null)).toEqual([]);
  });
});
