// The mod-site renderer and the author-hint readings run on the page's only thread: one hostile
// 1 MiB description through each. Run with `npm run bench` in ui/ (scripts/bench runs it too).
import { bench, describe } from 'vitest';
import { nexusPlainText, nexusTextImages, renderNexusText } from '../src/lib/nexusText';
import { authorInstructions, authorRequirementHints } from '../src/lib/nexusHints';

const MIB = 1024 * 1024;

const pieces = [
  '<script>alert(1)</script><img src=x onerror=alert(1)><a href="javascript:alert(1)" onclick="x()">click</a>\n',
  '[url=javascript:alert(1)]x[/url] [url=https://www.nexusmods.com/sonsoftheforest/mods/7]Requires Mod 7[/url]\n',
  '[b][i][u]unbalanced[/b] [/quote][quote] [/list][*] [td]cell [/table] <b><i>x</b></i></div><div>\n',
  '[quote]\n'.repeat(40) + 'deep' + '\n[/quote]'.repeat(40) + '\n',
  '[b]'.repeat(60) + 'inline' + '[/b]'.repeat(60) + '\n',
  '[spoiler]\n[list]\n[*]one\n[*]two [color=rgba(300,0,0,1)]red[/color]\n[/list]\n',
  '| a | b |\n|---|---|\n| 1 | 2 |\n\nInstallation:\n\nExtract the zip into the Mods folder. Requires BepInEx 6.\n\n',
  '- one\n  - two\n1. three\nKey:  value\nPath:  BepInEx/plugins/x.dll\n\n[img]https://a.example/i.png[/img][youtube]dQw4w9WgXcQ[/youtube]\n\n',
  '<table><tr><td colspan=3 style="width:50%;background:url(x)">c</td></tr></table><details><summary>S</summary>x</details>\n\n',
];

function hostileDescription(): string {
  const parts: string[] = [];
  let size = 0;
  for (let i = 0; size < MIB; i++) {
    const piece = pieces[i % pieces.length];
    parts.push(piece);
    size += piece.length;
  }
  return parts.join('').slice(0, MIB);
}

const text = hostileDescription();
const texts = [{ key: 'description', label: 'Description', value: text }];

const readings: [string, () => void][] = [
  ['renderNexusText', () => void renderNexusText(text)],
  ['nexusPlainText', () => void nexusPlainText(text)],
  ['nexusTextImages', () => void nexusTextImages(text)],
  ['authorInstructions', () => void authorInstructions(texts)],
  ['authorRequirementHints', () => void authorRequirementHints(texts, 1, [])],
];

describe('1 MiB hostile mod-site description', () => {
  for (const [name, read] of readings) bench(name, read, { iterations: 5, warmupIterations: 1 });
});
