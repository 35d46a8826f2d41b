// A portable pack's descriptor as the native side reads and writes it. A pack's install plan
// carries it in the mod profile (installPlans.ts) and the pack panels review it (nativePackages.ts),
// so it stands below both.

export interface Requirement {
  id: string;
  version: string;
}

export interface NativePackPackage {
  id: string;
  name: string;
  version: string;
  folder: string;
  required: Requirement[];
  sha256: string;
  size: number;
}

export interface NativePackDocument {
  format: string;
  schemaVersion: number;
  name: string;
  packages: NativePackPackage[];
}
