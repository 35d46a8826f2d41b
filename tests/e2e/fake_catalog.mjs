// A loopback stand-in for the outside mod catalog: its API (mod pages, categories, one mod) and
// its package downloads, over HTTPS for both of its hosts. Packages are ZIPs the test makes with
// the zip tool; a download can be held half-sent to stop a plan in the middle of a step.

import { execFileSync } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, readFileSync } from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { writeFile } from './harness.mjs';

const { hosts } = JSON.parse(readFileSync(new URL('../../src/base/outside_hosts.json', import.meta.url), 'utf8'));
export const CATALOG_HOSTS = [hosts.catalog_api, hosts.catalog_web];

/** A catalog package: Mods/<id>.dll beside Mods/<id>/manifest.json, zipped in a folder below `root`. */
export function catalogPackage(root, id, version) {
  const folder = mkdtempSync(path.join(root, `package-${id}-`));
  writeFile(path.join(folder, 'Mods', `${id}.dll`), `${id} ${version} assembly`);
  writeFile(path.join(folder, 'Mods', id, 'manifest.json'), JSON.stringify({ id, name: id, version, author: 'Ann' }));
  const archive = `${folder}.zip`;
  execFileSync('zip', ['-q', '-r', '-X', archive, '.'], { cwd: folder });
  return readFileSync(archive);
}

/**
 * Serves `mods` (catalog records) and `packages` (download path → ZIP bytes). `hold(path)` makes the
 * next download of that path send its headers and half its body, then wait; `requests` lists
 * every request path.
 */
export async function startFakeCatalog(certificates, mods, packages) {
  const requests = [];
  const held = new Set();
  const stalled = [];
  const server = https.createServer({ key: certificates.key, cert: certificates.cert }, (request, response) => {
    const url = new URL(request.url, 'https://catalog.invalid');
    requests.push(`${request.headers.host?.replace(/:\d+$/, '')}${url.pathname}${url.search}`);
    const json = (record) => {
      const body = JSON.stringify(record);
      response.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) }).end(body);
    };
    const one = /^\/api\/mods\/([^/]+)$/.exec(url.pathname);
    if (url.pathname === '/api/mods') {
      const search = (url.searchParams.get('search') ?? '').toLowerCase();
      const page = Number(url.searchParams.get('page'));
      const found = mods.filter((mod) => mod.name.toLowerCase().includes(search));
      json({ data: page === 1 ? found : [], meta: { pages: 1 } });
    } else if (url.pathname === '/api/categories') {
      json({ data: [{ name: 'Tools', slug: 'tools' }] });
    } else if (one) {
      const wanted = decodeURIComponent(one[1]).toLowerCase();
      const mod = mods.find((entry) => entry.mod_id.toLowerCase() === wanted || entry.slug === wanted);
      json(mod ? { status: true, data: mod } : { status: false });
    } else if (packages[url.pathname]) {
      const bytes = packages[url.pathname];
      response.writeHead(200, { 'Content-Type': 'application/zip', 'Content-Length': bytes.length });
      if (held.delete(url.pathname)) {
        response.write(bytes.subarray(0, bytes.length >> 1));
        stalled.push(response);
      } else {
        response.end(bytes);
      }
    } else {
      response.writeHead(404).end();
    }
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return {
    server,
    requests,
    packages,
    hold: (pathname) => held.add(pathname),
    /** True once a held download has started. */
    holding: () => stalled.length > 0,
    close() {
      for (const response of stalled) response.destroy();
      server.closeAllConnections();
      server.close();
    },
  };
}
