import { availableParallelism } from 'node:os';
import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The built files are embedded in the executable and served from its own page origin, so the
// output keeps Vite's hashed asset names and needs no development server settings here.
export default defineConfig(({ mode }) => ({
  plugins: [svelte()],
  build: {
    target: 'es2022',
    // Inline assets would need 'unsafe-inline' or data: sources the page's policy does not grant.
    assetsInlineLimit: 0,
  },
  // Tests render components in jsdom, which needs Svelte's browser build.
  resolve: mode === 'test' ? { conditions: ['browser'] } : undefined,
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
    setupFiles: ['src/test/layout.ts'],
    // A generous limit: on a busy machine rendering alone can pass the default 5 seconds.
    testTimeout: 30_000,
    // Threads start faster than processes, and one per processor keeps a small machine busy (the
    // default leaves one processor idle, half of a two-processor machine).
    pool: 'threads',
    maxWorkers: availableParallelism(),
  },
}));
