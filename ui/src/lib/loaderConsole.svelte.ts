// The Loader console of one installation as the page follows it: polls of `read_loader_console`
// that append new entries in order (marking entries the loader dropped between two reads), and
// commands sent with `submit_loader_console`. Every reset numbers a new generation; answers from an
// older generation (before a restart of the game, or after the panel went away) are dropped.

import { invoke } from './shell';
import { failureText, type SelectedInstallation } from './stores';

export interface ConsoleEntry {
  id: number;
  timestamp: string;
  level: string;
  source: string;
  message: string;
}

export interface ConsoleCommand {
  name: string;
  description: string;
  enabled: boolean;
  requiresConfirmation: boolean;
  acceptsArguments: boolean;
}

export interface ConsoleSnapshot {
  sessionId: string;
  phase: string;
  summary: string | null;
  ready: boolean;
  firstId: number;
  lastId: number;
  dropped?: unknown;
  mods: string[];
  entries: ConsoleEntry[];
  commands: ConsoleCommand[];
  accepted: boolean;
  detail: string | null;
}

export interface ConsoleReadAnswer {
  processId: number | null;
  problem: string | null;
  snapshot: ConsoleSnapshot | null;
}

export type ConsoleLine = { kind: 'entry'; key: string; entry: ConsoleEntry } | { kind: 'gap'; key: string };

export const MAX_LINES = 2000;
export const MAX_READS_PER_POLL = 8;
export const GAP_TEXT = 'Some earlier entries were dropped by the Loader.';

const LEVELS = new Set(['fatal', 'error', 'warning', 'message', 'info', 'debug']);

/** The entry's level in lower case when it is a known one, else "info". */
export function entryLevel(level: unknown): string {
  const lower = typeof level === 'string' ? level.toLowerCase() : '';
  return LEVELS.has(lower) ? lower : 'info';
}

/** The local time of the entry's timestamp, or empty when it does not parse. */
export function entryTime(timestamp: unknown): string {
  if (typeof timestamp !== 'string' || timestamp === '') return '';
  const time = new Date(timestamp);
  return Number.isNaN(time.getTime()) ? '' : time.toLocaleTimeString();
}

/** The last 5 command results after `resultsFrom`, oldest first. */
export function recentResults(lines: ConsoleLine[], resultsFrom: number | null): ConsoleEntry[] {
  if (resultsFrom === null) return [];
  const results: ConsoleEntry[] = [];
  for (const line of lines) {
    if (line.kind === 'entry' && line.entry.id > resultsFrom && line.entry.source.toLowerCase() === 'commands') {
      results.push(line.entry);
    }
  }
  return results.slice(-5);
}

export interface ConsoleHooks {
  /** Polls pause while the window's document is hidden. */
  isVisible(): boolean;
  /** New entries were appended; the view scrolls to them when it follows. */
  onNewEntries(): void;
}

export class LoaderConsole {
  lines = $state<ConsoleLine[]>([]);
  processId = $state<number | null>(null);
  snapshot = $state<ConsoleSnapshot | null>(null);
  problem = $state('');
  readError = $state('');
  sending = $state(false);
  pending = $state<{ command: string; arguments: string } | null>(null);
  message = $state('');
  messageIsError = $state(false);
  resultsFrom = $state<number | null>(null);
  stale = $state(false);
  command = $state('');
  arguments = $state('');

  lastId: number | null = null;
  sessionId = '';
  resetGeneration = 0;
  reading = false;
  private nextKey = 0;
  private readonly installation: SelectedInstallation;
  private readonly hooks: ConsoleHooks;

  constructor(installation: SelectedInstallation, hooks: ConsoleHooks) {
    this.installation = installation;
    this.hooks = hooks;
  }

  /** The listed command whose name is the trimmed command field, if any. */
  get currentCommand(): ConsoleCommand | undefined {
    return this.listed(this.command.trim());
  }

  get canRun(): boolean {
    const current = this.currentCommand;
    return (
      this.snapshot?.ready === true &&
      !this.sending &&
      this.pending === null &&
      this.command.trim() !== '' &&
      (current === undefined || current.enabled)
    );
  }

  private listed(name: string): ConsoleCommand | undefined {
    return this.snapshot?.commands.find((command) => command.name === name);
  }

  private key(): string {
    return String(++this.nextKey);
  }

  private get reference() {
    return { executable: this.installation.target.executable, installationId: this.installation.target.id };
  }

