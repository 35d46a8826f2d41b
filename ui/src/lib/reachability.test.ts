import { describe, expect, it } from 'vitest';
import { isUnreachable, unreachableText } from './reachability';

describe('isUnreachable', () => {
  it.each([
    ['error sending request for url (https://api.example/api/mods?page=1): Could not resolve host: api.example', true],
    ['error reading the response body from url (https://api.example/x): Connection reset by peer', true],
    [new Error('error sending request for url (https://api.example/): Connection refused'), true],
    ['HTTP status 503 from https://api.example/api/mods', false],
    ['Failed to fetch Kestrine Loader manifest: 404', false],
    ['The download does not match its published hash. error sending request for url (', false],
    [new Error('Kestrine Loader manifest is missing required update metadata.'), false],
  ])('%s → %s', (error, expected) => {
    expect(isUnreachable(error)).toBe(expected);
  });

  it('words the way out like the server browser does', () => {
    expect(unreachableText('the community directory')).toBe(
      'Could not reach the community directory. Check your connection and try again.',
    );
  });
});
