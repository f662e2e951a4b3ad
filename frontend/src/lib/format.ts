// Shared French formatting of jobs, durations, dates and log lines.
import type { Job } from '$lib/api/records';
import { isAnomaly, isEnded, isLive, isRecovery } from '$lib/status/jobStatus';
import { logMessageText } from '$lib/status/logText';

export const APP_VERSION = '2.2.26';
export const LOCALE = 'fr-FR';

export interface ProgressCounters {
	rowsRead: number;
	totalRows: number;
	rowsWritten: number;
}

/** A job as the shared functions read it: any member may be absent. */
export type JobLike = Partial<Job>;

const PHASE_LABELS: Record<string, string> = {
	introspect: 'Inspection de la source',
	prepare_target: 'Préparation de la destination',
	transfer: 'Copie des données',
	finalize: 'Finalisation'
};

export function jobPhaseLabel(phase?: string | null): string {
	return (phase && PHASE_LABELS[phase]) || 'Migration';
}

/** A number that is finite, else the fallback (0 unless given). */
export function finiteNumber(value: unknown, fallback = 0): number {
	return typeof value === 'number' && Number.isFinite(value) ? value : fallback;
}

export interface DurationOptions {
	/** Under a minute, seconds rounded to tenths ("1.5s") rather than whole seconds. */
	tenths?: boolean;
	/** The text for no duration (absent, not finite, or not above 0); by default it reads as 0ms. */
	none?: string;
}

/** "950ms", "59s", "1min 1s", "1h 2min": whole units, each rounded down. */
export function formatDuration(ms: number | null | undefined, options: DurationOptions = {}): string {
	const value = finiteNumber(ms);
	if (options.none !== undefined && value <= 0) return options.none;
	if (value < 1000) return `${value}ms`;
	if (options.tenths && value < 60000) return `${(value / 1000).toFixed(1)}s`;
	const s = Math.floor(value / 1000);
	if (s < 60) return `${s}s`;
	const m = Math.floor(s / 60);
	if (m >= 60) return `${Math.floor(m / 60)}h ${m % 60}min`;
	return `${m}min ${s % 60}s`;
}

export function jobPercent(p: ProgressCounters, status?: string): number {
	if (status === 'completed') return 100;
	if (status === 'pending') return 0;
	const cap = status === 'running' ? 99 : 100;
	let ratio: number | null = null;
	if (p.totalRows > 0) ratio = p.rowsWritten / p.totalRows;
	else if (p.rowsRead > 0) ratio = p.rowsWritten / p.rowsRead;
	if (ratio === null) return 0;
	return Math.max(0, Math.min(cap, Math.round(ratio * 100)));
}

export function sumProgress(list: ProgressCounters[]): ProgressCounters {
	const total = { rowsRead: 0, totalRows: 0, rowsWritten: 0 };
	for (const p of list) {
		total.rowsRead += p.rowsRead;
		total.totalRows += p.totalRows;
		total.rowsWritten += p.rowsWritten;
	}
	return total;
}

export function jobDuration(job: JobLike, now: number): number {
	const recorded = job.duration_ms ?? 0;
	const live = !job.status || isLive(job.status);
	const started = parseDate(job.started_at);
	if (!live) {
		const completed = parseDate(job.completed_at);
		if (recorded > 0 || started === null || completed === null) return recorded;
		const diff = completed - started;
		return Number.isFinite(diff) && diff > 0 ? diff : recorded;
	}
	if (started === null) return recorded;
	const diff = now - started;
	return diff > 0 ? diff : recorded;
}

/** True when a progress message names a table. */
export function isTableProgress(message: { table_name?: string | null }): boolean {
	return typeof message.table_name === 'string' && message.table_name !== '';
}

/** Milliseconds of a date text; null when empty, unparsable, or the zero time (year 1 or before). */
export function parseDate(text?: string | null): number | null {
	if (!text) return null;
	const ms = Date.parse(text);
	if (Number.isNaN(ms)) return null;
	if (new Date(ms).getUTCFullYear() <= 1) return null;
	return ms;
}

