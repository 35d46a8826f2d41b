// The page's one way to the native side: commands, events, per-call channels, and the shell's
// plug-ins (window, path helpers, dialogs, file system, shell open).
//
// The native shell injects nothing into the page. Calls travel over WebKit's script message
// handler "invoke", whose reply settles the promise; events and channel messages arrive as calls
// of the entry object this module installs on window, each carrying its JSON as text. Plug-in
// operations are calls named "plugin:<name>|<operation>"; the shell checks each against the
// page's access rules and rejects what they do not allow.

interface InvokeMessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

/** The native shell's answer to one call: exactly one of the two holds JSON text. */
type Reply = { ok: string } | { error: string };

// The shell answers every call through the reply's error message, the one reply that carries
// plain text, never a script value: "ok:" or "error:", then the answer's JSON.
const OK_PREFIX = 'ok:';
const ERROR_PREFIX = 'error:';

/** Posts one call and reads the shell's answer out of how WebKit settled it. */
async function postCall(handler: InvokeMessageHandler, message: { command: string; args: string }): Promise<Reply> {
  let settled: unknown;
  try {
    await handler.postMessage(message);
  } catch (failure) {
    settled = failure;
  }
  const text = (settled as { message?: unknown } | undefined)?.message;
  if (typeof text === 'string') {
    if (text.startsWith(OK_PREFIX)) return { ok: text.slice(OK_PREFIX.length) };
    if (text.startsWith(ERROR_PREFIX)) return { error: text.slice(ERROR_PREFIX.length) };
  }
  // WebKit settled the call itself: the shell never answered it.
  throw 'The native shell did not answer the call.';
}

/** What the native side calls; every payload is JSON text, parsed here. */
export interface NativeEntry {
  event(name: string, payloadJson: string): void;
  channel(id: number, messageJson: string): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { invoke?: InvokeMessageHandler } };
    __KESTRINE_IPC__?: NativeEntry;
  }
}

// Always a JSON object: WebKit's message channel carries no byte arrays, and no command takes them.
export type InvokeArgs = Record<string, unknown>;

/**
 * Calls a native command. Resolves with the command's parsed JSON result; rejects with its parsed
 * failure value (for this program's commands, the error message as a string).
 */
export async function invoke<T>(command: string, args: InvokeArgs = {}): Promise<T> {
  const handler = window.webkit?.messageHandlers?.invoke;
  if (!handler) {
    throw 'The native shell is not available.';
  }
  const reply = await postCall(handler, { command, args: JSON.stringify(args) });
  if ('error' in reply) {
    throw JSON.parse(reply.error);
  }
  return JSON.parse(reply.ok) as T;
}

// ---- Events ----

export interface ShellEvent<T> {
  event: string;
  payload: T;
}

export type EventCallback<T> = (event: ShellEvent<T>) => void;
export type Unlisten = () => void;

const listeners = new Map<string, Set<EventCallback<unknown>>>();

function removeListener(event: string, entry: EventCallback<unknown>): boolean {
  const callbacks = listeners.get(event);
  if (!callbacks || !callbacks.delete(entry)) return false;
  if (callbacks.size === 0) listeners.delete(event);
  return true;
}

/**
 * Registers `callback` for every later event of that name with the shell. Resolves, once the
 * shell has taken the registration, with the function that stops it.
 */
export async function listen<T>(event: string, callback: EventCallback<T>): Promise<Unlisten> {
  const entry = callback as EventCallback<unknown>;
  let callbacks = listeners.get(event);
  if (!callbacks) {
    callbacks = new Set();
    listeners.set(event, callbacks);
  }
  callbacks.add(entry);
  let eventId: number;
  try {
    eventId = await invoke<number>('plugin:event|listen', { event });
  } catch (error) {
    removeListener(event, entry);
    throw error;
  }
  return () => {
    if (removeListener(event, entry)) {
      invoke('plugin:event|unlisten', { event, eventId }).catch((error) =>
        console.warn(`Could not stop listening to ${event}:`, error),
      );
    }
  };
}

/** Sends an event to every page of the application, this one included. */
export function emit(event: string, payload: unknown = null): Promise<void> {
  return invoke('plugin:event|emit', { event, payload });
}

// ---- Channels ----

const channels = new Map<number, Channel<unknown>>();
let nextChannelId = 1;

/**
 * A per-call stream of messages from a native command: pass it among the arguments of `invoke`.
 * It travels as a marker text the native side turns back into a sender for this page.
 */
export class Channel<T> {
  readonly id: number;
  onmessage: (message: T) => void;

  constructor(onmessage: (message: T) => void = () => {}) {
    this.id = nextChannelId++;
    this.onmessage = onmessage;
    channels.set(this.id, this as Channel<unknown>);
  }

