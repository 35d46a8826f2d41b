import { render, screen } from '@testing-library/svelte';
import { describe, expect, it } from 'vitest';
import App from './App.svelte';

describe('App', () => {
  it('shows the product title in its own title bar', () => {
    render(App);
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Kestrine Manager by Corvane');
  });
});
