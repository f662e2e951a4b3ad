// Per-job, per-table live counters of running transfers, kept for the interface's whole life.
import { writable, type Readable } from 'svelte/store';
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
}

export interface JobMetrics {
	tables: Map<string, TableMetric>;
	speed: number;
	eta: number;
	rowsRead: number;
	rowsWritten: number;
	totalRows: number;
}

type Message = Record<string, unknown>;

const text = (v: unknown): string => (typeof v === 'string' ? v : '');

// "table T: …": the first non-blank run up to the first colon names the table.
const TABLE_ERROR = /^table\s+([^\s:][^:]*):/;

function recompute(job: JobMetrics): void {
	let speed = 0;
	let remaining = 0;
	let read = 0;
	let written = 0;
	let total = 0;
	for (const t of job.tables.values()) {
		if (t.state === 'active') {
			speed += t.speed;
			remaining += t.totalRows - t.rowsRead;
		}
		read += t.rowsRead;
		written += t.rowsWritten;
		total += t.totalRows;
	}
	job.speed = speed;
	job.eta = speed > 0 ? remaining / speed : 0;
	job.rowsRead = read;
	job.rowsWritten = written;
	job.totalRows = total;
}

export function createLiveTableMetrics(stream?: Pick<EventStreamClient, 'on'>) {
	const jobs = new Map<string, JobMetrics>();
	// One version number per change: readers look up only the job they show.
	const version = writable(0);

	function jobOf(id: string): JobMetrics {
		let job = jobs.get(id);
		if (!job) {
			job = { tables: new Map(), speed: 0, eta: 0, rowsRead: 0, rowsWritten: 0, totalRows: 0 };
			jobs.set(id, job);
		}
		return job;
	}

	function onProgress(msg: Message): void {
		const id = text(msg.job_id);
		const table = text(msg.table_name);
		if (!id || !table) return;
		const job = jobOf(id);
		job.tables.set(table, {
			tableName: table,
			rowsRead: finiteNumber(msg.rows_read),
			totalRows: finiteNumber(msg.total_rows),
			rowsWritten: finiteNumber(msg.rows_written),
			speed: finiteNumber(msg.speed_rows_sec),
			eta: finiteNumber(msg.eta_seconds),
			state: 'active'
		});
		recompute(job);
		version.update((v) => v + 1);
	}

	function onCompletion(msg: Message): void {
		const id = text(msg.job_id);
		if (!id) return;
		const job = jobOf(id);
		const status = text(msg.status);
		const next: TableState | null =
			status === 'completed' ? 'completed' : status === 'failed' ? 'failed' : null;
		if (next) {
			for (const t of job.tables.values()) {
				if (t.state === 'active' || t.state === 'pending') t.state = next;
			}
		}
		job.speed = 0;
		job.eta = 0;
		job.rowsRead = finiteNumber(msg.total_rows_read);
		job.rowsWritten = finiteNumber(msg.total_rows_written);
		version.update((v) => v + 1);
	}

	function onError(msg: Message): void {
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
		job.tables.set(table, { ...entry, state: 'failed', errorMessage: message });
		recompute(job);
		version.update((v) => v + 1);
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
		onProgress,
		onCompletion,
		onError
	};
}

export const liveTableMetrics = createLiveTableMetrics(eventStream);
