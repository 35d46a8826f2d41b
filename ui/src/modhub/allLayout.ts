// How the combined "All stores" view splits its height between the catalog preview and the
// Nexus Mods preview.

import { clamp } from '../lib/stores';

export interface AllLayout {
  catalog: number;
  nexus: number;
}

/**
 * `width` and `height` are the panel's, `fixed` what the view spends besides the two preview
 * bodies (padding, gaps, section heads). `catalogContent` is the catalog preview's own height when
 * it has nothing to list (its load failed) and so takes only that: the Nexus preview gets the rest.
 */
export function allSourcesLayout(width: number, height: number, fixed: number, catalogContent: number | null = null): AllLayout {
  const W = Math.max(320, width);
  const H = Math.max(360, height);
  const short = H < 720;
  const narrow = W < 860;
  const D = Math.max(260, H - fixed);
  if (catalogContent !== null) return { catalog: catalogContent, nexus: Math.max(0, D - catalogContent) };
  const M = Math.min(narrow ? 255 : 285, Math.max(narrow ? 138 : 156, Math.round(D * 0.34)));
  const N = Math.min(narrow ? 290 : 330, Math.max(narrow ? 160 : 180, Math.round(D * 0.4)));
  const catalog = clamp(D * (short ? 0.52 : 0.5), M, Math.max(M, D - N));
  return { catalog, nexus: Math.max(0, D - catalog) };
}
