import { describe, expect, it } from 'vitest';
import type { AuditSnapshot, JobStatus } from '$lib/api/records';
import { render, screen } from '@testing-library/svelte';
import userEvent from '@testing-library/user-event';
import { tick } from 'svelte';
import DryRunHarness from './DryRunHarness.test.svelte';
import {
	blockingSentence,
	clearingMessage,
	collisionLine,
	displayName,
	groupJobs,
	normalizeDryRun,
	permissionLines,
	statusText,
	type ListedJob
} from './transfers';

const job = (id: string, status: JobStatus, over: Partial<ListedJob> = {}): ListedJob => ({
	id,
	model_id: 'm1',
	status,
	started_at: '2026-01-05T10:00:00Z',
	...over
});

describe('groupJobs', () => {
	it('hides a failed job retried by a running child from both anomaly lists, yet keeps it clearable', () => {
		const failed = job('f', 'failed');
		const retry = job('r', 'running', { parent_job_id: 'f', started_at: '2026-01-05T11:00:00Z' });
		const g = groupJobs([failed, retry]);
		expect(g.active.map((j) => j.id)).toEqual(['r']);
		expect(g.toRecover).toEqual([]);
		expect(g.historical).toEqual([]);
		expect(g.clearable.map((j) => j.id)).toEqual(['f']);
		expect(statusText(retry)).toBe('Nouvelle tentative');
		expect(statusText(failed)).toBe('Échoué');
	});

	it('makes a failure historical once a later job of its model completed; one without start stays to recover', () => {
		const failed = job('f', 'failed');
		const unstarted = job('u', 'failed', { started_at: undefined });
		const later = job('c', 'completed', { started_at: '2026-01-05T12:00:00Z' });
		const g = groupJobs([failed, unstarted, later, job('p', 'partial', { model_id: 'm2' })]);
		expect(g.historical.map((h) => [h.job.id, h.supersededBy.id])).toEqual([['f', 'c']]);
		expect(g.toRecover.map((j) => j.id)).toEqual(['p', 'u']);
	});

	it('orders the clearable archives and never counts partial jobs', () => {
		const g = groupJobs([
			job('x', 'cancelled'),
			job('i', 'interrupted'),
			job('p', 'partial'),
			job('f', 'failed'),
			job('c', 'completed')
		]);
		expect(g.clearable.map((j) => j.id)).toEqual(['c', 'f', 'i', 'x']);
	});
});

describe('clearing and blocking sentences', () => {
	it('lists the non-zero counts with singular forms', () => {
		const g = groupJobs([job('c1', 'completed'), job('c2', 'completed'), job('i', 'interrupted')]);
		expect(clearingMessage(g.clearable)).toBe(
			'Candidats à supprimer : 2 terminées · 1 interrompue. Les migrations actives, partielles ou avec un bail vivant sont conservées. Cette action ne peut pas être annulée.'
		);
	});

	it('names the active jobs, singular and plural', () => {
		const named = job('a', 'running', { audit_snapshot: { model_name: 'Clients' } as AuditSnapshot });
		expect(blockingSentence([named])).toBe(
			"1 migration active bloque la suppression des exécutions liées : «Clients». Interrompez-les d'abord."
		);
		expect(blockingSentence([named, job('b', 'pending')])).toBe(
			"2 migrations actives bloquent la suppression des exécutions liées : «Clients», «Migration b». Interrompez-les d'abord."
		);
		expect(displayName(job('z', 'failed', { audit_snapshot: { model_name: '' } as AuditSnapshot }))).toBe('Migration z');
	});
});

