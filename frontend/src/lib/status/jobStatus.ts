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

/** The label, or the retry label for a live job that retries another. */
export function jobStatusText(job: { status?: string | null; parent_job_id?: string | null }): string {
	return isLive(job.status) && job.parent_job_id ? RETRY_LABEL : jobStatusLabel(job.status);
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
