// The records of the dedicated-server commands as the page reads them, and the rules the servers
// page derives from them: the installation identity key, the status texts, the server-name check,
// the game settings form with its difference, and the console's line window.

import { get } from 'svelte/store';
import { processing, processName, selectedInstallation, type SelectedInstallation } from './stores';

export interface ServerConfigSummary {
  serverName: string;
  saveMode: string;
  saveSlot: number;
  maxPlayers: number;
  logFilesEnabled: boolean;
}

export interface ServerLaunchState {
  installationId: string;
  root: string;
  dataDirectory: string | null;
  revision: string | null;
  configPath: string | null;
  configRevision: string | null;
  config: ServerConfigSummary | null;
  configProblem: string | null;
  processState: string;
  processId: number | null;
  lastExit: { success: boolean; code: number | null } | null;
  processProblem: string | null;
  restartPending: boolean;
  restartProblem: string | null;
  canSave: boolean;
  saveProblem: string | null;
  canLaunch: boolean;
  launchProblem: string | null;
  /** While stopping after a Ctrl+C: how many whole seconds ago it was sent. */
  stoppingSeconds?: number | null;
  /** The last lines of the server's console output when its last exit was unsuccessful. */
  lastOutput?: string[] | null;
}

export interface ConfigWriteResult {
  changed: boolean;
  configRevision: string;
  backupPath: string | null;
  maxPlayers?: number;
}

/** One installation in one state, as a text: equal keys, same installation in the same state. */
export function installationKey(installation: SelectedInstallation | null | undefined): string {
  if (!installation) return '';
  const { target } = installation;
  return JSON.stringify([target.id, target.kind, target.executable, installation.root, installation.available]);
}

/** Available, with a folder, a dedicated server, and still the one selected. */
export function isBound(installation: SelectedInstallation | null, selected: SelectedInstallation | null): boolean {
  return (
    !!installation &&
    installation.available &&
    !!installation.root &&
    installation.target.kind === 'server' &&
    installationKey(selected) === installationKey(installation)
  );
}

export function serverArgs(installation: SelectedInstallation): { executable: string; installationId: string } {
  return { executable: installation.target.executable, installationId: installation.target.id };
}

export function processLabel(state: ServerLaunchState | null): string {
  if (!state) return 'Not checked';
  switch (state.processState) {
    case 'running':
      return 'Running';
    case 'stopping':
      return 'Stopping';
    case 'stopped':
      return 'Stopped';
    case 'other':
      return 'Another process observed';
    default:
      return 'Unknown';
  }
}

/** After this long without an exit, a graceful stop is pointed to Force stop. */
export const STOP_HINT_SECONDS = 60;

function waitedText(seconds: number): string {
  const minutes = Math.floor(seconds / 60);
  const rest = seconds % 60;
  if (minutes === 0) return `${rest} s`;
  return rest === 0 ? `${minutes} min` : `${minutes} min ${rest} s`;
}

/** How long a graceful stop has waited, and once it has waited long, the way out. */
export function stopWaitText(state: ServerLaunchState | null): string | null {
  const seconds = state?.processState === 'stopping' ? state.stoppingSeconds : null;
  if (seconds === null || seconds === undefined) return null;
  if (seconds < STOP_HINT_SECONDS) return `The stop has waited ${waitedText(seconds)}.`;
  return `The server has not exited ${waitedText(seconds)} after Ctrl+C. A large world can take a while to save; if the server does not respond, use Force stop (progress since its last save is lost).`;
}

export function isActive(state: ServerLaunchState | null): boolean {
  return state?.processState === 'running' || state?.processState === 'stopping';
}

/** The distinct status notes of a state, in a fixed order. */
export function stateProblems(state: ServerLaunchState | null): string[] {
  if (!state) return [];
  const texts = [state.configProblem, state.processProblem, state.saveProblem, state.launchProblem];
  return [...new Set(texts.filter((text): text is string => !!text))];
}

// C0 and C1 control characters, DEL included.
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;

export function nameProblem(input: string): string | null {
  const trimmed = input.trim();
  if (trimmed === '') return 'Enter a server name.';
  // The server counts characters, not UTF-16 units.
  if ([...trimmed].length > 256) return 'Use no more than 256 characters.';
  if (CONTROL.test(input)) return 'Use a name without control characters.';
  return null;
}

/** The Windows exit status of a console program ended by Ctrl+C (0xC000013A). */
export const CTRL_C_EXIT = -1073741510;

export function exitWording(exit: { success: boolean; code: number | null }): string {
  if (exit.success) return 'successful';
  if (exit.code === CTRL_C_EXIT) return 'ended by Ctrl+C';
  return 'unsuccessful';
}

// ---- Game settings ----

