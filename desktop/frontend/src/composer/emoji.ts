// The composer's small emoji list of our own, grouped, each with a few keywords.

export interface Emoji {
  char: string;
  keywords: string;
}

export interface EmojiGroup {
  name: string;
  emojis: Emoji[];
}

const e = (char: string, keywords: string): Emoji => ({ char, keywords });

export const kEmojiGroups: EmojiGroup[] = [
  {
    name: 'Smileys',
    emojis: [
      e('😀', 'grin smile happy'), e('😂', 'joy laugh tears'), e('🙂', 'smile slight'), e('😉', 'wink'),
      e('😍', 'love heart eyes'), e('🤔', 'thinking hmm'), e('😅', 'sweat relief'), e('😎', 'cool sunglasses'),
      e('😢', 'cry sad tear'), e('😮', 'surprise wow'), e('😴', 'sleep tired'), e('🙃', 'upside down silly'),
    ],
  },
  {
    name: 'Gestures',
    emojis: [
      e('👍', 'thumbs up yes ok approve'), e('👎', 'thumbs down no'), e('👏', 'clap applause'), e('🙌', 'raise hands celebrate'),
      e('🙏', 'thanks please pray'), e('👋', 'wave hello bye'), e('💪', 'strong muscle'), e('🤝', 'handshake deal'),
    ],
  },
  {
    name: 'Objects',
    emojis: [
      e('💻', 'laptop computer'), e('📎', 'paperclip attach'), e('📅', 'calendar date'), e('🔒', 'lock secure'),
      e('🔑', 'key'), e('☕', 'coffee tea'), e('📦', 'package box ship'), e('🚀', 'rocket launch ship'),
    ],
  },
  {
    name: 'Symbols',
    emojis: [
      e('✅', 'check done yes'), e('❌', 'cross no wrong'), e('⚠️', 'warning caution'), e('❤️', 'heart love'),
      e('🔥', 'fire hot lit'), e('✨', 'sparkles new'), e('💯', 'hundred perfect'), e('❓', 'question'),
    ],
  },
  {
    name: 'More',
    emojis: [
      e('🎉', 'party tada celebrate'), e('🐛', 'bug insect'), e('🌱', 'seedling grow'), e('🌧️', 'rain cloud'),
      e('🍕', 'pizza food'), e('🏁', 'finish flag'), e('👀', 'eyes look'), e('🧪', 'test tube experiment'),
    ],
  },
];

/** The emojis whose keywords contain the search text. */
export function searchEmoji(search: string): Emoji[] {
  const needle = search.trim().toLowerCase();
  return kEmojiGroups.flatMap((g) => g.emojis).filter((x) => x.keywords.includes(needle));
}
