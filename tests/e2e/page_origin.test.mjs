// The web view stays on the program's own pages: navigation anywhere else is refused, so no page
// of another origin ever gets to call the program. Needs a build with the test hooks.

import assert from 'node:assert/strict';
import { once } from 'node:events';
import http from 'node:http';
import { after, before, describe, it } from 'node:test';
import { invoke, makeUserTree, startApp, waitForShownPage } from './harness.mjs';

// A page that, were it ever shown, would call the program at once and show the answer.
const foreignPage = `<!doctype html><h1>foreign</h1><script>
window.webkit.messageHandlers.invoke
  .postMessage({ command: 'plugin:test-hooks|window_operations', args: '{}' })
  .then((reply) => { document.title = JSON.stringify(reply); }, (error) => { document.title = String(error); });
</script>`;

describe('the page origin', () => {
  let tree;
  let app;
  let server;
  let foreignUrl;
  const requests = [];

  before(async () => {
    server = http.createServer((request, response) => {
      requests.push(request.url);
      response.writeHead(200, { 'content-type': 'text/html' });
      response.end(foreignPage);
    });
    server.listen(0, '127.0.0.1');
    await once(server, 'listening');
    foreignUrl = `http://127.0.0.1:${server.address().port}/page.html`;
    tree = makeUserTree();
    app = await startApp(tree);
    await waitForShownPage(app.browser);
  });

  after(async () => {
    await app?.stop();
    tree?.cleanup();
    server?.close();
  });

  async function assertStillOnOwnPage(browser) {
    // A refused navigation leaves no trace but the absence of a load; give one time to happen.
    await browser.pause(1500);
    assert.match(await browser.getUrl(), /^app:\/\/localhost\//);
    assert.equal(await browser.$('h1').getText(), 'Kestrine Manager by Corvane');
    assert.deepEqual(requests, []);
  }

  it('refuses to take the window to another address', async () => {
    const { browser } = app;
    for (const target of [foreignUrl, 'file:///etc/hostname']) {
      await browser.execute((url) => {
        window.location = url;
      }, target);
      await assertStillOnOwnPage(browser);
    }
  });

  it('refuses links to other addresses, in the window and in a new one', async () => {
    const { browser } = app;
    for (const target of ['', '_blank']) {
      await browser.execute(
        (url, target) => {
          const link = document.createElement('a');
          link.href = url;
          link.target = target;
          link.id = 'foreign-link';
          link.textContent = 'away';
          document.body.append(link);
        },
        foreignUrl,
        target,
      );
      await browser.$('#foreign-link').click();
      await browser.execute(() => document.getElementById('foreign-link').remove());
      await assertStillOnOwnPage(browser);
    }
  });

  it('still answers its own page afterwards', async () => {
    const answer = await invoke(app.browser, 'plugin:test-hooks|window_operations');
    assert.ok('resolved' in answer, JSON.stringify(answer));
  });
});
