// The page's web process ending under a running program (the engine or the graphics driver
// failing): the program loads the page again in a new one. It needs no test hooks, so the test
// command runs it on the release build as well.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { readdirSync, readFileSync } from 'node:fs';
import { describe, it } from 'node:test';
import { appBinary, makeUserTree, startAgain, waitUntilInstanceEnded } from './harness.mjs';

// The web processes serving a tree's program: the engine's page process carries the program's
// environment, HOME among it.
function webProcessesOf(tree) {
  const wanted = `HOME=${tree.home}`;
  return readdirSync('/proc').filter((entry) => {
    if (!/^[0-9]+$/.test(entry)) return false;
    try {
      return (
        readFileSync(`/proc/${entry}/comm`, 'utf8').startsWith('WebKitWebProces') &&
        readFileSync(`/proc/${entry}/environ`, 'latin1').split('\0').includes(wanted)
      );
    } catch {
      return false; // ended while it was looked at
    }
  });
}

// A WebDriver session ends with its page's process, so this one runs the program without one and
// watches what it does: it says so, starts a new web process for the page, and keeps running.
describe('a web process that ends', () => {
  it('is replaced by the page loaded again', async () => {
    const tree = makeUserTree();
    const program = spawn(appBinary, [], { env: tree.env, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    program.stderr.on('data', (chunk) => {
      stderr += chunk;
    });
    const until = async (check, what, timeout = 30_000) => {
      const deadline = Date.now() + timeout;
      while (!check()) {
        if (Date.now() > deadline) throw new Error(`${what}\n${stderr}`);
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    };
    try {
      await until(() => webProcessesOf(tree).length > 0, 'no web process started');
      // Let the page load before its process is taken away.
      await new Promise((resolve) => setTimeout(resolve, 2000));
      const first = webProcessesOf(tree);
      for (const pid of first) process.kill(Number(pid), 'SIGKILL');
      await until(
        () => webProcessesOf(tree).some((pid) => !first.includes(pid)),
        'no new web process was started for the page',
      );
      assert.match(stderr, /the page's web process crashed; loading the page again\./);
      // The program still runs and answers a second start.
      assert.equal(program.exitCode, null);
      assert.equal((await startAgain(tree, [])).code, 0);
    } finally {
      program.kill('SIGTERM');
      if (program.exitCode === null && program.signalCode === null) await once(program, 'exit');
      await waitUntilInstanceEnded(tree);
      tree.cleanup();
    }
  });
});