describe('dry run lines', () => {
	it('names each privilege and its object, a privilege asked for two actions said once', () => {
		const on = (operation: string, status = 'allowed', action = 'CREATE_TABLE') => ({
			operation,
			status,
			action,
			namespace: 'public',
			object: 'clients'
		});
		expect(
			permissionLines([
				on('CREATE'),
				on('INSERT'),
				on('INSERT', 'allowed', 'REPLACE_TABLE'),
				on('DROP', 'denied'),
				{ operation: 'CREATE_NAMESPACE', status: 'unknown', catalog: 'ventes', namespace: 'archive' }
			])
		).toEqual([
			{ text: 'CREATE sur public.clients', status: 'allowed' },
			{ text: 'INSERT sur public.clients', status: 'allowed' },
			{ text: 'DROP sur public.clients', status: 'denied' },
			{ text: 'CREATE (schéma) sur ventes.archive', status: 'unknown' }
		]);
	});

	it.each([
		[{ name: 'clients', exists: false, mode: 'replace' }, 'clients'],
		[{ name: 'clients', exists: true, mode: 'append' }, 'clients (existe déjà)'],
		[{ name: 'clients', exists: true, mode: 'replace', row_count: 1234 }, 'clients (existe déjà) — supprimée puis recréée, 1\u202f234 lignes perdues'],
		[{ name: 'clients', exists: true, mode: 'replace', row_count: 1 }, 'clients (existe déjà) — supprimée puis recréée, 1 ligne perdue'],
		[{ name: 'clients', exists: true, mode: 'replace', row_count: 0 }, 'clients (existe déjà) — supprimée puis recréée, vide'],
		[{ name: 'clients', exists: true, mode: 'replace' }, 'clients (existe déjà) — supprimée puis recréée, ses lignes seront perdues']
	])('says %j as %s', (collision, want) => {
		expect(collisionLine(collision)).toBe(want);
	});
});

describe('DryRunDialog', () => {
	const settle = async () => {
		await tick();
		await new Promise((r) => setTimeout(r, 0));
	};

	it('shows the result, closes on Escape and on the backdrop, and gives focus back to its button', async () => {
		const user = userEvent.setup();
		render(DryRunHarness, {
			result: normalizeDryRun({
				model_name: 'Clients',
				actions: [{ kind: 'CREATE_SCHEMA', namespace: 'ventes' }, { kind: 'VACUUM', object: 't' }],
				permissions: [{ catalog: 'main', status: 'denied' }],
				expires_at: '2026-01-05T10:00:00Z'
			})
		});
		const opener = screen.getByRole('button', { name: 'Ouvrir' });
		await user.click(opener);
		await settle();
		const dialog = screen.getByRole('dialog', { name: "Résultat de l'essai à blanc" });
		expect(dialog.contains(document.activeElement)).toBe(true);
		expect(dialog.textContent).toContain('Créer le schéma');
		expect(dialog.textContent).toContain('VACUUM');
		expect(dialog.textContent).toContain('refusé');
		expect(screen.queryByText('Collisions')).toBeNull();
		await user.tab();
		expect(dialog.contains(document.activeElement)).toBe(true);
		await user.keyboard('{Escape}');
		await settle();
		expect(screen.queryByRole('dialog')).toBeNull();
		expect(document.activeElement).toBe(opener);
		expect(screen.getByTestId('escapes').textContent).toBe('0');

		await user.click(opener);
		await settle();
		await user.click(screen.getByTestId('dry-run-backdrop'));
		await settle();
		expect(screen.queryByRole('dialog')).toBeNull();
		expect(document.activeElement).toBe(opener);
	});

	it('shows the failure form', async () => {
		const user = userEvent.setup();
		render(DryRunHarness, { error: "L'essai à blanc a échoué pour « Clients »." });
		await user.click(screen.getByRole('button', { name: 'Ouvrir' }));
		await settle();
		const dialog = screen.getByRole('dialog', { name: 'Essai à blanc échoué' });
		expect(dialog.textContent).toContain("L'essai à blanc a échoué pour « Clients ».");
		await user.click(screen.getByRole('button', { name: 'Fermer' }));
		await settle();
		expect(screen.queryByRole('dialog')).toBeNull();
	});
});
