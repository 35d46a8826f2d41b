// The Installed mods page in the real application on a fake game folder: the loose mods of both
// outside loaders and the native packages are listed; a mod is disabled and enabled again by
// renaming, and a refused rename says why; a native package ZIP and then a native pack are
// reviewed and installed through the native packages panel, and each is rolled back from the pack
// recovery panel.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  clickPanelButton,
  invoke,
  makeSteamGame,
  makeUserTree,
  openTab,
  saveScreenshot,
  startApp,
  waitForPanelText,
  waitForShownPage,
  writeFile,
} from './harness.mjs';

const panel = '#panel-installed';

/**
 * A native package ZIP made with the zip tool: Kestrine/Mods/<folder> with its manifest (and the
 * exact versions it requires) and its DLL.
 */
function makeNativeZip(into, { id, name, version, folder, required = [] }) {
  const staging = path.join(into, `staging-${folder}`);
  const packageFolder = path.join(staging, 'Kestrine/Mods', folder);
  const manifest = { id, name, version, dll: `${folder}.dll`, entryType: `${folder}.Plugin` };
  if (required.length > 0) manifest.kestrineDependencies = { schemaVersion: 1, required };
  writeFile(path.join(packageFolder, 'corvane.mod.json'), JSON.stringify(manifest));
  writeFile(path.join(packageFolder, `${folder}.dll`), `MZ ${folder}`);
  const zip = path.join(into, `${folder}.zip`);
  execFileSync('zip', ['-q', '-r', zip, 'Kestrine'], { cwd: staging });
  return zip;
}

