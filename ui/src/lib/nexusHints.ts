// Mod authors write install steps and requirements into free text. These two readings pull them
// out of a mod's description, file notes and changelogs for the details drawer: what the author
// says to do, and what the author says the mod needs, compared with what is installed here.
// Pure text work; nothing here fails outwards.
import { installSourceLabel, type InstalledMod } from './installedMods';
import { outsideHosts } from './outsideHosts';
import { nexusPlainText, normalizeNexusText, safeNexusLink } from './nexusText';

export interface AuthorText {
  key: string;
  label: string;
  value: string | null | undefined;
}

export type InstructionKind = 'install' | 'usage' | 'warning' | 'requirement' | 'configure';

export interface AuthorInstruction {
  key: string;
  source: string;
  title: string;
  detail: string;
  kind: InstructionKind;
  target: 'files' | 'changelog' | 'description';
}

export interface AuthorLinkHint {
  key: string;
  label: string;
  url: string;
  source: string;
  kind: 'link';
  status: 'review';
  detail: string;
  mod_id: number | null;
}

export interface AuthorRuntimeHint<Entry extends InstalledMod = InstalledMod> {
  key: string;
  label: string;
  source: string;
  kind: 'runtime';
  match: Entry | null;
  excerpt: string;
  status: 'warning' | 'detected' | 'review';
  detail: string;
}

export type AuthorRequirementHint<Entry extends InstalledMod = InstalledMod> = AuthorLinkHint | AuthorRuntimeHint<Entry>;

const MAX_INSTRUCTIONS = 5;
const MAX_HINTS = 8;
const MAX_LINK_HINTS = 6;

// ---------------------------------------------------------------------------------------------
// Author instructions

const SEGMENT_BREAK =
  /\n{2,}|\n(?=(?:install(?:ation)?|setup|usage|how to|requirements?|warning|important|配置|安装|使用|说明|要求|注意)[:：]?)/i;
const BARE_HEADING =
  /^(?:install(?:ation|ing)?|setup|usage|use|how to|requirements?|dependencies?|config(?:ure|uration)?|settings?|warning|important|note|安装|部署|使用|说明|教程|要求|依赖|前置|配置|设置|注意|警告|重要)[:：]?$/i;

