// Browse mods against a fake outside catalog (both of its hosts routed to a loopback HTTPS server
// with a CA this test makes): a mod and its dependency are installed as one plan into a fake game
// folder; the program is stopped while the second package downloads, and after a restart the same
// mod resumes the recorded plan. Then the mod is switched off and on and removed.

import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { CATALOG_HOSTS, catalogPackage, startFakeCatalog } from './fake_catalog.mjs';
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
} from './harness.mjs';

const TIMEOUT = 30_000;

const record = (id, version, dependencies, extra = {}) => ({
  mod_id: id,
  name: id,
  slug: id.toLowerCase(),
  user: { name: 'Ann', slug: 'ann' },
  latestVersion: version,
  dependencies,
  type: 'Mod',
  shortDescription: `[b]${id}[/b] for the forest & its <caves>.`,
  lastReleasedAt: '2024-05-01T10:00:00Z',
  downloads: 1200,
  ...extra,
});

const AXE = record('Axe', '1.0.0', ['whetstone'], {
  description: '[b]Sharp[/b] edges. <script>window.hacked = 1</script><a href="https://example.com/guide" onclick="x()">Guide</a>',
});
const WHETSTONE = record('Whetstone', '2.0.0', null);
const AXE_PACKAGE = '/mods/ann/axe/download/1.0.0';
const WHETSTONE_PACKAGE = '/mods/ann/whetstone/download/2.0.0';

