// Author texts of the outside catalog (descriptions, changelogs) are a free mix of BBCode, HTML
// and a little Markdown. They never reach the page as they come: this turns them into plain text,
// or into HTML made only of a fixed set of elements and classes, with every text escaped and only
// http and https links kept.

import { clampedInteger, escapeAttribute, escapeHtml, listStart } from './authorMarkup';
import { outsideHosts } from './outsideHosts';

const RICH_LIMIT = 30_000;
const PLAIN_LIMIT = 4_000;
const MAX_BLOCK_DEPTH = 8;
const MAX_INLINE_LEVEL = 4;
const LABEL_LIMIT = 100;

/** Where links that begin with a single "/" lead. */
export const CATALOG_WEB_ORIGIN = `https://${outsideHosts.catalog_web}`;

// ---- Helpers ----

const NAMED_ENTITIES: Record<string, string> = { amp: '&', apos: "'", gt: '>', lt: '<', nbsp: ' ', quot: '"' };

/**
 * Decodes the few named references and every numeric one. U+0000 is dropped: the inline renderer
 * marks its finished fragments with it, and author text must not be able to forge such a marker.
 */
export function decodeEntities(text: string): string {
  return text
    .replace(/&(#x[0-9a-f]+|#[0-9]+|[a-z]+);/gi, (whole, name: string) => {
      if (name[0] !== '#') return NAMED_ENTITIES[name.toLowerCase()] ?? whole;
      const hex = name[1] === 'x' || name[1] === 'X';
      const code = Number.parseInt(name.slice(hex ? 2 : 1), hex ? 16 : 10);
      if (!(code <= 0x10ffff)) return '\uFFFD';
      return code === 0 ? '' : String.fromCodePoint(code);
    })
    .replaceAll('\u0000', '');
}

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

/** An attribute of an HTML tag (bare values end at a space or ">") or of a BBCode tag ("]"). */
function readAttribute(source: string, name: string, bbcode = false): string | null {
  const bare = bbcode ? '[^\\s\\]]+' : '[^\\s>]+';
  const pattern = new RegExp(`(?:^|[\\s"'])${escapeRegExp(name)}\\s*=\\s*(?:"([^"]*)"|'([^']*)'|(${bare}))`, 'i');
  const match = pattern.exec(source);
  if (!match) return null;
  return decodeEntities(match[1] ?? match[2] ?? match[3] ?? '');
}

