// What the Loaders tab says about a loader verification: a status line with its tone, and a detail.

import { issueReasonText, type LoaderVerification } from './loader';

export type StatusTone = 'manual' | 'update' | 'install';

export interface LoaderStatus {
  text: string;
  tone: StatusTone;
  /** The failure as it came, folded away under the line that says it in words. */
  detail?: string;
}

export const NOT_CHECKED: LoaderStatus = { text: 'Not checked', tone: 'manual' };
export const CHECKING: LoaderStatus = { text: 'Checking loader files...', tone: 'manual' };

// "(net6.0, .NET 6.0.36)" from the manifest's runtime texts; left out when it names neither.
function runtimeNote(verification: LoaderVerification): string {
  const runtime = verification.manifest.runtime;
  const framework = typeof runtime?.targetFramework === 'string' ? runtime.targetFramework : null;
  const dotnet = typeof runtime?.dotnetRuntimeVersion === 'string' ? runtime.dotnetRuntimeVersion : null;
  if (framework === null && dotnet === null) return '';
  return ` (${framework ?? 'unknown framework'}, .NET ${dotnet ?? 'unknown'})`;
}

export function verificationStatus(verification: LoaderVerification): LoaderStatus {
  const version = verification.manifest.version;
  if (verification.installedVersion === null) {
    return { text: `Latest available: ${version}${runtimeNote(verification)}`, tone: 'manual' };
  }
  if (verification.needsUpdate) {
    const count = verification.issues.length;
    return {
      text:
        `${verification.verifiedFiles}/${verification.totalFiles} files verified. ` +
        `${count} loader file ${count === 1 ? 'issue' : 'issues'} detected. ` +
        `Latest: ${version}. Installed: ${verification.installedVersion}.`,
      tone: 'update',
    };
  }
  return {
    text: `Verified ${verification.verifiedFiles}/${verification.totalFiles} loader files for ${version}${runtimeNote(verification)}`,
    tone: 'install',
  };
}

export function verificationDetail(verification: LoaderVerification): string {
  const first = verification.issues[0];
  if (first) return `${first.path} - ${issueReasonText(first.reason)}`;
  const time = new Date(verification.checkedAtUtc).toLocaleTimeString();
  const source = verification.latestManifestSource === 'cache' ? 'cached release manifest' : 'GitHub release manifest';
  const finding = verification.versionOutdated
    ? 'Installed metadata is older, but files match the current manifest.'
    : 'No loader file drift detected.';
  return `Checked ${time} using ${source}. ${finding}`;
}
