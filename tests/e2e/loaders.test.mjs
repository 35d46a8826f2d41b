// The Loaders tab in the real application: the loader is installed from a fake release site
// (the maker's host routed to a loopback HTTPS server with a CA this test makes) into a fake game
// folder, verified, broken and repaired; a tampered download never reaches the game folder. Then
// the loader console panel talks to the fake loader program, run as the game.

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { once } from 'node:events';
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  invoke,
  makeCertificates,
  makeSteamGame,
  makeUserTree,
  openTab,
  routeHost,
  saveScreenshot,
  startApp,
  waitForShownPage,
  waitUntilIdle as waitForIdle,
  writeFile,
} from './harness.mjs';

const repo = path.resolve(import.meta.dirname, '../..');
const MAKER = JSON.parse(readFileSync(path.join(repo, 'src/base/outside_hosts.json'), 'utf8')).hosts.maker_web;
const FAKE_LOADER = process.env.KESTRINE_FAKE_CONSOLE_LOADER ?? path.join(repo, 'build/debug/tests/fake_console_loader');
const MANIFEST_PATH = '/releases/loader/latest/CorvaneLoader.manifest.json';
const VERSION = '1.4.0';
const PACKAGE_PATH = `/releases/loader/${VERSION}/CorvaneLoader.zip`;
const BRIDGE = 'BepInEx/plugins/CorvaneLoader/Kestrine.Loader.dll';
const DESCRIPTOR = 'BepInEx/plugins/CorvaneLoader/corvane-loader.manifest.json';
const NOT_RUNNING = 'The Loader console is available while the game or server runs with Kestrine Loader.';
const TIMEOUT = 30_000;

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// The files of a loader package of `version`; `bridge` is the core assembly's content.
function loaderFiles(version, bridge = `Kestrine Loader ${version}`) {
  return {
    'winhttp.dll': `doorstop ${version}`,
    'doorstop_config.ini': '[General]\nenabled = true\n',
    'BepInEx/core/BepInEx.Core.dll': `BepInEx core for ${version}`,
    [BRIDGE]: bridge,
    [DESCRIPTOR]: JSON.stringify({ schema: 1, id: 'corvane.loader.sotf', version }),
  };
}

// A ZIP made by the zip tool, with the loader's own file manifest listing every file.
function zipPackage(folder, version, files) {
  const listed = Object.entries(files).map(([file, content]) => ({ path: file, sha256: sha256(content), size: Buffer.byteLength(content) }));
  const all = {
    ...files,
    'BepInEx/plugins/CorvaneLoader/corvane-loader-files.json': JSON.stringify({ schema: 1, version, files: listed }),
  };
  for (const [file, content] of Object.entries(all)) writeFile(path.join(folder, file), content);
  execFileSync('zip', ['-q', '-r', '-X', path.join(folder, '..', `${path.basename(folder)}.zip`), '.'], { cwd: folder });
  return readFileSync(path.join(folder, '..', `${path.basename(folder)}.zip`));
}

// Every file below `folder` with its content, so a test can see that nothing changed.
function snapshotTree(folder) {
  const files = {};
  const walk = (at) => {
    for (const name of readdirSync(at)) {
      const full = path.join(at, name);
      if (statSync(full).isDirectory()) walk(full);
      else files[path.relative(folder, full)] = sha256(readFileSync(full));
    }
  };
  walk(folder);
  return files;
}

