// An installed mod as the catalog views see it. A catalog mod carries the installed copy it matched
// (installPlans.ts) and the catalog client lists them (modCatalog.ts), so it stands below both.

export interface CatalogManifest {
  id?: string;
  author?: string;
  version?: string;
  type?: string;
  [field: string]: unknown;
}

/** One installed mod as the catalog views see it. */
export interface CatalogInstalledMod {
  gameRoot: string;
  modName: string;
  isEnabled: boolean;
  manifest: CatalogManifest;
  loaderType?: string;
  installSource?: string;
  store?: string;
  vortexPackage?: string;
  nexusModId?: string;
  expectedLocation?: string;
  matchKeys?: string[];
  assemblyPath?: string;
  enabledAssemblyPath?: string;
  disabledAssemblyPath?: string;
  packagePath?: string;
  enabledPackagePath?: string;
  disabledPackagePath?: string;
}