const KIND_PATTERNS: [InstructionKind, RegExp][] = [
  [
    'install',
    /^(?:install(?:ation|ing)?|setup|how to install|deploy|安装|安装步骤|安装方法|部署)\b|(?:\b(?:extract|copy|place|put|drop|move|drag)\b.{0,80}\b(?:plugins?|mods?|libs?|folder|directory|game folder|\.dll|zip)\b)|(?:\bdownload\b.{0,80}\b(?:bepinex|redloader|zip|archive|\.dll)\b)|(?:下载.{0,80}(?:BepInEx|RedLoader|zip|\.dll|压缩包)|解压|(?:复制|移动).{0,80}(?:文件夹|目录|BepInEx|RedLoader|plugins?|mods?|\.dll)|放入|放到|拖入|找到游戏文件夹)/i,
  ],
  [
    'usage',
    /^(?:usage|use|how to use|controls?|使用|说明|教程)\b|(?:\b(?:press|open menu|launch|start|toggle|command)\b.{0,80}\b(?:menu|game|mod|feature|tab|key)\b)|(?:按.{0,12}打开|启动|切换|命令)/i,
  ],
  [
    'warning',
    /\b(?:warning|important|caution|do not|don't|dont|must not|should not|before installing|before install|remove before|delete before|uninstall|disable)\b|(?:注意|警告|重要|请勿|不要|不可|先删除|先移除|卸载|禁用)/i,
  ],
  [
    'requirement',
    /^(?:requirements?|dependencies?|prereq(?:uisites?)?|要求|依赖|前置)\b|(?:\b(?:requires?|needed|must have|needs)\b.{0,80}\b(?:runtime|framework|library|bepinex|redloader|sonssdk|harmony|\.net|dotnet)\b)|(?:需要.{0,30}(?:运行库|框架|BepInEx|RedLoader|SonsSdk))/i,
  ],
  ['configure', /^(?:config(?:ure|uration)?|settings?|options?|配置|设置|选项)\b|(?:\b(?:ini|json|toml|yaml|keybind|hotkey)\b)|(?:快捷键|热键)/i],
];

const EXCERPT_PATTERNS: Record<InstructionKind, RegExp> = {
  install:
    /\b(?:install(?:ation|ing)?|setup|deploy|extract|copy|place|put|drop|move|drag)\b.{0,90}\b(?:plugins?|mods?|libs?|folder|directory|game folder|\.dll|zip)\b|(?:安装步骤|安装方法|部署|下载.{0,80}(?:BepInEx|RedLoader|zip|\.dll|压缩包)|解压|(?:复制|移动).{0,80}(?:文件夹|目录|BepInEx|RedLoader|plugins?|mods?|\.dll)|放入|放到|拖入|找到游戏文件夹)/i,
  usage: /\b(?:usage|use|how to|controls?|open menu|press|launch|start|toggle|command)\b|(?:使用|说明|教程|按.{0,12}打开|启动|切换|命令)/i,
  warning: /\b(?:warning|important|caution|do not|don't|dont|must not|before install|uninstall|disable)\b|(?:注意|警告|重要|请勿|不要|不可|卸载|禁用)/i,
  requirement:
    /\b(?:requirements?|dependencies?|requires?|needed|must have|runtime|framework|library|bepinex|redloader|sonssdk|harmony|\.net|dotnet)\b|(?:要求|依赖|前置|需要|运行库|框架)/i,
  configure: /\b(?:config(?:ure|uration)?|settings?|options?|ini|json|toml|yaml|keybind|hotkey)\b|(?:配置|设置|选项|快捷键|热键)/i,
};

const DEFAULT_TITLES: Record<InstructionKind, string> = {
  configure: 'Configuration note',
  usage: 'Usage note',
  warning: 'Author warning',
  requirement: 'Requirement note',
  install: 'Install instruction',
};

function collapse(text: string): string {
  return text.replace(/\s+/g, ' ').trim();
}

function kindOf(text: string): InstructionKind | null {
  for (const [kind, pattern] of KIND_PATTERNS) if (pattern.test(text)) return kind;
  return null;
}

/** The sentence around the kind's first match, else a window around it, else the whole text. */
function excerpt(text: string, kind: InstructionKind): string {
  const match = EXCERPT_PATTERNS[kind].exec(text);
  if (!match) return text;
  const at = match.index;
  const before = text.slice(0, at);
  const start = Math.max(before.lastIndexOf('。'), before.lastIndexOf('.'), before.lastIndexOf(';'), before.lastIndexOf('；'), before.lastIndexOf('\n')) + 1;
  const after = text.slice(at);
  const end = /[。.!?；;]\s*/.exec(after);
  const stop = end ? at + end.index + end[0].length : Math.min(text.length, at + match[0].length + 150);
  const sentence = text.slice(start, stop).trim();
  if (sentence.length >= 16) return sentence;
  const from = Math.max(0, at - 60);
  const to = Math.min(text.length, at + 160);
  return `${from > 0 ? '... ' : ''}${text.slice(from, to)}${to < text.length ? ' ...' : ''}`;
}

function comparisonKey(detail: string): string {
  return detail
    .toLowerCase()
    .replace(/[^a-z0-9\u4e00-\u9fff]+/g, ' ')
    .trim()
    .slice(0, 180);
}

function instructionTitle(segment: string, kind: InstructionKind): string {
  const colon = segment.search(/[:：]/);
  if (colon >= 0) {
    const head = segment.slice(0, colon).replace(/^[^\p{L}\p{N}_]+|[^\p{L}\p{N}_]+$/gu, '');
    if (head && head.length <= 42 && kindOf(head)) return head;
  }
  return DEFAULT_TITLES[kind];
}

function targetOf(key: string): AuthorInstruction['target'] {
  if (key.startsWith('selected-file')) return 'files';
  if (key.startsWith('mod-changelog')) return 'changelog';
  return 'description';
}

/** The author's install, usage, warning, requirement and configuration notes: at most five. */
export function authorInstructions(texts: AuthorText[]): AuthorInstruction[] {
  const found: AuthorInstruction[] = [];
  const seen = new Set<string>();
  for (const text of texts) {
    if (found.length >= MAX_INSTRUCTIONS) break;
    const plain = nexusPlainText(text.value).replace(/^[ \t]*[-*][ \t]*/gm, '- ');
    const segments = plain.split(SEGMENT_BREAK).map(collapse).filter(Boolean);
    const changelog = text.key.includes('changelog');
    for (let index = 0; index < segments.length && found.length < MAX_INSTRUCTIONS; index++) {
      const segment = segments[index];
      const heading = segment.length <= 90 && BARE_HEADING.test(segment);
      const next = heading ? segments[index + 1] : undefined;
      const kind = kindOf(heading && next ? `${segment} ${next.slice(0, 180)}` : segment);
      if (!kind || (changelog && !heading)) continue;
      let detail: string;
      if (heading && next) {
        detail = `${segment.replace(/[:：]$/, '')}: ${next}`;
        index++;
      } else detail = segment.length > 320 ? excerpt(segment, kind) : segment;
      detail = collapse(detail.replace(/ - /g, '; ')).slice(0, 260);
      if (detail.length < 18) continue;
      const key = comparisonKey(detail);
      if (seen.has(key)) continue;
      seen.add(key);
      found.push({
        key: `${text.key}:${heading && next ? index - 1 : index}:${key}`,
        source: text.label,
        title: instructionTitle(segment, kind),
        detail,
        kind,
        target: targetOf(text.key),
      });
    }
  }
  return found;
}

// ---------------------------------------------------------------------------------------------
// Author requirement hints

const REQUIREMENT_WORD =
  /\b(require(?:d|ment|s)?|dependenc(?:y|ies)|prereq(?:uisite)?|needed|install first|runtime|framework|library|bepinex|redloader|sonssdk|harmony|doorstop|\.net|dotnet)\b/i;
const CONFLICT =
  /\b(?:cannot|can't|cant|must\s+not|should\s+not|do\s+not|don't|dont|not\s+compatible|incompatible|conflicts?|conflicting|cannot\s+coexist|can't\s+coexist|will\s+not\s+work|won't\s+work|does\s+not\s+work|remove|delete|uninstall|disable|only\s+one|not\s+supported|must\s+first\s+delete|must\s+first\s+remove)\b|(?:不能|不可|不兼容|冲突|删除|移除|卸载|禁用|无法|不会|只允许|必须先删除|必须先移除)/i;
// The last name is the user name of the Harmony library's author, thanked in many credit lines.
const CREDIT =
  /\b(?:credits?|credit\s+to|thanks?|thank\s+you|contributors?|attribution|acknowledgements?|license|licensed|used\s+throughout\s+many\s+unity\s+modding|pardeike)\b|(?:鸣谢|致谢|贡献者|署名|许可)/i;
const REQUIREMENT_CONTEXT =
  /\b(?:requires?|requirements?|dependenc(?:y|ies)|prereq(?:uisites?)?|needed|needs|must\s+have|install\s+first|depends?\s+on|before\s+install(?:ing)?|download\s+and\s+install|install(?:ed|ing)?\s+(?:bepinex|redloader|sonssdk|harmony|doorstop|\.net|dotnet|runtime|framework|library|loader)|runtime|framework|library|required\s+loader|loader\s+required)\b|(?:要求|依赖|前置|需要|必须|安装|下载|运行库|框架|库文件)/i;

interface RuntimeRule {
  key: string;
  label: string;
  source: string;
  mention: RegExp;
  loaderTypes: string[];
  evidence: RegExp;
  missing: string;
}

const RUNTIME_RULES: RuntimeRule[] = [
  {
    key: 'bepinex',
    label: 'BepInEx / IL2CPP runtime',
    source: 'Author runtime hint',
    mention: /\b(?:bepinex|bepex|il2cpp|unity\.?il2cpp|bepinex\s*6|bepinex6)\b/gi,
    loaderTypes: ['bepinex-plugin'],
    evidence: /bepinex|il2cpp|corvane\s*loader|kestrine\s*loader|redloaderbepinexcompat/i,
    missing: 'Author text mentions BepInEx or IL2CPP. Confirm the BepInEx runtime is installed before Vortex deployment.',
  },
  {
    key: 'redloader',
    label: 'RedLoader',
    source: 'Author runtime hint',
    mention: /\b(?:red\s*loader|redloader)\b/gi,
    loaderTypes: ['redloader-mod', 'redloader-library'],
    evidence: /red\s*loader|redloader/i,
    missing: 'Author text mentions RedLoader. Confirm RedLoader-compatible loader support is installed before Vortex deployment.',
  },
  {
    key: 'sonssdk',
    label: 'SonsSdk',
    source: 'Author library hint',
    mention: /\b(?:sons\s*sdk|sonssdk|sons\s+sdk)\b/gi,
    loaderTypes: [],
    evidence: /sons\s*sdk|sonssdk/i,
    missing: 'Author text mentions SonsSdk. Confirm the required library or bundled loader support is present.',
  },
  {
    key: 'harmony',
    label: 'Harmony',
    source: 'Author library hint',
    mention: /\b(?:harmony|0harmony)\b/gi,
    loaderTypes: [],
    evidence: /harmony|0harmony/i,
    missing: 'Author text mentions Harmony. Confirm it is bundled by the selected file or already present locally.',
  },
  {
    key: 'dotnet',
    label: '.NET runtime',
    source: 'Author runtime hint',
    // A leading `\b` cannot stand before the dot of ".net", so that form has its own boundary.
    mention: /(?:(?<![\w.])\.net\b|\b(?:dotnet|net\s*(?:6|7|8|9|10|11)|netstandard)\b)/gi,
    loaderTypes: [],
    evidence: /\.net|dotnet|net\s*(?:6|7|8|9|10|11)|corvane\s*loader|kestrine\s*loader/i,
    missing: 'Author text mentions a .NET runtime requirement. Confirm the loader/runtime track matches this game install.',
  },
  {
    key: 'corvane-loader',
    label: 'Kestrine Loader',
    source: 'Author loader hint',
    mention: /\b(?:corvane(?:\s+endnight)?\s+loader|corvaneloader|kestrine\s+loader|kestrineloader)\b/gi,
    loaderTypes: [],
    evidence: /corvane\s*(?:endnight)?\s*loader|corvaneloader|kestrine\s*loader/i,
    missing: 'Author text mentions Kestrine Loader support. Confirm the public loader is installed and healthy in Overview.',
  },
];

function evidenceText(entry: InstalledMod): string {
  return [
    entry.id, entry.name, entry.author, entry.manifestType, entry.expectedLocation, entry.store, entry.vortexPackage,
    entry.packagePath, entry.assemblyPath, ...(entry.matchKeys ?? []),
  ]
    .filter(Boolean)
    .join(' ');
}

function mentionExcerpt(text: string, at: number, length: number): string {
  const from = Math.max(0, at - 70);
  const to = Math.min(text.length, at + length + 70);
  return `${from > 0 ? '... ' : ''}${collapse(text.slice(from, to))}${to < text.length ? ' ...' : ''}`.slice(0, 220);
}

const SITE_HOST = outsideHosts.mod_site_web.replace(/^www\./, '');

function nexusModId(url: string): number | null {
  const parsed = new URL(url);
  if (parsed.hostname.toLowerCase().replace(/^www\./, '') !== SITE_HOST) return null;
  const match = /^\/sonsoftheforest\/mods\/(\d+)(?:\/|$)/i.exec(parsed.pathname);
  return match ? Number(match[1]) : null;
}

interface FoundLink {
  address: string;
  label: string;
}

/** `[url=U]X[/url]`, then `[url]U[/url]`, then bare http(s) addresses, in one pass each. */
function authorLinks(normal: string): FoundLink[] {
  const labelled: FoundLink[] = [];
  const plainLinks: FoundLink[] = [];
  const pattern = /\[(\/?)url(=[^\]\n]*)?\]/gi;
  let open: { argument: string | null; end: number } | null = null;
  let match: RegExpExecArray | null;
  while ((match = pattern.exec(normal))) {
    if (!match[1]) open = { argument: match[2] ? match[2].slice(1) : null, end: match.index + match[0].length };
    else if (open) {
      const inner = normal.slice(open.end, match.index);
      if (open.argument !== null) {
        const label = collapse(nexusPlainText(inner).replace(/https?:\/\/\S+/gi, ''));
        labelled.push({ address: open.argument, label });
      } else plainLinks.push({ address: inner.trim(), label: '' });
      open = null;
    }
  }
  const bare = [...normal.matchAll(/https?:\/\/[^\s[\]<>"']+/gi)].map((m) => ({ address: m[0], label: '' }));
  return [...labelled, ...plainLinks, ...bare];
}

/** Links and runtime or library mentions the author gives as requirements: at most 8, 6 links. */
export function authorRequirementHints<Entry extends InstalledMod>(
  texts: AuthorText[],
  currentModId: number | null,
  inventory: Entry[],
): AuthorRequirementHint<Entry>[] {
  const hints: AuthorRequirementHint<Entry>[] = [];
  const seenLinks = new Set<string>();
  const counted = new Set<string>();
  let links = 0;
  for (const text of texts) {
    if (hints.length >= MAX_HINTS) break;
    const normal = normalizeNexusText(text.value);
    for (const link of authorLinks(normal)) {
      if (hints.length >= MAX_HINTS || links >= MAX_LINK_HINTS) break;
      const url = safeNexusLink(link.address);
      if (!url || seenLinks.has(url)) continue;
      seenLinks.add(url);
      const modId = nexusModId(url);
      const isModLink = modId !== null && modId !== currentModId;
      if (!isModLink && !(modId === null && REQUIREMENT_WORD.test(`${link.label} ${url}`))) continue;
      const host = new URL(url).hostname.replace(/^www\./, '');
      links++;
      hints.push({
        key: `${isModLink ? modId : 'link'}:${url}`,
        label: link.label.slice(0, 90) || (isModLink ? `Nexus mod ${modId}` : host || 'Author requirement'),
        url,
        source: `${text.label} ${isModLink ? 'Nexus link' : 'link'}`,
        kind: 'link',
        status: 'review',
        detail: `Found in ${text.label}. Open and confirm whether this author-linked target is required for this file.`,
        mod_id: isModLink ? modId : null,
      });
    }
    const plain = nexusPlainText(text.value);
    for (const rule of RUNTIME_RULES) {
      if (hints.length >= MAX_HINTS) break;
      if (counted.has(rule.key)) continue;
      for (const mention of plain.matchAll(rule.mention)) {
        const shown = mentionExcerpt(plain, mention.index, mention[0].length);
        const conflict = CONFLICT.test(shown);
        if (!conflict && (CREDIT.test(shown) || !REQUIREMENT_CONTEXT.test(shown))) continue;
        counted.add(rule.key);
        const match = inventory.find((entry) => rule.loaderTypes.includes(entry.loaderType) || rule.evidence.test(evidenceText(entry))) ?? null;
        const local = match ? ` Local match detected as ${installSourceLabel(match)} in ${match.expectedLocation}.` : '';
        hints.push({
          key: `runtime:${rule.key}`,
          label: rule.label,
          source: rule.source,
          kind: 'runtime',
          match,
          excerpt: shown,
          status: conflict ? 'warning' : match ? 'detected' : 'review',
          detail: conflict
            ? `Found in ${text.label}. Author text mentions ${rule.label} in an incompatibility, removal, or conflict context; review before deployment.${local}`
            : match
              ? `Found in ${text.label}. Detected locally as ${installSourceLabel(match)} in ${match.expectedLocation}.`
              : `Found in ${text.label}. ${rule.missing}`,
        });
        break;
      }
    }
  }
  return hints;
}
