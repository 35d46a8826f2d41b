// The mod-site sign-in through the real program: the site's two hosts are routed through the
// test hooks to an HTTPS server on 127.0.0.1 with a CA this test makes, the refresh token goes to
// a real keyring daemon in this test's D-Bus session, and the callback link arrives from a
// second start. Nothing leaves the machine, and no browser starts (the sign-in page's address is
// recorded instead).

import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  invoke,
  makeUserTree,
  MOD_SITE_HOSTS,
  modSiteAccessToken,
  recordEvents,
  returnFromSignIn,
  startApp,
  startFakeModSite,
  startKeyring,
  waitForShownPage,
} from './harness.mjs';

const API_HOST = MOD_SITE_HOSTS.api;
const SIGN_IN_HOST = MOD_SITE_HOSTS.signIn;
const ACCESS_TOKEN = modSiteAccessToken(4242, 'Kelvin', ['supporter']);

// Every file under `folder`, read as text.
function filesUnder(folder) {
  return readdirSync(folder, { recursive: true })
    .map((name) => path.join(folder, name))
    .filter((file) => statSync(file, { throwIfNoEntry: false })?.isFile());
}

describe('signing in to the mod site', () => {
  let tree;
  let app;
  let site;
  let keyring;
  let seen;

  const routeHosts = (browser) => site.route(browser);

  before(async () => {
    tree = makeUserTree();
    site = await startFakeModSite(tree.root, {
      accessToken: ACCESS_TOKEN,
      api: (request, json) => {
        if (request.path === '/v1/games/sonsoftheforest.json') {
          const signedIn = request.headers.authorization === `Bearer ${ACCESS_TOKEN}`;
          json(signedIn ? 200 : 401, {}, { 'X-RL-Daily-Remaining': '19999' });
        } else if (request.path === '/v2/graphql' && request.method === 'POST') {
          json(200, { data: { mods: { nodesCount: 1, totalCount: 1, nodes: [{ name: 'Mod', modId: 3 }] } } });
        } else if (request.path === '/v1/user/tracked_mods.json?domain_name=sonsoftheforest') {
          json(200);
        } else {
          json(404);
        }
      },
    });
    seen = site.seen;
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

  it('signs in from a callback link of a second start, keeps the sign-in across a restart and signs out', async () => {
    let { browser } = app;
    await routeHosts(browser);
    assert.deepEqual(await invoke(browser, 'plugin:test-hooks|record_links'), { resolved: null });
    assert.deepEqual(await invoke(browser, 'nexus_get_session'), {
      resolved: { is_connected: false, user: null, rate_limit: null, error: null },
    });

    const begun = await invoke(browser, 'nexus_begin_sign_in');
    assert.equal(begun.resolved?.attempt, 1, JSON.stringify(begun));
    assert.equal(begun.resolved.opened, true);
    const address = new URL(begun.resolved.url);
    assert.equal(`${address.origin}${address.pathname}`, `https://${SIGN_IN_HOST}/oauth/authorize`);
    assert.deepEqual(await invoke(browser, 'plugin:test-hooks|opened_links'), { resolved: [begun.resolved.url] });

    await recordEvents(browser);
    const second = await returnFromSignIn(tree, begun.resolved.url);
    assert.equal(second.code, 0, second.stderr);
    await browser.waitUntil(
      async () => (await browser.execute(() => window.__e2eEvents.some(([name]) => name === 'nexus-sign-in'))),
      { timeout: 20_000, timeoutMsg: 'no sign-in outcome reached the page' },
    );
    // Give a second outcome, which must not come, a moment to show.
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.deepEqual(await browser.execute(() => window.__e2eEvents), [
      ['nexus-sign-in-received', '{"attempt":1}'],
      ['nexus-sign-in', '{"attempt":1,"error":null}'],
    ]);
    const exchange = seen.find((r) => r.form.get('grant_type') === 'authorization_code');
    assert.equal(exchange.form.get('code_verifier').length, 43);
    // The refresh token is in no file of the user's folders.
    for (const file of filesUnder(tree.home)) {
      assert.ok(!readFileSync(file).includes('refresh-e2e') || file.includes('/keyrings/'), file);
    }

    // A restart: only the keyring knows the sign-in now.
    await app.stop();
    app = await startApp(tree);
    browser = app.browser;
    await waitForShownPage(browser);
    await routeHosts(browser);
    const expected = {
      is_connected: true,
      user: { user_id: 4242, name: 'Kelvin', profile_url: null, membership_tier: null, is_premium: false, is_supporter: true },
      rate_limit: {
        hourly_limit: null, hourly_remaining: null, hourly_reset: null,
        daily_limit: null, daily_remaining: '19999', daily_reset: null,
      },
      error: null,
    };
    assert.deepEqual(await invoke(browser, 'nexus_get_session'), { resolved: expected });
    assert.ok(seen.some((r) => r.form.get('grant_type') === 'refresh_token' && r.form.get('refresh_token') === 'refresh-e2e'));

    // The catalogue and account commands reach the site with the restored sign-in.
    const noLimits = {
      hourly_limit: null, hourly_remaining: null, hourly_reset: null,
      daily_limit: null, daily_remaining: null, daily_reset: null,
    };
    assert.deepEqual(await invoke(browser, 'nexus_fetch_sotf_mods_graphql', { offset: 0, count: 500 }), {
      resolved: {
        mods: [{ modId: 3, name: 'Mod' }],
        total_count: 1,
        nodes_count: 1,
        rate_limit: noLimits,
      },
    });
    assert.equal(seen.find((r) => r.path === '/v2/graphql').json.variables.count, 80);
    assert.deepEqual(await invoke(browser, 'nexus_untrack_sotf_mod', { modId: 3 }), {
      resolved: { result: {}, rate_limit: noLimits },
    });
    const untracked = seen.find((r) => r.method === 'DELETE');
    assert.equal(untracked.form.get('mod_id'), '3');
    assert.deepEqual(await invoke(browser, 'nexus_fetch_mod_details', { modId: -1 }), {
      rejected: 'invalid args `modId` for command `nexus_fetch_mod_details`: invalid value: integer `-1`, expected u64',
    });

    assert.deepEqual(await invoke(browser, 'nexus_sign_out'), { resolved: null });
    await browser.waitUntil(async () => seen.some((r) => r.path === '/oauth/revoke'), {
      timeout: 20_000,
      timeoutMsg: 'the refresh token was not revoked',
    });
    const revoked = seen.find((r) => r.path === '/oauth/revoke');
    assert.equal(revoked.form.get('token'), 'refresh-e2e');
    assert.equal(revoked.form.get('token_type_hint'), 'refresh_token');
    assert.deepEqual(await invoke(browser, 'nexus_get_session'), {
      resolved: { is_connected: false, user: null, rate_limit: null, error: null },
    });
  });
});
