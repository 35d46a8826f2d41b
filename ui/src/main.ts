import './app.css';
import { mount } from 'svelte';
import AppShell from './AppShell.svelte';
import { skinChoice, startGameSkin } from './lib/gameSkin';
import { processing, processName, processProgress } from './lib/stores';

const target = document.getElementById('app');
if (!target) {
  throw new Error('Missing #app target element');
}

// Test builds let the end-to-end tests drive the shared stores; the whole block is left out of
// any other build.
if (import.meta.env.MODE === 'testhooks') {
  Object.defineProperty(window, '__KESTRINE_TEST__', { value: { processing, processName, processProgress, skinChoice } });
}

// The remembered skin is applied, and read again, before the shell exists.
startGameSkin();

export default mount(AppShell, { target });
