import { afterEach, describe, expect, it, vi } from 'vitest';
import { formatDate } from './stores';

afterEach(() => vi.restoreAllMocks());

describe('formatDate', () => {
  it("writes a date in the user's locale with a two-digit day and month", () => {
    const asked: unknown[][] = [];
    const original = Date.prototype.toLocaleDateString;
    // Stands in for a user whose locale is not American English.
    vi.spyOn(Date.prototype, 'toLocaleDateString').mockImplementation(function (this: Date, ...args: unknown[]) {
      asked.push(args);
      return original.call(this, args[0] === undefined ? 'de-DE' : (args[0] as string), args[1] as Intl.DateTimeFormatOptions);
    });
    expect(formatDate('2024-05-07T10:00:00Z')).toBe('07.05.2024');
    expect(asked).toEqual([[undefined, { year: 'numeric', month: '2-digit', day: '2-digit' }]]);
  });
});
