import { describe, expect, it } from 'vitest';
import type { InstalledMod } from './installedMods';
import { authorInstructions, authorRequirementHints } from './nexusHints';

const description = (value: string) => [{ key: 'description', label: 'Description', value }];
const modLink = (id: number) => `[url=https://www.nexusmods.com/sonsoftheforest/mods/${id}]Mod ${id}[/url]`;

const entry = (fields: Partial<InstalledMod>): InstalledMod => ({
  gameRoot: '/games/sotf',
  id: 'Thing',
  name: 'Thing',
  loaderType: 'redloader-mod',
  manifestType: '',
  expectedLocation: 'Mods',
  installSource: 'manual',
  store: '',
  enabled: true,
  matchKeys: [],
  ...fields,
});

describe('author requirement hints', () => {
  it('gives one hint per linked mod and one for a required runtime', () => {
    const text = `${modLink(11)} ${modLink(12)}\n${modLink(13)} and this mod itself ${modLink(99)}.\nThis mod requires BepInEx 6.`;
    const hints = authorRequirementHints(description(text), 99, []);
    expect(hints.map((h) => h.key)).toEqual([
      '11:https://www.nexusmods.com/sonsoftheforest/mods/11',
      '12:https://www.nexusmods.com/sonsoftheforest/mods/12',
      '13:https://www.nexusmods.com/sonsoftheforest/mods/13',
      'runtime:bepinex',
    ]);
    expect(hints[0]).toMatchObject({ label: 'Mod 11', source: 'Description Nexus link', mod_id: 11, status: 'review' });
    expect(hints[3]).toMatchObject({
      status: 'review',
      detail: 'Found in Description. Author text mentions BepInEx or IL2CPP. Confirm the BepInEx runtime is installed before Vortex deployment.',
    });
  });

  it.each([
    ['a credit line', 'Credits: thanks to pardeike for Harmony, the library used throughout many Unity modding projects.', []],
    ['a mention without requirement words', 'Patches the inventory with Harmony at start.', []],
    ['a requirement', 'Requires Harmony 2 to be installed first.', ['runtime:harmony']],
    ['a conflict', 'Do not install RedLoader alongside this; remove it first.', ['runtime:redloader']],
  ])('reads %s', (_, text, keys) => {
    expect(authorRequirementHints(description(text), null, []).map((h) => h.key)).toEqual(keys);
  });

  it('marks conflicts as warnings and names the local match', () => {
    const installed = entry({ name: 'RedLoader', loaderType: 'redloader-library', expectedLocation: 'Libs', installSource: 'vortex', vortexPackage: 'RedLoader-1-2' });
    const [hint] = authorRequirementHints(description('Incompatible with RedLoader: uninstall it.'), null, [installed]);
    expect(hint).toMatchObject({ status: 'warning', match: installed });
    expect(hint.detail).toBe(
      'Found in Description. Author text mentions RedLoader in an incompatibility, removal, or conflict context; review before deployment. Local match detected as Vortex: RedLoader-1-2 in Libs.',
    );
  });

  it('detects a runtime locally from the evidence of an entry', () => {
    const loader = entry({ name: 'Kestrine Loader', installSource: 'native', expectedLocation: 'Mods' });
    const [hint] = authorRequirementHints(description('Needs a .NET runtime (dotnet 8).'), null, [entry({}), loader]);
    expect(hint).toMatchObject({ key: 'runtime:dotnet', status: 'detected', match: loader, detail: 'Found in Description. Detected locally as Kestrine in Mods.' });
  });

  it('keeps other links only when they name a requirement, and each address once', () => {
    const text =
      '[url=https://example.com/a]My video[/url] [url=https://example.com/b]BepInEx download[/url] https://example.com/b ' +
      '[url]https://other.example/dotnet[/url] [url=javascript:alert(1)]Requires this[/url]';
    const hints = authorRequirementHints(description(text), null, []).filter((h) => h.kind === 'link');
    expect(hints.map((h) => h.url)).toEqual(['https://example.com/b', 'https://other.example/dotnet']);
    expect(hints[1]).toMatchObject({ label: 'other.example', source: 'Description link', mod_id: null });
  });

  it('stops at six links and eight hints', () => {
    const links = Array.from({ length: 10 }, (_, i) => modLink(i + 1)).join(' ');
    const mentions = 'Requires BepInEx. Requires RedLoader. Requires SonsSdk. Requires Harmony. Requires dotnet.';
    const hints = authorRequirementHints(description(`${links}\n\n${mentions}`), null, []);
    expect(hints.filter((h) => h.kind === 'link')).toHaveLength(6);
    expect(hints).toHaveLength(8);
  });
});

describe('author instructions', () => {
  it('reads a heading with the text that follows it', () => {
    const [instruction] = authorInstructions(description('Installation:\n\nExtract the zip into the Mods folder of the game.'));
    expect(instruction).toMatchObject({
      kind: 'install',
      title: 'Installation',
      detail: 'Installation: Extract the zip into the Mods folder of the game.',
      source: 'Description',
      target: 'description',
    });
  });

  it('stops at five instructions and drops repeats', () => {
    const steps = [
      'Extract the zip into your Mods folder.',
      'Extract the zip into your Mods folder!',
      'Press F5 to open menu of the mod in game.',
      'Warning: do not use with other inventory mods.',
      'Requires BepInEx runtime to be installed.',
      'Edit the json file to change the hotkey.',
      'Copy the dll into the plugins folder too.',
    ].join('\n\n');
    const found = authorInstructions(description(steps));
    expect(found.map((i) => i.kind)).toEqual(['install', 'usage', 'warning', 'requirement', 'configure']);
  });

  it('reads only headings in changelogs', () => {
    const changelog = [{ key: 'mod-changelog-1.2', label: 'Mod changelog 1.2', value: 'Please install the new version into the Mods folder over the old one.' }];
    expect(authorInstructions(changelog)).toEqual([]);
    const headed = [{ key: 'mod-changelog-1.3', label: 'Mod changelog 1.3', value: 'Warning\n\nDelete the old config before updating.' }];
    expect(authorInstructions(headed)).toMatchObject([{ kind: 'warning', target: 'changelog', detail: 'Warning: Delete the old config before updating.' }]);
  });

  it('cuts a long paragraph to the sentence of its instruction', () => {
    const filler = 'This mod adds many new things to the world and changes a lot of balance. '.repeat(6);
    const [instruction] = authorInstructions([{ key: 'selected-file-notes', label: 'Selected file notes', value: `${filler}Then copy the dll into the plugins folder. ${filler}` }]);
    expect(instruction).toMatchObject({ kind: 'install', detail: 'Then copy the dll into the plugins folder.', target: 'files', title: 'Install instruction' });
  });

  it('skips details too short to say anything', () => {
    expect(authorInstructions(description('Setup:\n\nRun it.'))).toEqual([]);
  });
});
