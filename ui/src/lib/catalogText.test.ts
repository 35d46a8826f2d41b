import { describe, expect, it, vi } from 'vitest';
import { CATALOG_WEB_ORIGIN, catalogPlainText, catalogRichText, safeColour, safeLink, safeSize } from './catalogText';

describe('catalogRichText', () => {
  it.each([
    ['an empty text gives the fallback', '', '<p>Nothing here.</p>'],
    ['an absent text gives the fallback', null, '<p>Nothing here.</p>'],
    ['author markup is text', `<b>"a" & 'b' <script>x</script></b> <x-y>`, '<p><strong>&quot;a&quot; &amp; &#39;b&#39; </strong></p>'],
    ['entities are decoded once and escaped again', '&lt;img src=x onerror=alert(1)&gt; &amp;amp;', '<p>&lt;img src=x onerror=alert(1)&gt; &amp;amp;</p>'],
    ['an unsafe link keeps only its text', '[url=javascript:alert(1)]x[/url]', '<p>x</p>'],
    ['a site link joins the catalog host', '[url=/mods/a/b]x[/url]', `<p><a href="${CATALOG_WEB_ORIGIN}/mods/a/b" target="_blank" rel="noreferrer">x</a></p>`],
    [
      'an unsafe link around markup keeps the markup, escaped once',
      '[url=vbscript:x]a & [b]b[/b][/url]',
      '<p>a &amp; <strong>b</strong></p>',
    ],
    ['an unsafe colour drops the span', '[color=expression(x)]t[/color]', '<p>t</p>'],
    ['a highlight without a colour has the default', '[highlight]t[/highlight]', '<p><span class="store-rich-highlight" style="background-color: #f6d365">t</span></p>'],
    ['size 3 is 1em', '[size=3]t[/size]', '<p><span style="font-size: 1em">t</span></p>'],
    ['pixel sizes are clamped', '[size=40px]t[/size]', '<p><span style="font-size: 28px">t</span></p>'],
    ['percent sizes are clamped', '[size=50%]t[/size]', '<p><span style="font-size: 75%">t</span></p>'],
    [
      'a BBCode image with an https address',
      '[img]https://cdn.example/a.png[/img]',
      '<p><span class="store-rich-media"><img src="https://cdn.example/a.png" alt="Preview image" loading="lazy" /></span></p>',
    ],
    [
      'an HTML image with an https address',
      '<img src="https://cdn.example/a.png" alt="Shot">',
      '<p><span class="store-rich-media"><img src="https://cdn.example/a.png" alt="Shot" loading="lazy" /></span></p>',
    ],
    ['an image with a script address keeps its text', '[img]javascript:alert(1)[/img]', '<p>javascript:alert(1)</p>'],
    [
      'a bare link leaves trailing punctuation outside',
      'See https://example.com/x).',
      '<p>See <a href="https://example.com/x" target="_blank" rel="noreferrer">https://example.com/x</a>).</p>',
    ],
    ['a block tag mid-line stays inline and loses its tags', 'text [quote]q[/quote] more', '<p>text q more</p>'],
    ['a line of dashes is a rule', 'a\n\n-----\n\nb', '<p>a</p><hr /><p>b</p>'],
    ['the first line decides an ordered list', '1. one\n- two\n3. three', '<ol><li>one</li><li>two</li><li>three</li></ol>'],
    ['a list starting at 2 keeps its start', '2. two\n3. three', '<ol start="2"><li>two</li><li>three</li></ol>'],
    ['a pipe paragraph is a table', 'a | b\nc | d', '<div class="store-rich-table-wrap"><table><tr><td>a</td><td>b</td></tr><tr><td>c</td><td>d</td></tr></table></div>'],
    [
      'an HTML table',
      '<table><thead><tr><th>K</th></tr></thead><tr><td>v</td></tr></table>',
      '<div class="store-rich-table-wrap"><table><tr><th>K</th></tr><tr><td>v</td></tr></table></div>',
    ],
    ['a heading', '## Setup', '<p class="store-rich-heading store-rich-heading-2">Setup</p>'],
    [
      'a spoiler with its label',
      '[spoiler=Ending]the end[/spoiler]',
      '<details class="store-rich-disclosure store-rich-disclosure-spoiler"><summary>Ending</summary><div><p>the end</p></div></details>',
    ],
    ['a warning callout', '[danger]careful[/danger]', '<div class="store-rich-callout store-rich-callout-warning"><span>Warning</span><p>careful</p></div>'],
    ['a labelled code block is escaped', '[code=cfg]&lt;a&gt;&amp;[/code]', '<pre data-store-label="cfg"><code>&lt;a&gt;&amp;</code></pre>'],
    [
      'a definition list',
      '<dl><dt>Key</dt><dd>F8</dd></dl>',
      '<dl class="store-rich-definition-list"><div><dt>Key</dt><dd><p>F8</p></dd></div></dl>',
    ],
    ['a list item title', '[list][*=Fast]runs well[/list]', '<ul><li><strong>Fast</strong> runs well</li></ul>'],
    ['a monospace font', '[font=Courier New]x[/font]', '<p><span class="store-rich-font store-rich-font-mono">x</span></p>'],
    ['a font that gives nothing is dropped', '[font=Wingdings]x[/font]', '<p>x</p>'],
    ['Markdown emphasis', '**bold** and _it_.', '<p><strong>bold</strong> and <em>it</em>.</p>'],
    ['Markdown code is not formatted', '`**x**`', '<p><code>**x**</code></p>'],
    [
      'a video link',
      '[youtube]https://video.example/v[/youtube]',
      '<p><a class="store-rich-media-link" href="https://video.example/v" target="_blank" rel="noreferrer">Youtube link</a></p>',
    ],
  ])('%s', (_, text, expected) => {
    expect(catalogRichText(text, 'Nothing here.')).toBe(expected);
  });

  it('leaves a block tag without its closing tag as text and removes the tag', () => {
    const html = catalogRichText('[spoiler]open');
    expect(html).toMatch(/^<p>(<br \/>)?open<\/p>$/);
  });

  it('cannot be made to place a finished fragment through a NUL marker', () => {
    // The inline renderer keeps finished fragments behind NUL, number, NUL.
    const forged = [
      '[url=https://a.example/]x[/url] \u00000\u0000',
      '[url=https://a.example/]x[/url] &#0;0&#0;',
      '[url=https://a.example/]x[/url] &#x0;0&#x00;',
    ];
    for (const text of forged) {
      const html = catalogRichText(text);
      expect(html.match(/<a /g)?.length, text).toBe(1);
      expect(html).not.toContain('\u0000');
    }
  });

  it('shows blocks nested nine levels deep as plain text at the ninth', () => {
    const text = `${'[quote]'.repeat(9)}[list][*]deep[/list]${'[/quote]'.repeat(9)}`;
    const html = catalogRichText(text);
    expect(html.match(/<blockquote>/g)?.length).toBe(9);
    expect(html).toContain('<blockquote><p>- deep</p></blockquote>');
    expect(html).not.toContain('<ul>');
  });

  it('reads at most 30,000 characters', () => {
    const html = catalogRichText(`${'a'.repeat(29_990)} ${'b'.repeat(10_000)}`);
    expect(html).toBe(`<p>${'a'.repeat(29_990)} ${'b'.repeat(9)}</p>`);
  });

  it('falls back to the escaped plain text when rendering throws', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const split = vi.spyOn(String.prototype, 'split').mockImplementationOnce(() => {
      throw new Error('broken');
    });
    try {
      expect(catalogRichText('<b>a & b</b>')).toBe('<p>a &amp; b</p>');
      expect(error).toHaveBeenCalledWith('Could not render a mod description', expect.any(Error));
    } finally {
      split.mockRestore();
      error.mockRestore();
    }
  });

  it('emits no element or attribute outside its vocabulary for hostile markup', () => {
    const hostile = [
      '<a href="javascript:alert(1)" onclick="x()">a</a>',
      '<img src=x onerror="alert(1)">',
      '[img]https://a.example/x.png" onerror="alert(1)[/img]',
      '[url="https://a.example/" onmouseover="alert(1)"]x[/url]',
      '[color=red" onclick="x]t[/color]',
      '[font face="mono" style="x:y" color="red;background:url(x)"]t[/font]',
      '<iframe src="https://a.example"></iframe><object data="x"></object>',
    ].join('\n\n');
    const root = document.createElement('div');
    root.innerHTML = catalogRichText(hostile);
    const allowed = new Set(['P', 'BR', 'STRONG', 'EM', 'SPAN', 'A', 'IMG']);
    for (const element of root.querySelectorAll('*')) {
      expect(allowed.has(element.tagName), element.outerHTML).toBe(true);
      for (const attribute of element.getAttributeNames()) {
        expect(['href', 'target', 'rel', 'src', 'alt', 'loading', 'class', 'style'], element.outerHTML).toContain(attribute);
      }
      const href = element.getAttribute('href') ?? element.getAttribute('src');
      if (href !== null) expect(href).toMatch(/^https?:\/\//);
      expect(element.getAttribute('style') ?? '').not.toMatch(/url\(|;\s*background:/);
    }
  });
});

describe('catalogPlainText', () => {
  it.each([
    ['the fallback for nothing', '', 'None'],
    ['links keep their address', '[url=https://a.example]site[/url]', 'site (https://a.example)'],
    ['images disappear and list items become dashes', '[img]https://a.example/x.png[/img]Intro[list][*]one[*]two[/list]', 'Intro\n\n- one\n\n- two'],
    ['HTML becomes text', '<p>Hello&nbsp;<b>there</b></p><p>Next</p>', 'Hello there \n\nNext'],
  ])('%s', (_, text, expected) => {
    expect(catalogPlainText(text, 'None')).toBe(expected);
  });

  it('reads at most 4,000 characters', () => {
    expect(catalogPlainText(`${'a'.repeat(3_998)} ${'b'.repeat(40_000)}`)).toBe(`${'a'.repeat(3_998)} b`);
  });
});

describe('the value checks', () => {
  it.each([
    ['https://a.example/x', 'https://a.example/x'],
    ['//a.example/x', 'https://a.example/x'],
    ['"https://a.example/"', 'https://a.example/'],
    ['/mods/x', `${CATALOG_WEB_ORIGIN}/mods/x`],
    ['javascript:alert(1)', null],
    ['data:text/html,x', null],
    ['a.example', null],
    ['', null],
  ])('link %j', (value, expected) => {
    expect(safeLink(value)).toBe(expected);
  });

  it.each([
    ['#abc', '#abc'],
    ['#A1B2C3', '#A1B2C3'],
    ['rgba(1, 2, 3, 0.5)', 'rgba(1, 2, 3, 0.5)'],
    ['RED', 'red'],
    ['"teal"', 'teal'],
    ['#abcd', null],
    ['rgb(1,2)', null],
    ['url(x)', null],
  ])('colour %j', (value, expected) => {
    expect(safeColour(value)).toBe(expected);
  });

  it.each([
    ['1.5em', '0.82em'],
    ['7', '1.42em'],
    ['12px', '12px'],
    ['20REM', '1.6rem'],
    ['2REM', '0.92em'],
    ['8', null],
    ['12pt', null],
  ])('size %j', (value, expected) => {
    expect(safeSize(value)).toBe(expected);
  });
});
