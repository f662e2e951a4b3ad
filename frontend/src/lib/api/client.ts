// The backend calls of the interface, by subject, each typed by the API document's route.
import { ApiRequestError, apiRequest, backendFetch, failUnlessOk } from './backend';
import {
	fillRoute,
	type Answer,
	type MethodOf,
	type PathParams,
	type QueryOf,
	type RequestBody,
	type Route
} from './contract';
import { runPreflight, type PreflightOptions } from './preflight';
import type * as R from './records';

type Json = Record<string, unknown>;
type Query = Record<string, string | number | boolean | undefined | null>;

const PREFLIGHT_LIMIT_MS = 15000;
const ANALYSIS_EXPORT_LIMIT_MS = 360000;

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

type QueryArg<P extends Route, M extends MethodOf<P>> = [QueryOf<P, M>] extends [never]
	? { query?: undefined }
	: { query?: { [K in keyof QueryOf<P, M>]?: string | number | boolean | null } };

type ParamsArg<P extends Route> = [PathParams<P>] extends [never]
	? { params?: undefined }
	: { params: Record<PathParams<P>, string> };

type BodyArg<P extends Route, M extends MethodOf<P>> = [RequestBody<P, M>] extends [never]
	? { body?: undefined }
	: { body: RequestBody<P, M> };

export type CallOptions<P extends Route, M extends MethodOf<P>> = ParamsArg<P> &
	QueryArg<P, M> &
	BodyArg<P, M> & { limitMs?: number };

function target<P extends Route, M extends MethodOf<P>>(route: P, options: CallOptions<P, M>): string {
	const params = (options.params ?? {}) as Record<PathParams<P>, string>;
	return fillRoute(route, params) + queryString((options.query ?? {}) as Query);
}

/**
 * One call of a route of the API document: the route's parameters filled in and encoded,
 * its query and body checked against the document, its answer typed by it.
 */
export function call<P extends Route, M extends MethodOf<P>>(
	method: M,
	route: P,
	options: CallOptions<P, M>
): Promise<Answer<P, M>> {
	const url = target(route, options);
	return apiRequest<Answer<P, M>>(method.toUpperCase(), url, options.body, options.limitMs);
}

/** The same call through `timedRequest`: its own deadline, no rediscovery of the backend. */
export function timedCall<P extends Route, M extends MethodOf<P>>(
	method: M,
	route: P,
	options: CallOptions<P, M>
): Promise<Answer<P, M>> {
	const url = target(route, options);
	return timedRequest<Answer<P, M>>(method.toUpperCase(), url, options.body, options.limitMs);
}

type Member<T, K extends keyof NonNullable<T>> = NonNullable<NonNullable<T>[K]>;

/** A member of an answer that may lack it (or hold null); the fallback then. */
function field<T, K extends keyof NonNullable<T>>(answer: T, key: K, fallback: Member<T, K>): Member<T, K> {
	if (answer && typeof answer === 'object' && key in answer) {
		const value = (answer as NonNullable<T>)[key];
		if (value !== undefined && value !== null) return value as Member<T, K>;
	}
	return fallback;
}

/** A record held in a member of an answer; an empty one when the answer lacks it. */
function part<T, K extends keyof NonNullable<T>>(answer: T, key: K): Partial<Member<T, K>> {
	return field(answer, key, {} as Member<T, K>);
}

