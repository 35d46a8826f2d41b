import { describe, expect, it } from 'vitest';
import { compareVersions, parseVersion } from './semver';

describe('versions', () => {
  it.each([
    ['1.2.3', '1.2.3', 0],
    [' v1.2.3 ', '1.2.3', 0],
    ['1.2.3+build.7', '1.2.3', 0],
    ['1.10.0', '1.9.0', 1],
    ['2.0.0', '2.0.0-rc.1', 1],
    ['1.0.0-alpha.1', '1.0.0-alpha', 1],
    ['1.0.0-alpha.beta', '1.0.0-alpha.1', 1],
    ['1.0.0-rc.11', '1.0.0-rc.2', 1],
    ['100000000000000000000.0.0', '99999999999999999999.0.0', 1],
  ])('%s against %s is %i', (a, b, order) => {
    expect(compareVersions(a, b)).toBe(order);
    expect(compareVersions(b, a)).toBe(order === 0 ? 0 : -order);
  });

  it.each(['', 'v', 'vv1.0.0', '1.0', '01.0.0', '1.0.0-', '1.0.0-01', 'V1.0.0', `1.0.0-${'a'.repeat(251)}`])(
    'refuses %j',
    (text) => {
      expect(parseVersion(text)).toBeNull();
      expect(() => compareVersions(text, '1.0.0')).toThrow(`Invalid version: ${text}`);
    },
  );

  it('accepts a version of exactly 256 characters', () => {
    expect(parseVersion(`1.0.0-${'a'.repeat(250)}`)).not.toBeNull();
  });
});
