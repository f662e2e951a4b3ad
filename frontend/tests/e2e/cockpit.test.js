import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, openShellPage, screenshotPath } from './support/browser.js';
import { startStaticServer } from './support/static-server.js';
import { startTestBackend } from './support/test-backend.js';

const buildDir = join(import.meta.dirname, '..', '..', 'build');

describe('cockpit on the test backend', () => {
	let site, backend, browser;
	before(async () => {
		site = await startStaticServer(buildDir);
		backend = await startTestBackend();
		browser = await launchBrowser();
	});
	after(async () => {
		await browser?.close();
		await backend?.stop().catch(() => {});
		await site?.close();
	});

	it('offers to configure a connection when nothing exists, also reached through /dashboard', async () => {
		backend.routes['GET /api/jobs'] = () => [200, []];
		const { page, context } = await openShellPage(browser, backend);
		await page.goto(site.origin + '/dashboard');
		await page.getByRole('heading', { level: 1, name: 'Cockpit' }).waitFor();
		assert.equal(new URL(page.url()).pathname, '/');
		await page.getByText('Aucun travail configuré').waitFor();
		const action = page.locator('.cvx-page-header a.btn');
		assert.equal(await action.textContent(), 'Configurer une connexion');
		assert.equal(await action.getAttribute('href'), '/connections');
		await page.getByText('0 connexions').waitFor();
		assert.equal(await page.title(), 'Cockpit — Corvane');
		await page.screenshot({ path: screenshotPath('cockpit-empty.png') });
		await context.close();
	});

	it('moves a job that completes from the active work to the indicators', async () => {
		const started = new Date(Date.now() - 60000).toISOString();
		backend.routes['GET /api/jobs'] = () => [
			200,
			[
				{ id: 'job-live', model_id: 'm1', status: 'running', started_at: started, total_rows_read: 10, total_rows_written: 10, duration_ms: 0 },
				{ id: 'job-failed', model_id: 'm2', status: 'failed', started_at: started, completed_at: started, total_rows_read: 0, total_rows_written: 0, duration_ms: 4000, error_summary: 'destination injoignable' }
			]
		];
		backend.routes['GET /api/models'] = () => [200, [{ id: 'm1', name: 'Ventes' }, { id: 'm2', name: 'Stocks' }]];
		backend.routes['GET /api/connections'] = () => [200, [{ id: 'c1', name: 'Source' }]];
		backend.routes['GET /api/schedules'] = () => [200, [{ id: 's1', enabled: true }, { id: 's2', enabled: false }]];
		const { page, context } = await openShellPage(browser, backend);
		await page.goto(site.origin + '/');
		const active = page.locator('section').filter({ has: page.getByRole('heading', { name: 'Travail actif' }) });
		await active.getByText('Ventes').waitFor();
		await page.getByText('1 planification', { exact: true }).waitFor();
		await page.getByText('Éléments à traiter').waitFor();
		await page.getByText('destination injoignable').waitFor();
		assert.equal(await page.locator('.cvx-page-header a.btn').textContent(), 'Suivre la migration');
		await page.screenshot({ path: screenshotPath('cockpit-live.png'), fullPage: true });

		await backend.waitFor(() => backend.authedClients() > 0);
		backend.push({ type: 'completion', job_id: 'job-live', status: 'completed', total_rows_read: 5000, total_rows_written: 5000, duration_ms: 60000 });
		await active.waitFor({ state: 'detached' });
		const figures = page.locator('section').filter({ has: page.getByRole('heading', { name: 'Indicateurs' }) });
		await figures.getByText('50 %').waitFor();
		await figures.getByText('5 000'.replace(' ', '\u202f')).waitFor();
		const history = page.locator('section').filter({ has: page.getByRole('heading', { name: 'Historique récent' }) });
		assert.equal(await history.getByRole('link').first().textContent(), 'Ventes');
		assert.equal(await page.locator('.cvx-page-header a.btn').textContent(), 'Examiner la reprise');
		await context.close();
	});

	it('names the lists that failed and keeps the others', async () => {
		backend.routes['GET /api/models'] = () => [500, { error: 'boom' }];
		backend.routes['GET /api/schedules'] = () => [500, { error: 'boom' }];
		const { page, context } = await openShellPage(browser, backend);
		await page.goto(site.origin + '/');
		await page.getByText('Impossible de charger : modèles, planifications.').waitFor();
		await page.getByText('1 connexion', { exact: true }).waitFor();
		backend.routes['GET /api/models'] = () => [200, []];
		backend.routes['GET /api/schedules'] = () => [200, []];
		await page.getByRole('button', { name: 'Réessayer' }).click();
		await page.getByText('Données partiellement disponibles').waitFor({ state: 'detached' });
		await context.close();
	});
});
