// The backend calls of the interface, by subject.
import { ApiRequestError, apiRequest, backendFetch, failUnlessOk } from './backend';
import { runPreflight, type PreflightOptions } from './preflight';

type Json = Record<string, unknown>;
type Query = Record<string, string | number | boolean | undefined | null>;

const PREFLIGHT_LIMIT_MS = 15000;
const ANALYSIS_EXPORT_LIMIT_MS = 360000;

const enc = encodeURIComponent;

/** "?a=1&b=2" from the defined, non-empty values; "" when none. */
export function queryString(query: Query): string {
	const params = new URLSearchParams();
	for (const [key, value] of Object.entries(query)) {
		if (value === undefined || value === null || value === '') continue;
		params.append(key, String(value));
	}
	const text = params.toString();
	return text ? `?${text}` : '';
}

function field<T>(answer: unknown, key: string, fallback: T): T {
	if (answer && typeof answer === 'object' && key in answer) {
		const value = (answer as Json)[key];
		if (value !== undefined && value !== null) return value as T;
	}
	return fallback;
}

export const connectionsApi = {
	list: () => apiRequest<Json[]>('GET', '/api/connections'),
	create: (fields: Json) => apiRequest<Json>('POST', '/api/connections', fields),
	update: (id: string, fields: Json) => apiRequest<Json>('PUT', `/api/connections/${enc(id)}`, fields),
	delete: (id: string) => apiRequest<void>('DELETE', `/api/connections/${enc(id)}`),
	test: (id: string) => apiRequest<Json>('POST', `/api/connections/${enc(id)}/test`),
	databases: async (id: string) =>
		field<string[]>(await apiRequest('GET', `/api/connections/${enc(id)}/databases`), 'databases', []),
	tables: async (id: string) =>
		field<string[]>(await apiRequest('GET', `/api/connections/${enc(id)}/tables`), 'tables', []),
	tableSchema: (id: string, table: string) =>
		apiRequest<Json>('GET', `/api/connections/${enc(id)}/table-schema${queryString({ table })}`),
	tablePreview: (
		id: string,
		table: string,
		options: { limit?: number; typed?: boolean; filterColumn?: string; filterValue?: string } = {}
	) => {
		const query: Query = { table, limit: options.limit ?? 5 };
		if (options.typed) query.cell_format = 'typed-v1';
		if (options.filterColumn && options.filterValue !== undefined) {
			query.filter_column = options.filterColumn;
			query.filter_value = options.filterValue;
		}
		return apiRequest<Json>('GET', `/api/connections/${enc(id)}/table-preview${queryString(query)}`);
	},
	namespaces: async (id: string, cursor?: string) =>
		field<Json>(
			await apiRequest('GET', `/api/connections/${enc(id)}/namespaces${queryString({ cursor })}`),
			'data',
			{}
		),
	resolveNamespace: async (id: string, destinationNamespace: unknown) =>
		field<Json>(
			await apiRequest('POST', `/api/connections/${enc(id)}/namespaces/resolve`, {
				destination_namespace: destinationNamespace
			}),
			'data',
			{}
		)
};

