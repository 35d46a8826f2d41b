// What a new user meets on a first visit, in the real window, in both skins at 1280 × 800 and
// 1024 × 700: a refused add-installation stays on its own page, the outside catalog and the loader
// release site out of reach are said in words, old loader files block the loader's install before
// anything is downloaded, the SOTF Mods list fills the page below its filters, and the catalog's
// detail dialog is opaque. The outside hosts are unreachable until the test routes them to
// loopback HTTPS servers with a CA it makes.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { CATALOG_HOSTS, startFakeCatalog } from './fake_catalog.mjs';
import {
  invoke,
  makeCertificates,
  makeSteamGame,
  makeUserTree,
  openTab,
  routeHost,
  saveScreenshot,
  skinGameWriter,
  startApp,
  waitForShownPage,
  waitUntilIdle,
  writeFile,
} from './harness.mjs';

const repo = path.resolve(import.meta.dirname, '../..');
const MAKER = JSON.parse(readFileSync(path.join(repo, 'src/base/outside_hosts.json'), 'utf8')).hosts.maker_web;
const MANIFEST_PATH = '/releases/loader/latest/CorvaneLoader.manifest.json';
const TIMEOUT = 30_000;
const SIZES = [
  [1280, 800],
  [1024, 700],
];
// The shell's data-skin of each choice.
const SKINS = [
  ['game', 'sons'],
  ['kestrine', 'kestrine'],
];
const OFFLINE = 'Check your connection and try again.';

const mod = (name, index) => ({
  mod_id: name,
  name,
  slug: name.toLowerCase(),
  user: { name: 'Ann', slug: 'ann' },
  latestVersion: `1.${index}.0`,
  dependencies: null,
  type: 'Mod',
  shortDescription: `${name} for the forest.`,
  lastReleasedAt: `2024-05-0${index + 1}T10:00:00Z`,
  downloads: 1000 + index,
  category: { name: 'Tools', slug: 'tools' },
});
const MODS = ['Axe', 'Bow', 'Canoe', 'Drum', 'Easel'].map(mod);

