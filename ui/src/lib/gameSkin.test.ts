import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import SettingsPage from '../pages/SettingsPage.svelte';
import {
  FALLBACK_NOTE,
  GAME_SKIN_KEY,
  gameSkin,
  INSTALLATIONS_UNREADABLE,
  NO_PLAYER_INSTALLATION,
  playerExecutable,
  READING_NOTE,
  resolveSkin,
  SKIN_CHOICE_KEY,
  skinChoice,
  startGameSkin,
} from './gameSkin';
import { installationProfiles, profilesReady, type InstallationProfiles } from './stores';
import { deferred, fake } from '../test/fakeShell';
import { OTHER_PLAYER_EXE, PLAYER_EXE, SERVER_EXE, target } from '../test/fakeInstallations';

vi.mock('./shell', () => import('../test/fakeShell'));

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

// The web platform's font faces, which jsdom lacks: each added face is recorded.
const faces: { family: string; source: string; weight?: string }[] = [];
class FakeFontFace {
  constructor(
    public family: string,
    public source: string,
    descriptors: { weight?: string } = {},
  ) {
    faces.push({ family, source, weight: descriptors.weight });
  }
}
vi.stubGlobal('FontFace', FakeFontFace);
Object.defineProperty(document, 'fonts', { value: { add: () => undefined }, configurable: true });
// jsdom has constructed style sheets but no adopted ones.
Object.defineProperty(document, 'adoptedStyleSheets', { value: [], writable: true, configurable: true });

function sheetText(): string {
  const sheet = document.adoptedStyleSheets.at(-1)!;
  return [...sheet.cssRules].map((rule) => rule.cssText).join('\n');
}

function profiles(executables: string[], selected: string | null): InstallationProfiles {
  const targets = executables.map((executable) => target(executable));
  const chosen = targets.find((t) => t.executable === selected) ?? null;
  return {
    registry: { schemaVersion: 1, selectedId: chosen?.id ?? null, targets },
    revision: 'r1',
    selected: chosen ? { target: chosen, available: true, problem: null, root: null } : null,
  };
}

function readsOf(): string[] {
  return fake.calls.filter((call) => call.command === 'read_game_skin').map((call) => call.args.executable as string);
}