export const connectionsApi = {
	list: () => call('get', '/api/connections', {}),
	create: (fields: RequestBody<'/api/connections', 'post'>) =>
		call('post', '/api/connections', { body: fields }),
	update: (id: string, fields: RequestBody<'/api/connections/{id}', 'put'>) =>
		call('put', '/api/connections/{id}', { params: { id }, body: fields }),
	delete: (id: string) => call('delete', '/api/connections/{id}', { params: { id } }),
	test: (id: string) => call('post', '/api/connections/{id}/test', { params: { id } }),
	databases: async (id: string) =>
		field(await call('get', '/api/connections/{id}/databases', { params: { id } }), 'databases', []),
	tables: async (id: string) =>
		field(await call('get', '/api/connections/{id}/tables', { params: { id } }), 'tables', []),
	tableSchema: (id: string, table: string) =>
		call('get', '/api/connections/{id}/table-schema', { params: { id }, query: { table } }),
	tablePreview: (
		id: string,
		table: string,
		options: { limit?: number; typed?: boolean; filterColumn?: string; filterValue?: string } = {}
	) => {
		const query: QueryOf<'/api/connections/{id}/table-preview', 'get'> = {
			table,
			limit: options.limit ?? 5
		};
		if (options.typed) query.cell_format = 'typed-v1';
		if (options.filterColumn && options.filterValue !== undefined) {
			query.filter_column = options.filterColumn;
			query.filter_value = options.filterValue;
		}
		return call('get', '/api/connections/{id}/table-preview', { params: { id }, query });
	},
	namespaces: async (id: string, cursor?: string) =>
		part(
			await call('get', '/api/connections/{id}/namespaces', { params: { id }, query: { cursor } }),
			'data'
		),
	resolveNamespace: async (id: string, destinationNamespace: R.DestinationNamespace) =>
		part(
			await call('post', '/api/connections/{id}/namespaces/resolve', {
				params: { id },
				body: { destination_namespace: destinationNamespace }
			}),
			'data'
		)
};

export const modelsApi = {
	list: () => call('get', '/api/models', {}),
	create: (fields: RequestBody<'/api/models', 'post'>) => call('post', '/api/models', { body: fields }),
	get: (id: string) => call('get', '/api/models/{id}', { params: { id } }),
	update: (id: string, fields: RequestBody<'/api/models/{id}', 'put'>) =>
		call('put', '/api/models/{id}', { params: { id }, body: fields }),
	delete: (id: string) => call('delete', '/api/models/{id}', { params: { id } }),
	duplicate: (id: string) => call('post', '/api/models/{id}/duplicate', { params: { id } }),
	history: async (id: string, page = 1, pageSize = 20) => {
		const answer = await call('get', '/api/models/{id}/history', {
			params: { id },
			query: { page, pageSize }
		});
		const jobs = field(answer, 'jobs', []);
		const total = answer?.total;
		return {
			data: jobs,
			total: typeof total === 'number' ? total : jobs.length,
			page: answer?.page,
			per_page: answer?.page_size
		};
	},
	setActiveSchema: (id: string, schemaId: string) =>
		call('put', '/api/models/{id}/active-schema', { params: { id }, body: { schema_id: schemaId } }),
	startPreflight: (id: string) =>
		call('post', '/api/models/{id}/preflight-runs', { params: { id }, limitMs: PREFLIGHT_LIMIT_MS }),
	preflightRun: (id: string, runId: string) =>
		call('get', '/api/models/{id}/preflight-runs/{runId}', {
			params: { id, runId },
			limitMs: PREFLIGHT_LIMIT_MS
		}),
	cancelPreflight: (id: string, runId: string) =>
		call('delete', '/api/models/{id}/preflight-runs/{runId}', {
			params: { id, runId },
			limitMs: PREFLIGHT_LIMIT_MS
		}),
	preflight: (id: string, options: PreflightOptions = {}) => runPreflight(modelsApi, id, options),
	destinationPreflight: async (id: string, modelVersion: number) =>
		part(
			await call('post', '/api/models/{id}/destination-preflight', {
				params: { id },
				body: { model_version: modelVersion }
			}),
			'data'
		)
};

