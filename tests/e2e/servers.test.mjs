// The Dedicated servers page in the real application against a fake server installation: the test
// program that stands in for SonsOfTheForestDS.exe writes a log, and on Ctrl+C saves and exits.

import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  appBinary,
  clickPanelButton,
  invoke,
  makeUserTree,
  openTab,
  saveScreenshot,
  startApp,
  waitForPanelText,
  waitForShownPage,
  writeFile,
} from './harness.mjs';

const fakeServer = path.join(path.dirname(appBinary), '../../tests/fake_dedicated_server');
const panel = '#panel-servers';

describe('dedicated servers page', () => {
  let tree;
  let app;
  let executable;
  let data;
  let save;
  let staffFile;

  before(async () => {
    tree = makeUserTree();
    executable = path.join(tree.home, 'servers/DS/SonsOfTheForestDS.exe');
    writeFile(executable, '');
    copyFileSync(fakeServer, executable);
    chmodSync(executable, 0o755);
    data = path.join(tree.home, 'server-data');
    writeFile(
      path.join(data, 'dedicatedserver.cfg'),
      JSON.stringify({ ServerName: 'Old camp', SaveMode: 'Continue', SaveSlot: 1, MaxPlayers: 8, LogFilesEnabled: true }, null, 2),
    );
    staffFile = path.join(tree.home, 'servers/DS/BepInEx/plugins/CorvaneAdminTool/permissions.json');
    writeFile(
      staffFile,
      JSON.stringify({
        format: 'kestrine.admin.permissions',
        schemaVersion: 1,
        defaults: { remoteOperators: true, remoteMinimumRank: 100, unassignedRole: null },
        gameRoleMap: { owner: 'owner', admin: null, trusted: null, guest: null },
        roles: [{ id: 'owner', name: 'Owner', rank: 900, inherits: [], allow: ['*'], deny: [] }],
        assignments: [{ steamId: '76561197960265728', role: 'owner' }],
      }),
    );
    save = path.join(data, 'Saves/World');
    writeFile(path.join(save, 'SaveData.json'), '{"day":3}');
    writeFile(path.join(save, 'Player/inventory.json'), '[1,2]');
    app = await startApp(tree);
    await waitForShownPage(app.browser);
  });

  after(async () => {
    await app?.stop();
    tree?.cleanup();
  });

  const button = (label) => app.browser.$(panel).$(`button=${label}`);
  const config = () => JSON.parse(readFileSync(path.join(data, 'dedicatedserver.cfg'), 'utf8'));

  const waitForText = (selector, text, timeout) => waitForPanelText(app.browser, panel, selector, text, timeout);
  const clickWhenEnabled = (label) => clickPanelButton(app.browser, panel, label);

  async function readStatus() {
    const refresh = button('Refresh status');
    await clickWhenEnabled((await refresh.isExisting()) ? 'Refresh status' : 'Read status');
    await waitForText('.process-state', 'Stopped');
  }

  it('adds the server, saves its data folder, name and player limit, and starts, follows and stops it', async () => {
    const { browser } = app;
    await openTab(browser, 'tab-servers');
    await waitForText('h3', 'Add your dedicated server');

    await invoke(browser, 'plugin:test-hooks|script_dialogs', { answers: [executable] });
    await browser.$(`${panel} .picker button.add`).click();
    await browser.$(`${panel} nav[aria-label="Server workspace"]`).waitForExist({ timeout: 20_000 });
    // The tab reads nothing until asked.
    await waitForText('.process-state', 'Not checked');

    await clickWhenEnabled('Read status');
    await waitForText('.data-folder', 'No data folder selected');
    await invoke(browser, 'plugin:test-hooks|script_dialogs', { answers: [data] });
    await clickWhenEnabled('Choose data folder');
    await waitForText('.notice', 'Data folder selection saved in Manager.');
    await waitForText('.data-folder', data);
    await waitForText('#server-control-heading', 'Old camp');

    // The name: review, then save; the file changes and keeps a backup of the original.
    const name = browser.$(`${panel} #server-name`);
    await name.setValue('North camp');
    await clickWhenEnabled('Review name');
    await waitForText('[aria-label="Review server name"]', 'North camp');
    await clickWhenEnabled('Save server name');
    await waitForText('.notice', 'Saved server name “North camp”.');
    assert.equal(config().ServerName, 'North camp');
    assert.ok(readdirSync(path.join(data, '.kestrine-config-backups')).length >= 1);

    // The player limit: an experimental limit needs the acknowledgement before it saves.
    await readStatus();
    await browser.$(`${panel} #server-limit`).selectByAttribute('value', '16');
    await clickWhenEnabled('Review limit');
    assert.equal(await button('Save player limit').isEnabled(), false);
    await browser.$(`${panel} [aria-label="Review player limit"] input[type="checkbox"]`).click();
    await clickWhenEnabled('Save player limit');
    await waitForText('.notice', 'Saved a player limit of 16.');
    assert.equal(config().MaxPlayers, 16);
    assert.equal(config().ServerName, 'North camp');

    // A game setting: the on/off row offers what the native side lists, and only it is saved.
    await clickWhenEnabled('Game settings');
    const regrowth = browser.$(`${panel} select[id="game-Gameplay.TreeRegrowth"]`);
    await regrowth.waitForEnabled({ timeout: 20_000 });
    assert.deepEqual(await regrowth.$$('option').map((option) => option.getText()), ['Game default', 'On', 'Off']);
    await regrowth.selectByAttribute('value', 'false');
    await clickWhenEnabled('Review changes (1)');
    await clickWhenEnabled('Save game settings');
    await waitForText('.notice', 'Saved game settings.');
    assert.deepEqual(config().GameSettings, { 'Gameplay.TreeRegrowth': false });
    assert.equal(config().MaxPlayers, 16);

    await clickWhenEnabled('Server');
    await clickWhenEnabled('Read status');
    await waitForText('.process-state', 'Stopped');
    await waitForText('.facts', 'experimental');
    await saveScreenshot(browser, 'servers-stopped.png');

    await clickWhenEnabled('Start server');
    await waitForText('.process-state', 'Running');
    await waitForText('.status-line', 'Manager-owned process observed · PID');
    await saveScreenshot(browser, 'servers-running.png');

    // The console follows the server's game log.
    await clickWhenEnabled('Console');
    await waitForText('[aria-label="Server log output"]', 'Listening');
    await waitForText('.meta .file', 'sotf_log_fake.txt');
    await saveScreenshot(browser, 'servers-console.png');

    // A graceful stop: Ctrl+C reaches the server, which saves; the tab polls until it has exited.
    await clickWhenEnabled('Server');
    await clickWhenEnabled('Read status');
    await waitForText('.process-state', 'Running');
    await clickWhenEnabled('Stop');
    await waitForText('.process-state', 'Stopped', 30_000);
    await waitForText('.last-exit', 'Last owned process exit: successful · Code 0.');
    const log = readFileSync(path.join(data, 'logs/sotf_log_fake.txt'), 'utf8');
    assert.match(log, /Saved/);
    assert.ok(existsSync(path.join(data, 'fake-server-starts.txt')));
    await saveScreenshot(browser, 'servers-stopped-again.png');
  });

  // Runs after the server was added, given its data folder and stopped above.
  it('backs up the world, and restores the backup over a changed world', async () => {
    const { browser } = app;
    const world = () => browser.$(`${panel} [aria-label="Observed world and backups"]`);
    await clickWhenEnabled('World backups');
    await clickWhenEnabled('Read / refresh world status');
    await waitForText('.facts', `Configured data folder: ${data}`);
    await invoke(browser, 'plugin:test-hooks|script_dialogs', { answers: [save] });
    await clickWhenEnabled('Choose native save folder');
    await waitForText('.notice', 'Read status to validate this save folder and list its backups.');
    await clickWhenEnabled('Read / refresh world status');
    await waitForText('[aria-label="Observed world and backups"]', 'Backups: 0');

    await clickWhenEnabled('Create complete backup');
    await waitForText('.notice', 'Backup created.');
    await waitForText('[aria-label="Observed world and backups"]', 'Backups: 1');

    // The world moves on; the panel shows its new fingerprint only when read again.
    writeFileSync(path.join(save, 'SaveData.json'), '{"day":9}');
    await clickWhenEnabled('Read / refresh world status');
    await waitForText('[aria-label="Observed world and backups"]', 'Backups: 1');
    await world().$('select').selectByIndex(1);
    await clickWhenEnabled('Review restore');
    const typed = browser.$(`${panel} [aria-label="Confirm world recovery"] input`);
    await typed.setValue('restore');
    assert.equal(await button('Confirm restore').isEnabled(), false);
    await typed.setValue('RESTORE');
    await saveScreenshot(browser, 'servers-world-restore.png');
    await clickWhenEnabled('Confirm restore');
    // What happened, and where the way back is.
    await waitForText('.notice', 'World restored from the backup of ');
    await waitForText('.notice', 'The world it replaced is kept as the backup "Before restore" of ');

    assert.equal(readFileSync(path.join(save, 'SaveData.json'), 'utf8'), '{"day":3}');
    assert.equal(readFileSync(path.join(save, 'Player/inventory.json'), 'utf8'), '[1,2]');
    // The world it replaced is kept as an undo backup.
    await waitForText('[aria-label="Observed world and backups"]', 'Backups: 2');
    await saveScreenshot(browser, 'servers-world.png');
  });

  it('edits the staff permissions and saves them over the file read', async () => {
    const { browser } = app;
    await clickWhenEnabled('Staff');
    const rank = browser.$(`${panel} input[type="number"][id$="-rank"]`);
    await rank.waitForEnabled({ timeout: 20_000 });
    await rank.setValue('50');
    await browser.$(`${panel} select[id$="-remote"]`).selectByAttribute('value', 'off');
    await clickWhenEnabled('Review changes (2)');
    await waitForText('[aria-label="Review staff permissions"]', 'Lowest rank for remote F7');
    await saveScreenshot(browser, 'servers-staff-review.png');
    await clickWhenEnabled('Save permissions');
    await waitForText('.notice', 'Saved staff permissions.');

    const saved = JSON.parse(readFileSync(staffFile, 'utf8'));
    assert.deepEqual(saved.defaults, { remoteOperators: false, remoteMinimumRank: 50, unassignedRole: null });
    assert.deepEqual(saved.assignments, [{ steamId: '76561197960265728', role: 'owner' }]);
    // The editor shows the file as saved: nothing left to review.
    assert.equal(await button('Review changes').isEnabled(), false);

    // "Set expiry" shows an empty field as empty, and nothing can be reviewed until a date is chosen.
    await clickWhenEnabled('Set expiry');
    const expiry = browser.$(`${panel} input[aria-label="Expiry date and time"]`);
    await expiry.waitForExist({ timeout: 20_000 });
    await waitForText('.expiry', 'No date chosen');
    await waitForText('[aria-label="Review staff permissions"]', 'Choose the expiry date and time for player 76561197960265728, or choose "Never expire".');
    assert.equal(
      await browser.execute(() => getComputedStyle(document.querySelector('input[aria-label="Expiry date and time"]')).color),
      'rgba(0, 0, 0, 0)',
    );
    await saveScreenshot(browser, 'servers-staff-expiry-unset.png');
    await clickWhenEnabled('Never expire');
    await waitForText('.expiry', 'Never');
  });

  it('reads the package and recovery state of the server folder on the Packages tab', async () => {
    await clickWhenEnabled('Packages');
    await waitForText('.server-packages [aria-live="polite"]', 'Profile lock file: not found.');
    await waitForText('.server-packages [aria-live="polite"]', 'No pending plan recorded.');
    // The tab places the installed-files list, the pack recovery panel and the native packages panel.
    await waitForText('.server-packages', 'installed entries in covered locations');
    await waitForText('.server-packages', 'No pack recovery point is available.');
    await waitForText('.server-packages', 'Native packages');
    assert.equal(await button('Refresh').isEnabled(), true);
  });
});
