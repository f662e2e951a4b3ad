// The recent jobs, kept current from the event stream, and the per-table counters behind them.
import { derived, get, writable, type Readable } from 'svelte/store';
import { jobsApi } from '$lib/api/client';
import { clearTaskbarProgress, setTaskbarProgress } from '$lib/desktop/integration';
import { finiteNumber, sumProgress, type ProgressCounters } from '$lib/format';
import { isEnded, isJobStatus } from '$lib/status/jobStatus';
import type { jobsApi as JobsClient } from '$lib/api/client';
import type { CompletionMessage, ProgressMessage } from '$lib/api/events';
import type { JobWith } from '$lib/api/records';
import { eventStream, type EventStreamClient } from './eventStream';

/**
 * A job as the store holds it: the backend's record, or a stand-in made from the event
 * stream until that record comes.
 */
export type Job = JobWith<
	'id' | 'model_id' | 'status' | 'total_rows_read' | 'total_rows_written' | 'duration_ms'
>;

export function isTerminal(status: string | undefined): boolean {
	return isEnded(status);
}

/** The calls the store makes, as the API client types them. */
export type JobsApi = Pick<typeof JobsClient, 'list' | 'get'>;

function text(value: unknown): string {
	return typeof value === 'string' ? value : '';
}

export function createJobsStore(api: JobsApi, stream?: Pick<EventStreamClient, 'on'>) {
	const list = writable<Job[]>([]);
	const tableProgress = new Map<string, Map<string, ProgressCounters>>();
	const jobPhases = new Map<string, string>();
	const fetching = new Set<string>();
	const failed = new Set<string>();
	const fetchAgain = new Set<string>();
	const askedStart = new Set<string>();

	function put(job: Job): void {
		list.update((jobs) => {
			const i = jobs.findIndex((j) => j.id === job.id);
			if (i < 0) return [...jobs, job];
			const copy = jobs.slice();
			copy[i] = job;
			return copy;
		});
	}

	function find(id: string): Job | undefined {
		return get(list).find((j) => j.id === id);
	}

	/** The fetched record, unless the listed one already knows the job's end. */
	function merge(listed: Job | undefined, fetched: Job): Job {
		if (!listed) return fetched;
		if (isTerminal(listed.status) && !isTerminal(fetched.status)) return listed;
		if (isTerminal(fetched.status)) return fetched;
		return {
			...fetched,
			status: listed.status === 'running' && fetched.status === 'pending' ? 'running' : fetched.status,
			total_rows_read: listed.total_rows_read,
			total_rows_written: listed.total_rows_written,
			duration_ms: listed.duration_ms
		};
	}

	async function fetchDetails(id: string, forced: boolean): Promise<void> {
		if (fetching.has(id)) {
			if (forced) fetchAgain.add(id);
			return;
		}
		if (failed.has(id)) return;
		fetching.add(id);
		try {
			const fetched = (await api.get(id)) as Job | undefined;
			if (fetched && typeof fetched === 'object' && fetched.id === id) {
				const listed = find(id);
				const merged = merge(listed, fetched);
				if (merged !== listed) put(merged);
			}
		} catch {
			failed.add(id);
		} finally {
			fetching.delete(id);
			if (fetchAgain.delete(id)) void fetchDetails(id, true);
		}
	}

	function onProgress(msg: ProgressMessage): void {
		setTaskbarProgress(msg);
		const id = text(msg.job_id);
		if (!id) return;
		const phase = text(msg.phase);
		if (phase) jobPhases.set(id, phase);
		const table = text(msg.table_name);
		let sums: ProgressCounters | null = null;
		if (table) {
			let tables = tableProgress.get(id);
			if (!tables) tableProgress.set(id, (tables = new Map()));
			tables.set(table, {
				rowsRead: finiteNumber(msg.rows_read),
				totalRows: finiteNumber(msg.total_rows),
				rowsWritten: finiteNumber(msg.rows_written)
			});
			sums = sumProgress([...tables.values()]);
		}
		const listed = find(id);
		if (!listed) {
			void fetchDetails(id, false);
			put({
				id,
				model_id: '',
				status: 'running',
				total_rows_read: sums ? sums.rowsRead : finiteNumber(msg.rows_read),
				total_rows_written: sums ? sums.rowsWritten : finiteNumber(msg.rows_written),
				duration_ms: 0,
				triggered_by: 'manual'
			});
			return;
		}
		// a listed job that waited has started: its record now holds its start, for the duration
		if (!listed.started_at && !askedStart.has(id)) {
			askedStart.add(id);
			void fetchDetails(id, true);
		}
		const next: Job = { ...listed, status: 'running' };
		if (sums) {
			next.total_rows_read = sums.rowsRead;
			next.total_rows_written = sums.rowsWritten;
		}
		put(next);
	}

	function onCompletion(msg: CompletionMessage): void {
		clearTaskbarProgress();
		const id = text(msg.job_id);
		if (!id) return;
		tableProgress.delete(id);
		const listed = find(id);
		const status = text(msg.status);
		const ended = {
			// a status outside the vocabulary leaves the known one; the fetched record settles it
			status: isJobStatus(status) ? status : (listed?.status ?? 'pending'),
			total_rows_read: finiteNumber(msg.total_rows_read),
			total_rows_written: finiteNumber(msg.total_rows_written),
			duration_ms: finiteNumber(msg.duration_ms),
			error_summary: typeof msg.error_summary === 'string' ? msg.error_summary : undefined,
			completed_at: new Date().toISOString()
		};
		put(listed ? { ...listed, ...ended } : { id, model_id: '', triggered_by: 'manual', ...ended });
		failed.delete(id);
		void fetchDetails(id, true);
	}

	stream?.on('progress', onProgress);
	stream?.on('completion', onCompletion);

	const runningJobs: Readable<Job[]> = derived(list, (jobs) =>
		jobs.filter((j) => j.status === 'running' || j.status === 'pending')
	);
	const runningJobsCount: Readable<number> = derived(runningJobs, (jobs) => jobs.length);

	return {
		subscribe: list.subscribe,
		runningJobs,
		runningJobsCount,
		/** Replaces the list with the backend's recent jobs, keeping ends already known here. */
		async loadRecent(): Promise<void> {
			const fetched = ((await api.list()) ?? []) as Job[];
			const current = new Map(get(list).map((j) => [j.id, j]));
			list.set(
				fetched.map((job) => {
					const listed = current.get(job.id);
					return listed && isTerminal(listed.status) && !isTerminal(job.status) ? listed : job;
				})
			);
		},
		async load(id: string): Promise<void> {
			const fetched = (await api.get(id)) as Job;
			if (fetched && typeof fetched === 'object') put(fetched);
		},
		addOrUpdate: put,
		reset(): void {
			list.set([]);
			fetching.clear();
			failed.clear();
			fetchAgain.clear();
			askedStart.clear();
			tableProgress.clear();
			jobPhases.clear();
		},
		phaseOf: (id: string) => jobPhases.get(id),
		progressOf(job: Job): ProgressCounters {
			const tables = tableProgress.get(job.id);
			if (tables && tables.size > 0) return sumProgress([...tables.values()]);
			const read = finiteNumber(job.total_rows_read);
			return { rowsRead: read, totalRows: read > 0 ? read : 0, rowsWritten: finiteNumber(job.total_rows_written) };
		},
		/** Message handlers, exposed for tests. */
		onProgress,
		onCompletion
	};
}

export const jobsStore = createJobsStore(jobsApi, eventStream);
export const runningJobs = jobsStore.runningJobs;
export const runningJobsCount = jobsStore.runningJobsCount;
