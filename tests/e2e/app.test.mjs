// The real application under Xvfb, driven through WebKitWebDriver.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash, randomUUID } from 'node:crypto';
import { chmodSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import {
  appBinary,
  installPagePost,
  invoke,
  makeUserTree,
  outputFolder,
  recordEvents,
  startAgain,
  startApp,
  waitForShownPage,
} from './harness.mjs';

const run = promisify(execFile);

// The script hashes the build embedded, computed again from the page's build output.
function builtScriptHashes() {
  const assets = path.join(path.dirname(appBinary), 'page/assets');
  return readdirSync(assets)
    .filter((name) => name.endsWith('.js'))
    .map((name) => `'sha256-${createHash('sha256').update(readFileSync(path.join(assets, name))).digest('base64')}'`)
    .sort();
}

describe('the application window', () => {
  let tree;
  let app;

  before(async () => {
    tree = makeUserTree();
    app = await startApp(tree);
    await waitForShownPage(app.browser);
  });

  after(async () => {
    await app?.stop();
    tree?.cleanup();
  });

  it('is shown once its page has loaded, and the page renders', async () => {
    assert.equal(await app.browser.$('h1').getText(), 'Kestrine Manager by Corvane');
    assert.equal(await app.browser.getTitle(), 'Kestrine Manager by Corvane');
    mkdirSync(outputFolder, { recursive: true });
    await app.browser.saveScreenshot(path.join(outputFolder, 'main-window-page.png'));
    // The whole screen: the frameless window itself, where it was placed. The first frames after
    // the window appears may still be painted at the configured size; let the page settle.
    await app.browser.execute(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await app.browser.pause(1000);
    await run('import', ['-window', 'root', path.join(outputFolder, 'main-window-screen.png')]);
  });

  it('rejects a command nobody handles with "Command x not found"', async () => {
    assert.deepEqual(await invoke(app.browser, 'x'), { rejected: 'Command x not found' });
    // Names are matched byte for byte.
    assert.deepEqual(await invoke(app.browser, 'SHA256_FILE', { path: '/' }), {
      rejected: 'Command SHA256_FILE not found',
    });
  });

  it('answers sha256_file with the digest of a file', async () => {
    const file = path.join(tree.root, 'hash me.bin');
    const bytes = Buffer.from('abc\u0000\u00ff', 'latin1');
    writeFileSync(file, bytes);
    const answer = await invoke(app.browser, 'sha256_file', { path: file });
    assert.deepEqual(answer, { resolved: createHash('sha256').update(bytes).digest('hex') });
  });

  it('rejects a bad argument with the reader\'s exact reason', async () => {
    assert.deepEqual(await invoke(app.browser, 'sha256_file', { path: 5 }), {
      rejected: 'invalid args `path` for command `sha256_file`: invalid type: integer `5`, expected a string',
    });
    assert.deepEqual(await invoke(app.browser, 'open_folder', {}), {
      rejected: 'invalid args `path` for command `open_folder`: command open_folder missing required key path',
    });
  });

  it('answers calls it cannot read with a failure and keeps running', async () => {
    await installPagePost(app.browser);
    const replies = await app.browser.execute(async () =>
      Promise.all([42, { command: 7, args: '{}' }, { command: 'x' }, null].map((message) => window.__e2ePost(message))),
    );
    assert.deepEqual(replies, Array(4).fill({ rejected: 'The page sent a call the shell cannot read.' }));
    assert.deepEqual(await invoke(app.browser, 'y'), { rejected: 'Command y not found' });
  });

  it('serves its page with the policy and the hashes of its own scripts', async () => {
    const served = await app.browser.execute(async () => {
      const page = await fetch('/index.html');
      const missing = await fetch('/assets/missing.js');
      return {
        status: page.status,
        type: page.headers.get('content-type'),
        policy: page.headers.get('content-security-policy'),
        missing: missing.status,
        origin: location.origin,
      };
    });
    assert.equal(served.status, 200);
    assert.equal(served.type, 'text/html');
    assert.equal(served.missing, 404);
    const hashes = builtScriptHashes();
    assert.ok(hashes.length > 0);
    assert.equal(
      served.policy,
      [
        "default-src 'self' ipc: http://ipc.localhost",
        "connect-src 'self' ipc: http://ipc.localhost https://api.github.com",
        "img-src 'self' https: data: gameskin://localhost",
        "style-src 'self' 'unsafe-inline'",
        "font-src 'self' gameskin://localhost",
        `script-src 'self' ${hashes.join(' ')}`,
        "object-src 'none'",
        "frame-src 'none'",
        "base-uri 'none'",
        "form-action 'none'",
      ].join('; '),
    );
  });

  it('refuses an injected inline script while its own modules run', async () => {
    const outcome = await app.browser.execute(async () => {
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
      const holder = document.createElement('div');
      holder.innerHTML = '<img src="x:" onerror="window.__injected = 1">';
      document.body.append(holder);
      const script = document.createElement('script');
      script.textContent = 'window.__injected = 2;';
      document.body.append(script);
      await new Promise((r) => setTimeout(r, 300));
      return { injected: window.__injected ?? null, violations, rendered: !!document.querySelector('h1') };
    });
    assert.equal(outcome.injected, null);
    assert.ok(outcome.violations.some((d) => d.startsWith('script-src')), JSON.stringify(outcome.violations));
    assert.equal(outcome.rendered, true);
  });

  it('takes a join link from a second start: the page is told, takes the id once and opens the Server browser', async () => {
    await recordEvents(app.browser);
    const id = randomUUID();
    const second = await startAgain(tree, [`kestrine://join/${id.toUpperCase()}`]);
    assert.equal(second.signal, null, second.stderr);
    assert.equal(second.code, 0, second.stderr);
    await app.browser.waitUntil(async () => (await app.browser.execute(() => window.__e2eEvents.length)) > 0, {
      timeout: 10000,
    });
    assert.deepEqual(await app.browser.execute(() => window.__e2eEvents), [['community-join-pending', 'null']]);
    await app.browser.waitUntil(
      async () => (await app.browser.$('#tab-directory').getAttribute('aria-selected')) === 'true',
      { timeout: 10000, timeoutMsg: 'the Server browser did not open' },
    );
    assert.equal(await app.browser.$('#panel-directory').isDisplayed(), true);
    // The page took the id; nothing is left pending.
    assert.deepEqual(await invoke(app.browser, 'take_pending_community_join'), { resolved: null });
    assert.equal(await app.browser.execute(() => document.visibilityState), 'visible');
  });

  it('ignores a second start whose argument is not a valid join link', async () => {
    await app.browser.execute(() => {
      window.__e2eEvents = [];
    });
    for (const args of [[`kestrine://join/${randomUUID()}/`], [`kestrine://join/${randomUUID()}`, 'extra'], ['x']]) {
      const second = await startAgain(tree, args);
      assert.equal(second.code, 0, second.stderr);
    }
    // The running instance answers after handling all three starts, and nothing was stored.
    assert.deepEqual(await invoke(app.browser, 'take_pending_community_join'), { resolved: null });
    assert.deepEqual(await app.browser.execute(() => window.__e2eEvents), []);
  });

  it('takes a second start while hundreds of connections to its socket stay silent', async () => {
    await app.browser.execute(() => {
      window.__e2eEvents = [];
    });
    const socketPath = path.join(tree.env.XDG_RUNTIME_DIR, 'com.tolvern.corvane.modmanager.sock');
    const silent = [];
    for (let i = 0; i < 200; i += 1) {
      // Each connects as soon as there is room, or fails at once when the backlog is full.
      const socket = await new Promise((resolve) => {
        const connection = net.connect(socketPath, () => resolve(connection));
        connection.on('error', () => resolve(null));
      });
      if (socket) silent.push(socket);
    }
    try {
      const second = await startAgain(tree, [`kestrine://join/${randomUUID()}`]);
      assert.equal(second.signal, null, second.stderr);
      assert.equal(second.code, 0, second.stderr);
      await app.browser.waitUntil(async () => (await app.browser.execute(() => window.__e2eEvents.length)) > 0, {
        timeout: 10000,
        timeoutMsg: 'the second start never reached the page',
      });
      assert.deepEqual(await app.browser.execute(() => window.__e2eEvents), [['community-join-pending', 'null']]);
    } finally {
      for (const socket of silent) socket.destroy();
    }
  });

  it('registers itself as the kestrine link handler in the test user folders', async () => {
    const entry = readFileSync(
      path.join(tree.home, '.local/share/applications/com.tolvern.corvane.modmanager-handler.desktop'),
      'utf8',
    );
    assert.match(entry, /^MimeType=x-scheme-handler\/kestrine;$/m);
    assert.ok(entry.includes(`Exec="${appBinary}" %u`), entry);
    const mimeapps = readFileSync(path.join(tree.home, '.config/mimeapps.list'), 'utf8');
    assert.match(mimeapps, /^x-scheme-handler\/kestrine=com\.tolvern\.corvane\.modmanager-handler\.desktop;$/m);
  });
});

describe('the page storage', () => {
  it('keeps local storage across a restart, in folders only this user may enter', async () => {
    const tree = makeUserTree();
    const local = path.join(tree.home, '.local/share/com.tolvern.corvane.modmanager');
    const mode = (folder) => statSync(folder).mode & 0o777;
    try {
      const first = await startApp(tree);
      try {
        await waitForShownPage(first.browser);
        await first.browser.execute(() => localStorage.setItem('kestrine-e2e', 'kept'));
      } finally {
        await first.stop();
      }
      assert.equal(mode(local), 0o700);
      assert.equal(mode(path.join(local, 'webview')), 0o700);
      // As an earlier version left it: the next start closes it again.
      chmodSync(path.join(local, 'webview'), 0o755);
      const second = await startApp(tree);
      try {
        await waitForShownPage(second.browser);
        assert.equal(await second.browser.execute(() => localStorage.getItem('kestrine-e2e')), 'kept');
        assert.equal(mode(path.join(local, 'webview')), 0o700);
      } finally {
        await second.stop();
      }
    } finally {
      tree.cleanup();
    }
  });
});

describe('start-up failures', () => {
  it('ends with exit code 101 and the cause when there is no display', async () => {
    const tree = makeUserTree();
    try {
      delete tree.env.DISPLAY;
      delete tree.env.WAYLAND_DISPLAY;
      const start = await startAgain(tree, []);
      assert.equal(start.code, 101);
      assert.equal(start.stderr.trim(), 'error while running the application: Could not open the display.');
    } finally {
      tree.cleanup();
    }
  });
});
