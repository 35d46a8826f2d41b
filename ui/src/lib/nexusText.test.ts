import { describe, expect, it, vi } from 'vitest';
import {
  nexusPlainText,
  nexusTextImages,
  renderNexusText,
  renderNexusTextOrNothing,
  safeNexusColor,
  safeNexusLink,
} from './nexusText';

const ELEMENTS = new Set([
  'P', 'BR', 'STRONG', 'EM', 'U', 'S', 'SUB', 'SUP', 'SPAN', 'ABBR', 'CITE', 'Q', 'A', 'IMG', 'CODE', 'PRE',
  'BLOCKQUOTE', 'UL', 'OL', 'LI', 'DL', 'DT', 'DD', 'DIV', 'TABLE', 'TBODY', 'TR', 'TH', 'TD', 'DETAILS', 'SUMMARY',
  'SECTION', 'B', 'HR',
]);
const ATTRIBUTES = new Set([
  'class', 'href', 'target', 'rel', 'src', 'alt', 'title', 'loading', 'style', 'colspan', 'rowspan', 'type', 'start',
  'data-nexus-label',
]);
const STYLE_PROPERTIES = new Set(['color', 'background-color', 'width', 'height', 'text-align']);

/** Every element, attribute, class, link and style of a rendered fragment that is not ours. */
function foreignMarkup(html: string): string[] {
  const host = document.createElement('div');
  host.innerHTML = html;
  const problems: string[] = [];
  for (const element of host.querySelectorAll('*')) {
    if (!ELEMENTS.has(element.tagName)) problems.push(`element ${element.tagName}`);
    for (const { name, value } of element.attributes) {
      if (!ATTRIBUTES.has(name)) problems.push(`attribute ${name} on ${element.tagName}`);
      if (name === 'class' && value.split(/\s+/).some((c) => !c.startsWith('nexus-rich-'))) problems.push(`class ${value}`);
      if ((name === 'href' || name === 'src') && !/^https?:\/\//.test(value)) problems.push(`${name} ${value}`);
      if (name === 'style') {
        for (const declaration of value.split(';').filter((d) => d.trim())) {
          const [property, ...rest] = declaration.split(':');
          if (!STYLE_PROPERTIES.has(property.trim()) || /url\(|expression|javascript|[<>"]/i.test(rest.join(':')))
            problems.push(`style ${declaration}`);
        }
      }
    }
    if (element.tagName === 'A' && (element.getAttribute('target') !== '_blank' || element.getAttribute('rel') !== 'noreferrer noopener'))
      problems.push('link without target and rel');
  }
  return problems;
}

function fragment(html: string): HTMLDivElement {
  const host = document.createElement('div');
  host.innerHTML = html;
  return host;
}

describe('hostile descriptions', () => {
  const deep = (open: string, close: string, n: number) => open.repeat(n) + 'core' + close.repeat(n);
  it.each([
    ['script element', '<script>alert(1)</script>after'],
    ['style element and comment', '<style>body{display:none}</style><!-- <script>x</script> -->text'],
    ['event handler on an image', '<img src=x onerror=alert(1)><img src="https://a.example/i.png" onload="alert(1)">'],
    ['event handler on a link', '<a href="https://a.example/" onclick="steal()" style="position:fixed">x</a>'],
    ['javascript link in HTML', '<a href="javascript:alert(1)">click</a><a href="JaVaScRiPt:alert(1)">again</a>'],
    ['javascript links in BBCode', '[url=javascript:alert(1)]x[/url][url]javascript:alert(1)[/url][url=" javascript:x"]y[/url]'],
    ['data and vbscript links', '[url=data:text/html,<script>alert(1)</script>]x[/url][img]vbscript:msgbox[/img]'],
    ['entity-encoded javascript', '[url=&#106;avascript:alert(1)]x[/url][url=java&#x0A;script:x]y[/url]'],
    ['quote breaking out of an attribute', '[url=https://a.example/" onmouseover="alert(1)]x[/url][img alt="a" onerror="x" src="https://a.example/i.png"][/img]'],
    ['attribute break through an abbreviation', '[abbr=" onmouseover=alert(1) x="]t[/abbr][quote="><script>alert(1)</script>]q[/quote]'],
    ['style injection through colours', '[color=red;background:url(javascript:x)]t[/color][color=expression(alert(1))]u[/color][background=url(x)]v[/background]'],
    ['style injection through sizes and widths', '[size=1" onmouseover="x]t[/size][table][tr][td width="1px; background:url(x)" align="x;y"]c[/td][td]d[/td][/tr][/table]'],
    ['style injection through HTML', '<div style="background:url(javascript:alert(1));text-align:center">x</div><span style="color:red;behavior:url(x)">y</span>'],
    ['font attributes', '[font face="x" style="position:fixed" color="red" size="7"]t[/font]'],
    ['media elements', '<iframe src="javascript:alert(1)"></iframe><object data="data:text/html,x"></object><embed src="https://a.example/v.mp4">'],
    ['media tags', '[youtube]javascript:alert(1)[/youtube][video=javascript:x]v[/video][media]"><script>[/media]'],
    ['foreign namespaces', '<svg onload=alert(1)><circle/></svg><math><mi>x</mi></math><form action=x><input autofocus onfocus=alert(1)>'],
    ['decoded markup stays text', '&lt;script&gt;alert(1)&lt;/script&gt; &#60;img src=x onerror=alert(1)&#62;'],
    ['code keeps markup as text', '[code]<script>alert(1)</script>[/code][code="<b>"]x[/code]'],
    ['list and heading arguments', '[list=1" onclick="x][*]a[*]b[/list][heading=1"><script>]x[/heading]'],
    ['unbalanced BBCode', '[b][i][u]x[/b] [/quote][quote] [/list][*] [td]cell [/table]'],
    ['unbalanced HTML', '<b><i>x</b></i></div></div><div><p><table><tr><td>open'],
    ['deep BBCode quotes', deep('[quote]\n', '\n[/quote]', 200)],
    ['deep inline tags', deep('[b]', '[/b]', 1000)],
    ['deep HTML divs', deep('<div>', '</div>', 1000)],
    ['deep lists', deep('[list]\n[*]', '\n[/list]', 100)],
    ['many unclosed block openers', '[spoiler]\n'.repeat(500) + '[list]\n'.repeat(500) + 'x'],
  ])('%s renders only our own markup', (_, input) => {
    const html = renderNexusText(input);
    expect(foreignMarkup(html)).toEqual([]);
    expect(html).not.toMatch(/<script/i);
  });

  it('keeps the text of refused markup visible', () => {
    const host = fragment(renderNexusText('[url=javascript:alert(1)]click me[/url] <script>alert(2)</script>'));
    expect(host.textContent).toContain('click me');
    expect(host.textContent).toContain('alert(2)');
    expect(host.querySelector('a')).toBeNull();
  });
});

describe('rendering', () => {
  it('closes tags opened after a closed one and drops stray closers', () => {
    const host = fragment(renderNexusText('[b][i]text[/b] rest [/u]'));
    expect(host.querySelector('strong > em')?.textContent).toBe('text');
    expect(host.textContent).toBe('text rest ');
  });

  it('keeps the 33rd nested opening tag and later ones as text', () => {
    const host = fragment(renderNexusText('[b]'.repeat(34) + 'x'));
    expect(host.querySelectorAll('strong')).toHaveLength(32);
    expect(host.textContent).toBe('[b][b]x');
  });

  it('shows the fourth block level as one paragraph', () => {
    const html = renderNexusText('[columns]\n[spoiler]\n[box]\n[quote]\n[list]\n[*]a\n[*]b\n[/list]\n[/quote]\n[/box]\n[/spoiler]\n[/columns]');
    const host = fragment(html);
    const quote = host.querySelector('details .nexus-rich-box blockquote')!;
    expect(quote.querySelector('ul')).toBeNull();
    expect(quote.children).toHaveLength(1);
    expect(quote.children[0].tagName).toBe('P');
  });

  it.each([
    ['[url=/sonsoftheforest/mods/12]x[/url]', 'https://www.nexusmods.com/sonsoftheforest/mods/12'],
    ['[url]www.example.com/a[/url]', 'https://www.example.com/a'],
    ['<a href="//cdn.example/x">x</a>', 'https://cdn.example/x'],
    ['[url=mods/5]x[/url]', 'https://www.nexusmods.com/mods/5'],
  ])('links %s to %s', (input, href) => {
    const link = fragment(renderNexusText(input)).querySelector('a')!;
    expect(link.getAttribute('href')).toBe(href);
  });

  it.each([
    ['+2', 'xlarge'], ['10px', 'small'], ['12px', 'medium'], ['3', 'medium'], ['150%', 'xlarge'], ['-1', 'small'],
    ['1', 'tiny'], ['0.9em', 'small'], ['huge', 'xlarge'], ['nonsense', 'medium'],
  ])('[size=%s] gives the %s class', (size, name) => {
    expect(renderNexusText(`a [size=${size}]b[/size]`)).toContain(`nexus-rich-size-${name}`);
  });

  it.each([
    ['rgba(300,0,0,1)', 'rgba(255, 0, 0, 1)'],
    ['rgba(1,2,3,2)', null],
    ['#ABC', '#ABC'],
    ['"Red" !important;', 'red'],
    ['rgb(1, 2)', null],
    ['hotpink', null],
  ])('colour %s is %s', (input, expected) => {
    expect(safeNexusColor(input)).toBe(expected);
  });

  it('lays out key-value lines with two spaces as a monospaced line block', () => {
    const html = renderNexusText('Name:  Stone\nKey:  F5\nPath:  Mods\nMode:  Any');
    expect(html).toMatch(/^<div class="nexus-rich-line-block nexus-rich-line-block-mono">/);
  });

  it('makes one list of lines alternating between numbered and dash items', () => {
    const host = fragment(renderNexusText('1. one\n- dash\n2. two\n- dash again'));
    expect(host.children).toHaveLength(1);
    expect(host.querySelectorAll('li')).toHaveLength(4);
  });

  // (which list element in document order, its tag, its attributes, its own items)
  it.each([
    ['dash items', '- one\n- two', 0, 'UL', {}, 2],
    ['numbered items with a start', '3. three\n4. four', 0, 'OL', { start: '3', type: '1' }, 2],
    ['letter items', 'a) first\nb) second', 0, 'OL', { type: 'a' }, 2],
    ['nested by indent', '- top\n  - inner\n- next', 1, 'UL', {}, 1],
    ['an explicit list with a nested one', '[list]\n[*]one\n[*]two\n[list]\n[*]inner\n[/list]\n[/list]', 1, 'UL', {}, 1],
    ['an ordered BBCode list', '[list=1]\n[*]a\n[*]b\n[/list]', 0, 'OL', { type: '1' }, 2],
    ['a list without closer', '[list]\n[*]a\n[*]b', 0, 'UL', {}, 2],
  ])('renders %s as a list', (_, input, index, tag, attributes, items) => {
    const list = fragment(renderNexusText(input)).querySelectorAll('ul, ol')[index];
    expect(list?.tagName).toBe(tag);
    for (const [name, value] of Object.entries(attributes)) expect(list.getAttribute(name)).toBe(value);
    expect([...list.children].filter((child) => child.tagName === 'LI')).toHaveLength(items);
  });

  it.each([
    ['a pipe table with a header', '| Key | Action |\n|---|:---:|\n| F5 | Menu |', 'th', 2],
    ['a BBCode table', '[table]\n[tr][td]a[/td][td colspan=2]b[/td][/tr]\n[/table]', 'td[colspan="2"]', 1],
    ['an HTML table', '<table><tr><th>h</th></tr><tr><td>c</td></tr></table>', 'th', 1],
  ])('renders %s', (_, input, selector, count) => {
    const host = fragment(renderNexusText(input));
    expect(host.querySelector('table.nexus-rich-table')).not.toBeNull();
    expect(host.querySelectorAll(selector)).toHaveLength(count);
  });

  it.each([
    ['[spoiler=Hidden stuff]x[/spoiler]', 'details.nexus-rich-disclosure-spoiler > summary', 'Hidden stuff'],
    ['<details><summary>More <b>info</b></summary>x</details>', 'details.nexus-rich-disclosure-details > summary', 'More info'],
    ['[warning]careful[/warning]', '.nexus-rich-callout-warning > span', 'Warning'],
    ['[panel]x[/panel]', '.nexus-rich-box-panel > span', 'Panel'],
    ['[tabs]\n[tab=One]a[/tab][tab]b[/tab]\n[/tabs]', '.nexus-rich-tabs section:nth-child(2) > b', 'Section 2'],
    ['[code=Config]a < b[/code]', 'pre[data-nexus-label="Config"] > code', 'a < b'],
    ['[quote=Author]said[/quote]', 'blockquote > cite', 'Author'],
    ['<h2>Install</h2>', 'p.nexus-rich-heading-2', 'Install'],
    ['REQUIREMENTS', 'p.nexus-rich-heading-3', 'REQUIREMENTS'],
    ['## Features', 'p.nexus-rich-heading-3', 'Features'],
    ['[youtube]dQw4w9WgXcQ[/youtube]', '.nexus-rich-media-block > a[href="https://www.youtube.com/watch?v=dQw4w9WgXcQ"]', 'youtube.com/watch'],
    ['[columns]\n[column]a[/column][column]b[/column]\n[/columns]', '.nexus-rich-columns-2 > div:nth-child(2)', 'b'],
    ['---', 'hr.nexus-rich-rule', ''],
  ])('renders %s', (input, selector, text) => {
    const element = fragment(renderNexusText(input)).querySelector(selector);
    expect(element).not.toBeNull();
    expect(element!.textContent).toBe(text);
  });

  it('shows images with a safe address and keeps unsafe ones as text', () => {
    const host = fragment(renderNexusText('[img]https://a.example/one.png[/img] [img]ftp://x/y.png[/img] <img src="/images/two.png" alt="Two">'));
    const images = [...host.querySelectorAll('img')];
    expect(images.map((i) => i.getAttribute('src'))).toEqual(['https://a.example/one.png', 'https://www.nexusmods.com/images/two.png']);
    expect(images.every((i) => i.getAttribute('loading') === 'lazy')).toBe(true);
    expect(host.textContent).toContain('ftp://x/y.png');
  });

  it('turns runs of spaces into non-breaking ones', () => {
    expect(renderNexusText('a    b')).toBe('<p>a &nbsp;&nbsp;&nbsp;b</p>');
  });

  it('shows the fallback for an empty text, and nothing without one', () => {
    expect(renderNexusText('  \n ', 'No <description>')).toBe('<p>No &lt;description&gt;</p>');
    expect(renderNexusTextOrNothing(' ')).toBe('');
    expect(renderNexusText(null)).toBe('<p></p>');
  });
});

describe('plain text and images', () => {
  it('reads links, items, cells and media as text', () => {
    expect(nexusPlainText('[b]Hi[/b] [url=https://a.example]site[/url]\n[list][*]one[*]two[/list]')).toBe(
      'Hi site (https://a.example)\n\n- one\n- two',
    );
    expect(nexusPlainText('[table][tr][td]a[/td][td]b[/td][/tr][/table]')).toBe('a | b |');
    expect(nexusPlainText('[youtube]abcdefg[/youtube] [img]https://a.example/x.png[/img]end')).toBe('YouTube: abcdefg end');
    expect(nexusPlainText('<p>One</p><p>Two &amp; three</p>')).toBe('One\n\nTwo & three');
  });

  it('collects each safe image address once', () => {
    expect(
      nexusTextImages('[img]https://a.example/1.png[/img] [img=https://a.example/2.png] <img src="https://a.example/1.png"> [img]javascript:x[/img]'),
    ).toEqual(['https://a.example/1.png', 'https://a.example/2.png']);
  });

  it.each([
    ['javascript:alert(1)', null],
    ['https://a.example/x\ny', null],
    ['"https://a.example/q"', 'https://a.example/q'],
    ['/users/7', 'https://www.nexusmods.com/users/7'],
    ['Games/x', 'https://www.nexusmods.com/Games/x'],
    ['', null],
  ])('safe link of %j is %s', (input, expected) => {
    expect(safeNexusLink(input)).toBe(expected);
  });

  it('falls back to escaped plain text when rendering throws', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const text = { replace: () => { throw new Error('boom'); } } as unknown as string;
    expect(renderNexusText(text, 'fallback <x>')).toBe('<p>fallback &lt;x&gt;</p>');
    expect(error).toHaveBeenCalledWith('Could not render Nexus text', expect.any(Error));
    error.mockRestore();
  });
});
