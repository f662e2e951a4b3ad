import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, openShellPage, screenshotPath } from './support/browser.js';
import { startStaticServer } from './support/static-server.js';
import { needsBackend, startBackend } from './support/backend.js';
import { addModel, holdSqliteWrites, runModel, seedShop } from './support/seed.js';

const buildDir = join(import.meta.dirname, '..', '..', 'build');

describe('cockpit on the backend', needsBackend(), () => {
	let site, backend, browser;
	before(async () => {
		site = await startStaticServer(buildDir);
		backend = await startBackend();
		browser = await launchBrowser();
	});
	after(async () => {
		await browser?.close();
		await site?.close();
		await backend?.stop();
	});

	it('offers to configure a connection when nothing exists, also reached through /dashboard', async () => {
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
		const shop = await seedShop(backend, { rows: 600000 });
		const sales = await addModel(backend, {
			name: 'Ventes',
			source_connection_id: shop.src.id,
			dest_connection_id: shop.dst.id,
			tables: ['clients', 'commandes']
		});
		// without its parent table the orders' foreign key cannot be made: the run fails
		const stock = await addModel(backend, {
			name: 'Stocks',
			source_connection_id: shop.src.id,
			dest_connection_id: shop.dst.id,
			tables: ['commandes']
		});
		const { id: failedId } = await runModel(backend, stock);
		const failed = await backend.waitFor(async () => {
			const job = await backend.api('GET', `/api/jobs/${failedId}`);
			return job.error_summary ? job : null;
		});
		assert.equal(failed.status, 'failed');
		for (const enabled of [true, false]) {
			await backend.api('POST', '/api/schedules', { model_id: sales.id, cron_expression: '0 8 * * 1', enabled });
		}
		// the run waits on its destination until the page has seen it at work
		const hold = await holdSqliteWrites(shop.dstPath);
		const live = await runModel(backend, sales, { wait: false });
		await backend.waitFor(async () => (await backend.api('GET', `/api/jobs/${live.id}`)).status === 'running', 10000, 'the run');
		const { page, context } = await openShellPage(browser, backend);
		await page.goto(site.origin + '/');
		const active = page.locator('section').filter({ has: page.getByRole('heading', { name: 'Travail actif' }) });
		await active.getByText('Ventes').waitFor();
		await page.getByText('1 planification', { exact: true }).waitFor();
		await page.getByText('Éléments à traiter').waitFor();
		await page.getByText(failed.error_summary).first().waitFor();
		assert.equal(await page.locator('.cvx-page-header a.btn').textContent(), 'Suivre la migration');
		await page.screenshot({ path: screenshotPath('cockpit-live.png'), fullPage: true });
		await hold.release();

		await active.waitFor({ state: 'detached', timeout: 60000 });
		const figures = page.locator('section').filter({ has: page.getByRole('heading', { name: 'Indicateurs' }) });
		await figures.getByText('50 %').waitFor();
		await figures.getByText('600\u202f005').waitFor();
		const history = page.locator('section').filter({ has: page.getByRole('heading', { name: 'Historique récent' }) });
		assert.equal(await history.getByRole('link').first().textContent(), 'Ventes');
		assert.equal(await page.locator('.cvx-page-header a.btn').textContent(), 'Examiner la reprise');
		await context.close();
	});

	it('names the lists that failed and keeps the others', async () => {
		const { page, context } = await openShellPage(browser, backend);
		// a store that fails to read one list while the others answer cannot be seeded: those two
		// answers are made in the page
		const broken = (route) => route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"boom"}' });
		await page.route('**/api/models', broken);
		await page.route('**/api/schedules', broken);
		await page.goto(site.origin + '/');
		await page.getByText('Impossible de charger : modèles, planifications.').waitFor();
		await page.getByText('2 connexions', { exact: true }).waitFor();
		await page.unroute('**/api/models');
		await page.unroute('**/api/schedules');
		await page.getByRole('button', { name: 'Réessayer' }).click();
		await page.getByText('Données partiellement disponibles').waitFor({ state: 'detached' });
		await context.close();
	});
});
