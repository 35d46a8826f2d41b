// The outside hosts the page links to and fetches from: the same build-time file the native
// side's download allow-list and the page's HTTP scope are made from.
import outside from '../../../src/app/outside_hosts.json';

export const outsideHosts: Readonly<typeof outside.hosts> = outside.hosts;
