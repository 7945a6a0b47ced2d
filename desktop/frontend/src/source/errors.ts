// How a failed native call reaches the screens.

export const kGenericFailure = 'Something went wrong. Please try again.';

/** The text of whatever a rejected call produced. */
export function messageOf(reason: unknown): string {
  if (reason instanceof Error) return reason.message;
  if (typeof reason === 'string') return reason;
  if (reason !== null && typeof reason === 'object') {
    const message = (reason as { message?: unknown }).message;
    if (typeof message === 'string') return message;
  }
  return '';
}

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

const kCallPrefix = /error calling method:?\s*/gi;

/**
 * Turns the shell's error text for a call of `service`.`method` into the sentence a person sees.
 * The shell may wrap the sentence in "error calling method: Service.Method: ..."; only the
 * sentence is kept. Nothing left means the generic sentence.
 */
export function reshapeMessage(message: string, service: string, method: string): string {
  let text = message.trim();
  let last: RegExpExecArray | null = null;
  kCallPrefix.lastIndex = 0;
  for (let m = kCallPrefix.exec(text); m !== null; m = kCallPrefix.exec(text)) {
    last = m;
    if (m[0].length === 0) kCallPrefix.lastIndex++;
  }
  if (last !== null) {
    text = text.slice(last.index + last[0].length);
    // The qualified name may carry a package path before the service ("main.ChatService.Send").
    const qualified = new RegExp(
      `^(?:(?:[A-Za-z0-9_]+\\.)*${escapeRegExp(service)}\\.)?${escapeRegExp(method)}(?=$|[:\\s]):?\\s*`,
      'i',
    );
    text = text.replace(qualified, '');
  }
  text = text.trim();
  return text === '' ? kGenericFailure : text;
}

/** The error a screen receives for a failed call. */
export function reshapeError(reason: unknown, service: string, method: string): Error {
  return new Error(reshapeMessage(messageOf(reason), service, method));
}
