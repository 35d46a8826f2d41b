import { describe, expect, it } from 'vitest';
import { installedEntry } from '../test/installedEntry';
import type { InstalledMod } from './installedMods';
import type { AuthorRequirementHint } from './nexusHints';
import { versionState } from './nexusInventory';
import type { NestedDependencyCheck, NexusDependency, NexusFile, NexusMod } from './nexusSite';
import { recommendedNexusFile } from './nexusSite';
import {
  authorTexts,
  chooseFile,
  chosenCandidatesKey,
  dependenciesLabel,
  dependencyCounts,
  dependencyExplanation,
  deploymentChecks,
  drawerImages,
  fileBadge,
  fileSizeText,
  fileUploadedText,
  footerDependencyButton,
  filesChip,
  filterFiles,
  handoffLabel,
  installPlan,
  isLongDescription,
  lookupClass,
  nestedLabel,
  nestedRows,
  nestedText,
  onNexusMenu,
  qualifiesForNestedCheck,
  resolveDependency,
  reviewChip,
  sortFiles,
  type PlanInput,
  type ResolvedDependency,
} from './nexusDrawer';

const dep = (mod_name: string, fields: Partial<NexusDependency> = {}): NexusDependency => ({ id: `dep-${mod_name}`, mod_name, candidates: [], ...fields });
const file = (file_id: number, fields: Partial<NexusFile> = {}): NexusFile => ({
  file_id,
  name: `File ${file_id}`,
  category_name: 'main',
  is_primary: false,
  ...fields,
});
const mod = (fields: Partial<NexusMod> = {}): NexusMod => ({ mod_id: 10, name: 'Better Building', image_urls: [], loader_type: 'RedLoader', ...fields });

const inventory: InstalledMod[] = [
  installedEntry('SonsSdk', { version: '1.2.0', nexusModId: '1' }),
  installedEntry('Unity Explorer', { version: '2.0', nexusModId: '2' }),
  installedEntry('Old Hud', { version: '1.0', enabled: false }),
  installedEntry('Nameless Version', {}),
];

