// The Multiplayer tab in the real application: the managed client participation preference of the
// player installation Steam reports, switched on and off through the page.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { makeSteamGame, makeUserTree, openTab, saveScreenshot, startApp, waitForShownPage, writeFile } from './harness.mjs';

const panel = '#panel-multiplayer';

describe('multiplayer tab', () => {
  let tree;
  let app;
  let game;

  before(async () => {
    tree = makeUserTree();
    game = makeSteamGame(tree);
    writeFile(
      path.join(game, 'Kestrine/Mods/Kestrine.Client/corvane.mod.json'),
      JSON.stringify({
        id: 'kestrine.client',
        type: 'CorvaneMod',
        version: '0.9.1',
        assembly: 'Kestrine.Client.dll',
        entryType: 'Kestrine.Client.Mod',
        entryMethod: 'Initialize',
      }),
    );
    writeFile(path.join(game, 'Kestrine/Mods/Kestrine.Client/Kestrine.Client.dll'), 'MZ');
    app = await startApp(tree);
    await waitForShownPage(app.browser);
  });

  after(async () => {
    await app?.stop();
    tree?.cleanup();
  });

  it('switches managed client participation on and off', async () => {
    const { browser } = app;
    await browser.$('#panel-main .picker input[aria-label="Selected installation executable"]').waitForExist({ timeout: 20_000 });
    await openTab(browser, 'tab-multiplayer');
    const admission = browser.$(`${panel} details.admission`);
    await admission.$('summary').click();
    const button = (label) => admission.$(`button=${label}`);
    const heading = admission.$('h4');
    const waitFor = async (element, text) => {
      try {
        await browser.waitUntil(async () => (await element.isExisting()) && (await element.getText()) === text, {
          timeout: 20_000,
          interval: 100,
        });
      } catch {
        throw new Error(`never showed "${text}"; the panel shows: ${await admission.getText()}`);
      }
    };

    await button('Read setting').waitForEnabled({ timeout: 20_000 });
    await button('Read setting').click();
    await waitFor(heading, 'Default: off');

    await button('Enable for next start').click();
    await waitFor(heading, 'Saved: enabled');
    const config = path.join(game, 'BepInEx/config/kestrine.client.cfg');
    assert.match(readFileSync(config, 'utf8'), /EnableManagedAdmission\s*=\s*true/);
    await saveScreenshot(browser, 'multiplayer-admission.png');

    await button('Disable for next start').waitForEnabled({ timeout: 20_000 });
    await button('Disable for next start').click();
    await waitFor(heading, 'Saved: disabled');
    assert.match(readFileSync(config, 'utf8'), /EnableManagedAdmission\s*=\s*false/);
  });

  it('opens the staff editor for the player installation in its own section', async () => {
    const { browser } = app;
    const staff = browser.$(`${panel} details.staff`);
    await staff.$('summary').click();
    const note = staff.$('p*=Admin hasn\'t run in this installation yet.');
    await note.waitForExist({ timeout: 20_000, timeoutMsg: 'the staff editor never read the installation' });
    await saveScreenshot(browser, 'multiplayer-staff.png');
  });
});