function unquote(text: string): string {
  const trimmed = text.trim();
  const match = /^(["'])([\s\S]*)\1$/.exec(trimmed);
  return match ? match[2] : trimmed;
}

/** What follows a BBCode tag's name: "=value", else its value, align or start attribute, else the text. */
function tagArgument(rest: string): string {
  if (rest.startsWith('=')) return unquote(decodeEntities(rest.slice(1)));
  for (const name of ['value', 'align', 'start']) {
    const value = readAttribute(rest, name, true);
    if (value !== null) return value;
  }
  return decodeEntities(rest).trim();
}

const ANY_BBCODE_TAG = /\[\/?[a-z0-9_-]+(?:[=\s][^\]]*)?\]/gi;

function cleanLabel(text: string): string {
  return decodeEntities(text)
    .replace(ANY_BBCODE_TAG, '')
    .replace(/\[\*\]/g, '')
    .replace(/[<>]/g, '')
    .replace(/\s+/g, ' ')
    .trim()
    .slice(0, LABEL_LIMIT);
}

/** An http or https address, absolute or made so, in its normalised form; null for anything else. */
export function safeLink(value: string): string | null {
  let text = decodeEntities(value).trim();
  if (/^["']/.test(text)) text = text.slice(1);
  if (/["']$/.test(text)) text = text.slice(0, -1);
  if (!text) return null;
  if (text.startsWith('//')) text = `https:${text}`;
  else if (text.startsWith('/')) text = CATALOG_WEB_ORIGIN + text;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
}

const COLOUR_NAMES = new Set([
  'black', 'white', 'gray', 'grey', 'red', 'green', 'blue', 'yellow', 'orange', 'purple', 'pink', 'cyan', 'teal', 'lime',
  'silver', 'gold',
]);

export function safeColour(value: string): string | null {
  const text = unquote(decodeEntities(value));
  if (/^#(?:[0-9a-f]{3}|[0-9a-f]{6})$/i.test(text)) return text;
  if (/^rgb\(\s*\d{1,3}\s*,\s*\d{1,3}\s*,\s*\d{1,3}\s*\)$/i.test(text)) return text;
  if (/^rgba\(\s*\d{1,3}\s*,\s*\d{1,3}\s*,\s*\d{1,3}\s*,\s*(?:0|1|\d*\.\d+)\s*\)$/i.test(text)) return text;
  return COLOUR_NAMES.has(text.toLowerCase()) ? text.toLowerCase() : null;
}

const SIZE_STEPS = ['0.82em', '0.92em', '1em', '1.12em', '1.22em', '1.32em', '1.42em'];
const SIZE_RANGES: Record<string, [number, number]> = { px: [10, 28], '%': [75, 160], em: [0.75, 1.6], rem: [0.75, 1.6] };

export function safeSize(value: string): string | null {
  const text = unquote(decodeEntities(value));
  const step = Number.parseInt(text, 10);
  if (step >= 1 && step <= 7) return SIZE_STEPS[step - 1];
  const match = /^(\d+(?:\.\d+)?|\.\d+)(px|em|rem|%)$/i.exec(text);
  if (!match) return null;
  const unit = match[2].toLowerCase();
  const [low, high] = SIZE_RANGES[unit];
  return `${Math.min(high, Math.max(low, Number(match[1])))}${unit}`;
}

function fontFamilyClass(name: string): string | null {
  const lower = name.toLowerCase();
  if (/mono|consolas|courier|fixed|terminal/.test(lower)) return 'mono';
  if (/serif|times|georgia|garamond/.test(lower)) return 'serif';
  if (/sans|arial|verdana|tahoma|helvetica/.test(lower)) return 'sans';
  return null;
}

const headingLevel = (text: string) => clampedInteger(text, 1, 6, 3);
const indentLevel = (text: string) => clampedInteger(text, 1, 4, 1);

function alignOf(text: string): string {
  const lower = text.trim().toLowerCase();
  if (lower === 'center' || lower === 'centre') return 'center';
  return lower === 'right' || lower === 'justify' ? lower : 'left';
}

function isOrderedArgument(text: string): boolean {
  return /^(?:1|decimal|number|ordered|ol|\d+)$/i.test(text.trim());
}

const olistTag = (start: number | null) => (start === null ? '[olist]' : `[olist start="${start}"]`);

const CALLOUT_TONES: Record<string, 'warning' | 'tip' | 'box' | 'note'> = {
  warning: 'warning', important: 'warning', danger: 'warning', error: 'warning',
  tip: 'tip', success: 'tip',
  box: 'box', panel: 'box', fieldset: 'box', notice: 'box',
  note: 'note', info: 'note',
};

function calloutLabel(name: string, tone: string, argument: string): string {
  const label = cleanLabel(argument);
  if (label) return label;
  if (tone === 'tip') return 'Tip';
  if (tone === 'warning') return 'Warning';
  return name === 'info' ? 'Info' : 'Note';
}

// ---- Normalisation ----

const DISCLOSURE_AND_CALLOUT =
  'details|spoiler|hidden|collapse|accordion|note|info|warning|important|tip|box|panel|fieldset|notice|success|danger|error|indent';

export function normalise(input: string | null | undefined): string {
  let text = (input ?? '').replaceAll('\u0000', '');
  // 1
  text = text
    .replace(/\r\n?/g, '\n')
    .replace(/<!--[\s\S]*?(?:-->|$)/g, '')
    .replace(/<script\b[\s\S]*?(?:<\/script\s*>|$)/gi, '')
    .replace(/<style\b[\s\S]*?(?:<\/style\s*>|$)/gi, '')
    .replace(/<\/?br\b[^>]*>/gi, '\n');
  // 2
  text = text
    .replace(/<h([1-6])\b[^>]*>([\s\S]*?)<\/h\1\s*>/gi, '\n\n[heading=$1]$2[/heading]\n\n')
    .replace(/<blockquote\b[^>]*>/gi, '\n\n[quote]')
    .replace(/<\/blockquote\s*>/gi, '[/quote]\n\n')
    .replace(/<pre\b[^>]*>([\s\S]*?)<\/pre\s*>/gi, '\n\n[code]$1[/code]\n\n')
    .replace(/<code\b[^>]*>([\s\S]*?)<\/code\s*>/gi, '[code]$1[/code]');
  // 3
  text = text
    .replace(/<(\/?)(?:strong|b)\b[^>]*>/gi, '[$1b]')
    .replace(/<(\/?)(?:em|i)\b[^>]*>/gi, '[$1i]')
    .replace(/<(\/?)u\b[^>]*>/gi, '[$1u]')
    .replace(/<(\/?)(?:s|strike|del)\b[^>]*>/gi, '[$1s]')
    .replace(/<font\b([^>]*)>([\s\S]*?)<\/font\s*>/gi, (_, attributes: string, content: string) => {
      const colour = readAttribute(attributes, 'color');
      return colour === null ? content : `[color=${colour}]${content}[/color]`;
    })
    .replace(
      /<details\b[^>]*>\s*(?:<summary\b[^>]*>([\s\S]*?)<\/summary\s*>)?([\s\S]*?)<\/details\s*>/gi,
      (_, summary: string | undefined, content: string) => {
        const label = cleanLabel(summary ?? '');
        return `\n\n${label ? `[details=${label}]` : '[details]'}\n${content}\n[/details]\n\n`;
      },
    );
  // 4
  text = text
    .replace(/<ul\b[^>]*>/gi, '\n[list]\n')
    .replace(/<ol\b([^>]*)>/gi, (_, attributes: string) => `\n${olistTag(listStart(readAttribute(attributes, 'start') ?? ''))}\n`)
    .replace(/<\/(?:ul|ol)\s*>/gi, '\n[/list]\n')
    .replace(/<li\b[^>]*>/gi, '\n[*]')
    .replace(/<\/li\s*>/gi, '\n')
    .replace(/<dl\b[^>]*>/gi, '\n[dl]\n')
    .replace(/<\/dl\s*>/gi, '\n[/dl]\n')
    .replace(/<dt\b[^>]*>/gi, '\n[dt]')
    .replace(/<\/dt\s*>/gi, '[/dt]')
    .replace(/<(\/?)dd\b[^>]*>/gi, '[$1dd]')
    .replace(/<table\b[^>]*>/gi, '\n[table]\n')
    .replace(/<\/table\s*>/gi, '\n[/table]\n')
    .replace(/<\/?(?:tbody|thead|tfoot)\b[^>]*>/gi, '')
    .replace(/<tr\b[^>]*>/gi, '\n[tr]')
    .replace(/<\/tr\s*>/gi, '[/tr]\n')
    .replace(/<(\/?)(th|td)\b[^>]*>/gi, (_, slash: string, name: string) => `[${slash}${name.toLowerCase()}]`);
  // 5
  text = text
    .replace(/<a\b([^>]*)>([\s\S]*?)<\/a\s*>/gi, (_, attributes: string, content: string) => {
      const href = readAttribute(attributes, 'href');
      return href === null ? content : `[url=${href}]${content}[/url]`;
    })
    .replace(/<img\b([^>]*)>/gi, (_, attributes: string) => {
      const source = readAttribute(attributes, 'src');
      if (source === null) return '';
      const alt = cleanLabel(readAttribute(attributes, 'alt') ?? readAttribute(attributes, 'title') ?? '').replace(/"/g, '');
      return alt ? `[img alt="${alt}"]${source}[/img]` : `[img]${source}[/img]`;
    });
  // 6
  text = text
    .replace(/<\/?(?:p|div|section|article|figure|figcaption)\b[^>]*>/gi, '\n\n')
    .replace(/<\/?[a-z][a-z0-9-]*\b[^>]*>/gi, ' ');
  text = decodeEntities(text);
  // 7
  text = text
    .replace(/\[(?:br|break|nl|newline)\s*\/?\]/gi, '\n')
    .replace(/\[(\/?)centre(?=[\]=\s])/gi, '[$1center')
    .replace(/\[(\/?)strong(?=[\]=\s])/gi, '[$1b')
    .replace(/\[(\/?)em(?=[\]=\s])/gi, '[$1i')
    .replace(/\[(\/?)colour(?=[\]=\s])/gi, '[$1color')
    .replace(/\[(?:h|header|title)(?:=([^\]]*))?\]/gi, (_, level: string | undefined) =>
      `[heading=${level === undefined ? 2 : headingLevel(unquote(level))}]`,
    )
    .replace(/\[\/(?:h|header|title)\]/gi, '[/heading]')
    .replace(/\[h([1-6])\]/gi, '[heading=$1]')
    .replace(/\[\/h[1-6]\]/gi, '[/heading]')
    .replace(/^(#{1,6}) (.*)$/gm, (_, marks: string, title: string) => `[heading=${marks.length}]${title}[/heading]`);
  // 8
  text = text
    .replace(/\[ul(?:=[^\]]*)?\]/gi, '\n[list]\n')
    .replace(/\[list=([^\]]*)\]/gi, (_, argument: string) => {
      const value = unquote(argument);
      return `\n${isOrderedArgument(value) ? olistTag(listStart(value)) : '[list]'}\n`;
    })
    .replace(/\[list\]/gi, '\n[list]\n')
    .replace(/\[ol(?:=([^\]]*))?\]/gi, (_, argument: string | undefined) => `\n${olistTag(listStart(unquote(argument ?? '')))}\n`)
    .replace(/\[olist( start="\d+")?\]/gi, (_, start: string | undefined) => `\n[olist${start ?? ''}]\n`)
    .replace(/\[\/(?:list|ul|ol|olist)\]/gi, '\n[/list]\n')
    .replace(/\[li(?:[=\s][^\]]*)?\]/gi, '\n[*]')
    .replace(/\[\/li\]/gi, '\n')
    .replace(/\n?\[\*\]/g, '\n[*]')
    .replace(/\n?\[\*=([^\]]*)\]/g, (_, title: string) => {
      const label = cleanLabel(title);
      return label ? `\n[*][b]${label}[/b] ` : '\n[*]';
    });
  // 9
  text = text
    .replace(new RegExp(`\\[(${DISCLOSURE_AND_CALLOUT})((?:[=\\s][^\\]]*)?)\\]`, 'gi'), (_, name: string, rest: string) =>
      `\n\n[${name.toLowerCase()}${rest}]\n`,
    )
    .replace(new RegExp(`\\[\\/(${DISCLOSURE_AND_CALLOUT})\\]`, 'gi'), (_, name: string) => `\n[/${name.toLowerCase()}]\n\n`)
    .replace(/\[(?:hr|line|rule|divider|separator)\s*\/?\]/gi, '\n\n---\n\n')
    .replace(/^[ \t]*(?:-{3,}|={3,}|_{3,}|\*{3,})[ \t]*$/gm, '\n---\n');
  // 10
  return text
    .replace(/[ \t]+$/gm, '')
    .replace(/\n{4,}/g, '\n\n\n')
    .trim();
}

// ---- Plain rendering ----

const FORMATTING_TAGS =
  'table|tr|td|th|list|olist|quote|align|center|left|right|heading|h[1-6]|b|i|u|s|strike|del|code|pre|size|color|colour|background|bgcolor|highlight|font|small|big|sub|sup';

function plainFromNormalised(text: string): string {
  return text
    .replace(/\[img[^\]]*\][\s\S]*?\[\/img\]/gi, ' ')
    .replace(/\[url=([^\]]*)\]([\s\S]*?)\[\/url\]/gi, '$2 ($1)')
    .replace(/\[url\]([\s\S]*?)\[\/url\]/gi, '$1')
    .replace(/\[\*(?:=[^\]]*)?\]/g, '\n- ')
    .replace(new RegExp(`\\[\\/?(?:${FORMATTING_TAGS})(?:[=\\s][^\\]]*)?\\]`, 'gi'), ' ')
    .replace(ANY_BBCODE_TAG, ' ')
    .replace(/[ \t]+/g, ' ')
    .replace(/\n[ \t]+/g, '\n')
    .replace(/\n{3,}/g, '\n\n')
    .trim();
}

