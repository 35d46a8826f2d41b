// The saved preference that makes the Kestrine Client take part in managed admission at the next
// game start, as the native admission commands answer it.

import { invoke } from './shell';

export interface ClientAdmission {
  installationId: string;
  root: string;
  configPath: string;
  state: 'missing' | 'configured' | 'unreadable' | string;
  enabled: boolean;
  revision: string | null;
  configProblem: string | null;
  clientAvailable: boolean;
  clientVersion: string | null;
  clientProblem: string | null;
  processState: 'stopped' | 'running' | 'unknown' | string;
  processProblem: string | null;
  canWrite: boolean;
  writeProblem: string | null;
}

export function readClientAdmission(executable: string, installationId: string): Promise<ClientAdmission> {
  return invoke<ClientAdmission>('read_client_admission', { executable, installationId });
}

export function writeClientAdmission(
  executable: string,
  installationId: string,
  expectedRevision: string | null,
  enabled: boolean,
): Promise<ClientAdmission> {
  return invoke<ClientAdmission>('write_client_admission', { executable, installationId, expectedRevision, enabled });
}

/** The saved setting: on only when a configuration exists and enables it; unknown without an answer. */
export function savedEnabled(answer: ClientAdmission | null): boolean | null {
  if (!answer) return null;
  return answer.state !== 'missing' && answer.enabled;
}

export function admissionSummary(answer: ClientAdmission | null, working: boolean): string {
  if (working) return 'Working…';
  if (!answer) return 'Not read';
  if (answer.state === 'unreadable') return 'Setting unreadable';
  if (answer.state === 'missing') return 'Default: off';
  return answer.enabled ? 'Saved: enabled' : 'Saved: disabled';
}
