// People's avatars (picture, else initials on a tint picked by their id), presence dots, and the
// chips of AI co-workers and guests.

import type { User } from '../source/types';
import { type Tint, tintOf } from '../rules/tint';
import { cn } from './cn';
import { Tooltip } from './tooltip';

const kTintClass: Record<Tint, string> = {
  sky: 'bg-sky-500/90 text-white',
  violet: 'bg-violet-500/90 text-white',
  emerald: 'bg-emerald-600/90 text-white',
  amber: 'bg-amber-500/90 text-amber-950',
  rose: 'bg-rose-500/90 text-white',
};

export function Avatar({ user, size = 36, className }: { user: Pick<User, 'id' | 'name' | 'initials' | 'picture'>; size?: number; className?: string }) {
  const style = { width: size, height: size };
  if (user.picture) {
    return <img src={user.picture} alt="" style={style} className={cn('shrink-0 rounded-lg object-cover', className)} />;
  }
  return (
    <span
      style={style}
      data-tint={tintOf(user.id)}
      aria-hidden="true"
      className={cn('flex shrink-0 items-center justify-center rounded-lg text-xs font-semibold', kTintClass[tintOf(user.id)], className)}
    >
      {user.initials || '?'}
    </span>
  );
}

const kPresence: Record<string, string> = {
  active: 'bg-emerald-500',
  away: 'bg-amber-500',
  offline: 'bg-zinc-400',
};

export function PresenceDot({ presence, className }: { presence: string; className?: string }) {
  const fill = kPresence[presence];
  return (
    <span
      data-presence={presence}
      className={cn('inline-block h-2.5 w-2.5 rounded-full', fill ?? 'border-2 border-zinc-400 bg-transparent', className)}
    />
  );
}

export const kAgentTooltip =
  'An AI co-worker. Messages it can read are decrypted in its own process and sent to a model provider. In a channel it only reads messages that mention it.';

export function guestTooltip(company: string | undefined): string {
  return company
    ? 'From ' + company + ', outside this organization. They can see ' + company + "'s channels here, and no others."
    : "From outside this organization. They can see their own company's channels here, and no others.";
}

/** The chip after a person's name: "AI" for co-workers, the company (else "External") for guests. */
export function PersonChip({ user }: { user: Pick<User, 'agent' | 'outsider' | 'company'> }) {
  const chip = 'rounded border px-1 font-mono text-[10px] leading-4 tracking-wide';
  if (user.agent) {
    return (
      <Tooltip label={kAgentTooltip}>
        <span className={cn(chip, 'border-violet-400/50 text-violet-600 dark:text-violet-300')}>AI</span>
      </Tooltip>
    );
  }
  if (user.outsider) {
    return (
      <Tooltip label={guestTooltip(user.company)}>
        <span className={cn(chip, 'border-amber-400/60 text-amber-700 dark:text-amber-300')}>{user.company || 'External'}</span>
      </Tooltip>
    );
  }
  return null;
}
