// Kestrine Loader releases for page tests: a package (an archive for FakeDisk) with the release
// manifest that describes it, and the maker's release site answering the page's manifest fetch.

import { INSTALLED_DESCRIPTOR, MANIFEST_URL } from '../lib/loader';
import { outsideHosts } from '../lib/outsideHosts';
import { gameExePath, isPathValid } from '../lib/stores';
import { archive, FakeDisk, sha256 } from './fakeDisk';
import { fake } from './fakeShell';

export const GAME = '/games/Sons';
export const GAME_EXE = `${GAME}/SonsOfTheForest.exe`;

export interface LoaderRelease {
  version: string;
  /** The files the manifest lists, by relative path. */
  files: Record<string, string>;
  /** The package: the listed files and the loader's descriptor. */
  archive: string;
  url: string;
  manifest: Record<string, unknown>;
}

export function descriptor(version: string): string {
  return JSON.stringify({ schema: 1, id: 'corvane.loader.sotf', version });
}

/**
 * A release of `version`. Its manifest lists the loader's files but not the descriptor, so a test
 * can pair files of one version with a descriptor of another.
 */
export function loaderRelease(version: string, files?: Record<string, string>): LoaderRelease {
  const listed = files ?? {
    'BepInEx/core/BepInEx.Core.dll': `core ${version}`,
    'BepInEx/plugins/CorvaneLoader/Kestrine.Loader.dll': `loader ${version}`,
    'winhttp.dll': `doorstop ${version}`,
  };
  const packaged = archive({ ...listed, [INSTALLED_DESCRIPTOR]: descriptor(version) });
  const url = `https://${outsideHosts.maker_web}/releases/loader/${version}/CorvaneLoader.zip`;
  return {
    version,
    files: listed,
    archive: packaged,
    url,
    manifest: {
      schema: 1,
      version,
      package: { downloadUrl: url, sha256: sha256(packaged) },
      files: Object.entries(listed).map(([path, content]) => ({ path, sha256: sha256(content), size: content.length })),
      runtime: { targetFramework: 'net6.0', dotnetRuntimeVersion: '6.0.36' },
    },
  };
}

/** The maker's release site: the manifest it publishes (or a failure status) and its packages. */
export class FakeReleaseSite {
  status = 200;
  body: string | null = null;
  fetches: string[] = [];

  constructor(private readonly disk: FakeDisk) {
    fake.on('plugin:http|fetch', (args) => {
      const url = args.url as string;
      this.fetches.push(url);
      if (!url.startsWith(`${MANIFEST_URL}?`)) throw `url not allowed on the configured scope: ${url}`;
      if (this.body === null) return { status: 404, body: 'Not Found' };
      return { status: this.status, body: this.body };
    });
  }

  publish(release: LoaderRelease): void {
    this.status = 200;
    this.body = JSON.stringify(release.manifest);
    this.disk.served.set(release.url, release.archive);
  }

  fail(status: number): void {
    this.status = status;
  }
}

/** Puts the release's files and its descriptor (or another version's) into the game folder. */
export function installRelease(disk: FakeDisk, release: LoaderRelease, descriptorVersion: string | null = release.version): void {
  for (const [path, content] of Object.entries(release.files)) disk.write(`${GAME}/${path}`, content);
  if (descriptorVersion !== null) disk.write(`${GAME}/${INSTALLED_DESCRIPTOR}`, descriptor(descriptorVersion));
}

/** The native file side and the release site, with the player game at GAME selected. */
export function selectedPlayerGame(): { disk: FakeDisk; site: FakeReleaseSite } {
  const disk = new FakeDisk();
  const site = new FakeReleaseSite(disk);
  disk.write(GAME_EXE, 'MZ');
  gameExePath.set(GAME_EXE);
  isPathValid.set(true);
  return { disk, site };
}
