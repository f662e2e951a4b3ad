// The self-update as the interface drives it: a check at start and every 4 hours, the offer shown in the
// banner, the download and install with its progress, and the marker that opens the dialog at the next start.
import { writable, type Readable } from 'svelte/store';
import { APP_VERSION } from '$lib/format';
import { invoke, listen } from './bridge';
import type { UpdateDownloadEvent, UpdateInfo } from './contract';

export const UPDATE_CHECK_INTERVAL_MS = 14_400_000;
export const INSTALLED_UPDATE_KEY = 'corvane:installed-update-version';

/** The parts of a dotted version ("2.2.26", "v2.3.0-beta.1"): its numbers and whether it is a pre-release. */
function parseVersion(text: string): { numbers: number[]; pre: boolean } | null {
	const match = /^v?(\d+(?:\.\d+)*)(-.+)?$/.exec(text.trim());
	if (!match) return null;
	return { numbers: match[1].split('.').map(Number), pre: match[2] !== undefined };
}

/** True when `candidate` is a later version than `current`; an unreadable version is never later. */
export function isNewerVersion(candidate: string, current: string = APP_VERSION): boolean {
	const a = parseVersion(candidate);
	const b = parseVersion(current);
	if (!a || !b) return false;
	for (let i = 0; i < Math.max(a.numbers.length, b.numbers.length); i++) {
		const x = a.numbers[i] ?? 0;
		const y = b.numbers[i] ?? 0;
		if (x !== y) return x > y;
	}
	return !a.pre && b.pre;
}

export interface UpdateState {
	/** The version offered in the banner. */
	offered: string | null;
	/** The user closed the banner. */
	hidden: boolean;
	/** 0..100 while downloading; null otherwise. */
	progress: number | null;
	error: string | null;
}

const idle: UpdateState = { offered: null, hidden: false, progress: null, error: null };

function messageOf(err: unknown): string {
	if (err instanceof Error) return err.message;
	if (typeof err === 'string') return err;
	return '';
}

let channels = 0;

export interface UpdateFlow {
	state: Readable<UpdateState>;
	/** One check; the version found, or null (none, not newer, dismissed, or a failed check). */
	check(): Promise<string | null>;
	/** Checks now and every 4 hours, calling `onVersion` with each version found; gives the stop function. */
	updateChecker(onVersion: (version: string) => void): () => void;
	/** Runs the checker and offers each version found in the banner. */
	start(): () => void;
	/** Downloads and installs the remembered update, reporting the percent done. */
	install(onProgress?: (percent: number) => void): Promise<void>;
	/** Hides the banner; later checks ignore the offered version for the rest of the page's life. */
	dismiss(): void;
}

export function createUpdateFlow(): UpdateFlow {
	const state = writable<UpdateState>({ ...idle });
	let remembered: UpdateInfo | null = null;
	let dismissed: string | null = null;

	async function check(): Promise<string | null> {
		try {
			const update = await invoke('updater.check');
			if (!update || !update.available || !update.version) return null;
			if (update.version === dismissed || !isNewerVersion(update.version)) return null;
			remembered = update;
			return update.version;
		} catch (err) {
			console.warn('[updater] Check failed:', err);
			return null;
		}
	}

	function updateChecker(onVersion: (version: string) => void): () => void {
		let stopped = false;
		const once = async () => {
			const version = await check();
			if (version && !stopped) onVersion(version);
		};
		void once();
		const timer = setInterval(() => void once(), UPDATE_CHECK_INTERVAL_MS);
		return () => {
			stopped = true;
			clearInterval(timer);
		};
	}

	function start(): () => void {
		return updateChecker((version) =>
			state.set({ offered: version, hidden: false, progress: null, error: null })
		);
	}

	async function download(update: UpdateInfo, onProgress: (percent: number) => void): Promise<void> {
		const channel = `update-download:${++channels}` as const;
		let length = 0;
		let downloaded = 0;
		const unlisten = await listen(channel, (event: UpdateDownloadEvent) => {
			if (event.event === 'Started') {
				length = event.data.contentLength ?? 0;
			} else if (event.event === 'Progress') {
				downloaded += event.data.chunkLength;
				if (length > 0) onProgress(Math.round((downloaded / length) * 100));
			} else if (event.event === 'Finished') {
				onProgress(100);
			}
		});
		try {
			await invoke('updater.download_and_install', { channel });
		} finally {
			unlisten();
		}
		try {
			localStorage.setItem(INSTALLED_UPDATE_KEY, update.version);
		} catch {
			// storage unavailable: the installed version goes without its dialog
		}
	}

	async function install(onProgress?: (percent: number) => void): Promise<void> {
		const report = (percent: number) => {
			state.update((s) => ({ ...s, progress: percent }));
			onProgress?.(percent);
		};
		state.update((s) => ({ ...s, progress: 0, error: null }));
		try {
			if (!remembered) throw new Error('No update available to install');
			await download(remembered, report);
		} catch (err) {
			const message = messageOf(err) || 'Échec du téléchargement';
			state.update((s) => ({ ...s, progress: null, error: message }));
		}
	}

	function dismiss(): void {
		state.update((s) => {
			dismissed = s.offered;
			return { ...s, hidden: true };
		});
	}

	return { state, check, updateChecker, start, install, dismiss };
}

/** The version whose installation the previous run finished, when it is the running one; other values stay stored. */
export function readInstalledUpdate(current: string = APP_VERSION): string | null {
	try {
		const stored = localStorage.getItem(INSTALLED_UPDATE_KEY);
		return stored !== null && stored === current ? stored : null;
	} catch {
		return null;
	}
}

/** Removes the marker when it still holds `version`. */
export function clearInstalledUpdate(version: string): void {
	try {
		if (localStorage.getItem(INSTALLED_UPDATE_KEY) === version) localStorage.removeItem(INSTALLED_UPDATE_KEY);
	} catch {
		// storage unavailable: nothing to clear
	}
}
