import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RELEASE_LIST_INVALID, RELEASE_SITE_UNREACHABLE, ReleaseList, RELEASES_USER_AGENT } from './releases';
import { deferred } from '../test/fakeShell';

vi.mock('./shell', () => import('../test/fakeShell'));

const ASSET = 'UnityExplorer.zip';
const REPO = 'someone/UnityExplorer_Sons';

function release(tag: string, options: { draft?: boolean; prerelease?: boolean; assets?: string[] } = {}) {
  return {
    tag_name: tag,
    draft: options.draft ?? false,
    prerelease: options.prerelease ?? false,
    assets: (options.assets ?? [ASSET]).map((name) => ({ name, size: 1 })),
    html_url: `https://example.invalid/${tag}`,
  };
}

const answer = (status: number, body: unknown) =>
  new Response(typeof body === 'string' ? body : JSON.stringify(body), { status });

let served: ReturnType<typeof vi.fn>;

beforeEach(() => {
  served = vi.fn(async () => answer(200, []));
  vi.stubGlobal('fetch', served);
});

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('ReleaseList', () => {
  it('keeps stable releases with the exact asset whose tags are versions, newest first', async () => {
    served.mockResolvedValue(
      answer(200, [
        release('3.0.0', { draft: true }),
        release('2.5.0', { prerelease: true }),
        release('2.1.0-beta.1'),
        release('v2.0.0'),
        release('2.4.0', { assets: ['UnityExplorer.zip.sha256', 'unityexplorer.zip'] }),
        release('latest'),
        release('1.9.9'),
        release('1.10.0'),
        release('v2.0.0'),
      ]),
    );
    const list = new ReleaseList(REPO, ASSET);
    expect(await list.getLatest()).toBe('v2.0.0');
    expect(list._releases).toEqual(['v2.0.0', '1.10.0', '1.9.9']);
    expect(list.isInitialised()).toBe(true);
    expect(served).toHaveBeenCalledWith(`https://api.github.com/repos/${REPO}/releases`, {
      headers: { 'User-Agent': RELEASES_USER_AGENT },
    });
    expect(list.getDownloadLink('v2.0.0')).toBe(`https://github.com/${REPO}/releases/download/v2.0.0/${ASSET}`);
  });

  it('answers null when no release qualifies', async () => {
    served.mockResolvedValue(answer(200, [release('1.0.0', { draft: true })]));
    expect(await new ReleaseList(REPO, ASSET).getLatest()).toBeNull();
  });

  it.each([
    [
      'no answer at all',
      () => {
        throw new TypeError('Load failed');
      },
      RELEASE_SITE_UNREACHABLE,
    ],
    ['an HTTP failure', () => answer(403, { message: 'rate limited' }), 'the release site answered with HTTP status 403.'],
    ['a body that is not JSON', () => answer(200, '<html>'), RELEASE_LIST_INVALID],
    ['an object', () => answer(200, { releases: [] }), RELEASE_LIST_INVALID],
    ['a release without its draft flag', () => answer(200, [{ tag_name: '1.0.0', prerelease: false, assets: [] }]), RELEASE_LIST_INVALID],
    ['an asset without a name', () => answer(200, [{ ...release('1.0.0'), assets: [{ size: 1 }] }]), RELEASE_LIST_INVALID],
  ])('fails on %s in words, and fetches again next time', async (_, response, message) => {
    served.mockImplementationOnce(async () => response());
    const list = new ReleaseList(REPO, ASSET);
    await expect(list.getLatest()).rejects.toBe(message);
    expect(list.isInitialised()).toBe(false);
    served.mockResolvedValueOnce(answer(200, [release('1.0.0')]));
    expect(await list.getLatest()).toBe('1.0.0');
    expect(served).toHaveBeenCalledTimes(2);
  });

  it('shares one running fetch and never fetches again once initialised', async () => {
    const pending = deferred<Response>();
    served.mockReturnValueOnce(pending.promise);
    const list = new ReleaseList(REPO, ASSET);
    const first = list.getLatest();
    const second = list.getLatest();
    pending.resolve(answer(200, [release('1.0.0')]));
    expect(await Promise.all([first, second])).toEqual(['1.0.0', '1.0.0']);
    expect(await list.getLatest()).toBe('1.0.0');
    expect(served).toHaveBeenCalledTimes(1);
  });
});
