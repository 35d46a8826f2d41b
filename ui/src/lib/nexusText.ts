// Mod-site texts (descriptions, file notes, changelogs) mix HTML, the site's large BBCode dialect
// and plain text laid out with spaces. Strangers write them, so nothing here ever passes author
// markup through: every output element, class and attribute is one this module writes itself,
// every text and attribute value is escaped, and only http(s) links survive. Every pass is a single
// left-to-right scan, so a hostile megabyte costs linear time on the page's only thread.
import { clampedInteger, escapeAttribute, escapeHtml, listStart } from './authorMarkup';
import { outsideHosts } from './outsideHosts';

const SITE_ORIGIN = `https://${outsideHosts.mod_site_web}`;
const VIDEO_WATCH = `https://${outsideHosts.video_web}/watch`;

/** Blocks nest in levels 0 to 3; deeper text is one inline paragraph. */
const MAX_BLOCK_LEVEL = 3;
/** Inline tags nest at most this deep; a deeper opening tag stays visible as text. */
const MAX_INLINE_DEPTH = 32;
const ATTRIBUTE_LIMIT = 500;
const LABEL_LIMIT = 80;

// ---------------------------------------------------------------------------------------------
// Helpers

const NAMED_ENTITIES: Record<string, string> = {
  nbsp: ' ',
  quot: '"',
  apos: "'",
  amp: '&',
  lt: '<',
  gt: '>',
};

/** Numeric references become their character (out of range: removed), then the few named ones. */
export function decodeNexusEntities(text: string): string {
  return text.replace(/&(?:#(\d{1,8})|#[xX]([0-9a-fA-F]{1,8})|(nbsp|quot|apos|amp|lt|gt));/g, (_, dec, hex, name) => {
    if (name) return NAMED_ENTITIES[name];
    const code = dec !== undefined ? Number.parseInt(dec, 10) : Number.parseInt(hex, 16);
    return code >= 1 && code <= 0x10ffff ? String.fromCodePoint(code) : '';
  });
}

function collapse(text: string): string {
  return text.replace(/\s+/g, ' ').trim();
}