describe('installed mods page', () => {
  let tree;
  let app;
  let game;
  let zip;
  let packZips;

  before(async () => {
    tree = makeUserTree();
    game = makeSteamGame(tree);
    writeFile(path.join(game, 'Mods/Alpha/manifest.json'), JSON.stringify({ id: 'Alpha', name: 'Alpha Trails', version: '1.2.0', author: 'Ann' }));
    writeFile(path.join(game, 'Mods/Alpha.dll'), 'MZ alpha');
    writeFile(path.join(game, 'Libs/CoreLib/manifest.json'), JSON.stringify({ id: 'CoreLib', name: 'Core Library', version: '3.0' }));
    writeFile(path.join(game, 'Libs/CoreLib.dll'), 'MZ core');
    writeFile(path.join(game, 'BepInEx/plugins/Toolkit/Toolkit.dll'), 'MZ tool');
    writeFile(path.join(game, 'BepInEx/plugins/CorvaneLoader/CorvaneLoader.dll'), 'MZ loader');
    writeFile(
      path.join(game, 'Kestrine/Mods/Resident/corvane.mod.json'),
      JSON.stringify({ id: 'kestrine.resident', name: 'Resident mod', version: '0.5.0', dll: 'Resident.dll', entryType: 'Resident.Plugin' }),
    );
    writeFile(path.join(game, 'Kestrine/Mods/Resident/Resident.dll'), 'MZ resident');
    zip = makeNativeZip(tree.root, { id: 'kestrine.example', name: 'Example mod', version: '1.0.0', folder: 'Example' });
    packZips = [
      makeNativeZip(tree.root, { id: 'kestrine.base', name: 'Base mod', version: '1.0.0', folder: 'Base' }),
      makeNativeZip(tree.root, {
        id: 'kestrine.extra',
        name: 'Extra mod',
        version: '2.0.0',
        folder: 'Extra',
        required: [{ id: 'kestrine.base', version: '1.0.0' }],
      }),
    ];
    app = await startApp(tree);
    await waitForShownPage(app.browser);
  });

  after(async () => {
    await app?.stop();
    tree?.cleanup();
  });

  const scope = () => app.browser.$(panel);

  const waitForText = (selector, text, timeout) => waitForPanelText(app.browser, panel, selector, text, timeout);
  const clickWhenEnabled = (label) => clickPanelButton(app.browser, panel, label);

  const folderContents = (relative) => {
    const folder = path.join(game, relative);
    return existsSync(folder) ? readdirSync(folder) : [];
  };

  async function rollBackFromMultiplayer() {
    const { browser } = app;
    await openTab(browser, 'tab-multiplayer');
    const recovery = browser.$('#panel-multiplayer details.pack-recovery');
    await browser.waitUntil(async () => (await recovery.isExisting()) && (await recovery.$('.collapsible-status').getText()) === 'Recovery available', {
      timeout: 20_000,
      interval: 100,
      timeoutMsg: 'the pack recovery panel never showed the recovery point',
    });
    await invoke(browser, 'plugin:test-hooks|script_dialogs', { answers: [true] });
    await recovery.$('button=Roll back install').click();
    await browser.waitUntil(async () => (await recovery.getText()).includes('Package rollback completed. Previous profile records restored.'), {
      timeout: 20_000,
      interval: 100,
      timeoutMsg: `the rollback never completed; the panel shows: ${await recovery.getText()}`,
    });
  }

  const rowOf = (name) => scope().$(`button=${name}`).parentElement().parentElement();

  it('lists loose mods and plug-ins, disables and re-enables one, and installs a native ZIP', async () => {
    const { browser } = app;
    await browser.$('#panel-main input[aria-label="Selected installation executable"]').waitForExist({ timeout: 20_000 });
    await openTab(browser, 'tab-installed');
    await waitForText('.inventory-summary', '3 of 3 entries · 3 enabled · 0 disabled');
    const names = await scope().$$('tbody button.name').map((button) => button.getText());
    assert.deepEqual(names, ['Alpha Trails', 'Core Library', 'Toolkit']);
    assert.equal(await rowOf('Toolkit').$('td:nth-child(5)').getText(), 'BepInEx');
    assert.equal(await rowOf('Core Library').$('td:nth-child(5)').getText(), 'RedLoader library');
    await scope().$('button=Alpha Trails').click();
    await waitForText('aside[aria-label="Details for Alpha Trails"]', path.join(game, 'Mods/Alpha.dll'));
    await saveScreenshot(browser, 'installed-mods.png');

    // Disable: the assembly is renamed, the folder stays; enable brings the same name back.
    await invoke(browser, 'plugin:test-hooks|script_dialogs', { answers: [true] });
    await rowOf('Alpha Trails').$('button=Disable').click();
    await waitForText('.result', '1 of 1 requested entry is disabled in Sons of the Forest, verified from files.');
    assert.equal(existsSync(path.join(game, 'Mods/Alpha.disabled')), true);
    assert.equal(existsSync(path.join(game, 'Mods/Alpha.dll')), false);
    assert.equal(existsSync(path.join(game, 'Mods/Alpha/manifest.json')), true);
    await waitForText('.inventory-summary', '3 of 3 entries · 2 enabled · 1 disabled');
    await saveScreenshot(browser, 'installed-mods-disabled.png');

    await invoke(browser, 'plugin:test-hooks|script_dialogs', { answers: [true] });
    await rowOf('Alpha Trails').$('button=Enable').click();
    await waitForText('.result', '1 of 1 requested entry is enabled in Sons of the Forest, verified from files.');
    assert.equal(readFileSync(path.join(game, 'Mods/Alpha.dll'), 'utf8'), 'MZ alpha');
    assert.equal(existsSync(path.join(game, 'Mods/Alpha.disabled')), false);

    // The native view: the package already there, then a ZIP reviewed and installed.
    await clickWhenEnabled('Native packages');
    await waitForText('section[aria-label="Native packages"]', 'Resident mod');
    await waitForText('section[aria-label="Native packages"]', '1 of 1 manifest entries');
    await invoke(browser, 'plugin:test-hooks|script_dialogs', { answers: [zip] });
    await clickWhenEnabled('Select ZIP…');
    await waitForText('article[aria-label="Package review"]', 'Example mod · 1.0.0');
    await waitForText('article[aria-label="Package review"]', 'No required dependencies declared.');
    await saveScreenshot(browser, 'installed-mods-native-review.png');
    await clickWhenEnabled('Install package');
    await waitForText('section[aria-label="Install native mod ZIP"]', 'Package files installed. Start the game or server to load the package.');
    assert.equal(readFileSync(path.join(game, 'Kestrine/Mods/Example/Example.dll'), 'utf8'), 'MZ Example');
    await waitForText('section[aria-label="Native packages"]', '2 of 2 manifest entries');
    await waitForText('section[aria-label="Native packages"]', 'Example mod');
    await saveScreenshot(browser, 'installed-mods-native.png');

    // The install left a recovery point, which the Multiplayer tab's pack recovery panel rolls back.
    await rollBackFromMultiplayer();
    assert.deepEqual(folderContents('Kestrine/Mods/Example'), []);
    assert.equal(readFileSync(path.join(game, 'Kestrine/Mods/Resident/Resident.dll'), 'utf8'), 'MZ resident');
    await saveScreenshot(browser, 'installed-mods-recovery.png');
  });

  it('says why a disable was refused and leaves both files as they were', async () => {
    const { browser } = app;
    await openTab(browser, 'tab-installed');
    await waitForText('.inventory-summary', '3 of 3 entries · 3 enabled · 0 disabled');
    // Another program left a file where the disabled mod would go: the rename is refused.
    const blocker = path.join(game, 'Mods/Alpha.disabled');
    writeFile(blocker, 'older copy');
    try {
      await invoke(browser, 'plugin:test-hooks|script_dialogs', { answers: [true] });
      await rowOf('Alpha Trails').$('button=Disable').click();
      await waitForText('.result', 'Alpha Trails: still enabled after scanning the files again.');
      const details = await scope().$$('.result li').map((item) => item.getText());
      assert.deepEqual(details, [
        `Alpha Trails: Error: Could not move ${path.join(game, 'Mods/Alpha.dll')}: ${blocker} already exists. Nothing was changed.`,
        'Alpha Trails: still enabled after scanning the files again.',
      ]);
      assert.equal(readFileSync(path.join(game, 'Mods/Alpha.dll'), 'utf8'), 'MZ alpha');
      assert.equal(readFileSync(blocker, 'utf8'), 'older copy');
      await scope().$('.result summary').click();
      await saveScreenshot(browser, 'installed-mods-refused.png');
    } finally {
      rmSync(blocker, { force: true });
    }
  });

  it('prepares, reviews and installs a native pack, and rolls the whole pack back from the recovery panel', async () => {
    const { browser } = app;
    await openTab(browser, 'tab-installed');
    await clickWhenEnabled('Native packages');
    const packs = 'section[aria-label="Portable native packs"]';
    await invoke(browser, 'plugin:test-hooks|script_dialogs', { answers: [packZips] });
    await clickWhenEnabled('Prepare pack…');
    await waitForText(packs, 'All selected ZIPs inspected and matched to this descriptor.');
    await waitForText(packs, 'Community pack · 2 packages');
    await clickWhenEnabled('Review installation…');
    await waitForText('article[aria-label="Pack installation review"]', 'Install pack: Community pack');
    await waitForText('article[aria-label="Pack installation review"]', 'kestrine.extra · install');
    await saveScreenshot(browser, 'installed-mods-pack-review.png');
    await clickWhenEnabled('Install pack');
    await waitForText(packs, 'Pack files installed. Start the game or server to load the packages.');
    assert.equal(readFileSync(path.join(game, 'Kestrine/Mods/Base/Base.dll'), 'utf8'), 'MZ Base');
    assert.equal(readFileSync(path.join(game, 'Kestrine/Mods/Extra/Extra.dll'), 'utf8'), 'MZ Extra');
    await waitForText('section[aria-label="Native packages"]', '3 of 3 manifest entries');
    // A user's next step after two installs: the page moves on and the program keeps answering.
    await openTab(browser, 'tab-mods');
    await browser.$('#panel-mods').waitForExist({ timeout: 20_000 });
    assert.ok('resolved' in (await invoke(browser, 'read_installation_profiles')));

    await rollBackFromMultiplayer();
    assert.deepEqual(folderContents('Kestrine/Mods/Base'), []);
    assert.deepEqual(folderContents('Kestrine/Mods/Extra'), []);
    assert.equal(readFileSync(path.join(game, 'Kestrine/Mods/Resident/Resident.dll'), 'utf8'), 'MZ resident');
  });
});
