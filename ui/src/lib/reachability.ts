// Failures of requests that got no answer at all. The shell's HTTP client words them
// "error sending request for url (<url>): <cause>" (name resolution, connection, TLS, time limit)
// or "error reading the response body from url (<url>): <cause>" (the answer broke off); the page
// says in words what happened and what to do, and keeps that text as the detail.

const NO_ANSWER = /^error (sending request for|reading the response body from) url \(/;

/** Whether `error` is a request that got no (complete) answer: offline, refused, cut off. */
export function isUnreachable(error: unknown): boolean {
  return NO_ANSWER.test(error instanceof Error ? error.message : String(error));
}

/** "Could not reach <place>. Check your connection and try again." */
export function unreachableText(place: string): string {
  return `Could not reach ${place}. Check your connection and try again.`;
}
