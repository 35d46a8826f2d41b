// The page shell in the real application: title bar, tabs, operation overlay, and the page's
// access rules for the shell's plug-ins. Needs a build with the test hooks (the debug preset).

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Key } from 'webdriverio';
import { invoke, makeUserTree, outputFolder, startApp, waitForShownPage, waitUntilInstanceEnded } from './harness.mjs';

const localFolder = (tree) => path.join(tree.home, '.local/share/com.tolvern.corvane.modmanager');

async function windowOperations(browser) {
  const answer = await invoke(browser, 'plugin:test-hooks|window_operations');
  assert.ok('resolved' in answer, JSON.stringify(answer));
  return answer.resolved;
}

async function selectedTab(browser) {
  return browser.execute(() => document.querySelector('[role="tab"][aria-selected="true"]')?.id ?? null);
}

describe('the page shell', () => {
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

  it('shows its title bar, sidebar and the Overview, and looks the part', async () => {
    const { browser } = app;
    assert.equal(await browser.$('h1').getText(), 'Kestrine Manager by Corvane');
    assert.equal(await selectedTab(browser), 'tab-main');
    assert.equal(await browser.$('#panel-main').isDisplayed(), true);
    mkdirSync(outputFolder, { recursive: true });
    await browser.pause(300);
    await browser.saveScreenshot(path.join(outputFolder, 'page-shell.png'));
  });

  it('carries out the title-bar buttons and drags the window from the title', async () => {
    const { browser } = app;
    await browser.$('button[aria-label="Minimize"]').click();
    await browser.$('button[aria-label="Maximize"]').click();
    await browser.$('.titlebar h1').click();
    await browser.waitUntil(async () => (await windowOperations(browser)).length >= 3, {
      timeout: 5000,
      timeoutMsg: 'the window operations were not carried out',
    });
    assert.deepEqual(await windowOperations(browser), ['minimize', 'toggle_maximize', 'start_dragging']);
  });

  it('moves between tabs with Home, End and the arrow keys, wrapping around', async () => {
    const { browser } = app;
    await browser.$('#tab-main').click();
    const steps = [
      [Key.End, 'tab-settings'],
      [Key.ArrowDown, 'tab-main'],
      [Key.ArrowUp, 'tab-settings'],
      [Key.Home, 'tab-main'],
      [Key.ArrowRight, 'tab-installed'],
      [Key.ArrowLeft, 'tab-main'],
    ];
    for (const [key, expected] of steps) {
      await browser.keys(key);
      assert.equal(await selectedTab(browser), expected);
      assert.equal(await browser.execute(() => document.activeElement?.id), expected);
    }
    assert.equal(await browser.$('#panel-main').isDisplayed(), true);
    assert.equal(await browser.$('#panel-installed').isDisplayed(), false);
  });

  it('covers the workspace with the overlay while an operation runs', async () => {
    const { browser } = app;
    await browser.execute(() => window.__KESTRINE_TEST__.processing.set(true));
    const overlay = browser.$('[role="region"][aria-label="Operation in progress"]');
    await overlay.waitForDisplayed({ timeout: 5000 });
    assert.equal(await overlay.$('h2').getText(), 'Working…');
    assert.equal(await browser.execute(() => document.querySelector('.workspace').inert), true);
    await browser.saveScreenshot(path.join(outputFolder, 'page-shell-operation.png'));

    await browser.execute(() => window.__KESTRINE_TEST__.processName.set('Installing RedLoader...'));
    await browser.waitUntil(async () => (await overlay.$('h2').getText()) === 'Installing RedLoader...', { timeout: 5000 });
    await browser.execute(() => {
      window.__KESTRINE_TEST__.processing.set(false);
      window.__KESTRINE_TEST__.processName.set('');
    });
    await overlay.waitForDisplayed({ reverse: true, timeout: 5000 });
  });

  it('refuses plug-in operations outside the page rules with the exact texts', async () => {
    const { browser } = app;
    assert.deepEqual(await invoke(browser, 'plugin:fs|read_file', { path: '/etc/hostname' }), {
      rejected: 'Command plugin:fs|read_file not allowed by ACL',
    });
    assert.deepEqual(await invoke(browser, 'plugin:window|set_size', {}), {
      rejected: 'Command plugin:window|set_size not allowed by ACL',
    });
    assert.deepEqual(await invoke(browser, 'plugin:fs|read_text_file', { path: '/etc/hostname' }), {
      rejected: 'forbidden path: /etc/hostname',
    });
    const view = path.join(localFolder(tree), 'webview', 'x');
    assert.deepEqual(await invoke(browser, 'plugin:fs|exists', { path: view }), { rejected: `forbidden path: ${view}` });
    // The program's own commands are not subject to the page rules.
    assert.deepEqual(await invoke(browser, 'read_file_bytes'), { rejected: 'Command read_file_bytes not found' });
  });

  it('reads and writes the download cache, and what the user named in the save dialog', async () => {
    const { browser } = app;
    const cache = await invoke(browser, 'plugin:path|resolve_directory', { directory: 'AppCache' });
    assert.deepEqual(cache, { resolved: localFolder(tree) });
    const downloads = path.join(localFolder(tree), 'downloads');
    const file = path.join(downloads, 'loader-manifest.json');
    assert.deepEqual(await invoke(browser, 'plugin:fs|mkdir', { path: downloads, recursive: true }), { resolved: null });
    assert.deepEqual(await invoke(browser, 'plugin:fs|write_text_file', { path: file, contents: '{"a":1}' }), {
      resolved: null,
    });
    assert.deepEqual(await invoke(browser, 'plugin:fs|read_text_file', { path: file }), { resolved: '{"a":1}' });
    assert.deepEqual(await invoke(browser, 'plugin:fs|read_text_file', { path: `${downloads}/../../../../../etc/hostname` }), {
      rejected: `forbidden path: ${downloads}/../../../../../etc/hostname`,
    });

    // Only the page's own cache files: nothing it writes there can pass for a download, and a
    // file it wrote is not installed even when asked.
    const payload = path.join(downloads, 'payload.zip');
    assert.deepEqual(await invoke(browser, 'plugin:fs|write_text_file', { path: payload, contents: 'PK' }), {
      rejected: `forbidden path: ${payload}`,
    });
    assert.deepEqual(await invoke(browser, 'plugin:fs|rename', { oldPath: file, newPath: payload }), {
      rejected: `forbidden path: ${file}`,
    });
    assert.deepEqual(await invoke(browser, 'unzip_handler', { source: file, destination: tree.root }), {
      rejected: 'Only archives the Manager downloaded can be installed this way.',
    });
    assert.ok(!existsSync(payload));

    const named = path.join(tree.root, 'exported plan.json');
    assert.deepEqual(await invoke(browser, 'plugin:fs|write_text_file', { path: named, contents: 'x' }), {
      rejected: `forbidden path: ${named}`,
    });
    await invoke(browser, 'plugin:test-hooks|script_dialogs', { answers: [named, null] });
    assert.deepEqual(await invoke(browser, 'plugin:dialog|save', { title: 'Export plan' }), { resolved: named });
    assert.deepEqual(await invoke(browser, 'plugin:fs|write_text_file', { path: named, contents: 'plan' }), {
      resolved: null,
    });
    assert.equal(readFileSync(named, 'utf8'), 'plan');
    // A cancelled dialog answers null and grants nothing.
    assert.deepEqual(await invoke(browser, 'plugin:dialog|open', {}), { resolved: null });
  });
});

describe('the close button', () => {
  it('closes the window, which ends the program', async () => {
    const tree = makeUserTree();
    const app = await startApp(tree);
    try {
      await waitForShownPage(app.browser);
      // The click may be answered by a session that has already gone with the window.
      await app.browser.$('button[aria-label="Close"]').click().catch(() => {});
      await waitUntilInstanceEnded(tree);
    } finally {
      await app.stop();
      tree.cleanup();
    }
  });
});
