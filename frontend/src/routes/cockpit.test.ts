import { describe, expect, it } from 'vitest';
import type { JobStatus } from '$lib/api/records';
import { attentionCard, countLabel, deriveJobs, indicators, primaryAction, recentHistory, type CockpitJob } from './cockpit';

const job = (id: string, status: JobStatus, extra: Partial<CockpitJob> = {}): CockpitJob => ({ id, status, ...extra });

describe('cockpit derivations', () => {
	it('drops a failed job whose retry runs from the attention list and the indicators', () => {
		const jobs = [
			job('a', 'failed', { duration_ms: 1000 }),
			job('a2', 'running', { parent_job_id: 'a' }),
			job('b', 'partial', { total_rows_written: 5 }),
			job('c', 'completed', { total_rows_written: 1200, duration_ms: 3000 }),
			job('d', 'cancelled', { duration_ms: 2000 })
		];
		const d = deriveJobs(jobs);
		expect(d.active.map((j) => j.id)).toEqual(['a2']);
		expect(d.attention.map((j) => j.id)).toEqual(['b']);
		expect(d.counted.map((j) => j.id)).toEqual(['b', 'c', 'd']);
		expect(d.finished.map((j) => j.id)).toEqual(['a', 'b', 'c', 'd']);
		expect(indicators(d.counted)).toEqual({ completed: 1, successRate: 33, rowsWritten: 1205, averageMs: 1667 });
	});

	it('reads 50 % for one completed and one failed job, and 0 without any', () => {
		expect(indicators([job('a', 'completed'), job('b', 'failed')]).successRate).toBe(50);
		expect(indicators([])).toEqual({ completed: 0, successRate: 0, rowsWritten: 0, averageMs: 0 });
	});

	it('orders the history by parsed dates of both forms, unreadable ones last, six at most', () => {
		const finished = [
			job('text-greater', 'completed', { completed_at: '2026-01-05 09:00:00' }),
			job('iso-later', 'completed', { completed_at: '2026-01-05T10:30:00.5Z' }),
			job('unreadable', 'failed', { completed_at: 'bientôt' }),
			job('started-only', 'failed', { started_at: '2026-01-06T08:00:00Z' }),
			job('zero-end', 'completed', { completed_at: '0001-01-01T00:00:00Z', started_at: '2026-01-04T00:00:00Z' }),
			job('fraction', 'completed', { completed_at: '2026-01-05T10:30:00.45Z' }),
			job('old', 'completed', { completed_at: '2025-12-31T23:00:00Z' })
		];
		expect(recentHistory(finished).map((j) => j.id)).toEqual([
			'started-only', 'iso-later', 'fraction', 'text-greater', 'zero-end', 'old'
		]);
		expect(recentHistory(finished, 10).at(-1)?.id).toBe('unreadable');
	});
});

describe('primary action', () => {
	const base = { active: [], attention: [], connections: 1, models: [{ id: 'm1' }, { id: 'm2' }] };
	it.each([
		[{ active: [job('r', 'running')], attention: [job('f', 'failed')] }, 'Suivre la migration', '/transfers/r'],
		[{ attention: [job('f', 'failed')], connections: 0 }, 'Examiner la reprise', '/transfers/f'],
		[{ connections: 0, models: [] }, 'Configurer une connexion', '/connections'],
		[{ models: [] }, 'Créer un modèle', '/models/new'],
		[{}, 'Préparer une migration', '/models/m1']
	])('%j → %s', (over, label, href) => {
		expect(primaryAction({ ...base, ...over })).toEqual({ label, href });
	});
});

describe('attention cards', () => {
	it.each([
		[
			job('p', 'partial', { total_rows_written: 12345 }),
			{ kind: 'partial', title: 'Ventes', impact: 'Cette exécution nécessite une vérification.', retainedState: '12\u202f345 lignes écrites restent conservées.', successfulScope: '12\u202f345 lignes écrites', failedScope: 'Périmètre en échec à examiner dans le détail', action: { label: 'Examiner la reprise', href: '/transfers/p', emphasis: 'secondary' } }
		],
		[
			job('i', 'interrupted', { error_summary: 'lien perdu' }),
			{ kind: 'warning', title: 'Interrompu', impact: 'Ventes — lien perdu', retainedState: 'Vérifiez la destination avant toute nouvelle exécution.', action: { label: 'Réconcilier la destination', href: '/transfers/i', emphasis: 'secondary' } }
		],
		[
			job('f', 'failed', { error_summary: 'destination pleine' }),
			{ kind: 'failed', title: 'Ventes', impact: 'destination pleine', retainedState: 'Les exécutions précédentes restent consultables.', action: { label: 'Examiner la reprise', href: '/transfers/f', emphasis: 'secondary' } }
		]
	])('%j', (j, card) => expect(attentionCard(j, 'Ventes')).toEqual(card));

	it('counts in the plural except for one', () => {
		expect([0, 1, 2].map((n) => countLabel(n, 'connexion', 'connexions'))).toEqual(['0 connexions', '1 connexion', '2 connexions']);
	});
});

describe('a completed run with refused rows', () => {
	const withRejects = { ...job('r', 'completed'), outcome: { rejected_rows_to_handle: 10 } } as CockpitJob;
	it('is listed to handle, not counted a success, and its card links to the rows', () => {
		const d = deriveJobs([withRejects, job('ok', 'completed')]);
		expect(d.attention.map((j) => j.id)).toEqual(['r']);
		expect(indicators(d.counted)).toMatchObject({ completed: 1, successRate: 50 });
		const card = attentionCard(withRejects, 'Boutique');
		expect(card.title).toBe('Boutique — Terminé avec rejets');
		expect(card.impact).toBe('10 lignes refusées à traiter.');
		expect(card.action.href).toBe('/transfers/r/rejected');
	});
});
