// The last test of each connection and its time, kept while the interface lives.
import { writable } from 'svelte/store';
import type { ConnectionTestResult } from './testResult';

export interface LastTest {
	result: ConnectionTestResult;
	at: number;
}

export function createLastTests(clock: () => number = Date.now) {
	const { subscribe, update } = writable<Record<string, LastTest>>({});
	return {
		subscribe,
		record(id: string, result: ConnectionTestResult): void {
			update((all) => ({ ...all, [id]: { result, at: clock() } }));
		},
		forget(id: string): void {
			update((all) => {
				const next = { ...all };
				delete next[id];
				return next;
			});
		}
	};
}

export const lastTests = createLastTests();

const timeOfDay = new Intl.DateTimeFormat('fr-FR', { hour: '2-digit', minute: '2-digit' });

/** "Testé à 10:42" or "Échec à 10:42"; "Jamais testé" without a test. */
export function lastTestText(last: LastTest | null | undefined): string {
	if (!last) return 'Jamais testé';
	return `${last.result.success ? 'Testé' : 'Échec'} à ${timeOfDay.format(last.at)}`;
}
