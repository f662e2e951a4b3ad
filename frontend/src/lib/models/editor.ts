// The model editor's load, save body, route description, history texts and tool events.
import type * as R from '$lib/api/records';
import type { ConnectionView } from '$lib/connections/form';
import { lookupEngine } from '$lib/controls/engines';
import { finiteNumber, formatDuration, formatNumber } from '$lib/format';
import { jobStatusLabel } from '$lib/status/jobStatus';
import type { Endpoint, RouteDescription, Segment } from '$lib/status/route';
import { buildRoute } from '$lib/status/route';
import type { DestinationNamespace, ModelTable, ModelView } from '$lib/stores/models';
import { namespaceIsValid } from './namespace';
import type { ExplicitRelation } from './relations';

export interface ColumnTypeMapping {
	table_name: string;
	column_name: string;
	target_type: string;
	is_custom: boolean;
}

export interface DeclaredKey extends ExplicitRelation {
	name?: string;
}

export interface EditorForm {
	name: string;
	sourceId: string;
	destId: string;
	batchSize: number;
	maxConcurrency: number;
	tables: ModelTable[];
	foreignKeys: DeclaredKey[];
	namespace: DestinationNamespace;
}

export const LEGACY_NAMESPACE: DestinationNamespace = {
	mode: 'default',
	create_policy: 'require_existing',
	origin: 'legacy_migration'
};

/** The form as a loaded model fills it; stored table passwords never come back, so each starts empty. */
export function formFromModel(model: ModelView): EditorForm {
	const tables = Array.isArray(model.tables) ? model.tables : [];
	const keys = Array.isArray(model.foreign_keys) ? (model.foreign_keys as DeclaredKey[]) : [];
	return {
		name: model.name ?? '',
		sourceId: model.source_connection_id ?? '',
		destId: model.dest_connection_id ?? '',
		batchSize: finiteNumber(model.batch_size, 1000),
		maxConcurrency: finiteNumber(model.max_concurrency, 4),
		tables: tables.map((t, i) => ({
			table_name: t.table_name,
			create_table: t.create_table ?? true,
			preserve_indexes: t.preserve_indexes ?? true,
			hfsql_password: '',
			sort_order: finiteNumber(t.sort_order, i)
		})),
		foreignKeys: keys.map((k) => ({ ...k })),
		namespace: model.destination_namespace ? { ...model.destination_namespace } : { ...LEGACY_NAMESPACE }
	};
}

export function isLegacy(namespace: DestinationNamespace | undefined): boolean {
	return namespace?.origin === 'legacy_migration';
}

export function editorSavable(
	form: Pick<EditorForm, 'name' | 'sourceId' | 'destId' | 'namespace'>,
	destEngine: string | undefined,
	legacyConfirmed: boolean
): boolean {
	return (
		form.name.trim() !== '' &&
		form.sourceId !== '' &&
		form.destId !== '' &&
		form.sourceId !== form.destId &&
		destEngine !== 'hfsql' &&
		namespaceIsValid(form.namespace) &&
		(!isLegacy(form.namespace) || legacyConfirmed)
	);
}

/** Only the declared keys whose two tables are both selected. */
export function keysBetweenSelected(keys: DeclaredKey[], tables: ModelTable[]): DeclaredKey[] {
	const selected = new Set(tables.map((t) => t.table_name));
	return keys.filter((k) => selected.has(k.table_name) && selected.has(k.referenced_table));
}

export function saveBody(id: string, form: EditorForm, activeSchemaId: string | null | undefined) {
	return {
		id,
		name: form.name.trim(),
		source_connection_id: form.sourceId,
		dest_connection_id: form.destId,
		batch_size: form.batchSize,
		max_concurrency: form.maxConcurrency,
		active_schema_id: activeSchemaId ?? '',
		destination_namespace: form.namespace,
		tables: form.tables.map((t) => {
			const entry: R.ModelTableInput = {
				table_name: t.table_name,
				create_table: t.create_table,
				preserve_indexes: t.preserve_indexes
			};
			if (t.hfsql_password) entry.hfsql_password = t.hfsql_password;
			entry.sort_order = t.sort_order;
			return entry;
		}),
		foreign_keys: keysBetweenSelected(form.foreignKeys, form.tables)
	};
}

/** The choices of a select, with a stored value outside them added so that the page shows what it saves. */
export function choicesWith(
	choices: { value: number; label: string }[],
	current: number
): { value: number; label: string }[] {
	if (choices.some((c) => c.value === current)) return choices;
	return [...choices, { value: current, label: formatNumber(current) }];
}

export const BATCH_CHOICES = [
	{ value: 0, label: 'Automatique' },
	{ value: 1000, label: '1 000' },
	{ value: 5000, label: '5 000' },
	{ value: 10000, label: '10 000' },
	{ value: 25000, label: '25 000' },
	{ value: 50000, label: '50 000' }
];

export const CONCURRENCY_CHOICES = [
	{ value: 1, label: '1 (séquentiel)' },
	{ value: 2, label: '2 workers' },
	{ value: 3, label: '3 workers' },
	{ value: 4, label: '4 workers' }
];

