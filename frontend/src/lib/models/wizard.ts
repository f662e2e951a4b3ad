// The new-model wizard's derived values, its table loading and its creation body.
import { ApiRequestError } from '$lib/api/backend';
import type * as R from '$lib/api/records';
import type { ConnectionView } from '$lib/connections/form';
import type { DestinationNamespace, ModelTable } from '$lib/stores/models';
import { namespaceIsValid } from './namespace';

const ENGINE_LABELS: Record<string, string> = {
	hfsql: 'HFSQL',
	mysql: 'MySQL',
	mariadb: 'MariaDB',
	postgresql: 'PostgreSQL',
	neon: 'Neon',
	supabase: 'Supabase',
	sqlserver: 'SQL Server',
	oracle: 'Oracle',
	firebird: 'Firebird',
	sqlite: 'SQLite'
};

export function connectionLabel(c: ConnectionView): string {
	return `${c.name} (${ENGINE_LABELS[c.sgbd_type] ?? c.sgbd_type})`;
}

export function destinationChoices(connections: ConnectionView[], sourceId: string): ConnectionView[] {
	return connections.filter((c) => c.sgbd_type !== 'hfsql' && c.id !== sourceId);
}

export interface StepOneFields {
	connectionsReady: boolean;
	name: string;
	sourceId: string;
	destId: string;
	destEngine: string | undefined;
	namespace: DestinationNamespace;
}

export function stepOneComplete(f: StepOneFields): boolean {
	return (
		f.connectionsReady &&
		f.name.trim() !== '' &&
		f.sourceId !== '' &&
		f.destId !== '' &&
		f.sourceId !== f.destId &&
		f.destEngine !== 'hfsql' &&
		namespaceIsValid(f.namespace)
	);
}

export const TABLES_LOAD_FAILED = 'Impossible de charger les tables source. Réessayez avant de continuer.';

export type TablesOutcome =
	| { kind: 'loaded'; tables: string[] }
	| { kind: 'manual' }
	| { kind: 'failed'; error: string }
	| { kind: 'stale' };

/**
 * Lists the source's tables; `currentSource` is read again once the answer is in, so that
 * an answer for a source that is no longer chosen is dropped.
 */
export async function listSourceTables(
	sourceId: string,
	sourceEngine: string | undefined,
	list: (id: string) => Promise<string[]>,
	currentSource: () => string
): Promise<TablesOutcome> {
	try {
		const tables = await list(sourceId);
		if (currentSource() !== sourceId) return { kind: 'stale' };
		return { kind: 'loaded', tables: Array.isArray(tables) ? tables : [] };
	} catch (err) {
		if (currentSource() !== sourceId) return { kind: 'stale' };
		const body = err instanceof ApiRequestError ? (err.apiError as { code?: unknown }) : undefined;
		if (sourceEngine === 'hfsql' && body?.code === 'HFSQL_REMOTE_CATALOG_UNAVAILABLE') {
			return { kind: 'manual' };
		}
		const message = err instanceof Error ? err.message : '';
		return { kind: 'failed', error: message || TABLES_LOAD_FAILED };
	}
}

export interface CreationFields {
	name: string;
	sourceId: string;
	destId: string;
	batchSize: number | null;
	maxConcurrency: number | null;
	namespace: DestinationNamespace;
	tables: ModelTable[];
}

export function creationBody(f: CreationFields): R.ModelInput {
	return {
		name: f.name.trim(),
		source_connection_id: f.sourceId,
		dest_connection_id: f.destId,
		batch_size: f.batchSize ?? undefined,
		max_concurrency: f.maxConcurrency ?? undefined,
		destination_namespace: f.namespace,
		tables: f.tables.map((t) => {
			const entry: R.ModelTableInput = {
				table_name: t.table_name,
				create_table: t.create_table,
				preserve_indexes: t.preserve_indexes
			};
			if (t.hfsql_password) entry.hfsql_password = t.hfsql_password;
			entry.sort_order = t.sort_order;
			return entry;
		})
	};
}
