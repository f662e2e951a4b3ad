// Relaunching the remaining tables of a finished job, and its audit document.
import type { JobWith } from '$lib/api/records';
import { parseDate } from '$lib/format';
import type { RejectedSummary } from '$lib/rejected/rejected';
import { verificationReason, type TableResult, type Verification } from '$lib/results/results';

/**
 * A finished job as recovery reads it. The API document leaves the sealed destination
 * untyped, so its plan is read through this view.
 */
export type RecoveryJob = Omit<JobWith<'id' | 'status'>, 'execution_snapshot'> & {
	execution_snapshot?: {
		resolved_destination?: {
			plan?: {
				objects?: { name?: string; mode?: string }[];
				actions?: { kind?: string; object?: string }[];
			};
		};
	} | null;
};

/** 32-bit FNV-1a over the code points of a text. */
export function fnv1a(text: string): number {
	let hash = 2166136261;
	for (const ch of text) {
		hash ^= ch.codePointAt(0)!;
		hash = Math.imul(hash, 16777619) >>> 0;
	}
	return hash >>> 0;
}

export function retryRequestKey(jobId: string, tableNames: string[] = []): string {
	const key = `cvx:retry-request:${jobId}`;
	if (tableNames.length === 0) return key;
	const sorted = [...tableNames].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
	return `${key}:${sorted.length}-${fnv1a(JSON.stringify(sorted)).toString(16)}`;
}

function sessionStore(): Storage | null {
	try {
		return typeof sessionStorage === 'undefined' ? null : sessionStorage;
	} catch {
		return null;
	}
}

function newRequestId(jobId: string): string {
	if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
	return `${jobId}-${Date.now()}`;
}

/** The request id kept for this job and table list, made and kept when absent. */
export function retryRequestId(jobId: string, tableNames: string[] = []): string {
	const store = sessionStore();
	const key = retryRequestKey(jobId, tableNames);
	const kept = store?.getItem(key);
	if (kept) return kept;
	const made = newRequestId(jobId);
	store?.setItem(key, made);
	return made;
}

export function forgetRetryRequest(jobId: string, tableNames: string[] = []): void {
	sessionStore()?.removeItem(retryRequestKey(jobId, tableNames));
}

export interface RetryScope {
	safe: string[];
	partial: { table_name: string; rows_written: number }[];
	interrupted: string[];
}

/** The tables that the sealed plan drops and creates again: a retry rewrites them whole. */
function replacedTables(job: RecoveryJob): Set<string> {
	const plan = job.execution_snapshot?.resolved_destination?.plan;
	const actions = plan?.actions ?? [];
	return new Set(
		(plan?.objects ?? [])
			.filter(
				(o) =>
					o.mode === 'replace' &&
					!!o.name &&
					actions.some((a) => a.kind === 'REPLACE_TABLE' && a.object === o.name)
			)
			.map((o) => o.name!)
	);
}

/** The unfinished tables that already hold rows from this job and are not replaced by a retry: retrying
 * them needs the user's choice to empty them first. */
export function tablesToEmpty(job: RecoveryJob): string[] {
	const replaced = replacedTables(job);
	return (job.table_results ?? [])
		.filter((r) => r.status !== 'completed' && (r.rows_written ?? 0) > 0 && !replaced.has(r.table_name))
		.map((r) => r.table_name);
}

export function classifyRetryScope(job: RecoveryJob): RetryScope {
	const replaced = replacedTables(job);
	const results = new Map((job.table_results ?? []).map((r) => [r.table_name, r]));
	const scope: RetryScope = { safe: [], partial: [], interrupted: [] };
	for (const table of job.audit_snapshot?.tables ?? []) {
		const name = table.table_name;
		const result = results.get(name);
		if (result?.status === 'completed') continue;
		if (result?.status === 'interrupted') scope.interrupted.push(name);
		else if (result && (result.rows_written ?? 0) > 0 && !replaced.has(name))
			scope.partial.push({ table_name: name, rows_written: result.rows_written ?? 0 });
		else scope.safe.push(name);
	}
	return scope;
}

interface FamilyJob {
	id: string;
	parent_job_id?: string;
	status: string;
}

/** The first job of the shown job's retry family, other than itself, that passes the test. */
export function findRetryInFamily<J extends FamilyJob>(
	jobs: J[],
	jobId: string,
	test: (job: J) => boolean
): J | undefined {
	const byId = new Map(jobs.map((j) => [j.id, j]));
	const seen = new Set<string>([jobId]);
	let root = jobId;
	for (;;) {
		const parent = byId.get(root)?.parent_job_id;
		if (!parent || seen.has(parent)) break;
		seen.add(parent);
		root = parent;
		if (!byId.has(parent)) break;
	}
	const visited = new Set<string>([root]);
	const queue = [root];
	while (queue.length > 0) {
		const current = queue.shift()!;
		for (const child of jobs) {
			if (child.parent_job_id !== current || visited.has(child.id)) continue;
			visited.add(child.id);
			if (child.id !== jobId && test(child)) return child;
			queue.push(child.id);
		}
	}
	return undefined;
}

export const isRunningRetry = (j: FamilyJob) => j.status === 'pending' || j.status === 'running';
export const isCompletedRetry = (j: FamilyJob) => j.status === 'completed';

export function retryErrorText(status: number | undefined, hasPartial: boolean): string {
	if (status === 409)
		return hasPartial
			? 'La reprise est refusée : des lignes sont déjà écrites dans la destination pour certaines tables (liste ci-dessous), ou une reprise précédente les a déjà transférées.'
			: 'La reprise est refusée : des lignes sont déjà écrites dans la destination, ou une reprise précédente a déjà transféré ces tables.';
	return 'La reprise n’a pas pu être lancée. Vérifiez que l’application est bien démarrée puis réessayez.';
}

