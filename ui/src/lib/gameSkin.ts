// The window's look: the plain Kestrine skin or the Sons of the Forest skin, whose frame mask,
// title backdrop and font the native side reads from the user's game (read_game_skin) and serves
// through the gameskin scheme. The last skin read is remembered and applied at once at the next
// start, while it is checked again; whenever the game skin cannot be read the page falls back to
// the plain skin.

import { derived, get, writable } from 'svelte/store';
import { convertFileSrc, invoke } from './shell';
import { errorText, installationProfiles, profilesReady, type InstallationProfiles } from './stores';

export type SkinId = 'game' | 'kestrine' | 'sons';
export type ResolvedSkin = 'kestrine' | 'sons';

export const skinOptions: readonly { id: SkinId; label: string; description: string }[] = [
  { id: 'game', label: 'Match the game', description: "Use the skin made for the game you're managing." },
  { id: 'kestrine', label: 'Kestrine', description: 'Plain dark panels.' },
  {
    id: 'sons',
    label: 'Sons of the Forest',
    description: "The ragged frame and title screen backdrop from the game's menus, read from your game files.",
  },
];

/** The answer of read_game_skin. */
export interface GameSkin {
  revision: string;
  font: boolean;
}

/** The last successful read, with the executable it was read for. */
export interface CachedGameSkin extends GameSkin {
  executable: string;
}

export type GameSkinStatus = 'waiting' | 'reading' | 'ready' | 'unavailable';

export const SKIN_CHOICE_KEY = 'corvane-manager-skin';
export const GAME_SKIN_KEY = 'corvane-manager-game-skin';
export const NO_PLAYER_INSTALLATION = 'Add your Sons of the Forest installation to use this skin.';
export const INSTALLATIONS_UNREADABLE = 'The Manager could not read your saved installations.';
export const FALLBACK_NOTE = 'Until the Manager can read your game files, it uses the Kestrine skin.';
export const READING_NOTE = 'Reading the Sons of the Forest skin from your game files.';

export const skinChoice = writable<SkinId>('game');
export const gameSkin = writable<{ status: GameSkinStatus; problem: string }>({ status: 'waiting', problem: '' });

// One per page: the record found at start-up (kept even when a later read stores a new one), the
// executable being read, the revision applied last and the style sheet that carries the skin.
const page = {
  cached: null as CachedGameSkin | null,
  reading: '',
  applied: '',
  sheet: null as CSSStyleSheet | null,
};

function isSkinId(value: unknown): value is SkinId {
  return skinOptions.some((option) => option.id === value);
}

function storageGet(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function storageSet(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch (error) {
    console.warn(`Could not remember ${key}:`, error);
  }
}

/** The remembered record when it parses and names an executable and a revision, else null. */
export function loadCachedGameSkin(): CachedGameSkin | null {
  const text = storageGet(GAME_SKIN_KEY);
  if (text === null) return null;
  try {
    const record: unknown = JSON.parse(text);
    if (typeof record !== 'object' || record === null) return null;
    const { executable, revision, font } = record as Record<string, unknown>;
    if (typeof executable !== 'string' || typeof revision !== 'string') return null;
    return { executable, revision, font: font === true };
  } catch {
    return null;
  }
}

/** The executable whose skin is read: the selected player installation, else the first one saved. */
export function playerExecutable(profiles: InstallationProfiles | null): string | null {
  if (!profiles) return null;
  if (profiles.selected?.target.kind === 'player') return profiles.selected.target.executable;
  return profiles.registry.targets.find((target) => target.kind === 'player')?.executable ?? null;
}

/** The value of the shell's data-skin for a choice and the game skin's status. */
export function resolveSkin(choice: SkinId, status: GameSkinStatus, cachedAtStart = page.cached !== null): ResolvedSkin {
  const wanted = choice === 'game' ? 'sons' : choice;
  if (wanted !== 'sons') return 'kestrine';
  if (status === 'ready') return 'sons';
  // The remembered skin is already applied while its check runs.
  return cachedAtStart && status !== 'unavailable' ? 'sons' : 'kestrine';
}

function skinFileUrl(name: string, revision: string): string {
  return `${convertFileSrc(name, 'gameskin')}?v=${encodeURIComponent(revision)}`;
}

/** Points the skin style sheet, and with a font the "SonsRoboto" face, at this revision's files. */
export function applyGameSkin(skin: GameSkin): void {
  if (skin.revision === page.applied) return;
  page.applied = skin.revision;
  page.sheet?.replaceSync(
    `:root { --sons-frame-mask: url("${skinFileUrl('frame-mask.png', skin.revision)}"); ` +
      `--sons-backdrop: url("${skinFileUrl('title-backdrop.png', skin.revision)}"); }`,
  );
  if (skin.font) {
    try {
      document.fonts.add(new FontFace('SonsRoboto', `url("${skinFileUrl('roboto.ttf', skin.revision)}")`, { weight: '400 900' }));
    } catch (error) {
      console.warn('Could not add the game font:', error);
    }
  }
}

/** Reads the game skin of `executable`; an answer for an executable no longer being read is dropped. */
export async function readGameSkin(executable: string): Promise<void> {
  page.reading = executable;
  gameSkin.set({ status: 'reading', problem: '' });
  let skin: GameSkin;
  try {
    skin = await invoke<GameSkin>('read_game_skin', { executable });
  } catch (error) {
    if (page.reading !== executable) return;
    page.reading = '';
    gameSkin.set({ status: 'unavailable', problem: errorText(error) });
    return;
  }
  if (page.reading !== executable) return;
  applyGameSkin(skin);
  storageSet(GAME_SKIN_KEY, JSON.stringify({ executable, revision: skin.revision, font: skin.font }));
  gameSkin.set({ status: 'ready', problem: '' });
}

/**
 * Runs once when the page's modules load, before the shell is mounted: restores the choice and the
 * remembered skin, and reads the game skin once the installation list is known. Answers the
 * function that stops watching (for tests, which start it again afresh).
 */
export function startGameSkin(): () => void {
  const stored = storageGet(SKIN_CHOICE_KEY);
  skinChoice.set(isSkinId(stored) ? stored : 'game');
  const stopStoring = skinChoice.subscribe((choice) => storageSet(SKIN_CHOICE_KEY, choice));

  gameSkin.set({ status: 'waiting', problem: '' });
  page.cached = loadCachedGameSkin();
  page.reading = '';
  page.applied = '';
  page.sheet = new CSSStyleSheet();
  document.adoptedStyleSheets = [...document.adoptedStyleSheets, page.sheet];

  if (page.cached) {
    applyGameSkin(page.cached);
    void readGameSkin(page.cached.executable);
  }

  const stopWatching = derived([installationProfiles, profilesReady], (pair) => pair).subscribe(([profiles, ready]) => {
    if (!ready || get(gameSkin).status === 'ready') return;
    const executable = playerExecutable(profiles);
    if (executable && executable !== page.reading) {
      void readGameSkin(executable);
    } else if (!executable && !page.reading) {
      gameSkin.set({ status: 'unavailable', problem: profiles ? NO_PLAYER_INSTALLATION : INSTALLATIONS_UNREADABLE });
    }
  });

  return () => {
    stopStoring();
    stopWatching();
    const sheet = page.sheet;
    document.adoptedStyleSheets = document.adoptedStyleSheets.filter((candidate) => candidate !== sheet);
  };
}
