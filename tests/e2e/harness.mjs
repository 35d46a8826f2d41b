// Starts the built application through WebKitWebDriver in a temporary per-user tree, so no test
// touches the real user's folders (single-instance socket, link registration, page storage).

import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import https from 'node:https';
import { once } from 'node:events';
import {
  chmodSync,
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  readlinkSync,
  rmSync,
  writeFileSync,
} from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { remote } from 'webdriverio';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

export const appBinary = process.env.KESTRINE_APP ?? path.join(repo, 'build/debug/src/app/kestrine-manager');
export const outputFolder = path.join(repo, 'build/e2e');
/** Writes a fake game's skin files into a game data folder: write_skin_game <folder>. */
export const skinGameWriter = path.join(path.dirname(appBinary), '../../tests/write_skin_game');
/** The Windows test server (tests/server/wine_server), built by the debug build's tests. */
export const wineTestServer = path.join(path.dirname(appBinary), '../../tests/wine_test_server.exe');
/** Where end-to-end runs leave their screenshots. */
export const screenshotFolder = path.join(repo, 'build/e2e-screenshots');

/** HOME and every XDG folder inside a fresh temporary folder. */
export function makeUserTree() {
  const root = mkdtempSync(path.join(os.tmpdir(), 'kestrine-e2e-'));
  const home = path.join(root, 'home');
  const runtime = path.join(root, 'runtime');
  mkdirSync(home, { recursive: true });
  mkdirSync(runtime, { mode: 0o700 });
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_STATE_HOME: path.join(home, '.local/state'),
    XDG_RUNTIME_DIR: runtime,
    // The web view's helper processes can outlive the program by a moment; without a shader
    // cache they write nothing into the tree while it is being removed.
    MESA_SHADER_CACHE_DISABLE: 'true',
  };
  delete env.WEBKIT_INSPECTOR_SERVER;
  return { root, home, env, cleanup: () => rmSync(root, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 }) };
}

export function writeFile(file, contents) {
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, contents);
}

/**
 * A Steam client in the user tree (~/.steam/steam) whose library list names a second library that
 * holds the game; answers the game's folder. The game's executable is a copy of `executable` when
 * given (a program the test runs as the game), else a stub.
 */
export function makeSteamGame(tree, { executable } = {}) {
  const library = path.join(tree.root, 'SteamLibrary');
  writeFile(
    path.join(tree.home, '.steam/steam/steamapps/libraryfolders.vdf'),
    `"libraryfolders"\n{\n\t"0"\n\t{\n\t\t"path"\t\t"${library}"\n\t}\n}\n`,
  );
  writeFile(
    path.join(library, 'steamapps/appmanifest_1326470.acf'),
    `"AppState"\n{\n\t"appid"\t\t"1326470"\n\t"installdir"\t\t"Sons Of The Forest"\n}\n`,
  );
  const game = path.join(library, 'steamapps/common/Sons Of The Forest');
  const gameExecutable = path.join(game, 'SonsOfTheForest.exe');
  if (executable) {
    mkdirSync(game, { recursive: true });
    copyFileSync(executable, gameExecutable);
    chmodSync(gameExecutable, 0o755);
  } else {
    writeFile(gameExecutable, 'MZ');
  }
  writeFile(path.join(game, 'BepInEx/config/loader.cfg'), 'cfg');
  return game;
}

/**
 * A CA and a certificate for `hosts` (one name or a list) signed by it, made with the openssl
 * command in `folder`.
 */