  /** Stops delivery; call it once the command that used the channel has settled. */
  close(): void {
    channels.delete(this.id);
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

function parseOrReport(json: string, what: string): { value: unknown } | undefined {
  try {
    return { value: JSON.parse(json) };
  } catch (error) {
    console.error(`Dropped a ${what} that is not JSON:`, error);
    return undefined;
  }
}

const nativeEntry: NativeEntry = {
  event(name, payloadJson) {
    const callbacks = listeners.get(name);
    if (!callbacks) return;
    const parsed = parseOrReport(payloadJson, `payload of event ${name}`);
    if (!parsed) return;
    for (const callback of [...callbacks]) {
      try {
        callback({ event: name, payload: parsed.value });
      } catch (error) {
        console.error(`A listener of event ${name} failed:`, error);
      }
    }
  },
  channel(id, messageJson) {
    const channel = channels.get(id);
    if (!channel) return;
    const parsed = parseOrReport(messageJson, `message of channel ${id}`);
    if (parsed) channel.onmessage(parsed.value);
  },
};

Object.defineProperty(window, '__KESTRINE_IPC__', {
  value: Object.freeze(nativeEntry),
  configurable: true,
});

// ---- The page's window ----

/** Operations on the window that shows this page. */
export const appWindow = {
  minimize: (): Promise<void> => invoke('plugin:window|minimize'),
  toggleMaximize: (): Promise<void> => invoke('plugin:window|toggle_maximize'),
  close: (): Promise<void> => invoke('plugin:window|close'),
  isMaximized: (): Promise<boolean> => invoke('plugin:window|is_maximized'),
  startDragging: (): Promise<void> => invoke('plugin:window|start_dragging'),
};

/**
 * Elements with this attribute move the window: a primary-button press starts a window drag and
 * a double click toggles maximise. Presses on buttons, links and fields inside them do not.
 */
export const DRAG_REGION = 'data-drag-region';

function onDragRegionPress(event: MouseEvent): void {
  if (event.button !== 0 || !(event.target instanceof Element)) return;
  if (!event.target.closest(`[${DRAG_REGION}]`)) return;
  if (event.target.closest('button, a, input, textarea, select, [contenteditable="true"]')) return;
  event.preventDefault();
  const operation = event.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
  invoke(operation).catch((error) => console.error('Failed to start window drag', error));
}

document.addEventListener('mousedown', onDragRegionPress);

// ---- Path helpers ----

export const path = {
  /** The per-user cache folder of the application. */
  appCacheDir: (): Promise<string> => invoke('plugin:path|resolve_directory', { directory: 'AppCache' }),
  join: (...paths: string[]): Promise<string> => invoke('plugin:path|join', { paths }),
  dirname: (p: string): Promise<string> => invoke('plugin:path|dirname', { path: p }),
  basename: (p: string, ext?: string): Promise<string> => invoke('plugin:path|basename', { path: p, ext: ext ?? null }),
  extname: (p: string): Promise<string> => invoke('plugin:path|extname', { path: p }),
  normalize: (p: string): Promise<string> => invoke('plugin:path|normalize', { path: p }),
  isAbsolute: (p: string): Promise<boolean> => invoke('plugin:path|is_absolute', { path: p }),
};

/** The address under which the shell serves `name` through the custom scheme `scheme`. */
export function convertFileSrc(name: string, scheme: string): string {
  return `${scheme}://localhost/${encodeURIComponent(name)}`;
}

// ---- Dialogs ----

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  defaultPath?: string;
  directory?: boolean;
  multiple?: boolean;
  /** A picked folder opens everything below it to the page's file access, not only its contents. */
  recursive?: boolean;
  filters?: FileFilter[];
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: FileFilter[];
}

export type MessageKind = 'info' | 'warning' | 'error';

export interface ConfirmOptions {
  title?: string;
  kind?: MessageKind;
  okLabel?: string;
  cancelLabel?: string;
}

export const dialog = {
  /** The picked path, the picked paths with `multiple`, or null when cancelled. */
  open: (options: OpenDialogOptions = {}): Promise<string | string[] | null> => invoke('plugin:dialog|open', { ...options }),
  /** The named path, or null when cancelled. */
  save: (options: SaveDialogOptions = {}): Promise<string | null> => invoke('plugin:dialog|save', { ...options }),
  message: async (message: string, options: { title?: string; kind?: MessageKind; okLabel?: string } = {}) => {
    await invoke<boolean>('plugin:dialog|message', { message, ...options });
  },
  /** True when the user chose the OK button. */
  confirm: (message: string, options: ConfirmOptions = {}): Promise<boolean> =>
    invoke('plugin:dialog|message', {
      message,
      ...options,
      okLabel: options.okLabel ?? 'OK',
      cancelLabel: options.cancelLabel ?? 'Cancel',
    }),
};

// ---- File system (within the page's file scopes) ----

export interface DirEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
  isSymlink: boolean;
}