describe('installing from the outside catalog', () => {
  let tree;
  let game;
  let app;
  let catalog;
  let certificates;

  const profile = () => JSON.parse(readFileSync(path.join(game, 'kestrine-profile.lock.json'), 'utf8'));
  const card = (key) => app.browser.$(`#panel-mods article[data-mod-key="${key}"]`);
  const downloadsOf = (pathname) => catalog.requests.filter((request) => request.endsWith(pathname)).length;

  async function start() {
    app = await startApp(tree);
    await waitForShownPage(app.browser);
    for (const host of CATALOG_HOSTS) await routeHost(app.browser, host, catalog.server, certificates.ca);
    await app.browser.$('#panel-main input[aria-label="Selected installation executable"]').waitForExist({
      timeout: TIMEOUT,
      timeoutMsg: 'no installation was selected',
    });
  }

  const waitUntilIdle = () => waitForIdle(app.browser, TIMEOUT);

  async function waitForButton(label) {
    const button = app.browser.$(`#panel-mods button[aria-label="${label}"]`);
    await button.waitForEnabled({ timeout: TIMEOUT, timeoutMsg: `"${label}" was not offered` });
    return button;
  }

  before(async () => {
    tree = makeUserTree();
    game = makeSteamGame(tree);
    certificates = makeCertificates(tree.root, CATALOG_HOSTS);
    catalog = await startFakeCatalog(certificates, [AXE, WHETSTONE], {
      [AXE_PACKAGE]: catalogPackage(tree.root, 'Axe', '1.0.0'),
      [WHETSTONE_PACKAGE]: catalogPackage(tree.root, 'Whetstone', '2.0.0'),
    });
    await start();
  });

  after(async () => {
    await app?.stop();
    catalog?.close();
    tree?.cleanup();
  });

  it('searches the catalog and shows author text as text', async () => {
    const { browser } = app;
    await openTab(browser, 'tab-mods');
    await card('Whetstone').waitForExist({ timeout: TIMEOUT, timeoutMsg: 'the catalog list did not load' });
    await browser.$('#panel-mods input[aria-label="Search mods"]').setValue('axe');
    await browser.waitUntil(async () => !(await card('Whetstone').isExisting()), {
      timeout: TIMEOUT,
      timeoutMsg: 'the search did not narrow the list',
    });
    await browser.waitUntil(async () => catalog.requests.some((request) => request.includes('/api/mods?') && request.includes('search=axe')), {
      timeout: TIMEOUT,
      timeoutMsg: 'the catalog was not asked for the search',
    });
    // The short description as plain text: the markup gone, nothing taken as an element.
    await browser.waitUntil(async () => (await card('Axe').$('.summary').getProperty('textContent')) === 'Axe for the forest & its .', {
      timeout: TIMEOUT,
      timeoutMsg: 'the short description was not shown as plain text',
    });
    assert.equal(await card('Axe').$('.summary b, .summary strong').isExisting(), false);

    // The detail dialog renders the full description and looks the dependency up in the catalog.
    await card('Axe').$('button=Details').click();
    const dialog = browser.$('[role="dialog"][aria-label="Axe"]');
    await dialog.$('li[data-state="available"]*=Whetstone').waitForExist({ timeout: TIMEOUT, timeoutMsg: 'the dependency was not looked up' });
    await dialog.$('.rich').$('strong=Sharp').waitForExist({ timeout: TIMEOUT, timeoutMsg: 'the full description was not shown' });
    assert.equal(await dialog.$('.rich a').getAttribute('href'), 'https://example.com/guide');
    assert.equal(await dialog.$('.rich script, .rich [onclick]').isExisting(), false);
    // The dialog leaves the title bar above it, usable.
    const titleBarOnTop = await browser.execute(() =>
      ['.titlebar h1', 'button[aria-label="Minimize"]', 'button[aria-label="Maximize"]', 'button[aria-label="Close"]'].every((selector) => {
        const box = document.querySelector(selector).getBoundingClientRect();
        return document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2)?.closest('.titlebar') !== null;
      }),
    );
    assert.equal(titleBarOnTop, true, 'the dialog covers the title bar');
    await saveScreenshot(browser, 'catalog-details.png');
    await browser.keys('Escape');
    await dialog.waitForExist({ reverse: true, timeout: TIMEOUT, timeoutMsg: 'Escape did not close the dialog' });
  });

  it('installs a mod with its dependency and resumes the plan stopped in its second step after a restart', async () => {
    catalog.hold(AXE_PACKAGE);
    await (await waitForButton('Install Axe')).click();
    await app.browser.waitUntil(async () => catalog.holding(), { timeout: TIMEOUT, timeoutMsg: 'the second package was never asked for' });

    // The dependency is applied and recorded; the mod itself is not there yet.
    assert.equal(readFileSync(path.join(game, 'Mods/Whetstone/manifest.json'), 'utf8').includes('"Whetstone"'), true);
    assert.equal(existsSync(path.join(game, 'Mods/Axe.dll')), false);
    let recorded = profile();
    assert.deepEqual(
      recorded.pendingPlan.steps.map((step) => [step.package.id, step.action, step.status]),
      [
        ['Whetstone', 'install', 'applied'],
        ['Axe', 'install', 'planned'],
      ],
    );

    await app.stop();
    await start();
    const before = catalog.requests.length;
    await openTab(app.browser, 'tab-mods');
    // The search text outlived the restart.
    await card('Axe').waitForExist({ timeout: TIMEOUT, timeoutMsg: 'the mod was not listed after the restart' });
    assert.equal(await card('Whetstone').isExisting(), false);
    await saveScreenshot(app.browser, 'browse-mods.png');

    await (await waitForButton('Install Axe')).click();
    await card('Axe').$('span.state=Installed').waitForExist({ timeout: TIMEOUT, timeoutMsg: 'the mod did not show as installed' });
    await waitUntilIdle();

    assert.equal(readFileSync(path.join(game, 'Mods/Axe.dll'), 'utf8'), 'Axe 1.0.0 assembly');
    recorded = profile();
    assert.equal(recorded.pendingPlan, null);
    assert.deepEqual(recorded.requestedRoots, ['Axe']);
    assert.deepEqual(recorded.packages.map((pkg) => [pkg.id, pkg.version]).sort(), [
      ['Axe', '1.0.0'],
      ['Whetstone', '2.0.0'],
    ]);
    // Resumed from the record: the applied dependency was not fetched again, nor the catalog asked about it.
    assert.equal(downloadsOf(WHETSTONE_PACKAGE), 1);
    assert.equal(downloadsOf(AXE_PACKAGE), 2);
    assert.deepEqual(catalog.requests.slice(before).filter((request) => /\/api\/mods\/[^?]/.test(request)), []);
  });

  it('updates the mod when the catalog has a newer version', async () => {
    const { browser } = app;
    AXE.latestVersion = '1.1.0';
    catalog.packages['/mods/ann/axe/download/1.1.0'] = catalogPackage(tree.root, 'Axe', '1.1.0');
    await browser.$('#panel-mods').$('button=Open SOTF Mods source').click();
    await browser.$('#panel-mods button[title="Refresh mods"]').click();
    await card('Axe').$('span.state=Update available').waitForExist({ timeout: TIMEOUT, timeoutMsg: 'no update was offered' });
    await (await waitForButton('Update Axe')).click();
    await card('Axe').$('span.state=Installed').waitForExist({ timeout: TIMEOUT, timeoutMsg: 'the update did not finish' });
    await waitUntilIdle();
    assert.equal(readFileSync(path.join(game, 'Mods/Axe.dll'), 'utf8'), 'Axe 1.1.0 assembly');
    const recorded = profile();
    assert.equal(recorded.pendingPlan, null);
    assert.deepEqual(recorded.packages.find((pkg) => pkg.id === 'Axe').version, '1.1.0');
  });

  it('switches the installed mod off and on, and uninstalls it', async () => {
    const { browser } = app;
    const toggle = () => card('Axe').$('input[aria-label="Enable Axe"]');
    await toggle().waitForEnabled({ timeout: TIMEOUT });
    await toggle().click();
    await browser.waitUntil(async () => existsSync(path.join(game, 'Mods/Axe.disabled')), {
      timeout: TIMEOUT,
      timeoutMsg: 'the mod was not disabled',
    });
    assert.equal(existsSync(path.join(game, 'Mods/Axe.dll')), false);
    await waitUntilIdle();
    await card('Axe').$('.switch*=Disabled').waitForExist({ timeout: TIMEOUT });

    await toggle().waitForEnabled({ timeout: TIMEOUT });
    await toggle().click();
    await browser.waitUntil(async () => existsSync(path.join(game, 'Mods/Axe.dll')), {
      timeout: TIMEOUT,
      timeoutMsg: 'the mod was not enabled again',
    });
    await waitUntilIdle();

    await invoke(browser, 'plugin:test-hooks|script_dialogs', { answers: [true] });
    await (await waitForButton('Uninstall Axe')).click();
    await waitForButton('Install Axe');
    await waitUntilIdle();
    assert.equal(existsSync(path.join(game, 'Mods/Axe.dll')), false);
    assert.equal(existsSync(path.join(game, 'Mods/Axe')), false);
    // The dependency stays.
    assert.equal(existsSync(path.join(game, 'Mods/Whetstone.dll')), true);
  });
});