export function makeCertificates(folder, hosts) {
  const names = [hosts].flat();
  const file = (name) => path.join(folder, name);
  const openssl = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  openssl('req', '-x509', ...ec, '-keyout', file('ca.key'), '-out', file('ca.pem'), '-days', '2',
    '-subj', '/CN=Kestrine end-to-end CA', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  openssl('req', ...ec, '-keyout', file('host.key'), '-out', file('host.csr'), '-subj', `/CN=${names[0]}`);
  const alternatives = names.map((name) => `DNS:${name}`).join(',');
  writeFileSync(file('host.ext'), `subjectAltName=${alternatives}\nbasicConstraints=CA:FALSE\n`);
  openssl('x509', '-req', '-in', file('host.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'),
    '-CAcreateserial', '-out', file('host.pem'), '-days', '2', '-extfile', file('host.ext'));
  return { ca: file('ca.pem'), key: readFileSync(file('host.key')), cert: readFileSync(file('host.pem')) };
}

async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

async function waitForPort(port, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const connected = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => {
        socket.end();
        resolve(true);
      });
      socket.on('error', () => resolve(false));
    });
    if (connected) return;
    if (Date.now() > deadline) throw new Error(`WebKitWebDriver did not listen on port ${port}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The running instance listens here; once nothing answers, the next start becomes first itself.
function instanceAnswers(tree) {
  const socket = path.join(tree.env.XDG_RUNTIME_DIR, 'com.tolvern.corvane.modmanager.sock');
  return new Promise((resolve) => {
    const probe = net.connect(socket, () => {
      probe.destroy();
      resolve(true);
    });
    probe.on('error', () => resolve(false));
  });
}

/** Waits until the application of this user tree has ended. */
export async function waitUntilInstanceEnded(tree, timeoutMs = 10_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (!(await instanceAnswers(tree))) return;
    if (Date.now() > deadline) throw new Error('the application did not end');
    await new Promise((r) => setTimeout(r, 50));
  }
}

/**
 * The Windows test server, built with the debug build's MinGW-w64 rule when it is missing (the
 * test command builds it with everything else).
 */
export function locateWineTestServer() {
  if (!existsSync(wineTestServer)) {
    execFileSync('cmake', ['--build', path.resolve(path.dirname(wineTestServer), '..'), '--target', 'wine_test_server'], {
      stdio: ['ignore', 'ignore', 'inherit'],
    });
  }
  assert.ok(existsSync(wineTestServer), `the Wine test server was not built at ${wineTestServer}; run scripts/setup`);
  return wineTestServer;
}

/**
 * A Wine prefix of the tree's own, copied from the build's booted template (booted on first use);
 * the application started afterwards runs its wine there. `processes()` lists the command lines of
 * the running Wine processes of the prefix (its programs, Wine's helpers and wineserver, whose
 * image is one of Wine's own); `stop()` ends all of them (wineserver -k) and waits.
 */
export function useWinePrefix(tree) {
  const prefix = path.join(tree.root, 'wine-prefix');
  const template = path.join(path.dirname(wineTestServer), 'wine-prefix');
  execFileSync(path.join(repo, 'tests/server/wine_server/wine_prefix'), [template, prefix], { stdio: 'inherit' });
  Object.assign(tree.env, { WINEPREFIX: prefix, WINEDEBUG: '-all', WINEDLLOVERRIDES: 'winemenubuilder.exe=d' });
  const processes = () => {
    const found = [];
    for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
      try {
        if (!path.basename(readlinkSync(`/proc/${pid}/exe`)).startsWith('wine')) continue;
        const environment = readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0');
        const command = readFileSync(`/proc/${pid}/cmdline`, 'latin1').replace(/\0+$/, '').replaceAll('\0', ' ');
        if (command && environment.includes(`WINEPREFIX=${prefix}`)) found.push(command);
      } catch {
        // Ended while it was read.
      }
    }
    return found;
  };
  return {
    prefix,
    processes,
    async stop() {
      spawnSync('wineserver', ['-k'], { env: tree.env });
      const deadline = Date.now() + 30_000;
      while (processes().length > 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
    },
  };
}

/** Starts WebKitWebDriver and, through it, the application with `args`. */
export async function startApp(tree, args = []) {
  const port = await freePort();
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], { env: tree.env, stdio: ['ignore', 'ignore', 'pipe'] });
  let driverLog = '';
  driver.stderr.on('data', (chunk) => {
    driverLog += chunk;
  });
  const stopDriver = async () => {
    if (driver.exitCode === null && driver.signalCode === null) {
      driver.kill();
      await once(driver, 'exit');
    }
  };
  try {
    await waitForPort(port, 10_000);
    const browser = await remote({
      hostname: '127.0.0.1',
      port,
      logLevel: 'error',
      connectionRetryCount: 0,
      capabilities: { 'webkitgtk:browserOptions': { binary: appBinary, args } },
    });
    return {
      browser,
      driverLog: () => driverLog,
      async stop() {
        try {
          try {
            await browser.deleteSession();
          } catch (error) {
            // A test that closed the window has ended the session with it.
            if (await instanceAnswers(tree)) throw error;
          }
          await waitUntilInstanceEnded(tree);
        } finally {
          await stopDriver();
        }
      },
    };
  } catch (error) {
    await stopDriver();
    throw new Error(`${error.message}\n${driverLog}`);
  }
}

// Runs inside the page: posts one call as the page's shell module does and reports how it settled:
// { resolved: value } or { rejected: value }, the answer's JSON parsed. The shell answers through
// the reply's error message, "ok:" or "error:" and the JSON; { unanswered } is a call WebKit
// settled itself.
async function postAndSettle(message) {
  try {
    await window.webkit.messageHandlers.invoke.postMessage(message);
    return { unanswered: 'resolved' };
  } catch (failure) {
    const text = String(failure?.message ?? failure);
    if (text.startsWith('ok:')) return { resolved: JSON.parse(text.slice(3)) };
    if (text.startsWith('error:')) return { rejected: JSON.parse(text.slice(6)) };
    return { unanswered: text };
  }
}

/** Calls a command over the page's invoke handler and reports how it settled, as above. */
export async function invoke(browser, command, args = {}) {
  return browser.execute(`return (${postAndSettle})(arguments[0]);`, { command, args: JSON.stringify(args) });
}

/**
 * Puts `window.__e2ePost(message)` into the page, for tests that make many calls from inside it:
 * it posts `message` and settles as `invoke` reports. Put it in again after the page has loaded
 * anew.
 */
export async function installPagePost(browser) {
  await browser.execute(`window.__e2ePost = ${postAndSettle};`);
}

/**
 * From now on every client of the program reaches `host` at the loopback `server` (listening),
 * trusting only the certificates in `ca`.
 */
export async function routeHost(browser, host, server, ca) {
  const routed = await invoke(browser, 'plugin:test-hooks|route_host', {
    host,
    address: '127.0.0.1',
    port: server.address().port,
    ca_file: ca,
  });
  assert.deepEqual(routed, { resolved: null }, `route_host ${host}`);
}

/** Waits until the page has loaded and its window is on screen. */
export async function waitForShownPage(browser) {
  await browser.waitUntil(
    async () =>
      browser.execute(
        () => document.readyState === 'complete' && document.visibilityState === 'visible' && !!document.querySelector('h1'),
      ),
    { timeout: 20_000, interval: 100, timeoutMsg: 'the page did not load into a shown window' },
  );
}

/**
 * Opens a tab of the page's tab bar. The bar can be redrawn while the page settles (its skin
 * arriving, say), so a reference found a moment before may be stale: find it again until the click
 * lands.
 */
export async function openTab(browser, id) {
  await browser.waitUntil(
    async () => {
      try {
        await browser.$(`#${id}`).click();
        return (await browser.$(`#${id}`).getAttribute('aria-selected')) === 'true';
      } catch (error) {
        if (error?.name === 'stale element reference') return false;
        throw error;
      }
    },
    { timeout: 20_000, interval: 100, timeoutMsg: `the tab ${id} did not open` },
  );
}

