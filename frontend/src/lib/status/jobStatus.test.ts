import { describe, expect, it } from 'vitest';
import type { JobStatus } from '$lib/api/records';
import { isAnomaly, isEnded, isLive, isRecovery, jobStatusLabel, jobStatusText, rowsToHandle } from './jobStatus';
import { historyStatus } from '$lib/models/editor';
import { detailStatus } from '../../routes/transfers/[id]/detail';
import { statusText } from '../../routes/transfers/transfers';

describe('the status vocabulary', () => {
	it.each([
		['pending', 'En attente'],
		['running', 'En cours'],
		['completed', 'Terminé'],
		['failed', 'Échoué'],
		['cancelled', 'Annulé'],
		['partial', 'Partiel'],
		['interrupted', 'Interrompu'],
		['weird', 'weird'],
		['toString', 'toString'],
		['', '']
	])('%s reads %s on every page that names a status', (status, label) => {
		expect(jobStatusLabel(status)).toBe(label);
		expect(historyStatus(status).label).toBe(label);
		expect(detailStatus({ status }).text).toBe(label);
		// outside the vocabulary on purpose: any text passes through unchanged
		expect(statusText({ id: 'j', model_id: 'm', status: status as JobStatus })).toBe(label);
	});

	it.each([
		[{ status: 'running', parent_job_id: 'p' }, 'Nouvelle tentative'],
		[{ status: 'pending', parent_job_id: 'p' }, 'Nouvelle tentative'],
		[{ status: 'failed', parent_job_id: 'p' }, 'Échoué'],
		[{ status: 'running', parent_job_id: '' }, 'En cours'],
		[{ status: null }, '']
	])('a job %j reads %s', (job, text) => expect(jobStatusText(job)).toBe(text));

	it.each([
		// status, live, ended, anomaly, recovery
		['pending', true, false, false, true],
		['running', true, false, false, true],
		['completed', false, true, false, true],
		['failed', false, true, true, false],
		['partial', false, true, true, false],
		['interrupted', false, true, true, false],
		['cancelled', false, true, false, false],
		['weird', false, false, false, false],
		[undefined, false, false, false, false]
	])('%s: live %s, ended %s, anomaly %s, recovery %s', (status, live, ended, anomaly, recovery) => {
		expect([isLive(status), isEnded(status), isAnomaly(status), isRecovery(status)]).toEqual([
			live,
			ended,
			anomaly,
			recovery
		]);
	});
});

describe('a completed run with refused rows', () => {
	const rejected = {
		status: 'completed' as const,
		outcome: { rejected_rows_to_handle: 10 },
		rejected_row_summaries: [{ pending: 99 }]
	};
	it('reads "Terminé avec rejets" on the badge and in the list, from the outcome first', () => {
		expect(detailStatus({ ...rejected, id: 'j' } as never)).toEqual({ text: 'Terminé avec rejets', variant: 'warning' });
		expect(statusText({ ...rejected, id: 'j', model_id: 'm' } as never)).toBe('Terminé avec rejets');
		expect(rowsToHandle(rejected)).toBe(10);
		expect(rowsToHandle({ rejected_row_summaries: [{ pending: 4 }, { pending: 3 }] })).toBe(7);
	});
	it.each([
		[{ status: 'completed', outcome: { rejected_rows_to_handle: 0 } }, 'Terminé'],
		[{ status: 'completed', rejected_row_summaries: [{ pending: 0 }] }, 'Terminé'],
		[{ status: 'partial', outcome: { rejected_rows_to_handle: 3 } }, 'Partiel'],
		[{ status: 'completed' }, 'Terminé']
	])('%o reads %s', (job, text) => expect(jobStatusText(job)).toBe(text));
});
