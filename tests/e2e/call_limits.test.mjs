// The size of a page call: a call over the limit is refused with its message before its argument
// text is read (the program's peak memory barely moves), large calls beyond those that may wait to
// be read at once are refused, a legitimate call just under the limit works, and a synchronous
// command with a large argument is still answered.

import assert from 'node:assert/strict';
import { readdirSync, readFileSync, readlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { installPagePost, invoke, makeUserTree, startApp, waitForShownPage, writeFile } from './harness.mjs';

// A command name and its argument text together; must match the program's limit.
const LIMIT = 5 * 1024 * 1024;
const TOO_LARGE = 'The call\'s arguments exceed the 5 MiB limit.';
const TOO_MANY = 'Too many large calls are waiting to be read; try again once they have finished.';

// The program's process in this user tree.
function programProcess(tree) {
  for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      const environment = readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
      if (environment.includes(`HOME=${tree.home}`) && readlinkSync(`/proc/${pid}/exe`).endsWith('/kestrine-manager')) {
        return pid;
      }
    } catch {
      // A process that ended or is another user's.
    }
  }
  throw new Error('the program is not running');
}

// The process's peak resident memory in KiB, after lowering it to the present size when `reset`.
function peakKiB(pid, reset = false) {
  if (reset) writeFileSync(`/proc/${pid}/clear_refs`, '5');
  return Number(/VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
}

// Posts the call with its argument text built in the page, `text` characters of `fill` between
// `before` and `after`, so no driver message carries the large text itself.
async function post(browser, command, { before, fill, text, after }) {
  return browser.execute(
    async (command, before, fill, count, after) => {
      const args = before + fill.repeat(count) + after;
      return { length: args.length, reply: await window.__e2ePost({ command, args }) };
    },
    command,
    before,
    fill,
    text / fill.length,
    after,
  );
}

describe('the size of a page call', () => {
  let tree;
  let app;

  before(async () => {
    tree = makeUserTree();
    app = await startApp(tree);
    await waitForShownPage(app.browser);
    await installPagePost(app.browser);
  });

  after(async () => {
    await app?.stop();
    tree?.cleanup();
  });

  it('refuses a call over the limit with its message, without reading it', async () => {
    const pid = programProcess(tree);
    const start = peakKiB(pid, true);
    // A list of numbers: the costliest text to read, about sixty bytes of memory per byte.
    const command = 'sha256_file';
    const after = '0]}';
    const size = LIMIT - command.length + 1;
    // A space where the count of "0," would not come out even.
    let before = '{"path":"/nowhere","pad":[';
    if ((size - before.length - after.length) % 2) before += ' ';
    const outcome = await post(app.browser, command, { before, fill: '0,', text: size - before.length - after.length, after });
    assert.equal(outcome.length + command.length, LIMIT + 1);
    const grew = peakKiB(pid) - start;
    assert.ok(grew < 100 * 1024, `the peak memory grew by ${grew} KiB`);
    assert.deepEqual(outcome.reply, { rejected: TOO_LARGE });
  });

  it('refuses a call far over the limit without a copy of its text', async () => {
    // The shell once copied the whole text out of the message, twice, before it measured it.
    const bytesRead = async () => (await invoke(app.browser, 'plugin:test-hooks|page_text_bytes_read')).resolved;
    const before = await bytesRead();
    const outcome = await post(app.browser, 'parse_native_pack', { before: '{"text":"', fill: 'k', text: 64 * 1024 * 1024, after: '"}' });
    const copied = (await bytesRead()) - before;
    assert.deepEqual(outcome.reply, { rejected: TOO_LARGE });
    // Only the texts of the small call that reads the count.
    assert.ok(copied < 1024, `${copied} bytes were copied`);
  });

  it('refuses large calls beyond those that may wait at once, and answers the rest', async () => {
    // Lists of numbers are slow to read: while the lane reads the first, the others wait. Started
    // in the page and awaited from here, as reading them takes long on a busy machine.
    const { browser } = app;
    await browser.execute((size) => {
      const args = `{"text":"x","pad":[${'0,'.repeat(Math.floor((size - 40) / 2))}0]}`;
      window.__largeCalls = null;
      Promise.all(Array.from({ length: 8 }, () => window.__e2ePost({ command: 'parse_native_pack', args }))).then((answers) => {
        window.__largeCalls = answers;
      });
    }, 4.9 * 1024 * 1024);
    await browser.waitUntil(async () => browser.execute(() => window.__largeCalls !== null), { timeout: 300_000, interval: 500 });
    const answers = await browser.execute(() => window.__largeCalls);
    const refused = answers.filter((answer) => answer.rejected === TOO_MANY);
    const read = answers.filter((answer) => answer.rejected === 'Invalid native pack JSON: expected value at line 1 column 1');
    assert.equal(refused.length + read.length, answers.length, JSON.stringify(answers));
    assert.ok(read.length >= 3, `${read.length} of the calls were read`);
    assert.ok(refused.length >= 1, 'no call was refused');
  });

  it('takes a legitimate call of exactly the limit', async () => {
    // The page keeps its loader manifest in the download cache; a file of this size is far more
    // than any manifest, and the call is read away from the main thread.
    const folder = path.join(tree.home, '.local/share/com.tolvern.corvane.modmanager/downloads');
    const target = path.join(folder, 'loader-manifest.json');
    writeFile(target, '{}');
    const command = 'plugin:fs|write_text_file';
    const [before, after] = JSON.stringify({ path: target, contents: '' }).split('""');
    const text = LIMIT - command.length - before.length - after.length - 2;
    const outcome = await post(app.browser, command, { before: `${before}"`, fill: 'k', text, after: `"${after}` });
    assert.equal(outcome.length + command.length, LIMIT);
    assert.deepEqual(outcome.reply, { resolved: null });
    assert.equal(readFileSync(target, 'utf8'), 'k'.repeat(text));
  });

  it('answers a synchronous command whose argument is large', async () => {
    const outcome = await post(app.browser, 'parse_native_pack', { before: '{"text":"', fill: ' ', text: 300 * 1024, after: '"}' });
    assert.deepEqual(outcome.reply, { rejected: 'The native pack descriptor exceeds 256 KiB.' });
  });
});
