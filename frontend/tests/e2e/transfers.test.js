import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, openShellPage, screenshotPath } from './support/browser.js';
import { startStaticServer } from './support/static-server.js';
import { startTestBackend } from './support/test-backend.js';

const buildDir = join(import.meta.dirname, '..', '..', 'build');
const now = Date.now();
const iso = (offsetMs) => new Date(now + offsetMs).toISOString();
const HASH = 'a'.repeat(64);
const plan = {
	source_connection_id: 'src',
	target_connection_id: 'dst',
	source_connection_revision: 1,
	target_connection_revision: 1,
	destination: { display_name: 'ventes' }
};
const snapshot = { destination_plan_hash: HASH, resolved_destination: { plan } };

const running = {
	id: 'job-live',
	model_id: 'model-1',
	status: 'running',
	started_at: iso(-90000),
	total_rows_read: 0,
	total_rows_written: 0,
	duration_ms: 0,
	audit_snapshot: { model_name: 'Clients' },
	execution_snapshot: snapshot
};
const done = {
	id: 'job-done',
	model_id: 'model-2',
	status: 'completed',
	started_at: iso(-7200000),
	completed_at: iso(-7100000),
	total_rows_read: 5000,
	total_rows_written: 5000,
	duration_ms: 100000,
	audit_snapshot: { model_name: 'Factures' }
};
const partialJob = {
	id: 'job-partial',
	model_id: 'model-3',
	status: 'partial',
	started_at: iso(-3600000),
	completed_at: iso(-3500000),
	total_rows_read: 100,
	total_rows_written: 90,
	duration_ms: 100000,
	audit_snapshot: { model_name: 'Stock' }
};
const partialFull = {
	...partialJob,
	execution_snapshot: snapshot,
	table_results: [
		{ id: 'r1', table_name: 'articles', status: 'completed' },
		{ id: 'r2', table_name: 'mouvements', status: 'failed', error_message: 'table mouvements: refusée' }
	]
};

const results23 = Array.from({ length: 23 }, (_, i) => ({
	id: `res-${i}`,
	table_name: `table_${String(i + 1).padStart(2, '0')}`,
	status: 'completed',
	rows_read: 1000 + i,
	rows_written: 1000 + i,
	duration_ms: 2000,
	target_display_name: `ventes.table_${i + 1}`
}));
const finished = {
	...running,
	status: 'completed',
	completed_at: iso(-1000),
	duration_ms: 5400000,
	total_rows_read: 24253,
	total_rows_written: 24250,
	outcome: { code: 'needs_attention', rejected_rows_to_handle: 3, failed_verifications: 1 },
	table_results: results23,
	verifications: [
		{ table_name: 'table_01', status: 'passed', source_count: 1000, target_count: 1000, checked_at: iso(-500) },
		{ table_name: 'table_02', status: 'failed', source_count: 1004, target_count: 1001, checked_at: iso(-500) }
	],
	rejected_row_summaries: [{ table_name: 'table_02', total: 3, pending: 3, failed: 0 }],
	performance: [
		{
			table_name: 'table_02',
			duration_ms: 5400000,
			rows: 1001,
			ms_per_row: 12,
			share_percent: 64,
			read_percent: 20,
			convert_percent: 10,
			write_percent: 65,
			other_percent: 5,
			dominant: 'write',
			message: 'L’écriture domine : vérifiez les index de la destination.'
		}
	]
};