describe('dependency resolution', () => {
  it.each<[string, NexusDependency, string, string | null]>([
    ['nothing installed', dep('Grass Mod', { mod_id: 77 }), 'missing', null],
    ['equal versions in another spelling', dep('SonsSdk', { mod_id: 1, version: 'v1.2' }), 'installed', 'SonsSdk'],
    ['no version asked for', dep('SonsSdk', { mod_id: 1 }), 'installed', 'SonsSdk'],
    ['an installed copy newer than wanted', dep('Unity Explorer', { mod_id: 2, version: '1.5' }), 'version-mismatch', 'Unity Explorer'],
    ['an installed copy older than wanted', dep('SonsSdk', { mod_id: 1, version: '1.3' }), 'version-mismatch', 'SonsSdk'],
    ['a disabled match', dep('Old Hud', { version: '1.0' }), 'review', 'Old Hud'],
    ['a requirement without a version', dep('SonsSdk', { mod_id: 1, version_requirement: 'Requires 1.0 - 2.0' }), 'review', 'SonsSdk'],
    ['a version the match does not report', dep('Nameless Version', { version: '3.0' }), 'review', 'Nameless Version'],
    ['found by its file name', dep('Something else', { file_name: 'Unity Explorer' }), 'installed', 'Unity Explorer'],
  ])('%s', (_, dependency, state, match) => {
    const row = resolveDependency(dependency, inventory);
    expect(row.state).toBe(state);
    expect(row.match?.name ?? null).toBe(match);
    expect(row.unresolvedCandidates).toBe(false);
  });

  it('takes the first installed and enabled candidate, keeping the row id and its alternatives', () => {
    const candidates = [dep('Old Hud', { file_id: 1 }), dep('Grass Mod', { file_id: 2 }), dep('SonsSdk', { mod_id: 1, file_id: 3, version: '1.2.0' })];
    const row = resolveDependency(dep('Any SDK', { id: 'group-1', candidates }), inventory);
    expect(row).toMatchObject({ state: 'installed', unresolvedCandidates: false, selected: { mod_name: 'SonsSdk', file_id: 3 } });
    expect(row.dependency).toMatchObject({ id: 'group-1', mod_name: 'SonsSdk', candidates });
    expect(qualifiesForNestedCheck(row)).toBe(true);
  });

  it('asks to choose when no candidate is installed and enabled, naming the first local match', () => {
    const row = resolveDependency(dep('Any HUD', { candidates: [dep('Grass Mod', { file_id: 1 }), dep('Old Hud', { file_id: 2 })] }), inventory);
    expect(row).toMatchObject({ state: 'review', unresolvedCandidates: true, match: { name: 'Old Hud' } });
    expect(qualifiesForNestedCheck(row)).toBe(false);
    expect(dependencyExplanation(row)).toBe('Choose one compatible file below; no enabled installed candidate satisfies this requirement.');
  });

  it('treats a requirement the site could not meet with any file as a choice to review', () => {
    const row = resolveDependency(dep('Unresolved dependency', { version_requirement: 'No compatible file versions were returned' }), inventory);
    expect(row).toMatchObject({ state: 'review', unresolvedCandidates: true });
    expect(dependencyExplanation(row)).toBe("Nexus returned this requirement without a compatible file. Review the author's requirements.");
  });

  it('notices when a rescan changes which candidate a requirement takes', () => {
    const rows = [dep('Any HUD', { id: 'hud', candidates: [dep('Old Hud', { file_id: 1 }), dep('New Hud', { file_id: 2 })] }), dep('SonsSdk', { file_id: 3 })];
    const before = chosenCandidatesKey(rows, null, inventory);
    const enabled = inventory.map((e) => (e.name === 'Old Hud' ? { ...e, enabled: true } : e));
    expect(chosenCandidatesKey(rows, null, enabled)).not.toBe(before);
    const unrelated = [...inventory, installedEntry('Grass Mod', { version: '1.0' })];
    expect(chosenCandidatesKey(rows, null, unrelated)).toBe(before);
  });

  it.each<[string, NexusDependency, boolean]>([
    ['a plain file', dep('A', { file_id: 5 }), true],
    ['no file id', dep('A'), false],
    ['an unmet requirement', dep('A', { file_id: 5, version_requirement: 'Requires 2.0' }), false],
    ['a met requirement', dep('A', { file_id: 5, version: '2.0', version_requirement: 'Requires 2.0' }), true],
  ])('follows %s into the nested check: %s', (_, dependency, qualifies) => {
    expect(qualifiesForNestedCheck(resolveDependency(dependency, inventory))).toBe(qualifies);
  });

  it.each<[string, NexusDependency, string]>([
    ['missing', dep('Grass Mod', { version_requirement: 'Requires 1.0 or newer' }), 'Missing from this game folder; Requires 1.0 or newer'],
    ['installed', dep('SonsSdk', { mod_id: 1 }), 'Installed: Manual / local'],
    ['disabled', dep('Old Hud'), 'Installed but disabled; enable this dependency before using the mod.'],
    ['mismatch', dep('Unity Explorer', { mod_id: 2, version: '1.5' }), 'Version mismatch: installed 2.0; wants 1.5'],
    ['requirement', dep('SonsSdk', { mod_id: 1, version_requirement: 'Requires 1.0 - 2.0' }), 'Installed: Manual / local; Requires 1.0 - 2.0 needs review'],
    ['unknown version', dep('Nameless Version', { version: '3.0' }), 'Installed: Manual / local; version unknown'],
  ])('explains a %s row', (_, dependency, text) => {
    expect(dependencyExplanation(resolveDependency(dependency, inventory))).toBe(text);
  });
});

const hint = (status: 'warning' | 'review' | 'detected'): AuthorRequirementHint => ({
  key: `runtime:${status}`,
  label: status,
  source: 'Author runtime hint',
  kind: 'runtime',
  match: null,
  excerpt: '',
  status,
  detail: '',
});