export interface GameSettingEntry {
  key: string;
  value: unknown;
  /** The values the setting takes; null or empty for an on/off setting. */
  choices: string[] | null;
}

export interface ServerGameSettings {
  configRevision: string;
  gameMode: unknown;
  saveInterval: unknown;
  idleDayCycleSpeed: unknown;
  idleTargetFramerate: unknown;
  activeTargetFramerate: unknown;
  lanOnly: unknown;
  skipNetworkAccessibilityTest: unknown;
  gameSettings: GameSettingEntry[];
  customSettings: GameSettingEntry[];
  ignoredKeys: string[];
}

/** A value read from the file that the form cannot show; it stays untouched. */
export const KEEP = 'keep';

export const GAME_MODES: [string, string][] = [
  ['Normal', 'Normal'],
  ['Hard', 'Hard'],
  ['HardSurvival', 'Hard survival'],
  ['Peaceful', 'Peaceful'],
  ['Creative', 'Creative'],
  ['Custom', 'Custom'],
];

export const CUSTOM_GROUPS = ['Enemies', 'World', 'Survival', 'Building', 'Players'] as const;

export const SETTING_LABELS: Record<string, { label: string; group: string | null }> = {
  'Gameplay.TreeRegrowth': { label: 'Tree regrowth', group: null },
  'Structure.Damage': { label: 'Structure damage', group: null },
  'GameSetting.Vail.EnemySpawn': { label: 'Enemy spawns', group: 'Enemies' },
  'GameSetting.Vail.EnemyHealth': { label: 'Enemy health', group: 'Enemies' },
  'GameSetting.Vail.EnemyDamage': { label: 'Enemy damage', group: 'Enemies' },
  'GameSetting.Vail.EnemyArmour': { label: 'Enemy armour', group: 'Enemies' },
  'GameSetting.Vail.EnemyAggression': { label: 'Enemy aggression', group: 'Enemies' },
  'GameSetting.Vail.EnemySearchParties': { label: 'Search parties', group: 'Enemies' },
  'GameSetting.Vail.AnimalSpawnRate': { label: 'Animal amounts', group: 'World' },
  'GameSetting.Environment.StartingSeason': { label: 'Starting season', group: 'World' },
  'GameSetting.Environment.SeasonLength': { label: 'Season length', group: 'World' },
  'GameSetting.Environment.DayLength': { label: 'Day length', group: 'World' },
  'GameSetting.Environment.PrecipitationFrequency': { label: 'Rain and snow', group: 'World' },
  'GameSetting.Environment.InstantSleepSeasonSwitch': { label: 'Instant season switch on sleep', group: 'World' },
  'GameSetting.Survival.ConsumableEffects': { label: 'Consumable effects', group: 'Survival' },
  'GameSetting.Survival.PlayerStatsDamage': { label: 'Survival damage', group: 'Survival' },
  'GameSetting.Survival.ColdPenalties': { label: 'Cold penalties', group: 'Survival' },
  'GameSetting.Survival.StatRegenerationPenalty': { label: 'Stat regeneration penalty', group: 'Survival' },
  'GameSetting.Survival.ReducedFoodInContainers': { label: 'Reduced food in containers', group: 'Survival' },
  'GameSetting.Survival.ReducedAmmoInContainers': { label: 'Reduced ammo in containers', group: 'Survival' },
  'GameSetting.Survival.SingleUseContainers': { label: "Containers don't refill", group: 'Survival' },
  'GameSetting.Survival.BuildingResistance': { label: 'Building resistance', group: 'Building' },
  'GameSetting.Construction.NoCuttingsSpawn': { label: 'No log off-cuts', group: 'Building' },
  'GameSetting.FreeForm.ForcePlaceFullLoad': { label: 'Place a full load at once', group: 'Building' },
  'GameSetting.Survival.OneHitToCutTrees': { label: 'One hit to cut trees', group: 'Building' },
  'GameSetting.Survival.CreativeMode': { label: 'Creative mode', group: 'Players' },
  'GameSetting.Survival.PlayersImmortalMode': { label: 'Immortal players', group: 'Players' },
  'GameSetting.Multiplayer.Cheats': { label: 'Client console (cheats)', group: 'Players' },
  'GameSetting.Multiplayer.PvpDamage': { label: 'PvP damage', group: 'Players' },
};

export function settingLabel(key: string): string {
  return SETTING_LABELS[key]?.label ?? key;
}

/** An on/off setting: the native side lists no choices for it. */
export function isOnOff(entry: GameSettingEntry): boolean {
  return !entry.choices || entry.choices.length === 0;
}

export interface GameSettingsForm {
  gameMode: string;
  saveMinutes: number | null;
  idleSpeed: number | null;
  idleRate: number | null;
  activeRate: number | null;
  lanOnly: string;
  skipTest: string;
  game: Record<string, string>;
  custom: Record<string, string>;
}

