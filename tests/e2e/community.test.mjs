// The Server browser against a fake community directory served over HTTPS from 127.0.0.1 (the
// directory's host is routed there through the test hooks), and a recording program in the place
// of Steam's own, so a join starts a real process whose arguments the test reads.

import assert from 'node:assert/strict';
import { once } from 'node:events';
import { chmodSync, existsSync, readdirSync, readFileSync } from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  makeCertificates,
  makeSteamGame,
  makeUserTree,
  openTab,
  routeHost,
  saveScreenshot,
  startAgain,
  startApp,
  waitForShownPage,
  writeFile,
} from './harness.mjs';

// The directory lives on the maker's web host.
const HOST = JSON.parse(readFileSync(new URL('../../src/base/outside_hosts.json', import.meta.url), 'utf8')).hosts.maker_web;
const BASE = '/api/community/v1';

function server(id, name, changes = {}) {
  return {
    id,
    name,
    description: `${name} welcomes everyone.`,
    hostLabel: 'Tamsin',
    region: 'EU West',
    kind: 'dedicated',
    online: true,
    firstSeen: '2024-05-01T10:00:00Z',
    lastSeen: '2024-05-02T10:00:00Z',
    playersCurrent: 3,
    playersMax: 8,
    components: [],
    requiredMods: [],
    gameBuild: '1.0.45',
    settings: { difficulty: 'Hard', pvp: false },
    hostMedianLatencyMs: 41,
    join: { kind: 'dedicated', address: '203.0.114.7', port: 8766 },
    ...changes,
  };
}

const RIDGE = '0d9e8f7a-6b5c-4d3e-8f2a-1b0c9d8e7f6a';
const SERVERS = [
  server('11111111-2222-4333-8444-555555555555', 'Beacon Bay', { online: false }),
  server(RIDGE, 'Ridge Camp', { requiredMods: [{ id: 'Kestrine.Client', version: '0.9.1' }] }),
  server('22222222-3333-4444-8555-666666666666', 'Lobby Lounge', {
    kind: 'player-hosted',
    join: { kind: 'lobby', lobbyId: '109775241234567890' },
  }),
];

// Steam's place in the test's Steam folder: a program that keeps each call's arguments, one per line.
function makeRecordingSteam(tree) {
  const calls = path.join(tree.root, 'steam-calls');
  const program = path.join(tree.home, '.steam/steam/steam');
  writeFile(
    program,
    `#!/bin/sh\nmkdir -p '${calls}'\nprintf '%s\\n' "$@" > '${calls}/'$$.tmp && mv '${calls}/'$$.tmp '${calls}/'$$.args\n`,
  );
  chmodSync(program, 0o755);
  return () => (existsSync(calls) ? readdirSync(calls).filter((name) => name.endsWith('.args')) : []).map((name) =>
    readFileSync(path.join(calls, name), 'utf8').split('\n').slice(0, -1),
  );
}

describe('the Server browser', () => {
  let tree;
  let app;
  let directory;
  let steamCalls;
  const seen = [];

  before(async () => {
    tree = makeUserTree();
    const game = makeSteamGame(tree);
    writeFile(
      path.join(game, 'Kestrine/Mods/Client/corvane.mod.json'),
      JSON.stringify({ id: 'Kestrine.Client', version: '0.9.1', entryType: 'Kestrine.Client.Main' }),
    );
    writeFile(path.join(game, 'Kestrine/Mods/Client/Client.dll'), 'MZ');
    steamCalls = makeRecordingSteam(tree);

    const certificates = makeCertificates(tree.root, HOST);
    directory = https.createServer({ key: certificates.key, cert: certificates.cert }, (request, response) => {
      seen.push({ url: request.url, agent: request.headers['user-agent'] });
      const send = (record) => {
        const body = JSON.stringify(record);
        response.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
        response.end(body);
      };
      const [, id, history] = request.url.match(/^\/api\/community\/v1\/servers(?:\/([^/]+)(\/history)?)?$/) ?? [];
      const found = id && SERVERS.find((s) => s.id === id.toLowerCase());
      if (request.url === `${BASE}/servers`) {
        send({ schemaVersion: 1, generatedAt: '2024-05-02T10:05:00Z', servers: SERVERS });
      } else if (found && history) {
        send({ schemaVersion: 1, serverId: found.id, samples: [{ at: '2024-05-02T09:00:00Z', players: 2, latencyMs: 38 }] });
      } else if (found) {
        send({ schemaVersion: 1, server: found });
      } else {
        response.writeHead(404).end();
      }
    });
    directory.listen(0, '127.0.0.1');
    await once(directory, 'listening');

    app = await startApp(tree);
    await waitForShownPage(app.browser);
    await routeHost(app.browser, HOST, directory, certificates.ca);
  });

  after(async () => {
    await app?.stop();
    directory?.close();
    tree?.cleanup();
  });

  it('lists the directory, opens a server from a join link given to a second start, and joins it', async () => {
    const { browser } = app;
    await openTab(browser, 'tab-directory');
    const panel = browser.$('#panel-directory');
    const names = async () => panel.$$('[aria-label="Servers"] .server-name').map((element) => element.getText());
    await browser.waitUntil(async () => (await names()).length === 3, {
      timeout: 20_000,
      timeoutMsg: 'the Server browser listed no servers',
    });
    assert.deepEqual(await names(), ['Lobby Lounge', 'Ridge Camp', 'Beacon Bay']);
    assert.match(await panel.$('.summary').getText(), /2 online · 3 listed/);

    const second = await startAgain(tree, [`kestrine://join/${RIDGE.toUpperCase()}`]);
    assert.equal(second.code, 0, second.stderr);
    const heading = panel.$('h3=Ridge Camp');
    await heading.waitForExist({ timeout: 20_000, timeoutMsg: 'the join link did not open the server' });
    const join = panel.$('button=Join server');
    await browser.waitUntil(async () => join.isEnabled(), {
      timeout: 20_000,
      timeoutMsg: 'the required mod was not matched with the installed files',
    });
    assert.ok(await panel.$('span=Files match').isExisting());
    assert.ok(await panel.$('p=Game address 203.0.114.7:8766').isExisting());

    const detailReads = () => seen.filter((request) => request.url === `${BASE}/servers/${RIDGE}`).length;
    const readsBefore = detailReads();
    assert.ok(readsBefore >= 1, JSON.stringify(seen));
    await join.click();
    const result = panel.$('[role="status"]');
    await result.waitForExist({ timeout: 20_000, timeoutMsg: 'the join did not answer' });
    assert.equal(await result.getText(), "Join request sent to Steam. Continue in the game's connection prompt.");
    await browser.waitUntil(async () => steamCalls().length === 1, { timeout: 10_000, timeoutMsg: 'Steam was not started' });
    assert.deepEqual(steamCalls(), [['-applaunch', '1326470', '+connect', '203.0.114.7:8766']]);
    await saveScreenshot(browser, 'server-browser.png');

    // The join read the server once more before Steam started.
    assert.equal(detailReads(), readsBefore + 1, JSON.stringify(seen));
    assert.ok(seen.every((request) => request.agent === 'Kestrine-Manager/0.3.0'), JSON.stringify(seen));
  });
});
