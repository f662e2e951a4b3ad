// A page that hosts one shared component on its own, built for the end-to-end tests.
import { fileURLToPath } from 'node:url';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import tailwindcss from '@tailwindcss/vite';
import { defineConfig } from 'vite';

const here = fileURLToPath(new URL('.', import.meta.url));
const src = fileURLToPath(new URL('../../../src', import.meta.url));

export default defineConfig({
	root: here,
	base: '/',
	plugins: [tailwindcss(), svelte({ configFile: false })],
	resolve: { alias: { $lib: `${src}/lib` } },
	build: { outDir: fileURLToPath(new URL('../../../build-harness', import.meta.url)), emptyOutDir: true }
});