describe('the Loaders tab', () => {
  let tree;
  let app;
  let server;
  let game;
  let certificates;
  let files;
  let packageBytes;
  let manifest;
  let loader;

  const downloadsFolder = () => path.join(tree.home, '.local/share/com.tolvern.corvane.modmanager/downloads');
  const status = () => app.browser.$('#panel-loaders .status');
  const card = () => app.browser.$('#panel-loaders article[aria-label="Kestrine Loader"]');

  async function waitForStatus(text) {
    await app.browser.waitUntil(async () => (await status().getText()) === text, {
      timeout: TIMEOUT,
      timeoutMsg: `the status never read "${text}"; it reads "${await status().getText().catch(() => '?')}"`,
    });
  }

  async function shownMessages() {
    const { resolved } = await invoke(app.browser, 'plugin:test-hooks|shown_messages');
    return resolved;
  }

  async function waitForMessage(title) {
    let found;
    await app.browser.waitUntil(
      async () => {
        found = (await shownMessages()).find((message) => message.title === title);
        return found !== undefined;
      },
      { timeout: TIMEOUT, timeoutMsg: `no message titled "${title}" was shown` },
    );
    return found;
  }

  const waitUntilIdle = () => waitForIdle(app.browser, TIMEOUT);

  before(async () => {
    tree = makeUserTree();
    certificates = makeCertificates(tree.root, MAKER);
    game = makeSteamGame(tree, { executable: FAKE_LOADER });
    files = loaderFiles(VERSION);
    packageBytes = zipPackage(path.join(tree.root, 'package'), VERSION, files);
    manifest = {
      schema: 1,
      version: VERSION,
      package: { downloadUrl: `https://${MAKER}${PACKAGE_PATH}`, sha256: sha256(packageBytes) },
      files: Object.entries(files).map(([file, content]) => ({ path: file, sha256: sha256(content), size: Buffer.byteLength(content) })),
      runtime: { targetFramework: 'net6.0', dotnetRuntimeVersion: '6.0.36' },
    };
    server = https.createServer({ key: certificates.key, cert: certificates.cert }, (request, response) => {
      const url = new URL(request.url, `https://${MAKER}`);
      if (url.pathname === MANIFEST_PATH && url.searchParams.has('t')) {
        response.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(manifest));
      } else if (url.pathname === PACKAGE_PATH) {
        response.writeHead(200, { 'Content-Type': 'application/zip', 'Content-Length': packageBytes.length }).end(packageBytes);
      } else {
        response.writeHead(404).end();
      }
    });
    server.listen(0, '127.0.0.1');
    await once(server, 'listening');

    app = await startApp(tree);
    await waitForShownPage(app.browser);
    await routeHost(app.browser, MAKER, server, certificates.ca);
    // Message boxes answer at once; the test reads what they said.
    await invoke(app.browser, 'plugin:test-hooks|script_dialogs', { answers: [] });
    await app.browser.$('#panel-main input[aria-label="Selected installation executable"]').waitForExist({
      timeout: TIMEOUT,
      timeoutMsg: 'the first run selected no installation',
    });
  });

  after(async () => {
    if (loader && loader.exitCode === null) loader.kill();
    await app?.stop();
    server?.close();
    tree?.cleanup();
  });

  it('installs the loader from the release site into the game folder', async () => {
    const { browser } = app;
    await openTab(browser, 'tab-loaders');
    await waitForStatus(`Latest available: ${VERSION} (net6.0, .NET 6.0.36)`);
    await card().$('.badge=Ready to install').waitForExist({ timeout: TIMEOUT, timeoutMsg: 'the loader card offers no install' });
    assert.equal(await card().$('.release strong').getText(), `Kestrine Loader ${VERSION}`);

    await card().$('button=Install').click();
    await card().$('.badge=Installed').waitForExist({ timeout: TIMEOUT, timeoutMsg: 'the loader was not installed' });
    await waitUntilIdle();
    // The verification is checked again by itself, not left listing the files as missing.
    await waitForStatus(`Verified 5/5 loader files for ${VERSION} (net6.0, .NET 6.0.36)`);
    for (const [file, content] of Object.entries(files)) {
      assert.equal(readFileSync(path.join(game, file), 'utf8'), content, file);
    }
    assert.ok(statSync(path.join(game, 'Mods')).isDirectory(), 'the Mods folder was made');
    assert.equal(readFileSync(path.join(game, 'BepInEx/config/loader.cfg'), 'utf8'), 'cfg');
    // The package was deleted again; the cached manifest stays for offline checks.
    assert.deepEqual(readdirSync(downloadsFolder()), ['loader-manifest.json']);
  });

  it('verifies the installed files, finds a broken one and repairs it', async () => {
    const { browser } = app;
    const verified = `Verified 5/5 loader files for ${VERSION} (net6.0, .NET 6.0.36)`;
    await browser.$('button=Check files').click();
    await waitForStatus(verified);
    await saveScreenshot(browser, 'loaders-tab.png');

    writeFileSync(path.join(game, BRIDGE), 'broken by hand');
    await browser.$('button=Check files').click();
    await waitForStatus(`4/5 files verified. 1 loader file issue detected. Latest: ${VERSION}. Installed: ${VERSION}.`);
    assert.equal(await browser.$('#panel-loaders .detail').getText(), `${BRIDGE} - changed: its contents differ from the release`);

    await browser.$('button=Update / Repair').click();
    await waitForStatus(verified);
    await waitUntilIdle();
    assert.equal(readFileSync(path.join(game, BRIDGE), 'utf8'), files[BRIDGE]);
    assert.deepEqual(await waitForMessage('Loader verified'), {
      title: 'Loader verified',
      message: 'Kestrine Loader files are verified and current.',
    });
    assert.ok(await browser.$('button=Verify / Repair').isExisting());
  });

  it('never lets a tampered download reach the game folder', async () => {
    const { browser } = app;
    // The site now serves another package under the published hash.
    packageBytes = zipPackage(path.join(tree.root, 'tampered'), VERSION, loaderFiles(VERSION, 'Kestrine Loader with extras'));
    writeFileSync(path.join(game, BRIDGE), 'broken again');
    const before = snapshotTree(game);

    await browser.$('button=Check files').click();
    await waitForStatus(`4/5 files verified. 1 loader file issue detected. Latest: ${VERSION}. Installed: ${VERSION}.`);
    await browser.$('button=Update / Repair').click();
    const failure = await waitForMessage('Loader repair failed');
    await waitUntilIdle();
    assert.equal(
      failure.message,
      `The download does not match its published hash. Expected ${manifest.package.sha256}, got ${sha256(packageBytes)}.`,
    );
    assert.deepEqual(snapshotTree(game), before);
    assert.deepEqual(readdirSync(downloadsFolder()), ['loader-manifest.json']);
    // The status still shows the last verification.
    assert.equal(await status().getText(), `4/5 files verified. 1 loader file issue detected. Latest: ${VERSION}. Installed: ${VERSION}.`);
  });

  it('reads and sends commands through the console of the loader running in the game', async () => {
    const { browser } = app;
    const endpoint = path.join(game, 'Kestrine/UserData/console-endpoint.json');
    const logs = path.join(tree.root, 'console-requests');
    const panel = () => browser.$('#panel-loaders .console-panel');
    assert.equal(await panel().$('.state').getText(), 'Not connected');
    assert.equal(await panel().$('[role="log"]').getText(), NOT_RUNNING);

    loader = spawn(
      path.join(game, 'SonsOfTheForest.exe'),
      [endpoint, path.join(tree.env.XDG_RUNTIME_DIR, 'kestrine-console'), logs, 'serve', '1-40'],
      { stdio: 'ignore' },
    );
    await panel().$('.state=Running').waitForExist({ timeout: TIMEOUT, timeoutMsg: 'the console never connected' });
    await browser.waitUntil(async () => (await panel().$('[role="log"]').getText()).includes('[Loader] Ready.'), {
      timeout: TIMEOUT,
      timeoutMsg: 'the loader output never showed',
    });
    assert.equal(await panel().$('.summary').getText(), '2 mods loaded');

    const run = async (command, args, message) => {
      await panel().$('input[aria-label="Command"]').setValue(command);
      await panel().$('input[aria-label="Arguments"]').setValue(args);
      await panel().$('button=Run').click();
      await panel().$(`.send-message=${message}`).waitForExist({ timeout: TIMEOUT, timeoutMsg: `no "${message}"` });
    };
    await run('spawn', 'axe 2', 'Sent spawn. Its result appears under Recent results once the game runs it.');
    await run('refuse', 'now', 'refuse was not accepted: Not now.');
    // request-N.json in the order N counts them (request-10 sorts before request-9 as text).
    const submits = readdirSync(logs)
      .sort((a, b) => Number(/\d+/.exec(a)[0]) - Number(/\d+/.exec(b)[0]))
      .map((name) => JSON.parse(readFileSync(path.join(logs, name), 'utf8')))
      .filter((request) => request.Operation === 'submit')
      .map(({ Command, Arguments, After }) => ({ Command, Arguments, After }));
    assert.deepEqual(submits, [
      { Command: 'spawn', Arguments: 'axe 2', After: 40 },
      { Command: 'refuse', Arguments: 'now', After: 40 },
    ]);
    await panel().scrollIntoView();
    await saveScreenshot(browser, 'loader-console.png');

    loader.kill();
    await once(loader, 'exit');
    await panel().$('.stale-note').waitForExist({ timeout: TIMEOUT, timeoutMsg: 'the ended session was not marked' });
    assert.equal(await panel().$('.stale-note').getText(), `${NOT_RUNNING} The last output stays below.`);
    assert.ok((await panel().$('[role="log"]').getText()).includes('[Loader] Ready.'));
    assert.ok(existsSync(endpoint));
  });

  it('says in words that the tool release site could not be reached, with "Retry check" on one line', async () => {
    const { browser } = app;
    // The code-hosting site is not reachable from the test machine, as no outside host is.
    await openTab(browser, 'tab-modding');
    const tool = browser.$('#panel-modding article[aria-label="UnityExplorer"]');
    await tool.$('.notice').waitForExist({ timeout: TIMEOUT, timeoutMsg: 'the UnityExplorer card showed no release check outcome' });
    for (const [width, height] of [[1280, 820], [980, 680]]) {
      await browser.setWindowSize(width, height);
      await browser.waitUntil(async () => (await browser.execute(() => innerWidth)) === width, { timeout: TIMEOUT });
      await saveScreenshot(browser, `creator-tools-${width}x${height}.png`);
      const lines = await browser.execute(() => {
        const range = document.createRange();
        range.selectNodeContents([...document.querySelectorAll('#panel-modding button')].find((b) => b.textContent.trim() === 'Retry check'));
        return new Set([...range.getClientRects()].map((rect) => Math.round(rect.top))).size;
      });
      assert.equal(lines, 1, `"Retry check" wraps onto ${lines} lines at ${width} × ${height}`);
    }
    await browser.setWindowSize(1280, 820);
    assert.equal(await tool.$('.notice p').getText(), 'Could not check UnityExplorer releases: the release site could not be reached.');
  });
});
