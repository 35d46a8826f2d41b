// Join links announced by the native side: each "community-join-pending" makes the page take the
// pending server id with `take_pending_community_join` and hand it on.

import { invoke, listen } from './shell';

export const JOIN_PENDING_EVENT = 'community-join-pending';

const SERVER_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

/**
 * Listens for join announcements and drains the pending join once at once, so a link that arrived
 * before the page loaded is picked up too. One drain runs at a time: an announcement during a drain
 * makes that drain take once more. Resolves with the function that ends the subscription; fails
 * (having ended it) when the first drain fails.
 */
export async function subscribeCommunityJoins(onJoin: (serverId: string) => void): Promise<() => void> {
  let active = true;
  let draining = false;
  let requested = false;

  async function drain(): Promise<void> {
    requested = true;
    if (draining) return;
    draining = true;
    try {
      while (active && requested) {
        requested = false;
        const serverId = await invoke<unknown>('take_pending_community_join');
        if (active && typeof serverId === 'string' && SERVER_ID.test(serverId)) onJoin(serverId);
      }
    } finally {
      draining = false;
    }
  }

  const unlisten = await listen<null>(JOIN_PENDING_EVENT, () => {
    drain().catch((error) => console.error('Could not take the pending community join', error));
  });
  try {
    await drain();
  } catch (error) {
    active = false;
    unlisten();
    throw error;
  }
  return () => {
    active = false;
    unlisten();
  };
}
