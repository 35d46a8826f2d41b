// The Dedicated servers page with the server under the real Wine: the Windows test server (a
// MinGW-built console program that registers a console control handler, saves on Ctrl+C and exits
// with 0) stands in for SonsOfTheForestDS.exe, and the application's own launcher runs it through
// wine in a Wine prefix of the test's own.

import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  clickPanelButton,
  invoke,
  locateWineTestServer,
  makeUserTree,
  openTab,
  saveScreenshot,
  startApp,
  useWinePrefix,
  waitForPanelText,
  waitForShownPage,
  writeFile,
} from './harness.mjs';

const panel = '#panel-servers';
// Wine's first start in a prefix boots it: seconds, more on a loaded machine.
const WINE_TIMEOUT = 180_000;

describe('a dedicated server run under Wine', () => {
  let tree;
  let wine;
  let app;
  let executable;
  let data;

  const waitForText = (selector, text, timeout) => waitForPanelText(app.browser, panel, selector, text, timeout);
  const clickWhenEnabled = (label) => clickPanelButton(app.browser, panel, label);
  const dataFile = (name) => path.join(data, name);
  const starts = () => (existsSync(dataFile('wine-server-starts.txt')) ? readFileSync(dataFile('wine-server-starts.txt'), 'utf8').split('\n').length - 1 : 0);

  async function waitFor(condition, what, timeout = WINE_TIMEOUT) {
    await app.browser.waitUntil(async () => condition(), { timeout, interval: 100, timeoutMsg: what });
  }

  async function readStatus(expected) {
    const refresh = app.browser.$(panel).$('button=Refresh status');
    await clickWhenEnabled((await refresh.isExisting()) ? 'Refresh status' : 'Read status');
    await waitForText('.process-state', expected);
  }

  // Starts the server from the Server tab and waits until its console control handler is in place.
  async function startServer() {
    rmSync(dataFile('wine-server-ready.txt'), { force: true });
    await readStatus('Stopped');
    await clickWhenEnabled('Start server');
    await waitForText('.process-state', 'Running');
    await waitFor(() => existsSync(dataFile('wine-server-ready.txt')), 'the Wine test server never got ready');
  }

  async function openServerTab() {
    await openTab(app.browser, 'tab-servers');
    const workspace = app.browser.$(`${panel} nav[aria-label="Server workspace"]`);
    if (!(await workspace.isExisting())) {
      await app.browser.$(`${panel} #installation-choice`).selectByIndex(1);
    }
    await workspace.waitForExist({ timeout: 20_000 });
  }

  before(async () => {
    tree = makeUserTree();
    wine = useWinePrefix(tree);
    executable = path.join(tree.home, 'servers/DS/SonsOfTheForestDS.exe');
    writeFile(executable, readFileSync(locateWineTestServer()));
    data = path.join(tree.home, 'server-data');
    writeFile(
      dataFile('dedicatedserver.cfg'),
      JSON.stringify({ ServerName: 'Wine camp', SaveMode: 'Continue', SaveSlot: 1, MaxPlayers: 8, LogFilesEnabled: true }),
    );
    app = await startApp(tree);
    await waitForShownPage(app.browser);

    await openTab(app.browser, 'tab-servers');
    await invoke(app.browser, 'plugin:test-hooks|script_dialogs', { answers: [executable] });
    await app.browser.$(`${panel} .picker button.add`).click();
    await app.browser.$(`${panel} nav[aria-label="Server workspace"]`).waitForExist({ timeout: 20_000 });
    await clickWhenEnabled('Read status');
    await invoke(app.browser, 'plugin:test-hooks|script_dialogs', { answers: [data] });
    await clickWhenEnabled('Choose data folder');
    await waitForText('.notice', 'Data folder selection saved in Manager.');
  });

  after(async () => {
    await app?.stop();
    await wine?.stop();
    tree?.cleanup();
  });

  it('stops it gracefully: Ctrl+C reaches its handler, it saves and exits with code 0', async () => {
    await startServer();

    // Its own console output, and its game log, on the Console tab.
    await clickWhenEnabled('Console');
    await clickWhenEnabled('Server output');
    await waitForText('[aria-label="Server log output"]', 'Wine test server listening', WINE_TIMEOUT);
    await waitForText('[aria-label="Server log output"]', 'a line on standard error');
    await saveScreenshot(app.browser, 'wine-server-output.png');
    await clickWhenEnabled('Game log');
    await waitForText('[aria-label="Server log output"]', 'Listening');

    await clickWhenEnabled('Server');
    await readStatus('Running');
    await clickWhenEnabled('Stop');
    await waitForText('.process-state', 'Stopping');
    await waitForText('.process-state', 'Stopped', WINE_TIMEOUT);
    await waitForText('.last-exit', 'Last owned process exit: successful · Code 0.');
    assert.equal(readFileSync(dataFile('wine-server-saved.txt'), 'utf8'), 'saved\n');
    assert.match(readFileSync(dataFile('logs/sotf_log_wine.txt'), 'utf8'), /Saved/);
  });

  it('restarts it: the server saves, exits and is started again', async () => {
    rmSync(dataFile('wine-server-saved.txt'), { force: true });
    await startServer();
    const before = starts();
    rmSync(dataFile('wine-server-ready.txt'), { force: true });
    await clickWhenEnabled('Restart');
    await waitForText('.notice', 'Ctrl+C sent. Manager starts the server again once it has exited.');
    await waitForText('.process-state', 'Running', WINE_TIMEOUT);
    await waitFor(() => starts() === before + 1 && existsSync(dataFile('wine-server-ready.txt')), 'the server was not started again');
    assert.ok(existsSync(dataFile('wine-server-saved.txt')), 'the stop before the restart saved');
  });

  it('forces it to stop, ending everything Wine started for it', async () => {
    await readStatus('Running');
    rmSync(dataFile('wine-server-saved.txt'), { force: true });
    await clickWhenEnabled('Force stop…');
    await app.browser.$(`${panel} [aria-label="Force stop"]`).$('button=Force stop').click();
    await waitForText('.process-state', 'Stopped');
    await waitForText('.last-exit', 'Last owned process exit: unsuccessful · Code 1.');
    assert.equal(existsSync(dataFile('wine-server-saved.txt')), false);
    // The program and Wine's helpers of the prefix end; wineserver itself may linger a moment.
    await waitFor(() => wine.processes().every((command) => command.includes('wineserver')), 'Wine processes were left running');
  });

  it('shows why a server that fails at start failed, and no earlier run as its game log', async () => {
    writeFileSync(dataFile('wine-server-behaviour'), 'fail 3');
    try {
      await readStatus('Stopped');
      await clickWhenEnabled('Start server');
      await waitFor(async () => {
        await readStatus('');
        return (await app.browser.$(panel).$('.process-state').getText()) === 'Stopped';
      }, 'the failing server never ended');
      await waitForText('.last-exit', 'Last owned process exit: unsuccessful · Code 3.');
      await waitForText('[aria-label="Last server output"]', 'Error: the world save could not be opened');
      await saveScreenshot(app.browser, 'wine-server-failed.png');

      await clickWhenEnabled('Console');
      await clickWhenEnabled('Server output');
      await waitForText('[aria-label="Server log output"]', 'Error: the world save could not be opened');
      // The game log on disk is the runs' before; this start wrote none.
      await clickWhenEnabled('Game log');
      await waitForText(
        '[aria-label="Server log output"]',
        'The server has not written a game log since its last start. The newest game log is from an earlier run.',
      );
      await clickWhenEnabled('Server');
    } finally {
      rmSync(dataFile('wine-server-behaviour'), { force: true });
    }
  });

  // Started from the desktop, a crashed server ends with Wine's crash report instead of waiting in
  // a dialog; a chatty server that fails keeps its last words after the marked cut.
  for (const { behaviour, code, last } of [
    { behaviour: 'crash', code: null, last: 'Wine build:' },
    { behaviour: 'flood 7', code: 7, last: 'Error: the last words of a chatty server' },
  ]) {
    it(`shows how a server that ends by "${behaviour}" failed, with its last lines`, async () => {
      writeFileSync(dataFile('wine-server-behaviour'), behaviour);
      try {
        await readStatus('Stopped');
        await clickWhenEnabled('Start server');
        await waitFor(async () => {
          await readStatus('');
          return (await app.browser.$(panel).$('.process-state').getText()) === 'Stopped';
        }, `the server that ends by "${behaviour}" never ended`);
        await waitForText('.last-exit', code === null ? 'Last owned process exit: unsuccessful · Code' : `Last owned process exit: unsuccessful · Code ${code}.`);
        await waitFor(async () => {
          await readStatus('Stopped');
          const shown = app.browser.$(panel).$('[aria-label="Last server output"]');
          return (await shown.isExisting()) && (await shown.getText()).includes(last);
        }, `the last lines of "${behaviour}" were not shown`);
        await saveScreenshot(app.browser, `wine-server-${behaviour.split(' ')[0]}.png`);
      } finally {
        rmSync(dataFile('wine-server-behaviour'), { force: true });
      }
    });
  }

  it('stops the server it started after Manager was closed and opened again', async () => {
    rmSync(dataFile('wine-server-saved.txt'), { force: true });
    await startServer();
    const pid = (await app.browser.$(panel).$('.status-line').getText()).match(/PID (\d+)/)?.[1];
    assert.ok(pid);

    await app.stop();
    app = await startApp(tree);
    await waitForShownPage(app.browser);
    await openServerTab();
    await readStatus('Running');
    await waitForText('.status-line', `Manager-owned process observed · PID ${pid}.`);

    await clickWhenEnabled('Stop');
    await waitForText('.process-state', 'Stopping');
    await waitForText('.process-state', 'Stopped', WINE_TIMEOUT);
    assert.equal(readFileSync(dataFile('wine-server-saved.txt'), 'utf8'), 'saved\n');
    // Settings can be changed again: its locks were let go.
    assert.equal(await app.browser.$(panel).$('button=Choose data folder').isEnabled(), true);
  });
});
