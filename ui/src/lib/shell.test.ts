import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Channel, invoke, listen } from './shell';

// Stands in for WebKit's "invoke" message handler: records what the page posts and answers with
// the envelope the native shell sends.
function installHandler(answer: (message: any) => unknown) {
  const posted: any[] = [];
  window.webkit = {
    messageHandlers: {
      invoke: {
        postMessage: async (message: unknown) => {
          posted.push(message);
          return answer(message) as any;
        },
      },
    },
  };
  return posted;
}

const native = () => window.__KESTRINE_IPC__!;

describe('invoke', () => {
  afterEach(() => {
    delete window.webkit;
  });

  it('posts the name and the JSON text of the arguments, and resolves with the parsed result', async () => {
    const posted = installHandler(() => ({ ok: '{"digest":"ab","size":3}' }));
    await expect(invoke('sha256_file', { path: '/tmp/a b', n: 1 })).resolves.toEqual({
      digest: 'ab',
      size: 3,
    });
    expect(posted).toEqual([{ command: 'sha256_file', args: '{"path":"/tmp/a b","n":1}' }]);
  });

  it('resolves with null for a command without a value and sends {} without arguments', async () => {
    const posted = installHandler(() => ({ ok: 'null' }));
    await expect(invoke('open_folder')).resolves.toBeNull();
    expect(posted[0].args).toBe('{}');
  });

  it('rejects with the parsed failure value, the message string itself', async () => {
    installHandler(() => ({ error: '"Command x not found"' }));
    await expect(invoke('x')).rejects.toBe('Command x not found');
  });

  it('rejects without the native shell', async () => {
    await expect(invoke('x')).rejects.toBe('The native shell is not available.');
  });
});

describe('events', () => {
  it('delivers the parsed payload to the listeners of that event only, until unlistened', () => {
    const joins: unknown[] = [];
    const others: unknown[] = [];
    const stop = listen('community-join-pending', (e) => joins.push(e));
    listen('nexus-sign-in', (e) => others.push(e));

    native().event('community-join-pending', 'null');
    native().event('unheard-event', '{"a":1}');
    stop();
    native().event('community-join-pending', 'null');

    expect(joins).toEqual([{ event: 'community-join-pending', payload: null }]);
    expect(others).toEqual([]);
  });

  it('keeps delivering to other listeners when one throws or the payload is not JSON', () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: unknown[] = [];
    listen('x', () => {
      throw new Error('listener fault');
    });
    listen('x', (e) => seen.push(e.payload));

    native().event('x', '{not json');
    native().event('x', '{"attempt":2,"error":null}');

    expect(seen).toEqual([{ attempt: 2, error: null }]);
    expect(errors).toHaveBeenCalled();
    errors.mockRestore();
  });
});

describe('Channel', () => {
  let posted: any[];
  beforeEach(() => {
    posted = installHandler(() => ({ ok: 'null' }));
  });

  it('travels as its marker among the arguments and receives its own messages in order', async () => {
    const received: unknown[] = [];
    const progress = new Channel<{ received: number; total: number }>((m) => received.push(m));
    const other = new Channel(() => received.push('wrong channel'));

    await invoke('download_to_cache', { url: 'https://example.org/a.zip', onProgress: progress });
    expect(JSON.parse(posted[0].args).onProgress).toBe(`__CHANNEL__:${progress.id}`);
    expect(other.id).not.toBe(progress.id);

    native().channel(progress.id, '{"received":1,"total":4}');
    native().channel(progress.id, '{"received":4,"total":4}');
    progress.close();
    native().channel(progress.id, '{"received":5,"total":4}');

    expect(received).toEqual([
      { received: 1, total: 4 },
      { received: 4, total: 4 },
    ]);
  });
});
