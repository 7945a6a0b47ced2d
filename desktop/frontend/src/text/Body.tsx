// A message body on screen. Every node becomes an element or a text node (never HTML), so markup
// written in a message shows as written. Links carry only addresses that may open.

import { type MouseEvent, type ReactNode, useMemo } from 'react';

import { openExternal } from '../source/runtime';
import type { Mention, User } from '../source/types';
import { cn } from '../ui/cn';
import { type Block, type Inline, inlineText, isMarkdown, readMarkdown, readPlain, resolveLink } from './markdown';
import { isSpecial, kChannel, validRanges } from './mentions';

export interface BodyProps {
  body: string;
  format?: string;
  mentions?: Mention[];
  /** The members known to the view, by id. */
  people?: ReadonlyMap<string, User>;
  /** The user's own id ('' while unknown). */
  meId?: string;
  onOpenProfile?: (userId: string) => void;
  /** Opens an allowed address outside the app; the system browser by default. */
  onOpenLink?: (address: string) => void;
  className?: string;
}

interface Ctx {
  body: string;
  ranges: Mention[];
  shown: Set<Mention>;
  people: ReadonlyMap<string, User>;
  meId: string;
  onOpenProfile?: (userId: string) => void;
  openLink: (address: string) => void;
}

const kNoWrapLength = 24;

type Tree = { blocks: Block[] } | { inlines: Inline[] };

/**
 * Bodies read once and shared by every row that shows them, by format and text: a row that
 * scrolls back into the page is not read again. Past the bound, the oldest go first.
 */
const kReadLimit = 4_000;
const read = new Map<string, Tree>();

function readBody(body: string, markdown: boolean): Tree {
  const key = (markdown ? 'm:' : 'p:') + body;
  let tree = read.get(key);
  if (tree === undefined) {
    tree = markdown ? { blocks: readMarkdown(body) } : { inlines: readPlain(body) };
    if (read.size >= kReadLimit) read.delete(read.keys().next().value!);
    read.set(key, tree);
  }
  return tree;
}

export function MessageBody({ body, format, mentions, people, meId = '', onOpenProfile, onOpenLink, className }: BodyProps) {
  const markdown = isMarkdown(format);
  const tree = useMemo(() => readBody(body, markdown), [body, markdown]);
  const ctx: Ctx = {
    body,
    ranges: validRanges(mentions, body.length),
    shown: new Set(),
    people: people ?? new Map(),
    meId,
    onOpenProfile,
    openLink: onOpenLink ?? openExternal,
  };
  if ('inlines' in tree) {
    return (
      <div className={cn('text-sm leading-relaxed break-words whitespace-pre-wrap', className)} data-testid="message-body">
        {inlines(tree.inlines, ctx)}
      </div>
    );
  }
  return (
    <div className={cn('space-y-1.5 text-sm leading-relaxed break-words', className)} data-testid="message-body">
      {blocks(tree.blocks, ctx)}
    </div>
  );
}

