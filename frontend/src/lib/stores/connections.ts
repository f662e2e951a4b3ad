// The saved connections, shared by every page that shows or picks them.
import { writable } from 'svelte/store';
import { connectionsApi } from '$lib/api/client';
import type { Connection } from '$lib/connections/form';

/** The calls the store makes, as the API client types them. */
export type ConnectionsApi = Pick<typeof connectionsApi, 'list' | 'create' | 'update' | 'delete'>;
type ConnectionFields = Parameters<ConnectionsApi['create']>[0];

export function createConnectionsStore(api: ConnectionsApi) {
	const list = writable<Connection[]>([]);

	return {
		subscribe: list.subscribe,
		async load(): Promise<Connection[]> {
			const answer = await api.list();
			const connections: Connection[] = Array.isArray(answer) ? answer : [];
			list.set(connections);
			return connections;
		},
		async add(payload: ConnectionFields): Promise<Connection> {
			const created = await api.create(payload);
			list.update((all) => [...all, created]);
			return created;
		},
		async update(id: string, payload: ConnectionFields): Promise<Connection> {
			const updated = await api.update(id, payload);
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
