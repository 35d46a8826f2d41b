import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import {
  DUPLICATE_FILE_PATHS,
  fetchLoaderManifest,
  INSTALLED_DESCRIPTOR,
  installLoader,
  INVALID_FILE_RECORD,
  MISSING_METADATA,
  repairLoader,
  validateLoaderManifest,
  verifyLoaderFiles,
  type LoaderManifest,
} from './loader';
import { processName, processProgress, TempDownloads } from './stores';
import { archive, DOWNLOADS, sha256, type FakeDisk } from '../test/fakeDisk';
import { descriptor, GAME, installRelease, loaderRelease, selectedPlayerGame, type FakeReleaseSite } from '../test/fakeLoaderRelease';
import { fake } from '../test/fakeShell';

vi.mock('./shell', () => import('../test/fakeShell'));

const HASH = 'ab'.repeat(32);
const CACHED = `${DOWNLOADS}/loader-manifest.json`;

function manifestWith(changes: Record<string, unknown>): Record<string, unknown> {
  return {
    schema: 1,
    version: '1.4.0',
    package: { downloadUrl: 'https://example.invalid/p.zip', sha256: HASH },
    files: [{ path: 'BepInEx/core/BepInEx.Core.dll', sha256: HASH, size: 10 }],
    ...changes,
  };
}

const file = (path: unknown, sha256: unknown = HASH, size: unknown = 1) => ({ path, sha256, size });

let disk: FakeDisk;
let site: FakeReleaseSite;

beforeEach(() => {
  fake.reset();
  ({ disk, site } = selectedPlayerGame());
  TempDownloads.files = [];
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe('validateLoaderManifest', () => {
  it.each([
    ['a list', []],
    ['schema 2', manifestWith({ schema: 2 })],
    ['schema "1"', manifestWith({ schema: '1' })],
    ['an empty version', manifestWith({ version: '' })],
    ['no package', manifestWith({ package: undefined })],
    ['no package hash', manifestWith({ package: { downloadUrl: 'https://example.invalid/p.zip' } })],
    ['an empty download address', manifestWith({ package: { downloadUrl: '', sha256: HASH } })],
    ['no files', manifestWith({ files: [] })],
    ['files that are not a list', manifestWith({ files: {} })],
  ])('refuses %s as missing update metadata', (_, document) => {
    expect(() => validateLoaderManifest(document, 'remote')).toThrow(MISSING_METADATA);
  });

  it.each([
    ['backslashes', file('BepInEx\\core\\BepInEx.Core.dll')],
    ['a climb out', file('../BepInEx.Core.dll')],
    ['a climb inside', file('BepInEx/../../x.dll')],
    ['a dot segment', file('./winhttp.dll')],
    ['an empty segment', file('BepInEx//core.dll')],
    ['a leading slash', file('/etc/passwd')],
    ['a drive', file('C:/Windows/x.dll')],
    ['a NUL character', file('a\0b.dll')],
    ['a path that is not text', file(7)],
    ['a short hash', file('a.dll', HASH.slice(1))],
    ['a hash that is not hexadecimal', file('a.dll', `${HASH.slice(1)}g`)],
    ['a negative size', file('a.dll', HASH, -1)],
    ['a fractional size', file('a.dll', HASH, 1.5)],
    ['a size of 2^53', file('a.dll', HASH, 2 ** 53)],
    ['a size as text', file('a.dll', HASH, '12')],
    ['a record that is not an object', 'a.dll'],
  ])('refuses a file record with %s', (_, record) => {
    const document = manifestWith({ files: [file('ok.dll'), record] });
    expect(() => validateLoaderManifest(document, 'remote')).toThrow(INVALID_FILE_RECORD);
  });

  it('refuses two paths that differ only in letter case', () => {
    const document = manifestWith({ files: [file('Mods/A.dll'), file('mods/a.dll')] });
    expect(() => validateLoaderManifest(document, 'remote')).toThrow(DUPLICATE_FILE_PATHS);
  });

  it('keeps unknown members, accepts both hash cases and the size limits, and adds the source', () => {
    const document = manifestWith({
      files: [file('a.dll', HASH.toUpperCase(), 0), file('b.dll', HASH, 2 ** 53 - 1)],
      channel: 'stable',
      runtime: { targetFramework: 7 },
    });
    expect(validateLoaderManifest(document, 'cache')).toEqual({ ...document, source: 'cache' });
  });
});

describe('fetchLoaderManifest', () => {
  it('asks for a fresh copy and caches it without its source', async () => {
    vi.spyOn(Date, 'now').mockReturnValue(1234);
    const release = loaderRelease('1.4.0');
    site.publish(release);
    const manifest = await fetchLoaderManifest();
    expect(manifest).toEqual({ ...release.manifest, source: 'remote' });
    expect(site.fetches).toEqual([
      `https://${'kestrine.tolvern.com'}/releases/loader/latest/CorvaneLoader.manifest.json?t=1234`,
    ]);
    expect(disk.read(CACHED)).toBe(JSON.stringify(release.manifest, null, 2));
  });

  it('falls back to the cached manifest when the release site fails or publishes nonsense', async () => {
    const release = loaderRelease('1.3.0');
    disk.write(CACHED, JSON.stringify(release.manifest));
    site.fail(503);
    expect(await fetchLoaderManifest()).toEqual({ ...release.manifest, source: 'cache' });
    site.status = 200;
    site.body = JSON.stringify(manifestWith({ files: [file('../x.dll')] }));
    expect((await fetchLoaderManifest()).source).toBe('cache');
    site.body = '{ not json';
    expect((await fetchLoaderManifest()).source).toBe('cache');
  });

  it('keeps the first failure when there is no usable cache', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    site.publish(loaderRelease('1.4.0'));
    site.fail(503);
    await expect(fetchLoaderManifest()).rejects.toThrow('Failed to fetch Kestrine Loader manifest: 503');
    disk.write(CACHED, JSON.stringify(manifestWith({ schema: 9 })));
    await expect(fetchLoaderManifest()).rejects.toThrow('Failed to fetch Kestrine Loader manifest: 503');
    expect(logged).toHaveBeenCalledWith('Failed to read cached Kestrine Loader manifest', expect.any(Error));
  });

  it('uses the answer even when it cannot be cached', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    fake.on('plugin:fs|write_text_file', () => {
      throw 'forbidden path: /cache/downloads/loader-manifest.json';
    });
    site.publish(loaderRelease('1.4.0'));
    expect((await fetchLoaderManifest()).version).toBe('1.4.0');
    expect(logged).toHaveBeenCalledWith('Failed to cache latest Kestrine Loader manifest', expect.anything());
  });
});

