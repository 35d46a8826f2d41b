// The page's own fetches through the shell, served over HTTPS from 127.0.0.1: the host of the
// page's URL scope is routed there through the test hooks, with a CA this test makes.

import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { once } from 'node:events';
import { readFileSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { installPagePost, makeCertificates, makeUserTree, routeHost, startApp, waitForShownPage } from './harness.mjs';

// The outside catalog's API host, one the page's URL scope admits.
const HOST = JSON.parse(readFileSync(new URL('../../src/base/outside_hosts.json', import.meta.url), 'utf8')).hosts.catalog_api;

describe('fetches made by the page', () => {
  let tree;
  let app;
  let server;
  // Requests the server holds without ever answering.
  const held = [];
  // Three parts and a bit.
  const body = randomBytes(3 * 512 * 1024 + 1000);

  before(async () => {
    tree = makeUserTree();
    const certificates = makeCertificates(tree.root, HOST);
    server = https.createServer({ key: certificates.key, cert: certificates.cert }, (request, response) => {
      if (request.url === '/api/body') {
        response.writeHead(200, { 'Content-Length': body.length }).end(body);
      } else {
        held.push(response);
      }
    });
    server.listen(0, '127.0.0.1');
    await once(server, 'listening');
    app = await startApp(tree);
    await waitForShownPage(app.browser);
    await installPagePost(app.browser);
    await routeHost(app.browser, HOST, server, certificates.ca);
  });

  after(async () => {
    await app?.stop();
    server?.closeAllConnections();
    server?.close();
    tree?.cleanup();
  });

  it('reads a body in Base64 parts that join to the bytes served', async () => {
    const outcome = await app.browser.execute(async (url) => {
      const call = async (command, args) => {
        const reply = await window.__e2ePost({ command, args: JSON.stringify(args) });
        if (!('resolved' in reply)) throw new Error(JSON.stringify(reply));
        return reply.resolved;
      };
      const rid = await call('plugin:http|fetch', { clientConfig: { method: 'GET', url, headers: [], data: null, maxRedirections: null } });
      const head = await call('plugin:http|fetch_send', { rid });
      const sizes = [];
      let text = '';
      for (;;) {
        const part = await call('plugin:http|fetch_read_body', { rid });
        const bytes = atob(part.data);
        sizes.push(bytes.length);
        text += bytes;
        if (part.done) break;
      }
      const digest = await crypto.subtle.digest('SHA-256', Uint8Array.from(text, (c) => c.charCodeAt(0)));
      const hex = [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
      return { status: head.status, sizes, hex };
    }, `https://${HOST}/api/body`);
    assert.equal(outcome.status, 200);
    assert.equal(outcome.hex, createHash('sha256').update(body).digest('hex'));
    assert.deepEqual(outcome.sizes, [524288, 524288, 524288, 1000]);
  });

  it('leaves the page\'s other calls and the commands answering while hundreds go unanswered', async () => {
    const file = path.join(tree.root, 'hash-me.txt');
    writeFileSync(file, 'abc');
    const cache = path.join(tree.home, '.local/share/com.tolvern.corvane.modmanager/downloads');
    const outcome = await app.browser.execute(
      async (url, cache, file) => {
        const call = (command, args) => window.__e2ePost({ command, args: JSON.stringify(args) });
        let settled = 0;
        const refusals = new Set();
        let accepted = 0;
        // Each request is sent as soon as it is made, as the page's fetch does.
        for (let i = 0; i < 300; i++) {
          const made = await call('plugin:http|fetch', {
            clientConfig: { method: 'GET', url, headers: [], data: null, maxRedirections: null },
          });
          if ('rejected' in made) {
            refusals.add(made.rejected);
            continue;
          }
          accepted += 1;
          call('plugin:http|fetch_send', { rid: made.resolved }).then(() => {
            settled += 1;
          });
        }
        const exists = await call('plugin:fs|exists', { path: cache });
        const digest = await call('sha256_file', { path: file });
        return { accepted, refusals: [...refusals], settledBeforeAnswers: settled, exists, digest };
      },
      `https://${HOST}/api/mods`,
      cache,
      file,
    );
    assert.equal(outcome.accepted, 64);
    assert.deepEqual(outcome.refusals, ['Too many requests are under way (64 at most). Try again once one of them has finished.']);
    assert.equal(outcome.settledBeforeAnswers, 0, 'no unanswered fetch ended before the other calls answered');
    assert.ok('resolved' in outcome.exists, JSON.stringify(outcome.exists));
    assert.deepEqual(outcome.digest, { resolved: createHash('sha256').update('abc').digest('hex') });
    // Every accepted request reaches the server: those waiting on it hold no thread another needs.
    await app.browser.waitUntil(async () => held.length === 64, {
      timeout: 20_000,
      timeoutMsg: `${held.length} of the 64 requests reached the server`,
    });
  });
});
