// A stand-in for the page's shell-interface module (lib/shell.ts) in page tests:
//   vi.mock('../lib/shell', () => import('../test/fakeShell'));
// Every call is recorded in order; a command answers through the handler a test gave it, and a
// command without one fails as the native side fails a name it does not know.

type Handler = (args: Record<string, unknown>) => unknown;
type Callback = (event: { event: string; payload: unknown }) => void;

export const fake = {
  calls: [] as { command: string; args: Record<string, unknown> }[],
  handlers: new Map<string, Handler>(),
  listeners: new Map<string, Set<Callback>>(),

  reset(): void {
    this.calls = [];
    this.handlers = new Map();
    this.listeners = new Map();
    let nextListener = 0;
    this.on('plugin:event|listen', () => ++nextListener);
    this.on('plugin:event|unlisten', () => null);
    this.on('plugin:window|is_maximized', () => false);
    for (const op of ['minimize', 'toggle_maximize', 'close', 'start_dragging', 'internal_toggle_maximize']) {
      this.on(`plugin:window|${op}`, () => null);
    }
    this.on('plugin:shell|open', () => null);
  },

  on(command: string, handler: Handler): void {
    this.handlers.set(command, handler);
  },

  /** The names of the calls made so far, in order. */
  commands(): string[] {
    return this.calls.map((call) => call.command);
  },

  /** Delivers an event to the page's listeners, as the native side does. */
  emit(event: string, payload: unknown = null): void {
    for (const callback of [...(this.listeners.get(event) ?? [])]) callback({ event, payload });
  },
};
fake.reset();

export async function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  fake.calls.push({ command, args });
  const handler = fake.handlers.get(command);
  if (!handler) throw `Command ${command} not found`;
  return (await handler(args)) as T;
}

export async function listen<T>(event: string, callback: (event: { event: string; payload: T }) => void) {
  const entry = callback as Callback;
  if (!fake.listeners.has(event)) fake.listeners.set(event, new Set());
  fake.listeners.get(event)!.add(entry);
  try {
    await invoke('plugin:event|listen', { event });
  } catch (error) {
    fake.listeners.get(event)!.delete(entry);
    throw error;
  }
  return () => {
    fake.listeners.get(event)?.delete(entry);
  };
}

export function emit(event: string, payload: unknown = null): Promise<void> {
  return invoke('plugin:event|emit', { event, payload });
}

export class Channel<T> {
  static nextId = 1;
  readonly id = Channel.nextId++;
  constructor(public onmessage: (message: T) => void = () => {}) {}
  close(): void {}
  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

export const appWindow = {
  minimize: (): Promise<void> => invoke('plugin:window|minimize'),
  toggleMaximize: (): Promise<void> => invoke('plugin:window|toggle_maximize'),
  close: (): Promise<void> => invoke('plugin:window|close'),
  isMaximized: (): Promise<boolean> => invoke('plugin:window|is_maximized'),
  startDragging: (): Promise<void> => invoke('plugin:window|start_dragging'),
};

export const DRAG_REGION = 'data-drag-region';

export const path = {
  appCacheDir: (): Promise<string> => invoke('plugin:path|resolve_directory', { directory: 'AppCache' }),
  join: (...paths: string[]): Promise<string> => invoke('plugin:path|join', { paths }),
  dirname: (p: string): Promise<string> => invoke('plugin:path|dirname', { path: p }),
  basename: (p: string, ext?: string): Promise<string> => invoke('plugin:path|basename', { path: p, ext: ext ?? null }),
  extname: (p: string): Promise<string> => invoke('plugin:path|extname', { path: p }),
  normalize: (p: string): Promise<string> => invoke('plugin:path|normalize', { path: p }),
  isAbsolute: (p: string): Promise<boolean> => invoke('plugin:path|is_absolute', { path: p }),
};

export function convertFileSrc(name: string, scheme: string): string {
  return `${scheme}://localhost/${encodeURIComponent(name)}`;
}

export const dialog = {
  open: (options = {}): Promise<string | string[] | null> => invoke('plugin:dialog|open', { ...options }),
  save: (options = {}): Promise<string | null> => invoke('plugin:dialog|save', { ...options }),
  message: async (message: string, options = {}) => {
    await invoke('plugin:dialog|message', { message, ...options });
  },
  confirm: (message: string, options: Record<string, unknown> = {}): Promise<boolean> =>
    invoke('plugin:dialog|message', { message, okLabel: 'OK', cancelLabel: 'Cancel', ...options }),
};

export const fs = {
  exists: (p: string): Promise<boolean> => invoke('plugin:fs|exists', { path: p }),
  mkdir: (p: string, options: { recursive?: boolean } = {}): Promise<void> =>
    invoke('plugin:fs|mkdir', { path: p, recursive: options.recursive ?? false }),
  readDir: (p: string): Promise<unknown[]> => invoke('plugin:fs|read_dir', { path: p }),
  readTextFile: (p: string): Promise<string> => invoke('plugin:fs|read_text_file', { path: p }),
  remove: (p: string, options: { recursive?: boolean } = {}): Promise<void> =>
    invoke('plugin:fs|remove', { path: p, recursive: options.recursive ?? false }),
  /** With `replace: false` an entry already at `newPath` is left alone and the rename fails. */
  rename: (oldPath: string, newPath: string, options: { replace?: boolean } = {}): Promise<void> =>
    invoke('plugin:fs|rename', { oldPath, newPath, replace: options.replace ?? true }),
  writeTextFile: (p: string, contents: string): Promise<void> => invoke('plugin:fs|write_text_file', { path: p, contents }),
};

/** The page's HTTP fetch: a test answers "plugin:http|fetch" {url, method} with {status, body (text)}. */
export async function httpFetch(url: string, options: { method?: string } = {}) {
  const answer = await invoke<{ status: number; body?: string }>('plugin:http|fetch', { url, method: options.method ?? 'GET' });
  return { status: answer.status, statusText: '', url, headers: [], body: new TextEncoder().encode(answer.body ?? '') };
}

export function openUrl(url: string): Promise<void> {
  return invoke('plugin:shell|open', { path: url });
}

export interface ShownMessage {
  message: string;
  title?: string;
  kind?: string;
  okLabel?: string;
  cancelLabel?: string;
}

/** Answers every message box with `answer()`; the list fills with the boxes shown, in order. */
export function recordMessages(answer: () => boolean = () => true): ShownMessage[] {
  const shown: ShownMessage[] = [];
  fake.on('plugin:dialog|message', (args) => {
    shown.push(args as unknown as ShownMessage);
    return answer();
  });
  return shown;
}

/** A promise a test settles by hand. */
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