describe('transfers pages on the test backend', () => {
	let site, backend, browser;
	let detailAnswer;
	let listAnswer;
	let dryRunFails = false;
	before(async () => {
		site = await startStaticServer(buildDir);
		backend = await startTestBackend({
			routes: {
				'GET /api/jobs': () => [200, listAnswer],
				'GET /api/jobs/:id': (r) =>
					r.params.id === 'job-partial' ? [200, partialFull] : [200, detailAnswer],
				'POST /api/jobs/:id/cancel': (r) => [200, { ...running, id: r.params.id, status: 'cancelled' }],
				'POST /api/transfers/:id/replay': () => [202, { id: 'job-replay' }],
				'POST /api/transfers/:id/dry-run': () =>
					dryRunFails
						? [500, { error: 'boom' }]
						: [
								200,
								{
									model_name: 'Factures',
									actions: [{ kind: 'CREATE_TABLE', object: 'ventes.factures' }],
									expires_at: iso(600000)
								}
							],
				'DELETE /api/transfers/history': () => [200, { deleted: 1 }],
				'GET /api/logs': () => [
					200,
					[
						{ level: 'INFO', message: 'début du transfert', timestamp: iso(-80000), fields: { job_id: 'job-live' } },
						{ level: 'INFO', message: 'autre travail', timestamp: iso(-70000), fields: { job_id: 'job-other' } }
					]
				],
				'GET /api/connections': () => [
					200,
					[
						{ id: 'src', name: 'Source', sgbd_type: 'hfsql' },
						{ id: 'dst', name: 'Cible', sgbd_type: 'postgresql' }
					]
				],
				'GET /api/transfers/schema-repair-engines': () => [200, { engines: ['postgresql'] }]
			}
		});
		browser = await launchBrowser();
	});
	after(async () => {
		await browser?.close();
		await backend?.stop().catch(() => {});
		await site?.close();
	});

	const progress = (job, table, read, total, written, speed, eta) => ({
		type: 'progress',
		job_id: job,
		table_name: table,
		phase: 'transfer',
		rows_read: read,
		total_rows: total,
		rows_written: written,
		speed_rows_sec: speed,
		eta_seconds: eta
	});

	it('ticks the list row with progress, and replays, dry-runs and clears from the list', async () => {
		listAnswer = [running, done, partialJob];
		const { page, context } = await openShellPage(browser, backend);
		await page.goto(site.origin + '/transfers');
		await page.getByRole('heading', { name: 'Migrations en cours' }).waitFor();
		await backend.waitFor(() => backend.authedClients() > 0);
		backend.push(progress('job-live', 'clients', 500, 1000, 400, 120, 4));
		backend.push(progress('job-live', 'commandes', 250, 1000, 100, 80, 9));
		const bar = page.getByRole('progressbar', { name: 'Progression Clients' });
		await page.waitForFunction(() => document.querySelector('progress[aria-label="Progression Clients"]')?.value === 25);
		assert.equal(await bar.getAttribute('value'), '25');
		const row = page.getByRole('row').filter({ hasText: 'job-live' });
		await row.getByText('Étape : Copie des données').waitFor();
		await row.getByText('500', { exact: true }).waitFor();
		// the partial job is shown in recovery form from its full record
		await page.getByText('Conservé : articles').waitFor();
		await page.getByText('En échec : mouvements').waitFor();
		await page.getByRole('link', { name: 'Reprendre les tables restantes' }).waitFor();
		await page.screenshot({ path: screenshotPath('transfers-list.png'), fullPage: true });

		const dryButton = page.getByRole('button', { name: 'Essai à blanc Factures' });
		await dryButton.click();
		await page.getByRole('dialog', { name: 'Essai à blanc' }).getByRole('button', { name: 'Lancer l’essai' }).click();
		const result = page.getByRole('dialog', { name: "Résultat de l'essai à blanc" });
		await result.getByText('Créer la table').waitFor();
		await page.keyboard.press('Escape');
		await result.waitFor({ state: 'detached' });
		assert.equal(await dryButton.evaluate((el) => el === document.activeElement), true);

		dryRunFails = true;
		await dryButton.click();
		await page.getByRole('button', { name: 'Lancer l’essai' }).click();
		const failure = page.getByRole('dialog', { name: 'Essai à blanc échoué' });
		await failure.getByText("L'essai à blanc a échoué pour « Factures ».").waitFor();
		await failure.getByRole('button', { name: 'Fermer' }).click();
		await failure.waitFor({ state: 'detached' });

		const before = backend.requests.filter((r) => r.method === 'GET' && r.path === '/api/jobs').length;
		await page.getByRole('button', { name: 'Rejouer Factures' }).click();
		await page.getByRole('dialog', { name: 'Rejouer la migration' }).getByRole('button', { name: 'Rejouer' }).click();
		await backend.waitFor(() => backend.requests.some((r) => r.path === '/api/transfers/job-done/replay'));
		await backend.waitFor(
			() => backend.requests.filter((r) => r.method === 'GET' && r.path === '/api/jobs').length > before
		);

		await page.getByRole('button', { name: "Vider l'historique" }).click();
		const confirm = page.getByRole('dialog', { name: "Vider l'historique" });
		await confirm.getByText('Candidats à supprimer : 1 terminée.', { exact: false }).waitFor();
		await confirm.getByRole('button', { name: "Vider l'historique" }).click();
		await page
			.getByText(
				"Historique partiellement vidé. 1 migration active bloque la suppression des exécutions liées : «Clients». Interrompez-les d'abord."
			)
			.waitFor();
		await context.close();
	});

	it('follows a running job live, ignores another job, then shows the finished form and its reload', async () => {
		listAnswer = [running];
		detailAnswer = running;
		const { page, context } = await openShellPage(browser, backend);
		await page.goto(site.origin + '/transfers/job-live');
		await page.getByRole('heading', { name: /Détail du transfert/ }).waitFor();
		await page.getByText('début du transfert').waitFor();
		assert.equal(await page.getByText('autre travail').count(), 0);
		await backend.waitFor(() => backend.authedClients() > 0);

		backend.push(progress('job-live', 'clients', 500, 1000, 400, 120, 4));
		backend.push(progress('job-live', 'commandes', 250, 1000, 100, 80, 9));
		const metrics = page.getByRole('region', { name: 'Métriques temps réel' });
		await metrics.getByText('200 lignes/s').waitFor();
		await metrics.getByText('7s', { exact: true }).waitFor();
		assert.equal(await metrics.getByRole('progressbar', { name: 'Progression clients' }).getAttribute('value'), '40');
		assert.equal(await metrics.getByRole('progressbar', { name: 'Progression commandes' }).getAttribute('value'), '10');
		await page.getByText('750 lues / 500 écrites').waitFor();

		backend.push(progress('job-other', 'clients', 999, 1000, 999, 5000, 1));
		backend.push({ type: 'completion', job_id: 'job-other', status: 'failed', total_rows_read: 1, total_rows_written: 1 });
		await page.waitForTimeout(300);
		assert.equal(await metrics.getByRole('progressbar', { name: 'Progression clients' }).getAttribute('value'), '40');
		await metrics.getByText('200 lignes/s').waitFor();
		await page.getByText('750 lues / 500 écrites').waitFor();
		await metrics.scrollIntoViewIfNeeded();
		await page.screenshot({ path: screenshotPath('transfer-live.png') });

		detailAnswer = finished;
		backend.push({
			type: 'completion',
			job_id: 'job-live',
			status: 'completed',
			total_rows_read: 750,
			total_rows_written: 500,
			duration_ms: 90000
		});
		await page.getByRole('region', { name: 'Transfert terminé' }).waitFor();
		assert.equal(await page.getByRole('region', { name: 'Métriques temps réel' }).count(), 0);
		await page.getByRole('region', { name: 'Migration terminée avec anomalies à corriger' }).waitFor();
		await page.getByText('3 lignes rejetées à traiter · 1 contrôle de comptage échoué').waitFor();
		await context.close();
	});

	it('shows a finished job with verification and performance, and 10, 20, then 23 previews as it scrolls', async () => {
		detailAnswer = finished;
		const { page, context } = await openShellPage(browser, backend);
		await page.goto(site.origin + '/transfers/job-live');
		await page.getByRole('region', { name: 'Vérification post-transfert' }).waitFor();
		await page.getByText('L’écart correspond exactement aux lignes rejetées', { exact: false }).waitFor();
		const perf = page.getByRole('region', { name: 'Performance' });
		await perf.getByText('1 h 30 min · 1\u202f001 lignes', { exact: false }).waitFor();
		await perf.getByText('Écriture dans la destination : 65 % (phase dominante)').waitFor();
		await page.getByText('3 lignes à traiter', { exact: false }).waitFor();
		await page.getByRole('region', { name: 'Vérification post-transfert' }).scrollIntoViewIfNeeded();
		await page.screenshot({ path: screenshotPath('transfer-finished.png') });
		await perf.scrollIntoViewIfNeeded();
		await page.screenshot({ path: screenshotPath('transfer-finished-performance.png') });

		const previews = page.getByRole('tablist', { name: /^Détail de la table / });
		await page.getByText('13 tables restantes…').waitFor();
		assert.equal(await previews.count(), 10);
		await page.getByText('13 tables restantes…').scrollIntoViewIfNeeded();
		await page.getByText('3 tables restantes…', { exact: true }).waitFor();
		assert.equal(await previews.count(), 20);
		await page.getByText('3 tables restantes…', { exact: true }).scrollIntoViewIfNeeded();
		await page.waitForFunction(
			() => document.querySelectorAll('[role="tablist"][aria-label^="Détail de la table "]').length === 23
		);
		assert.equal(await page.getByText(/tables? restantes?…/).count(), 0);
		await context.close();
	});

	it('interrupts a running job from its detail page', async () => {
		detailAnswer = running;
		const { page, context } = await openShellPage(browser, backend);
		await page.goto(site.origin + '/transfers/job-live');
		await page.getByRole('button', { name: 'Interrompre le transfert' }).click();
		await page.getByRole('dialog', { name: 'Interrompre le transfert' }).getByRole('button', { name: 'Interrompre' }).click();
		await page.getByText('Transfert interrompu avec succès.').waitFor();
		assert.equal(await page.getByRole('button', { name: 'Interrompre le transfert' }).count(), 0);
		assert.ok(backend.requests.some((r) => r.method === 'POST' && r.path === '/api/jobs/job-live/cancel'));
		await context.close();
	});
});
