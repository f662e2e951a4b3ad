import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, openShellPage, screenshotPath } from './support/browser.js';
import { startStaticServer } from './support/static-server.js';
import { startTestBackend } from './support/test-backend.js';

const buildDir = join(import.meta.dirname, '..', '..', 'build');
const now = Date.now();
const iso = (offsetMs) => new Date(now + offsetMs).toISOString();
const snapshot = {
	destination_plan_hash: 'b'.repeat(64),
	resolved_destination: {
		plan: { source_connection_id: 'src', target_connection_id: 'dst', source_connection_revision: 1, target_connection_revision: 1 }
	}
};

const failedJob = {
	id: 'job-failed',
	model_id: 'model-1',
	status: 'failed',
	started_at: iso(-3600000),
	completed_at: iso(-3500000),
	total_rows_read: 10,
	total_rows_written: 10,
	duration_ms: 100000,
	audit_snapshot: { model_name: 'Ventes', tables: [{ table_name: 'clients' }, { table_name: 'commandes' }] },
	execution_snapshot: snapshot,
	table_results: [
		{ table_name: 'clients', status: 'completed', rows_read: 10, rows_written: 10 },
		{ table_name: 'commandes', status: 'failed', rows_read: 0, rows_written: 0, error_message: 'refusée' }
	],
	rejected_row_summaries: [{ table_name: 'clients', total: 1, pending: 1, replayed: 0, excluded: 0, failed: 0, replayable: 1, to_replay: 1 }],
	findings: [
		{
			id: 'f1',
			table_name: 'commandes',
			kind: 'foreign_key_refused',
			severity: 'action_required',
			status: 'open',
			message: 'FOREIGN KEY refused',
			created_at: iso(-3500000),
			details: { child_table: 'commandes', referenced_table: 'clients', columns: ['client_id'], reason_codes: ['integer_mismatch'] }
		}
	]
};
const child = { id: 'job-child', model_id: 'model-1', status: 'pending', parent_job_id: 'job-failed', total_rows_read: 0, total_rows_written: 0, duration_ms: 0 };

