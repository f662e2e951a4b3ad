// The saved transfer models, and the latest type-analysis status of each model.
import { writable, type Readable } from 'svelte/store';
import { modelsApi } from '$lib/api/client';
import type { TypeAnalysisStatusMessage } from '$lib/api/events';
import type * as R from '$lib/api/records';
import { finiteNumber } from '$lib/format';
import { eventStream, type EventStreamClient } from './eventStream';

export type DestinationNamespace = R.DestinationNamespace;
/** A table of a model as the forms send it: the stored id and model id are the backend's. */
export type ModelTable = Pick<
	R.ModelTable,
	'table_name' | 'create_table' | 'preserve_indexes' | 'sort_order' | 'hfsql_password'
>;
export type TransferModel = R.Model;
/** A model as the pages' helpers read it. */
export type ModelView = R.ModelWith<'id' | 'name'>;

/** The calls the store makes, as the API client types them. */
export type ModelsApi = Pick<typeof modelsApi, 'list' | 'get' | 'create' | 'update' | 'delete'>;
type ModelFields = Parameters<ModelsApi['create']>[0];

export function createModelsStore(api: ModelsApi) {
	const list = writable<TransferModel[]>([]);
	return {
		subscribe: list.subscribe,
		async load(): Promise<TransferModel[]> {
			const answer = await api.list();
			const models: TransferModel[] = Array.isArray(answer) ? answer : [];
			list.set(models);
			return models;
		},
		async add(payload: ModelFields): Promise<TransferModel> {
			const created = await api.create(payload);
			list.update((all) => [...all, created]);
			return created;
		},
		async update(id: string, payload: ModelFields): Promise<TransferModel> {
			const answer = await api.update(id, payload);
			// an answer without the record ({status: "updated"}) leaves it to be read again
			const updated = 'id' in answer ? answer : await api.get(id);
			list.update((all) => all.map((m) => (m.id === id ? updated : m)));
			return updated;
		},
		async remove(id: string): Promise<void> {
			await api.delete(id);
			list.update((all) => all.filter((m) => m.id !== id));
		},
		reset(): void {
			list.set([]);
		}
	};
}

export type ModelsStore = ReturnType<typeof createModelsStore>;

export const modelsStore = createModelsStore(modelsApi);

export interface TypeAnalysisStatus {
	status: string;
	critical_count: number;
	warning_count: number;
}

/** Model id → its latest type-analysis status, from the event stream's messages. */
export function createTypeAnalysisStatusStore(
	stream?: Pick<EventStreamClient, 'on'>
): Readable<Record<string, TypeAnalysisStatus>> & {
	onMessage(message: TypeAnalysisStatusMessage): void;
} {
	const map = writable<Record<string, TypeAnalysisStatus>>({});
	function onMessage(message: TypeAnalysisStatusMessage): void {
		const id = message.model_id;
		if (typeof id !== 'string' || id === '') return;
		const entry: TypeAnalysisStatus = {
			status: typeof message.status === 'string' ? message.status : '',
			critical_count: finiteNumber(message.critical_count),
			warning_count: finiteNumber(message.warning_count)
		};
		map.update((all) => ({ ...all, [id]: entry }));
	}
	stream?.on('type_analysis_status', onMessage);
	return { subscribe: map.subscribe, onMessage };
}

export const typeAnalysisStatus = createTypeAnalysisStatusStore(eventStream);
