import { describe, expect, it } from 'vitest';

import {
  type AudioOutput,
  type GainLike,
  kRing,
  kRingback,
  type NodeLike,
  type OscillatorLike,
  type ParamLike,
  play,
  SoundBoard,
  type Timers,
} from './sounds';

type Call = [string, ...number[]];

class Param implements ParamLike {
  calls: Call[] = [];
  constructor(public value: number) {}
  setValueAtTime(v: number, t: number) {
    this.calls.push(['set', v, t]);
  }
  linearRampToValueAtTime(v: number, t: number) {
    this.calls.push(['ramp', v, t]);
  }
  cancelScheduledValues(t: number) {
    this.calls.push(['cancel', t]);
  }
}

class Node implements NodeLike {
  outputs: NodeLike[] = [];
  disconnected = false;
  connect(d: NodeLike) {
    this.outputs.push(d);
  }
  disconnect() {
    this.disconnected = true;
  }
}

class Gain extends Node implements GainLike {
  gain = new Param(1);
}

class Oscillator extends Node implements OscillatorLike {
  type = 'square';
  frequency = new Param(0);
  started: number[] = [];
  stopped: number[] = [];
  start(t: number) {
    this.started.push(t);
  }
  stop(t: number) {
    this.stopped.push(t);
  }
}

class FakeOutput implements AudioOutput {
  currentTime = 10;
  state = 'suspended';
  destination = new Node();
  gains: Gain[] = [];
  oscillators: Oscillator[] = [];
  resumes = 0;
  createGain() {
    const g = new Gain();
    this.gains.push(g);
    return g;
  }
  createOscillator() {
    const o = new Oscillator();
    this.oscillators.push(o);
    return o;
  }
  resume() {
    this.resumes++;
    this.state = 'running';
    return Promise.resolve();
  }
}

class FakeTimers implements Timers {
  pending: Array<{ run: () => void; ms: number; id: number }> = [];
  private next = 1;
  setTimeout(run: () => void, ms: number) {
    const id = this.next++;
    this.pending.push({ run, ms, id });
    return id;
  }
  clearTimeout(handle: unknown) {
    this.pending = this.pending.filter((p) => p.id !== handle);
  }
  /** Runs the oldest timer. */
  fire() {
    const first = this.pending.shift();
    first?.run();
    return first?.ms;
  }
}

const near = (calls: Call[]) => calls.map(([op, ...n]) => [op, ...n.map((x) => Math.round(x * 1e6) / 1e6)]);

describe('play', () => {
  it('schedules the ring: one sine per tone with its envelope', () => {
    const output = new FakeOutput();
    const timers = new FakeTimers();
    play(output, kRing, timers);
    const [master, ...tones] = output.gains;
    expect(master!.gain.value).toBe(1);
    expect(master!.outputs).toEqual([output.destination]);
    expect(output.oscillators.map((o) => [o.type, o.frequency.calls[0]])).toEqual([
      ['sine', ['set', 440, 10.02]],
      ['sine', ['set', 480, 10.52]],
    ]);
    expect(near(tones[0]!.gain.calls)).toEqual([
      ['set', 0, 10.02],
      ['ramp', 0.14, 10.04],
      ['set', 0.14, 10.36],
      ['ramp', 0, 10.42],
    ]);
    expect(near(tones[1]!.gain.calls)).toEqual([
      ['set', 0, 10.52],
      ['ramp', 0.14, 10.54],
      ['set', 0.14, 10.86],
      ['ramp', 0, 10.92],
    ]);
    expect(output.oscillators.map((o) => near([['s', ...o.started, ...o.stopped]])[0])).toEqual([
      ['s', 10.02, 10.47],
      ['s', 10.52, 10.97],
    ]);
    expect(tones.every((g) => g.outputs[0] === master)).toBe(true);
    expect(timers.pending.map((p) => p.ms)).toEqual([2600]);
  });

  it('splits the ringback level over its two frequencies and plays a second pass a period later', () => {
    const output = new FakeOutput();
    const timers = new FakeTimers();
    play(output, kRingback, timers);
    expect(output.oscillators.map((o) => o.frequency.calls[0]![1])).toEqual([440, 480]);
    expect(near(output.gains[1]!.gain.calls)).toEqual([
      ['set', 0, 10.02],
      ['ramp', 0.03, 10.04],
      ['set', 0.03, 11.56],
      ['ramp', 0, 11.62],
    ]);
    output.currentTime = 14;
    expect(timers.fire()).toBe(4000);
    expect(output.oscillators).toHaveLength(4);
    expect(near([['s', ...output.oscillators[2]!.started]])).toEqual([['s', 14.02]]);
    expect(timers.pending.map((p) => p.ms)).toEqual([4000]);
  });

  it('stops: no more passes, the master silenced at once and disconnected 100 ms later', () => {
    const output = new FakeOutput();
    const timers = new FakeTimers();
    const playing = play(output, kRing, timers);
    output.currentTime = 11;
    playing.stop();
    const master = output.gains[0]!;
    expect(master.gain.calls).toEqual([['cancel', 0], ['set', 0, 11]]);
    expect(master.gain.value).toBe(0);
    expect(timers.pending.map((p) => p.ms)).toEqual([100]);
    expect(master.disconnected).toBe(false);
    timers.fire();
    expect(master.disconnected).toBe(true);
    expect(output.oscillators).toHaveLength(2);
  });
});

describe('SoundBoard', () => {
  it('makes one output at first use and resumes it on the first press, then stops listening', async () => {
    const events = new EventTarget();
    let made = 0;
    const output = new FakeOutput();
    const board = new SoundBoard(() => {
      made++;
      return output;
    }, events, new FakeTimers());
    expect(made).toBe(0);
    board.ring().stop();
    board.ringback();
    expect(made).toBe(1);
    events.dispatchEvent(new Event('keydown'));
    await Promise.resolve();
    await Promise.resolve();
    events.dispatchEvent(new Event('pointerdown'));
    expect(output.resumes).toBe(1);
  });
});