function numberOr(value: unknown, fallback: number): number {
  if (value === null || value === undefined) return fallback;
  return typeof value === 'number' && Number.isFinite(value) ? value : Number.NaN;
}

function booleanChoice(value: unknown): string {
  if (value === null || value === undefined) return 'false';
  return typeof value === 'boolean' ? String(value) : KEEP;
}

/** The form value of one listed setting: "" for the game default, else a listed value or KEEP. */
export function choiceValue(entry: GameSettingEntry): string {
  const { value } = entry;
  if (value === null || value === undefined) return '';
  if (!isOnOff(entry)) {
    if (typeof value !== 'string') return KEEP;
    return entry.choices!.find((choice) => choice.toLowerCase() === value.toLowerCase()) ?? KEEP;
  }
  return typeof value === 'boolean' ? String(value) : KEEP;
}

function gameModeValue(value: unknown): string {
  if (value === null || value === undefined) return 'Normal';
  if (typeof value !== 'string') return KEEP;
  return GAME_MODES.find(([id]) => id.toLowerCase() === value.toLowerCase())?.[0] ?? KEEP;
}

export function buildForm(settings: ServerGameSettings): GameSettingsForm {
  const saveSeconds = numberOr(settings.saveInterval, 600);
  return {
    gameMode: gameModeValue(settings.gameMode),
    saveMinutes: saveSeconds / 60,
    idleSpeed: numberOr(settings.idleDayCycleSpeed, 0),
    idleRate: numberOr(settings.idleTargetFramerate, 5),
    activeRate: numberOr(settings.activeTargetFramerate, 60),
    lanOnly: booleanChoice(settings.lanOnly),
    skipTest: booleanChoice(settings.skipNetworkAccessibilityTest),
    game: Object.fromEntries(settings.gameSettings.map((entry) => [entry.key, choiceValue(entry)])),
    custom: Object.fromEntries(settings.customSettings.map((entry) => [entry.key, choiceValue(entry)])),
  };
}

export function displayChoice(value: string): string {
  if (value === '') return 'Game default';
  if (value === 'true') return 'On';
  if (value === 'false') return 'Off';
  if (value === KEEP) return 'Current value';
  return GAME_MODES.find(([id]) => id === value)?.[1] ?? value;
}

export type SettingValue = boolean | string | null;

export interface GameSettingsChange {
  gameMode?: string;
  saveInterval?: number;
  idleDayCycleSpeed?: number;
  idleTargetFramerate?: number;
  activeTargetFramerate?: number;
  lanOnly?: boolean;
  skipNetworkAccessibilityTest?: boolean;
  gameSettings?: Record<string, SettingValue>;
  customSettings?: Record<string, SettingValue>;
}

export interface GameSettingsDiff {
  change: GameSettingsChange;
  rows: { label: string; from: string; to: string }[];
  problems: string[];
}

const NUMBERS = [
  { field: 'saveMinutes', label: 'Autosave interval (minutes)', min: 1, max: 1440, member: 'saveInterval', scale: 60 },
  { field: 'idleSpeed', label: 'Idle day cycle speed', min: 0, max: 1, member: 'idleDayCycleSpeed', scale: 0 },
  { field: 'idleRate', label: 'Idle frame rate', min: 1, max: 240, member: 'idleTargetFramerate', scale: 0 },
  { field: 'activeRate', label: 'Active frame rate', min: 10, max: 240, member: 'activeTargetFramerate', scale: 0 },
] as const;

function settingValue(choice: string): SettingValue {
  if (choice === '') return null;
  if (choice === 'true') return true;
  if (choice === 'false') return false;
  return choice;
}

