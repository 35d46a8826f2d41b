// The Nexus & Vortex source of Browse mods through the real program, against the mod site on a
// loopback HTTPS server (both of its hosts routed there, the refresh token in a keyring daemon of
// this test's own): sign in from the panel, browse two feeds, open a mod's details drawer, track
// and endorse the mod there. The game folder holds the mod at an older version, so the panel pairs
// them and sends the local version with the endorsement.

import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  invoke,
  makeSteamGame,
  makeUserTree,
  modSiteAccessToken,
  openTab,
  recordEvents,
  returnFromSignIn,
  saveScreenshot,
  startApp,
  startFakeModSite,
  startKeyring,
  waitForPanelText,
  waitForShownPage,
  writeFile,
} from './harness.mjs';

const TIMEOUT = 30_000;
const ACCESS_TOKEN = modSiteAccessToken(4242, 'Kelvin', ['supporter']);
const LIMITS = { 'X-RL-Hourly-Limit': '100', 'X-RL-Hourly-Remaining': '96', 'X-RL-Daily-Limit': '20000', 'X-RL-Daily-Remaining': '19990' };
const MODS = '/v1/games/sonsoftheforest/mods';

const catalogNodes = [
  { modId: 11, name: 'Axe Pack', version: '1.1', summary: 'Sharper axes for the forest.', author: 'Bo', endorsements: 4, downloads: 900, updatedAt: '2026-11-02T10:00:00Z' },
  { modId: 12, name: 'Cave Lights', version: '2.0', summary: 'Lanterns that light the caves. Needs RedLoader.', author: 'Ida', endorsements: 9, downloads: 1500, updatedAt: '2026-10-01T10:00:00Z' },
];

function answerApi(request, reply) {
  const route = `${request.method} ${request.path}`;
  if (route === 'GET /v1/games/sonsoftheforest.json') {
    const signedIn = request.headers.authorization === `Bearer ${ACCESS_TOKEN}`;
    return reply(signedIn ? 200 : 401, { name: 'Sons Of The Forest', categories: [{ category_id: 2, name: 'Gameplay' }] }, LIMITS);
  }
  if (route === 'POST /v2/graphql') {
    return reply(200, { data: { mods: { nodesCount: 2, totalCount: 2, nodes: catalogNodes } } }, LIMITS);
  }
  if (route === `GET ${MODS}/trending.json`) {
    return reply(200, [{ mod_id: 13, name: 'Trending Torch', summary: 'A brighter torch.', version: '3.0', author: 'Mo', endorsement_count: 20, mod_downloads: 50 }], LIMITS);
  }
  if (route === 'GET /v1/user/endorsements.json' || route === 'GET /v1/user/tracked_mods.json') return reply(200, [], LIMITS);
  if (route === `GET ${MODS}/11.json`) {
    return reply(200, { mod_id: 11, name: 'Axe Pack', version: '1.1', author: 'Bo', summary: 'Sharper axes for the forest.', description: '[b]Sharper[/b] axes.[br]Install into Mods.', endorsement_count: 4 }, LIMITS);
  }
  if (route === `GET ${MODS}/12.json`) {
    return reply(200, { mod_id: 12, name: 'Cave Lights', version: '2.0', author: 'Ida', summary: 'Lanterns that light the caves.', description: 'Lanterns for the caves.', endorsement_count: 9 }, LIMITS);
  }
  if (route === `GET ${MODS}/12/files.json`) return reply(200, { files: [] }, LIMITS);
  if (route === `GET ${MODS}/12/changelogs.json`) return reply(200, {}, LIMITS);
  if (route === `GET ${MODS}/11/files.json`) {
    return reply(200, { files: [{ file_id: 501, name: 'Axe Pack', version: '1.1', category_name: 'MAIN', is_primary: true, size_kb: 120, uploaded_timestamp: 1793613600 }] }, LIMITS);
  }
  if (route === `GET ${MODS}/11/changelogs.json`) return reply(200, { '1.1': ['Sharper edges.'] }, LIMITS);
  if (request.path.startsWith('/v3/games/sonsoftheforest/mod-file-versions/501')) return reply(200, { data: { id: 'version-501' } });
  if (request.path.startsWith('/v3/mod-file-versions/version-501/dependencies')) return reply(200, { dependencies: [] });
  if (route === 'POST /v1/user/tracked_mods.json?domain_name=sonsoftheforest') return reply(200, { message: 'Tracked' }, LIMITS);
  if (route === `POST ${MODS}/11/endorse.json`) return reply(200, { status: 'Endorsed' }, LIMITS);
  return reply(404, { message: 'Not found' });
}