function stripQuotes(text: string): string {
  return text.replace(/^["']+|["']+$/g, '');
}

/** A safe absolute http(s) link made from author text, or null. */
export function safeNexusLink(text: string | null | undefined): string | null {
  if (!text) return null;
  let value = stripQuotes(decodeNexusEntities(text).trim()).trim();
  if (!value || /[\r\n<>]/.test(value)) return null;
  if (value.startsWith('//')) value = `https:${value}`;
  else if (/^www\./i.test(value)) value = `https://${value}`;
  else if (value.startsWith('/')) value = SITE_ORIGIN + value;
  else if (/^(?:sonsoftheforest|games|users|mods)\//i.test(value)) value = `${SITE_ORIGIN}/${value}`;
  try {
    const url = new URL(value);
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
    return url.href;
  } catch {
    return null;
  }
}

function cleanStyleValue(text: string): string {
  return stripQuotes(
    decodeNexusEntities(text)
      .trim()
      .replace(/;+\s*$/, '')
      .replace(/\s*!important\s*$/i, '')
      .replace(/;+\s*$/, '')
      .trim(),
  ).trim();
}

const COLOUR_NAMES = new Set(
  'black white gray grey silver red maroon orange yellow olive lime green aqua cyan teal blue navy fuchsia magenta purple pink'.split(' '),
);

/** A colour that may go into a style attribute, or null. */
export function safeNexusColor(text: string | null | undefined): string | null {
  if (!text) return null;
  const value = cleanStyleValue(text);
  if (/^#(?:[0-9a-f]{3}|[0-9a-f]{6}|[0-9a-f]{8})$/i.test(value)) return value;
  const fn = /^(rgba?)\(\s*(-?\d+(?:\.\d+)?)\s*,\s*(-?\d+(?:\.\d+)?)\s*,\s*(-?\d+(?:\.\d+)?)\s*(?:,\s*(-?\d+(?:\.\d+)?)\s*)?\)$/i.exec(value);
  if (fn) {
    const alpha = fn[1].toLowerCase() === 'rgba';
    if (alpha !== (fn[5] !== undefined)) return null;
    const channel = (v: string) => Math.round(Math.min(255, Math.max(0, Number(v))));
    const [r, g, b] = [fn[2], fn[3], fn[4]].map(channel);
    if (!alpha) return `rgb(${r}, ${g}, ${b})`;
    const a = Number(fn[5]);
    // An alpha outside 0-1 is not a slip of the pen but a malformed colour: drop it.
    if (a < 0 || a > 1) return null;
    return `rgba(${r}, ${g}, ${b}, ${a})`;
  }
  const name = value.toLowerCase();
  return COLOUR_NAMES.has(name) ? name : null;
}

export type SizeClass = 'tiny' | 'small' | 'medium' | 'large' | 'xlarge';

export function nexusSizeClass(text: string | null | undefined): SizeClass {
  const value = cleanStyleValue(text ?? '').toLowerCase().replace(/;/g, '');
  if (/^(?:xx-small|x-small|tiny)$/.test(value)) return 'tiny';
  if (/^(?:small|smaller)$/.test(value)) return 'small';
  if (/^(?:large|larger|x-large)$/.test(value)) return 'large';
  if (/^(?:xx-large|huge)$/.test(value)) return 'xlarge';
  const signed = /^([+-])\s*(\d+(?:\.\d+)?)$/.exec(value);
  if (signed) {
    const n = Number(signed[2]);
    if (signed[1] === '-') return n >= 2 ? 'tiny' : 'small';
    return n >= 2 ? 'xlarge' : 'large';
  }
  const number = /^(\d+(?:\.\d+)?)\s*(px|pt|%|em|rem)?$/.exec(value);
  if (!number) return 'medium';
  const r = Number(number[1]);
  const unit = number[2];
  if (!unit && r <= 7) return r <= 1 ? 'tiny' : r <= 2 ? 'small' : r >= 7 ? 'xlarge' : r >= 5 ? 'large' : 'medium';
  if (unit === '%') return r <= 75 ? 'tiny' : r <= 90 ? 'small' : r >= 150 ? 'xlarge' : r >= 115 ? 'large' : 'medium';
  if (unit === 'em' || unit === 'rem') return r <= 0.8 ? 'tiny' : r < 1 ? 'small' : r >= 1.55 ? 'xlarge' : r >= 1.2 ? 'large' : 'medium';
  return r <= 9 ? 'tiny' : r <= 11 ? 'small' : r >= 24 ? 'xlarge' : r >= 18 ? 'large' : 'medium';
}

function fontFamilyClass(text: string | null | undefined): 'mono' | 'serif' | 'sans' | null {
  const name = (text ?? '').toLowerCase();
  if (!name) return null;
  if (/consolas|courier|monaco|menlo|mono|fixed|terminal|cascadia|jetbrains|source code|lucida console|inconsolata/.test(name)) return 'mono';
  if (/georgia|garamond|cambria|times|serif/.test(name) && !name.includes('sans')) return 'serif';
  if (/arial|verdana|tahoma|trebuchet|calibri|segoe|helvetica|sans/.test(name)) return 'sans';
  return null;
}

function widthValue(text: string | null | undefined): string | null {
  const value = cleanStyleValue(text ?? '').toLowerCase();
  const percent = /^(\d+(?:\.\d+)?)\s*%$/.exec(value);
  if (percent) return `${Math.min(100, Math.max(10, Number(percent[1])))}%`;
  const pixels = /^(\d+(?:\.\d+)?)\s*(?:px)?$/.exec(value);
  if (pixels) return `${Math.min(900, Math.max(24, Number(pixels[1])))}px`;
  return null;
}

function alignValue(text: string | null | undefined): 'left' | 'center' | 'right' | 'justify' {
  const value = (text ?? '').toLowerCase();
  return value.includes('justify') ? 'justify' : /cent(?:er|re)/.test(value) ? 'center' : value.includes('right') ? 'right' : 'left';
}

function floatValue(text: string | null | undefined): 'left' | 'center' | 'right' {
  const value = (text ?? '').toLowerCase();
  return value.includes('right') ? 'right' : /cent(?:er|re)/.test(value) ? 'center' : 'left';
}

function headingLevel(text: string | null | undefined): number {
  return /^[1-6]$/.test((text ?? '').trim()) ? Number((text ?? '').trim()) : 3;
}

function spanValue(text: string | null | undefined): number | null {
  const n = Number.parseInt(text ?? '', 10);
  return Number.isFinite(n) && n > 1 ? Math.min(6, n) : null;
}

function styleName(text: string): string {
  const declared = /list-style(?:-type)?\s*:\s*([^;]+)/i.exec(text);
  return stripQuotes((declared ? declared[1] : text).trim()).trim();
}

const UNORDERED_STYLES: Record<string, string | null> = {
  '': null, bullet: null, bullets: null, disc: 'disc', circle: 'circle', square: 'square',
  none: 'none', plain: 'none', 'no-bullet': 'none', nobullet: 'none', dash: 'dash', hyphen: 'dash',
  check: 'check', checklist: 'check', checkbox: 'check', tick: 'check',
};
const ORDERED_STYLES: Record<string, string> = {
  '1': '1', decimal: '1', 'decimal-leading-zero': '1', number: '1', numbers: '1', numeric: '1',
  a: 'a', 'lower-alpha': 'a', 'lower-latin': 'a', alpha: 'a',
  A: 'A', 'upper-alpha': 'A', 'upper-latin': 'A',
  i: 'i', 'lower-roman': 'i', roman: 'i', I: 'I', 'upper-roman': 'I',
};

function orderedStyle(text: string): string | null {
  const name = styleName(text);
  if (name === 'A' || name === 'I' || name === 'a' || name === 'i' || name === '1') return name;
  return ORDERED_STYLES[name.toLowerCase()] ?? null;
}

function unorderedStyle(text: string): string | null {
  return UNORDERED_STYLES[styleName(text).toLowerCase()] ?? null;
}

function isOrderedArgument(text: string): boolean {
  const name = styleName(text).toLowerCase();
  if (name in UNORDERED_STYLES) return false;
  return orderedStyle(styleName(text)) !== null;
}

/** Decoded, unquoted, collapsed, cut to `limit`; the short form also loses brackets. */
export function nexusLabel(text: string | null | undefined, limit = LABEL_LIMIT): string {
  let value = collapse(stripQuotes(decodeNexusEntities(text ?? '').trim()));
  if (limit < LABEL_LIMIT) value = collapse(value.replace(/[[\]\r\n]/g, ' '));
  return value.slice(0, limit).trim();
}

// ---------------------------------------------------------------------------------------------
// BBCode tags and their attributes

interface TagAttributes {
  /** `=value` right after the tag name. */
  argument: string | null;
  /** A first word or quoted text when there is no `=`. */
  bare: string | null;
  named: Map<string, string>;
}

function cleanAttributeValue(text: string): string {
  return collapse(
    decodeNexusEntities(text)
      .replace(/^[\s"'=]+/, '')
      .replace(/[\s"']+$/, '')
      .replace(/[[\]\r\n]/g, ' '),
  ).slice(0, ATTRIBUTE_LIMIT);
}

/** Reads the text after a tag's name: `=value`, `name=value` pairs and a bare first word. */
function parseAttributes(rest: string): TagAttributes {
  const named = new Map<string, string>();
  let argument: string | null = null;
  let bare: string | null = null;
  let body = rest;
  if (body.startsWith('=')) {
    // The argument runs to the first named attribute, so `[img=x width=3]` keeps both.
    const quoted = /^=\s*("[^"]*"|'[^']*')/.exec(body);
    if (quoted) {
      argument = cleanAttributeValue(quoted[1]);
      body = body.slice(quoted[0].length);
    } else {
      const next = /\s[a-zA-Z_-]+\s*=/.exec(body);
      argument = cleanAttributeValue(next ? body.slice(1, next.index) : body.slice(1));
      body = next ? body.slice(next.index) : '';
    }
  }
  const pair = /([a-zA-Z_][\w-]*)\s*=\s*("[^"]*"|'[^']*'|[^\s\]]*)/g;
  let match: RegExpExecArray | null;
  let first = true;
  while ((match = pair.exec(body))) {
    if (first && argument === null) {
      const before = body.slice(0, match.index).trim();
      if (before) bare = cleanAttributeValue(before);
    }
    first = false;
    const name = match[1].toLowerCase();
    if (!named.has(name)) named.set(name, cleanAttributeValue(match[2]));
  }
  if (first && argument === null && body.trim()) bare = cleanAttributeValue(body.trim());
  return { argument, bare, named };
}

function attribute(attributes: TagAttributes, ...names: string[]): string | null {
  for (const name of names) {
    const value = attributes.named.get(name);
    if (value) return value;
  }
  return null;
}

const MAIN_ATTRIBUTE_GENERIC = [
  'type', 'src', 'url', 'href', 'data', 'style', 'color', 'background', 'background-color', 'align', 'float',
];
const LABEL_NAMES = ['title', 'label', 'name'];

function mainAttributeNames(tag: string): string[] {
  switch (tag) {
    case 'url':
      return ['href', 'url'];
    case 'img':
      return ['src', 'url'];
    case 'quote':
      return ['name', 'author', 'cite'];
    case 'anchor': case 'bookmark': case 'target': case 'goto': case 'jump':
      return ['id', 'href', 'name', 'target', 'title', 'label'];
    default:
      if (LABELLED_TAGS.has(tag)) return LABEL_NAMES;
      return [...MAIN_ATTRIBUTE_GENERIC, tag];
  }
}

/** The tag's main value: its own attribute names, then the argument, then the bare argument. */
function mainAttribute(tag: string, attributes: TagAttributes): string | null {
  return attribute(attributes, ...mainAttributeNames(tag)) ?? attributes.argument ?? attributes.bare ?? null;
}

const CALLOUTS = ['note', 'info', 'warning', 'important', 'tip'];
const BOXES = ['box', 'panel', 'fieldset', 'notice', 'success', 'danger', 'error'];
const DISCLOSURES = ['collapse', 'details', 'accordion', 'accordionitem'];
const LABELLED_TAGS = new Set(['spoiler', ...DISCLOSURES, 'tab', ...CALLOUTS, ...BOXES, 'li']);
const MEDIA_TAGS = new Set(['youtube', 'video', 'media', 'embed']);

/** One `[tag …]` or `[/tag]` in a text; names of letters and digits, or `*`. */
const TAG_PATTERN = /\[(\/?)([a-zA-Z][a-zA-Z0-9]*|\*)((?:[=\s/])[^[\]\n]*)?\]/g;

interface TagToken {
  start: number;
  end: number;
  closing: boolean;
  name: string;
  rest: string;
}

function tagTokens(text: string): TagToken[] {
  const tokens: TagToken[] = [];
  TAG_PATTERN.lastIndex = 0;
  let match: RegExpExecArray | null;
  while ((match = TAG_PATTERN.exec(text))) {
    tokens.push({ start: match.index, end: match.index + match[0].length, closing: match[1] === '/', name: match[2].toLowerCase(), rest: match[3] ?? '' });
  }
  return tokens;
}

// ---------------------------------------------------------------------------------------------
// Normalisation: HTML becomes BBCode, the dialect's synonyms become one spelling

const HTML_TAG = /<(\/?)([a-zA-Z][a-zA-Z0-9]*)((?:\s[^<>]*)?)\/?>/g;

function htmlAttribute(rest: string, name: string): string | null {
  const pattern = new RegExp(`(?:^|\\s)${name}\\s*=\\s*("[^"]*"|'[^']*'|[^\\s>]+)`, 'i');
  const match = pattern.exec(rest);
  return match ? decodeNexusEntities(stripQuotes(match[1])).trim() : null;
}

function cssProperty(style: string | null, name: string): string | null {
  if (!style) return null;
  const match = new RegExp(`(?:^|;)\\s*${name}\\s*:\\s*([^;]+)`, 'i').exec(style);
  return match ? match[1].trim() : null;
}

/** A value that may stand inside a BBCode attribute: no brackets, quotes or line breaks. */
function bbValue(text: string): string {
  return collapse(text.replace(/[[\]"\r\n]/g, ' ')).slice(0, ATTRIBUTE_LIMIT);
}

function htmlSizeValue(text: string): string | null {
  const value = text.trim().toLowerCase();
  if (/^[a-z-]+$/.test(value)) return value;
  const number = /^(\d+(?:\.\d+)?)\s*(px|em|rem|%)?$/.exec(value);
  if (!number) return null;
  const n = Number(number[1]);
  const unit = number[2] ?? 'px';
  if (unit === '%') return `${Math.min(180, Math.max(60, n))}%`;
  if (unit === 'em' || unit === 'rem') return `${Math.min(1.8, Math.max(0.7, n))}${unit}`;
  return `${Math.min(28, Math.max(9, n))}px`;
}

/** BBCode openers and closers for an element's inline styles, innermost first. */
function inlineStyleTags(rest: string, tag: string): [string, string] {
  const style = htmlAttribute(rest, 'style');
  const wrappers: [string, string][] = [];
  const family = tag === 'font' ? htmlAttribute(rest, 'face') : cssProperty(style, 'font-family');
  if (family) wrappers.push([`[font=${bbValue(family)}]`, '[/font]']);
  const color = (tag === 'font' ? htmlAttribute(rest, 'color') : null) ?? cssProperty(style, 'color');
  if (color) wrappers.push([`[color=${bbValue(color)}]`, '[/color]']);
  const background = cssProperty(style, 'background-color') ?? cssProperty(style, 'background');
  if (background) wrappers.push([`[background=${bbValue(background)}]`, '[/background]']);
  const size = (tag === 'font' ? htmlAttribute(rest, 'size') : null) ?? cssProperty(style, 'font-size');
  const sizeValue = size ? (tag === 'font' && /^[+-]?\d$/.test(size.trim()) ? size.trim() : htmlSizeValue(size)) : null;
  if (sizeValue) wrappers.push([`[size=${bbValue(sizeValue)}]`, '[/size]']);
  const weight = (cssProperty(style, 'font-weight') ?? '').toLowerCase();
  if (/^(?:bold|bolder)$/.test(weight) || Number(weight) >= 600) wrappers.push(['[b]', '[/b]']);
  if (/italic|oblique/i.test(cssProperty(style, 'font-style') ?? '')) wrappers.push(['[i]', '[/i]']);
  const decoration = cssProperty(style, 'text-decoration') ?? cssProperty(style, 'text-decoration-line') ?? '';
  if (/underline/i.test(decoration)) wrappers.push(['[u]', '[/u]']);
  if (/line-through/i.test(decoration)) wrappers.push(['[s]', '[/s]']);
  // Innermost first: the first wrapper sits closest to the content.
  return [wrappers.map((w) => w[0]).reverse().join(''), wrappers.map((w) => w[1]).join('')];
}

function blockAlignment(rest: string): string | null {
  const explicit = htmlAttribute(rest, 'align') ?? cssProperty(htmlAttribute(rest, 'style'), 'text-align');
  if (explicit && /^(?:left|center|centre|right|justify)$/i.test(explicit.trim())) return alignValue(explicit);
  const classes = (htmlAttribute(rest, 'class') ?? '').toLowerCase().split(/\s+/);
  for (const name of classes) {
    const match = /^(?:align-|text-)?(left|center|right|justify)$/.exec(name);
    if (match) return match[1];
  }
  return null;
}

function blockIndent(rest: string): number | null {
  const style = htmlAttribute(rest, 'style');
  const value = cssProperty(style, 'margin-left') ?? cssProperty(style, 'padding-left');
  const match = value ? /^(\d+(?:\.\d+)?)\s*(%|em|rem|px)?$/i.exec(value.trim()) : null;
  if (!match) return null;
  const n = Number(match[1]);
  const unit = (match[2] ?? 'px').toLowerCase();
  const level = Math.round(unit === '%' ? n / 6 : unit === 'em' || unit === 'rem' ? n / 1.5 : n / 28);
  return level >= 1 ? Math.min(4, level) : null;
}

function htmlListStyle(rest: string): string {
  const type = htmlAttribute(rest, 'type');
  if (type) return type;
  const style = cssProperty(htmlAttribute(rest, 'style'), 'list-style-type') ?? cssProperty(htmlAttribute(rest, 'style'), 'list-style');
  if (style) return style.split(/\s+/)[0];
  for (const name of (htmlAttribute(rest, 'class') ?? '').toLowerCase().split(/\s+/)) {
    const style = name.replace(/^list-/, '');
    if (style && (style in UNORDERED_STYLES || style in ORDERED_STYLES)) return style;
  }
  return '';
}

const MEDIA_ELEMENTS = new Set(['iframe', 'embed', 'object', 'video', 'audio']);
const PARAGRAPH_ELEMENTS = new Set(['p', 'div', 'section', 'article']);
const SIMPLE_INLINE: Record<string, string> = {
  small: 'small', big: 'big', cite: 'cite', q: 'q', sub: 'sub', sup: 'sup',
  strong: 'b', b: 'b', em: 'i', i: 'i', u: 'u', s: 's', strike: 's', del: 's',
  code: 'code', kbd: 'code', samp: 'code', tt: 'code', var: 'code',
};

/** One pass over the HTML tags of a text, writing their BBCode forms. */
function htmlToBBCode(text: string): string {
  const lower = text.toLowerCase();
  // Where each element's last closing tag is: an opener with none after it has no content.
  const closers = new Map<string, number>();
  const lastCloser = (name: string) => {
    if (!closers.has(name)) closers.set(name, lower.lastIndexOf(`</${name}`));
    return closers.get(name)!;
  };
  const out: string[] = [];
  // Open elements whose closers depend on what their opener wrote, by name.
  const pending = new Map<string, string[]>();
  const push = (name: string, closer: string) => {
    const stack = pending.get(name) ?? [];
    stack.push(closer);
    pending.set(name, stack);
  };
  const pop = (name: string) => pending.get(name)?.pop() ?? '';
  let summary: { into: number; text: string[] } | null = null;
  let media: { name: string; address: string | null; title: string | null } | null = null;
  let openDetails: number[] = [];
  let last = 0;
  // Its own pattern object: the summary label is converted by a nested call.
  const tags = new RegExp(HTML_TAG.source, 'g');
  let match: RegExpExecArray | null;
  const emitMedia = (address: string | null, title: string | null) => {
    if (address) out.push(`\n\n[media title="${bbValue(title ?? '')}"]${bbValue(address)}[/media]\n\n`);
  };
  while ((match = tags.exec(text))) {
    const between = text.slice(last, match.index);
    last = match.index + match[0].length;
    const closing = match[1] === '/';
    const name = match[2].toLowerCase();
    const rest = match[3] ?? '';
    if (media) {
      // Inside a media element only its sources count; its fallback text is dropped.
      if (!closing && (name === 'source' || name === 'param')) {
        media.address ??= htmlAttribute(rest, 'src') ?? htmlAttribute(rest, 'value') ?? htmlAttribute(rest, 'data');
      } else if (closing && name === media.name) {
        emitMedia(media.address, media.title);
        media = null;
      }
      continue;
    }
    if (summary) {
      summary.text.push(between);
      if (closing && name === 'summary') {
        const label = nexusLabel(htmlToBBCode(summary.text.join(' ')).replace(/<[^>]*>|\[[^\]]*\]/g, ' '), 70);
        out[summary.into] = label ? `\n\n[details=${bbValue(label)}]\n` : '\n\n[details]\n';
        summary = null;
      }
      continue;
    }
    out.push(between);
    if (MEDIA_ELEMENTS.has(name)) {
      if (closing) continue;
      const address = htmlAttribute(rest, 'src') ?? htmlAttribute(rest, 'data') ?? htmlAttribute(rest, 'href');
      const title = htmlAttribute(rest, 'title') ?? htmlAttribute(rest, 'aria-label') ?? htmlAttribute(rest, 'alt');
      if (name !== 'embed' && lastCloser(name) > match.index) media = { name, address, title };
      else emitMedia(address, title);
      continue;
    }
    switch (name) {
      case 'br':
        out.push('\n');
        break;
      case 'details':
        if (closing) {
          if (openDetails.length) {
            openDetails.pop();
            out.push('\n[/details]\n\n');
          } else out.push(' ');
        } else {
          openDetails.push(out.length);
          out.push('\n\n[details]\n');
        }
        break;
      case 'summary':
        if (!closing && openDetails.length && lastCloser('summary') > match.index) {
          summary = { into: openDetails[openDetails.length - 1], text: [] };
        } else out.push(' ');
        break;
      case 'h1': case 'h2': case 'h3': case 'h4': case 'h5': case 'h6':
        out.push(closing ? '[/heading]\n\n' : `\n\n[heading=${name[1]}]`);
        break;
      case 'blockquote': {
        const cite = closing ? null : htmlAttribute(rest, 'cite');
        out.push(closing ? '[/quote]\n\n' : cite ? `\n\n[quote=${bbValue(cite)}]` : '\n\n[quote]');
        break;
      }
      case 'hr':
        out.push('\n\n[hr]\n\n');
        break;
      case 'pre':
        out.push(closing ? '[/code]\n\n' : '\n\n[code]');
        break;
      case 'center':
        out.push(closing ? '[/center]\n\n' : '\n\n[center]');
        break;
      case 'font': case 'span':
        if (closing) out.push(pop(name));
        else {
          const [open, close] = inlineStyleTags(rest, name);
          out.push(open);
          push(name, close);
        }
        break;
      case 'abbr': case 'acronym':
        if (closing) out.push(pop(name));
        else {
          const title = htmlAttribute(rest, 'title');
          out.push(title ? `[abbr=${bbValue(title)}]` : '');
          push(name, title ? '[/abbr]' : '');
        }
        break;
      case 'mark': {
        const background = cssProperty(htmlAttribute(rest, 'style'), 'background-color') ?? cssProperty(htmlAttribute(rest, 'style'), 'background');
        out.push(closing ? '[/highlight]' : `[highlight=${bbValue(background ?? 'yellow')}]`);
        break;
      }
      case 'figure':
        out.push(closing ? '\n[/box]\n' : '\n[box=Media]\n');
        break;
      case 'figcaption':
        out.push(closing ? '[/caption]' : '\n[caption]');
        break;
      case 'dl':
        out.push(closing ? '\n[/dl]\n' : '\n[dl]\n');
        break;
      case 'dt':
        out.push(closing ? '[/dt]' : '\n[dt]');
        break;
      case 'dd':
        out.push(closing ? '[/dd]' : '[dd]');
        break;
      case 'table':
        out.push(closing ? '\n[/table]\n' : '\n[table]\n');
        break;
      case 'tbody': case 'thead': case 'tfoot':
        break;
      case 'tr':
        out.push(closing ? '[/tr]\n' : '\n[tr]');
        break;
      case 'th': case 'td': {
        if (closing) {
          out.push(`[/${name}]`);
          break;
        }
        const parts: string[] = [];
        const colspan = spanValue(htmlAttribute(rest, 'colspan'));
        const rowspan = spanValue(htmlAttribute(rest, 'rowspan'));
        const width = htmlAttribute(rest, 'width') ?? cssProperty(htmlAttribute(rest, 'style'), 'width');
        const align = htmlAttribute(rest, 'align') ?? cssProperty(htmlAttribute(rest, 'style'), 'text-align');
        if (colspan) parts.push(`colspan=${colspan}`);
        if (rowspan) parts.push(`rowspan=${rowspan}`);
        if (width) parts.push(`width="${bbValue(width)}"`);
        if (align) parts.push(`align="${bbValue(align)}"`);
        out.push(`[${name}${parts.length ? ' ' + parts.join(' ') : ''}]`);
        break;
      }
      case 'ul': {
        if (closing) {
          out.push('\n[/list]\n');
          break;
        }
        const style = unorderedStyle(htmlListStyle(rest));
        out.push(style ? `\n[list=${style}]\n` : '\n[list]\n');
        break;
      }
      case 'ol': {
        if (closing) {
          out.push('\n[/olist]\n');
          break;
        }
        const type = orderedStyle(htmlListStyle(rest));
        const start = listStart(htmlAttribute(rest, 'start'));
        if (start) out.push(`\n[olist type="${type ?? '1'}" start="${start}"]\n`);
        else out.push(type ? `\n[olist=${type}]\n` : '\n[olist]\n');
        break;
      }
      case 'li':
        out.push(closing ? '' : '\n[*]');
        break;
      case 'a':
        if (closing) out.push(pop('a'));
        else {
          const href = htmlAttribute(rest, 'href');
          out.push(href ? `[url=${bbValue(href)}]` : '');
          push('a', href ? '[/url]' : '');
        }
        break;
      case 'img': {
        const src = htmlAttribute(rest, 'src');
        if (!src || closing) break;
        const style = htmlAttribute(rest, 'style');
        const marginLeft = cssProperty(style, 'margin-left');
        const align =
          htmlAttribute(rest, 'align') ??
          cssProperty(style, 'float') ??
          cssProperty(style, 'text-align') ??
          (marginLeft === 'auto' && cssProperty(style, 'margin-right') === 'auto' ? 'center' : null);
        const width = widthValue(htmlAttribute(rest, 'width') ?? cssProperty(style, 'width'));
        const height = widthValue(htmlAttribute(rest, 'height') ?? cssProperty(style, 'height'));
        const alt = htmlAttribute(rest, 'alt') ?? htmlAttribute(rest, 'aria-label');
        const title = htmlAttribute(rest, 'title') ?? htmlAttribute(rest, 'aria-label');
        const parts = [
          align ? `align="${bbValue(align)}"` : '',
          width ? `width="${width}"` : '',
          height ? `height="${height}"` : '',
          alt ? `alt="${bbValue(alt).slice(0, 120)}"` : '',
          title ? `title="${bbValue(title).slice(0, 120)}"` : '',
        ].filter(Boolean);
        out.push(`[img${parts.length ? ' ' + parts.join(' ') : ''}]${bbValue(src)}[/img]`);
        break;
      }
      default:
        if (PARAGRAPH_ELEMENTS.has(name)) {
          if (closing) {
            out.push(pop(name) + '\n\n');
            break;
          }
          const align = blockAlignment(rest);
          const indent = blockIndent(rest);
          const [styleOpen, styleClose] = inlineStyleTags(rest, name);
          const opens = (indent ? `[indent=${indent}]` : '') + (align ? `[align=${align}]` : '') + styleOpen;
          const closes = styleClose + (align ? '[/align]' : '') + (indent ? '[/indent]' : '');
          out.push('\n\n' + opens);
          push(name, closes);
        } else if (SIMPLE_INLINE[name]) {
          out.push(`[${closing ? '/' : ''}${SIMPLE_INLINE[name]}]`);
        } else out.push(' ');
    }
  }
  if (summary) out.push(summary.text.join(' '));
  if (!media) out.push(text.slice(last));
  else emitMedia(media.address, media.title);
  openDetails = [];
  return out.join('');
}

const RULE_TAGS = new Set(['hr', 'line', 'rule', 'divider', 'separator', 'hrule', 'horizontalrule']);
const CODE_SYNONYMS = new Set(['pre', 'raw', 'noparse', 'codebox', 'plaintext', 'plain', 'fixed']);
const OWN_LINE_TAGS = new Set(['columns', 'cols', 'column', 'col', 'tabs', ...CALLOUTS, ...BOXES, ...DISCLOSURES]);
const RENAMES: Record<string, string> = {
  centre: 'center', colour: 'color', bgcolour: 'background', backgroundcolour: 'background', bcolor: 'background',
  strikethrough: 's', strikeout: 's', hidden: 'spoiler', spoilerblock: 'spoiler', row: 'tr', cell: 'td',
};
const IMAGE_SIDES: Record<string, string> = {
  imgleft: 'left', imageleft: 'left', imgright: 'right', imageright: 'right', imgcenter: 'center', imagecenter: 'center',
};
/** Tags whose space-separated attributes fold into their argument form. */
const ARGUMENT_FORM_TAGS = new Set([
  'url', 'quote', 'spoiler', 'tab', ...CALLOUTS, ...BOXES, ...DISCLOSURES, 'anchor', 'bookmark', 'target', 'goto', 'jump',
  'align', 'background', 'bgcolor', 'columns', 'cols', 'float', 'color', 'heading', 'highlight', 'indent', 'size',
  'youtube', 'video', 'media', 'embed',
]);

function imageTag(attributes: TagAttributes, align: string | null): string {
  const src = attribute(attributes, 'src', 'url') ?? attributes.argument;
  const values: [string, string | null][] = [
    ['src', src],
    ['align', align ?? attribute(attributes, 'align', 'float', 'position')],
    ['width', attribute(attributes, 'width', 'w')],
    ['height', attribute(attributes, 'height', 'h')],
    ['alt', attribute(attributes, 'alt')],
    ['title', attribute(attributes, 'title')],
  ];
  const parts = values.filter(([, v]) => v).map(([k, v]) => `${k}="${bbValue(v!)}"`);
  return `[img${parts.length ? ' ' + parts.join(' ') : ''}]`;
}

/** A newline unless the output so far already ends a line. */
function lineStartIn(out: string[]): string {
  for (let i = out.length - 1; i >= 0; i--) {
    if (out[i]) return /\n[ \t]*$/.test(out[i]) ? '' : '\n';
  }
  return '';
}

/** One pass over the BBCode tags, writing each synonym in its one spelling. */
/** Tags this pass rewrites even when they carry no attributes. */
const CANONICAL_NAMES = new Set([
  '*', 'br', 'break', 'nl', 'newline', ...CODE_SYNONYMS, 'p', 'paragraph', ...Object.keys(IMAGE_SIDES), 'thumb', 'thumbnail',
  'image', 'li', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'headline', 'subhead', 'subheading', 'h', 'header', 'title', 'subtitle',
  'ul', 'list', 'ol', 'olist', ...RULE_TAGS, ...Object.keys(RENAMES), ...OWN_LINE_TAGS, 'table', 'clear', 'caption',
]);

function canonicalBBCode(text: string): string {
  const out: string[] = [];
  let last = 0;
  for (const token of tagTokens(text)) {
    out.push(text.slice(last, token.start));
    last = token.end;
    const original = text.slice(token.start, token.end);
    // Most tags of a long text are plain [b] or [/quote]: they stay as written.
    if (!token.rest && !CANONICAL_NAMES.has(token.name)) {
      out.push(original);
      continue;
    }
    let name = RENAMES[token.name] ?? token.name;
    const attributes = parseAttributes(token.rest.replace(/\/\s*$/, ''));
    const close = token.closing ? '/' : '';
    if (name === '*') {
      if (token.closing) continue;
      const title = attributes.argument ? nexusLabel(attributes.argument, 60) : '';
      out.push(lineStartIn(out) + (title ? `[*][b]${title}[/b] ` : '[*]'));
      continue;
    }
    if (/^(?:br|break|nl|newline)$/.test(name)) {
      out.push(token.closing ? '' : '\n');
      continue;
    }
    if (CODE_SYNONYMS.has(name)) name = 'code';
    if (name === 'p' || name === 'paragraph') {
      out.push('\n\n');
      continue;
    }
    if (IMAGE_SIDES[name]) {
      out.push(token.closing ? '[/img]' : imageTag(attributes, IMAGE_SIDES[name]));
      continue;
    }
    if (name === 'thumb' || name === 'thumbnail' || name === 'image' || (name === 'img' && attributes.named.size > 0)) {
      out.push(token.closing ? '[/img]' : imageTag(attributes, null));
      continue;
    }
    if (name === 'li') {
      if (token.closing) continue;
      const title = nexusLabel(attribute(attributes, ...LABEL_NAMES) ?? attributes.argument ?? '', 60);
      out.push(lineStartIn(out) + (title ? `[*][b]${title}[/b] ` : '[*]'));
      continue;
    }
    const heading = /^h([1-6])$/.exec(name);
    if (heading) {
      out.push(token.closing ? '[/heading]' : `[heading=${heading[1]}]`);
      continue;
    }
    if (/^(?:headline|subhead|subheading|h|header|title|subtitle)$/.test(name)) {
      const fallback = name === 'subtitle' ? '4' : /^(?:h|header|title)$/.test(name) ? '2' : '3';
      const level = attributes.argument && /^[1-6]$/.test(attributes.argument) ? attributes.argument : fallback;
      out.push(token.closing ? '[/heading]' : `[heading=${level}]`);
      continue;
    }
    if (name === 'ul' || name === 'list' || name === 'ol' || name === 'olist') {
      if (token.closing) {
        out.push('\n[/list]\n');
        continue;
      }
      const argument = attributes.argument ?? attribute(attributes, 'type', 'style') ?? '';
      const start = listStart(attribute(attributes, 'start', 'value'));
      const ordered = name === 'ol' || name === 'olist' || isOrderedArgument(argument);
      if (ordered) {
        const style = orderedStyle(argument) ?? '1';
        out.push(start ? `\n[olist type="${style}" start="${start}"]\n` : `\n[olist=${style}]\n`);
      } else {
        const style = unorderedStyle(argument);
        out.push(style ? `\n[list=${style}]\n` : '\n[list]\n');
      }
      continue;
    }
    if (RULE_TAGS.has(name)) {
      if (token.closing) continue;
      const label = nexusLabel(attribute(attributes, 'title', 'label', 'name') ?? attributes.argument ?? '', 70);
      out.push(label ? `\n\n[hr]\n\n[heading=4]${label}[/heading]\n\n` : '\n\n[hr]\n\n');
      continue;
    }
    let tag = original;
    if (name !== token.name || (!token.closing && attributes.argument === null && attributes.named.size > 0 && ARGUMENT_FORM_TAGS.has(name))) {
      const main = token.closing ? null : mainAttribute(name, attributes);
      tag = `[${close}${name}${main ? `=${bbValue(main)}` : ''}]`;
      // A renamed tag keeps its argument as written.
      if (!token.closing && name !== token.name && attributes.named.size === 0) tag = `[${name}${token.rest}]`;
    }
    if (OWN_LINE_TAGS.has(name) || name === 'table' || name === 'clear') out.push(`\n${tag}\n`);
    else if (name === 'caption' && !token.closing) out.push(`\n${tag}`);
    else out.push(tag);
  }
  out.push(text.slice(last));
  return out.join('');
}

/** Every text operation starts here: one spelling for everything, line layout cleaned up. */
export function normalizeNexusText(text: string | null | undefined): string {
  let value = (text ?? '').replace(/\r\n?/g, '\n');
  value = htmlToBBCode(value);
  value = decodeNexusEntities(value);
  value = canonicalBBCode(value);
  return value
    .replace(/^[ \t]*([-=_*])\1{2,}[ \t]*$/gm, '\n\n[hr]\n\n')
    .replace(/(\[(?:list|olist)(?:[= ][^\]\n]*)?\])\n{2,}/gi, '$1\n')
    .replace(/\n{2,}(\[\/(?:list|olist)\])/gi, '\n$1')
    .replace(/([^\n])\n(\[(?:list|olist)(?:[= ][^\]\n]*)?\])/gi, '$1\n\n$2')
    .replace(/(\[\/(?:list|olist)\])\n([^\n[])/gi, '$1\n\n$2')
    .replace(/[ \t]+\n/g, '\n')
    .replace(/\n{4,}/g, '\n\n\n')
    .trim();
}

// ---------------------------------------------------------------------------------------------
// Plain text and images

const STRUCTURAL_TAGS = new Set([
  'columns', 'cols', 'column', 'col', 'tabs', 'tab', ...CALLOUTS, ...BOXES, ...DISCLOSURES, 'hidden', 'spoilerblock',
  'caption', 'dl', 'dt', 'dd', 'nextcol',
]);

/** Plain text of a mod-site text: links as "label (address)", items as "- ", cells with " | ". */
export function nexusPlainText(text: string | null | undefined): string {
  const normal = normalizeNexusText(text);
  const out: string[] = [];
  let last = 0;
  let skipImage = false;
  let mediaPrefix: string | null = null;
  const urlStack: (string | null)[] = [];
  for (const token of tagTokens(normal)) {
    const between = normal.slice(last, token.start);
    last = token.end;
    if (!skipImage) out.push(mediaPrefix !== null ? mediaPrefix + between : between);
    mediaPrefix = null;
    const attributes = parseAttributes(token.rest);
    switch (token.name) {
      case 'img':
        if (!token.closing) {
          skipImage = true;
          out.push(' ');
        } else skipImage = false;
        break;
      case 'url':
        if (!token.closing) urlStack.push(attributes.argument ?? attribute(attributes, 'href', 'url'));
        else {
          const address = urlStack.pop();
          if (address) out.push(` (${address})`);
        }
        break;
      case '*':
        out.push(lineStartIn(out) + (attributes.argument ? `- ${attributes.argument} ` : '- '));
        break;
      case 'li':
        if (!token.closing) out.push(lineStartIn(out) + '- ');
        break;
      case 'table': case 'tr':
        out.push('\n');
        break;
      case 'td': case 'th':
        if (token.closing) out.push(' | ');
        break;
      case 'hr':
        out.push('\n---\n');
        break;
      case 'youtube':
        if (!token.closing) mediaPrefix = 'YouTube: ';
        break;
      case 'video': case 'media': case 'embed':
        if (!token.closing) mediaPrefix = 'Media: ';
        break;
      default:
        if (STRUCTURAL_TAGS.has(token.name)) out.push('\n');
    }
  }
  if (!skipImage) out.push((mediaPrefix ?? '') + normal.slice(last));
  return out
    .join('')
    .replace(/[ \t]+/g, ' ')
    .replace(/\n[ \t]+/g, '\n')
    .replace(/\n{3,}/g, '\n\n')
    .trim();
}

export function nexusPlainTextOr(text: string | null | undefined, fallback: string): string {
  try {
    return nexusPlainText(text) || fallback;
  } catch {
    return fallback;
  }
}

/** The safe, repeat-free addresses of the images in a text. */
export function nexusTextImages(text: string | null | undefined): string[] {
  const normal = normalizeNexusText(text);
  const found = new Set<string>();
  const add = (value: string | null | undefined) => {
    const link = safeNexusLink(value);
    if (link) found.add(link);
  };
  let open: { end: number } | null = null;
  for (const token of tagTokens(normal)) {
    if (token.name !== 'img') continue;
    if (!token.closing) {
      const attributes = parseAttributes(token.rest);
      add(attribute(attributes, 'src', 'url') ?? attributes.argument);
      open = { end: token.end };
    } else if (open) {
      add(normal.slice(open.end, token.start).trim());
      open = null;
    }
  }
  return [...found];
}

// ---------------------------------------------------------------------------------------------
// Inline rendering: a tag tree of the known tags, everything else text

const INLINE_TAGS = new Set(
  (
    'b i u s strike strikethrough del sub sup small big mark abbr acronym cite q url img image thumb thumbnail ' +
    'color colour background bgcolor bgcolour backgroundcolour bcolor highlight size center centre left right justify ' +
    'align indent code pre tt kbd samp var quote spoiler collapse details accordion accordionitem font heading h header ' +
    'title subtitle caption h1 h2 h3 h4 h5 h6 float clear anchor bookmark target goto jump youtube video media embed ' +
    'columns cols column col nextcol tabs tab dl dt dd note info warning important tip box panel fieldset notice ' +
    'success danger error'
  ).split(' '),
);

interface InlineNode {
  name: string;
  attributes: TagAttributes;
  children: (InlineNode | string)[];
  /** The source text of the opener, shown when the node is rendered as text. */
  selfClosing: boolean;
}

function imageAddressFromAttributes(attributes: TagAttributes): string | null {
  return safeNexusLink(attribute(attributes, 'src', 'url') ?? attributes.argument);
}

function parseInline(text: string): InlineNode {
  const root: InlineNode = { name: '', attributes: { argument: null, bare: null, named: new Map() }, children: [], selfClosing: false };
  const stack: InlineNode[] = [root];
  let last = 0;
  const addText = (value: string) => {
    if (!value) return;
    const children = stack[stack.length - 1].children;
    const previous = children[children.length - 1];
    if (typeof previous === 'string') children[children.length - 1] = previous + value;
    else children.push(value);
  };
  for (const token of tagTokens(text)) {
    addText(text.slice(last, token.start));
    last = token.end;
    const source = text.slice(token.start, token.end);
    if (!INLINE_TAGS.has(token.name)) {
      addText(source);
      continue;
    }
    if (token.closing) {
      let index = stack.length - 1;
      while (index > 0 && stack[index].name !== token.name) index--;
      if (index > 0) stack.length = index;
      continue;
    }
    const explicitSelfClose = /\/\s*$/.test(token.rest);
    const attributes = parseAttributes(token.rest.replace(/\/\s*$/, ''));
    const selfClosing =
      explicitSelfClose ||
      token.name === 'clear' ||
      token.name === 'nextcol' ||
      (/^(?:anchor|bookmark|target|goto|jump)$/.test(token.name) && (attributes.argument !== null || attributes.named.size > 0)) ||
      (/^(?:img|image|thumb|thumbnail)$/.test(token.name) && imageAddressFromAttributes(attributes) !== null);
    const node: InlineNode = { name: token.name, attributes, children: [], selfClosing };
    if (selfClosing) {
      stack[stack.length - 1].children.push(node);
      continue;
    }
    if (stack.length > MAX_INLINE_DEPTH) {
      addText(source);
      continue;
    }
    stack[stack.length - 1].children.push(node);
    stack.push(node);
  }
  addText(text.slice(last));
  return root;
}

function renderInlineText(text: string): string {
  return escapeHtml(text.replace(/\t/g, '    '))
    .replace(/ {2,}/g, (run) => {
      const rest = run.length - 1;
      return ' ' + '&nbsp;'.repeat(Math.min(rest, 8)) + (rest > 8 ? ' ' : '');
    })
    .replace(/\n/g, '<br>');
}

function plainOfNode(node: InlineNode | string): string {
  return typeof node === 'string' ? node : node.children.map(plainOfNode).join('');
}

function classAttribute(...names: (string | null | false | undefined)[]): string {
  return ` class="${names.filter(Boolean).join(' ')}"`;
}

function styleAttribute(parts: [string, string | null][]): string {
  const declared = parts.filter(([, value]) => value).map(([name, value]) => `${name}: ${value}`);
  return declared.length ? ` style="${escapeAttribute(declared.join('; '))}"` : '';
}

function linkHtml(address: string, inner: string, className?: string): string {
  return `<a${className ? classAttribute(className) : ''} href="${escapeAttribute(address)}" target="_blank" rel="noreferrer noopener">${inner}</a>`;
}

function labelOf(node: InlineNode): string {
  return nexusLabel(attribute(node.attributes, ...LABEL_NAMES) ?? node.attributes.argument ?? node.attributes.bare ?? '');
}

const CALLOUT_LABELS: Record<string, string> = { note: 'Note', info: 'Info', warning: 'Warning', important: 'Important', tip: 'Tip' };
const BOX_LABELS: Record<string, string> = {
  box: '', panel: 'Panel', fieldset: 'Section', notice: 'Notice', success: 'Confirmed', danger: 'Important', error: 'Important',
};

interface MediaLink {
  address: string;
  label: string;
}

function mediaLink(tag: string, attributes: TagAttributes, inner: string): MediaLink | null {
  let address = safeNexusLink(attribute(attributes, 'src', 'url', 'href', 'data'));
  const main = mainAttribute(tag, attributes);
  if (!address && main) {
    address = safeNexusLink(main);
    if (!address && tag === 'youtube' && /^[\w-]{6,32}$/.test(main)) address = `${VIDEO_WATCH}?v=${encodeURIComponent(main)}`;
  }
  if (!address) {
    const text = inner.trim();
    address = safeNexusLink(text);
    if (!address && tag === 'youtube' && /^[\w-]{6,32}$/.test(text)) address = `${VIDEO_WATCH}?v=${encodeURIComponent(text)}`;
  }
  if (!address) return null;
  const label = nexusLabel(attribute(attributes, 'title', 'label', 'name') ?? '') || (tag === 'youtube' ? 'YouTube Video' : tag === 'video' ? 'Video' : 'Media');
  return { address, label };
}

function addressLabel(address: string): string {
  const url = new URL(address);
  return url.host.replace(/^www\./, '') + url.pathname;
}

function renderNode(node: InlineNode | string): string {
  if (typeof node === 'string') return renderInlineText(node);
  const children = () => node.children.map(renderNode).join('');
  const attrs = node.attributes;
  const main = () => mainAttribute(node.name, attrs);
  switch (node.name) {
    case 'b': return `<strong>${children()}</strong>`;
    case 'i': return `<em>${children()}</em>`;
    case 'u': return `<u>${children()}</u>`;
    case 'sub': return `<sub>${children()}</sub>`;
    case 'sup': return `<sup>${children()}</sup>`;
    case 's': case 'strike': case 'strikethrough': case 'del': return `<s>${children()}</s>`;
    case 'small': return `<span class="nexus-rich-size-small">${children()}</span>`;
    case 'big': return `<span class="nexus-rich-size-large">${children()}</span>`;
    case 'mark':
      return `<span class="nexus-rich-highlight"${styleAttribute([['background-color', safeNexusColor(main()) ?? 'yellow']])}>${children()}</span>`;
    case 'abbr': case 'acronym': {
      const title = nexusLabel(attribute(attrs, 'title') ?? attrs.argument ?? '');
      return `<abbr class="nexus-rich-abbr"${title ? ` title="${escapeAttribute(title)}"` : ''}>${children()}</abbr>`;
    }
    case 'cite': return `<cite class="nexus-rich-cite">${children()}</cite>`;
    case 'q': return `<q>${children()}</q>`;
    case 'url': {
      const fromAttribute = safeNexusLink(attribute(attrs, 'href', 'url') ?? attrs.argument);
      const address = fromAttribute ?? safeNexusLink(plainOfNode(node).trim());
      if (!address) return children();
      const inner = node.children.length ? children() : escapeHtml(address);
      return linkHtml(address, inner);
    }
    case 'img': case 'image': case 'thumb': case 'thumbnail': {
      const fromAttributes = imageAddressFromAttributes(attrs);
      const address = fromAttributes ?? safeNexusLink(plainOfNode(node).trim());
      if (!address) return children();
      const align = attribute(attrs, 'align', 'float', 'position') ?? (attrs.bare && !safeNexusLink(attrs.bare) ? attrs.bare : null);
      const alt = nexusLabel(attribute(attrs, 'alt') ?? '', 120);
      const title = nexusLabel(attribute(attrs, 'title') ?? '', 120);
      const image =
        `<img${classAttribute('nexus-rich-image', align && `nexus-rich-image-${floatValue(align)}`)} src="${escapeAttribute(address)}"` +
        ` alt="${escapeAttribute(alt)}"${title ? ` title="${escapeAttribute(title)}"` : ''}` +
        `${styleAttribute([['width', widthValue(attribute(attrs, 'width', 'w'))], ['height', widthValue(attribute(attrs, 'height', 'h'))]])} loading="lazy">`;
      return fromAttributes ? image + children() : image;
    }
    case 'color': case 'colour': {
      const colour = safeNexusColor(main());
      return colour ? `<span${styleAttribute([['color', colour]])}>${children()}</span>` : children();
    }
    case 'background': case 'bgcolor': case 'bgcolour': case 'backgroundcolour': case 'bcolor': case 'highlight': {
      const colour = safeNexusColor(main()) ?? (node.name === 'highlight' ? 'yellow' : null);
      return colour ? `<span class="nexus-rich-highlight"${styleAttribute([['background-color', colour]])}>${children()}</span>` : children();
    }
    case 'size': return `<span class="nexus-rich-size-${nexusSizeClass(main())}">${children()}</span>`;
    case 'center': case 'centre': case 'left': case 'right': case 'justify': case 'align': {
      const side = node.name === 'align' ? alignValue(main()) : alignValue(node.name);
      return `<span class="nexus-rich-align-${side}">${children()}</span>`;
    }
    case 'indent':
      return `<span class="nexus-rich-indent-inline nexus-rich-indent-${clampedInteger(main(), 1, 4, 1)}">${children()}</span>`;
    case 'float': return `<span class="nexus-rich-float nexus-rich-float-${floatValue(main())}">${children()}</span>`;
    case 'clear': return `<span class="nexus-rich-clear"></span>${children()}`;
    case 'columns': case 'cols': return `<span class="nexus-rich-columns-inline">${children()}</span>`;
    case 'column': case 'col': case 'tab': case 'dl': case 'dt': case 'dd': return children();
    case 'nextcol': return '<br>';
    case 'note': case 'info': case 'warning': case 'important': case 'tip': {
      const label = labelOf(node) || CALLOUT_LABELS[node.name];
      return `<span class="nexus-rich-callout-inline nexus-rich-callout-${node.name}"><b>${escapeHtml(label)}</b> ${children()}</span>`;
    }
    case 'code': case 'pre': case 'tt': case 'kbd': case 'samp': case 'var':
      return `<code>${escapeHtml(plainOfNode(node))}</code>`;
    case 'quote': {
      const name = nexusLabel(main() ?? '');
      return `<blockquote>${name ? `<cite>${escapeHtml(name)}</cite>` : ''}${children()}</blockquote>`;
    }
    case 'spoiler': case 'collapse': case 'details': case 'accordion': case 'accordionitem': {
      const label = labelOf(node);
      return `<span class="nexus-rich-spoiler">${label ? `<b>${escapeHtml(label)}</b> ` : ''}${children()}</span>`;
    }
    case 'heading': case 'h': case 'header': case 'title': case 'subtitle':
    case 'h1': case 'h2': case 'h3': case 'h4': case 'h5': case 'h6': {
      const level = node.name === 'heading' ? headingLevel(main()) : node.name === 'subtitle' ? 4 : /^h[1-6]$/.test(node.name) ? Number(node.name[1]) : 2;
      return `<span class="nexus-rich-heading nexus-rich-heading-${level}">${children()}</span>`;
    }
    case 'caption': return `<span class="nexus-rich-caption">${children()}</span>`;
    case 'anchor': case 'bookmark': case 'target': {
      const title = nexusLabel(mainAttribute(node.name, attrs) ?? '');
      return `<span class="nexus-rich-anchor"${title ? ` title="${escapeAttribute(title)}"` : ''}>${children()}</span>`;
    }
    case 'goto': case 'jump': {
      const inner = children() || escapeHtml(nexusLabel(mainAttribute(node.name, attrs) ?? '') || 'Jump');
      return `<span class="nexus-rich-anchor-ref">${inner}</span>`;
    }
    case 'youtube': case 'video': case 'media': case 'embed': {
      const link = mediaLink(node.name, attrs, plainOfNode(node));
      return link ? linkHtml(link.address, escapeHtml(`Open ${link.label}`), 'nexus-rich-media-link') : children();
    }
    case 'font': {
      const colour = safeNexusColor(attribute(attrs, 'color'));
      const background = safeNexusColor(attribute(attrs, 'background', 'background-color', 'bgcolor'));
      const size = attribute(attrs, 'size', 'font-size');
      const family = fontFamilyClass(attribute(attrs, 'face', 'font', 'font-family') ?? attrs.argument ?? attrs.bare);
      if (!colour && !background && !size && !family) return children();
      return (
        `<span${classAttribute('nexus-rich-font', family && `nexus-rich-font-${family}`, size && `nexus-rich-size-${nexusSizeClass(size)}`)}` +
        `${styleAttribute([['color', colour], ['background-color', background]])}>${children()}</span>`
      );
    }
    case 'box': case 'panel': case 'fieldset': case 'notice': case 'success': case 'danger': case 'error': {
      const label = labelOf(node);
      return `<span class="nexus-rich-box-inline nexus-rich-box-${node.name}">${label ? `<b>${escapeHtml(label)}</b> ` : ''}${children()}</span>`;
    }
    default:
      return children();
  }
}

function renderInline(text: string): string {
  const flat = text
    .replace(/\[\/?(?:list|olist)(?:[= ][^\]\n]*)?\]/gi, '\n')
    .replace(/\[\*\]/g, '\n- ');
  return renderNode(parseInline(flat));
}

// ---------------------------------------------------------------------------------------------
// Block rendering

const BLOCK_TAGS = new Set([
  'table', 'list', 'olist', 'dl', 'quote', 'spoiler', ...DISCLOSURES, 'indent', 'center', 'left', 'right', 'align',
  'justify', 'code', 'heading', 'float', 'youtube', 'video', 'media', 'embed', 'columns', 'cols', 'tabs', ...CALLOUTS, ...BOXES,
]);

function family(name: string): string {
  return name === 'olist' ? 'list' : name;
}

interface BlockSpan {
  start: number;
  end: number;
  name: string;
  token: TagToken;
  innerStart: number;
  innerEnd: number;
}

/**
 * Block tags that start a line and have a matching closer. Closers match openers by counting
 * within each family, done here with one stack per family so the pass stays linear.
 */
function blockSpans(text: string): BlockSpan[] {
  const tokens = tagTokens(text).filter((t) => BLOCK_TAGS.has(t.name));
  const matched = new Map<TagToken, TagToken>();
  const stacks = new Map<string, TagToken[]>();
  for (const token of tokens) {
    const key = family(token.name);
    const stack = stacks.get(key) ?? [];
    stacks.set(key, stack);
    if (!token.closing) stack.push(token);
    else {
      const opener = stack.pop();
      if (opener) matched.set(opener, token);
    }
  }
  const spans: BlockSpan[] = [];
  let cursor = 0;
  for (const token of tokens) {
    if (token.closing || token.start < cursor) continue;
    const lineStart = /(?:^|\n)[ \t]*$/.test(text.slice(Math.max(cursor, token.start - 64), token.start)) || text.slice(cursor, token.start).trim() === '';
    if (!lineStart) continue;
    const closer = matched.get(token);
    if (closer) {
      spans.push({ start: token.start, end: closer.end, name: token.name, token, innerStart: token.end, innerEnd: closer.start });
      cursor = closer.end;
    } else if (family(token.name) === 'list' && text.indexOf('[*]', token.end) >= 0) {
      spans.push({ start: token.start, end: text.length, name: token.name, token, innerStart: token.end, innerEnd: text.length });
      cursor = text.length;
    }
  }
  return spans;
}

interface ListItem {
  level: number;
  kind: string;
  ordered: boolean;
  style: string | null;
  start: number | null;
  text: string;
}

const ITEM_LINE = /^([ \t]*)(?:(\[\*\])|([-*+•])[ \t]+|(\d{1,3})[.)][ \t]+|([a-zA-Z])[.)][ \t]+)(.*)$/;

function listItem(line: string): ListItem | null {
  const match = ITEM_LINE.exec(line);
  if (!match) return null;
  const indent = match[1].replace(/\t/g, '    ').length;
  const level = Math.min(4, Math.floor(indent / 2));
  if (match[2]) return { level, kind: 'explicit', ordered: false, style: null, start: null, text: match[6] };
  if (match[3]) return { level, kind: 'bullet', ordered: false, style: null, start: null, text: match[6] };
  if (match[4]) return { level, kind: 'number', ordered: true, style: '1', start: listStart(match[4]), text: match[6] };
  const upper = match[5] === match[5].toUpperCase();
  return { level, kind: upper ? 'upper' : 'lower', ordered: true, style: upper ? 'A' : 'a', start: null, text: match[6] };
}

function listOpen(item: ListItem): string {
  if (!item.ordered) return '<ul>';
  return `<ol type="${item.style ?? '1'}"${item.start ? ` start="${item.start}"` : ''}>`;
}

/** Items nested by indent: at most 3 levels, one deeper than the previous; a new kind reopens. */
function renderItemTree(items: ListItem[], level: number): string {
  const out: string[] = [];
  const open: ListItem[] = [];
  let depth = -1;
  let baseLevel = items[0]?.level ?? 0;
  for (const item of items) {
    let want = Math.min(2, Math.max(0, item.level - baseLevel), depth + 1);
    if (want < 0) want = 0;
    while (depth > want) {
      out.push('</li>', open.pop()!.ordered ? '</ol>' : '</ul>');
      depth--;
    }
    // The first item decides the top-level list; a new kind reopens only nested lists.
    if (depth === want && depth > 0 && open[depth].kind !== item.kind) {
      out.push('</li>', open.pop()!.ordered ? '</ol>' : '</ul>');
      depth--;
    }
    if (depth < want) {
      out.push(listOpen(item));
      open.push(item);
      depth++;
    } else out.push('</li>');
    out.push(`<li>${renderItemContent(item.text, level)}`);
    if (depth === 0) baseLevel = Math.min(baseLevel, item.level);
  }
  while (depth >= 0) {
    out.push('</li>', open.pop()!.ordered ? '</ol>' : '</ul>');
    depth--;
  }
  return out.join('');
}

function holdsBlockMarkup(text: string): boolean {
  return tagTokens(text).some((t) => !t.closing && (BLOCK_TAGS.has(t.name) || t.name === 'hr')) || /\n\s*\n/.test(text);
}

function renderItemContent(text: string, level: number): string {
  return holdsBlockMarkup(text) ? renderBlocks(text.trim(), level + 1) : renderInline(text.trim());
}

/** The text between top-level `[*]` markers; markers inside nested lists and tables do not split. */
function topLevelItems(text: string): string[] | null {
  const items: string[] = [];
  let depth = 0;
  let itemStart = -1;
  let found = false;
  const pattern = /\[(\/?)(list|olist|table)(?:[= ][^\]\n]*)?\]|\[\*\]/gi;
  let match: RegExpExecArray | null;
  while ((match = pattern.exec(text))) {
    if (match[0] === '[*]') {
      if (depth > 0) continue;
      if (itemStart >= 0) items.push(text.slice(itemStart, match.index));
      itemStart = match.index + 3;
      found = true;
    } else depth = Math.max(0, depth + (match[1] ? -1 : 1));
  }
  if (!found) return null;
  items.push(text.slice(itemStart));
  return items;
}

function renderListRecord(inner: string, token: TagToken, level: number): string {
  const attributes = parseAttributes(token.rest);
  const argument = attributes.argument ?? attribute(attributes, 'type', 'style') ?? '';
  const ordered = token.name === 'olist' || isOrderedArgument(argument);
  const items = (topLevelItems(inner) ?? inner.split('\n')).map((item) => item.trim()).filter(Boolean);
  if (!items.length) return '';
  const body = items.map((item) => `<li>${renderItemContent(item, level)}</li>`).join('');
  if (!ordered) {
    const style = unorderedStyle(argument);
    return `<ul${style ? classAttribute(`nexus-rich-list-${style}`) : ''}>${body}</ul>`;
  }
  const style = orderedStyle(argument) ?? orderedStyle(attribute(attributes, 'type') ?? '') ?? '1';
  const start = listStart(attribute(attributes, 'start', 'value') ?? (/^\d{1,3}$/.test(attributes.argument ?? '') ? attributes.argument : null));
  return `<ol type="${style}"${start ? ` start="${start}"` : ''}>${body}</ol>`;
}

interface Cell {
  header: boolean;
  attributes: TagAttributes;
  text: string;
}

/** Rows of `[tr]` (closers optional) with `[td]`/`[th]` cells (closers optional). */
function bbTableRows(inner: string): Cell[][] {
  const rows: Cell[][] = [];
  let row: Cell[] | null = null;
  let cell: { header: boolean; attributes: TagAttributes; start: number } | null = null;
  const closeCell = (end: number) => {
    if (cell) (row ?? (rows.push([]), (row = rows[rows.length - 1]))).push({ header: cell.header, attributes: cell.attributes, text: inner.slice(cell.start, end) });
    cell = null;
  };
  let nested = 0;
  for (const token of tagTokens(inner)) {
    if (token.name === 'table') {
      nested += token.closing ? -1 : 1;
      continue;
    }
    if (nested > 0) continue;
    if (token.name === 'tr') {
      closeCell(token.start);
      if (!token.closing) {
        row = [];
        rows.push(row);
      } else row = null;
    } else if (token.name === 'td' || token.name === 'th') {
      closeCell(token.start);
      if (!token.closing) cell = { header: token.name === 'th', attributes: parseAttributes(token.rest), start: token.end };
    }
  }
  closeCell(inner.length);
  return rows.filter((r) => r.length);
}

function renderCell(cell: Cell, level: number): string {
  const a = cell.attributes;
  const small = a.argument && /^\d{1,2}$/.test(a.argument) ? a.argument : null;
  const colspan = spanValue(attribute(a, 'colspan', 'col') ?? small);
  const rowspan = spanValue(attribute(a, 'rowspan', 'row'));
  const width = widthValue(attribute(a, 'width', 'w') ?? (a.argument && !small ? a.argument : null));
  const alignText = attribute(a, 'align', 'text-align', 'halign');
  const tag = cell.header ? 'th' : 'td';
  return (
    `<${tag}${colspan ? ` colspan="${colspan}"` : ''}${rowspan ? ` rowspan="${rowspan}"` : ''}` +
    `${styleAttribute([['width', width], ['text-align', alignText ? alignValue(alignText) : null]])}>` +
    `${renderBlocks(cell.text.trim(), level + 1)}</${tag}>`
  );
}

function renderTableRows(rows: Cell[][], level: number): string {
  return (
    '<div class="nexus-rich-table-wrap"><table class="nexus-rich-table"><tbody>' +
    rows.map((row) => `<tr>${row.map((cell) => renderCell(cell, level)).join('')}</tr>`).join('') +
    '</tbody></table></div>'
  );
}

function renderTableRecord(inner: string, level: number): string {
  const rows = bbTableRows(inner);
  const hasRows = tagTokens(inner).some((t) => t.name === 'tr' && !t.closing);
  if (rows.length && hasRows) return renderTableRows(rows, level);
  const cells = rows.flat().map((c) => c.text.trim()).filter(Boolean);
  if (!cells.length) return `<p>${renderInline(inner.trim())}</p>`;
  return `<p>${cells.map(renderInline).join(' | ')}</p>`;
}

const PIPE_SEPARATOR = /^\s*\|?\s*:?-{3,}:?\s*(?:\|\s*:?-{3,}:?\s*)+\|?\s*$/;

function pipeCells(line: string): string[] {
  return line.trim().replace(/^\|/, '').replace(/\|$/, '').split('|').map((c) => c.trim());
}

function pipeTable(paragraph: string, level: number): string | null {
  const lines = paragraph.split('\n');
  if (lines.length < 2 || lines.length > 16) return null;
  for (const line of lines) {
    if (PIPE_SEPARATOR.test(line)) continue;
    if (!line.includes('|') || pipeCells(line).filter(Boolean).length < 2) return null;
  }
  const header = PIPE_SEPARATOR.test(lines[1]);
  const rows = lines.filter((line) => !PIPE_SEPARATOR.test(line));
  if (rows.length < 2 && !(header && rows.length >= 1)) return null;
  const cells: Cell[][] = rows.map((line, index) =>
    pipeCells(line).map((text) => ({ header: header && index === 0, attributes: { argument: null, bare: null, named: new Map() }, text })),
  );
  return renderTableRows(cells, level);
}

function renderDefinitions(inner: string, level: number): string {
  const terms: { term: string; details: string[] }[] = [];
  let current: { term: string; details: string[] } | null = null;
  let mode: 'term' | 'detail' | null = null;
  let start = 0;
  const flush = (end: number) => {
    const text = inner.slice(start, end);
    if (mode === 'term' && current) current.term += text;
    else if (mode === 'detail' && current) current.details[current.details.length - 1] += text;
  };
  for (const token of tagTokens(inner)) {
    if (token.name !== 'dt' && token.name !== 'dd') continue;
    flush(token.start);
    start = token.end;
    if (token.closing) {
      mode = null;
      continue;
    }
    if (token.name === 'dt') {
      current = { term: '', details: [] };
      terms.push(current);
      mode = 'term';
    } else {
      if (!current) {
        current = { term: '', details: [] };
        terms.push(current);
      }
      current.details.push('');
      mode = 'detail';
    }
  }
  flush(inner.length);
  const pairs = terms.filter((t) => t.term.trim() || t.details.some((d) => d.trim()));
  if (!pairs.length) return renderBlocks(inner.trim(), level + 1);
  return (
    '<dl class="nexus-rich-definition-list">' +
    pairs
      .map((p) => `<div><dt>${renderInline(p.term.trim())}</dt>${p.details.map((d) => `<dd>${renderBlocks(d.trim(), level + 1)}</dd>`).join('')}</div>`)
      .join('') +
    '</dl>'
  );
}

const KEY_VALUE = /^[A-Za-z0-9][A-Za-z0-9 /&+_.()'-]{1,42}:\s+\S/;
const FILE_NAME = /(?:[\w-]+[\\/][\w.\\/-]+|\.(?:dll|json|cfg|ini|zip|rar|7z)\b)/i;

function looksAligned(line: string): boolean {
  return (
    /^ {2,}\S/.test(line) ||
    /\S {2,}\S/.test(line) ||
    KEY_VALUE.test(line) ||
    (/^[^a-z]{4,}$/.test(line.trim()) && /[A-Z]/.test(line)) ||
    /^[=*_ -]{4,}$/.test(line.trim()) ||
    FILE_NAME.test(line)
  );
}

function lineBlock(paragraph: string): { mono: boolean } | null {
  const lines = paragraph.split('\n');
  if (lines.length < 3) return null;
  const aligned = lines.filter(looksAligned).length >= 2;
  const average = lines.reduce((sum, line) => sum + line.length, 0) / lines.length;
  const short = lines.length >= 4 && average <= 64 && !/\. [A-Z]/.test(paragraph);
  if (!aligned && !short) return null;
  const mono =
    lines.some((line) => line.includes('\t')) ||
    lines.filter((line) => /\S {2,}\S/.test(line)).length >= 2 ||
    lines.filter((line) => FILE_NAME.test(line)).length >= 2 ||
    lines.filter((line) => /^[A-Za-z0-9][A-Za-z0-9 /&+_.()'-]{1,32}: {2,}\S/.test(line)).length >= 2;
  return { mono };
}

const TITLE_WORDS =
  /^(?:requirements|requirement|installation|install|setup|usage|features|feature|compatibility|load order|known issues|known issue|changelog|credits|credit|permissions|permission|recommended|optional|manual install|vortex install|uninstall|troubleshooting|faq)$/i;

function headingLine(paragraph: string): string | null {
  if (paragraph.includes('\n') || paragraph.length > 160) return null;
  let inner = paragraph;
  const wrapped = /^\[(b|u|size|color|background|bgcolor|highlight)(?:=[^\]]*)?\][\s\S]*\[\/\1\]$/i.test(paragraph);
  const marked = /^(?:={2,}|#{1,3} )/.test(paragraph);
  if (marked) inner = paragraph.replace(/^#{1,3} |^=+\s*|\s*=+$/g, '').trim();
  const plain = nexusPlainText(inner);
  if (plain.length < 3 || plain.length > 80 || /[.!?]$/.test(plain)) return null;
  if (!wrapped && !marked) {
    if (!/^[\p{L}\p{N} /&+_.()'-]+:?$/u.test(plain)) return null;
    const words = plain.replace(/:$/, '').trim();
    const letters = words.replace(/[^\p{L}]/gu, '');
    const upper = letters.replace(/[^\p{Lu}]/gu, '').length;
    if (!TITLE_WORDS.test(words) && !(letters.length > 0 && upper / letters.length >= 0.62)) return null;
  }
  return `<p class="nexus-rich-heading nexus-rich-heading-3">${renderInline(inner)}</p>`;
}

/** Lists of item lines: runs of one kind, or a paragraph of items of mixed kinds as one list. */
function renderParagraphLists(paragraph: string, level: number): string | null {
  const lines = paragraph.split('\n');
  const items = lines.map(listItem);
  if (items.every(Boolean) && new Set(items.map((i) => i!.kind)).size > 1) return renderItemTree(items as ListItem[], level);
  const out: string[] = [];
  let text: string[] = [];
  let listed = false;
  const flushText = () => {
    if (text.length) out.push(renderParagraph(text.join('\n'), level, false));
    text = [];
  };
  for (let i = 0; i < lines.length; ) {
    const first = items[i];
    if (!first) {
      text.push(lines[i++]);
      continue;
    }
    let j = i + 1;
    while (j < lines.length && items[j] && (items[j]!.kind === first.kind || items[j]!.level > first.level)) j++;
    if (j - i >= 2 || first.kind === 'explicit') {
      flushText();
      out.push(renderItemTree(items.slice(i, j) as ListItem[], level));
      listed = true;
    } else text.push(...lines.slice(i, j));
    i = j;
  }
  if (!listed) return null;
  flushText();
  return out.join('');
}

function renderParagraph(paragraph: string, level: number, detectLists = true): string {
  const trimmed = paragraph.trim();
  if (!trimmed) return '';
  if (/^\[hr\]$/i.test(trimmed)) return '<hr class="nexus-rich-rule" />';
  const tokens = tagTokens(trimmed);
  const hasRows = tokens.some((t) => t.name === 'tr' && !t.closing);
  const cells = tokens.filter((t) => (t.name === 'td' || t.name === 'th') && !t.closing).length;
  const cellClosers = tokens.some((t) => (t.name === 'td' || t.name === 'th') && t.closing);
  if ((hasRows && cells > 0) || (cells >= 2 && cellClosers)) return renderTableRecord(trimmed, level);
  const pipes = pipeTable(trimmed, level);
  if (pipes) return pipes;
  if (detectLists) {
    const lists = renderParagraphLists(trimmed, level);
    if (lists) return lists;
  }
  const lines = lineBlock(trimmed);
  if (lines) return `<div class="nexus-rich-line-block${lines.mono ? ' nexus-rich-line-block-mono' : ''}">${renderInline(trimmed)}</div>`;
  return headingLine(trimmed) ?? `<p>${renderInline(trimmed)}</p>`;
}

function renderParagraphs(text: string, level: number): string {
  return text
    .split(/\n[ \t]*\n/)
    .map((piece) => renderParagraph(piece.replace(/^\n+|\n+$/g, ''), level))
    .join('');
}

/** Parts of a columns block: `[column]…[/column]`, else the parts between `[nextcol]`. */
function columnParts(inner: string): string[] {
  const parts: string[] = [];
  let start = -1;
  for (const token of tagTokens(inner)) {
    if (token.name !== 'column' && token.name !== 'col') continue;
    if (!token.closing) start = token.end;
    else if (start >= 0) {
      parts.push(inner.slice(start, token.start));
      start = -1;
    }
  }
  if (parts.length) return parts;
  return inner.split(/\[nextcol\]/i);
}

function tabParts(inner: string): { label: string; text: string }[] {
  const parts: { label: string; text: string }[] = [];
  let open: { label: string; start: number } | null = null;
  for (const token of tagTokens(inner)) {
    if (token.name !== 'tab') continue;
    if (!token.closing) open = { label: nexusLabel(mainAttribute('tab', parseAttributes(token.rest)) ?? ''), start: token.end };
    else if (open) {
      parts.push({ label: open.label, text: inner.slice(open.start, token.start) });
      open = null;
    }
  }
  return parts;
}

function renderTaggedBlock(span: BlockSpan, text: string, level: number): string {
  const inner = text.slice(span.innerStart, span.innerEnd).trim();
  const attributes = parseAttributes(span.token.rest);
  const main = mainAttribute(span.name, attributes);
  const label = nexusLabel(LABELLED_TAGS.has(span.name) ? (attribute(attributes, ...LABEL_NAMES) ?? attributes.argument ?? attributes.bare) : main);
  const blocks = () => renderBlocks(inner, level + 1);
  switch (span.name) {
    case 'table':
      return renderTableRecord(inner, level);
    case 'list': case 'olist':
      return renderListRecord(inner, span.token, level);
    case 'dl':
      return renderDefinitions(inner, level);
    case 'columns': case 'cols': {
      const parts = columnParts(inner).map((p) => p.trim()).filter(Boolean);
      if (parts.length < 2) return blocks();
      return `<div class="nexus-rich-columns nexus-rich-columns-${Math.min(4, parts.length)}">${parts.map((p) => `<div>${renderBlocks(p, level + 1)}</div>`).join('')}</div>`;
    }
    case 'tabs': {
      const parts = tabParts(inner);
      if (!parts.length) return blocks();
      return `<div class="nexus-rich-tabs">${parts.map((p, i) => `<section><b>${escapeHtml(p.label || `Section ${i + 1}`)}</b>${renderBlocks(p.text.trim(), level + 1)}</section>`).join('')}</div>`;
    }
    case 'youtube': case 'video': case 'media': case 'embed': {
      const link = mediaLink(span.name, attributes, nexusPlainText(inner));
      if (!link) return renderParagraphs(text.slice(span.start, span.end), level);
      return `<div class="nexus-rich-media-block"><span>${escapeHtml(link.label)}</span>${linkHtml(link.address, escapeHtml(addressLabel(link.address)))}</div>`;
    }
    case 'note': case 'info': case 'warning': case 'important': case 'tip':
      return `<div class="nexus-rich-callout nexus-rich-callout-${span.name}"><span>${escapeHtml(label || CALLOUT_LABELS[span.name])}</span>${blocks()}</div>`;
    case 'box': case 'panel': case 'fieldset': case 'notice': case 'success': case 'danger': case 'error': {
      const shown = label || BOX_LABELS[span.name];
      return `<div class="nexus-rich-box nexus-rich-box-${span.name}">${shown ? `<span>${escapeHtml(shown)}</span>` : ''}${blocks()}</div>`;
    }
    case 'collapse': case 'details': case 'accordion': case 'accordionitem': case 'spoiler': {
      const kind = span.name === 'spoiler' ? 'spoiler' : 'details';
      return (
        `<details class="nexus-rich-spoiler-block nexus-rich-disclosure nexus-rich-disclosure-${kind}">` +
        `<summary>${escapeHtml(label || (kind === 'spoiler' ? 'Spoiler' : 'Details'))}</summary><div>${blocks()}</div></details>`
      );
    }
    case 'heading':
      return `<p class="nexus-rich-heading nexus-rich-heading-${headingLevel(main)}">${renderInline(inner)}</p>`;
    case 'code': {
      const codeLabel = nexusLabel(attributes.argument ?? '');
      return `<pre${codeLabel ? ` data-nexus-label="${escapeAttribute(codeLabel)}"` : ''}><code>${escapeHtml(inner)}</code></pre>`;
    }
    case 'center': case 'left': case 'right': case 'align': case 'justify': {
      const side = span.name === 'align' ? alignValue(main) : alignValue(span.name);
      return `<div class="nexus-rich-align-${side}">${blocks()}</div>`;
    }
    case 'quote': {
      const name = nexusLabel(main ?? '');
      return `<blockquote>${name ? `<cite>${escapeHtml(name)}</cite>` : ''}${blocks()}</blockquote>`;
    }
    case 'indent':
      return `<div class="nexus-rich-indent nexus-rich-indent-${clampedInteger(main, 1, 4, 1)}">${blocks()}</div>`;
    case 'float':
      return `<div class="nexus-rich-float nexus-rich-float-${floatValue(main)}">${blocks()}</div>`;
    default:
      return renderParagraphs(text.slice(span.start, span.end), level);
  }
}

function renderBlocks(text: string, level: number): string {
  if (!text.trim()) return '';
  if (level > MAX_BLOCK_LEVEL) return `<p>${renderInline(text.trim())}</p>`;
  const out: string[] = [];
  let cursor = 0;
  for (const span of blockSpans(text)) {
    out.push(renderParagraphs(text.slice(cursor, span.start), level));
    out.push(renderTaggedBlock(span, text, level));
    cursor = span.end;
  }
  out.push(renderParagraphs(text.slice(cursor), level));
  return out.join('');
}

/** A mod-site text as a safe HTML fragment; an empty text shows the fallback. */
export function renderNexusText(text: string | null | undefined, fallback = ''): string {
  try {
    const normal = normalizeNexusText(text);
    if (!normal) return `<p>${escapeHtml(fallback)}</p>`;
    return renderBlocks(normal, 0);
  } catch (error) {
    console.error('Could not render Nexus text', error);
    return `<p>${escapeHtml(nexusPlainTextOr(text, fallback))}</p>`;
  }
}

export function renderNexusTextOrNothing(text: string | null | undefined): string {
  try {
    const normal = normalizeNexusText(text);
    return normal ? renderBlocks(normal, 0) : '';
  } catch (error) {
    console.error('Could not render Nexus text', error);
    const plain = nexusPlainTextOr(text, '');
    return plain ? `<p>${escapeHtml(plain)}</p>` : '';
  }
}