function namespaceSegment(engine: string, name: string): { kind: string; segment: Segment } {
	switch (engine) {
		case 'oracle':
			return { kind: 'owner', segment: { label: 'Propriétaire Oracle cible', value: name } };
		case 'mysql':
		case 'mariadb':
			return { kind: 'catalog', segment: { label: 'Base de données cible', value: name } };
		case 'sqlserver':
			return { kind: 'schema', segment: { label: 'Schéma SQL Server cible', value: name } };
		default:
			return { kind: 'schema', segment: { label: 'Schéma PostgreSQL cible', value: name } };
	}
}

function endpoint(
	connection: ConnectionView | undefined,
	side: 'source' | 'destination',
	namespace?: DestinationNamespace
): Endpoint {
	if (!connection) {
		return {
			engineLabel: 'Inconnu',
			connectionLabel: side === 'source' ? 'Source non résolue' : 'Destination non résolue',
			segments: [],
			unresolvedReason: 'Connexion indisponible.'
		};
	}
	const engine = connection.sgbd_type ?? '';
	const known = lookupEngine(engine);
	let segments: Segment[] = connection.database_name
		? [{ label: 'Base de données', value: connection.database_name }]
		: [];
	const explicit = namespace?.mode === 'explicit' && namespace.name ? namespace.name : '';
	if (side === 'destination' && explicit) {
		const { kind, segment } = namespaceSegment(engine, explicit);
		segments = kind === 'catalog' ? [segment] : [...segments, segment];
	}
	return {
		engineLabel: known.type ? known.label : engine,
		connectionLabel: connection.name,
		segments
	};
}

export function editorRoute(
	source: ConnectionView | undefined,
	dest: ConnectionView | undefined,
	namespace: DestinationNamespace,
	selectedCount: number
): RouteDescription {
	const ready = selectedCount > 0;
	return buildRoute({
		source: endpoint(source, 'source'),
		destination: endpoint(dest, 'destination', namespace),
		current: 'configure',
		completed: source && dest ? ['connect'] : [],
		available: ready ? ['preflight'] : [],
		blocked: ready ? undefined : 'preflight',
		blocker: ready
			? undefined
			: { label: 'Sélectionnez au moins une table avant le contrôle préalable.', recoveryHref: '#tables' },
		nextAction: { label: 'Contrôler avant transfert', href: '#preflight' }
	});
}

/** The type choices of the analysis panel, kept by (table, column) pair. */
export function mappingsFromCustomizations(
	choices: { table_name: string; column_name: string; target_type: string }[]
): ColumnTypeMapping[] {
	return choices.map((c) => ({
		table_name: c.table_name,
		column_name: c.column_name,
		target_type: c.target_type,
		is_custom: true
	}));
}

const sameList = (a: string[], b: string[]) => a.length === b.length && a.every((v, i) => v === b[i]);

/** The declared keys with an accepted one appended, unless the same relation is already declared. */
export function withAcceptedKey(keys: DeclaredKey[], key: DeclaredKey): DeclaredKey[] {
	const known = keys.some(
		(k) =>
			k.table_name === key.table_name &&
			k.referenced_table === key.referenced_table &&
			sameList(k.columns, key.columns) &&
			sameList(k.referenced_columns, key.referenced_columns)
	);
	return known ? keys : [...keys, key];
}

// History

export const HISTORY_PAGE_SIZE = 10;

export const HISTORY_COLUMNS = [
	{ key: 'started_at', label: 'Date', sortable: true },
	{ key: 'status', label: 'Statut' },
	{ key: 'total_rows_read', label: 'Lignes lues', sortable: true },
	{ key: 'total_rows_written', label: 'Lignes écrites', sortable: true },
	{ key: 'duration_ms', label: 'Durée' },
	{ key: 'triggered_by', label: 'Déclencheur' }
];

type HistoryVariant = 'success' | 'danger' | 'warning' | 'primary';

const HISTORY_VARIANT: Record<string, HistoryVariant> = {
	completed: 'success',
	failed: 'danger',
	cancelled: 'warning',
	interrupted: 'warning'
};

export function historyStatus(status: unknown): { label: string; variant: HistoryVariant } {
	const text = status === undefined || status === null ? '' : String(status);
	return { label: jobStatusLabel(text), variant: HISTORY_VARIANT[text] ?? 'primary' };
}

/** A run's duration: "<d>ms", "<s.s>s" under a minute, then as every other duration. */
export function historyDuration(ms: number): string {
	return formatDuration(ms, { tenths: true });
}

const shortDate = new Intl.DateTimeFormat('fr-FR', { dateStyle: 'short', timeStyle: 'short' });

export function historyDate(value: unknown): string {
	if (value === undefined || value === null || value === '') return '—';
	const ms = Date.parse(String(value));
	if (Number.isNaN(ms)) return String(value);
	return shortDate.format(ms);
}

export function historyCell(key: string, value: unknown): string {
	switch (key) {
		case 'started_at':
			return historyDate(value);
		case 'total_rows_read':
		case 'total_rows_written':
			return typeof value === 'number' ? formatNumber(value) : value == null ? '—' : String(value);
		case 'duration_ms':
			return typeof value === 'number' ? historyDuration(value) : '—';
		case 'triggered_by':
			return value === 'manual' ? 'Manuel' : 'Planifié';
		default:
			return value === undefined || value === null || value === '' ? '—' : String(value);
	}
}

/** The footer's text, or "" when every run fits on one page. */
export function historyFooter(page: number, total: number): string {
	if (total <= HISTORY_PAGE_SIZE) return '';
	return `Page ${page} · ${total} ${total === 1 ? 'exécution' : 'exécutions'} au total`;
}