describe('verifyLoaderFiles', () => {
  it('reports missing and changed files, and matches hashes in either letter case', async () => {
    const release = loaderRelease('1.4.0');
    const manifest = validateLoaderManifest(release.manifest, 'remote') as LoaderManifest;
    manifest.files[0].sha256 = manifest.files[0].sha256.toUpperCase();
    installRelease(disk, release);
    disk.files.delete(`${GAME}/winhttp.dll`);
    disk.write(`${GAME}/BepInEx/plugins/CorvaneLoader/Kestrine.Loader.dll`, 'tampered');

    const result = await verifyLoaderFiles(manifest);
    expect(result).toMatchObject({
      installedVersion: '1.4.0',
      needsUpdate: true,
      versionOutdated: false,
      totalFiles: 3,
      verifiedFiles: 1,
      latestManifestSource: 'remote',
    });
    expect(result.issues).toEqual([
      {
        path: 'BepInEx/plugins/CorvaneLoader/Kestrine.Loader.dll',
        reason: 'hash-mismatch',
        expectedSha256: sha256('loader 1.4.0'),
        actualSha256: sha256('tampered'),
      },
      { path: 'winhttp.dll', reason: 'missing', expectedSha256: sha256('doorstop 1.4.0') },
    ]);
    expect(get(processName)).toBe('Verifying Kestrine Loader files...');
    expect(get(processProgress)).toBe(100);
  });

  it('finds files whose folders differ in letter case, as the game does', async () => {
    const release = loaderRelease('1.4.0');
    for (const [path, content] of Object.entries(release.files)) disk.write(`${GAME}/${path.toLowerCase()}`, content);
    disk.write(`${GAME}/${INSTALLED_DESCRIPTOR.toLowerCase()}`, descriptor('1.4.0'));
    const result = await verifyLoaderFiles(validateLoaderManifest(release.manifest, 'remote'));
    expect(result).toMatchObject({ installedVersion: '1.4.0', needsUpdate: false, verifiedFiles: 3, issues: [] });
  });

  it.each([
    ['1.3.0', true],
    ['1.4.0', false],
    ['1.5.0', false],
    ['v1.3.9', true],
    ['not a version', false],
  ])('with installed %s against 1.4.0, versionOutdated is %s', async (installed, outdated) => {
    const release = loaderRelease('1.4.0');
    installRelease(disk, release, installed);
    const result = await verifyLoaderFiles(validateLoaderManifest(release.manifest, 'remote'));
    expect(result.versionOutdated).toBe(outdated);
    expect(result.needsUpdate).toBe(false);
  });

  it('needs an update when no installed version can be read', async () => {
    const release = loaderRelease('1.4.0');
    installRelease(disk, release, null);
    disk.write(`${GAME}/${INSTALLED_DESCRIPTOR}`, '{"version": 14}');
    const result = await verifyLoaderFiles(validateLoaderManifest(release.manifest, 'remote'));
    expect(result).toMatchObject({ installedVersion: null, needsUpdate: true, issues: [] });
  });
});