const check = (fields: Partial<NestedDependencyCheck>): NestedDependencyCheck => ({
  pending: [],
  visitedFileKeys: new Set(),
  sources: [],
  checkedFiles: 0,
  depthLimit: 2,
  status: 'partial',
  error: null,
  rateLimit: null,
  ...fields,
});

const pendingFile = (fileId: number) => ({ fileId, nexusFileId: '', parentName: 'P', depth: 2 });

describe('dependency counts and wording', () => {
  const rows = [dep('Grass Mod', { file_id: 1 }), dep('SonsSdk', { mod_id: 1, file_id: 2 }), dep('Old Hud')].map((d) => resolveDependency(d, inventory));

  it('counts issues and reviews over API rows, nested rows and author hints', () => {
    const nested = [resolveDependency(dep('Unity Explorer', { version: '1.0' }), inventory)];
    const counts = dependencyCounts(rows, nested, [hint('warning'), hint('review'), hint('detected')], null, false);
    expect(counts).toEqual({ issues: 2, reviews: 3, warnings: 1, nestedPending: true });
    expect(dependencyCounts(rows, [], [], check({ status: 'complete' }), false).nestedPending).toBe(false);
    expect(dependencyCounts(rows.slice(2), [], [], null, false).nestedPending).toBe(false);
    expect(dependencyCounts([], [], [], null, true).nestedPending).toBe(true);
  });

  it.each([
    ['Checking Nexus dependency metadata...', 'checking'],
    ['Dependency lookup failed: 502', 'failed'],
    ['Nexus returned no API dependency rows for this file.', 'empty'],
    ['2 API-listed dependencies returned for this file.', 'loaded'],
    ['', 'unknown'],
  ])('classifies the lookup status %j as %s', (status, kind) => {
    expect(lookupClass(status)).toBe(kind);
  });

  it.each<[string, NestedDependencyCheck, string, string]>([
    [
      'a partial step',
      check({ checkedFiles: 8, sources: [], pending: [pendingFile(1)] }),
      '8 dependency files checked; 0 nested dependency rows found; 1 discovered file remains unchecked. Continue to check the next batch. Deeper files may reveal more requirements.',
      '1 file remaining',
    ],
    [
      'a finished check',
      check({ status: 'complete', checkedFiles: 1, sources: [{ key: 'k', parentFileId: 1, parentNexusFileId: '', parentName: 'P', depth: 1, dependency: dep('X') }] }),
      '1 dependency file checked; 1 nested dependency row found. All selected dependency files have been checked. Review any unresolved alternatives and author requirements below.',
      'Check complete',
    ],
    [
      'a failed step',
      check({ status: 'failed', error: 'File dependencies failed: 502', checkedFiles: 2, pending: [pendingFile(1), pendingFile(2)] }),
      '2 dependency files checked; 2 discovered files remain unchecked. Check stopped: File dependencies failed: 502. Retry to continue from this file.',
      'Check stopped',
    ],
  ])('words %s', (_, nested, text, label) => {
    expect(nestedText({ check: nested, running: false, qualifies: true })).toBe(text);
    expect(nestedLabel({ check: nested, running: false, qualifies: true })).toBe(label);
  });

  it('labels the section by the most pressing state', () => {
    const view = { check: null, running: false, qualifies: false };
    const label = (r: ResolvedDependency[], hints: AuthorRequirementHint[], status = '2 API-listed dependencies returned for this file.') =>
      dependenciesLabel({ rows: r, nested: [], hints, status, counts: dependencyCounts(r, [], hints, null, false), view });
    expect(label(rows, [])).toBe('1 issue');
    expect(label(rows.slice(1), [hint('warning'), hint('review')])).toBe('1 warning · 2 review');
    expect(label([], [hint('warning')])).toBe('1 warning');
    expect(label([], [], 'Dependency lookup failed: 500')).toBe('Lookup failed');
    expect(label([], [hint('detected')])).toBe('1 listed');
    expect(label([], [])).toBe('None listed');
  });

  it.each<[string, ResolvedDependency[], AuthorRequirementHint[], boolean, string | null, string | null]>([
    ['missing rows', rows, [hint('warning')], false, 'Review Dependencies', 'Jump to missing or version-mismatched dependency rows before Vortex handoff.'],
    ['author warnings', [], [hint('warning'), hint('review')], false, 'Review Warnings', 'Jump to API, nested, or author requirement review details before Vortex handoff.'],
    ['a row to review', rows.slice(2), [], false, 'Review Requirements', 'Jump to API, nested, or author requirement review details before Vortex handoff.'],
    ['only hints found locally', [], [hint('detected')], false, 'Review Requirements', 'Jump to dependency details.'],
    ['a nested check to run', [], [], true, 'Check Dependencies', 'Jump to dependency checks; nested dependency lookup is available for this file.'],
    ['nothing to look at', [], [], false, null, null],
  ])('offers the footer a dependency button for %s', (_, r, hints, running, label, title) => {
    const view = { check: null, running, qualifies: false };
    const button = footerDependencyButton({ rows: r, nested: [], hints, status: '', counts: dependencyCounts(r, [], hints, null, running), view });
    expect(button?.label ?? null).toBe(label);
    expect(button?.title ?? null).toBe(title);
  });

  it('resolves nested rows against the inventory and keeps where they came from', () => {
    const source = { key: 'k', parentFileId: 1, parentNexusFileId: '', parentName: 'Parent', depth: 2, dependency: dep('SonsSdk', { mod_id: 1 }) };
    expect(nestedRows(check({ sources: [source] }), inventory)).toMatchObject([{ state: 'installed', source: { parentName: 'Parent', depth: 2 } }]);
  });
});