describe('review of a finished transfer on the test backend', () => {
	let site, backend, browser;
	let rows;
	let retryAnswers;
	before(async () => {
		site = await startStaticServer(buildDir);
		const summaries = () => [
			{
				table_name: 'clients',
				total: 1,
				pending: rows.filter((r) => r.status === 'pending').length,
				replayed: rows.filter((r) => r.status === 'replayed').length,
				excluded: 0,
				failed: 0,
				replayable: 1,
				to_replay: rows.filter((r) => r.status === 'pending').length
			}
		];
		backend = await startTestBackend({
			routes: {
				'GET /api/jobs': () => [200, [failedJob]],
				'GET /api/jobs/:id': (r) => (r.params.id === 'job-child' ? [200, child] : [200, failedJob]),
				'GET /api/logs': () => [200, []],
				'GET /api/connections': () => [200, [{ id: 'src', sgbd_type: 'hfsql' }, { id: 'dst', sgbd_type: 'postgresql' }]],
				'GET /api/transfers/schema-repair-engines': () => [200, { engines: [] }],
				'GET /api/transfers/:id/findings/:finding/alignment': () => [
					200,
					{
						supported: true,
						already_done: false,
						steps: [{ table: 'commandes', column: 'client_id', from_type: 'INT', to_type: 'BIGINT' }],
						checks: [{ code: 'orphans', label: 'Chaque commande a son client', ok: true }],
						risks: ['La table commandes est verrouillée pendant la modification.'],
						statements: ['ALTER TABLE commandes ALTER client_id TYPE BIGINT'],
						can_apply: true,
						hash: 'h1'
					}
				],
				'POST /api/transfers/:id/retry-failed': () => retryAnswers.shift(),
				'GET /api/transfers/:id/rejected-rows': (r) =>
					r.query.includes('table=') ? [200, { rows, summaries: summaries() }] : [200, { summaries: summaries() }],
				'PATCH /api/transfers/:id/rejected-rows/:row': (r) => {
					rows[0] = { ...rows[0], override: JSON.parse(r.body).override };
					return [200, { row: rows[0] }];
				},
				'POST /api/transfers/:id/rejected-rows/replay': () => {
					rows[0] = { ...rows[0], status: 'replayed' };
					return [200, { replayed: 1, failed: 0, rows, summaries: summaries() }];
				},
				'GET /api/transfers/:id/rejected-rows/export': () => [200, 'a;b']
			}
		});
		browser = await launchBrowser();
	});
	after(async () => {
		await browser?.close();
		await backend?.stop().catch(() => {});
		await site?.close();
	});

	it('retries a failed job with one request id across a failed answer, and exports the audit', async () => {
		retryAnswers = [
			[503, { error: 'retries unavailable' }],
			[202, child]
		];
		rows = [];
		const { page, context } = await openShellPage(browser, backend);
		await page.goto(site.origin + '/transfers/job-failed');
		const findings = page.getByRole('region', { name: 'Anomalies' });
		await findings.getByText('Relation non créée : commandes (client_id) → clients').waitFor();
		await findings.getByRole('button', { name: 'Voir la correction proposée' }).click();
		await findings.getByText('commandes.client_id : INT → BIGINT').waitFor();
		await findings.scrollIntoViewIfNeeded();
		await page.screenshot({ path: screenshotPath('review-findings-plan.png'), fullPage: true });

		await page.getByRole('button', { name: "Exporter le rapport d'audit" }).click();
		await page.waitForFunction(() => window.__bridgeCalls.some((c) => c.command === 'fs.write_file'));
		const write = await page.evaluate(() => window.__bridgeCalls.find((c) => c.command === 'fs.write_file'));
		assert.equal(write.args.path, '/home/test/corvane-audit-job-failed.json');
		const audit = JSON.parse(Buffer.from(write.args.contents).toString('utf8'));
		assert.equal(audit.format, 'corvane-transfer-audit-v1');
		assert.equal(audit.job.rejected_rows[0].table_name, 'clients');

		const recovery = page.getByRole('region', { name: 'Récupération' });
		await recovery.scrollIntoViewIfNeeded();
		await page.screenshot({ path: screenshotPath('review-recovery.png') });
		await recovery.getByRole('button', { name: 'Reprendre les tables restantes' }).click();
		await recovery.getByText(/La reprise n’a pas pu être lancée/).waitFor();
		await recovery.getByRole('button', { name: 'Reprendre les tables restantes' }).click();
		await page.waitForURL(/\/transfers\/job-child$/);
		await page.getByText('ID : job-child').waitFor();
		const ids = backend.requests
			.filter((r) => r.method === 'POST' && r.path === '/api/transfers/job-failed/retry-failed')
			.map((r) => JSON.parse(r.body).retry_request_id);
		assert.equal(ids.length, 2);
		assert.equal(ids[0], ids[1]);
		await context.close();
	});

	it('saves a correction, replays it and exports the table as CSV', async () => {
		rows = [
			{
				id: 'row-1',
				table_name: 'clients',
				row_number: 7,
				key: { id: 7 },
				values: { naissance: '1985-02-30' },
				category: 'invalid_date',
				column: 'naissance',
				error: 'date invalide',
				recommendation: 'Corrigez la date de naissance.',
				replayable: true,
				status: 'pending'
			}
		];
		const { page, context } = await openShellPage(browser, backend);
		await page.goto(site.origin + '/transfers/job-failed/rejected');
		const field = page.getByLabel('Correction pour la ligne 7, colonne naissance');
		await field.fill('1985-02-28');
		await page.screenshot({ path: screenshotPath('review-rejected-rows.png'), fullPage: true });
		await page.getByRole('button', { name: 'Rejouer cette ligne (7)' }).click();
		await page.getByText('1 ligne rejouée avec succès.').waitFor();
		const patch = backend.requests.find((r) => r.method === 'PATCH');
		assert.deepEqual(JSON.parse(patch.body), { override: { naissance: '1985-02-28' } });
		const replay = backend.requests.find((r) => r.method === 'POST' && r.path.endsWith('/rejected-rows/replay'));
		assert.ok(backend.requests.indexOf(patch) < backend.requests.indexOf(replay));

		await page.getByRole('button', { name: 'Exporter en CSV' }).click();
		await page.waitForFunction(() => window.__bridgeCalls.some((c) => c.command === 'fs.write_file'));
		const write = await page.evaluate(() => window.__bridgeCalls.find((c) => c.command === 'fs.write_file'));
		assert.equal(write.args.path, '/home/test/lignes-rejetees-clients.csv');
		await context.close();
	});

	it('sends no support request from a build without the maker’s origin', async () => {
		const { page, context } = await openShellPage(browser, backend);
		const sent = [];
		await page.route('**/api/support/**', (route) => {
			sent.push(route.request().url());
			return route.fulfill({ status: 204 });
		});
		await page.goto(site.origin + '/transfers/job-failed');
		await page.getByRole('button', { name: "Demander de l'aide sur cette migration" }).click();
		const dialog = page.getByRole('dialog', { name: "Demander de l'aide sur cette migration" });
		await dialog.getByLabel('Votre message').fill('La table commandes ne passe pas.');
		await dialog.getByRole('checkbox').check();
		await dialog.getByRole('button', { name: 'Envoyer au support' }).click();
		await dialog.getByText(/le service d’aide est momentanément indisponible/).waitFor();
		assert.deepEqual(sent, []);
		assert.equal(backend.requests.some((r) => r.path === '/api/analytics/event'), false);
		await context.close();
	});
});
