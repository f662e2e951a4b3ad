// The table selector's list of names, its selection edits and the transfer order.
import type { ModelTable } from '$lib/stores/models';

export const TABLES_PAGE_SIZE = 8;

const key = (name: string) => name.toLowerCase();

/** Names from every list, in order, one per case-insensitive spelling; the first form wins. */
export function mergeNames(...lists: string[][]): string[] {
	const seen = new Set<string>();
	const merged: string[] = [];
	for (const list of lists) {
		for (const name of list) {
			if (seen.has(key(name))) continue;
			seen.add(key(name));
			merged.push(name);
		}
	}
	return merged;
}

export function filterNames(names: string[], search: string): string[] {
	if (search === '') return names;
	const needle = search.toLowerCase();
	return names.filter((n) => n.toLowerCase().includes(needle));
}

export function countLine(selected: number, total: number, search: string, results: number): string {
	const base = `${selected} / ${total} tables sélectionnées`;
	if (search === '') return base;
	return `${base} · ${results} ${results === 1 ? 'résultat' : 'résultats'}`;
}

export function newEntry(name: string, sortOrder: number): ModelTable {
	return {
		table_name: name,
		create_table: true,
		preserve_indexes: true,
		hfsql_password: '',
		sort_order: sortOrder
	};
}

export function toggleTable(selected: ModelTable[], name: string): ModelTable[] {
	if (selected.some((t) => t.table_name === name)) return selected.filter((t) => t.table_name !== name);
	return [...selected, newEntry(name, selected.length)];
}

export function selectAll(selected: ModelTable[], filtered: string[]): ModelTable[] {
	const next = [...selected];
	for (const name of filtered) {
		if (next.some((t) => t.table_name === name)) continue;
		next.push(newEntry(name, next.length));
	}
	return next;
}

export function deselectAll(selected: ModelTable[], filtered: string[]): ModelTable[] {
	const drop = new Set(filtered);
	return selected.filter((t) => !drop.has(t.table_name));
}

export function updateEntry(
	selected: ModelTable[],
	name: string,
	change: Partial<ModelTable>
): ModelTable[] {
	return selected.map((t) => (t.table_name === name ? { ...t, ...change } : t));
}

/** The name to add by hand, or null when blank or already listed under any case. */
export function manualName(typed: string, merged: string[]): string | null {
	const name = typed.trim();
	if (name === '') return null;
	if (merged.some((n) => key(n) === key(name))) return null;
	return name;
}

export function inTransferOrder(selected: ModelTable[]): ModelTable[] {
	return [...selected].sort((a, b) => a.sort_order - b.sort_order);
}

/** Moves the table at position `from` to position `to` of the transfer order, renumbered from 0. */
export function reorder(selected: ModelTable[], from: number, to: number): ModelTable[] {
	const ordered = inTransferOrder(selected);
	if (from === to || from < 0 || to < 0 || from >= ordered.length || to >= ordered.length) {
		return selected;
	}
	const [moved] = ordered.splice(from, 1);
	ordered.splice(to, 0, moved);
	return ordered.map((t, i) => ({ ...t, sort_order: i }));
}