describe('files', () => {
  const files = [
    file(1, { name: 'Old', category_name: 'old_version', uploaded_timestamp: 900 }),
    file(2, { name: 'Extras', category_name: 'optional', uploaded_timestamp: 100 }),
    file(3, { name: 'Core', category_name: 'main', uploaded_timestamp: 200 }),
    file(4, { name: 'Core newer', category_name: 'MAIN', uploaded_timestamp: 300 }),
    file(5, { name: 'Tools', category_name: 'miscellaneous', uploaded_timestamp: 50 }),
    file(6, { name: 'Other', category_name: 'update', uploaded_timestamp: 999 }),
  ];
  const recommended = recommendedNexusFile(files);

  it('orders the recommended file first, then main, optional, others and old files, newest first', () => {
    expect(recommended?.file_id).toBe(3);
    expect(sortFiles(files, recommended).map((f) => f.file_id)).toEqual([3, 4, 2, 5, 6, 1]);
  });

  it('filters by set and counts the chips', () => {
    expect(filterFiles(files, 'main', null, recommended).map((f) => f.file_id)).toEqual([3, 4]);
    expect(filterFiles(files, 'review', null, recommended).map((f) => f.file_id)).toEqual([1]);
    expect(filterFiles(files, 'selected', 5, recommended).map((f) => f.file_id)).toEqual([5]);
    expect(filterFiles(files, 'selected', null, recommended)).toEqual([]);
    const status = { files, loading: false, failed: false, selected: null, recommended };
    expect(filesChip(status)).toEqual({ value: '6', text: '6 total · 2 main · 1 review' });
    expect(reviewChip(status)).toEqual({ value: '1', text: '1 archived/old' });
    expect(filesChip({ ...status, files: [], loading: true })).toEqual({ value: '—', text: 'Loading files' });
    expect(filesChip({ ...status, files: [], failed: true })).toEqual({ value: '—', text: 'Files unavailable' });
  });

  it('keeps a still-offered selection, else takes the recommended file, else the first', () => {
    expect(chooseFile(files, 2, recommended)).toBe(2);
    expect(chooseFile(files, 42, recommended)).toBe(3);
    expect(chooseFile([], 2, null)).toBeNull();
    const archived = [file(7, { category_name: 'archived' }), file(8, { category_name: 'removed' })];
    const pick = recommendedNexusFile(archived);
    expect(chooseFile(archived, null, pick)).toBe(7);
    expect(fileBadge(archived[1], pick)).toBe('Review');
  });

  it.each<[number | undefined, string]>([
    [undefined, '-'],
    [512, '512 KB'],
    [1024, '1024 KB'],
    [1536, '1.5 MB'],
    [1_048_576, '1024.0 MB'],
    [3 * 1_048_576, '3.0 GB'],
  ])('shows a size of %s KB as %s', (size, text) => {
    expect(fileSizeText(size)).toBe(text);
  });

  it.each<[string, Partial<NexusFile>, string]>([
    ['a timestamp', { uploaded_timestamp: Date.UTC(2024, 2, 5, 12) / 1000, uploaded_time: '2024-01-01T12:00:00Z' }, '03/05/2024'],
    ['the site\'s date text', { uploaded_time: '2024-03-05T12:00:00.000+00:00' }, '03/05/2024'],
    ['a text that is no date', { uploaded_time: 'yesterday' }, '-'],
    ['nothing', {}, '-'],
  ])('dates the upload from %s', (_, fields, shown) => {
    expect(fileUploadedText(file(1, fields))).toBe(shown);
  });
});