/** The text without markup, read from its first 4,000 characters; the fallback when that is empty. */
export function catalogPlainText(text: string | null | undefined, fallback = ''): string {
  try {
    return plainFromNormalised(normalise((text ?? '').slice(0, PLAIN_LIMIT))) || fallback;
  } catch (error) {
    console.error('Could not read a mod description', error);
    return fallback;
  }
}

// ---- Inline rendering ----

// A finished fragment waits behind NUL, its number, NUL; input text holds no NUL (see normalise).
const MARKER = /\u0000(\d+)\u0000/g;

const IMAGE_NAMES = 'img|image|thumb|thumbnail';

function mediaLink(rest: string, content: string): string | null {
  const attribute = readAttribute(rest, 'src', true) ?? readAttribute(rest, 'url', true);
  if (attribute !== null) return safeLink(attribute);
  // "[img alt=...]" carries attributes, not an address: then the address is the content.
  const argument = tagArgument(rest);
  if (argument && (rest.startsWith('=') || !argument.includes('='))) return safeLink(argument);
  return safeLink(content.trim());
}

const mediaImage = (link: string, alt: string) =>
  `<span class="store-rich-media"><img src="${escapeAttribute(link)}" alt="${escapeAttribute(alt)}" loading="lazy" /></span>`;

