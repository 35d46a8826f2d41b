import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { appWindow, Channel, dialog, fs, httpFetch, invoke, listen, openUrl, path } from './shell';

// Stands in for WebKit's "invoke" message handler: records what the page posts and settles each
// call as WebKit settles the native shell's answer, rejecting with an Error whose message is
// "ok:" or "error:" and the answer's JSON.
function installHandler(answer: (message: any) => { ok: string } | { error: string }) {
  const posted: any[] = [];
  window.webkit = {
    messageHandlers: {
      invoke: {
        postMessage: async (message: unknown) => {
          posted.push(message);
          const reply = answer(message);
          throw new Error('ok' in reply ? `ok:${reply.ok}` : `error:${reply.error}`);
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

  it('keeps an answer whose JSON holds the other prefix, and reports a call WebKit settled itself', async () => {
    installHandler(() => ({ ok: '"error:ok:"' }));
    await expect(invoke('x')).resolves.toBe('error:ok:');
    const settledBy = (settle: () => Promise<unknown>) => {
      window.webkit = { messageHandlers: { invoke: { postMessage: settle } } };
    };
    for (const settle of [
      async () => undefined,
      async () => {
        throw new DOMException('', 'InvalidAccessError');
      },
      async () => {
        throw 'ok:1';
      },
    ]) {
      settledBy(settle);
      await expect(invoke('x')).rejects.toBe('The native shell did not answer the call.');
    }
  });
});

describe('events', () => {
  afterEach(() => {
    delete window.webkit;
  });

  it('registers with the shell and delivers the parsed payload to that event only, until unlistened', async () => {
    const posted = installHandler((m) => (m.command === 'plugin:event|listen' ? { ok: '7' } : { ok: 'null' }));
    const joins: unknown[] = [];
    const others: unknown[] = [];
    const stop = await listen('community-join-pending', (e) => joins.push(e));
    await listen('nexus-sign-in', (e) => others.push(e));

    native().event('community-join-pending', 'null');
    native().event('unheard-event', '{"a":1}');
    stop();
    stop(); // a second call changes nothing
    native().event('community-join-pending', 'null');

    expect(joins).toEqual([{ event: 'community-join-pending', payload: null }]);
    expect(others).toEqual([]);
    expect(posted.map((m) => [m.command, JSON.parse(m.args)])).toEqual([
      ['plugin:event|listen', { event: 'community-join-pending' }],
      ['plugin:event|listen', { event: 'nexus-sign-in' }],
      ['plugin:event|unlisten', { event: 'community-join-pending', eventId: 7 }],
    ]);
  });

  it('keeps no callback when the shell refuses the registration', async () => {
    installHandler(() => ({ error: '"Command plugin:event|listen not allowed by ACL"' }));
    const seen: unknown[] = [];
    await expect(listen('refused', (e) => seen.push(e))).rejects.toBe('Command plugin:event|listen not allowed by ACL');
    native().event('refused', 'null');
    expect(seen).toEqual([]);
  });

  it('keeps delivering to other listeners when one throws or the payload is not JSON', async () => {
    installHandler(() => ({ ok: '1' }));
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: unknown[] = [];
    await listen('x', () => {
      throw new Error('listener fault');
    });
    await listen('x', (e) => seen.push(e.payload));

    native().event('x', '{not json');
    native().event('x', '{"attempt":2,"error":null}');

    expect(seen).toEqual([{ attempt: 2, error: null }]);
    expect(errors).toHaveBeenCalled();
    errors.mockRestore();
  });
});

describe('plug-in calls', () => {
  let posted: any[];
  beforeEach(() => {
    posted = installHandler(() => ({ ok: 'null' }));
  });
  afterEach(() => {
    delete window.webkit;
    document.body.innerHTML = '';
  });
  const sent = () => posted.map((m) => [m.command, JSON.parse(m.args)]);

  it('names each operation as the shell knows it', async () => {
    await appWindow.minimize();
    await fs.remove('/cache/downloads/a.zip');
    await fs.rename('/a', '/b');
    await fs.rename('/b', '/c', { replace: false });
    await fs.writeTextFile('/cache/downloads/plan.json', '{}');
    await path.join('/a', 'b');
    await dialog.confirm('Remove it?', { okLabel: 'Remove' });
    await openUrl('https://example.org/');
    expect(sent()).toEqual([
      ['plugin:window|minimize', {}],
      ['plugin:fs|remove', { path: '/cache/downloads/a.zip', recursive: false }],
      ['plugin:fs|rename', { oldPath: '/a', newPath: '/b', replace: true }],
      ['plugin:fs|rename', { oldPath: '/b', newPath: '/c', replace: false }],
      ['plugin:fs|write_text_file', { path: '/cache/downloads/plan.json', contents: '{}' }],
      ['plugin:path|join', { paths: ['/a', 'b'] }],
      ['plugin:dialog|message', { message: 'Remove it?', okLabel: 'Remove', cancelLabel: 'Cancel' }],
      ['plugin:shell|open', { path: 'https://example.org/' }],
    ]);
  });

  it('moves the window from drag regions: a press drags, a double click toggles maximise', () => {
    document.body.innerHTML =
      '<header data-drag-region><span id="text">Title</span><button id="button">x</button></header><p id="out">x</p>';
    const press = (id: string, detail = 1, button = 0) =>
      document.getElementById(id)!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true, detail, button }));
    press('text');
    press('text', 2);
    press('text', 1, 2); // not the primary button
    press('button');
    press('out');
    expect(sent()).toEqual([
      ['plugin:window|start_dragging', {}],
      ['plugin:window|internal_toggle_maximize', {}],
    ]);
  });

  it('hands links that ask for a new window to the desktop', () => {
    document.body.innerHTML =
      '<a id="web" href="https://example.org/x" target="_blank"><b id="inner">x</b></a>' +
      '<a id="mail" href="mailto:team@example.org" target="_blank">m</a>' +
      '<a id="same" href="https://example.org/y">y</a>' +
      '<a id="file" href="file:///etc/passwd" target="_blank">f</a>';
    const click = (id: string) => {
      const event = new MouseEvent('click', { bubbles: true, cancelable: true });
      document.getElementById(id)!.dispatchEvent(event);
      return event.defaultPrevented;
    };
    expect(click('inner')).toBe(true);
    expect(click('mail')).toBe(true);
    expect(click('same')).toBe(false);
    expect(click('file')).toBe(false);
    expect(sent()).toEqual([
      ['plugin:shell|open', { path: 'https://example.org/x' }],
      ['plugin:shell|open', { path: 'mailto:team@example.org' }],
    ]);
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

describe('httpFetch', () => {
  afterEach(() => {
    delete window.webkit;
  });

  it('creates, sends and reads the request, passing the body as bytes and reading it in parts', async () => {
    // "hi", then the bytes 0, 255 and 10 as Base64.
    const parts = ['{"data":"aGk=","done":false}', '{"data":"AP8K","done":true}'];
    const answers: Record<string, () => string> = {
      'plugin:http|fetch': () => '4',
      'plugin:http|fetch_send': () => '{"status":200,"statusText":"OK","url":"https://x.test/b","headers":[["a","1"]],"rid":4}',
      'plugin:http|fetch_read_body': () => parts.shift()!,
    };
    const posted = installHandler((m) => ({ ok: answers[m.command]() }));
    const answer = await httpFetch('https://x.test/a', { method: 'POST', headers: { a: 'b' }, body: new Uint8Array([1, 2]) });
    expect(answer).toEqual({
      status: 200,
      statusText: 'OK',
      url: 'https://x.test/b',
      headers: [['a', '1']],
      body: new Uint8Array([104, 105, 0, 255, 10]),
    });
    expect(posted.map((m) => [m.command, JSON.parse(m.args)])).toEqual([
      ['plugin:http|fetch', { clientConfig: { method: 'POST', url: 'https://x.test/a', headers: [['a', 'b']], data: [1, 2], maxRedirections: null } }],
      ['plugin:http|fetch_send', { rid: 4 }],
      ['plugin:http|fetch_read_body', { rid: 4 }],
      ['plugin:http|fetch_read_body', { rid: 4 }],
    ]);
  });

  it('reads an empty body as no bytes', async () => {
    installHandler((m) => ({
      ok:
        m.command === 'plugin:http|fetch'
          ? '5'
          : m.command === 'plugin:http|fetch_send'
            ? '{"status":204,"statusText":"No Content","url":"u","headers":[],"rid":5}'
            : '{"data":"","done":true}',
    }));
    expect((await httpFetch('https://x.test/a')).body).toEqual(new Uint8Array([]));
  });

  it('cancels a request aborted while it was being made, and rejects with the reason', async () => {
    const controller = new AbortController();
    const posted = installHandler((m) => {
      if (m.command === 'plugin:http|fetch') controller.abort('stop');
      return { ok: m.command === 'plugin:http|fetch' ? '7' : 'null' };
    });
    await expect(httpFetch('https://x.test/a', {}, controller.signal)).rejects.toBe('stop');
    expect(posted.map((m) => [m.command, JSON.parse(m.args)])).toContainEqual(['plugin:http|fetch_cancel', { rid: 7 }]);
    expect(posted.map((m) => m.command)).not.toContain('plugin:http|fetch_send');
  });

  it('rejects with the reason when aborted while sending', async () => {
    const controller = new AbortController();
    installHandler((m) => {
      if (m.command === 'plugin:http|fetch_send') {
        controller.abort('stop');
        return { error: JSON.stringify('The request was cancelled.') };
      }
      return { ok: m.command === 'plugin:http|fetch' ? '8' : 'null' };
    });
    await expect(httpFetch('https://x.test/a', {}, controller.signal)).rejects.toBe('stop');
  });

  it('drops the body when aborted after the answer came', async () => {
    const controller = new AbortController();
    const posted = installHandler((m) => {
      if (m.command === 'plugin:http|fetch_send') controller.abort('stop');
      return { ok: m.command === 'plugin:http|fetch' ? '9' : m.command === 'plugin:http|fetch_send' ? '{"status":200,"statusText":"OK","url":"u","headers":[],"rid":9}' : 'null' };
    });
    await expect(httpFetch('https://x.test/a', {}, controller.signal)).rejects.toBe('stop');
    expect(posted.map((m) => m.command)).toContain('plugin:http|fetch_cancel_body');
    expect(posted.map((m) => m.command)).not.toContain('plugin:http|fetch_read_body');
  });

  it('drops the rest of the body when aborted between its parts', async () => {
    const controller = new AbortController();
    const posted = installHandler((m) => {
      if (m.command === 'plugin:http|fetch_read_body') controller.abort('stop');
      const answers: Record<string, string> = {
        'plugin:http|fetch': '10',
        'plugin:http|fetch_send': '{"status":200,"statusText":"OK","url":"u","headers":[],"rid":10}',
        'plugin:http|fetch_read_body': '{"data":"aGk=","done":false}',
      };
      return { ok: answers[m.command] ?? 'null' };
    });
    await expect(httpFetch('https://x.test/a', {}, controller.signal)).rejects.toBe('stop');
    expect(posted.map((m) => m.command).filter((c) => c === 'plugin:http|fetch_read_body')).toHaveLength(1);
    expect(posted.map((m) => [m.command, JSON.parse(m.args)])).toContainEqual(['plugin:http|fetch_cancel_body', { rid: 10 }]);
  });

  it('rejects with the shell\'s message when a part cannot be read', async () => {
    installHandler((m) => {
      if (m.command === 'plugin:http|fetch_read_body') {
        return { error: JSON.stringify('The response body exceeds the 16777216-byte limit.') };
      }
      return { ok: m.command === 'plugin:http|fetch' ? '11' : '{"status":200,"statusText":"OK","url":"u","headers":[],"rid":11}' };
    });
    await expect(httpFetch('https://x.test/a')).rejects.toBe('The response body exceeds the 16777216-byte limit.');
  });
});
