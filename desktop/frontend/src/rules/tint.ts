// An avatar's tint, picked by the user id.

export const kTints = ['sky', 'violet', 'emerald', 'amber', 'rose'] as const;
export type Tint = (typeof kTints)[number];

/** h = 31 × h + c over the id's UTF-16 code units, as a signed 32-bit integer; |h| mod 5. */
export function tintOf(userId: string): Tint {
  let h = 0;
  for (let i = 0; i < userId.length; i++) h = (Math.imul(31, h) + userId.charCodeAt(i)) | 0;
  return kTints[Math.abs(h) % kTints.length]!;
}