export const modelsApi = {
	list: () => apiRequest<Json[]>('GET', '/api/models'),
	create: (fields: Json) => apiRequest<Json>('POST', '/api/models', fields),
	get: (id: string) => apiRequest<Json>('GET', `/api/models/${enc(id)}`),
	update: (id: string, fields: Json) => apiRequest<Json>('PUT', `/api/models/${enc(id)}`, fields),
	delete: (id: string) => apiRequest<void>('DELETE', `/api/models/${enc(id)}`),
	duplicate: (id: string) => apiRequest<Json>('POST', `/api/models/${enc(id)}/duplicate`),
	history: async (id: string, page = 1, pageSize = 20) => {
		const answer = await apiRequest<Json>(
			'GET',
			`/api/models/${enc(id)}/history${queryString({ page, pageSize })}`
		);
		const jobs = field<Json[]>(answer, 'jobs', []);
		const total = field<number | undefined>(answer, 'total', undefined);
		return {
			data: jobs,
			total: typeof total === 'number' ? total : jobs.length,
			page: field<number | undefined>(answer, 'page', undefined),
			per_page: field<number | undefined>(answer, 'page_size', undefined)
		};
	},
	setActiveSchema: (id: string, schemaId: string | null) =>
		apiRequest<void>('PUT', `/api/models/${enc(id)}/active-schema`, { schema_id: schemaId }),
	startPreflight: (id: string) =>
		apiRequest<Json>('POST', `/api/models/${enc(id)}/preflight-runs`, undefined, PREFLIGHT_LIMIT_MS),
	preflightRun: (id: string, runId: string) =>
		apiRequest<Json>(
			'GET',
			`/api/models/${enc(id)}/preflight-runs/${enc(runId)}`,
			undefined,
			PREFLIGHT_LIMIT_MS
		),
	cancelPreflight: (id: string, runId: string) =>
		apiRequest<void>(
			'DELETE',
			`/api/models/${enc(id)}/preflight-runs/${enc(runId)}`,
			undefined,
			PREFLIGHT_LIMIT_MS
		),
	preflight: (id: string, options: PreflightOptions = {}) => runPreflight(modelsApi, id, options),
	destinationPreflight: async (id: string, modelVersion: number) =>
		field<Json>(
			await apiRequest('POST', `/api/models/${enc(id)}/destination-preflight`, {
				model_version: modelVersion
			}),
			'data',
			{}
		)
};

export const jobsApi = {
	list: () => apiRequest<Json[]>('GET', '/api/jobs'),
	start: (request: Json) => apiRequest<Json>('POST', '/api/jobs', request),
	get: (id: string) => apiRequest<Json>('GET', `/api/jobs/${enc(id)}`),
	cancel: (id: string) => apiRequest<Json>('POST', `/api/jobs/${enc(id)}/cancel`),
	retry: (id: string, retryRequestId: string) =>
		apiRequest<Json>('POST', `/api/transfers/${enc(id)}/retry-failed`, {
			retry_request_id: retryRequestId
		}),
	retryFailed: (id: string, retryRequestId: string, tableNames: string[] = []) => {
		const body: Json = { retry_request_id: retryRequestId };
		if (tableNames.length > 0) body.table_names = tableNames;
		return apiRequest<Json>('POST', `/api/transfers/${enc(id)}/retry-failed`, body);
	},
	replay: (id: string) => apiRequest<Json>('POST', `/api/transfers/${enc(id)}/replay`),
	dryRun: (id: string) => apiRequest<Json>('POST', `/api/transfers/${enc(id)}/dry-run`),
	targetResultSchema: (id: string, resultId: string) =>
		apiRequest<Json>('GET', `/api/jobs/${enc(id)}/target-results/${enc(resultId)}/schema`),
	targetResultPreview: (id: string, resultId: string, limit = 5) =>
		apiRequest<Json>(
			'GET',
			`/api/jobs/${enc(id)}/target-results/${enc(resultId)}/preview${queryString({ limit })}`
		)
};

export type StaleOutcome = { kind: 'stale'; code: string; message: string; plan?: unknown };

export const findingsApi = {
	alignmentPreview: (id: string, findingId: string) =>
		apiRequest<Json>('GET', `/api/transfers/${enc(id)}/findings/${enc(findingId)}/alignment`),
	applyAlignment: async (
		id: string,
		findingId: string,
		hash: string
	): Promise<{ kind: 'applied'; response: unknown } | StaleOutcome> => {
		try {
			const response = await apiRequest(
				'POST',
				`/api/transfers/${enc(id)}/findings/${enc(findingId)}/alignment`,
				{ confirm: true, hash }
			);
			return { kind: 'applied', response };
		} catch (err) {
			const body = err instanceof ApiRequestError ? (err.apiError as Json | undefined) : undefined;
			if (err instanceof ApiRequestError && err.status === 409 && body && body.plan !== undefined) {
				return {
					kind: 'stale',
					code: typeof body.code === 'string' ? body.code : '',
					message: typeof body.message === 'string' ? body.message : err.message,
					plan: body.plan
				};
			}
			throw err;
		}
	},
	ignore: (id: string, findingId: string) =>
		apiRequest<Json>('POST', `/api/transfers/${enc(id)}/findings/${enc(findingId)}/ignore`, {
			confirm: true
		})
};