describe('a first visit', () => {
  let tree;
  let game;
  let server;
  let app;
  let catalog;
  let maker;
  let certificates;
  const makerRequests = [];

  const browser = () => app.browser;

  // Runs `look` in each skin at each size; the tab stays as it is.
  async function inEveryLook(look) {
    for (const [choice, skin] of SKINS) {
      await browser().execute((value) => window.__KESTRINE_TEST__.skinChoice.set(value), choice);
      await browser().waitUntil(
        async () => (await browser().execute(() => document.querySelector('.app-shell')?.getAttribute('data-skin'))) === skin,
        { timeout: TIMEOUT, timeoutMsg: `the window did not wear the ${skin} skin` },
      );
      for (const [width, height] of SIZES) {
        await browser().setWindowSize(width, height);
        await browser().waitUntil(
          async () => (await browser().execute(() => [innerWidth, innerHeight])).join() === `${width},${height}`,
          { timeout: TIMEOUT, timeoutMsg: `the window did not become ${width} × ${height}` },
        );
        await look(`${skin}-${width}x${height}`, skin, width, height);
      }
    }
  }

  async function waitForText(selector, text) {
    const element = browser().$(selector);
    await browser().waitUntil(async () => (await element.isExisting()) && (await element.getText()).includes(text), {
      timeout: TIMEOUT,
      timeoutMsg: `${selector} never showed "${text}"`,
    });
    return element;
  }

  before(async () => {
    tree = makeUserTree();
    game = makeSteamGame(tree);
    execFileSync(skinGameWriter, [path.join(game, 'SonsOfTheForest_Data')]);
    // An older loader left in the game folder.
    writeFile(path.join(game, 'version.dll'), 'old proxy');
    writeFile(path.join(game, '_RedLoader/RedLoader.dll'), 'old loader');
    server = path.join(tree.root, 'servers/DS/SonsOfTheForestDS.exe');
    writeFile(server, 'MZ');

    certificates = makeCertificates(tree.root, [...CATALOG_HOSTS, MAKER]);
    catalog = await startFakeCatalog(certificates, MODS, {});
    const files = { 'BepInEx/plugins/CorvaneLoader/Kestrine.Loader.dll': 'loader 1.4.0' };
    const manifest = {
      schema: 1,
      version: '1.4.0',
      package: { downloadUrl: `https://${MAKER}/releases/loader/1.4.0/CorvaneLoader.zip`, sha256: '0'.repeat(64) },
      files: Object.keys(files).map((file) => ({ path: file, sha256: '0'.repeat(64), size: files[file].length })),
    };
    maker = https.createServer({ key: certificates.key, cert: certificates.cert }, (request, response) => {
      const url = new URL(request.url, `https://${MAKER}`);
      makerRequests.push(url.pathname);
      if (url.pathname === MANIFEST_PATH) response.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(manifest));
      else response.writeHead(404).end();
    });
    maker.listen(0, '127.0.0.1');
    await new Promise((resolve) => maker.once('listening', resolve));

    app = await startApp(tree);
    await waitForShownPage(browser());
    await browser().$('#panel-main input[aria-label="Selected installation executable"]').waitForExist({
      timeout: TIMEOUT,
      timeoutMsg: 'no installation was selected',
    });
  });

  after(async () => {
    await app?.stop();
    catalog?.close();
    maker?.close();
    tree?.cleanup();
  });

  it('keeps a refused add-installation on its own page, with the way out and a way to dismiss it', async () => {
    await invoke(browser(), 'plugin:test-hooks|script_dialogs', { answers: [server] });
    await browser().$('#panel-main .picker button.add').click();
    const alert = await waitForText('#panel-main .picker [role="alert"]', 'Choose SonsOfTheForest.exe for a player installation.');
    assert.equal(await alert.$('.way-out').getText(), 'Dedicated servers are added on the Dedicated servers page.');
    await inEveryLook((look) => saveScreenshot(browser(), `add-installation-refused-${look}.png`));

    // Not on the other pages' pickers.
    await openTab(browser(), 'tab-servers');
    await waitForText('#panel-servers .picker', 'Add SonsOfTheForestDS.exe from an existing dedicated-server installation.');
    assert.equal(await browser().$('#panel-servers .picker [role="alert"]').isExisting(), false);
    await openTab(browser(), 'tab-loaders');
    await browser().$('#panel-loaders .picker').waitForExist({ timeout: TIMEOUT });
    assert.equal(await browser().$('#panel-loaders .picker [role="alert"]').isExisting(), false);

    await openTab(browser(), 'tab-main');
    await invoke(browser(), 'plugin:test-hooks|script_dialogs', { answers: [server] });
    await browser().$('#panel-main .picker button.add').click();
    await waitForText('#panel-main .picker [role="alert"]', 'Choose SonsOfTheForest.exe');
    await browser().$('#panel-main .picker [role="alert"]').$('button=Dismiss').click();
    await browser().$('#panel-main .picker [role="alert"]').waitForExist({ reverse: true, timeout: TIMEOUT });
  });

  it('says in words that the catalog and the loader release site cannot be reached', async () => {
    await openTab(browser(), 'tab-mods');
    const alert = await waitForText('#panel-mods .browser [role="alert"]', `Could not reach SOTF Mods. ${OFFLINE}`);
    assert.equal(await alert.$('details').getAttribute('open'), null);
    const head = await browser().$('#panel-mods .source:not(.nexus) .section-head p').getText();
    assert.match(head, /Offline/);
    assert.doesNotMatch(head, /Online/);
    await inEveryLook((look) => saveScreenshot(browser(), `browse-mods-offline-${look}.png`));

    await openTab(browser(), 'tab-loaders');
    await waitForText('#panel-loaders .status', `Loader update manifest unavailable: Could not reach the loader release site. ${OFFLINE}`);
    await inEveryLook((look) => saveScreenshot(browser(), `loaders-offline-${look}.png`));

    await browser().$('#panel-loaders').$('button=Verify / Repair').click();
    await waitUntilIdle(browser(), TIMEOUT);
    let message;
    await browser().waitUntil(
      async () => {
        const { resolved } = await invoke(browser(), 'plugin:test-hooks|shown_messages');
        message = resolved.find((shown) => shown.title === 'Loader repair failed');
        return message !== undefined;
      },
      { timeout: TIMEOUT, timeoutMsg: 'no repair failure was shown' },
    );
    assert.match(message.message, new RegExp(`^Could not reach the loader release site\\. ${OFFLINE}\\n\\nDetails: error sending request for url \\(`));
  });

  it('names the old loader files that block the install before anything is downloaded', async () => {
    for (const host of [...CATALOG_HOSTS, MAKER]) {
      await routeHost(browser(), host, host === MAKER ? maker : catalog.server, certificates.ca);
    }
    const card = browser().$('#panel-loaders article[aria-label="Kestrine Loader"]');
    await card.$('button=Retry check').click();
    await waitForText('#panel-loaders article[aria-label="Kestrine Loader"] .badge', 'Old loader files in the way');
    const listed = await card.$$('.blocking li').map((item) => item.getText());
    assert.deepEqual(listed, ['_RedLoader/RedLoader.dll', 'version.dll']);
    assert.equal(await card.$('button=Install').isExisting(), false);
    assert.deepEqual(
      makerRequests.filter((request) => request !== MANIFEST_PATH),
      [],
      'nothing but the manifest was asked for',
    );
    await inEveryLook((look) => saveScreenshot(browser(), `loader-blocked-${look}.png`));
  });

  it('fills the page below the filters with the SOTF Mods list, and shows its detail dialog opaque', async () => {
    await openTab(browser(), 'tab-mods');
    await browser().$('#panel-mods button[title="Browse SOTF Mods"]').click();
    await browser().$('#panel-mods .browser [role="alert"]').$('button=Retry').click();
    await browser().waitUntil(async () => (await browser().$$('#panel-mods article[data-mod-key]').length) === MODS.length, {
      timeout: TIMEOUT,
      timeoutMsg: 'the catalog list did not load',
    });
    await inEveryLook(async (look) => {
      // Laid out once per frame after a resize.
      await browser().execute(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      const box = await browser().execute(() => {
        const panel = document.querySelector('#panel-mods');
        const content = panel.querySelector('.panel-content');
        const list = panel.querySelector('.browser .scroller').getBoundingClientRect();
        const bottom = panel.getBoundingClientRect().bottom - Number.parseFloat(getComputedStyle(content).paddingBottom);
        return { list: list.height, gap: bottom - list.bottom };
      });
      assert.ok(Math.abs(box.gap) <= 4, `${look}: the list ends ${box.gap} px above the page's end (list ${box.list} px tall)`);
      // The page's text fields are as tall as the buttons beside them.
      const heights = await browser().execute(() =>
        [document.querySelector('#panel-mods input[aria-label="Search mods"]'), document.querySelector('#panel-mods button[title="Browse SOTF Mods"]')].map(
          (element) => Math.round(element.getBoundingClientRect().height),
        ),
      );
      assert.ok(Math.abs(heights[0] - heights[1]) <= 2, `${look}: the search field is ${heights[0]} px tall beside ${heights[1]} px buttons`);
      await saveScreenshot(browser(), `sotf-mods-list-${look}.png`);
    });

    await browser().$('#panel-mods article[data-mod-key="Axe"]').$('button=Details').click();
    const dialog = browser().$('.detail-backdrop [role="dialog"]');
    await dialog.waitForExist({ timeout: TIMEOUT, timeoutMsg: 'the detail dialog did not open' });
    await inEveryLook(async (look) => {
      const background = await browser().execute(() => getComputedStyle(document.querySelector('.detail-backdrop [role="dialog"]')).backgroundColor);
      const alpha = /^rgba\(/.test(background) ? Number(background.split(',')[3].replace(')', '')) : 1;
      assert.equal(alpha, 1, `${look}: the dialog's surface is ${background}`);
      await saveScreenshot(browser(), `catalog-details-${look}.png`);
    });
    await browser().keys('Escape');
    await dialog.waitForExist({ reverse: true, timeout: TIMEOUT });
  });

  it('keeps Settings above the sidebar\'s fold in a short window', async () => {
    for (const [choice, skin] of SKINS) {
      await browser().execute((value) => window.__KESTRINE_TEST__.skinChoice.set(value), choice);
      await browser().setWindowSize(1152, 752);
      await browser().waitUntil(
        async () =>
          (await browser().execute(() => [innerWidth, innerHeight, document.querySelector('.app-shell').getAttribute('data-skin')])).join() ===
          `1152,752,${skin}`,
        { timeout: TIMEOUT },
      );
      await browser().execute(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      const [tab, sidebar] = await browser().execute(() =>
        [document.querySelector('#tab-settings'), document.querySelector('.sidebar')].map((element) => element.getBoundingClientRect().bottom),
      );
      assert.ok(tab <= sidebar, `${skin}: Settings ends at ${tab} px, below the sidebar's ${sidebar} px`);
    }
  });
});