describe('the Nexus & Vortex panel', () => {
  let tree;
  let app;
  let site;
  let keyring;

  before(async () => {
    tree = makeUserTree();
    const game = makeSteamGame(tree);
    writeFile(path.join(game, 'Mods/AxePack/manifest.json'), JSON.stringify({ id: 'AxePack', name: 'Axe Pack', version: '1.0', author: 'Bo' }));
    writeFile(path.join(game, 'Mods/AxePack.dll'), 'dll');
    site = await startFakeModSite(tree.root, { accessToken: ACCESS_TOKEN, api: answerApi });
    keyring = await startKeyring(tree);
    app = await startApp(tree);
    await waitForShownPage(app.browser);
  });

  after(async () => {
    await app?.stop();
    site?.close();
    await keyring?.stop();
    tree?.cleanup();
  });

  it('signs in, browses feeds, and tracks and endorses a mod from its details drawer', async () => {
    const { browser } = app;
    await site.route(browser);
    assert.deepEqual(await invoke(browser, 'plugin:test-hooks|record_links'), { resolved: null });
    await browser.$('#panel-main input[aria-label="Selected installation executable"]').waitForExist({ timeout: TIMEOUT });
    await openTab(browser, 'tab-mods');
    await browser.$('#panel-mods button[title="Browse Nexus and Vortex"]').click();
    const panel = '#panel-mods section[aria-label="Nexus & Vortex"]';

    // Sign in from the panel; the authorize address is recorded instead of opening a browser.
    await recordEvents(browser);
    await browser.$(panel).$('button=Sign in with Nexus').click();
    let signInUrl;
    await browser.waitUntil(async () => {
      const { resolved } = await invoke(browser, 'plugin:test-hooks|opened_links');
      signInUrl = resolved.find((link) => link.includes('/oauth/authorize'));
      return !!signInUrl;
    }, { timeout: TIMEOUT, timeoutMsg: 'the sign-in page was never opened' });
    const second = await returnFromSignIn(tree, signInUrl);
    assert.equal(second.code, 0, second.stderr);
    // The exchange stores the refresh token in the keyring first, which can take a while on a busy machine.
    await browser
      .waitUntil(async () => (await browser.execute(() => window.__e2eEvents.some(([name]) => name === 'nexus-sign-in'))), { timeout: 60_000 })
      .catch(async () => assert.fail(`no sign-in outcome; events: ${JSON.stringify(await browser.execute(() => window.__e2eEvents))}`));
    await waitForPanelText(browser, panel, 'section[aria-label="Nexus account"]', 'Connected as Kelvin · Supporter', TIMEOUT);

    // The whole catalogue arrives through the search, paired with the local install.
    const axe = browser.$(panel).$('article[data-mod-id="11"]');
    await axe.waitForExist({ timeout: TIMEOUT, timeoutMsg: 'the catalogue was not shown' });
    await waitForPanelText(browser, panel, 'article[data-mod-id="11"]', 'Update available');
    assert.ok(site.seen.some((r) => r.path === '/v2/graphql' && r.headers.authorization === `Bearer ${ACCESS_TOKEN}`));

    await browser.$(panel).$('button=Trending').click();
    await browser.$(panel).$('article[data-mod-id="13"]').waitForExist({ timeout: TIMEOUT, timeoutMsg: 'the trending feed was not shown' });
    assert.ok(site.seen.some((r) => r.path === `${MODS}/trending.json`));
    await browser.$(panel).$('button=All').click();
    await axe.waitForExist({ timeout: TIMEOUT });
    await saveScreenshot(browser, 'nexus-panel.png');

    // Check boxes and switches wear the page's colours, not the desktop theme's.
    const look = await browser.execute(() => {
      const control = document.querySelector('article[data-mod-id="11"] input[role="switch"]');
      const style = getComputedStyle(control);
      const accent = document.createElement('span');
      accent.style.color = 'var(--accent)';
      control.parentElement.append(accent);
      const wanted = getComputedStyle(accent).color;
      accent.remove();
      return { scheme: style.colorScheme, accent: style.accentColor, wanted };
    });
    assert.deepEqual(look, { scheme: 'dark', accent: look.wanted, wanted: look.wanted });

    // At the default window size and at the smallest, every card keeps its full height: nothing of
    // a card runs under the next, and a button of the second card takes a click.
    const cards = () =>
      browser.execute((selector) => [...document.querySelectorAll(`${selector} article.nexus-card`)].map((card) => {
        const box = card.getBoundingClientRect();
        return { id: card.dataset.modId, top: box.top, bottom: box.bottom, hidden: card.scrollHeight - card.clientHeight };
      }), panel);
    for (const [width, height] of [[1280, 820], [980, 680]]) {
      await browser.setWindowSize(width, height);
      await browser.waitUntil(async () => (await browser.execute(() => [innerWidth, innerHeight])).join() === `${width},${height}`, {
        timeout: TIMEOUT,
        timeoutMsg: `the window did not take the size ${width} × ${height}`,
      });
      const shown = await cards();
      await browser.execute((selector) => document.querySelector(`${selector} article[data-mod-id="12"]`).scrollIntoView({ block: 'end' }), panel);
      await saveScreenshot(browser, `nexus-cards-${width}x${height}.png`);
      assert.deepEqual(shown.map((card) => card.id), ['11', '12']);
      for (const card of shown) assert.ok(card.hidden <= 1, `card ${card.id} is cut short by ${card.hidden} px at ${width} × ${height}`);
      assert.ok(shown[0].bottom <= shown[1].top, `the first card runs under the second at ${width} × ${height}`);
    }
    await browser.$(panel).$('article[data-mod-id="12"]').$('button=Details').click();
    const caveDrawer = browser.$('[role="dialog"][aria-label="Cave Lights"]');
    await caveDrawer.waitForExist({ timeout: TIMEOUT, timeoutMsg: "the second card's Details did not open its drawer" });

    // The title bar stays above the drawer: the window can still be moved, minimised and closed.
    const onTop = await browser.execute(() =>
      ['.titlebar h1', 'button[aria-label="Minimize"]', 'button[aria-label="Close"]'].map((selector) => {
        const box = document.querySelector(selector).getBoundingClientRect();
        return document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2)?.closest('.titlebar') !== null;
      }),
    );
    assert.deepEqual(onTop, [true, true, true]);
    await saveScreenshot(browser, 'nexus-drawer-title-bar.png');
    await browser.$('button[aria-label="Minimize"]').click();
    await browser.waitUntil(async () => (await invoke(browser, 'plugin:test-hooks|window_operations')).resolved.includes('minimize'), {
      timeout: TIMEOUT,
      timeoutMsg: 'the title bar did not take the click while the drawer was open',
    });
    await caveDrawer.$('button=Close').click();
    await caveDrawer.waitForExist({ reverse: true, timeout: TIMEOUT });
    await browser.setWindowSize(1280, 820);

    // The drawer shows the mod's own description and files.
    await axe.$('button.title').click();
    const drawer = browser.$('[role="dialog"][aria-label="Axe Pack"]');
    await drawer.waitForExist({ timeout: TIMEOUT, timeoutMsg: 'the drawer did not open' });
    await drawer.$('strong=Sharper').waitForExist({ timeout: TIMEOUT, timeoutMsg: 'the description was not rendered' });
    await saveScreenshot(browser, 'nexus-drawer.png');

    await invoke(browser, 'plugin:test-hooks|script_dialogs', { answers: [true] });
    await drawer.$('button=Track').click();
    await drawer.$('button=Tracked').waitForExist({ timeout: TIMEOUT, timeoutMsg: 'the mod was not tracked' });
    const tracked = site.seen.find((r) => r.method === 'POST' && r.path.startsWith('/v1/user/tracked_mods.json'));
    assert.equal(tracked.form.get('mod_id'), '11');

    await invoke(browser, 'plugin:test-hooks|script_dialogs', { answers: [true] });
    await drawer.$('button=Endorse').click();
    await drawer.$('button=Endorsed').waitForExist({ timeout: TIMEOUT, timeoutMsg: 'the mod was not endorsed' });
    const endorsed = site.seen.filter((r) => r.path === `${MODS}/11/endorse.json`);
    assert.equal(endorsed.length, 1);
    // The version sent is the one installed here, not the site's.
    assert.equal(endorsed[0].form.get('version'), '1.0');

    // Focus left with the Endorse button as it turned disabled; Escape still closes the drawer.
    await browser.keys('Escape');
    await drawer.waitForExist({ reverse: true, timeout: TIMEOUT, timeoutMsg: 'Escape did not close the drawer' });
    await waitForPanelText(browser, panel, 'article[data-mod-id="11"]', '5');

    // Beside the outside catalog the panel shows a compact preview of the same rows.
    await browser.$('#panel-mods button[title="Browse all stores"]').click();
    await waitForPanelText(browser, '#panel-mods', 'section.nexus .section-head p', '2/2 · All', TIMEOUT);
    // The SOTF Mods catalog is not reachable here: its section shows the failure, and keeps no
    // empty room for a list below it.
    const catalogAlert = browser.$('#panel-mods .source:not(.nexus) [role="alert"]');
    await catalogAlert.waitForExist({ timeout: TIMEOUT, timeoutMsg: 'the SOTF Mods catalog did not fail' });
    await browser.waitUntil(
      async () =>
        browser.execute(() => {
          const body = document.querySelector('#panel-mods .source:not(.nexus) > .source-body');
          const alert = body.querySelector('[role="alert"]');
          return body.getBoundingClientRect().bottom - alert.getBoundingClientRect().bottom < 24;
        }),
      { timeout: TIMEOUT, timeoutMsg: 'the failed SOTF Mods catalog leaves an empty block below its message' },
    );
    await saveScreenshot(browser, 'nexus-all-stores.png');
  });
});