describe('the game skin', () => {
  let stop: () => void = () => {};

  beforeEach(() => {
    fake.reset();
    localStorage.clear();
    faces.length = 0;
    installationProfiles.set(null);
    profilesReady.set(false);
  });
  afterEach(() => {
    cleanup();
    stop();
  });

  it('shows the plain skin while the first read runs and the game skin once it answers', async () => {
    const answer = deferred<{ revision: string; font: boolean }>();
    fake.on('read_game_skin', () => answer.promise);
    stop = startGameSkin();
    expect(get(skinChoice)).toBe('game');
    expect(localStorage.getItem(SKIN_CHOICE_KEY)).toBe('game');
    expect(fake.commands()).toEqual([]); // nothing is read before the installation list is known

    installationProfiles.set(profiles([PLAYER_EXE], PLAYER_EXE));
    profilesReady.set(true);
    expect(readsOf()).toEqual([PLAYER_EXE]);
    expect(get(gameSkin).status).toBe('reading');
    expect(resolveSkin(get(skinChoice), get(gameSkin).status)).toBe('kestrine');

    answer.resolve({ revision: '0123456789abcdef', font: true });
    await settle();
    expect(get(gameSkin)).toEqual({ status: 'ready', problem: '' });
    expect(resolveSkin(get(skinChoice), get(gameSkin).status)).toBe('sons');
    expect(sheetText()).toContain('--sons-frame-mask: url("gameskin://localhost/frame-mask.png?v=0123456789abcdef")');
    expect(sheetText()).toContain('--sons-backdrop: url("gameskin://localhost/title-backdrop.png?v=0123456789abcdef")');
    expect(faces).toEqual([
      { family: 'SonsRoboto', source: 'url("gameskin://localhost/roboto.ttf?v=0123456789abcdef")', weight: '400 900' },
    ]);
    expect(JSON.parse(localStorage.getItem(GAME_SKIN_KEY)!)).toEqual({
      executable: PLAYER_EXE,
      revision: '0123456789abcdef',
      font: true,
    });

    // Ready is final: a later change of the installations reads nothing.
    installationProfiles.set(profiles([OTHER_PLAYER_EXE], OTHER_PLAYER_EXE));
    expect(readsOf()).toEqual([PLAYER_EXE]);
  });

  it('applies a remembered skin at once and falls back when the new read fails', async () => {
    localStorage.setItem(GAME_SKIN_KEY, JSON.stringify({ executable: PLAYER_EXE, revision: 'cafe', font: false }));
    fake.on('read_game_skin', () => Promise.reject('Could not open resources.assets: No such file or directory (os error 2)'));
    stop = startGameSkin();
    // The first native command of the page, before the shell exists.
    expect(fake.commands()).toEqual(['read_game_skin']);
    expect(sheetText()).toContain('frame-mask.png?v=cafe');
    expect(resolveSkin('game', get(gameSkin).status)).toBe('sons');

    await settle();
    expect(get(gameSkin)).toEqual({
      status: 'unavailable',
      problem: 'Could not open resources.assets: No such file or directory (os error 2)',
    });
    expect(resolveSkin('game', 'unavailable')).toBe('kestrine');
    expect(resolveSkin('sons', 'unavailable')).toBe('kestrine');
    expect(JSON.parse(localStorage.getItem(GAME_SKIN_KEY)!).revision).toBe('cafe'); // kept for the next start
    expect(faces).toEqual([]);

    // A failed read forgets its executable: the same one is read again on a later list change.
    fake.on('read_game_skin', () => ({ revision: 'beef', font: false }));
    installationProfiles.set(profiles([PLAYER_EXE], PLAYER_EXE));
    profilesReady.set(true);
    await settle();
    expect(readsOf()).toEqual([PLAYER_EXE, PLAYER_EXE]);
    expect(get(gameSkin).status).toBe('ready');
  });

  it('applies one revision once and adds its font once', async () => {
    localStorage.setItem(GAME_SKIN_KEY, JSON.stringify({ executable: PLAYER_EXE, revision: 'same', font: true }));
    fake.on('read_game_skin', () => ({ revision: 'same', font: true }));
    stop = startGameSkin();
    const before = sheetText();
    await settle();
    expect(get(gameSkin).status).toBe('ready');
    expect(sheetText()).toBe(before);
    expect(faces).toHaveLength(1);
  });

  it('reads the installation the list names and drops the answer for the remembered one', async () => {
    localStorage.setItem(GAME_SKIN_KEY, JSON.stringify({ executable: PLAYER_EXE, revision: 'old', font: false }));
    const first = deferred<{ revision: string; font: boolean }>();
    const second = deferred<{ revision: string; font: boolean }>();
    fake.on('read_game_skin', (args) => (args.executable === PLAYER_EXE ? first.promise : second.promise));
    stop = startGameSkin();
    installationProfiles.set(profiles([OTHER_PLAYER_EXE], OTHER_PLAYER_EXE));
    profilesReady.set(true);
    expect(readsOf()).toEqual([PLAYER_EXE, OTHER_PLAYER_EXE]);

    second.resolve({ revision: 'new', font: false });
    await settle();
    first.resolve({ revision: 'stale', font: true });
    await settle();
    expect(sheetText()).toContain('?v=new');
    expect(JSON.parse(localStorage.getItem(GAME_SKIN_KEY)!)).toEqual({ executable: OTHER_PLAYER_EXE, revision: 'new', font: false });
    expect(faces).toEqual([]);
  });

  it('says why there is no skin to read', () => {
    const cases: [InstallationProfiles | null, string][] = [
      [profiles([SERVER_EXE], SERVER_EXE), NO_PLAYER_INSTALLATION],
      [profiles([], null), NO_PLAYER_INSTALLATION],
      [null, INSTALLATIONS_UNREADABLE],
    ];
    for (const [answer, problem] of cases) {
      stop();
      stop = startGameSkin();
      installationProfiles.set(answer);
      profilesReady.set(true);
      expect(get(gameSkin)).toEqual({ status: 'unavailable', problem });
      profilesReady.set(false);
    }
    expect(readsOf()).toEqual([]);
  });

  it('prefers the selected player installation, else the first player installation', () => {
    expect(playerExecutable(profiles([PLAYER_EXE, OTHER_PLAYER_EXE], OTHER_PLAYER_EXE))).toBe(OTHER_PLAYER_EXE);
    expect(playerExecutable(profiles([SERVER_EXE, OTHER_PLAYER_EXE, PLAYER_EXE], SERVER_EXE))).toBe(OTHER_PLAYER_EXE);
    const unavailable = profiles([PLAYER_EXE], PLAYER_EXE);
    unavailable.selected!.available = false;
    expect(playerExecutable(unavailable)).toBe(PLAYER_EXE);
    expect(playerExecutable(null)).toBeNull();
  });

  it('ignores remembered values it does not know', () => {
    const cases = ['not json', '[]', '{"executable":1,"revision":"a"}', '{"executable":"/x"}', 'null'];
    for (const value of cases) {
      stop();
      localStorage.setItem(GAME_SKIN_KEY, value);
      localStorage.setItem(SKIN_CHOICE_KEY, 'fancy');
      fake.reset();
      stop = startGameSkin();
      expect(fake.commands()).toEqual([]);
      expect(get(skinChoice)).toBe('game');
      expect(localStorage.getItem(SKIN_CHOICE_KEY)).toBe('game');
      expect(resolveSkin('game', 'waiting')).toBe('kestrine');
    }
  });

  it('lets the user choose a skin on the Settings tab, with a note while the game skin is missing', async () => {
    localStorage.setItem(SKIN_CHOICE_KEY, 'sons');
    fake.on('read_game_skin', () => new Promise(() => {}));
    stop = startGameSkin();
    render(SettingsPage);
    const radios = screen.getAllByRole('radio') as HTMLInputElement[];
    expect(radios.map((radio) => radio.value)).toEqual(['game', 'kestrine', 'sons']);
    expect(screen.getByLabelText(/Sons of the Forest/).closest('label')!.classList.contains('selected')).toBe(true);
    expect(screen.getByText("Use the skin made for the game you're managing.")).toBeTruthy();

    installationProfiles.set(profiles([PLAYER_EXE], PLAYER_EXE));
    profilesReady.set(true);
    await settle();
    expect(screen.getByText(READING_NOTE)).toBeTruthy();

    gameSkin.set({ status: 'unavailable', problem: '' });
    await settle();
    // An empty problem still leaves its space before the fallback sentence.
    expect(document.querySelector('.note')!.textContent).toBe(` ${FALLBACK_NOTE}`);

    // Choosing the plain skin hides the note and is remembered, and reading goes on regardless.
    await fireEvent.click(screen.getByLabelText(/^Kestrine/));
    expect(get(skinChoice)).toBe('kestrine');
    expect(localStorage.getItem(SKIN_CHOICE_KEY)).toBe('kestrine');
    expect(document.querySelector('.note')).toBeNull();
    expect(resolveSkin('kestrine', 'ready')).toBe('kestrine');
  });
});