/** What the edits change against the baseline, with the review rows and any range problems. */
export function diffForms(baseline: GameSettingsForm, edits: GameSettingsForm, settings: ServerGameSettings): GameSettingsDiff {
  const change: GameSettingsChange = {};
  const rows: GameSettingsDiff['rows'] = [];
  const problems: string[] = [];

  if (edits.gameMode !== baseline.gameMode && edits.gameMode !== KEEP) {
    change.gameMode = edits.gameMode;
    rows.push({ label: 'Game mode', from: displayChoice(baseline.gameMode), to: displayChoice(edits.gameMode) });
  }
  for (const number of NUMBERS) {
    const value = edits[number.field];
    const before = baseline[number.field];
    // An emptied field (or what a number field answers for it) is no change.
    if (value === null || value === undefined) continue;
    if (Number.isNaN(value) || value === before) continue;
    if (value < number.min || value > number.max) {
      problems.push(`${number.label} must be from ${number.min} to ${number.max}.`);
      continue;
    }
    change[number.member] = number.scale ? Math.round(value * number.scale) : value;
    const from = before === null || Number.isNaN(before) ? 'Current value' : String(before);
    rows.push({ label: number.label, from, to: String(value) });
  }
  for (const [field, member, label] of [
    ['lanOnly', 'lanOnly', 'LAN only'],
    ['skipTest', 'skipNetworkAccessibilityTest', 'Skip network check'],
  ] as const) {
    if (edits[field] === baseline[field] || edits[field] === KEEP) continue;
    change[member] = edits[field] === 'true';
    rows.push({ label, from: displayChoice(baseline[field]), to: displayChoice(edits[field]) });
  }
  for (const [map, member, entries] of [
    ['game', 'gameSettings', settings.gameSettings],
    ['custom', 'customSettings', settings.customSettings],
  ] as const) {
    for (const entry of entries) {
      const before = baseline[map][entry.key];
      const after = edits[map][entry.key];
      if (after === undefined || after === before || after === KEEP) continue;
      (change[member] ??= {})[entry.key] = settingValue(after);
      rows.push({ label: settingLabel(entry.key), from: displayChoice(before), to: displayChoice(after) });
    }
  }
  return { change, rows, problems };
}

export function sameForm(a: GameSettingsForm, b: GameSettingsForm): boolean {
  const same = (x: number | null, y: number | null) => x === y || (Number.isNaN(x) && Number.isNaN(y));
  return (
    a.gameMode === b.gameMode &&
    same(a.saveMinutes, b.saveMinutes) &&
    same(a.idleSpeed, b.idleSpeed) &&
    same(a.idleRate, b.idleRate) &&
    same(a.activeRate, b.activeRate) &&
    a.lanOnly === b.lanOnly &&
    a.skipTest === b.skipTest &&
    JSON.stringify(a.game) === JSON.stringify(b.game) &&
    JSON.stringify(a.custom) === JSON.stringify(b.custom)
  );
}

/** Why the form cannot be edited now, or null. */
export function gameSettingsBlock(state: ServerLaunchState | null, settings: ServerGameSettings | null): string | null {
  if (!state || !settings) return null;
  if (state.processState !== 'stopped') return 'Stop the server and close the game before changing game settings.';
  if (!state.canSave) return state.saveProblem ?? 'Settings cannot be changed right now.';
  if (state.revision === null || state.configRevision !== settings.configRevision) {
    return 'The configuration changed while it was read. Read settings again.';
  }
  return null;
}

// ---- Console ----

export interface ServerConsoleRead {
  file: string | null;
  offset: number;
  reset: boolean;
  lines: string[];
  problem: string | null;
}

export const CONSOLE_LINE_LIMIT = 2000;

/** The lines shown after an answer: emptied on a reset, the newest `CONSOLE_LINE_LIMIT` kept. */
export function nextConsoleLines(shown: string[], answer: ServerConsoleRead): string[] {
  const base = answer.reset ? [] : shown;
  if (answer.lines.length === 0) return base;
  const joined = base.concat(answer.lines);
  return joined.length > CONSOLE_LINE_LIMIT ? joined.slice(joined.length - CONSOLE_LINE_LIMIT) : joined;
}

// ---- The operation discipline the server panels share ----

/**
 * Calls `onOtherOperation` when another component takes `processing` (not while `isOwn()`), and
 * `onSelectionChange` when the selected installation becomes another one; answers the function
 * that stops both.
 */
export function followInvalidations(handlers: {
  isOwn: () => boolean;
  onOtherOperation: () => void;
  onSelectionChange: () => void;
}): () => void {
  const stopProcessing = processing.subscribe((value) => {
    if (value && !handlers.isOwn()) handlers.onOtherOperation();
  });
  let selectedKey = installationKey(get(selectedInstallation));
  const stopSelected = selectedInstallation.subscribe((value) => {
    const next = installationKey(value);
    if (next === selectedKey) return;
    selectedKey = next;
    handlers.onSelectionChange();
  });
  return () => {
    stopProcessing();
    stopSelected();
  };
}

/** Shows the operation overlay with `headline`; the caller marks the operation as its own first. */
export function holdOverlay(headline: string): void {
  processName.set(headline);
  processing.set(true);
}

export function releaseOverlay(): void {
  processName.set('');
  processing.set(false);
}

/**
 * An answer may be used: the panel's installation and the selected one still have the key taken at
 * the start, and no other component holds `processing`. The caller checks its own generation.
 */
export function answerStillCurrent(installation: SelectedInstallation | null, takenKey: string, ownOperation: boolean): boolean {
  return (
    installationKey(installation) === takenKey &&
    installationKey(get(selectedInstallation)) === takenKey &&
    (ownOperation || !get(processing))
  );
}
