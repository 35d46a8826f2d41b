// The Nexus panel's state and actions: the account and its sign-in, the catalog feeds with the
// account's snapshot, the local inventory, tracking, endorsing and hand-off to Vortex. The panel's
// components read it; the details drawer gets a view of it through `drawerContext`.
//
// Every asynchronous step re-checks that it still belongs to the current sign-in (the session
// generation), the latest catalog request or the latest inventory scan, and drops its answer
// silently otherwise.
import { get } from 'svelte/store';
import {
  readVortexDeployment,
  scanInstalledMods,
  setInstalledModEnabled,
  stableKey,
  type InstalledMod,
} from '../lib/installedMods';
import { findConflictGroups, forThisGame, isModEndorsed, isModTracked, type ConflictGroup } from '../lib/nexusInventory';
import {
  accountIdentity,
  DEFAULT_PREFERENCES,
  detailImages,
  isMissingBridge,
  nexusErrorText,
  NexusReadings,
  readPreferences,
  readSnapshot,
  removeSnapshot,
  saveSnapshot,
  writePreferences,
  type CatalogMode,
  type InstalledSort,
  type InstallFilter,
  type OnlineSort,
  type TypeFilter,
  type ViewPreferences,
} from '../lib/nexusPanel';
import {
  beginNexusSignIn,
  confirmNexusSignIn,
  endorseNexusMod,
  fetchNexusEndorsements,
  fetchNexusFeed,
  fetchNexusModDetails,
  fetchNexusModFiles,
  fetchNexusTrackedMods,
  finishNexusSignIn,
  getNexusSession,
  nxmFileLink,
  onNexusSignedOut,
  onNexusSignIn,
  onNexusSignInReceived,
  onNexusSignInStale,
  recommendedNexusFile,
  signOutOfNexus,
  trackNexusMod,
  untrackNexusMod,
  type NexusCategory,
  type NexusEndorsement,
  type NexusFeedView,
  type NexusFile,
  type NexusMod,
  type NexusSession,
  type NexusTrackedMod,
  type RateLimit,
} from '../lib/nexusSite';
import { dialog, invoke, openUrl, type Unlisten } from '../lib/shell';
import { failureText, gameExePath, gameFolder, isPathValid, openFolder } from '../lib/stores';
import type { NexusDrawerContext } from '../lib/nexusDrawer';

export const COOLDOWN_MS = 60_000;
const SIGN_IN_TITLE = 'Nexus sign-in';

/** What the panel needs of the details drawer it hosts. */
export interface DrawerHandle {
  open(record: NexusMod, pushCurrent?: boolean): void;
  close(): void;
  patchOpenMod(modId: number, patch: Partial<NexusMod>): void;
}

