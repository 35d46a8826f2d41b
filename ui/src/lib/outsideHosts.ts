// The outside hosts the page links to and fetches from: the same build-time file the native
// side's download allow-list and the page's HTTP scope are made from.
import outside from '../../../src/base/outside_hosts.json';

export const outsideHosts: Readonly<typeof outside.hosts> = outside.hosts;
export const accounts: Readonly<typeof outside.accounts> = outside.accounts;

/** "owner/name" of the code-hosting repositories the page reads releases of and links to. */
export const repositories = {
  explorer: `${outside.accounts.explorer_code}/${outside.repositories.explorer}`,
  loader: `${outside.accounts.maker_code}/${outside.repositories.loader}`,
} as const;