export const schemaRepairApi = {
	engines: async () =>
		field<string[]>(await apiRequest('GET', '/api/transfers/schema-repair-engines'), 'engines', []),
	preview: (id: string) => apiRequest<Json>('GET', `/api/transfers/${enc(id)}/schema-repair`),
	apply: async (
		id: string,
		hash: string
	): Promise<{ kind: 'applied'; outcome: unknown } | StaleOutcome> => {
		try {
			const outcome = await apiRequest('POST', `/api/transfers/${enc(id)}/schema-repair`, {
				confirm: true,
				hash
			});
			return { kind: 'applied', outcome };
		} catch (err) {
			const body = err instanceof ApiRequestError ? (err.apiError as Json | undefined) : undefined;
			if (err instanceof ApiRequestError && err.status === 409 && body?.code === 'plan_changed') {
				return {
					kind: 'stale',
					code: 'plan_changed',
					message: typeof body.message === 'string' ? body.message : err.message
				};
			}
			throw err;
		}
	}
};

export const analysisExportApi = {
	preview: (id: string, filename: string, content: string) =>
		apiRequest<Json>(
			'POST',
			`/api/models/${enc(id)}/analysis-export/preview`,
			{ filename, content },
			ANALYSIS_EXPORT_LIMIT_MS
		),
	apply: (id: string, filename: string, content: string) =>
		apiRequest<Json>(
			'POST',
			`/api/models/${enc(id)}/analysis-export/apply`,
			{ filename, content },
			ANALYSIS_EXPORT_LIMIT_MS
		)
};

export const rejectedRowsApi = {
	list: (id: string, filters: Query = {}) =>
		apiRequest<Json>('GET', `/api/transfers/${enc(id)}/rejected-rows${queryString(filters)}`),
	update: async (id: string, rowId: string, fields: Json) =>
		field<Json>(
			await apiRequest('PATCH', `/api/transfers/${enc(id)}/rejected-rows/${enc(rowId)}`, fields),
			'row',
			{}
		),
	replay: (id: string, tableName: string, rowIds: string[] = []) => {
		const body: Json = { table_name: tableName };
		if (rowIds.length > 0) body.row_ids = rowIds;
		return apiRequest<Json>('POST', `/api/transfers/${enc(id)}/rejected-rows/replay`, body);
	},
	exportCsv: async (id: string, table: string): Promise<Blob> => {
		const res = await backendFetch(
			`/api/transfers/${enc(id)}/rejected-rows/export${queryString({ table })}`
		);
		if (!res.ok) throw new ApiRequestError(res.status, `HTTP ${res.status}: ${res.statusText}`);
		return res.blob();
	}
};

export const schedulesApi = {
	list: () => apiRequest<Json[]>('GET', '/api/schedules'),
	create: (fields: Json) => apiRequest<Json>('POST', '/api/schedules', fields),
	update: (id: string, fields: Json) => apiRequest<Json>('PUT', `/api/schedules/${enc(id)}`, fields),
	delete: (id: string) => apiRequest<void>('DELETE', `/api/schedules/${enc(id)}`),
	toggle: (id: string) => apiRequest<Json>('POST', `/api/schedules/${enc(id)}/toggle`)
};

export interface ImportSummary {
	imported_models: number;
	imported_schedules: number;
	conflicts: unknown[];
	connections_created?: number;
	models_created?: number;
	schedules_created?: number;
	skipped?: unknown;
	overwritten?: unknown;
	warnings?: unknown[];
	missing_passwords?: unknown;
}

