// The mod profile of an installation (kestrine-profile.lock.json) as the page reads it: the
// pending install plan and the pack recovery point. The native side owns the file; the page only
// reads these fields to tell the user what is unfinished and what can be rolled back.

import type { NativePackDocument } from './nativePackages';

export interface ProfilePackageSource {
  provider: string;
  author?: string;
  slug?: string;
  url?: string;
}

export interface InstallStep {
  package: { id: string; name: string; version: string; source?: ProfilePackageSource | null; dependencyBasis?: string | null };
  action: string;
  status: string;
}

export interface InstallPlan {
  id: string;
  requestedRoots: string[];
  steps: InstallStep[];
  nativePack?: NativePackDocument | null;
}

export interface PackCheckpoint {
  planId: string;
  rootName: string;
  phase: 'available' | 'restoring' | 'discarding' | string;
  receipts: { restored: boolean }[];
}

export interface ModProfile {
  schemaVersion: number;
  gameRoot: string;
  requestedRoots: string[];
  pendingPlan: InstallPlan | null;
  rollback?: PackCheckpoint | null;
}

/** The answer of every mod-profile command: the profile (null for none) and its file's revision. */
export interface ModProfileRead {
  profile: ModProfile | null;
  revision: string | null;
}

/** The provider of packages installed from a local native ZIP. */
export const NATIVE_LOCAL_PROVIDER = 'kestrine-native-local';

export function planFromNativeZip(plan: InstallPlan): boolean {
  return plan.steps.some((step) => step.package.source?.provider === NATIVE_LOCAL_PROVIDER);
}
