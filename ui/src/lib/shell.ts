// The page's one way to the native side: commands, events and per-call channels.
//
// The native shell injects nothing into the page. Commands travel over WebKit's script message
// handler "invoke" (whose reply settles the promise); events and channel messages arrive as calls
// of the entry object this module installs on window, each carrying its JSON as text.

/** The native shell's answer to one call: exactly one of the two holds JSON text. */
type Reply = { ok: string } | { error: string };

interface InvokeMessageHandler {
  postMessage(message: unknown): Promise<Reply>;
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
  const reply = await handler.postMessage({ command, args: JSON.stringify(args) });
  if ('error' in reply) {
    throw JSON.parse(reply.error);
  }
  return JSON.parse(reply.ok) as T;
}

export interface ShellEvent<T> {
  event: string;
  payload: T;
}

export type EventCallback<T> = (event: ShellEvent<T>) => void;
export type Unlisten = () => void;

const listeners = new Map<string, Set<EventCallback<unknown>>>();

/** Calls `callback` for every later event of that name; the returned function stops it. */
export function listen<T>(event: string, callback: EventCallback<T>): Unlisten {
  let callbacks = listeners.get(event);
  if (!callbacks) {
    callbacks = new Set();
    listeners.set(event, callbacks);
  }
  const entry = callback as EventCallback<unknown>;
  callbacks.add(entry);
  return () => {
    callbacks.delete(entry);
    if (callbacks.size === 0 && listeners.get(event) === callbacks) {
      listeners.delete(event);
    }
  };
}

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
