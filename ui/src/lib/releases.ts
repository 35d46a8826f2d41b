// The published releases of a code-hosting repository, read from the site's REST API straight from
// the page (its security policy admits that host): stable releases that carry one exact asset,
// newest first.

import { outsideHosts, repositories } from './outsideHosts';
import { compareParsed, parseVersion, type SemVer } from './semver';

export const RELEASE_SITE_UNREACHABLE = 'the release site could not be reached.';
export const RELEASE_LIST_INVALID = "the release site's answer is not a valid release list.";

/** Sent to the code-hosting API, which asks every client to name itself. */
export const RELEASES_USER_AGENT = 'Kestrine-Manager/0.3.0';

interface Release {
  tag_name: string;
  draft: boolean;
  prerelease: boolean;
  assets: { name: string }[];
}

function isRelease(value: unknown): value is Release {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return false;
  const record = value as Record<string, unknown>;
  return (
    typeof record.tag_name === 'string' &&
    typeof record.draft === 'boolean' &&
    typeof record.prerelease === 'boolean' &&
    Array.isArray(record.assets) &&
    record.assets.every(
      (asset) => typeof asset === 'object' && asset !== null && typeof (asset as Record<string, unknown>).name === 'string',
    )
  );
}

/**
 * The tags worth installing from a release list answer, newest first: no drafts or pre-releases,
 * only releases with `assetName`, only tags that are versions without a pre-release part.
 */
export function pickReleaseTags(releases: Release[], assetName: string): string[] {
  const picked: { tag: string; version: SemVer }[] = [];
  const seen = new Set<string>();
  for (const release of releases) {
    if (release.draft || release.prerelease) continue;
    if (!release.assets.some((asset) => asset.name === assetName)) continue;
    const version = parseVersion(release.tag_name);
    if (!version || version.prerelease.length > 0 || seen.has(release.tag_name)) continue;
    seen.add(release.tag_name);
    picked.push({ tag: release.tag_name, version });
  }
  return picked.sort((a, b) => compareParsed(b.version, a.version)).map((entry) => entry.tag);
}

export class ReleaseList {
  readonly _repo: string;
  readonly _githubFileName: string;
  _releases: string[] = [];
  _initialised = false;
  _fetchPromise: Promise<void> | null = null;

  constructor(repo: string, githubFileName: string) {
    this._repo = repo;
    this._githubFileName = githubFileName;
  }

  get apiPath(): string {
    return `https://${outsideHosts.code_hosting_api}/repos/${this._repo}/releases`;
  }

  get downloadPath(): string {
    return `https://${outsideHosts.code_hosting_web}/${this._repo}/releases/download`;
  }

  getDownloadLink(tag: string): string {
    return `${this.downloadPath}/${tag}/${this._githubFileName}`;
  }

  isInitialised(): boolean {
    return this._initialised;
  }

  /** Fetches once per page life; concurrent callers share the running fetch. */
  fetch(): Promise<void> {
    if (this._initialised) return Promise.resolve();
    if (!this._fetchPromise) {
      this._fetchPromise = this.fetchReleases().finally(() => {
        this._fetchPromise = null;
      });
    }
    return this._fetchPromise;
  }

  /**
   * Fails with what went wrong in words, as a native command's failure is: the page shows it in its
   * own sentences, where a script exception's name ("TypeError: Load failed") would read as a crash.
   */
  async fetchReleases(): Promise<void> {
    let response: Response;
    try {
      response = await fetch(this.apiPath, { headers: { 'User-Agent': RELEASES_USER_AGENT } });
    } catch {
      // The only way fetch itself fails: no answer came (offline, refused, blocked).
      throw RELEASE_SITE_UNREACHABLE;
    }
    if (!response.ok) throw `the release site answered with HTTP status ${response.status}.`;
    let data: unknown;
    try {
      data = await response.json();
    } catch {
      throw RELEASE_LIST_INVALID;
    }
    if (!Array.isArray(data) || !data.every(isRelease)) throw RELEASE_LIST_INVALID;
    this._releases = pickReleaseTags(data, this._githubFileName);
    this._initialised = true;
  }

  /** The newest usable tag, or null when there is none. */
  async getLatest(): Promise<string | null> {
    await this.fetch();
    return this._releases[0] ?? null;
  }
}

/** The Sons of the Forest build of UnityExplorer; one list for the page's life. */
export const unityExplorerReleases = new ReleaseList(repositories.explorer, 'UnityExplorer.zip');
