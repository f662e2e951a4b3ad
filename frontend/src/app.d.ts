// See https://svelte.dev/docs/kit/types#app.d.ts
declare global {
	namespace App {}
	/** The maker's service origin given to the build, "" when there is none. */
	const __CVX_SERVICE_ORIGIN__: string;
}

export {};
