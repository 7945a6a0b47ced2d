// A stand-in for the native side's runtime, for tests of the desktop source.

import type { ShellRuntime } from './runtime';

export interface RecordedCall {
  name: string;
  args: unknown[];
}

export class FakeRuntime implements ShellRuntime {
  calls: RecordedCall[] = [];
  handlers = new Map<string, Set<(data: unknown) => void>>();
  /** Answers by qualified name; a function is called with the arguments. */
  answers = new Map<string, unknown>();
  /** Failures by qualified name: the rejection value. */
  failures = new Map<string, unknown>();

  call(name: string, ...args: unknown[]): Promise<unknown> {
    this.calls.push({ name, args });
    if (this.failures.has(name)) return Promise.reject(this.failures.get(name));
    const answer = this.answers.get(name);
    return Promise.resolve(typeof answer === 'function' ? answer(...args) : answer);
  }

  on(eventName: string, handler: (data: unknown) => void): () => void {
    let set = this.handlers.get(eventName);
    if (set === undefined) {
      set = new Set();
      this.handlers.set(eventName, set);
    }
    set.add(handler);
    return () => set.delete(handler);
  }

  emit(eventName: string, data: unknown): void {
    for (const handler of this.handlers.get(eventName) ?? []) handler(data);
  }
}