describe('texts and images', () => {
  it.each<[string, string, boolean]>([
    ['950 plain characters', 'x'.repeat(950), true],
    ['900 plain characters', 'x'.repeat(900), false],
    ['13 lines', Array.from({ length: 13 }, (_, i) => `line ${i}`).join('\n'), true],
    ['four images', '[img]a[/img][img]b[/img][img]c[/img][img]d[/img]', true],
    ['three images and a list item', '[img]a[/img][img]b[/img][img]c[/img][*] one', false],
  ])('counts %s as long: %s', (_, text, long) => {
    expect(isLongDescription(text.includes('[') ? 'short' : text, text)).toBe(long);
  });

  it('reads the description, file notes and changelogs in order, dropping empty and repeated texts', () => {
    const texts = authorTexts(
      'Install into  Mods.',
      file(1, { description: 'Install into Mods.', changelog_html: 'Fixed the hud' }),
      [{ version: '1.1', changes: 'Fixed the hud' }, { version: '', changes: 'New menu' }, { version: '0.9', changes: '  ' }],
    );
    expect(texts.map((t) => [t.key, t.label])).toEqual([
      ['description', 'Description'],
      ['selected-file-changelog', 'Selected file changelog'],
      ['mod-changelog-1', 'Mod changelog 2'],
    ]);
  });

  it('joins the records\' images with those in the texts, safe and once each', () => {
    const list = mod({ picture_url: 'https://img.example/a.png', image_urls: ['https://img.example/a.png'] });
    const detail = mod({ image_urls: ['javascript:alert(1)', 'https://img.example/b.png'] });
    const images = drawerImages([list, detail], '[img]https://img.example/c.png[/img] [img]https://img.example/a.png[/img]', file(1, { description: '[img]//img.example/d.png[/img]' }), [
      { version: '1', changes: '[img]https://img.example/e.png[/img]' },
    ]);
    expect(images).toEqual(['https://img.example/a.png', 'https://img.example/b.png', 'https://img.example/c.png', 'https://img.example/d.png', 'https://img.example/e.png']);
  });
});

describe('the On Nexus menu', () => {
  it.each<[string, { described: boolean; files: number; images: number }, string[], string[]]>([
    [
      'nothing shown yet',
      { described: false, files: 0, images: 0 },
      ['Nexus', 'Nexus', 'Nexus'],
      [
        'Open the Nexus Description tab.',
        'Open Nexus Files. No file choices were returned to the manager yet.',
        'Open the Nexus Images tab. The current API payload did not include preview images for the drawer.',
      ],
    ],
    [
      'one of each',
      { described: true, files: 1, images: 1 },
      ['In manager', '1 file', '1 preview'],
      [
        'Open the Nexus Description tab. A sanitized formatted copy is already shown in this drawer.',
        'Open Nexus Files. The manager is showing 1 API-returned file choice here.',
        'Open the Nexus Images tab. The manager currently has 1 API-returned preview image; the full gallery stays on Nexus.',
      ],
    ],
    [
      'several',
      { described: true, files: 3, images: 2 },
      ['In manager', '3 files', '2 previews'],
      [
        'Open the Nexus Description tab. A sanitized formatted copy is already shown in this drawer.',
        'Open Nexus Files. The manager is showing 3 API-returned file choices here.',
        'Open the Nexus Images tab. The manager currently has 2 API-returned preview images; the full gallery stays on Nexus.',
      ],
    ],
  ])('says what the drawer shows with %s', (_, shown, values, titles) => {
    const menu = onNexusMenu(shown);
    expect(menu.map((item) => item.tab)).toEqual(['description', 'files', 'images', 'posts', 'bugs']);
    expect(menu.slice(0, 3).map((item) => item.value)).toEqual(values);
    expect(menu.slice(0, 3).map((item) => item.title)).toEqual(titles);
  });
});