export const jobsApi = {
	list: () => call('get', '/api/jobs', {}),
	start: (request: RequestBody<'/api/jobs', 'post'>) => call('post', '/api/jobs', { body: request }),
	get: (id: string) => call('get', '/api/jobs/{id}', { params: { id } }),
	cancel: (id: string) => call('post', '/api/jobs/{id}/cancel', { params: { id } }),
	retry: (id: string, retryRequestId: string) =>
		call('post', '/api/transfers/{id}/retry-failed', {
			params: { id },
			body: { retry_request_id: retryRequestId }
		}),
	retryFailed: (id: string, retryRequestId: string, tableNames: string[] = [], emptyTables: string[] = []) => {
		const body: RequestBody<'/api/transfers/{id}/retry-failed', 'post'> = {
			retry_request_id: retryRequestId
		};
		if (tableNames.length > 0) body.table_names = tableNames;
		if (emptyTables.length > 0) body.empty_tables = emptyTables;
		return call('post', '/api/transfers/{id}/retry-failed', { params: { id }, body });
	},
	replay: (id: string) => call('post', '/api/transfers/{id}/replay', { params: { id } }),
	/** Forgets the ended jobs; the running ones stay. */
	clearHistory: () => call('delete', '/api/transfers/history', {}),
	dryRun: (id: string) => call('post', '/api/transfers/{id}/dry-run', { params: { id } }),
	targetResultSchema: (id: string, resultId: string) =>
		call('get', '/api/jobs/{id}/target-results/{resultID}/schema', {
			params: { id, resultID: resultId }
		}),
	targetResultPreview: (id: string, resultId: string, limit = 5) =>
		call('get', '/api/jobs/{id}/target-results/{resultID}/preview', {
			params: { id, resultID: resultId },
			query: { limit }
		})
};

export type StaleOutcome = { kind: 'stale'; code: string; message: string; plan?: unknown };

