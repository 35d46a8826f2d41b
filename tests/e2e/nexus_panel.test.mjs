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
    await saveScreenshot(browser, 'nexus-all-stores.png');
  });
});
