// What the two install parts of the native packages panel share: the installation they are bound
// to, the request discipline that drops answers for another installation, the page-wide
// `processing` hold, and reading the recovery status of the mod profile.

import { onDestroy, untrack } from 'svelte';
import { get } from 'svelte/store';
import type { ModProfileRead } from '../lib/installPlans';
import { installationKey } from '../lib/servers';
import { invoke } from '../lib/shell';
import { failureText, processing, processName, selectedInstallation, type SelectedInstallation } from '../lib/stores';

export const SELECTION_CHANGED = 'The selected installation changed or is unavailable. Select its ZIP again before installing.';

export interface PartRequest {
  root: string;
  identity: string;
  number: number;
  token: number;
}

/** `selected` is available and has `root` as its folder. */
export function selectedAt(root: string, selected: SelectedInstallation | null): boolean {
  return root !== '' && !!selected?.available && selected.root === root;
}

/** The selected installation is available, still has `root` as its folder and `identity` as its key. */
export function checkSelection(root: string, identity: string): void {
  const selected = get(selectedInstallation);
  if (!selectedAt(root, selected) || installationKey(selected) !== identity) {
    throw new Error(SELECTION_CHANGED);
  }
}

/** Runs `call` between two selection checks. */
export async function guarded<T>(request: PartRequest, call: () => Promise<T>): Promise<T> {
  checkSelection(request.root, request.identity);
  const answer = await call();
  checkSelection(request.root, request.identity);
  return answer;
}

export class InstallPart {
  busy = $state(false);
  error = $state('');
  notice = $state('');
  profile = $state<ModProfileRead | null>(null);
  statusRead = $state(false);
  // The stores as reactive fields, so the part's effects follow them.
  private processingNow = $state(false);
  private selectedNow = $state.raw<SelectedInstallation | null>(null);
  destroyed = false;
  private counter = 0;
  private syncedIdentity = '';
  private syncedRoot = '';
  private gameRoot: () => string;
  private refreshToken: () => number;
  private statusFailure: string;
  private onSelectionChange: () => void;

  constructor(options: { gameRoot: () => string; refreshToken: () => number; statusFailure: string; onSelectionChange: () => void }) {
    this.gameRoot = options.gameRoot;
    this.refreshToken = options.refreshToken;
    this.statusFailure = options.statusFailure;
    this.onSelectionChange = options.onSelectionChange;
  }

  /** The part's folder is that of the selected, available installation. */
  bound(): boolean {
    return selectedAt(this.gameRoot(), get(selectedInstallation));
  }

  /** The pair this part last worked for is still the selection and folder. */
  stillSynchronised(): boolean {
    return this.syncedIdentity === installationKey(get(selectedInstallation)) && this.syncedRoot === this.gameRoot();
  }

  /** Forgets reviews, messages and status when the selection or folder changed since last seen. */
  synchronise(): void {
    const identity = installationKey(get(selectedInstallation));
    const root = this.gameRoot();
    if (identity === this.syncedIdentity && root === this.syncedRoot) return;
    this.syncedIdentity = identity;
    this.syncedRoot = root;
    this.invalidate();
    this.error = '';
    this.notice = '';
    this.statusRead = false;
    this.onSelectionChange();
  }

  /** Makes every running request stale. */
  invalidate(): void {
    this.counter++;
  }

  begin(headline: string): PartRequest {
    this.synchronise();
    const request = { root: this.gameRoot(), identity: this.syncedIdentity, number: ++this.counter, token: this.refreshToken() };
    this.busy = true;
    processing.set(true);
    processName.set(headline);
    this.error = '';
    this.notice = '';
    return request;
  }

  end(): void {
    this.busy = false;
    processName.set('');
    processing.set(false);
  }

  current(request: PartRequest): boolean {
    return (
      !this.destroyed &&
      request.number === this.counter &&
      request.root === this.gameRoot() &&
      request.identity === installationKey(get(selectedInstallation)) &&
      request.token === this.refreshToken()
    );
  }

  fail(request: PartRequest, failure: unknown): void {
    if (this.current(request)) this.error = failureText(failure);
  }

  async readRecoveryStatus(request: PartRequest): Promise<void> {
    this.statusRead = true;
    this.profile = null;
    try {
      const answer = await guarded(request, () => invoke<ModProfileRead>('read_mod_profile', { gameRoot: request.root }));
      if (this.current(request)) this.profile = answer;
    } catch (failure) {
      if (!this.current(request)) return;
      const text = `${this.statusFailure}${failureText(failure)}`;
      this.error = this.error ? `${this.error} ${text}` : text;
    }
  }

  /**
   * Ties the part to its component (call while it is created): it synchronises on every change of
   * the selection or folder, runs `onToken` for a new refresh token, reads its recovery status
   * once bound, and drops every answer once destroyed.
   */
  follow(options: { refreshToken: () => number; onToken: () => void; statusHeadline: string }): void {
    const stopSelected = selectedInstallation.subscribe((value) => (this.selectedNow = value));
    const stopProcessing = processing.subscribe((value) => (this.processingNow = value));
    $effect.pre(() => {
      void this.selectedNow;
      void this.gameRoot();
      untrack(() => this.synchronise());
    });
    let seenToken = untrack(options.refreshToken);
    $effect.pre(() => {
      const token = options.refreshToken();
      if (token === seenToken) return;
      seenToken = token;
      untrack(() => {
        options.onToken();
        this.statusRead = false;
      });
    });
    $effect(() => {
      void this.selectedNow;
      if (this.bound() && !this.statusRead && !this.busy && !this.processingNow) {
        untrack(() => void this.refreshStatus(options.statusHeadline));
      }
    });
    onDestroy(() => {
      this.destroyed = true;
      this.invalidate();
      stopSelected();
      stopProcessing();
    });
  }

  /**
   * Runs an install begun with `request` between selection checks; in every outcome reads the
   * recovery status again and, while still current, reports the change.
   */
  async install(request: PartRequest, call: () => Promise<unknown>, notice: string, onchanged?: () => void): Promise<void> {
    try {
      await guarded(request, call);
      if (this.current(request)) this.notice = notice;
    } catch (failure) {
      this.fail(request, failure);
    } finally {
      await this.readRecoveryStatus(request);
      if (this.current(request)) onchanged?.();
      this.end();
    }
  }

  /** "Refresh status", and the first read once bound. */
  async refreshStatus(headline: string): Promise<void> {
    if (this.busy || get(processing)) return;
    const request = this.begin(headline);
    try {
      await this.readRecoveryStatus(request);
    } finally {
      this.end();
    }
  }
}