function blocks(list: Block[], ctx: Ctx): ReactNode[] {
  return list.map((block, index) => {
    switch (block.type) {
      case 'paragraph':
        return (
          <p key={index} className="whitespace-pre-wrap">
            {inlines(block.children, ctx)}
          </p>
        );
      case 'quote':
        return (
          <blockquote key={index} className="space-y-1.5 border-l-2 border-border pl-3 text-foreground/80">
            {blocks(block.blocks, ctx)}
          </blockquote>
        );
      case 'code':
        return (
          <pre key={index} className="overflow-x-auto rounded-md border border-border bg-muted px-3 py-2 font-mono text-[12.5px]">
            <code>{block.text}</code>
          </pre>
        );
      case 'list': {
        const items = block.items.map((item, i) => <li key={i}>{inlines(item, ctx)}</li>);
        return block.ordered ? (
          <ol key={index} start={block.first} className="list-decimal pl-6">
            {items}
          </ol>
        ) : (
          <ul key={index} className="list-disc pl-6">
            {items}
          </ul>
        );
      }
      case 'table': {
        const rows = [block.header, ...block.rows];
        const noWrap = block.align.map((_, col) => rows.every((row) => inlineText(row[col] ?? []).length <= kNoWrapLength));
        const cellClass = (col: number) =>
          cn('border border-border px-2 py-1', noWrap[col] && 'whitespace-nowrap');
        const style = (col: number) => (block.align[col] ? { textAlign: block.align[col] } : undefined);
        return (
          <div key={index} className="overflow-x-auto">
            <table className="border-collapse text-[13px]">
              <thead>
                <tr>
                  {block.header.map((cell, col) => (
                    <th key={col} className={cn(cellClass(col), 'bg-muted font-semibold')} style={style(col)}>
                      {inlines(cell, ctx)}
                    </th>
                  ))}
                </tr>
              </thead>
              <tbody>
                {block.rows.map((row, r) => (
                  <tr key={r}>
                    {row.map((cell, col) => (
                      <td key={col} className={cellClass(col)} style={style(col)}>
                        {inlines(cell, ctx)}
                      </td>
                    ))}
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        );
      }
    }
  });
}

const kMarkClass = {
  bold: 'font-semibold',
  italic: 'italic',
  underline: 'underline',
  strike: 'line-through',
} as const;

function inlines(nodes: Inline[], ctx: Ctx): ReactNode[] {
  return nodes.map((node, index) => {
    switch (node.type) {
      case 'text':
        return <TextRun key={index} text={node.text} start={node.start} ctx={ctx} />;
      case 'code':
        return (
          <code key={index} className="rounded bg-muted px-1 py-0.5 font-mono text-[12.5px]">
            {node.text}
          </code>
        );
      case 'mark': {
        const Tag = node.mark === 'bold' ? 'strong' : node.mark === 'italic' ? 'em' : node.mark === 'strike' ? 's' : 'u';
        return (
          <Tag key={index} className={kMarkClass[node.mark]}>
            {inlines(node.children, ctx)}
          </Tag>
        );
      }
      case 'link':
        return <Link key={index} address={node.address} ctx={ctx}>{inlines(node.children, ctx)}</Link>;
    }
  });
}

function Link({ address, ctx, children }: { address: string; ctx: Ctx; children: ReactNode }) {
  const target = resolveLink(address);
  if (target === null) return <span data-unopened-link="">{children}</span>;
  const click = (event: MouseEvent<HTMLAnchorElement>) => {
    // With a modifier held the web view handles the click itself.
    if (event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
    event.preventDefault();
    ctx.openLink(target);
  };
  return (
    <a href={target} target="_blank" rel="noopener noreferrer" onClick={click} className="text-primary underline-offset-2 hover:underline">
      {children}
    </a>
  );
}

/** Plain text with the mention ranges that cover it drawn over it. */
function TextRun({ text, start, ctx }: { text: string; start: number; ctx: Ctx }) {
  const end = start + text.length;
  const parts: ReactNode[] = [];
  let at = start;
  for (const range of ctx.ranges) {
    const rangeEnd = range.start + range.length;
    if (rangeEnd <= at || range.start >= end) continue;
    if (range.start > at) parts.push(ctx.body.slice(at, range.start));
    if (!ctx.shown.has(range)) {
      ctx.shown.add(range);
      parts.push(<MentionChip key={range.start} range={range} ctx={ctx} />);
    }
    at = Math.min(rangeEnd, end);
  }
  if (at < end) parts.push(ctx.body.slice(at, end));
  return <>{parts}</>;
}

function MentionChip({ range, ctx }: { range: Mention; ctx: Ctx }) {
  const special = isSpecial(range.userId);
  const member = special ? undefined : ctx.people.get(range.userId);
  const label = special
    ? range.userId
    : member
      ? '@' + member.name
      : ctx.body.slice(range.start, range.start + range.length);
  const strong = ctx.meId !== '' && (range.userId === ctx.meId || special);
  const title = special
    ? range.userId === kChannel
      ? 'Everyone in this channel'
      : 'Everyone here right now'
    : member?.handle;
  const className = cn(
    'rounded px-0.5 font-medium',
    strong ? 'bg-amber-200/80 text-amber-950 dark:bg-amber-400/30 dark:text-amber-100' : 'bg-primary/10 text-primary',
  );
  if (member && ctx.onOpenProfile) {
    const open = ctx.onOpenProfile;
    return (
      <button type="button" title={title} data-mention={range.userId} className={className} onClick={() => open(member.id)}>
        {label}
      </button>
    );
  }
  return (
    <span title={title} data-mention={range.userId} className={className}>
      {label}
    </span>
  );
}