// --- audit document

export interface AuditRows {
	rows?: Record<string, unknown>[];
	unavailable?: boolean;
}

const nn = <T>(value: T | null | undefined): T | undefined => value ?? undefined;

const readable = (text: unknown) => (typeof text === 'string' && parseDate(text) !== null ? text : undefined);

export function buildTransferAudit(
	job: RecoveryJob,
	rowsByTable: Map<string, AuditRows>,
	now: Date
): Record<string, unknown> {
	const snap = job.audit_snapshot;
	const model = snap
		? {
				id: nn(job.model_id),
				name: nn(snap.model_name),
				active_schema_id: nn(snap.active_schema_id),
				tables: (snap.tables ?? []).map((t) => ({
					table_name: t.table_name,
					create_table: nn(t.create_table),
					preserve_indexes: nn(t.preserve_indexes)
				})),
				foreign_keys: (snap.foreign_keys ?? []).map((fk) => ({
					name: fk.name,
					table_name: fk.table_name,
					columns: fk.columns,
					referenced_table: fk.referenced_table,
					referenced_columns: fk.referenced_columns,
					relation_type: fk.relation_type
				}))
			}
		: { id: job.model_id };
	const results = job.table_results ?? [];
	const summaries = job.rejected_row_summaries ?? [];
	const out: Record<string, unknown> = {
		id: job.id,
		parent_job_id: nn(job.parent_job_id),
		status: nn(job.status),
		outcome: nn(job.outcome),
		started_at: nn(job.started_at),
		completed_at: nn(job.completed_at),
		triggered_by: nn(job.triggered_by),
		total_rows_read: nn(job.total_rows_read),
		total_rows_written: nn(job.total_rows_written),
		duration_ms: nn(job.duration_ms),
		error_summary: nn(job.error_summary),
		table_results: results.map((r) => {
			const phases = r as unknown as { read_ms?: number; convert_ms?: number; write_ms?: number };
			return {
				table_name: r.table_name,
				status: nn(r.status),
				rows_read: nn(r.rows_read),
				rows_written: nn(r.rows_written),
				duration_ms: nn(r.duration_ms),
				error_message: nn(r.error_message),
				phases: { read_ms: phases.read_ms, convert_ms: phases.convert_ms, write_ms: phases.write_ms }
			};
		})
	};
	if ((job.performance ?? []).length > 0) out.performance = job.performance;
	if ((job.findings ?? []).length > 0)
		out.findings = job.findings!.map((f) => ({
			table_name: nn(f.table_name),
			kind: nn(f.kind),
			severity: nn(f.severity),
			status: nn(f.status),
			message: nn(f.message),
			details: nn(f.details),
			created_at: readable(f.created_at)
		}));
	if ((job.verifications ?? []).length > 0)
		out.verifications = job.verifications!.map((v) => {
			const entry: Record<string, unknown> = {
				table_name: v.table_name,
				status: nn(v.status),
				source_count: nn(v.source_count),
				target_count: nn(v.target_count),
				difference: nn((v as unknown as { difference?: number }).difference),
				checked_at: readable(v.checked_at)
			};
			if (v.status === 'failed') {
				const reason = verificationReason(
					v,
					results.find((r) => r.table_name === v.table_name),
					summaries.find((s) => s.table_name === v.table_name)
				);
				entry.reason = reason;
				entry.counted_in_outcome = reason !== 'explained_by_rejected_rows';
			}
			return entry;
		});
	if (summaries.length > 0)
		out.rejected_rows = summaries.map((s) => {
			const fetched = rowsByTable.get(s.table_name);
			const unavailable = fetched?.unavailable === true;
			const rows = unavailable ? [] : (fetched?.rows ?? []);
			const entry: Record<string, unknown> = {
				table_name: s.table_name,
				total: s.total,
				pending: s.pending,
				replayed: s.replayed,
				excluded: s.excluded,
				failed: s.failed,
				rows: rows.map((r) => ({
					row_number: nn(r.row_number),
					key: nn(r.key),
					column: nn(r.column),
					category: nn(r.category),
					recommendation: nn(r.recommendation),
					status: nn(r.status),
					replayable: nn(r.replayable)
				}))
			};
			if (unavailable) entry.rows_unavailable = true;
			else if (rows.length < (s.total ?? 0)) entry.rows_truncated = true;
			return entry;
		});
	return {
		format: 'corvane-transfer-audit-v1',
		exported_at: now.toISOString(),
		model,
		job: out
	};
}

/** Two-space JSON; fields without a value are left out (null values inside received maps stay). */
export function auditJson(doc: Record<string, unknown>): string {
	return JSON.stringify(doc, null, 2);
}

export async function fetchAuditRows(
	summaries: { table_name: string; total: number }[],
	list: (table: string) => Promise<{ rows?: unknown }>
): Promise<Map<string, AuditRows>> {
	const wanted = summaries.filter((s) => (s.total ?? 0) > 0);
	const answers = await Promise.allSettled(wanted.map((s) => list(s.table_name)));
	const map = new Map<string, AuditRows>();
	wanted.forEach((s, i) => {
		const a = answers[i];
		if (a.status === 'fulfilled') {
			const rows = Array.isArray(a.value?.rows) ? (a.value.rows as Record<string, unknown>[]) : [];
			map.set(s.table_name, { rows: rows.slice(0, 1000) });
		} else map.set(s.table_name, { unavailable: true });
	});
	return map;
}