/** Waits until `selector` inside `panel` shows `text`; on a timeout, says what the panel shows instead. */
export async function waitForPanelText(browser, panel, selector, text, timeout = 20_000) {
  const element = browser.$(panel).$(selector);
  try {
    await browser.waitUntil(async () => (await element.isExisting()) && (await element.getText()).includes(text), { timeout, interval: 100 });
  } catch {
    throw new Error(`${selector} never showed "${text}"; the page shows: ${await browser.$(panel).getText()}`);
  }
}

/** Clicks the button labelled `label` inside `panel` once it is enabled. */
export async function clickPanelButton(browser, panel, label) {
  const target = browser.$(panel).$(`button=${label}`);
  await target.waitForEnabled({ timeout: 20_000, timeoutMsg: `"${label}" never became enabled` });
  await target.click();
}

/** Waits until no operation holds the page (the operation overlay is gone). */
export async function waitUntilIdle(browser, timeout = 30_000) {
  await browser.waitUntil(async () => !(await browser.$('.workspace[aria-busy="true"]').isExisting()), {
    timeout,
    timeoutMsg: 'the operation did not end',
  });
}

/** Saves a screenshot of the page once it has painted what it shows now. */
export async function saveScreenshot(browser, name) {
  mkdirSync(screenshotFolder, { recursive: true });
  await browser.execute(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  await browser.saveScreenshot(path.join(screenshotFolder, name));
}

/** Runs the program once more, as a second start, and resolves with its exit code. */
export async function startAgain(tree, args, timeoutMs = 20_000) {
  const second = spawn(appBinary, args, { env: tree.env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  second.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const timer = setTimeout(() => second.kill('SIGKILL'), timeoutMs);
  const [code, signal] = await once(second, 'exit');
  clearTimeout(timer);
  return { code, signal, stderr };
}


/** From now on the events the native side delivers to the page collect in window.__e2eEvents. */
export async function recordEvents(browser) {
  await browser.execute(() => {
    window.__e2eEvents = [];
    // The page's entry object is frozen; put a recording one in its place.
    const entry = window.__KESTRINE_IPC__;
    Object.defineProperty(window, '__KESTRINE_IPC__', {
      value: {
        event(name, payload) {
          window.__e2eEvents.push([name, payload]);
          entry.event(name, payload);
        },
        channel: (id, message) => entry.channel(id, message),
      },
      configurable: true,
    });
  });
}

// ---- The mod site ----

const { hosts: outsideHosts } = JSON.parse(readFileSync(path.join(repo, 'src/base/outside_hosts.json'), 'utf8'));
/** The mod site's API host and sign-in host, as the program is built to reach them. */
export const MOD_SITE_HOSTS = { api: outsideHosts.mod_site_api, signIn: outsideHosts.mod_site_sign_in };

const base64url = (text) => Buffer.from(text).toString('base64url');

/** An unsigned access token carrying the claims the program reads the account from. */
export function modSiteAccessToken(userId, username, roles = []) {
  return `${base64url('{"alg":"none"}')}.${base64url(
    JSON.stringify({ sub: String(userId), user: { id: userId, username, membership_roles: roles } }),
  )}.c2ln`;
}

/**
 * The mod site on a loopback HTTPS server with a CA made in `folder`. The sign-in host exchanges
 * the code "the-code" for `accessToken` and the refresh token "refresh-e2e" (which refreshes to
 * the same access token) and accepts revocations; API requests go to `api(request, reply)`, where
 * `request` is the recorded request and `reply(status, value, headers)` answers JSON. Every request
 * is kept in `seen` with its form and, for JSON bodies, `json`.
 */
export async function startFakeModSite(folder, { accessToken, api }) {
  const certificates = makeCertificates(folder, [MOD_SITE_HOSTS.api, MOD_SITE_HOSTS.signIn]);
  const seen = [];
  const server = https.createServer({ key: certificates.key, cert: certificates.cert }, async (request, response) => {
    let body = '';
    for await (const chunk of request) body += chunk;
    const record = { method: request.method, host: request.headers.host, path: request.url, headers: request.headers, form: new URLSearchParams(body) };
    if ((request.headers['content-type'] ?? '').startsWith('application/json') && body) record.json = JSON.parse(body);
    seen.push(record);
    const reply = (status, value, headers = {}) =>
      response.writeHead(status, { 'Content-Type': 'application/json', ...headers }).end(value === undefined ? '' : JSON.stringify(value));
    const { form } = record;
    if (record.host === MOD_SITE_HOSTS.signIn && record.path === '/oauth/token') {
      if (form.get('grant_type') === 'authorization_code' && form.get('code') === 'the-code') {
        reply(200, { access_token: accessToken, expires_in: 3600, refresh_token: 'refresh-e2e' });
      } else if (form.get('grant_type') === 'refresh_token' && form.get('refresh_token') === 'refresh-e2e') {
        reply(200, { access_token: accessToken, expires_in: 3600 });
      } else {
        reply(400, { error: 'invalid_grant' });
      }
    } else if (record.host === MOD_SITE_HOSTS.signIn && record.path === '/oauth/revoke') {
      response.writeHead(200).end();
    } else if (record.host === MOD_SITE_HOSTS.api) {
      await api(record, reply);
    } else {
      response.writeHead(404).end();
    }
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return {
    seen,
    /** Routes both hosts of this program run to the server. */
    async route(browser) {
      for (const host of [MOD_SITE_HOSTS.api, MOD_SITE_HOSTS.signIn]) await routeHost(browser, host, server, certificates.ca);
    },
    close: () => server.close(),
  };
}

/** The process ID that owns `name` on the session bus, or null while nobody does. */
function busNameOwner(env, name) {
  const answer = spawnSync(
    'dbus-send',
    ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
     'org.freedesktop.DBus.GetConnectionUnixProcessID', `string:${name}`],
    { env, encoding: 'utf8' },
  );
  const pid = /uint32 (\d+)/.exec(answer.stdout ?? '');
  return pid ? Number(pid[1]) : null;
}

/**
 * A keyring daemon of the test's own in its D-Bus session, unlocked; `stop` ends it. It returns
 * once the daemon owns the secrets name: a program asking before that would get the session bus's
 * own daemon started for it, locked, and every later keyring call would wait on a password prompt.
 */
export async function startKeyring(tree) {
  const keyring = spawn('gnome-keyring-daemon', ['--foreground', '--replace', '--unlock', '--components=secrets'], {
    env: tree.env,
    stdio: ['pipe', 'ignore', 'ignore'],
  });
  keyring.stdin.end('kestrine-e2e');
  const deadline = Date.now() + 20_000;
  while (busNameOwner(tree.env, 'org.freedesktop.secrets') !== keyring.pid) {
    if (keyring.exitCode !== null || Date.now() > deadline) {
      keyring.kill();
      throw new Error('the test keyring daemon never took the secrets name on the session bus');
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return {
    async stop() {
      if (keyring.exitCode === null && keyring.signalCode === null) {
        keyring.kill();
        await once(keyring, 'exit');
      }
    },
  };
}

/** Delivers the sign-in callback for the authorize address `signInUrl` from a second start. */
export async function returnFromSignIn(tree, signInUrl) {
  const state = new URL(signInUrl).searchParams.get('state');
  return startAgain(tree, [`kestrine://oauth/nexus/callback?code=the-code&state=${state}`]);
}
