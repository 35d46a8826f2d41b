// The program under the load a user puts on it, run against each build (KESTRINE_APP names it;
// the test command runs it on the sanitizer build and on the release build users run): thousands
// of page calls at once with large answers, a game with 300 mods shown on the Installed mods and
// Browse mods pages, and a dedicated server flooding its console output while the Console follows
// it and the user moves between tabs. The program must answer every call right and stay up.

import assert from 'node:assert/strict';
import { appendFileSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  installPagePost,
  invoke,
  makeSteamGame,
  makeUserTree,
  openTab,
  startApp,
  waitForPanelText,
  waitForShownPage,
  writeFile,
} from './harness.mjs';

const MODS = 300;
const CALLS = 5000;
const AT_ONCE = 250;
// How long the Console follows the flooding server, and how fast the server writes.
const FOLLOW_MS = Number(process.env.KESTRINE_STRESS_FOLLOW_SECONDS ?? 120) * 1000;
const FLOOD_BYTES_PER_SECOND = 1024 * 1024;

// Text in every script the page meets: Latin, Cyrillic, CJK and a character outside the BMP.
const MIXED_LINE = 'Sons of the Forest — лес, 森の中 🌲 ';

describe('the program under load', () => {
  let tree;
  let app;
  let game;
  let downloads;
  let serverData;
  let serverExecutable;
  const large = MIXED_LINE.repeat(Math.ceil((256 * 1024) / MIXED_LINE.length));

  before(async () => {
    tree = makeUserTree();
    game = makeSteamGame(tree);
    for (let i = 0; i < MODS; i++) {
      const id = `Mod${String(i).padStart(3, '0')}`;
      writeFile(path.join(game, `Mods/${id}.dll`), `MZ ${id}`);
      writeFile(path.join(game, `Mods/${id}/manifest.json`), JSON.stringify({ id, name: `Mod number ${i}`, version: '1.0.0', author: 'Stress' }));
    }
    downloads = path.join(tree.home, '.local/share/com.tolvern.corvane.modmanager/downloads');
    mkdirSync(downloads, { recursive: true });
    for (let i = 0; i < 40; i++) writeFile(path.join(downloads, `notes-${i}.txt`), `${MIXED_LINE}${i}\n`);
    writeFile(path.join(downloads, 'large.txt'), large);

    serverExecutable = path.join(tree.home, 'servers/DS/SonsOfTheForestDS.exe');
    writeFile(serverExecutable, 'MZ');
    serverData = path.join(tree.home, 'server-data');
    writeFile(path.join(serverData, 'dedicatedserver.cfg'), JSON.stringify({ ServerName: 'Stress camp', MaxPlayers: 8 }, null, 2));

    app = await startApp(tree);
    await waitForShownPage(app.browser);
    await installPagePost(app.browser);
  });

  after(async () => {
    await app?.stop();
    tree?.cleanup();
  });

  it(`answers ${CALLS} mixed calls made ${AT_ONCE} at a time, large answers among them`, { timeout: 600_000 }, async () => {
    const { browser } = app;
    // Started in the page and awaited from here: a busy machine takes longer than one script may.
    await browser.execute(
      (downloads, calls, atOnce, largeLength, largeStart) => {
        const file = (name) => `${downloads}/${name}`;
        const kinds = [
          ['plugin:fs|read_dir', () => ({ path: downloads }), (value) => Array.isArray(value) && value.length === 41],
          ['plugin:fs|read_text_file', () => ({ path: file('large.txt') }), (value) => value.length === largeLength && value.startsWith(largeStart)],
          ['plugin:fs|exists', (i) => ({ path: file(`notes-${i % 40}.txt`) }), (value) => value === true],
          ['read_installation_profiles', () => ({}), (value) => Array.isArray(value?.registry?.targets)],
          ['plugin:fs|read_text_file', (i) => ({ path: file(`notes-${i % 40}.txt`) }), (value, i) => value.endsWith(`${i % 40}\n`)],
        ];
        const progress = { done: false, wrong: [], count: 0 };
        window.__stressCalls = progress;
        (async () => {
          for (let start = 0; start < calls; start += atOnce) {
            const batch = [];
            for (let i = start; i < Math.min(start + atOnce, calls); i++) {
              const [command, args, check] = kinds[i % kinds.length];
              batch.push(
                window.__e2ePost({ command, args: JSON.stringify(args(i)) }).then((reply) => {
                  if ('resolved' in reply && check(reply.resolved, i)) return;
                  progress.count += 1;
                  if (progress.wrong.length < 5) progress.wrong.push([command, JSON.stringify(reply).slice(0, 300)]);
                }),
              );
            }
            await Promise.all(batch);
          }
          progress.done = true;
        })();
      },
      downloads,
      CALLS,
      AT_ONCE,
      large.length,
      large.slice(0, 200),
    );
    await browser.waitUntil(async () => browser.execute(() => window.__stressCalls.done), {
      timeout: 540_000,
      interval: 500,
      timeoutMsg: 'the calls were not all answered',
    });
    const outcome = await browser.execute(() => ({ wrong: window.__stressCalls.wrong, count: window.__stressCalls.count }));
    assert.deepEqual(outcome, { wrong: [], count: 0 });
  });

  it(`shows a game with ${MODS} mods on Installed mods and moves on to Browse mods`, { timeout: 300_000 }, async () => {
    const { browser } = app;
    for (let round = 0; round < 3; round++) {
      await openTab(browser, 'tab-installed');
      await waitForPanelText(browser, '#panel-installed', '.inventory-summary', `${MODS} of ${MODS} entries`, 60_000);
      await openTab(browser, 'tab-mods');
      await browser.$('#panel-mods').waitForExist({ timeout: 20_000 });
      await browser.pause(1000);
    }
    assert.ok('resolved' in (await invoke(browser, 'read_installation_profiles')));
  });

  it('follows a server console flooding its output while the user moves between tabs', { timeout: FOLLOW_MS + 300_000 }, async () => {
    const { browser } = app;
    // The server becomes the selected installation, with its data folder saved.
    const inspected = await invoke(browser, 'inspect_installation_target', { executable: serverExecutable });
    assert.ok(inspected.resolved?.available, JSON.stringify(inspected));
    const profiles = await invoke(browser, 'read_installation_profiles');
    const { registry, revision } = profiles.resolved;
    const written = await invoke(browser, 'write_installation_profiles', {
      expectedRevision: revision,
      registry: { ...registry, selectedId: inspected.resolved.target.id, targets: [...registry.targets, inspected.resolved.target] },
    });
    assert.ok('resolved' in written, JSON.stringify(written));
    const serverArgs = { executable: inspected.resolved.target.executable, installationId: inspected.resolved.target.id };
    const launch = await invoke(browser, 'read_server_launch', serverArgs);
    assert.ok('resolved' in launch, JSON.stringify(launch));
    const saved = await invoke(browser, 'write_server_launch', { ...serverArgs, expectedRevision: launch.resolved.revision, dataDirectory: serverData });
    assert.ok('resolved' in saved, JSON.stringify(saved));
    // The page reads the list again when it starts over.
    await browser.refresh();
    await waitForShownPage(browser);

    const output = path.join(serverData, 'kestrine-server-console.log');
    let written_lines = 0;
    const flood = () => {
      let chunk = '';
      while (chunk.length < FLOOD_BYTES_PER_SECOND / 10 / 2) {
        written_lines += 1;
        chunk += written_lines % 2 ? `[${written_lines}] plain ASCII output line of the server\n` : `[${written_lines}] ${MIXED_LINE}\n`;
      }
      appendFileSync(output, chunk);
    };
    flood();
    const timer = setInterval(flood, 100);
    const openConsole = async () => {
      await openTab(browser, 'tab-servers');
      const workspace = browser.$('#panel-servers nav[aria-label="Server workspace"]');
      await workspace.waitForExist({ timeout: 20_000 });
      await workspace.$('button=Console').click();
      await browser.$('#panel-servers').$('button=Server output').click();
      await waitForPanelText(browser, '#panel-servers', '.meta .file', 'kestrine-server-console.log');
    };
    try {
      await openConsole();
      const end = Date.now() + FOLLOW_MS;
      while (Date.now() < end) {
        await browser.pause(Math.min(10_000, Math.max(0, end - Date.now())));
        for (const tab of ['tab-main', 'tab-multiplayer', 'tab-settings', 'tab-main']) await openTab(browser, tab);
        await openConsole();
      }
    } finally {
      clearInterval(timer);
    }
    // The Console catches up with the last line written.
    await waitForPanelText(browser, '#panel-servers', '[aria-label="Server log output"]', `[${written_lines}] `, 60_000);
    assert.ok('resolved' in (await invoke(browser, 'read_installation_profiles')));
  });
});
