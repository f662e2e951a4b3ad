// Per-job, per-table live counters of running transfers, kept for the interface's whole life.
import { writable, type Readable } from 'svelte/store';
import type { CompletionMessage, ErrorMessage, ProgressMessage } from '$lib/api/events';
import { finiteNumber } from '$lib/format';
import { eventStream, type EventStreamClient } from './eventStream';

export type TableState = 'pending' | 'active' | 'completed' | 'failed';

export interface TableMetric {
	tableName: string;
	rowsRead: number;
	totalRows: number;
	rowsWritten: number;
	speed: number;
	eta: number;
	state: TableState;
	errorMessage?: string;
	/** When its last message came (ms); 0 before any. */
	updatedAt?: number;
}

export interface JobMetrics {
	tables: Map<string, TableMetric>;
	/** Rows per second of the tables moving now. */
	speed: number;
	/** Seconds left, or null while it cannot be told. */
	eta: number | null;
	rowsRead: number;
	rowsWritten: number;
	/** Rows of the tables counted so far. */
	totalRows: number;
	/** Share of the job done, 0-100, never going back while the job runs. */
	percent: number;
	tablesDone: number;
	/** Tables not yet counted by the source. */
	tablesUncounted: number;
	/** Most tables moving at once, when known. */
	concurrency: number;
	/** Rates over time: [ms, rows/s]. */
	samples: [number, number][];
}

/** A table that has sent nothing for this long is no longer counted as moving. */
export const STALE_MS = 3000;
const MAX_SAMPLES = 120;

const text = (v: unknown): string => (typeof v === 'string' ? v : '');

// "table T: …": the first non-blank run up to the first colon names the table.
const TABLE_ERROR = /^table\s+([^\s:][^:]*):/;

const ended = (t: TableMetric) => t.state === 'completed' || t.state === 'failed';

function tableShare(t: TableMetric): number {
	if (ended(t)) return 1;
	if (t.state === 'pending' || t.totalRows <= 0) return 0;
	return Math.min(1, t.rowsRead / t.totalRows);
}

function recompute(job: JobMetrics, now: number): void {
	let speed = 0;
	let read = 0;
	let written = 0;
	let total = 0;
	let done = 0;
	let share = 0;
	let remaining = 0;
	let counted = 0;
	let uncounted = 0;
	for (const t of job.tables.values()) {
		const fresh = now - (t.updatedAt ?? 0) <= STALE_MS;
		if (t.state === 'active' && fresh) speed += t.speed;
		read += t.rowsRead;
		written += t.rowsWritten;
		share += tableShare(t);
		if (ended(t)) done++;
		if (t.totalRows > 0) {
			total += t.totalRows;
			counted++;
			if (!ended(t)) remaining += Math.max(0, t.totalRows - t.rowsRead);
		} else if (!ended(t)) {
			uncounted++;
		}
	}
	const n = job.tables.size;
	job.speed = speed;
	job.rowsRead = read;
	job.rowsWritten = written;
	job.totalRows = total;
	job.tablesDone = done;
	job.tablesUncounted = uncounted;
	job.percent = Math.max(job.percent, n > 0 ? Math.min(99, Math.floor((share / n) * 100)) : 0);
	// tables not yet counted are taken at the mean size of the counted ones
	if (uncounted > 0 && counted > 0) remaining += (total / counted) * uncounted;
	job.eta = speed > 0 && (uncounted === 0 || counted > 0) ? remaining / speed : null;
}

function emptyJob(): JobMetrics {
	return {
		tables: new Map(),
		speed: 0,
		eta: null,
		rowsRead: 0,
		rowsWritten: 0,
		totalRows: 0,
		percent: 0,
		tablesDone: 0,
		tablesUncounted: 0,
		concurrency: 0,
		samples: []
	};
}

