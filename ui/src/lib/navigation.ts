// The nine tabs of the page shell and the keyboard rules of the tab list.

export type TabId =
  | 'main'
  | 'installed'
  | 'mods'
  | 'directory'
  | 'loaders'
  | 'servers'
  | 'multiplayer'
  | 'modding'
  | 'settings';

export type TabIcon = 'tiles' | 'box' | 'shelf' | 'racks' | 'layers' | 'people' | 'brackets' | 'gear';

export interface Tab {
  id: TabId;
  label: string;
  group: 'Game' | 'Toolkit' | 'Manager';
  icon: TabIcon;
}

/** In sidebar order. */
export const TABS: readonly Tab[] = [
  { id: 'main', label: 'Overview', group: 'Game', icon: 'tiles' },
  { id: 'installed', label: 'Installed mods', group: 'Game', icon: 'box' },
  { id: 'mods', label: 'Browse mods', group: 'Game', icon: 'shelf' },
  { id: 'directory', label: 'Server browser', group: 'Game', icon: 'racks' },
  { id: 'loaders', label: 'Loaders', group: 'Toolkit', icon: 'layers' },
  { id: 'servers', label: 'Dedicated servers', group: 'Toolkit', icon: 'racks' },
  { id: 'multiplayer', label: 'Multiplayer', group: 'Toolkit', icon: 'people' },
  { id: 'modding', label: 'Creator tools', group: 'Toolkit', icon: 'brackets' },
  { id: 'settings', label: 'Settings', group: 'Manager', icon: 'gear' },
];

export function isTabId(id: unknown): id is TabId {
  return TABS.some((tab) => tab.id === id);
}

/**
 * The tab a key moves to from the tab at `index`: previous or next with the arrow keys (both
 * wrap around), first with Home, last with End; null for any other key.
 */
export function tabIndexForKey(key: string, index: number, count = TABS.length): number | null {
  switch (key) {
    case 'ArrowLeft':
    case 'ArrowUp':
      return (index - 1 + count) % count;
    case 'ArrowRight':
    case 'ArrowDown':
      return (index + 1) % count;
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    default:
      return null;
  }
}

/** The page modules loaded on the first visit of their tab. */
export type LazyModule = 'InstalledMods' | 'ModHub' | 'Servers' | 'Modding';

export const LAZY_MODULE_OF: Partial<Record<TabId, LazyModule>> = {
  installed: 'InstalledMods',
  mods: 'ModHub',
  servers: 'Servers',
  modding: 'Modding',
};
