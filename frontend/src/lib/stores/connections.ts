// The saved connections, shared by every page that shows or picks them.
import { writable } from 'svelte/store';
import { connectionsApi } from '$lib/api/client';
import type { Connection } from '$lib/connections/form';

interface ConnectionsApi {
	list(): Promise<unknown>;
	create(fields: Record<string, unknown>): Promise<unknown>;
	update(id: string, fields: Record<string, unknown>): Promise<unknown>;
	delete(id: string): Promise<unknown>;
}

export function createConnectionsStore(api: ConnectionsApi) {
	const list = writable<Connection[]>([]);

	return {
		subscribe: list.subscribe,
		async load(): Promise<Connection[]> {
			const answer = await api.list();
			const connections = Array.isArray(answer) ? (answer as Connection[]) : [];
			list.set(connections);
			return connections;
		},
		async add(payload: object): Promise<Connection> {
			const created = (await api.create(payload as Record<string, unknown>)) as Connection;
			list.update((all) => [...all, created]);
			return created;
		},
		async update(id: string, payload: object): Promise<Connection> {
			const updated = (await api.update(id, payload as Record<string, unknown>)) as Connection;
			list.update((all) => all.map((c) => (c.id === id ? updated : c)));
			return updated;
		},
		async remove(id: string): Promise<void> {
			await api.delete(id);
			list.update((all) => all.filter((c) => c.id !== id));
		},
		reset(): void {
			list.set([]);
		}
	};
}

export type ConnectionsStore = ReturnType<typeof createConnectionsStore>;

export const connectionsStore = createConnectionsStore(connectionsApi);
