// Semantic Versioning 2.0.0 as the loader and tool installers compare versions: a version text of
// at most 256 characters, surrounding blanks ignored, one leading "v" accepted.

export interface SemVer {
  /** Major, minor and patch as digit texts (no leading zeros), so no size limit applies. */
  core: [string, string, string];
  prerelease: string[];
}

const MAX_LENGTH = 256;
const NUMERIC = '0|[1-9]\\d*';
const IDENTIFIER = `(?:${NUMERIC}|\\d*[a-zA-Z-][0-9a-zA-Z-]*)`;
const PATTERN = new RegExp(
  `^(${NUMERIC})\\.(${NUMERIC})\\.(${NUMERIC})` +
    `(?:-(${IDENTIFIER}(?:\\.${IDENTIFIER})*))?` +
    `(?:\\+[0-9a-zA-Z-]+(?:\\.[0-9a-zA-Z-]+)*)?$`,
);

export function parseVersion(text: unknown): SemVer | null {
  if (typeof text !== 'string' || text.length > MAX_LENGTH) return null;
  let trimmed = text.trim();
  if (trimmed.startsWith('v')) trimmed = trimmed.slice(1);
  const match = PATTERN.exec(trimmed);
  if (!match) return null;
  return { core: [match[1], match[2], match[3]], prerelease: match[4] === undefined ? [] : match[4].split('.') };
}

export function isValidVersion(text: unknown): text is string {
  return parseVersion(text) !== null;
}

const isNumeric = (identifier: string) => /^\d+$/.test(identifier);

// Digit texts without leading zeros: the longer is larger, equal lengths compare as text.
function compareDigits(a: string, b: string): number {
  if (a.length !== b.length) return a.length < b.length ? -1 : 1;
  return a === b ? 0 : a < b ? -1 : 1;
}

function compareIdentifiers(a: string, b: string): number {
  const numericA = isNumeric(a);
  const numericB = isNumeric(b);
  if (numericA && numericB) return compareDigits(a, b);
  if (numericA !== numericB) return numericA ? -1 : 1;
  return a === b ? 0 : a < b ? -1 : 1;
}

/** -1, 0 or 1 by precedence; build metadata is ignored. */
export function compareParsed(a: SemVer, b: SemVer): number {
  for (let i = 0; i < 3; i++) {
    const order = compareDigits(a.core[i], b.core[i]);
    if (order !== 0) return order;
  }
  // A version without a pre-release part ranks above one with it.
  if (a.prerelease.length === 0 || b.prerelease.length === 0) {
    return a.prerelease.length === b.prerelease.length ? 0 : a.prerelease.length === 0 ? 1 : -1;
  }
  for (let i = 0; i < Math.min(a.prerelease.length, b.prerelease.length); i++) {
    const order = compareIdentifiers(a.prerelease[i], b.prerelease[i]);
    if (order !== 0) return order;
  }
  return Math.sign(a.prerelease.length - b.prerelease.length);
}

/** Compares two version texts; fails for a text that is not a version. */
export function compareVersions(a: string, b: string): number {
  const parsedA = parseVersion(a);
  if (!parsedA) throw new Error(`Invalid version: ${a}`);
  const parsedB = parseVersion(b);
  if (!parsedB) throw new Error(`Invalid version: ${b}`);
  return compareParsed(parsedA, parsedB);
}

/** Compares two texts only when both are versions; null otherwise, so neither counts as older. */
export function compareIfValid(a: string | null | undefined, b: string | null | undefined): number | null {
  const parsedA = parseVersion(a);
  const parsedB = parseVersion(b);
  return parsedA && parsedB ? compareParsed(parsedA, parsedB) : null;
}
