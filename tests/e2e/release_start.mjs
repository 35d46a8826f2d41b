// Starts the program scripts/run starts (KESTRINE_APP names the release build) once, waits until
// its page has loaded into a shown window, and closes it: the README's first command, proven.

import { it } from 'node:test';
import { makeUserTree, startApp, waitForShownPage } from './harness.mjs';

it('starts, shows its loaded page, and closes', async () => {
  const tree = makeUserTree();
  let app;
  try {
    app = await startApp(tree);
    await waitForShownPage(app.browser);
  } finally {
    await app?.stop();
    tree.cleanup();
  }
});
