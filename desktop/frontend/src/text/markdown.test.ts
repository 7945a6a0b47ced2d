import { describe, expect, it } from 'vitest';

import { type Block, type Inline, flatten, readMarkdown, readPlain, resolveLink } from './markdown';

/** A compact picture of the tree without offsets. */
function inl(nodes: Inline[]): string {
  return nodes
    .map((n) => {
      switch (n.type) {
        case 'text':
          return JSON.stringify(n.text);
        case 'code':
          return `code(${JSON.stringify(n.text)})`;
        case 'link':
          return `link<${n.address}>(${inl(n.children)})`;
        case 'mark':
          return `${n.mark}(${inl(n.children)})`;
      }
    })
    .join(' ');
}

function blk(blocks: Block[]): string {
  return blocks
    .map((b) => {
      switch (b.type) {
        case 'paragraph':
          return `p[${inl(b.children)}]`;
        case 'quote':
          return `quote{${blk(b.blocks)}}`;
        case 'code':
          return `codeblock<${b.language}>${JSON.stringify(b.text)}`;
        case 'list':
          return `${b.ordered ? 'ol' + b.first : 'ul'}[${b.items.map(inl).join(' | ')}]`;
        case 'table':
          return `table<${b.align.map((a) => a ?? '-').join(',')}>[${[b.header, ...b.rows]
            .map((row) => row.map(inl).join(' / '))
            .join(' || ')}]`;
      }
    })
    .join(' ');
}

/** Every text node is the body's own slice from its start. */
function checkOffsets(body: string, nodes: Inline[]): void {
  for (const n of nodes) {
    if (n.type === 'text') {
      expect(body.slice(n.start, n.start + n.text.length), `text at ${n.start}`).toBe(n.text);
    } else if (n.type === 'code') {
      expect(body.slice(n.start, n.end)).toBe('`' + n.text + '`');
    } else {
      checkOffsets(body, n.children);
    }
  }
}

function checkBlockOffsets(body: string, blocks: Block[]): void {
  for (const b of blocks) {
    if (b.type === 'paragraph') checkOffsets(body, b.children);
    if (b.type === 'quote') checkBlockOffsets(body, b.blocks);
    if (b.type === 'list') b.items.forEach((item) => checkOffsets(body, item));
    if (b.type === 'table') [b.header, ...b.rows].flat().forEach((cell) => checkOffsets(body, cell));
  }
}

describe('readMarkdown', () => {
  const cases: Array<[string, string, string]> = [
    // Emphasis.
    ['three asterisks are bold, not bold italic', '***word***', 'p[bold("word")]'],
    ['two underscores underline', '__word__', 'p[underline("word")]'],
    ['underscores inside a name stay plain', 'snake_case_name here', 'p["snake_case_name here"]'],
    ['italic underscore needs no word after the closer', '_a_b and _c_', 'p["_a_b and " italic("c")]'],
    ['single asterisk skips double ones', '*a **b** c*', 'p[italic("a " bold("b") " c")]'],
    ['strike', '~~gone~~ now', 'p[strike("gone") " now"]'],
    ['empty content is no mark', '~~~~ x', 'p["~~~~ x"]'],
    ['unclosed marker is text', '**open and `code', 'p["**open and `code"]'],
    ['closer inside a code span is skipped', '*a `b*` c*', 'p[italic("a " code("b*") " c")]'],
    ['escapes stand for the character', '\\*not\\* \\\\', 'p["*not" "* " "\\\\"]'],
    ['empty code span is text', '`` x', 'p["`` x"]'],
    // Links.
    ['bracket link', '[site](https://example.com/a)', 'p[link<https://example.com/a>("site")]'],
    ['bracket link keeps www. as written', '[w](www.example.com)', 'p[link<www.example.com>("w")]'],
    ['bare www. links to https, point outside', 'see www.example.com.', 'p["see " link<https://www.example.com>("www.example.com") "."]'],
    ['bare address trailing punctuation removed', 'at https://a.test/x?!", ok', 'p["at " link<https://a.test/x>("https://a.test/x") "?!\\", ok"]'],
    ['bare prefix alone is no link', 'http:// and www.', 'p["http:// and www."]'],
    ['markdown links right after @ and .', 'x@www.a.io .https://b.io', 'p["x@" link<https://www.a.io>("www.a.io") " ." link<https://b.io>("https://b.io")]'],
    ['javascript: is text', '[x](javascript:alert(1))', 'p["[x](javascript:alert(1))"]'],
    ['mixed-case javascript: is text', '[x](JaVaScRiPt:alert(1))', 'p["[x](JaVaScRiPt:alert(1))"]'],
    ['data: is text', '[x](data:text/html,hi)', 'p["[x](data:text/html,hi)"]'],
    ['mailto and tel allowed in any case', '[m](MAILTO:a@b.c) [t](tel:+1)', 'p[link<MAILTO:a@b.c>("m") " " link<tel:+1>("t")]'],
    ['nested brackets and marks inside a link', '[a [b] **c**](https://x.io)', 'p[link<https://x.io>("a [b] " bold("c"))]'],
    ['empty address is text', '[a]( )', 'p["[a]( )"]'],
    // Blocks.
    ['paragraph keeps line breaks', 'one\ntwo\n\nthree', 'p["one\\ntwo"] p["three"]'],
    ['code block with language', '```ts\nconst a = **1**;\n```\nafter', 'codeblock<ts>"const a = **1**;" p["after"]'],
    ['unclosed fence runs to the end', 'x\n```\na\n\nb', 'p["x"] codeblock<>"a\\n\\nb"'],
    ['quote', '> hello\n> **there**', 'quote{p["hello\\n" bold("there")]}'],
    ['nested quotes', '> a\n> > b\n> c', 'quote{p["a"] quote{p["b"]} p["c"]}'],
    ['quote holds a list and a fence', '>- x\n>```\n>y', 'quote{ul["x"] codeblock<>"y"}'],
    ['ordered list starts at its number', '3. a\n4) b\n- c', 'ol3["a" | "b"] ul["c"]'],
    ['bullets of any kind in one list', '- a\n* b\n+ c', 'ul["a" | "b" | "c"]'],
    ['ten digits make no list', '1234567890. x', 'p["1234567890. x"]'],
    ['paragraph stops at a list item', 'intro\n- a', 'p["intro"] ul["a"]'],
    [
      'table with alignment, cut and padded rows',
      '| a | b | c | d |\n|:--|--:|:-:|---|\n| 1 | 2 | 3 | 4 | 5 |\n| x |\nnot a row',
      'table<left,right,center,->["a" / "b" / "c" / "d" || "1" / "2" / "3" / "4" || "x" /  /  / ] p["not a row"]',
    ],
    ['escaped pipe stays in the cell', 'a \\| b | c\n--|--', 'table<-,->["a " "| b" / "c"]'],
    ['delimiter of the wrong width is text', 'a | b\n--|--|--', 'p["a | b\\n--|--|--"]'],
    ['table ends at a quote', 'a|b\n-|-\n1|2\n> q', 'table<-,->["a" / "b" || "1" / "2"] quote{p["q"]}'],
  ];
  it.each(cases)('%s', (_name, body, want) => {
    const blocks = readMarkdown(body);
    expect(blk(blocks)).toBe(want);
    checkBlockOffsets(body, blocks);
  });

  it('keeps UTF-16 offsets after astral characters and inside marks and quotes', () => {
    const body = '😀 **hi @ana**\n> 𝄞 _x_';
    const [para, quote] = readMarkdown(body);
    expect(para?.type).toBe('paragraph');
    if (para?.type !== 'paragraph' || quote?.type !== 'quote') throw new Error('shape');
    const mark = para.children[1]!;
    expect(mark).toMatchObject({ type: 'mark', start: 3, end: 14 });
    if (mark.type !== 'mark') throw new Error('shape');
    expect(mark.children).toEqual([{ type: 'text', text: 'hi @ana', start: 5 }]);
    const inner = quote.blocks[0]!;
    if (inner.type !== 'paragraph') throw new Error('shape');
    expect(inner.children[0]).toEqual({ type: 'text', text: '𝄞 ', start: 17 });
    expect(inner.children[1]).toMatchObject({ type: 'mark', mark: 'italic', start: 20, end: 23 });
  });
});

