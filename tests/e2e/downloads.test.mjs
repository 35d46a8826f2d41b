// A download started by the page, served over HTTPS from 127.0.0.1: the allowed host is routed
// there through the test hooks, with a CA this test makes, so nothing leaves the machine.

import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { once } from 'node:events';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, symlinkSync } from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { invoke, installPagePost, makeCertificates, makeUserTree, routeHost, startApp, waitForShownPage, writeFile } from './harness.mjs';

// The outside catalog's file-storage host, one the download allow-list admits.
const HOST = JSON.parse(readFileSync(new URL('../../src/base/outside_hosts.json', import.meta.url), 'utf8')).hosts.catalog_files;
const STEP = 262_144;

describe('downloads started by the page', () => {
  let tree;
  let app;
  let server;
  let certificates;
  // 1 MiB and a bit, sent in parts so progress has something to report.
  const body = randomBytes(4 * STEP + 1000);

  before(async () => {
    tree = makeUserTree();
    certificates = makeCertificates(tree.root, HOST);
    server = https.createServer({ key: certificates.key, cert: certificates.cert }, async (request, response) => {
      if (request.url !== '/sotf/loader.zip') {
        response.writeHead(404).end();
        return;
      }
      response.writeHead(200, { 'Content-Length': body.length, 'Content-Type': 'application/zip' });
      for (let at = 0; at < body.length; at += 100_000) {
        if (!response.write(body.subarray(at, at + 100_000))) await once(response, 'drain');
      }
      response.end();
    });
    server.listen(0, '127.0.0.1');
    await once(server, 'listening');
    app = await startApp(tree);
    await waitForShownPage(app.browser);
    await installPagePost(app.browser);
  });

  after(async () => {
    await app?.stop();
    server?.close();
    tree?.cleanup();
  });

  it('reports progress over the call channel in order, then answers the cache file', async () => {
    const { browser } = app;
    await routeHost(browser, HOST, server, certificates.ca);
    const digest = createHash('sha256').update(body).digest('hex');
    const outcome = await browser.execute(
      async (url, sha256) => {
        // One log for channel messages and the answer, so their order shows. The page's entry
        // object is frozen; put a recording one in its place for a channel id the page never uses.
        const id = 987_654;
        const log = [];
        const entry = window.__KESTRINE_IPC__;
        Object.defineProperty(window, '__KESTRINE_IPC__', {
          value: {
            event: (name, payload) => entry.event(name, payload),
            channel(channel, message) {
              if (channel === id) log.push(['progress', JSON.parse(message)]);
              else entry.channel(channel, message);
            },
          },
          configurable: true,
        });
        const reply = await window.__e2ePost({
          command: 'download_to_cache',
          args: JSON.stringify({ url, sha256, onProgress: `__CHANNEL__:${id}` }),
        });
        log.push(Object.entries(reply)[0]);
        // Anything arriving after the answer would be out of order; give it a moment to show.
        await new Promise((resolve) => setTimeout(resolve, 200));
        Object.defineProperty(window, '__KESTRINE_IPC__', { value: entry, configurable: true });
        return log;
      },
      `https://${HOST.toUpperCase()}:443/sotf/loader.zip`,
      ` ${digest.toUpperCase()}\n`,
    );

    const answer = outcome.at(-1);
    assert.equal(answer[0], 'resolved', JSON.stringify(answer));
    const cache = path.join(tree.home, '.local/share/com.tolvern.corvane.modmanager/downloads');
    assert.equal(path.dirname(answer[1]), cache);
    assert.ok(readFileSync(answer[1]).equals(body), 'the cache file holds the served bytes');

    const progress = outcome.slice(0, -1);
    assert.ok(progress.every(([kind]) => kind === 'progress'), JSON.stringify(outcome));
    const received = progress.map(([, message]) => message.received);
    assert.ok(progress.every(([, message]) => message.total === body.length), JSON.stringify(progress));
    // Spaced at least one step apart, each later than the last, and a final message for the whole.
    assert.ok(received.length >= 4, JSON.stringify(received));
    for (let i = 1; i < received.length - 1; i++) assert.ok(received[i] - received[i - 1] >= STEP, JSON.stringify(received));
    assert.ok(received[0] >= STEP, JSON.stringify(received));
    assert.ok(received.every((value, i) => i === 0 || value > received[i - 1] || i === received.length - 1), JSON.stringify(received));
    assert.equal(received.at(-1), body.length);
  });
});

// ~/.local/share a link to a folder on another disk, a common set-up: a download is kept and
// recorded in the real folder, and installs from there.
describe('downloads with a data home that is a link', () => {
  let tree;
  let app;
  let server;
  let certificates;
  let archive;

  before(async () => {
    tree = makeUserTree();
    const real = path.join(tree.root, 'other-disk/share');
    mkdirSync(real, { recursive: true });
    mkdirSync(path.join(tree.home, '.local'), { recursive: true });
    symlinkSync(real, path.join(tree.home, '.local/share'));
    delete tree.env.XDG_DATA_HOME;  // ~/.local/share itself, the link
    const contents = path.join(tree.root, 'archive');
    writeFile(path.join(contents, 'Mods/linked.txt'), 'kept through a linked data home');
    execFileSync('zip', ['-q', '-r', '-X', path.join(tree.root, 'archive.zip'), '.'], { cwd: contents });
    archive = readFileSync(path.join(tree.root, 'archive.zip'));
    certificates = makeCertificates(tree.root, HOST);
    server = https.createServer({ key: certificates.key, cert: certificates.cert }, (request, response) => {
      if (request.url !== '/sotf/mod.zip') response.writeHead(404).end();
      else response.writeHead(200, { 'Content-Length': archive.length }).end(archive);
    });
    server.listen(0, '127.0.0.1');
    await once(server, 'listening');
    app = await startApp(tree);
    await waitForShownPage(app.browser);
  });

  after(async () => {
    await app?.stop();
    server?.close();
    tree?.cleanup();
  });

  it('downloads into the real folder and installs the download', async () => {
    const { browser } = app;
    await routeHost(browser, HOST, server, certificates.ca);
    const sha256 = createHash('sha256').update(archive).digest('hex');
    const answer = await invoke(browser, 'download_to_cache', {
      url: `https://${HOST}/sotf/mod.zip`,
      sha256,
      onProgress: '__CHANNEL__:987653',
    });
    const cache = path.join(tree.root, 'other-disk/share/com.tolvern.corvane.modmanager/downloads');
    assert.equal(path.dirname(answer.resolved ?? ''), cache, JSON.stringify(answer));
    assert.ok(readFileSync(answer.resolved).equals(archive));

    const game = path.join(tree.root, 'game');
    writeFile(path.join(game, 'SonsOfTheForest.exe'), 'MZ');
    assert.deepEqual(await invoke(browser, 'unzip_handler', { source: answer.resolved, destination: game }), { resolved: null });
    assert.equal(readFileSync(path.join(game, 'Mods/linked.txt'), 'utf8'), 'kept through a linked data home');
  });
});
