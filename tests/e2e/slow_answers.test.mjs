// Page calls answered long after they were made: hundreds of downloads from a host that holds
// them, answered only once WebKit has let go of the script context it read the calls in (it drops
// that context when no message came for ten seconds) and made a new one for a later call. Every
// call settles with its answer, and the program reports nothing under the sanitizers of the debug
// build (its standard error reaches the driver's log).

import assert from 'node:assert/strict';
import { once } from 'node:events';
import { readFileSync } from 'node:fs';
import https from 'node:https';
import { after, before, describe, it } from 'node:test';
import { installPagePost, invoke, makeCertificates, makeUserTree, routeHost, startApp, waitForShownPage } from './harness.mjs';

// The outside catalog's file-storage host, one the download allow-list admits.
const HOST = JSON.parse(readFileSync(new URL('../../src/base/outside_hosts.json', import.meta.url), 'utf8')).hosts.catalog_files;
const CALLS = 150;
const ROUNDS = 2;
// WebKit lets its context go 10 to 20 seconds after the last message. This is a least wait, not a
// race: on a busy machine the context may outlive it, and the round is then only a weaker test.
const IDLE_MS = 22_000;

describe('calls answered after a long wait', () => {
  let tree;
  let app;
  let server;
  let certificates;
  let held = [];
  let heldChanged = () => {};

  before(async () => {
    tree = makeUserTree();
    certificates = makeCertificates(tree.root, HOST);
    // Sends the head and the first byte, then the rest once the test releases the request.
    server = https.createServer({ key: certificates.key, cert: certificates.cert }, (request, response) => {
      response.writeHead(200, { 'Content-Length': 10 });
      response.write('x');
      held.push(() => response.end('123456789'));
      heldChanged();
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

  async function waitForHeld(count) {
    while (held.length < count) await new Promise((resolve) => (heldChanged = resolve));
  }

  it('answers every call and leaves the script contexts to WebKit', { timeout: 600_000 }, async () => {
    const { browser } = app;
    await routeHost(browser, HOST, server, certificates.ca);
    for (let round = 0; round < ROUNDS; round++) {
      await browser.execute(
        (url, calls) => {
          window.__slowAnswers = [];
          for (let i = 0; i < calls; i++) {
            const args = JSON.stringify({ url: `${url}${i}`, sha256: null, onProgress: `__CHANNEL__:${900_000 + i}` });
            window.__e2ePost({ command: 'download_to_cache', args }).then((reply) => window.__slowAnswers.push(reply));
          }
        },
        `https://${HOST}/round-${round}/file-`,
        CALLS,
      );
      await waitForHeld(CALLS);
      await new Promise((resolve) => setTimeout(resolve, IDLE_MS));
      // A call meanwhile makes WebKit read it in a new context.
      assert.deepEqual(await invoke(browser, 'take_pending_community_join'), { resolved: null });

      const release = held;
      held = [];
      release.forEach((finish) => finish());
      await browser.waitUntil(async () => (await browser.execute(() => window.__slowAnswers.length)) === CALLS, {
        timeout: 120_000,
        interval: 200,
        timeoutMsg: `round ${round}: not every call was answered`,
      });
      const answers = await browser.execute(() => window.__slowAnswers);
      for (const answer of answers) {
        assert.ok('resolved' in answer, JSON.stringify(answer));
        assert.match(answer.resolved, /\/downloads\/download-[A-Za-z0-9]{6}\.tmp$/);
      }
    }
    assert.deepEqual(await invoke(browser, 'take_pending_community_join'), { resolved: null });
    const reports = app.driverLog().split('\n').filter((line) => /runtime error|Sanitizer|SEGV/.test(line));
    assert.deepEqual(reports, [], app.driverLog().slice(0, 4000));
  });
});
