// The installation picker in the real application: the first run finds the game through a fake
// Steam client in the user tree, and the file dialog (scripted in test builds) adds installations.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { invoke, makeSteamGame, makeUserTree, startApp, waitForShownPage, writeFile } from './harness.mjs';

const PLAYER_ONLY = 'Choose SonsOfTheForest.exe for a player installation.';

function makeSteamGameWithConfig(tree) {
  const game = makeSteamGame(tree);
  writeFile(path.join(game, 'BepInEx/config/loader.cfg'), 'cfg');
  return game;
}

const profilesFile = (tree) => path.join(tree.home, '.config/com.tolvern.corvane.modmanager/installation-profiles.json');
const picker = '#panel-main .picker';

describe('installations in the page', () => {
  let tree;
  let app;
  let game;
  let server;

  before(async () => {
    tree = makeUserTree();
    game = makeSteamGameWithConfig(tree);
    server = path.join(tree.root, 'servers/DS/SonsOfTheForestDS.exe');
    writeFile(server, 'MZ');
    app = await startApp(tree);
    await waitForShownPage(app.browser);
  });

  after(async () => {
    await app?.stop();
    tree?.cleanup();
  });

  it('saves the game Steam reports as the selected player installation on the first run', async () => {
    const { browser } = app;
    const executable = path.join(game, 'SonsOfTheForest.exe');
    const field = browser.$(`${picker} input[aria-label="Selected installation executable"]`);
    await field.waitForExist({ timeout: 20_000, timeoutMsg: 'the first run selected no installation' });
    assert.equal(await field.getValue(), executable);
    assert.equal(await browser.$(`${picker} select`).$('option:checked').getText(), 'Sons of the Forest · Player');

    const saved = JSON.parse(readFileSync(profilesFile(tree), 'utf8'));
    assert.equal(saved.targets.length, 1);
    assert.deepEqual(
      { kind: saved.targets[0].kind, executable: saved.targets[0].executable },
      { kind: 'player', executable },
    );
    assert.equal(saved.selectedId, saved.targets[0].id);

    // Saving the list opened the game's folder to the page, and only that folder.
    assert.deepEqual(await invoke(browser, 'plugin:fs|read_text_file', { path: path.join(game, 'BepInEx/config/loader.cfg') }), {
      resolved: 'cfg',
    });
    const other = path.dirname(server);
    assert.deepEqual(await invoke(browser, 'plugin:fs|read_dir', { path: other }), { rejected: `forbidden path: ${other}` });
  });

  it('refuses a dedicated-server executable in the player picker and keeps the list', async () => {
    const { browser } = app;
    const before = readFileSync(profilesFile(tree));
    await invoke(browser, 'plugin:test-hooks|script_dialogs', { answers: [server] });
    await browser.$(`${picker} button.add`).click();
    const alert = browser.$(`${picker} [role="alert"]`);
    await alert.waitForExist({ timeout: 10_000, timeoutMsg: 'no failure was shown' });
    assert.equal(await alert.$('p').getText(), PLAYER_ONLY);
    assert.equal((await alert.$$('p:not(.way-out)')).length, 1);
    assert.equal(await alert.$('p.way-out').getText(), 'Dedicated servers are added on the Dedicated servers page.');
    assert.deepEqual(readFileSync(profilesFile(tree)), before);
    assert.equal(
      await browser.$(`${picker} input[aria-label="Selected installation executable"]`).getValue(),
      path.join(game, 'SonsOfTheForest.exe'),
    );
  });
});