describe('install plan and deployment checks', () => {
  const loaded = '1 API-listed dependency returned for this file.';
  const plan = (fields: Partial<PlanInput> = {}) => {
    const rows = fields.rows ?? [];
    const nested = fields.nested ?? [];
    const hints = fields.hints ?? [];
    const view = fields.view ?? { check: null, running: false, qualifies: rows.some(qualifiesForNestedCheck) };
    const input: PlanInput = {
      mod: mod(),
      file: file(3),
      match: null,
      conflict: null,
      update: null,
      status: loaded,
      stagingPath: '/vortex/staging',
      placement: 'auto',
      instructions: 0,
      view,
      counts: dependencyCounts(rows, nested, hints, view.check, view.running),
      ...fields,
      rows,
      nested,
      hints,
    };
    return { input, plan: installPlan(input) };
  };
  const localMod = installedEntry('Better Building', { version: '1.0', nexusModId: '10', installSource: 'vortex', vortexPackage: 'bb' });

  it('is blocked until a file is chosen', () => {
    const { plan: blocked } = plan({ file: null });
    expect(blocked).toMatchObject({ tone: 'blocked', action: 'Choose a file', target: '-', placementLabel: 'Auto', notes: ['Select a Nexus file before handing it to Vortex.'] });
    expect(handoffLabel(blocked)).toBe('Choose File');
    // A placement kept from an earlier file list does not apply without a file.
    const facts = new Map(plan({ file: null, placement: 'redloader-library' }).plan.facts);
    expect([facts.get('Placement'), facts.get('Target')]).toEqual(['Auto', '-']);
  });

  it('is ready with a clear dependency and says why', () => {
    const rows = [resolveDependency(dep('SonsSdk', { mod_id: 1 }), inventory)];
    const { plan: ready } = plan({ rows, view: { check: check({ status: 'complete', checkedFiles: 1 }), running: false, qualifies: false } });
    expect(ready.tone).toBe('ready');
    expect(ready.notes).toEqual([
      '1 API dependency row looks clear locally.',
      '1 dependency file checked; 0 nested dependency rows found. All selected dependency files have been checked. Review any unresolved alternatives and author requirements below.',
    ]);
    expect(handoffLabel(ready)).toBe('Install with Vortex');
    expect(plan({ status: '' }).plan.notes).toEqual(['No local blockers detected from API dependency data.']);
  });

  it('lists blocking notes in order, with singular and plural wording', () => {
    const rows = [dep('Grass Mod'), dep('Grass Two'), dep('Unity Explorer', { mod_id: 2, version: '1.0' }), dep('Old Hud')].map((d) =>
      resolveDependency(d, inventory),
    );
    const { plan: review } = plan({
      file: file(1, { category_name: 'old_version' }),
      stagingPath: null,
      rows,
      hints: [hint('warning'), hint('warning'), hint('review')],
      match: { ...localMod, enabled: false },
      conflict: { key: 'nexus:10', label: 'Better Building', summary: '2 installs', entries: [localMod, localMod] },
    });
    expect(review.blocking).toEqual([
      'Vortex deployment metadata was not detected in this game folder yet.',
      'The selected file is marked old version and should be reviewed before Vortex handoff.',
      '2 dependencies are missing locally.',
      '1 dependency has a version mismatch.',
      '1 installed dependency needs a version review.',
      '2 author compatibility warnings need review.',
      '1 author requirement needs manual review.',
      'Local conflict detected across 2 matching installs.',
      'The local match is currently disabled.',
    ]);
    expect(review.tone).toBe('review');
    expect(handoffLabel(review)).toBe('Repair/redeploy in Vortex Anyway');
  });

  it('asks to check nested files while the walk is pending, and reports a running lookup', () => {
    const rows = [resolveDependency(dep('SonsSdk', { mod_id: 1, file_id: 4 }), inventory)];
    expect(plan({ rows }).plan.blocking).toEqual(['Nested dependency files have not been checked. Check them before handing this file to Vortex.']);
    expect(plan({ rows, view: { check: null, running: true, qualifies: true } }).plan.blocking).toEqual(['Nested dependency check is still running.']);
    expect(plan({ status: 'Checking Nexus dependency metadata...' }).plan.blocking).toEqual(['Dependency lookup is still running for the selected file.']);
    expect(plan({ status: 'Dependency lookup failed: 500' }).plan.blocking).toEqual(['Dependency lookup failed; review requirements manually before Vortex handoff.']);
  });

  it('flags a placement that differs from where the mod is installed', () => {
    const { input, plan: override } = plan({ match: localMod, placement: 'redloader-library' });
    expect(override).toMatchObject({ tone: 'review', target: 'Libs', placementLabel: 'RedLoader library' });
    expect(override.blocking).toEqual(['Placement override differs from the detected local install target Mods.']);
    const target = deploymentChecks({ ...input, plan: override, recommended: null, summary: { ...input, rows: [], nested: [], hints: [] } }).find((c) => c.key === 'target');
    expect(target).toMatchObject({ value: 'RedLoader library', tone: 'review', detail: 'Target Libs. Action Repair/redeploy in Vortex.' });
    expect(plan({ match: localMod, placement: 'redloader-mod' }).plan.tone).toBe('ready');
  });

  it.each<[string, Partial<PlanInput>, string, string]>([
    ['no local install', {}, 'Install with Vortex', 'Mods'],
    ['a plugin by its words', { mod: mod({ name: 'Map BepInEx plugin' }) }, 'Install with Vortex', 'BepInEx/plugins'],
    ['a library by its words', { file: file(3, { name: 'Shared libs' }) }, 'Install with Vortex', 'Libs'],
    ['a newer site version', { match: localMod, update: versionState('1.0', '1.1') }, 'Update with Vortex', 'Mods'],
    ['a Vortex install', { match: localMod, update: versionState('1.0', '1.0') }, 'Repair/redeploy in Vortex', 'Mods'],
    ['a manual install', { match: { ...localMod, installSource: 'manual', expectedLocation: 'Libs' } }, 'Import/update via Vortex', 'Libs'],
  ])('chooses the action and target for %s', (_, fields, action, target) => {
    expect(plan(fields).plan).toMatchObject({ action, target });
  });

  it('checks file, dependencies, target and deployment', () => {
    const rows = [resolveDependency(dep('Grass Mod'), inventory)];
    const { input, plan: review } = plan({ rows, file: file(1, { category_name: 'archived', name: 'Legacy' }) });
    const summary = { rows, nested: [], hints: [], status: loaded, counts: input.counts, view: input.view };
    const checks = deploymentChecks({ plan: review, file: input.file, recommended: null, summary, match: null, conflict: null, stagingPath: '/vortex/staging', placement: 'auto' });
    expect(checks.map((c) => [c.label, c.value, c.tone, c.section])).toEqual([
      ['File', 'Review', 'review', 'files'],
      ['Deps', '1 issue', 'review', 'dependencies'],
      ['Target', 'Auto', 'ready', 'plan'],
      ['Deploy', 'Vortex', 'ready', 'plan'],
    ]);
    expect(checks[0].detail).toBe('archived - Legacy. Review · archived · Review');
    expect(checks[1].detail).toBe('1 missing · No author hints · Ready');
    expect(checks[3].detail).toBe('Vortex staging detected at /vortex/staging.');
  });
});
