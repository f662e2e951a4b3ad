// Texts and figures of the transfer detail page.
import type { RepairEngineEntry } from '$lib/findings/findings';
import { formatDuration, formatNumber } from '$lib/format';
import { jobStatusText } from '$lib/status/jobStatus';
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

export function etaText(seconds: number): string {
	if (seconds <= 0) return 'Terminé';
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

export function detailStatus(job: { status: string; parent_job_id?: string }): {
	text: string;
	variant: BadgeVariant;
} {
	return { text: jobStatusText(job), variant: BADGE[job.status] ?? 'muted' };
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

const ORDER: Record<string, number> = { active: 0, pending: 1, completed: 2, failed: 3 };

export interface LiveFigures {
	rowsRead: number;
	rowsWritten: number;
	speed: number;
	eta: number;
	progressTotal: number;
	progressWritten: number;
	percent: number;
	rows: TableMetric[];
}

export function liveFigures(input: {
	live: boolean;
	liveMap: Map<string, LiveEntry>;
	job: { total_rows_read?: number; total_rows_written?: number };
	metrics: JobMetrics | undefined;
	lastSpeed: number;
	lastEta: number;
}): LiveFigures {
	const { live, liveMap, job, metrics } = input;
	let rowsRead = job.total_rows_read ?? 0;
	let rowsWritten = job.total_rows_written ?? 0;
	if (live) {
		rowsRead = 0;
		rowsWritten = 0;
		for (const e of liveMap.values()) {
			rowsRead += e.rows_read;
			rowsWritten += e.rows_written;
		}
	}
	const speed = metrics && metrics.speed > 0 ? metrics.speed : input.lastSpeed;
	const eta = metrics && metrics.eta > 0 ? metrics.eta : input.lastEta;
	const progressTotal = metrics && metrics.totalRows > 0 ? metrics.totalRows : rowsRead;
	const progressWritten = metrics && metrics.rowsWritten > 0 ? metrics.rowsWritten : rowsWritten;
	const percent = progressTotal > 0 ? Math.min(100, Math.round((progressWritten / progressTotal) * 100)) : 0;
	let rows: TableMetric[];
	if (metrics && metrics.tables.size > 0) {
		rows = [...metrics.tables.values()]
			.map((t, i) => ({ t, i }))
			.sort((a, b) => (ORDER[a.t.state] ?? 4) - (ORDER[b.t.state] ?? 4) || a.i - b.i)
			.map(({ t }) => t);
	} else {
		rows = [...liveMap.entries()].map(([name, e]) => ({
			tableName: name,
			rowsRead: e.rows_read,
			totalRows: e.total_rows,
			rowsWritten: e.rows_written,
			speed: e.speed_rows_sec,
			eta: e.eta_seconds,
			state: 'active' as const
		}));
	}
	return { rowsRead, rowsWritten, speed, eta, progressTotal, progressWritten, percent, rows };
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
