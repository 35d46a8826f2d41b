import { matchKeysFor, type InstalledMod } from '../lib/installedMods';

/** An inventory entry as the installed-mod scan reports it; match keys follow the given names. */
export function installedEntry(name: string, fields: Partial<InstalledMod> = {}): InstalledMod {
  const entry: InstalledMod = {
    gameRoot: '/games/Sons',
    id: name,
    name,
    loaderType: 'redloader-mod',
    manifestType: 'Mod',
    expectedLocation: 'Mods',
    installSource: 'manual',
    store: 'Local',
    enabled: true,
    packagePath: `/games/Sons/Mods/${name}`,
    matchKeys: [],
    ...fields,
  };
  if (!fields.matchKeys) entry.matchKeys = matchKeysFor(entry.name, entry.id, entry.vortexPackage);
  return entry;
}
