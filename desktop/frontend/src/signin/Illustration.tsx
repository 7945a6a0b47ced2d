// Decorative: a conversation as the people in it read it, beside what the server holds of it.

const kLines = [
  { who: 'Mara', text: 'Signed prekeys rotate weekly now.', mine: false },
  { who: 'You', text: 'Great — I will update the soak test.', mine: true },
  { who: 'Tomas', text: 'Backup drill passed on staging.', mine: false },
  { who: 'You', text: 'Ship it on Thursday then.', mine: true },
];

// Fixed so the picture is the same on every load.
const kCipher = [
  'a3f1 9c0e 77b2 e41d 08fa c6d3',
  '5e2b d90a 13c7 f8e6 2b44 9a01',
  'c07d 61ef 4a98 b3d2 e5c1 7f30',
  '92ab 0f6c d31e 58a7 c2f9 4e6b',
  '1d8e a7c4 60b9 f25a 3ec8 d017',
  'e9f0 4b1a 86d5 2c7e 09b3 f6a2',
];

export function Illustration() {
  return (
    <div aria-hidden="true" className="flex flex-1 items-center justify-center p-10">
      <div className="grid w-full max-w-xl grid-cols-2 gap-5">
        <figure className="animate-float rounded-xl border border-border bg-card p-4 shadow-sm">
          <figcaption className="mb-3 font-mono text-[11px] tracking-wide text-muted-foreground uppercase">
            What your team reads
          </figcaption>
          <div className="flex flex-col gap-2">
            {kLines.map((line, i) => (
              <div
                key={i}
                className={`max-w-[90%] rounded-lg px-3 py-2 text-xs ${
                  line.mine
                    ? 'self-end bg-illustration-a text-foreground'
                    : 'self-start bg-illustration-b text-foreground'
                }`}
              >
                <span className="mb-0.5 block font-semibold">{line.who}</span>
                {line.text}
              </div>
            ))}
          </div>
        </figure>
        <figure
          className="animate-float rounded-xl border border-dashed border-border bg-muted/60 p-4"
          style={{ animationDelay: '1.5s' }}
        >
          <figcaption className="mb-3 font-mono text-[11px] tracking-wide text-muted-foreground uppercase">
            What the server holds
          </figcaption>
          <div className="flex flex-col gap-2 font-mono text-[11px] leading-5 text-illustration-cipher">
            {kCipher.map((line, i) => (
              <span key={i} className="animate-scramble" style={{ animationDelay: `${i * 0.4}s` }}>
                {line}
              </span>
            ))}
          </div>
        </figure>
      </div>
    </div>
  );
}
