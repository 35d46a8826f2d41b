// The short labels the catalog cards and the detail dialog show for a mod.

import type { CatalogMod } from '../lib/modCatalog';

export function isLibrary(mod: CatalogMod): boolean {
  return mod.installedMod?.loaderType === 'redloader-library' || mod.type === 'Library';
}

export function sourceLabel(mod: CatalogMod): string {
  const source = mod.installedMod?.installSource;
  if (source === 'vortex') return 'Vortex';
  if (source === 'native') return 'Native';
  if (source === 'manual') return 'Manual';
  return 'Online';
}

export function loaderLabel(mod: CatalogMod): string {
  if (mod.installedMod?.loaderType === 'bepinex-plugin') return 'BepInEx';
  return isLibrary(mod) ? 'RedLoader Library' : 'RedLoader Mod';
}

export function compatibilityLabel(mod: CatalogMod): string {
  if (mod.requiresAllPlayers) return 'All players';
  if (mod.isMultiplayerCompatible) return 'MP compatible';
  if (mod.modSide === 'client') return 'Client-side';
  return 'Compatibility unknown';
}

/** The install type the detail dialog names. */
export function installTypeLabel(mod: CatalogMod): string {
  if (mod.installedMod?.loaderType === 'bepinex-plugin') return 'BepInEx plugin';
  if (isLibrary(mod)) return 'RedLoader library';
  if (mod.type === 'Build') return 'Build';
  return 'RedLoader mod';
}

export function installStateLabel(mod: CatalogMod): string {
  const installed = mod.installedMod;
  if (!mod.isInstalled || !installed) return 'Not installed';
  if (installed.installSource === 'vortex') return 'Managed by Vortex';
  return installed.isEnabled ? 'Installed enabled' : 'Installed disabled';
}