function localStore(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

const message = (text: string, title: string, kind: 'info' | 'warning' | 'error' = 'info') =>
  dialog.message(text, { title, kind }).catch(() => undefined);

function folderOf(file: string): string {
  const cut = file.replaceAll('\\', '/').lastIndexOf('/');
  return cut > 0 ? file.slice(0, cut) : file;
}

export class NexusPanelState {
  // Account and sign-in.
  session = $state<NexusSession>({ is_connected: false });
  signInProgress = $state(false);
  attempt = $state(0);
  manualLink = $state('');
  code = $state('');
  received = $state(false);
  finishing = $state(false);
  copied = $state(false);
  accountBusy = $state(false);
  disconnecting = $state(false);

  // Catalog.
  feed = $state<NexusFeedView>('all');
  rows = $state<NexusMod[]>([]);
  categories = $state<NexusCategory[]>([]);
  details = $state<Record<number, NexusMod>>({});
  extraImages = $state<Record<number, string[]>>({});
  imageIndex = $state<Record<number, number>>({});
  previewLabels = $state<Record<number, string>>({});
  loading = $state(false);
  loadingFeed = $state<NexusFeedView | null>(null);
  loadingText = $state('');
  error = $state('');
  loadedAt = $state<number | null>(null);
  refreshedCount = $state(0);
  fallback = $state(false);
  snapshotAt = $state<number | null>(null);
  snapshotCount = $state(0);
  cooldownUntil = $state(0);
  now = $state(Date.now());

  // Inventory and account lists.
  inventory = $state<InstalledMod[]>([]);
  vortexStaging = $state<string | null>(null);
  vortexDetected = $state(false);
  scanning = $state(false);
  endorsements = $state<NexusEndorsement[]>([]);
  endorsementsLoaded = $state(false);
  tracked = $state<NexusTrackedMod[]>([]);
  trackedLoaded = $state(false);

  // View preferences and the panel's own search.
  mode = $state<CatalogMode>(DEFAULT_PREFERENCES.catalogMode);
  search = $state('');
  category = $state('all');
  install = $state<InstallFilter>('all');
  type = $state<TypeFilter>('all');
  onlineSort = $state<OnlineSort>('attention');
  installedSort = $state<InstalledSort>('attention');
  preferencesRead = false;

  // Busy markers and the status line.
  trackingId = $state<number | null>(null);
  endorsingId = $state<number | null>(null);
  sendingId = $state<number | null>(null);
  switchingKey = $state<string | null>(null);
  status = $state('');

  activated = $state(false);
  mounted = $state(false);
  sessionGeneration = $state(0);
  catalogRequest = 0;
  scanCounter = 0;
  destroyed = false;
  drawer: DrawerHandle | null = null;

  private unlisten: Unlisten[] = [];
  private statusTimer: ReturnType<typeof setTimeout> | undefined;
  private ticker: ReturnType<typeof setInterval> | undefined;
  private copyTimer: ReturnType<typeof setTimeout> | undefined;
  private lastIdentity: number | null = null;

  readonly groups: ConflictGroup[] = $derived(findConflictGroups(this.inventory));
  readonly readings: NexusReadings = $derived(
    new NexusReadings({
      rows: this.rows,
      inventory: this.inventory,
      details: new Map(Object.entries(this.details).map(([id, mod]) => [Number(id), mod])),
      groups: this.groups,
      tracked: this.tracked,
      trackedLoaded: this.trackedLoaded,
      endorsements: this.endorsements,
      endorsementsLoaded: this.endorsementsLoaded,
    }),
  );
  readonly identity: number | null = $derived(accountIdentity(this.session));
  readonly connected: boolean = $derived(this.identity !== null);
  readonly cooldownLeft: number = $derived(Math.max(0, Math.ceil((this.cooldownUntil - this.now) / 1000)));

  /** The numbers of the account cards and the action queue. */
  readonly counts = $derived.by(() => {
    const read = this.readings;
    const entries = this.inventory;
    return {
      onlineAttention: this.rows.filter((mod) => read.onlineNeedsAttention(mod)).length,
      installedAttention: entries.filter((entry) => read.installedNeedsAttention(entry)).length,
      endorse: entries.filter((entry) => read.needsEndorsement(entry)).length,
      trackedMissing: this.trackedLoaded ? read.trackedMissing().length : 0,
      updates: entries.filter((entry) => read.installedState(entry).label === 'Update available').length,
      disabled: entries.filter((entry) => !entry.enabled).length,
      conflicts: this.groups.length,
      conflictEntries: entries.filter((entry) => read.inConflict(entry)).length,
    };
  });

  constructor(private readonly active: () => boolean) {}

  get isActive(): boolean {
    return this.active();
  }

  /** The panel still belongs to the sign-in of `generation`. */
  isCurrent(generation: number): boolean {
    return !this.destroyed && !this.disconnecting && this.identity !== null && generation === this.sessionGeneration;
  }

  // ---- Status line ----

  /** Shows a status; with a time it clears afterwards unless another text replaced it. */
  setStatus(text: string, clearAfterMs?: number): void {
    this.status = text;
    clearTimeout(this.statusTimer);
    if (clearAfterMs && text) {
      this.statusTimer = setTimeout(() => {
        if (this.status === text) this.status = '';
      }, clearAfterMs);
    }
  }

  // ---- Preferences ----

  readPreferences(): void {
    const stored = readPreferences(localStore());
    this.mode = stored.catalogMode;
    this.search = stored.nexusSearchTerm;
    this.category = stored.selectedNexusCategory;
    this.install = stored.selectedInstallFilter;
    this.type = stored.selectedModTypeFilter;
    this.onlineSort = stored.selectedNexusSort;
    this.installedSort = stored.selectedInstalledSort;
    this.preferencesRead = true;
  }

  preferences(): ViewPreferences {
    return {
      catalogMode: this.mode,
      nexusSearchTerm: this.search,
      selectedNexusCategory: this.category,
      selectedInstallFilter: this.install,
      selectedModTypeFilter: this.type,
      selectedNexusSort: this.onlineSort,
      selectedInstalledSort: this.installedSort,
    };
  }

  writePreferences(): void {
    if (this.preferencesRead) writePreferences(localStore(), this.preferences());
  }

  // ---- Lifecycle ----

  async subscribe(): Promise<void> {
    const pending = [
      onNexusSignIn((payload) => void this.onSignIn(payload)),
      onNexusSignInReceived((payload) => this.onReceived(payload)),
      onNexusSignedOut(() => this.onSignedOut()),
      onNexusSignInStale(() => this.onStale()),
    ];
    for (const subscription of pending) {
      try {
        const stop = await subscription;
        // A panel destroyed meanwhile ends the subscription at once.
        if (this.destroyed) stop();
        else this.unlisten.push(stop);
      } catch (error) {
        console.warn('Could not follow Nexus sign-in events', error);
      }
    }
  }

  destroy(): void {
    this.destroyed = true;
    this.sessionGeneration += 1;
    this.catalogRequest += 1;
    this.scanCounter += 1;
    for (const stop of this.unlisten) stop();
    this.unlisten = [];
    clearInterval(this.ticker);
    clearTimeout(this.copyTimer);
    clearTimeout(this.statusTimer);
  }

  /** First showing of the panel: read the session, then load the chosen feed. */
  async activate(): Promise<void> {
    this.activated = true;
    this.accountBusy = true;
    try {
      await this.readSession();
      if (this.isCurrent(this.sessionGeneration) && this.isActive) await this.loadCatalog(this.feed);
    } finally {
      if (!this.destroyed) {
        this.accountBusy = false;
        if (!this.isActive && this.loadedAt === null && this.rows.length === 0) this.activated = false;
      }
    }
  }

  private async readSession(): Promise<void> {
    const generation = this.sessionGeneration;
    try {
      const session = await getNexusSession();
      if (this.destroyed || generation !== this.sessionGeneration) return;
      const identity = accountIdentity(session);
      if (session.is_connected && identity === null) {
        throw new Error('Nexus did not return a valid account identity. Reconnect to continue.');
      }
      if (identity !== null && this.lastIdentity !== null && identity !== this.lastIdentity) this.reset();
      this.session = session;
      if (identity !== null) {
        this.lastIdentity = identity;
        readSnapshot(localStore(), identity, Date.now());
      } else {
        this.reset();
      }
    } catch (error) {
      if (this.destroyed || generation !== this.sessionGeneration) return;
      this.reset();
      const text = nexusErrorText(error);
      this.session = { is_connected: false, error: isMissingBridge(text) ? null : text };
    }
  }

  /** Back to an empty, signed-out catalog: the snapshot, rows, details and account lists go. */
  reset(): void {
    removeSnapshot(localStore());
    this.catalogRequest += 1;
    this.loading = false;
    this.loadingFeed = null;
    this.loadingText = '';
    this.previewLabels = {};
    this.imageIndex = {};
    this.details = {};
    this.extraImages = {};
    this.rows = [];
    this.categories = [];
    this.loadedAt = null;
    this.refreshedCount = 0;
    this.snapshotAt = null;
    this.snapshotCount = 0;
    this.fallback = false;
    this.error = '';
    this.endorsements = [];
    this.endorsementsLoaded = false;
    this.tracked = [];
    this.trackedLoaded = false;
    this.trackingId = null;
    this.endorsingId = null;
    this.sendingId = null;
    this.switchingKey = null;
    this.drawer?.close();
  }

  keepRateLimit(rateLimit: RateLimit | null | undefined): void {
    if (rateLimit && this.session.is_connected) this.session = { ...this.session, rate_limit: rateLimit };
  }

  // ---- Cool-down ----

  private startTicker(): void {
    if (this.ticker) return;
    this.ticker = setInterval(() => {
      this.now = Date.now();
      if (this.cooldownLeft > 0) {
        if (this.status.startsWith('Nexus refresh available in')) this.status = `Nexus refresh available in ${this.cooldownLeft}s.`;
        return;
      }
      if (this.status.startsWith('Nexus refresh available in')) this.status = '';
      this.endCooldown();
    }, 1000);
  }

  endCooldown(): void {
    this.cooldownUntil = 0;
    clearInterval(this.ticker);
    this.ticker = undefined;
  }

  // ---- Catalog ----

  /** Loads a feed (with force: a manual refresh, at most once a minute). */
  async loadCatalog(feed: NexusFeedView, force = false): Promise<void> {
    const generation = this.sessionGeneration;
    if (!this.isActive || !this.isCurrent(generation)) return;
    if (this.loading && this.loadingFeed === feed) return;
    if (force) {
      this.now = Date.now();
      if (this.cooldownLeft > 0) {
        this.setStatus(`Nexus refresh available in ${this.cooldownLeft}s.`);
        this.startTicker();
        return;
      }
      this.cooldownUntil = this.now + COOLDOWN_MS;
      this.startTicker();
    }
    const request = ++this.catalogRequest;
    const current = () => this.isCurrent(generation) && request === this.catalogRequest && this.feed === feed;
    if (feed !== this.feed) {
      this.feed = feed;
      this.rows = [];
      this.loadedAt = null;
      this.refreshedCount = 0;
      this.fallback = false;
      this.error = '';
    }
    const snapshot = feed === 'all' ? readSnapshot(localStore(), this.identity, Date.now()) : null;
    if (snapshot) {
      this.rows = snapshot.mods;
      this.snapshotAt = snapshot.updatedAt;
      this.snapshotCount = snapshot.mods.length;
    }
    this.loading = true;
    this.loadingFeed = feed;
    this.loadingText = force ? 'Refreshing Nexus catalog...' : snapshot ? 'Syncing Nexus catalog...' : 'Loading Nexus catalog...';
    try {
      await this.scanInventory().catch((error) => console.warn('Local inventory scan failed', error));
      if (!current()) return;
      const answer = await fetchNexusFeed(feed, { force });
      if (!current()) return;
      this.refreshedCount = answer.mods.length;
      if (feed === 'all') saveSnapshot(localStore(), this.identity, answer.mods, Date.now());
      this.rows = answer.mods;
      this.categories = answer.categories;
      this.loadedAt = Date.now();
      this.error = '';
      this.fallback = false;
      this.keepRateLimit(answer.rate_limit);
    } catch (error) {
      if (!current()) return;
      this.error = nexusErrorText(error);
      if (feed === 'all') {
        const fallback = readSnapshot(localStore(), this.identity, Date.now());
        if (fallback) {
          this.rows = fallback.mods;
          this.snapshotAt = fallback.updatedAt;
          this.snapshotCount = fallback.mods.length;
          this.fallback = true;
        }
      }
    } finally {
      if (request === this.catalogRequest) {
        this.loading = false;
        this.loadingFeed = null;
        this.loadingText = '';
      }
    }
    if (current() && this.isActive && !this.error) {
      await this.loadEndorsements(force);
      await this.loadTracked(force);
    }
  }

  chooseFeed(feed: NexusFeedView): void {
    if (feed === this.feed && (this.loading || this.loadedAt !== null)) return;
    void this.loadCatalog(feed);
  }

  refreshCatalog(): void {
    void this.loadCatalog(this.feed, true);
  }

  private async loadEndorsements(force: boolean): Promise<void> {
    const generation = this.sessionGeneration;
    if (!this.session.is_connected) {
      this.endorsements = [];
      this.endorsementsLoaded = false;
      return;
    }
    try {
      const answer = await fetchNexusEndorsements({ force });
      if (!this.isCurrent(generation)) return;
      this.endorsements = forThisGame(answer.endorsements);
      this.endorsementsLoaded = true;
      this.keepRateLimit(answer.rate_limit);
    } catch (error) {
      console.warn('Failed to refresh Nexus endorsements', error);
      if (this.isCurrent(generation)) this.endorsementsLoaded = false;
    }
  }

  private async loadTracked(force: boolean): Promise<void> {
    const generation = this.sessionGeneration;
    if (!this.session.is_connected) {
      this.tracked = [];
      this.trackedLoaded = false;
      return;
    }
    try {
      const answer = await fetchNexusTrackedMods({ force });
      if (!this.isCurrent(generation)) return;
      this.tracked = forThisGame(answer.tracked_mods);
      this.trackedLoaded = true;
      this.keepRateLimit(answer.rate_limit);
    } catch (error) {
      console.warn('Failed to refresh Nexus tracked mods', error);
      if (this.isCurrent(generation)) this.trackedLoaded = false;
    }
  }

  // ---- Sign-in ----

  private clearSignIn(): void {
    this.signInProgress = false;
    this.received = false;
    this.manualLink = '';
    this.code = '';
    this.accountBusy = false;
    this.setStatus('');
  }

  async signIn(): Promise<void> {
    if (this.accountBusy || this.disconnecting) return;
    this.accountBusy = true;
    this.signInProgress = true;
    this.manualLink = '';
    this.code = '';
    this.received = false;
    this.setStatus('Approve Kestrine on Nexus Mods, then select Continue and let your browser open the Manager.');
    try {
      const start = await beginNexusSignIn();
      if (this.destroyed || !this.signInProgress) return;
      this.attempt = start.attempt;
      if (!start.opened) this.manualLink = start.url;
    } catch (error) {
      if (this.destroyed) return;
      this.clearSignIn();
      void message(failureText(error), SIGN_IN_TITLE, 'error');
    }
  }

  cancelSignIn(): void {
    this.clearSignIn();
  }

  async finishSignIn(): Promise<void> {
    const code = this.code.trim();
    if (!code || this.finishing) return;
    this.finishing = true;
    try {
      await finishNexusSignIn(code);
      if (!this.destroyed) this.code = '';
    } catch (error) {
      if (!this.destroyed) void message(failureText(error), SIGN_IN_TITLE, 'warning');
    } finally {
      this.finishing = false;
    }
  }

  async copyLink(): Promise<void> {
    try {
      await navigator.clipboard.writeText(this.manualLink);
      this.copied = true;
      clearTimeout(this.copyTimer);
      this.copyTimer = setTimeout(() => (this.copied = false), 2000);
    } catch (error) {
      void message(`Select the link and copy it with Ctrl+C. ${failureText(error)}`, SIGN_IN_TITLE, 'warning');
    }
  }

  private onReceived(payload: { attempt: number }): void {
    if (!this.signInProgress || payload?.attempt !== this.attempt) return;
    this.received = true;
    this.setStatus('Finishing the Nexus Mods sign-in...');
  }

  private onStale(): void {
    if (this.signInProgress && !this.received) {
      this.setStatus('Nexus Mods sent back an earlier sign-in. Approve on the Nexus Mods page that opened last, or start again.');
    }
  }

  private async onSignIn(payload: { error: string | null; attempt: number }): Promise<void> {
    if (this.destroyed) return;
    if (payload?.error) {
      if (this.signInProgress && payload.attempt !== this.attempt) return;
      if (this.signInProgress) this.clearSignIn();
      void message(payload.error, SIGN_IN_TITLE, 'error');
      return;
    }
    this.clearSignIn();
    this.accountBusy = true;
    this.setStatus('Checking your Nexus Mods account...');
    const generation = ++this.sessionGeneration;
    try {
      const session = await confirmNexusSignIn();
      if (this.destroyed || generation !== this.sessionGeneration) return;
      const identity = accountIdentity(session);
      if (identity === null) throw new Error(session.error || 'Nexus did not return a valid account identity.');
      this.reset();
      this.session = session;
      this.lastIdentity = identity;
      if (!this.isActive) this.activated = false;
      await this.loadCatalog(this.feed);
    } catch (error) {
      if (!this.destroyed && generation === this.sessionGeneration) void message(failureText(error), SIGN_IN_TITLE, 'error');
    } finally {
      if (!this.destroyed && generation === this.sessionGeneration) {
        if (this.status === 'Checking your Nexus Mods account...') this.setStatus('');
        this.accountBusy = false;
      }
    }
  }

  private onSignedOut(): void {
    if (!this.session.is_connected) return;
    this.sessionGeneration += 1;
    this.catalogRequest += 1;
    this.drawer?.close();
    this.reset();
    this.session = { is_connected: false, error: 'Nexus Mods ended the sign-in. Sign in again to keep using your account.' };
  }

  async disconnect(): Promise<void> {
    if (this.disconnecting) return;
    this.disconnecting = true;
    this.sessionGeneration += 1;
    this.catalogRequest += 1;
    this.accountBusy = false;
    this.setStatus('');
    this.loading = false;
    this.loadingFeed = null;
    this.previewLabels = {};
    this.drawer?.close();
    this.clearSignIn();
    this.endCooldown();
    try {
      await signOutOfNexus();
      if (this.destroyed) return;
      this.session = { is_connected: false };
      this.lastIdentity = null;
      this.reset();
    } catch (error) {
      if (!this.destroyed) void message(failureText(error), 'Nexus disconnect', 'error');
    } finally {
      this.disconnecting = false;
    }
  }

  // ---- Inventory ----

  /** Reads the installed mods and Vortex's deployment of the selected game folder. */
  async scanInventory(): Promise<void> {
    const exe = get(gameExePath);
    if (!get(isPathValid) || !exe) return;
    const scan = ++this.scanCounter;
    this.scanning = true;
    try {
      const root = await gameFolder();
      const [entries, vortex] = await Promise.all([scanInstalledMods(root), readVortexDeployment(root)]);
      if (this.destroyed || scan !== this.scanCounter || get(gameExePath) !== exe) return;
      this.inventory = entries;
      this.vortexStaging = vortex.stagingPath;
      this.vortexDetected = vortex.detected;
      // The drawer watches the inventory itself and restarts its nested check when that matters.
    } finally {
      if (scan === this.scanCounter && !this.destroyed) this.scanning = false;
    }
  }

  sourceCounts(): { vortex: number; native: number; manual: number } {
    const count = (source: string) => this.inventory.filter((entry) => entry.installSource === source).length;
    return { vortex: count('vortex'), native: count('native'), manual: count('manual') };
  }

  async refreshInventory(): Promise<void> {
    if (!get(isPathValid) || !get(gameExePath)) {
      void message('Choose a valid Sons Of The Forest executable before scanning local mod inventory.', 'Local inventory');
      return;
    }
    this.setStatus('Refreshing local mod inventory...');
    try {
      await this.scanInventory();
      if (this.destroyed) return;
      const { vortex, native, manual } = this.sourceCounts();
      this.setStatus(
        `Local inventory refreshed: ${this.inventory.length} installed · ${vortex} Vortex · ${native} native · ${manual} manual.`,
        6000,
      );
    } catch (error) {
      if (this.destroyed) return;
      this.setStatus('');
      void message(failureText(error), 'Local inventory', 'error');
    }
  }

  async setEnabled(entry: InstalledMod, enabled: boolean, fromConflict = false): Promise<void> {
    if (entry.installSource === 'vortex' || this.switchingKey) return;
    this.switchingKey = stableKey(entry);
    try {
      await setInstalledModEnabled(entry, enabled);
      await this.scanInventory();
    } catch (error) {
      if (!this.destroyed) void message(failureText(error), fromConflict ? 'Conflict state' : 'Mod state');
    } finally {
      if (!this.destroyed) this.switchingKey = null;
    }
  }

  async openEntryFolder(entry: InstalledMod): Promise<void> {
    try {
      const folder = entry.packagePath || (entry.assemblyPath ? folderOf(entry.assemblyPath) : await gameFolder());
      await openFolder(folder);
    } catch (error) {
      if (!this.destroyed) this.setStatus(`Could not open the folder for ${entry.name}: ${failureText(error)}`);
    }
  }

  async openVortexStaging(): Promise<void> {
    if (!this.vortexStaging) {
      void message('Vortex deployment metadata was not detected for this game folder yet.', 'Vortex staging');
      return;
    }
    try {
      await openFolder(this.vortexStaging);
    } catch (error) {
      if (!this.destroyed) this.setStatus(`Could not open Vortex staging: ${failureText(error)}`);
    }
  }

  // ---- Links ----

  /** An nxm:// link goes to the registered download handler, anything else to the shell. */
  async openLink(url: string): Promise<void> {
    if (/^nxm:\/\//i.test(url)) await invoke('open_nxm_link', { url });
    else await openUrl(url);
  }

  async sendToVortex(mod: NexusMod, file: NexusFile): Promise<void> {
    try {
      await this.openLink(nxmFileLink(mod, file));
      if (this.destroyed) return;
      this.setStatus(`Sent ${mod.name} (${file.name}) to Vortex. Finish deployment in Vortex, then refresh inventory.`, 7000);
    } catch (error) {
      if (!this.destroyed) this.setStatus(`Could not send ${mod.name} to Vortex: ${failureText(error)}`);
    }
  }

  /** The card's Vortex button: the recommended file of the mod goes to Vortex. */
  async installWithVortex(mod: NexusMod): Promise<void> {
    if (this.sendingId !== null) return;
    const generation = this.sessionGeneration;
    this.sendingId = mod.mod_id;
    this.setStatus(`Preparing ${mod.name} for Vortex...`);
    try {
      const answer = await fetchNexusModFiles(mod.mod_id);
      if (!this.isCurrent(generation)) return;
      this.keepRateLimit(answer.rate_limit);
      const file = recommendedNexusFile(answer.files);
      if (!file) {
        this.setStatus('');
        void message('Nexus did not return an installable file for this mod. Open the details page and review the files manually.', 'Vortex install');
        return;
      }
      await this.sendToVortex(mod, file);
    } catch (error) {
      if (!this.isCurrent(generation)) return;
      this.setStatus('');
      void message(failureText(error), 'Vortex install', 'error');
    } finally {
      if (generation === this.sessionGeneration) this.sendingId = null;
    }
  }

  // ---- Account actions ----

  isTracked(modId: number): boolean {
    return isModTracked(this.tracked, modId);
  }

  isEndorsed(modId: number): boolean {
    return isModEndorsed(this.endorsements, modId);
  }

  async toggleTrack(mod: NexusMod): Promise<void> {
    if (this.trackingId !== null) return;
    const name = mod.name;
    const tracked = this.isTracked(mod.mod_id);
    const agreed = await dialog
      .confirm(`${tracked ? 'Stop tracking' : 'Track'} ${name}?\n\nThis updates your Nexus tracked mod list for Sons Of The Forest.`, {
        title: 'Nexus account action',
        kind: 'warning',
        okLabel: tracked ? 'Untrack' : 'Track',
        cancelLabel: 'Cancel',
      })
      .catch(() => false);
    const generation = this.sessionGeneration;
    if (!agreed || !this.isCurrent(generation) || this.trackingId !== null) return;
    this.trackingId = mod.mod_id;
    this.setStatus(`${tracked ? 'Untracking' : 'Tracking'} ${name}...`);
    try {
      const answer = (await (tracked ? untrackNexusMod(mod.mod_id) : trackNexusMod(mod.mod_id))) as { rate_limit?: RateLimit } | null;
      if (!this.isCurrent(generation)) return;
      this.keepRateLimit(answer?.rate_limit);
      this.tracked = tracked
        ? this.tracked.filter((entry) => entry.mod_id !== mod.mod_id)
        : [...this.tracked.filter((entry) => entry.mod_id !== mod.mod_id), { mod_id: mod.mod_id, game_domain_name: 'sonsoftheforest', name }];
      this.setStatus(tracked ? `Stopped tracking ${name}.` : `Tracking ${name}.`, 4500);
    } catch (error) {
      if (!this.isCurrent(generation)) return;
      this.setStatus('');
      void message(failureText(error), 'Nexus tracking', 'error');
    } finally {
      if (generation === this.sessionGeneration) this.trackingId = null;
    }
  }

  /** Endorses a mod; `entry` is the installed entry when asked from an installed card. */
  async endorse(mod: NexusMod, entry?: InstalledMod): Promise<void> {
    if (this.endorsingId !== null) return;
    const match = entry ?? this.readings.matchOf(mod);
    if (!match) {
      void message(
        'Nexus generally only accepts endorsements for mods your account downloaded. Install or deploy the mod before endorsing it.',
        'Nexus endorsement',
      );
      return;
    }
    const name = mod.name;
    const agreed = await dialog
      .confirm(`Endorse ${name}?\n\nNexus may require that this account downloaded the mod and may enforce its normal endorsement waiting period.`, {
        title: 'Nexus account action',
        kind: 'warning',
        okLabel: 'Endorse',
        cancelLabel: 'Cancel',
      })
      .catch(() => false);
    const generation = this.sessionGeneration;
    if (!agreed || !this.isCurrent(generation) || this.endorsingId !== null) return;
    this.endorsingId = mod.mod_id;
    this.setStatus(`Endorsing ${name}...`);
    try {
      const answer = (await endorseNexusMod(mod.mod_id, match.version ?? mod.version)) as { rate_limit?: RateLimit } | null;
      if (!this.isCurrent(generation)) return;
      this.keepRateLimit(answer?.rate_limit);
      const before = this.isEndorsed(mod.mod_id);
      this.endorsements = [
        ...this.endorsements.filter((endorsement) => endorsement.mod_id !== mod.mod_id),
        { mod_id: mod.mod_id, game_domain_name: 'sonsoftheforest', status: 'endorsed', endorsed_at: new Date().toISOString() },
      ];
      if (!before) this.countEndorsement(mod);
      this.setStatus(`Endorsed ${name}.`, 4500);
    } catch (error) {
      if (!this.isCurrent(generation)) return;
      this.setStatus('');
      void message(
        `Nexus did not accept this endorsement yet. Nexus may require the mod to be downloaded through your account, may enforce a waiting period, or may reject already-endorsed mods.\n\n${failureText(error)}`,
        'Nexus endorsement',
        'warning',
      );
    } finally {
      if (generation === this.sessionGeneration) this.endorsingId = null;
    }
  }

  /** One more endorsement on the rows, the stored details and the open drawer. */
  private countEndorsement(mod: NexusMod): void {
    const id = mod.mod_id;
    const raised = (count: number | undefined) => (typeof count === 'number' && Number.isFinite(count) ? count : 0) + 1;
    const base = this.rows.find((row) => row.mod_id === id) ?? this.details[id] ?? mod;
    const count = raised(base.endorsement_count);
    this.rows = this.rows.map((row) => (row.mod_id === id ? { ...row, endorsement_count: count } : row));
    if (this.details[id]) this.details[id] = { ...this.details[id], endorsement_count: count };
    this.drawer?.patchOpenMod(id, { endorsement_count: count });
  }

  // ---- Details, previews, drawer ----

  catalogRow(modId: number): NexusMod | null {
    return this.rows.find((row) => row.mod_id === modId) ?? null;
  }

  storeDetails(mod: NexusMod): void {
    const id = mod.mod_id;
    this.details[id] = { ...this.details[id], ...mod };
    if (this.rows.some((row) => row.mod_id === id)) {
      this.rows = this.rows.map((row) => (row.mod_id === id ? { ...row, ...mod, mod_id: id } : row));
    }
  }

  addExtraImages(modId: number, images: string[]): void {
    const known = this.extraImages[modId] ?? [];
    const added = images.filter((image) => !known.includes(image));
    if (added.length) this.extraImages[modId] = [...known, ...added];
  }

  async loadPreview(mod: NexusMod): Promise<void> {
    const id = mod.mod_id;
    if (this.previewLabels[id] === 'Loading') return;
    const generation = this.sessionGeneration;
    this.previewLabels[id] = 'Loading';
    try {
      const answer = await fetchNexusModDetails(id);
      if (!this.isCurrent(generation)) return;
      const merged: NexusMod = { ...(this.details[id] ?? mod), ...answer, mod_id: id };
      this.storeDetails(merged);
      const images = detailImages(merged);
      if (images.length) {
        this.addExtraImages(id, images);
        delete this.previewLabels[id];
      } else {
        this.previewLabels[id] = 'No preview';
      }
    } catch (error) {
      if (!this.isCurrent(generation)) return;
      console.warn('Could not load a Nexus preview', error);
      this.previewLabels[id] = 'Preview failed';
    }
  }

  openDrawer(mod: NexusMod, pushCurrent = false): void {
    this.drawer?.open(mod, pushCurrent);
  }

  /** The shortcuts of the account cards and the action queue. */
  quickView(view: 'installed' | 'attention' | 'updates-disabled' | 'conflicts' | 'endorse' | 'tracked-missing' | 'updates' | 'disabled'): void {
    switch (view) {
      case 'installed':
        this.mode = 'installed';
        this.install = 'all';
        break;
      case 'attention':
        this.install = 'attention';
        break;
      case 'updates-disabled':
        this.mode = 'installed';
        this.install = this.counts.updates > 0 ? 'updates' : 'disabled';
        break;
      case 'conflicts':
        this.mode = 'installed';
        this.install = 'conflicts';
        break;
      case 'endorse':
        this.mode = 'installed';
        this.install = 'endorsements';
        this.installedSort = 'attention';
        break;
      case 'tracked-missing':
        this.mode = 'online';
        this.install = 'tracked';
        this.onlineSort = 'attention';
        if (this.feed !== 'all') void this.loadCatalog('all');
        break;
      case 'updates':
      case 'disabled':
        this.mode = 'installed';
        this.install = view;
        break;
    }
  }

  reviewConflict(group: { label: string } | null): void {
    this.mode = 'installed';
    this.install = 'conflicts';
    this.installedSort = 'attention';
    this.drawer?.close();
    this.setStatus(group ? `Showing conflict review for ${group.label}.` : 'Showing local conflict review.', 4500);
  }

  /** The drawer's view of this panel: getters over the live state. */
  drawerContext(): NexusDrawerContext {
    // eslint-disable-next-line @typescript-eslint/no-this-alias
    const panel = this;
    return {
      get sessionGeneration() {
        return panel.sessionGeneration;
      },
      isCurrent: (generation) => panel.isCurrent(generation),
      get isActive() {
        return panel.isActive;
      },
      get inventory() {
        return panel.inventory;
      },
      get vortexStagingPath() {
        return panel.vortexStaging;
      },
      get conflictGroups() {
        return panel.groups;
      },
      get trackedMods() {
        return panel.tracked;
      },
      get endorsements() {
        return panel.endorsements;
      },
      get trackingModId() {
        return panel.trackingId;
      },
      get endorsingModId() {
        return panel.endorsingId;
      },
      get sendingModId() {
        return panel.sendingId;
      },
      get scanningInventory() {
        return panel.scanning;
      },
      catalogRow: (modId) => panel.catalogRow(modId),
      setStatus: (text, clearAfterMs) => panel.setStatus(text, clearAfterMs),
      sendToVortex: (mod, file) => panel.sendToVortex(mod, file),
      toggleTrack: (mod) => panel.toggleTrack(mod),
      endorse: (mod) => panel.endorse(mod),
      reviewConflict: (group) => panel.reviewConflict(group),
      refreshInventory: () => panel.refreshInventory(),
      openEntryFolder: (entry) => panel.openEntryFolder(entry),
      storeDetails: (mod) => panel.storeDetails(mod),
      addExtraImages: (modId, images) => panel.addExtraImages(modId, images),
      keepRateLimit: (rateLimit) => panel.keepRateLimit(rateLimit),
    };
  }
}
