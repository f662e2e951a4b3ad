// The one vocabulary of job and transfer statuses: their French labels and the sets they fall in.

import type { JobStatus } from '$lib/api/records';

export type { JobStatus };

export const JOB_STATUS_LABELS: Readonly<Record<JobStatus, string>> = {
	completed: 'Terminé',
	failed: 'Échoué',
	cancelled: 'Annulé',
	running: 'En cours',
	pending: 'En attente',
	partial: 'Partiel',
	interrupted: 'Interrompu'
};

/** A retry still waiting or running reads as a new attempt rather than its status. */
export const RETRY_LABEL = 'Nouvelle tentative';

const LIVE: ReadonlySet<string> = new Set<JobStatus>(['pending', 'running']);
const ENDED: ReadonlySet<string> = new Set<JobStatus>([
	'completed',
	'partial',
	'failed',
	'cancelled',
	'interrupted'
]);
const ANOMALY: ReadonlySet<string> = new Set<JobStatus>(['failed', 'partial', 'interrupted']);
const RECOVERY: ReadonlySet<string> = new Set<JobStatus>(['completed', 'running', 'pending']);

/** One of the seven statuses. */
export function isJobStatus(value: unknown): value is JobStatus {
	return typeof value === 'string' && Object.hasOwn(JOB_STATUS_LABELS, value);
}

function has(set: ReadonlySet<string>, status: unknown): boolean {
	return typeof status === 'string' && set.has(status);
}

/** The French label of a status; any other text is shown unchanged. */
export function jobStatusLabel(status: unknown): string {
	const text = status === undefined || status === null ? '' : String(status);
	return Object.hasOwn(JOB_STATUS_LABELS, text) ? JOB_STATUS_LABELS[text as JobStatus] : text;
}

/** A completed run that left refused rows to handle. */
export const WITH_REJECTS_LABEL = 'Terminé avec rejets';

/** What a job tells of its refused rows: its outcome, else its per-table summaries. */
export interface RejectsView {
	outcome?: { rejected_rows_to_handle?: number } | null;
	rejected_row_summaries?: readonly { pending?: number }[] | null;
}

/** Refused rows still to handle; 0 when the job does not say. */
export function rowsToHandle(job: RejectsView): number {
	const fromOutcome = job.outcome?.rejected_rows_to_handle;
	if (typeof fromOutcome === 'number' && Number.isFinite(fromOutcome)) return Math.max(0, fromOutcome);
	let n = 0;
	for (const s of job.rejected_row_summaries ?? []) {
		if (typeof s.pending === 'number' && Number.isFinite(s.pending)) n += Math.max(0, s.pending);
	}
	return n;
}

/** Completed, with refused rows left to handle. */
export function endedWithRejects(job: { status?: string | null } & RejectsView): boolean {
	return job.status === 'completed' && rowsToHandle(job) > 0;
}

/** The label, the retry label for a live job that retries another, or the completed-with-rejects one. */
export function jobStatusText(
	job: { status?: string | null; parent_job_id?: string | null } & RejectsView
): string {
	if (isLive(job.status) && job.parent_job_id) return RETRY_LABEL;
	if (endedWithRejects(job)) return WITH_REJECTS_LABEL;
	return jobStatusLabel(job.status);
}

/** Waiting or running. */
export function isLive(status: unknown): boolean {
	return has(LIVE, status);
}

/** Ended one way or another: completed, partial, failed, cancelled or interrupted. */
export function isEnded(status: unknown): boolean {
	return has(ENDED, status);
}

/** Ended with something left to look at: failed, partial or interrupted. */
export function isAnomaly(status: unknown): boolean {
	return has(ANOMALY, status);
}

/** A status that makes a retry of its parent count as a recovery. */
export function isRecovery(status: unknown): boolean {
	return has(RECOVERY, status);
}