  /** Forgets the session; with `keepLines` the shown output stays, marked as stale. */
  reset(keepLines = false): void {
    this.resetGeneration += 1;
    if (!keepLines) this.lines = [];
    if (keepLines && this.lines.length > 0) this.stale = true;
    this.lastId = null;
    this.processId = null;
    this.sessionId = '';
    this.snapshot = null;
    this.pending = null;
    this.resultsFrom = null;
    this.message = '';
  }

  /** Called when the panel goes away: answers still on their way are dropped. */
  dispose(): void {
    this.resetGeneration += 1;
  }

  clearView(): void {
    this.lines = [];
  }

  async poll(): Promise<void> {
    if (this.reading || this.sending || !this.hooks.isVisible()) return;
    this.reading = true;
    let generation = this.resetGeneration;
    try {
      for (let read = 0; read < MAX_READS_PER_POLL; read++) {
        const answer = await invoke<ConsoleReadAnswer>('read_loader_console', { ...this.reference, after: this.lastId });
        if (generation !== this.resetGeneration) return;
        this.readError = '';
        const snapshot = answer.snapshot;
        if (!snapshot || answer.processId === null) {
          if (this.processId !== null) this.reset(true);
          this.problem = answer.problem ?? '';
          return;
        }
        if (this.lastId !== null && (answer.processId !== this.processId || snapshot.sessionId !== this.sessionId)) {
          // The game restarted, or the loader began a new session: start over from its entries.
          this.reset(false);
          generation = this.resetGeneration;
          continue;
        }
        if (this.stale) {
          this.lines = [];
          this.stale = false;
        }
        this.processId = answer.processId;
        this.sessionId = snapshot.sessionId;
        this.snapshot = snapshot;
        this.problem = '';
        if (!this.take(snapshot)) return;
      }
    } catch (error) {
      if (generation === this.resetGeneration) this.readError = `Could not read the Loader console: ${failureText(error)}`;
    } finally {
      this.reading = false;
    }
  }

  // Appends the snapshot's new entries; answers whether there is more to read at once.
  private take(snapshot: ConsoleSnapshot): boolean {
    const lastId = this.lastId;
    const fresh = snapshot.entries.filter((entry) => lastId === null || entry.id > lastId);
    if (fresh.length === 0) {
      if (lastId === null) this.lastId = snapshot.lastId;
      return false;
    }
    const added: ConsoleLine[] = [];
    // Entries between the last one taken and the oldest the loader still holds are gone.
    if (lastId !== null && snapshot.firstId > lastId + 1) added.push({ kind: 'gap', key: this.key() });
    for (const entry of fresh) added.push({ kind: 'entry', key: this.key(), entry });
    this.lines = [...this.lines, ...added].slice(-MAX_LINES);
    this.lastId = fresh[fresh.length - 1].id;
    this.hooks.onNewEntries();
    return this.lastId < snapshot.lastId;
  }

  /** Sends the command bar's command, or the pending one once the user confirmed it. */
  async send(confirmed = false): Promise<void> {
    let command: string;
    let args: string;
    if (confirmed) {
      if (!this.pending) return;
      ({ command, arguments: args } = this.pending);
    } else {
      command = this.command.trim();
      const listed = this.listed(command);
      args = listed && !listed.acceptsArguments ? '' : this.arguments.trim();
    }
    if (command === '' || this.processId === null || this.sending) return;
    if (!confirmed && this.listed(command)?.requiresConfirmation) {
      this.pending = { command, arguments: args };
      return;
    }

    const generation = this.resetGeneration;
    const after = this.lastId ?? 0;
    this.sending = true;
    this.message = '';
    try {
      const answer = await invoke<ConsoleSnapshot>('submit_loader_console', {
        ...this.reference,
        processId: this.processId,
        command,
        arguments: args,
        confirmed,
        after,
      });
      if (generation !== this.resetGeneration) return;
      this.pending = null;
      if (answer.accepted) {
        const runner = this.installation.target.kind === 'server' ? 'server' : 'game';
        this.message = `Sent ${command}. Its result appears under Recent results once the ${runner} runs it.`;
        this.messageIsError = false;
        this.resultsFrom = after;
        this.command = '';
        this.arguments = '';
      } else {
        this.message = `${command} was not accepted: ${answer.detail || 'the console refused it.'}`;
        this.messageIsError = true;
      }
    } catch (error) {
      if (generation !== this.resetGeneration) return;
      this.pending = null;
      this.message = `Could not send ${command}: ${failureText(error)}`;
      this.messageIsError = true;
      this.resultsFrom = after;
    } finally {
      this.sending = false;
      void this.poll();
    }
  }
}
