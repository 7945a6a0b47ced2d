// The ring and ringback of calls, played on one shared audio output. The output is described by
// the few parts of the Web Audio API it needs, so a recording stand-in can take its place.

export interface ParamLike {
  value: number;
  setValueAtTime(value: number, time: number): unknown;
  linearRampToValueAtTime(value: number, time: number): unknown;
  cancelScheduledValues(time: number): unknown;
}

export interface NodeLike {
  connect(destination: NodeLike): unknown;
  disconnect(): void;
}

export interface GainLike extends NodeLike {
  readonly gain: ParamLike;
}

export interface OscillatorLike extends NodeLike {
  type: string;
  readonly frequency: ParamLike;
  start(when: number): void;
  stop(when: number): void;
}

export interface AudioOutput {
  readonly currentTime: number;
  readonly state: string;
  readonly destination: NodeLike;
  createGain(): GainLike;
  createOscillator(): OscillatorLike;
  resume(): Promise<void>;
}

export interface Tone {
  start: number;
  length: number;
  frequencies: number[];
}

export interface Pattern {
  period: number;
  volume: number;
  tones: Tone[];
}

export const kRing: Pattern = {
  period: 2.6,
  volume: 0.14,
  tones: [
    { start: 0, length: 0.4, frequencies: [440] },
    { start: 0.5, length: 0.4, frequencies: [480] },
  ],
};

export const kRingback: Pattern = {
  period: 4,
  volume: 0.06,
  tones: [{ start: 0, length: 1.6, frequencies: [440, 480] }],
};

const kLead = 0.02;
const kRise = 0.02;
const kFall = 0.06;
const kStopAfter = 0.05;
const kDisconnectMs = 100;

/** Timers, injectable so passes can be driven without waiting. */
export interface Timers {
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const realTimers: Timers = {
  setTimeout: (run, ms) => setTimeout(run, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

/** A playing pattern; `stop` ends it. */
export interface Playing {
  stop(): void;
}

/** Schedules one pass of the pattern on the master gain, starting 0.02 s from now. */
function schedulePass(output: AudioOutput, master: GainLike, pattern: Pattern): void {
  const base = output.currentTime + kLead;
  const widest = Math.max(1, ...pattern.tones.map((t) => t.frequencies.length));
  const level = pattern.volume / widest;
  for (const tone of pattern.tones) {
    const start = base + tone.start;
    const end = start + tone.length;
    for (const frequency of tone.frequencies) {
      const oscillator = output.createOscillator();
      oscillator.type = 'sine';
      oscillator.frequency.setValueAtTime(frequency, start);
      const gain = output.createGain();
      gain.gain.setValueAtTime(0, start);
      gain.gain.linearRampToValueAtTime(level, start + kRise);
      gain.gain.setValueAtTime(level, end - kFall);
      gain.gain.linearRampToValueAtTime(0, end);
      oscillator.connect(gain);
      gain.connect(master);
      oscillator.start(start);
      oscillator.stop(end + kStopAfter);
    }
  }
}

/** Plays a pattern a pass per period until stopped. */
export function play(output: AudioOutput, pattern: Pattern, timers: Timers = realTimers): Playing {
  const master = output.createGain();
  master.gain.value = 1;
  master.connect(output.destination);
  let stopped = false;
  let timer: unknown = null;
  const pass = () => {
    if (stopped) return;
    schedulePass(output, master, pattern);
    timer = timers.setTimeout(pass, pattern.period * 1000);
  };
  pass();
  return {
    stop() {
      if (stopped) return;
      stopped = true;
      if (timer !== null) timers.clearTimeout(timer);
      master.gain.cancelScheduledValues(0);
      master.gain.setValueAtTime(0, output.currentTime);
      master.gain.value = 0;
      timers.setTimeout(() => master.disconnect(), kDisconnectMs);
    },
  };
}

/** The page's one audio output, created at first use and resumed on the first press or key. */
export class SoundBoard {
  private output: AudioOutput | null = null;

  constructor(
    private readonly create: () => AudioOutput,
    private readonly events: Pick<EventTarget, 'addEventListener' | 'removeEventListener'>,
    private readonly timers: Timers = realTimers,
  ) {}

  private get(): AudioOutput {
    if (this.output === null) {
      const output = this.create();
      this.output = output;
      const wake = () => {
        output.resume().then(
          () => {
            if (output.state === 'running') {
              this.events.removeEventListener('pointerdown', wake);
              this.events.removeEventListener('keydown', wake);
            }
          },
          () => {},
        );
      };
      this.events.addEventListener('pointerdown', wake);
      this.events.addEventListener('keydown', wake);
    }
    return this.output;
  }

  ring(): Playing {
    return play(this.get(), kRing, this.timers);
  }

  ringback(): Playing {
    return play(this.get(), kRingback, this.timers);
  }
}

let shared: SoundBoard | null = null;

/** The page's shared sounds over the web view's AudioContext. */
export function pageSounds(): SoundBoard {
  if (shared === null) {
    shared = new SoundBoard(() => new AudioContext() as unknown as AudioOutput, window);
  }
  return shared;
}