export const fs = {
  exists: (p: string): Promise<boolean> => invoke('plugin:fs|exists', { path: p }),
  mkdir: (p: string, options: { recursive?: boolean } = {}): Promise<void> =>
    invoke('plugin:fs|mkdir', { path: p, recursive: options.recursive ?? false }),
  readDir: (p: string): Promise<DirEntry[]> => invoke('plugin:fs|read_dir', { path: p }),
  readTextFile: (p: string): Promise<string> => invoke('plugin:fs|read_text_file', { path: p }),
  remove: (p: string, options: { recursive?: boolean } = {}): Promise<void> =>
    invoke('plugin:fs|remove', { path: p, recursive: options.recursive ?? false }),
  /** With `replace: false` an entry already at `newPath` is left alone and the rename fails. */
  rename: (oldPath: string, newPath: string, options: { replace?: boolean } = {}): Promise<void> =>
    invoke('plugin:fs|rename', { oldPath, newPath, replace: options.replace ?? true }),
  writeTextFile: (p: string, contents: string): Promise<void> => invoke('plugin:fs|write_text_file', { path: p, contents }),
};

// ---- HTTP fetch ----

export interface FetchOptions {
  method?: string;
  headers?: Record<string, string>;
  body?: string | Uint8Array;
  maxRedirections?: number;
}

export interface FetchAnswer {
  status: number;
  statusText: string;
  /** The address that answered, after redirects. */
  url: string;
  headers: [string, string][];
  body: Uint8Array;
}

interface FetchHead {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
  rid: number;
}

/** One part of a response body: its bytes as Base64 text, and whether it was the last. */
interface BodyPart {
  data: string;
  done: boolean;
}

function fromBase64(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function joinParts(parts: Uint8Array[]): Uint8Array {
  if (parts.length === 1) return parts[0];
  const whole = new Uint8Array(parts.reduce((length, part) => length + part.length, 0));
  let at = 0;
  for (const part of parts) {
    whole.set(part, at);
    at += part.length;
  }
  return whole;
}

/**
 * Fetches through the shell, which holds the address and every redirect to the page's URL scope
 * (a refusal rejects with "url not allowed on the configured scope: ..."). An aborted signal
 * cancels the request, or drops its body once the answer has come. The body arrives in parts.
 */
export async function httpFetch(url: string, options: FetchOptions = {}, signal?: AbortSignal): Promise<FetchAnswer> {
  if (signal?.aborted) throw signal.reason;
  const data = options.body === undefined ? null : typeof options.body === 'string' ? options.body : Array.from(options.body);
  const rid = await invoke<number>('plugin:http|fetch', {
    clientConfig: {
      method: options.method ?? 'GET',
      url,
      headers: Object.entries(options.headers ?? {}),
      data,
      maxRedirections: options.maxRedirections ?? null,
    },
  });
  const cancel = () => invoke('plugin:http|fetch_cancel', { rid }).catch(() => undefined);
  signal?.addEventListener('abort', cancel, { once: true });
  // A cancel ends the send or read under way; the caller's reason is the answer, not the shell's.
  const step = <T>(command: string) =>
    invoke<T>(command, { rid }).catch((error: unknown) => {
      throw signal?.aborted ? signal.reason : error;
    });
  try {
    // Aborted while the request was being made: no abort event comes any more, so cancel here or
    // the shell keeps the request.
    if (signal?.aborted) {
      await cancel();
      throw signal.reason;
    }
    const head = await step<FetchHead>('plugin:http|fetch_send');
    const parts: Uint8Array[] = [];
    for (;;) {
      if (signal?.aborted) {
        await invoke('plugin:http|fetch_cancel_body', { rid }).catch(() => undefined);
        throw signal.reason;
      }
      const part = await step<BodyPart>('plugin:http|fetch_read_body');
      parts.push(fromBase64(part.data));
      if (part.done) break;
    }
    return { status: head.status, statusText: head.statusText, url: head.url, headers: head.headers, body: joinParts(parts) };
  } finally {
    signal?.removeEventListener('abort', cancel);
  }
}

// ---- Shell open ----

/** Opens an http, https, mailto or tel link with the desktop's default program. */
export function openUrl(url: string): Promise<void> {
  return invoke('plugin:shell|open', { path: url });
}

const OUTSIDE_LINK = /^(https?:\/\/|mailto:|tel:)/i;

// Links that ask for a new window leave the page for the desktop's default program.
function onOutsideLinkClick(event: MouseEvent): void {
  if (event.defaultPrevented || !(event.target instanceof Element)) return;
  const link = event.target.closest('a');
  if (!link || link.target !== '_blank' || !OUTSIDE_LINK.test(link.href)) return;
  event.preventDefault();
  openUrl(link.href).catch((error) => console.error('Could not open the link', error));
}

document.addEventListener('click', onOutsideLinkClick);
