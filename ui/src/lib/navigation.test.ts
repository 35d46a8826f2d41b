import { describe, expect, it } from 'vitest';
import { TABS, isTabId, tabIndexForKey } from './navigation';

describe('tab keyboard rules', () => {
  const index = (id: string) => TABS.findIndex((tab) => tab.id === id);

  it.each([
    ['End', 'main', 'settings'],
    ['Home', 'settings', 'main'],
    ['ArrowDown', 'settings', 'main'],
    ['ArrowRight', 'settings', 'main'],
    ['ArrowUp', 'main', 'settings'],
    ['ArrowLeft', 'main', 'settings'],
    ['ArrowDown', 'main', 'installed'],
    ['ArrowUp', 'loaders', 'directory'],
  ])('%s on %s selects %s', (key, from, to) => {
    expect(tabIndexForKey(key, index(from))).toBe(index(to));
  });

  it('leaves other keys alone', () => {
    for (const key of ['Enter', ' ', 'Tab', 'a', 'PageDown']) expect(tabIndexForKey(key, 3)).toBeNull();
  });

  it('knows the nine tabs in sidebar order and nothing else', () => {
    expect(TABS.map((tab) => tab.id)).toEqual([
      'main', 'installed', 'mods', 'directory', 'loaders', 'servers', 'multiplayer', 'modding', 'settings',
    ]);
    expect(isTabId('directory')).toBe(true);
    expect(isTabId('Directory')).toBe(false);
    expect(isTabId('toString')).toBe(false);
  });
});
