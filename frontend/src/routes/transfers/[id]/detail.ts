// Texts and figures of the transfer detail page.
import type { RepairEngineEntry } from '$lib/findings/findings';
import { formatDuration, formatNumber } from '$lib/format';
import { endedWithRejects, jobStatusText, rowsToHandle, type RejectsView } from '$lib/status/jobStatus';
import type { JobMetrics, TableMetric } from '$lib/stores/liveTableMetrics';

export interface LogLine {
	level: string;
	message: string;
	timestamp: string;
	fields?: Record<string, unknown>;
}

export interface LiveEntry {
	rows_read: number;
	total_rows: number;
	rows_written: number;
	speed_rows_sec: number;
	eta_seconds: number;
}

export function speedText(speed: number): string {
	return speed <= 0 ? '0 lignes/s' : `${formatNumber(Math.round(speed))} lignes/s`;
}

/** Time left while running: never "done", an estimate still to come when unknown. */
export function etaText(seconds: number | null): string {
	if (seconds === null || !Number.isFinite(seconds)) return 'Estimation en cours';
	if (seconds < 1) return 'Moins d’une seconde';
	if (seconds < 60) return `${Math.ceil(seconds)}s`;
	return formatDuration(Math.floor(seconds) * 1000);
}

export function durationText(ms: number | null | undefined): string {
	return formatDuration(ms, { none: '—' });
}

export type BadgeVariant = 'primary' | 'success' | 'danger' | 'muted' | 'warning';

const BADGE: Record<string, BadgeVariant> = {
	pending: 'primary',
	running: 'primary',
	completed: 'success',
	failed: 'danger',
	cancelled: 'muted',
	partial: 'warning',
	interrupted: 'warning'
};

export function detailStatus(job: { status: string; parent_job_id?: string } & RejectsView): {
	text: string;
	variant: BadgeVariant;
} {
	const variant = endedWithRejects(job) ? 'warning' : (BADGE[job.status] ?? 'muted');
	return { text: jobStatusText(job), variant };
}

/** True for a log entry of this job: by its field or by the id in its message. */
export function concernsJob(entry: Record<string, unknown> | LogLine, jobId: string): boolean {
	const fields = entry.fields as Record<string, unknown> | null | undefined;
	if (fields && fields.job_id === jobId) return true;
	return typeof entry.message === 'string' && entry.message.includes(jobId);
}

const keyOf = (l: LogLine) => `${l.timestamp.trim()}::${l.message}`;

/** Fetched lines merged under the ones already shown (which win), sorted by timestamp text. */
export function mergeLogs(shown: LogLine[], fetched: LogLine[]): LogLine[] {
	const byKey = new Map<string, LogLine>();
	for (const l of fetched) byKey.set(keyOf(l), l);
	for (const l of shown) byKey.set(keyOf(l), l);
	return [...byKey.values()].sort((a, b) => (a.timestamp < b.timestamp ? -1 : a.timestamp > b.timestamp ? 1 : 0));
}

export interface LiveFigures {
	rowsRead: number;
	rowsWritten: number;
	speed: number;
	eta: number | null;
	progressTotal: number;
	progressWritten: number;
	percent: number;
	tablesDone: number;
	tablesTotal: number;
	tablesUncounted: number;
	rows: TableMetric[];
}

/** The figures of a job: its live counters while it runs, its record's totals otherwise. */
export function liveFigures(input: {
	running: boolean;
	job: { total_rows_read?: number; total_rows_written?: number; status?: string };
	metrics: JobMetrics | undefined;
}): LiveFigures {
	const { running, job, metrics } = input;
	const rows = metrics ? [...metrics.tables.values()] : [];
	const live = running && metrics !== undefined;
	const rowsRead = live ? metrics.rowsRead : (job.total_rows_read ?? 0);
	const rowsWritten = live ? metrics.rowsWritten : (job.total_rows_written ?? 0);
	let percent = metrics?.percent ?? 0;
	if (job.status === 'completed' || job.status === 'partial') percent = 100;
	return {
		rowsRead,
		rowsWritten,
		speed: live ? metrics.speed : 0,
		eta: live ? metrics.eta : null,
		progressTotal: metrics?.totalRows ?? 0,
		progressWritten: metrics?.rowsWritten ?? rowsWritten,
		percent,
		tablesDone: metrics?.tablesDone ?? 0,
		tablesTotal: rows.length,
		tablesUncounted: metrics?.tablesUncounted ?? 0,
		rows
	};
}

export function tablePercent(t: { rowsWritten: number; totalRows: number }): number {
	return t.totalRows > 0 ? Math.min(100, Math.round((t.rowsWritten / t.totalRows) * 100)) : 0;
}

let repairEnginesRequest: Promise<RepairEngineEntry[]> | null = null;

/** One request for the whole interface's life; a failed one is forgotten so the next call asks again. */
export function sharedRepairEngines(
	fetchEngines: () => Promise<RepairEngineEntry[]>
): Promise<RepairEngineEntry[]> {
	if (!repairEnginesRequest) {
		const request = fetchEngines();
		repairEnginesRequest = request;
		request.catch(() => {
			if (repairEnginesRequest === request) repairEnginesRequest = null;
		});
	}
	return repairEnginesRequest;
}

export function forgetRepairEnginesForTesting(): void {
	repairEnginesRequest = null;
}

/** The path of a rate over time scaled into a box, with its peak; null under two samples. */
export function throughputPath(
	samples: readonly [number, number][],
	width: number,
	height: number
): { path: string; peak: number } | null {
	if (samples.length < 2) return null;
	const t0 = samples[0][0];
	const span = samples[samples.length - 1][0] - t0 || 1;
	const peak = Math.max(...samples.map((s) => s[1]));
	const scale = peak > 0 ? peak : 1;
	const path = samples
		.map(([t, v], i) => {
			const x = ((t - t0) / span) * width;
			const y = height - (Math.max(0, v) / scale) * height;
			return `${i === 0 ? 'M' : 'L'}${x.toFixed(1)},${y.toFixed(1)}`;
		})
		.join(' ');
	return { path, peak };
}

/** The job's own account of why it did not end well: French where the case is known, its text otherwise. */
export function failureSummary(
	job: {
		status?: string;
		error_summary?: string;
		table_results?: readonly { table_name: string; status: string; error_message?: string }[];
	} & RejectsView
): { message: string; detail?: string } | null {
	const summary = job.error_summary?.trim() ?? '';
	const withDetail = (message: string) => (summary && summary !== message ? { message, detail: summary } : { message });
	if (job.status === 'cancelled') return withDetail('Transfert annulé à la demande.');
	if (job.status === 'interrupted') {
		return withDetail('Transfert interrompu avant la fin : vérifiez la destination avant toute nouvelle exécution.');
	}
	const failed = (job.table_results ?? []).filter((r) => r.status === 'failed');
	if (failed.length === 1) {
		const [one] = failed;
		const text = one.error_message?.trim();
		return withDetail(`La table ${one.table_name} a échoué${text ? ` : ${text}` : '.'}`);
	}
	if (failed.length > 1) {
		return withDetail(`${failed.length} tables ont échoué : ${failed.map((r) => r.table_name).join(', ')}.`);
	}
	const n = rowsToHandle(job);
	if (n > 0 && job.status !== 'completed') {
		return withDetail(`${formatNumber(n)} ${n === 1 ? 'ligne refusée' : 'lignes refusées'} à traiter.`);
	}
	return summary ? { message: summary } : null;
}
