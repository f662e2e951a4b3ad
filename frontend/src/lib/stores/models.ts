// The saved transfer models, and the latest type-analysis status of each model.
import { writable, type Readable } from 'svelte/store';
import { modelsApi } from '$lib/api/client';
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

interface ModelsApi {
	list(): Promise<unknown>;
	create(fields: Record<string, unknown>): Promise<unknown>;
	update(id: string, fields: Record<string, unknown>): Promise<unknown>;
	delete(id: string): Promise<unknown>;
}

export function createModelsStore(api: ModelsApi) {
	const list = writable<TransferModel[]>([]);
	return {
		subscribe: list.subscribe,
		async load(): Promise<TransferModel[]> {
			const answer = await api.list();
			const models = Array.isArray(answer) ? (answer as TransferModel[]) : [];
			list.set(models);
			return models;
		},
		async add(payload: object): Promise<TransferModel> {
			const created = (await api.create(payload as Record<string, unknown>)) as TransferModel;
			list.update((all) => [...all, created]);
			return created;
		},
		async update(id: string, payload: object): Promise<TransferModel> {
			const updated = (await api.update(id, payload as Record<string, unknown>)) as TransferModel;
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
	onMessage(message: Record<string, unknown>): void;
} {
	const map = writable<Record<string, TypeAnalysisStatus>>({});
	function onMessage(message: Record<string, unknown>): void {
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
