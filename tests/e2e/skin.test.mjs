// The game skin in the real application: read from a fake game's asset files, served through the
// gameskin scheme and worn by the window; without the game's files the page keeps its own skin and
// says why on the Settings tab.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { after, describe, it } from 'node:test';
import { makeSteamGame, makeUserTree, openTab, skinGameWriter, startApp, waitForShownPage } from './harness.mjs';

async function shellSkin(browser) {
  return browser.execute(() => document.querySelector('.app-shell')?.getAttribute('data-skin'));
}

describe('the game skin', () => {
  const trees = [];
  let app;

  after(async () => {
    await app?.stop();
    for (const tree of trees) tree.cleanup();
  });

  it('wears the skin read from the game and serves its files', async () => {
    const tree = makeUserTree();
    trees.push(tree);
    const game = makeSteamGame(tree);
    execFileSync(skinGameWriter, [path.join(game, 'SonsOfTheForest_Data')]);
    app = await startApp(tree);
    const { browser } = app;
    await waitForShownPage(browser);
    await browser.waitUntil(async () => (await shellSkin(browser)) === 'sons', {
      timeout: 20_000,
      timeoutMsg: 'the window did not wear the game skin',
    });

    const seen = await browser.executeAsync((done) => {
      const sheets = document.adoptedStyleSheets.map((sheet) => [...sheet.cssRules].map((rule) => rule.cssText).join(''));
      const record = JSON.parse(localStorage.getItem('corvane-manager-game-skin'));
      const mask = getComputedStyle(document.documentElement).getPropertyValue('--sons-frame-mask');
      const url = mask.match(/url\("?([^")]+)"?\)/)?.[1];
      // The page's policy admits images from the scheme's origin.
      const image = new Image();
      image.onload = () => done({ sheets, record, url, loaded: [image.naturalWidth, image.naturalHeight] });
      image.onerror = () => done({ sheets, record, url, loaded: null });
      image.src = url;
    });
    assert.match(seen.record.revision, /^[0-9a-f]{16}$/);
    assert.equal(seen.record.font, true);
    assert.equal(seen.url, `gameskin://localhost/frame-mask.png?v=${seen.record.revision}`);
    assert.deepEqual(seen.loaded, [4, 4]);
    assert.ok(seen.sheets.some((text) => text.includes(`title-backdrop.png?v=${seen.record.revision}`)));
    const cache = path.join(tree.home, '.local/share/com.tolvern.corvane.modmanager/game-skin');
    assert.ok(existsSync(path.join(cache, 'sources.json')));

    const missing = await browser.executeAsync((done) => {
      const image = new Image();
      image.onload = () => done('loaded');
      image.onerror = () => done('refused');
      image.src = 'gameskin://localhost/sources.json';
    });
    assert.equal(missing, 'refused');
    await app.stop();
    app = undefined;
  });

  it('keeps its own skin without the game files and says why on the Settings tab', async () => {
    const tree = makeUserTree();
    trees.push(tree);
    const game = makeSteamGame(tree);
    app = await startApp(tree);
    const { browser } = app;
    await waitForShownPage(browser);
    await openTab(browser, 'tab-settings');
    const note = browser.$('#panel-settings .note');
    await note.waitForExist({ timeout: 20_000, timeoutMsg: 'no note about the missing game skin' });
    assert.equal(
      await note.getText(),
      'Could not open resources.assets: No such file or directory (os error 2) Until the Manager can read your game files, it uses the Kestrine skin.',
    );
    assert.equal(await shellSkin(browser), 'kestrine');
  });
});