export const findingsApi = {
	alignmentPreview: (id: string, findingId: string) =>
		call('get', '/api/transfers/{id}/findings/{findingId}/alignment', { params: { id, findingId } }),
	applyAlignment: async (
		id: string,
		findingId: string,
		hash: string
	): Promise<
		| { kind: 'applied'; response: Answer<'/api/transfers/{id}/findings/{findingId}/alignment', 'post'> }
		| StaleOutcome
	> => {
		try {
			const response = await call('post', '/api/transfers/{id}/findings/{findingId}/alignment', {
				params: { id, findingId },
				body: { confirm: true, hash }
			});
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
		call('post', '/api/transfers/{id}/findings/{findingId}/ignore', {
			params: { id, findingId },
			body: { confirm: true }
		})
};

export const schemaRepairApi = {
	engines: async () => field(await call('get', '/api/transfers/schema-repair-engines', {}), 'engines', []),
	preview: (id: string) => call('get', '/api/transfers/{id}/schema-repair', { params: { id } }),
	apply: async (
		id: string,
		hash: string
	): Promise<
		{ kind: 'applied'; outcome: Answer<'/api/transfers/{id}/schema-repair', 'post'> } | StaleOutcome
	> => {
		try {
			const outcome = await call('post', '/api/transfers/{id}/schema-repair', {
				params: { id },
				body: { confirm: true, hash }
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
		call('post', '/api/models/{id}/analysis-export/preview', {
			params: { id },
			body: { filename, content },
			limitMs: ANALYSIS_EXPORT_LIMIT_MS
		}),
	apply: (id: string, filename: string, content: string) =>
		call('post', '/api/models/{id}/analysis-export/apply', {
			params: { id },
			body: { filename, content },
			limitMs: ANALYSIS_EXPORT_LIMIT_MS
		})
};

export const rejectedRowsApi = {
	list: (id: string, filters: QueryOf<'/api/transfers/{id}/rejected-rows', 'get'> = {}) =>
		call('get', '/api/transfers/{id}/rejected-rows', { params: { id }, query: filters }),
	update: async (
		id: string,
		rowId: string,
		fields: RequestBody<'/api/transfers/{id}/rejected-rows/{rowId}', 'patch'>
	) =>
		part(
			await call('patch', '/api/transfers/{id}/rejected-rows/{rowId}', {
				params: { id, rowId },
				body: fields
			}),
			'row'
		),
	replay: (id: string, tableName: string, rowIds: string[] = []) => {
		const body: RequestBody<'/api/transfers/{id}/rejected-rows/replay', 'post'> = {
			table_name: tableName
		};
		if (rowIds.length > 0) body.row_ids = rowIds;
		return call('post', '/api/transfers/{id}/rejected-rows/replay', { params: { id }, body });
	},
	exportCsv: async (id: string, table: string): Promise<Blob> => {
		const url =
			fillRoute('/api/transfers/{id}/rejected-rows/export', { id }) + queryString({ table });
		const res = await backendFetch(url);
		if (!res.ok) throw new ApiRequestError(res.status, `HTTP ${res.status}: ${res.statusText}`);
		return res.blob();
	}
};

export const logsApi = {
	/** The recent warnings and errors, oldest first. */
	list: async (): Promise<R.LogEvent[]> => {
		const answer = await call('get', '/api/logs', {});
		return Array.isArray(answer) ? answer : [];
	},
	clear: () => call('delete', '/api/logs', {}),
	/** The log file as it stands, one JSON record a line. */
	exportFile: async (): Promise<Blob> => {
		const res = await backendFetch(fillRoute('/api/logs/export', {}), {
			headers: { Accept: 'application/x-ndjson, application/octet-stream' }
		});
		await failUnlessOk(res);
		return res.blob();
	}
};

export const analyticsApi = {
	track: (eventType: string) => call('post', '/api/analytics/event', { body: { event_type: eventType } })
};

export const analyzeApi = {
	analyze: (request: RequestBody<'/api/analyze', 'post'>) => call('post', '/api/analyze', { body: request })
};

export const schedulesApi = {
	list: () => call('get', '/api/schedules', {}),
	create: (fields: RequestBody<'/api/schedules', 'post'>) =>
		call('post', '/api/schedules', { body: fields }),
	update: (id: string, fields: RequestBody<'/api/schedules/{id}', 'put'>) =>
		call('put', '/api/schedules/{id}', { params: { id }, body: fields }),
	delete: (id: string) => call('delete', '/api/schedules/{id}', { params: { id } }),
	toggle: (id: string) => call('post', '/api/schedules/{id}/toggle', { params: { id } })
};

/** The import's answer, with the three figures the settings page reads first. */
export type ImportSummary = Partial<R.ConfigurationImportResult> & {
	imported_models: number;
	imported_schedules: number;
	conflicts: string[];
};

export const configApi = {
	getSmtp: () => call('get', '/api/config/smtp', {}),
	updateSmtp: (settings: RequestBody<'/api/config/smtp', 'put'>) =>
		call('put', '/api/config/smtp', { body: settings }),
	export: async (options: RequestBody<'/api/config/export', 'post'>): Promise<Blob> => {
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
		const summary: Partial<R.ConfigurationImportResult> =
			(await res.json().catch(() => ({}))) ?? {};
		return {
			imported_models: field(summary, 'models_created', 0),
			imported_schedules: field(summary, 'schedules_created', 0),
			conflicts: field(summary, 'warnings', []),
			connections_created: summary.connections_created,
			models_created: summary.models_created,
			schedules_created: summary.schedules_created,
			skipped: summary.skipped,
			overwritten: summary.overwritten,
			warnings: summary.warnings,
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
	create: (schema: RequestBody<'/api/transfer-schemas', 'post'>) =>
		timedCall('post', '/api/transfer-schemas', { body: schema }),
	list: (modelId: string) =>
		timedCall('get', '/api/transfer-schemas', { query: { model_id: modelId } }),
	get: (id: string) => timedCall('get', '/api/transfer-schemas/{id}', { params: { id } }),
	update: (id: string, schema: RequestBody<'/api/transfer-schemas/{id}', 'put'>) =>
		timedCall('put', '/api/transfer-schemas/{id}', { params: { id }, body: schema }),
	delete: (id: string) => timedCall('delete', '/api/transfer-schemas/{id}', { params: { id } })
};
