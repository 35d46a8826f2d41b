import { cleanup, render } from '@testing-library/svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { normalizeMod } from '../lib/installPlans';
import { gameExePath, isPathValid } from '../lib/stores';
import CatalogDetailDialog from './CatalogDetailDialog.svelte';

vi.mock('../lib/shell', () => import('../test/fakeShell'));

afterEach(cleanup);

describe('CatalogDetailDialog', () => {
  it.each([
    ['with a category', { category: { name: 'Tools', slug: 'tools' } }, 'Tools · RedLoader mod · Ann'],
    ['without a category', {}, 'RedLoader mod · Ann'],
  ])('heads the mod %s with what is known', (_, extra, byline) => {
    gameExePath.set('/games/Sons/SonsOfTheForest.exe');
    isPathValid.set(true);
    const mod = normalizeMod({ mod_id: 'Axe', name: 'Axe', slug: 'axe', user: { name: 'Ann', slug: 'ann' }, dependencies: [], ...extra });
    render(CatalogDetailDialog, {
      mod,
      generation: 1,
      descriptionNote: '',
      descriptionLoading: false,
      dependencies: [],
      actionsDisabled: true,
      onclose: () => {},
      onopen: () => {},
      onrefreshMods: () => {},
    });
    expect(document.querySelector('.subtitle')?.textContent).toBe(byline);
  });
});