describe('installLoader', () => {
  it('installs the verified package and deletes the download', async () => {
    const release = loaderRelease('1.4.0');
    site.publish(release);
    const result = await installLoader(validateLoaderManifest(release.manifest, 'remote'));
    expect(result).toMatchObject({ installedVersion: '1.4.0', needsUpdate: false, verifiedFiles: 3 });
    expect(disk.tree(GAME)).toEqual([...Object.keys(release.files), INSTALLED_DESCRIPTOR, 'SonsOfTheForest.exe'].sort());
    expect(disk.tree(DOWNLOADS)).toEqual([]);
    expect(fake.calls.find((call) => call.command === 'download_to_cache')?.args).toMatchObject({
      url: release.url,
      sha256: sha256(release.archive),
    });
  });

  it('never inspects or unpacks a download whose hash differs', async () => {
    const release = loaderRelease('1.4.0');
    site.publish(release);
    disk.served.set(release.url, `${release.archive} `);
    await expect(installLoader(validateLoaderManifest(release.manifest, 'remote'))).rejects.toMatch(
      /^The download does not match its published hash\. Expected [0-9a-f]{64}, got [0-9a-f]{64}\.$/,
    );
    expect(fake.commands()).not.toContain('inspect_corvane_loader_zip');
    expect(disk.unpacked).toEqual([]);
  });

  it('never unpacks a package that fails inspection, and deletes it', async () => {
    const release = loaderRelease('1.4.0', { 'BepInEx/plugins/CorvaneAdminTool/Admin.dll': 'private' });
    site.publish(release);
    await expect(installLoader(validateLoaderManifest(release.manifest, 'remote'))).rejects.toThrow(
      'Package appears to contain private Kestrine Admin/anti-cheat files; public loader installs must not include them.',
    );
    expect(disk.unpacked).toEqual([]);
    expect(disk.tree(DOWNLOADS)).toEqual([]);
  });

  it('fails with every issue when the installed files do not match afterwards', async () => {
    const release = loaderRelease('1.4.0');
    const manifest = validateLoaderManifest(release.manifest, 'remote');
    manifest.files[2].sha256 = 'cd'.repeat(32);
    // A package whose descriptor has no version text: the installed version cannot be read either.
    const packaged = archive({ ...release.files, [INSTALLED_DESCRIPTOR]: '{"schema":1,"version":14}' });
    disk.served.set(release.url, packaged);
    manifest.package.sha256 = sha256(packaged);
    await expect(installLoader(manifest)).rejects.toThrow(
      'Kestrine Loader verification failed after installation:\n' +
        'Installed loader version metadata is missing or unreadable.\n' +
        'winhttp.dll: changed: its contents differ from the release',
    );
  });
});

describe('repairLoader', () => {
  // installed: the descriptor's version (null: no loader); drift: one listed file changed.
  it.each([
    { installed: '1.4.0', published: '1.4.0', drift: false, allowOlder: false, outcome: 'verified' },
    { installed: '1.4.0', published: '1.3.0', drift: false, allowOlder: false, outcome: 'verified' },
    { installed: '1.4.0', published: '1.3.0', drift: true, allowOlder: false, outcome: 'older' },
    { installed: '1.4.0', published: '1.3.0', drift: true, allowOlder: true, outcome: 'unchanged' },
    { installed: '1.3.0', published: '1.4.0', drift: true, allowOlder: false, outcome: 'installed' },
    { installed: '1.3.0', published: '1.4.0', drift: true, allowOlder: true, outcome: 'unchanged' },
    { installed: '1.4.0', published: '1.4.0', drift: true, allowOlder: true, outcome: 'installed' },
    { installed: 'v1.4.0', published: '1.4.0', drift: true, allowOlder: true, outcome: 'installed' },
    { installed: null, published: '1.4.0', drift: false, allowOlder: false, outcome: 'installed' },
    { installed: null, published: '1.4.0', drift: false, allowOlder: true, outcome: 'unchanged' },
    { installed: 'nightly', published: '1.4.0', drift: true, allowOlder: false, outcome: 'installed' },
    { installed: 'nightly', published: '1.4.0', drift: true, allowOlder: true, outcome: 'unchanged' },
  ])('installed $installed, published $published, drift $drift, allowOlder $allowOlder: $outcome', async (row) => {
    const published = loaderRelease(row.published);
    site.publish(published);
    if (row.installed !== null) {
      installRelease(disk, published, row.installed);
      if (row.drift) disk.write(`${GAME}/winhttp.dll`, 'changed by hand');
    }
    const before = new Map(disk.files);
    const repair = repairLoader(row.allowOlder);

    if (row.outcome === 'older') {
      await expect(repair).rejects.toThrow(
        `The published Kestrine Loader (${row.published}) is older than the installed one (${row.installed}). Nothing was changed.`,
      );
      disk.files.delete(CACHED);
      before.delete(CACHED);
      expect(disk.files).toEqual(before);
      return;
    }
    const result = await repair;
    if (row.outcome === 'installed') {
      expect(result).toMatchObject({ installedVersion: row.published, needsUpdate: false });
      expect(disk.read(`${GAME}/winhttp.dll`)).toBe(published.files['winhttp.dll']);
    } else {
      expect(fake.commands()).not.toContain('download_to_cache');
      expect(result.needsUpdate).toBe(row.outcome === 'unchanged');
      // Only the cached manifest was written.
      expect([...disk.files].filter(([path]) => !before.has(path)).map(([path]) => path)).toEqual(
        before.has(CACHED) ? [] : [CACHED],
      );
    }
  });
});