export const configApi = {
	getSmtp: () => apiRequest<Json>('GET', '/api/config/smtp'),
	updateSmtp: (settings: Json) => apiRequest<Json>('PUT', '/api/config/smtp', settings),
	export: async (options: Json): Promise<Blob> => {
		const res = await backendFetch('/api/config/export', {
			method: 'POST',
			headers: { 'Content-Type': 'application/json', Accept: '*/*' },
			body: JSON.stringify(options)
		});
		if (!res.ok) {
			const text = await res.text().catch(() => '');
			throw new ApiRequestError(res.status, `Export failed: ${res.statusText} — ${text}`);
		}
		return res.blob();
	},
	import: async (text: string, format: 'yaml' | 'json'): Promise<ImportSummary> => {
		const res = await backendFetch('/api/config/import', {
			method: 'POST',
			headers: {
				'Content-Type': format === 'yaml' ? 'application/x-yaml' : 'application/json',
				Accept: 'application/json'
			},
			body: text
		});
		await failUnlessOk(res, `Import failed: ${res.statusText}`);
		const summary = ((await res.json().catch(() => ({}))) ?? {}) as Json;
		return {
			imported_models: field<number>(summary, 'models_created', 0),
			imported_schedules: field<number>(summary, 'schedules_created', 0),
			conflicts: field<unknown[]>(summary, 'warnings', []),
			connections_created: summary.connections_created as number | undefined,
			models_created: summary.models_created as number | undefined,
			schedules_created: summary.schedules_created as number | undefined,
			skipped: summary.skipped,
			overwritten: summary.overwritten,
			warnings: summary.warnings as unknown[] | undefined,
			missing_passwords: summary.missing_passwords
		};
	}
};

const TIMED_REQUEST_LIMIT_MS = 130000;

/**
 * A JSON call with its own deadline and no rediscovery of the backend, for the slow
 * schema and type-analysis requests.
 */
export async function timedRequest<T = unknown>(
	method: string,
	path: string,
	body?: unknown,
	deadlineMs: number = TIMED_REQUEST_LIMIT_MS
): Promise<T> {
	const controller = new AbortController();
	const timer = setTimeout(() => controller.abort(), deadlineMs);
	const init: RequestInit = {
		method,
		headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
		signal: controller.signal
	};
	if (body !== undefined) init.body = JSON.stringify(body);
	let res: Response;
	try {
		res = await backendFetch(path, init);
	} catch (err) {
		if (controller.signal.aborted) {
			throw new ApiRequestError(
				504,
				`Délai dépassé après ${Math.round(deadlineMs / 1000)}s — le backend ne répond pas. Vérifiez que l'application backend est démarrée.`
			);
		}
		const message = err instanceof Error && err.message ? err.message : '';
		throw new ApiRequestError(0, message || 'Erreur réseau — backend injoignable');
	} finally {
		clearTimeout(timer);
	}
	if (!res.ok) {
		let parsed: unknown;
		try {
			const text = await res.text();
			parsed = text === '' ? undefined : JSON.parse(text);
		} catch {
			parsed = undefined;
		}
		const b = (parsed && typeof parsed === 'object' ? parsed : {}) as Json;
		const message =
			(typeof b.message === 'string' && b.message) ||
			(typeof b.error === 'string' && b.error) ||
			`HTTP ${res.status}: ${res.statusText}`;
		throw new ApiRequestError(res.status, message, parsed);
	}
	if (res.status === 204) return undefined as T;
	return (await res.json()) as T;
}

export const transferSchemasApi = {
	create: (schema: Json) => timedRequest<Json>('POST', '/api/transfer-schemas', schema),
	list: (modelId: string) =>
		timedRequest<Json[]>('GET', `/api/transfer-schemas${queryString({ model_id: modelId })}`),
	get: (id: string) => timedRequest<Json>('GET', `/api/transfer-schemas/${enc(id)}`),
	update: (id: string, schema: Json) =>
		timedRequest<Json>('PUT', `/api/transfer-schemas/${enc(id)}`, schema),
	delete: (id: string) => timedRequest<void>('DELETE', `/api/transfer-schemas/${enc(id)}`)
};
