import { describe, expect, it } from 'vitest';
import { allSourcesLayout } from './allLayout';

describe('allSourcesLayout', () => {
  it.each([
    // A tall, wide panel: half each, within the minimums.
    [1400, 1000, 100, { catalog: 450, nexus: 450 }],
    // A short panel gives the catalog 52%, but never below its minimum or into the Nexus minimum.
    [1400, 600, 100, { catalog: 260, nexus: 240 }],
    // Tiny panels count as 320 × 360 (narrow) with at least 260 to share.
    [100, 100, 500, { catalog: 138, nexus: 122 }],
    // Little room: the catalog keeps its minimum, smaller in a narrow panel.
    [1400, 1000, 700, { catalog: 156, nexus: 144 }],
    [600, 1000, 700, { catalog: 140, nexus: 160 }],
  ])('%i × %i with %i fixed', (width, height, fixed, expected) => {
    expect(allSourcesLayout(width, height, fixed)).toEqual(expected);
  });

  it('gives a catalog preview with nothing to list only its own height, and the Nexus preview the rest', () => {
    expect(allSourcesLayout(1400, 1000, 100, 90)).toEqual({ catalog: 90, nexus: 810 });
    expect(allSourcesLayout(1400, 300, 100, 90)).toEqual({ catalog: 90, nexus: 170 });
  });
});