const anchor = (link: string, inner: string, className = '') =>
  `<a${className ? ` class="${className}"` : ''} href="${escapeAttribute(link)}" target="_blank" rel="noreferrer">${inner}</a>`;

function inline(input: string, level: number): string {
  if (level > MAX_INLINE_LEVEL) return escapeHtml(input.replace(ANY_BBCODE_TAG, ''));
  const fragments: string[] = [];
  const keep = (html: string) => `\u0000${fragments.push(html) - 1}\u0000`;
  let text = input
    // 1
    .replace(/\[code(?:=[^\]]*)?\]([\s\S]*?)\[\/code\]/gi, (_, code: string) => keep(`<code>${escapeHtml(code)}</code>`))
    .replace(/`([^`\n]+)`/g, (_, code: string) => keep(`<code>${escapeHtml(code)}</code>`))
    // 3 (before 2, so that "[img=U]X[/img]" is read as one pair)
    .replace(new RegExp(`\\[(${IMAGE_NAMES})((?:[=\\s][^\\]]*)?)\\]([\\s\\S]*?)\\[\\/\\1\\]`, 'gi'), (_, _name, rest: string, content: string) => {
      const link = mediaLink(rest, content);
      if (!link) return keep(inline(content, level + 1));
      const alt = cleanLabel(readAttribute(rest, 'alt', true) ?? readAttribute(rest, 'title', true) ?? '');
      return keep(mediaImage(link, alt || 'Preview image'));
    })
    // 2
    .replace(new RegExp(`\\[(?:${IMAGE_NAMES})=([^\\]]*)\\]`, 'gi'), (_, value: string) => {
      const link = safeLink(value);
      return link ? keep(mediaImage(link, 'Preview image')) : '';
    })
    // 4
    .replace(/\[(youtube|video|media|embed)((?:[=\s][^\]]*)?)\]([\s\S]*?)\[\/\1\]/gi, (_, name: string, rest: string, content: string) => {
      const link = mediaLink(rest, content);
      if (!link) return keep(inline(content, level + 1));
      const title = cleanLabel(readAttribute(rest, 'title', true) ?? '');
      const label = title || `${name[0].toUpperCase()}${name.slice(1).toLowerCase()} link`;
      return keep(anchor(link, escapeHtml(label), 'store-rich-media-link'));
    })
    // 5
    .replace(/\[url=([^\]]*)\]([\s\S]*?)\[\/url\]/gi, (_, value: string, content: string) => {
      const link = safeLink(value);
      const inner = inline(content, level + 1);
      return keep(link ? anchor(link, inner) : inner);
    })
    .replace(/\[url\]([\s\S]*?)\[\/url\]/gi, (_, value: string) => {
      const link = safeLink(value);
      return link ? keep(anchor(link, escapeHtml(link))) : value;
    })
    // 6
    .replace(/(^|[\s(])((?:https?:)?\/\/[^\s<\]]+)/gi, (whole, before: string, found: string) => {
      const trail = /[),.;:!?]+$/.exec(found)?.[0] ?? '';
      const address = found.slice(0, found.length - trail.length);
      const link = safeLink(address);
      return link ? `${before}${keep(anchor(link, escapeHtml(link)))}${trail}` : whole;
    });
  // 7
  text = escapeHtml(text);
  // 8
  text = text
    .replace(/\[b\]([\s\S]*?)\[\/b\]/gi, '<strong>$1</strong>')
    .replace(/\[i\]([\s\S]*?)\[\/i\]/gi, '<em>$1</em>')
    .replace(/\[u\]([\s\S]*?)\[\/u\]/gi, '<u>$1</u>')
    .replace(/\[(?:s|strike|del)\]([\s\S]*?)\[\/(?:s|strike|del)\]/gi, '<s>$1</s>')
    .replace(/\[sub\]([\s\S]*?)\[\/sub\]/gi, '<sub>$1</sub>')
    .replace(/\[sup\]([\s\S]*?)\[\/sup\]/gi, '<sup>$1</sup>')
    .replace(/\*\*([^\n]+?)\*\*/g, '<strong>$1</strong>')
    .replace(/__([^\n]+?)__/g, '<strong>$1</strong>')
    .replace(/(^|[\s([{])([*_])([^\s*_\n](?:[^\n]*?[^\s\n])?)\2(?=$|[\s.,;:!?)\]])/g, '$1<em>$3</em>');
  // 9
  text = text
    .replace(/\[small\]([\s\S]*?)\[\/small\]/gi, '<small>$1</small>')
    .replace(/\[big\]([\s\S]*?)\[\/big\]/gi, '<span class="store-rich-big">$1</span>')
    .replace(/\[colou?r=([^\]]*)\]([\s\S]*?)\[\/colou?r\]/gi, (_, value: string, content: string) => {
      const colour = safeColour(value);
      return colour ? `<span style="color: ${escapeAttribute(colour)}">${content}</span>` : content;
    })
    .replace(/\[(background|bgcolor|highlight)(?:=([^\]]*))?\]([\s\S]*?)\[\/\1\]/gi, (_, _name, value: string | undefined, content: string) => {
      const colour = value === undefined ? '#f6d365' : safeColour(value);
      return colour
        ? `<span class="store-rich-highlight" style="background-color: ${escapeAttribute(colour)}">${content}</span>`
        : `<span class="store-rich-highlight">${content}</span>`;
    })
    .replace(/\[size=([^\]]*)\]([\s\S]*?)\[\/size\]/gi, (_, value: string, content: string) => {
      const size = safeSize(value);
      return size ? `<span style="font-size: ${escapeAttribute(size)}">${content}</span>` : content;
    })
    .replace(/\[font((?:[=\s][^\]]*)?)\]([\s\S]*?)\[\/font\]/gi, (_, escapedRest: string, content: string) => {
      const rest = decodeEntities(escapedRest);
      const colour = safeColour(readAttribute(rest, 'color', true) ?? '');
      const background = safeColour(
        readAttribute(rest, 'background', true) ?? readAttribute(rest, 'background-color', true) ?? readAttribute(rest, 'bgcolor', true) ?? '',
      );
      const size = safeSize(readAttribute(rest, 'size', true) ?? readAttribute(rest, 'font-size', true) ?? '');
      const family = fontFamilyClass(
        readAttribute(rest, 'face', true) ?? readAttribute(rest, 'font', true) ?? readAttribute(rest, 'family', true) ?? tagArgument(rest),
      );
      const style = [
        colour && `color: ${colour}`,
        background && `background-color: ${background}`,
        size && `font-size: ${size}`,
      ]
        .filter(Boolean)
        .join('; ');
      if (!style && !family) return content;
      const classes = family ? `store-rich-font store-rich-font-${family}` : 'store-rich-font';
      return `<span class="${classes}"${style ? ` style="${escapeAttribute(style)}"` : ''}>${content}</span>`;
    });
  // 10
  return text.replace(ANY_BBCODE_TAG, '').replace(MARKER, (_, index: string) => fragments[Number(index)] ?? '');
}

// ---- Blocks ----

type Block =
  | { kind: 'list'; value: string; ordered: boolean; start: number | null }
  | { kind: 'code'; value: string; label: string }
  | { kind: 'heading'; value: string; level: number }
  | { kind: 'indent'; value: string; level: number }
  | { kind: 'details'; value: string; label: string; tone: 'spoiler' | 'details' }
  | { kind: 'callout'; value: string; label: string; tone: string }
  | { kind: 'align'; value: string; align: string }
  | { kind: 'quote' | 'table' | 'definition' | 'line' | 'paragraph'; value: string };

const BLOCK_NAMES =
  'list|olist|quote|code|heading|align|center|left|right|justify|indent|details|spoiler|hidden|collapse|accordion|note|info|warning|important|tip|box|panel|fieldset|notice|success|danger|error|dl|table';

function blockRecord(name: string, rest: string, value: string): Block {
  const argument = tagArgument(rest);
  switch (name) {
    case 'list':
    case 'olist':
      return { kind: 'list', value, ordered: name === 'olist', start: name === 'olist' ? listStart(argument) : null };
    case 'quote':
      return { kind: 'quote', value };
    case 'code':
      return { kind: 'code', value, label: cleanLabel(argument) };
    case 'heading':
      return { kind: 'heading', value, level: headingLevel(argument) };
    case 'align':
      return { kind: 'align', value, align: alignOf(argument) };
    case 'center':
    case 'left':
    case 'right':
    case 'justify':
      return { kind: 'align', value, align: name };
    case 'indent':
      return { kind: 'indent', value, level: indentLevel(argument) };
    case 'details':
    case 'spoiler':
    case 'hidden':
    case 'collapse':
    case 'accordion': {
      const spoiler = name === 'spoiler' || name === 'hidden';
      return { kind: 'details', value, tone: spoiler ? 'spoiler' : 'details', label: cleanLabel(argument) || (spoiler ? 'Spoiler' : 'Details') };
    }
    case 'dl':
      return { kind: 'definition', value };
    case 'table':
      return { kind: 'table', value };
    default: {
      const tone = CALLOUT_TONES[name];
      return { kind: 'callout', value, tone, label: calloutLabel(name, tone, argument) };
    }
  }
}

const LIST_ITEM = /^(?:[-*+•]\s|(\d+)[.)]\s|\[\*\])/;

function paragraphs(text: string): Block[] {
  const blocks: Block[] = [];
  for (const raw of text.split(/\n[ \t]*\n/)) {
    const piece = raw.trim();
    if (!piece) continue;
    const lines = piece.split('\n');
    if (piece === '---') {
      blocks.push({ kind: 'line', value: '' });
    } else if (lines.length >= 2 && lines.every((line) => line.includes('|'))) {
      blocks.push({ kind: 'table', value: piece });
    } else if (lines.length >= 2 && lines.every((line) => LIST_ITEM.test(line.trim()))) {
      const first = LIST_ITEM.exec(lines[0].trim())!;
      const ordered = first[1] !== undefined;
      const value = lines.map((line) => `[*]${line.trim().replace(LIST_ITEM, '')}`).join('\n');
      blocks.push({ kind: 'list', value, ordered, start: ordered ? listStart(first[1]) : null });
    } else {
      blocks.push({ kind: 'paragraph', value: piece });
    }
  }
  return blocks;
}

function splitBlocks(text: string): Block[] {
  const blocks: Block[] = [];
  const opening = new RegExp(`\\[(${BLOCK_NAMES})((?:[=\\s][^\\]]*)?)\\]`, 'gi');
  let last = 0;
  for (let match = opening.exec(text); match; match = opening.exec(text)) {
    const before = text.slice(last, match.index);
    const name = match[1].toLowerCase();
    const innerStart = match.index + match[0].length;
    const close = before.trim() === '' || before.endsWith('\n') ? matchingClose(text, name, innerStart) : null;
    if (!close) continue;
    blocks.push(...paragraphs(before));
    blocks.push(blockRecord(name, match[2], text.slice(innerStart, close.start).trim()));
    last = close.end;
    opening.lastIndex = close.end;
  }
  blocks.push(...paragraphs(text.slice(last)));
  return blocks;
}

function matchingClose(text: string, name: string, from: number): { start: number; end: number } | null {
  const family = name === 'list' || name === 'olist' ? 'list|olist' : name;
  const tags = new RegExp(`\\[(\\/?)(?:${family})(?:[=\\s][^\\]]*)?\\]`, 'gi');
  tags.lastIndex = from;
  let depth = 1;
  for (let tag = tags.exec(text); tag; tag = tags.exec(text)) {
    depth += tag[1] ? -1 : 1;
    if (depth === 0) return { start: tag.index, end: tag.index + tag[0].length };
  }
  return null;
}

function renderTable(value: string): string {
  const tagged = [...value.matchAll(/\[tr\]([\s\S]*?)\[\/tr\]/gi)].map((row) => row[1].trim()).filter(Boolean);
  const rows = tagged.length > 0 ? tagged : value.split('\n').map((line) => line.trim()).filter(Boolean);
  const html = rows
    .map((row) => {
      const taggedCells = [...row.matchAll(/\[(td|th)\]([\s\S]*?)\[\/(?:td|th)\]/gi)]
        .map((cell) => ({ tag: cell[1].toLowerCase(), text: cell[2].trim() }))
        .filter((cell) => cell.text);
      const cells = taggedCells.length > 0
        ? taggedCells
        : row.split('|').map((cell) => ({ tag: 'td', text: cell.trim() })).filter((cell) => cell.text);
      return cells.length === 0 ? '' : `<tr>${cells.map((cell) => `<${cell.tag}>${inline(cell.text, 0)}</${cell.tag}>`).join('')}</tr>`;
    })
    .join('');
  return html ? `<div class="store-rich-table-wrap"><table>${html}</table></div>` : '';
}

function renderDefinitions(value: string, depth: number): string {
  const pairs = [...value.matchAll(/\[dt\]([\s\S]*?)\[\/dt\]\s*\[dd\]([\s\S]*?)\[\/dd\]/gi)]
    .map((pair) => ({ term: pair[1].trim(), detail: pair[2].trim() }))
    .filter((pair) => pair.term || pair.detail);
  if (pairs.length === 0) return richAt(value, '', depth + 1);
  const items = pairs.map((pair) => `<div><dt>${inline(pair.term, 0)}</dt><dd>${richAt(pair.detail, '', depth + 1)}</dd></div>`);
  return `<dl class="store-rich-definition-list">${items.join('')}</dl>`;
}

function renderBlock(block: Block, depth: number): string {
  switch (block.kind) {
    case 'list': {
      const items = block.value.split('[*]').slice(1).map((item) => item.trim()).filter(Boolean);
      if (items.length === 0) return '';
      const tag = block.ordered ? 'ol' : 'ul';
      const start = block.ordered && block.start !== null ? ` start="${block.start}"` : '';
      return `<${tag}${start}>${items.map((item) => `<li>${inline(item, 0)}</li>`).join('')}</${tag}>`;
    }
    case 'quote':
      return `<blockquote>${richAt(block.value, '', depth + 1)}</blockquote>`;
    case 'code': {
      const label = block.label ? ` data-store-label="${escapeAttribute(block.label)}"` : '';
      return `<pre${label}><code>${escapeHtml(block.value)}</code></pre>`;
    }
    case 'heading':
      return `<p class="store-rich-heading store-rich-heading-${block.level}">${inline(block.value, 0)}</p>`;
    case 'align':
      return `<div class="store-rich-align store-rich-align-${block.align}">${richAt(block.value, '', depth + 1)}</div>`;
    case 'indent':
      return `<div class="store-rich-indent store-rich-indent-${block.level}">${richAt(block.value, '', depth + 1)}</div>`;
    case 'details':
      return (
        `<details class="store-rich-disclosure store-rich-disclosure-${block.tone}"><summary>${escapeHtml(block.label)}</summary>` +
        `<div>${richAt(block.value, '', depth + 1)}</div></details>`
      );
    case 'callout':
      return (
        `<div class="store-rich-callout store-rich-callout-${block.tone}"><span>${escapeHtml(block.label)}</span>` +
        `${richAt(block.value, '', depth + 1)}</div>`
      );
    case 'definition':
      return renderDefinitions(block.value, depth);
    case 'table':
      return renderTable(block.value);
    case 'line':
      return '<hr />';
    case 'paragraph':
      return `<p>${inline(block.value, 0).replace(/\n/g, '<br />')}</p>`;
  }
}

function richAt(text: string, fallback: string, depth: number): string {
  const normal = normalise(text);
  if (!normal) return `<p>${escapeHtml(fallback)}</p>`;
  if (depth > MAX_BLOCK_DEPTH) return `<p>${escapeHtml(plainFromNormalised(normal))}</p>`;
  return splitBlocks(normal)
    .map((block) => renderBlock(block, depth))
    .join('');
}

/** The text's first 30,000 characters as safe HTML; the fallback in a paragraph when it is empty. */
export function catalogRichText(text: string | null | undefined, fallback = ''): string {
  try {
    return richAt((text ?? '').slice(0, RICH_LIMIT), fallback, 0);
  } catch (error) {
    console.error('Could not render a mod description', error);
    return `<p>${escapeHtml(catalogPlainText(text, fallback))}</p>`;
  }
}