export function createLiveTableMetrics(
	stream?: Pick<EventStreamClient, 'on'>,
	clock: () => number = Date.now
) {
	const jobs = new Map<string, JobMetrics>();
	// One version number per change: readers look up only the job they show.
	const version = writable(0);

	function jobOf(id: string): JobMetrics {
		let job = jobs.get(id);
		if (!job) {
			job = emptyJob();
			jobs.set(id, job);
		}
		return job;
	}

	/** Lists the job's tables from the start, to come, and how many move at once. */
	function seed(id: string, tableNames: readonly string[], concurrency = 0): void {
		if (!id) return;
		const job = jobOf(id);
		for (const name of tableNames) {
			if (!name || job.tables.has(name)) continue;
			job.tables.set(name, {
				tableName: name,
				rowsRead: 0,
				totalRows: 0,
				rowsWritten: 0,
				speed: 0,
				eta: 0,
				state: 'pending',
				updatedAt: 0
			});
		}
		if (concurrency > 0) job.concurrency = concurrency;
		recompute(job, clock());
		version.update((v) => v + 1);
	}

	function onProgress(msg: ProgressMessage): void {
		const id = text(msg.job_id);
		const table = text(msg.table_name);
		if (!id || !table) return;
		const now = clock();
		const job = jobOf(id);
		const before = job.tables.get(table);
		if (before?.state === 'failed' || before?.state === 'completed') {
			// a late message of an ended table only refreshes its counters
			job.tables.set(table, {
				...before,
				rowsRead: Math.max(before.rowsRead, finiteNumber(msg.rows_read)),
				rowsWritten: Math.max(before.rowsWritten, finiteNumber(msg.rows_written)),
				totalRows: finiteNumber(msg.total_rows) || before.totalRows,
				speed: 0
			});
		} else {
			const rowsRead = finiteNumber(msg.rows_read);
			const rowsWritten = finiteNumber(msg.rows_written);
			const totalRows = finiteNumber(msg.total_rows);
			const settled = rowsWritten + finiteNumber(msg.errors_count) >= rowsRead;
			const finished = totalRows > 0 && rowsRead >= totalRows && settled;
			job.tables.set(table, {
				tableName: table,
				rowsRead,
				totalRows,
				rowsWritten,
				speed: finished ? 0 : finiteNumber(msg.speed_rows_sec),
				eta: finiteNumber(msg.eta_seconds),
				state: finished ? 'completed' : 'active',
				updatedAt: now
			});
			// past the number that may move at once, the longest silent ones have ended
			if (job.concurrency > 0) {
				const active = [...job.tables.values()].filter((t) => t.state === 'active');
				active.sort((a, b) => (a.updatedAt ?? 0) - (b.updatedAt ?? 0));
				for (const t of active.slice(0, Math.max(0, active.length - job.concurrency))) {
					if (t.tableName === table) continue;
					t.state = 'completed';
					t.speed = 0;
				}
			}
		}
		recompute(job, now);
		const last = job.samples[job.samples.length - 1];
		if (last && now - last[0] < 250) last[1] = job.speed;
		else job.samples.push([now, job.speed]);
		if (job.samples.length > MAX_SAMPLES) job.samples.splice(0, job.samples.length - MAX_SAMPLES);
		version.update((v) => v + 1);
	}

	function onCompletion(msg: CompletionMessage): void {
		const id = text(msg.job_id);
		if (!id) return;
		const job = jobOf(id);
		const status = text(msg.status);
		const next: TableState | null =
			status === 'completed' || status === 'partial' ? 'completed' : status === 'failed' ? 'failed' : null;
		if (next) {
			for (const t of job.tables.values()) {
				if (t.state === 'active') t.state = next;
			}
		}
		for (const t of job.tables.values()) t.speed = 0;
		job.speed = 0;
		job.eta = null;
		job.rowsRead = finiteNumber(msg.total_rows_read);
		job.rowsWritten = finiteNumber(msg.total_rows_written);
		if (next === 'completed') job.percent = 100;
		version.update((v) => v + 1);
	}

	function onError(msg: ErrorMessage): void {
		const id = text(msg.job_id);
		const message = text(msg.message);
		const match = TABLE_ERROR.exec(message);
		if (!id || !match) return;
		const table = match[1].trim();
		const job = jobOf(id);
		const entry = job.tables.get(table) ?? {
			tableName: table,
			rowsRead: 0,
			totalRows: 0,
			rowsWritten: 0,
			speed: 0,
			eta: 0,
			state: 'failed' as TableState
		};
		job.tables.set(table, { ...entry, state: 'failed', speed: 0, errorMessage: message });
		recompute(job, clock());
		version.update((v) => v + 1);
	}

	/** Drops the tables' speeds once they fall silent. */
	function refresh(id: string): void {
		const job = jobs.get(id);
		if (!job) return;
		const speed = job.speed;
		recompute(job, clock());
		if (job.speed !== speed) version.update((v) => v + 1);
	}

	let subscribed = false;
	return {
		subscribe: version.subscribe as Readable<number>['subscribe'],
		/** Starts following the stream; later calls do nothing. */
		start(): void {
			if (subscribed || !stream) return;
			subscribed = true;
			stream.on('progress', onProgress);
			stream.on('completion', onCompletion);
			stream.on('error', onError);
		},
		of: (id: string): JobMetrics | undefined => jobs.get(id),
		seed,
		refresh,
		onProgress,
		onCompletion,
		onError
	};
}

export const liveTableMetrics = createLiveTableMetrics(eventStream);