const dateFormat = new Intl.DateTimeFormat(LOCALE, {
	day: '2-digit',
	month: '2-digit',
	year: 'numeric',
	hour: '2-digit',
	minute: '2-digit'
});

export function formatFrenchDate(text?: string | null): string {
	const ms = parseDate(text);
	if (ms === null) return 'Date indisponible';
	return dateFormat.format(ms).replace(',', '').replace(' à ', ' ');
}

export function labelledDate(label: string, text?: string | null): string {
	if (parseDate(text) === null) return `${label} : Date indisponible`;
	return `${label} le ${formatFrenchDate(text)}`;
}

export function localTimeZoneLabel(date: Date = new Date(), zoneName?: string | null): string {
	const zone =
		zoneName === undefined ? Intl.DateTimeFormat().resolvedOptions().timeZone : zoneName;
	if (zone) return `heure locale, ${zone}`;
	const offset = -date.getTimezoneOffset();
	if (offset === 0) return 'heure locale, UTC';
	const sign = offset > 0 ? '+' : '\u2212';
	const abs = Math.abs(offset);
	const minutes = abs % 60;
	const hours = Math.floor(abs / 60);
	return `heure locale, UTC${sign}${hours}${minutes ? `:${String(minutes).padStart(2, '0')}` : ''}`;
}

const numberFormat = new Intl.NumberFormat(LOCALE);

/** A whole number in French digit groups (narrow no-break spaces). */
export function formatNumber(n: number): string {
	return numberFormat.format(n);
}

function trimmedText(value: unknown): string {
	if (value === undefined || value === null) return '';
	return String(value).trim();
}

export function composeLogMessage(entry: {
	message?: string | null;
	fields?: Record<string, unknown> | null;
}): string {
	let text = logMessageText(entry.message ?? '');
	const fields = entry.fields ?? {};
	const method = trimmedText(fields.method);
	const path = trimmedText(fields.path);
	if (method && path) {
		let request = `${method} ${path}`;
		if (typeof fields.status === 'number' && Number.isFinite(fields.status)) {
			request += ` (${fields.status})`;
		}
		if (!text.includes(request)) text = text ? `${text} · ${request}` : request;
	}
	for (const key of ['api_error', 'error', 'panic', 'error_summary', 'code']) {
		const value = trimmedText(fields[key]);
		if (value && !text.includes(value)) text = text ? `${text} — ${value}` : value;
	}
	return text;
}

function hasRecoveryRun<J extends JobLike>(job: J, jobs: J[]): boolean {
	return jobs.some(
		(other) => other.parent_job_id === job.id && job.id !== undefined && isRecovery(other.status)
	);
}

export function openAnomalies<J extends JobLike>(jobs: J[]): J[] {
	return jobs.filter((j) => isAnomaly(j.status) && !hasRecoveryRun(j, jobs));
}

export function endedWithoutRecovery<J extends JobLike>(jobs: J[]): J[] {
	return jobs.filter((j) => isEnded(j.status) && !(isAnomaly(j.status) && hasRecoveryRun(j, jobs)));
}

export function groupAnomalies<J extends JobLike>(
	jobs: J[]
): { active: J[]; historical: { job: J; supersededBy: J }[] } {
	const open = openAnomalies(jobs)
		.map((job, index) => ({ job, index, start: parseDate(job.started_at) }))
		.sort((a, b) => {
			if (a.start === null && b.start === null) return a.index - b.index;
			if (a.start === null) return 1;
			if (b.start === null) return -1;
			return b.start - a.start;
		});
	const active: J[] = [];
	const historical: { job: J; supersededBy: J }[] = [];
	for (const { job, start } of open) {
		let best: { job: J; start: number } | null = null;
		if (start !== null) {
			for (const other of jobs) {
				if (other.status !== 'completed' || other.model_id !== job.model_id) continue;
				const otherStart = parseDate(other.started_at);
				if (otherStart === null || otherStart <= start) continue;
				if (!best || otherStart > best.start) best = { job: other, start: otherStart };
			}
		}
		if (best) historical.push({ job, supersededBy: best.job });
		else active.push(job);
	}
	return { active, historical };
}

export function formatVersionLabel(version: string = APP_VERSION): string {
	return `Corvane v${version}`;
}
