import { sveltekit } from '@sveltejs/kit/vite';
import tailwindcss from '@tailwindcss/vite';
import { svelteTesting } from '@testing-library/svelte/vite';
import { defineConfig } from 'vitest/config';

export default defineConfig({
	plugins: [tailwindcss(), sveltekit(), svelteTesting()],
	server: { host: '127.0.0.1' },
	// The maker's service origin, the same build setting as the programs' (empty: none).
	define: { __CVX_SERVICE_ORIGIN__: JSON.stringify(process.env.CVX_SERVICE_ORIGIN ?? '') },
	test: {
		environment: 'jsdom',
		include: ['src/**/*.test.ts'],
		restoreMocks: true
	}
});
