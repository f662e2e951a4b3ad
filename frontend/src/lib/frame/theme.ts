// The colour theme: read from storage, applied to the document root.

export type Theme = 'light' | 'dark';
export const THEME_KEY = 'theme-preference';

/** "light" or "dark" as stored; anything else, or no storage, gives dark. */
export function readStoredTheme(storage?: Pick<Storage, 'getItem'> | null): Theme {
	try {
		const value = (storage === undefined ? globalThis.localStorage : storage)?.getItem(THEME_KEY);
		return value === 'light' || value === 'dark' ? value : 'dark';
	} catch {
		return 'dark';
	}
}

export function applyTheme(theme: Theme, root: HTMLElement = document.documentElement): void {
	root.setAttribute('data-theme', 'corvane');
	root.classList.toggle('dark', theme === 'dark');
	try {
		localStorage.setItem(THEME_KEY, theme);
	} catch {
		// storage unavailable: the theme lasts for this page only
	}
}

export const SIDEBAR_KEY = 'sidebar-collapsed';

export function readCompact(): boolean {
	try {
		return localStorage.getItem(SIDEBAR_KEY) === 'true';
	} catch {
		return false;
	}
}

export function storeCompact(compact: boolean): void {
	try {
		localStorage.setItem(SIDEBAR_KEY, compact ? 'true' : 'false');
	} catch {
		// kept for this page only
	}
}
