import { describe, expect, it } from 'vitest';
import {
  buildForm,
  CONSOLE_LINE_LIMIT,
  diffForms,
  exitWording,
  gameSettingsBlock,
  KEEP,
  nameProblem,
  nextConsoleLines,
  type GameSettingsForm,
  type ServerGameSettings,
  type ServerLaunchState,
} from './servers';
import { gameSettings } from '../test/serverAnswers';

describe('server name check', () => {
  it.each([
    ['256 emoji count as 256 characters', '😀'.repeat(256), null],
    ['257 characters are too many', 'a'.repeat(257), 'Use no more than 256 characters.'],
    ['spaces only', '  ', 'Enter a server name.'],
    ['a tab inside', 'North\tcamp', 'Use a name without control characters.'],
    ['a C1 control character', 'North\u0085camp', 'Use a name without control characters.'],
    ['surrounding spaces are trimmed', '  North camp  ', null],
  ])('%s', (_, input, problem) => {
    expect(nameProblem(input)).toBe(problem);
  });

  it.each([
    [{ success: true, code: 0 }, 'successful'],
    [{ success: false, code: -1073741510 }, 'ended by Ctrl+C'],
    [{ success: false, code: null }, 'unsuccessful'],
  ])('words the last exit %j as %s', (exit, wording) => {
    expect(exitWording(exit)).toBe(wording);
  });
});

describe('game settings form', () => {
  it('reads missing values as the game defaults and unusable ones as kept', () => {
    const form = buildForm(gameSettings({ gameMode: 'hardsurvival', lanOnly: 'yes', idleTargetFramerate: 'fast' }));
    expect(form.saveMinutes).toBe(10);
    expect(form.gameMode).toBe('HardSurvival');
    expect(form.lanOnly).toBe(KEEP);
    expect(form.skipTest).toBe('false');
    expect(form.idleRate).toBeNaN();
    // On/off rows follow the answer's choices: an empty list and null both mean on/off.
    expect(form.game).toEqual({ 'Gameplay.TreeRegrowth': 'true', 'Structure.Damage': '' });
    expect(form.custom).toEqual({
      'GameSetting.Vail.EnemyDamage': 'High',
      'GameSetting.Vail.EnemyHealth': 'Normal',
      'GameSetting.Vail.EnemySpawn': KEEP,
    });
    expect(buildForm(gameSettings({ gameMode: 'Story' })).gameMode).toBe(KEEP);
  });

  type Edit = (form: GameSettingsForm) => void;
  const cases: [string, Partial<ServerGameSettings>, Edit, object, { label: string; from: string; to: string }[], string[]][] = [
    ['an autosave of 1 minute', {}, (f) => (f.saveMinutes = 1), { saveInterval: 60 }, [{ label: 'Autosave interval (minutes)', from: '10', to: '1' }], []],
    ['an autosave of 24 hours', {}, (f) => (f.saveMinutes = 1440), { saveInterval: 86400 }, [{ label: 'Autosave interval (minutes)', from: '10', to: '1440' }], []],
    ['an autosave of 2.5 minutes', {}, (f) => (f.saveMinutes = 2.5), { saveInterval: 150 }, [{ label: 'Autosave interval (minutes)', from: '10', to: '2.5' }], []],
    ['an autosave of 0', {}, (f) => (f.saveMinutes = 0), {}, [], ['Autosave interval (minutes) must be from 1 to 1440.']],
    ['an emptied number field', {}, (f) => (f.activeRate = null), {}, [], []],
    ['a kept number replaced', { idleTargetFramerate: 'fast' }, (f) => (f.idleRate = 30), { idleTargetFramerate: 30 }, [{ label: 'Idle frame rate', from: 'Current value', to: '30' }], []],
    ['an idle speed above 1', {}, (f) => (f.idleSpeed = 1.5), {}, [], ['Idle day cycle speed must be from 0 to 1.']],
    ['another field of a lower-case mode', { gameMode: 'hardsurvival' }, (f) => (f.lanOnly = 'true'), { lanOnly: true }, [{ label: 'LAN only', from: 'Off', to: 'On' }], []],
    ['an unknown mode replaced', { gameMode: 'Story' }, (f) => (f.gameMode = 'Normal'), { gameMode: 'Normal' }, [{ label: 'Game mode', from: 'Current value', to: 'Normal' }], []],
    ['a capitalised choice reset to the default', {}, (f) => (f.custom['GameSetting.Vail.EnemyDamage'] = ''), { customSettings: { 'GameSetting.Vail.EnemyDamage': null } }, [{ label: 'Enemy damage', from: 'High', to: 'Game default' }], []],
    ['only the enemy damage', {}, (f) => (f.custom['GameSetting.Vail.EnemyDamage'] = 'Low'), { customSettings: { 'GameSetting.Vail.EnemyDamage': 'Low' } }, [{ label: 'Enemy damage', from: 'High', to: 'Low' }], []],
    ['an on/off game setting turned off', {}, (f) => (f.game['Gameplay.TreeRegrowth'] = 'false'), { gameSettings: { 'Gameplay.TreeRegrowth': false } }, [{ label: 'Tree regrowth', from: 'On', to: 'Off' }], []],
    ['a kept on/off value turned on', {}, (f) => (f.custom['GameSetting.Vail.EnemySpawn'] = 'true'), { customSettings: { 'GameSetting.Vail.EnemySpawn': true } }, [{ label: 'Enemy spawns', from: 'Current value', to: 'On' }], []],
  ];

  it.each(cases)('sends %s', (_, overrides, edit, change, rows, problems) => {
    const settings = gameSettings(overrides);
    const edits = buildForm(settings);
    edit(edits);
    expect(diffForms(buildForm(settings), edits, settings)).toEqual({ change, rows, problems });
  });

  const state = (overrides: Partial<ServerLaunchState>): ServerLaunchState =>
    ({ processState: 'stopped', canSave: true, saveProblem: null, revision: 'r1', configRevision: 'c1', ...overrides }) as ServerLaunchState;

  it.each([
    [{ processState: 'running' }, 'Stop the server and close the game before changing game settings.'],
    [{ canSave: false, saveProblem: 'Dedicated server changes require a known process status.' }, 'Dedicated server changes require a known process status.'],
    [{ canSave: false }, 'Settings cannot be changed right now.'],
    [{ configRevision: 'c2' }, 'The configuration changed while it was read. Read settings again.'],
    [{ revision: null }, 'The configuration changed while it was read. Read settings again.'],
    [{}, null],
  ])('blocks edits for %j', (overrides, block) => {
    expect(gameSettingsBlock(state(overrides), gameSettings())).toBe(block);
  });
});

describe('console lines', () => {
  const read = (lines: string[], reset = false) => ({ file: 'sotf_log.txt', offset: 1, reset, lines, problem: null });

  it('keeps the newest lines up to the limit, and starts over on a reset', () => {
    const full = Array.from({ length: CONSOLE_LINE_LIMIT }, (_, i) => `line ${i}`);
    const next = nextConsoleLines(full, read(['newest']));
    expect(next).toHaveLength(CONSOLE_LINE_LIMIT);
    expect(next[0]).toBe('line 1');
    expect(next.at(-1)).toBe('newest');
    expect(nextConsoleLines(full, read(['fresh'], true))).toEqual(['fresh']);
    expect(nextConsoleLines(full, read([], true))).toEqual([]);
  });
});
