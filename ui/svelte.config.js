// Svelte's own settings: none beyond the defaults; the file keeps the tools from guessing.
export default {};