describe('deeply nested markup', () => {
  function depth(nodes: Inline[]): number {
    return Math.max(0, ...nodes.map((n) => (n.type === 'mark' || n.type === 'link' ? 1 + depth(n.children) : 0)));
  }
  function blockDepth(blocks: Block[]): number {
    return Math.max(0, ...blocks.map((b) => (b.type === 'quote' ? 1 + blockDepth(b.blocks) : b.type === 'paragraph' ? depth(b.children) : 0)));
  }

  it.each([
    ['asterisks', '*'.repeat(6000)],
    ['brackets', '[['.repeat(1500) + 'x' + '](https://a.io)'.repeat(1500)],
    ['quote markers', '> '.repeat(4000) + 'deep'],
  ])('reads %s without exhausting the stack, at most 32 levels deep', (_name, body) => {
    const blocks = readMarkdown(body);
    expect(blockDepth(blocks)).toBeLessThanOrEqual(33);
  });

  it('leaves the deeper part as written', () => {
    expect(flatten('> '.repeat(40) + 'deep', 'markdown')).toBe('> '.repeat(8) + 'deep');
  });
});

describe('readPlain', () => {
  it.each([
    ['links after a space', 'see www.a.io.', '"see " link<https://www.a.io>("www.a.io") "."'],
    ['no link after @', 'x@www.a.io', '"x@www.a.io"'],
    ['no link after a point', 'a.https://b.io', '"a.https://b.io"'],
    ['no link after a letter', 'xhttps://b.io', '"xhttps://b.io"'],
    ['markup stays as written', '**b** <i>', '"**b** <i>"'],
  ])('%s', (_name, body, want) => {
    expect(inl(readPlain(body))).toBe(want);
  });
});

describe('flatten', () => {
  it.each<[string, string | undefined, string]>([
    ['**Hi** [there](https://x.io)\n\n\n`code`', 'markdown', 'Hi there\ncode'],
    ['> a\n> b\n\n- one\n- two', 'markdown', 'a\nb\none\ntwo'],
    ['h1|h2\n-|-\nx|y', 'markdown', 'h1 · h2\nx · y'],
    ['  **plain**\n\n\nnext  ', undefined, '**plain**\nnext'],
    ['```\n\n```', 'markdown', ''],
  ])('%j as %s', (body, format, want) => {
    expect(flatten(body, format)).toBe(want);
  });
});

describe('resolveLink', () => {
  it.each<[string, string | null]>([
    ['https://example.com/a', 'https://example.com/a'],
    ['HTTP://example.com', 'HTTP://example.com'],
    ['mailto:a@b.c', 'mailto:a@b.c'],
    ['tel:+4930123', 'tel:+4930123'],
    ['www.example.com', 'https://www.example.com'],
    ['example.com/x', 'https://example.com/x'],
    ['/etc/passwd', null],
    ['//evil.test', null],
    ['.hidden', null],
    ['javascript:alert(1)', null],
    ['file:///etc/passwd', null],
    ['http:evil', null],
    ['mailto:', null],
    ['', null],
  ])('%j opens %j', (address, want) => {
    expect(resolveLink(address)).toBe(want);
  });
});
