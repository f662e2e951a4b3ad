import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, openShellPage, screenshotPath } from './support/browser.js';
import { needsBackend, startBackend } from './support/backend.js';
import { addModel, holdSqliteWrites, runModel, seedShop, sqliteQuery, waitForJob } from './support/seed.js';
import { startStaticServer } from './support/static-server.js';

const buildDir = join(import.meta.dirname, '..', '..', 'build');

describe('a transfer run for real from the interface', needsBackend(), () => {
	let site, backend, browser, shop;
	before(async () => {
		site = await startStaticServer(buildDir);
		backend = await startBackend();
		browser = await launchBrowser();
		shop = await seedShop(backend, { rows: 400000 });
	});
	after(async () => {
		await browser?.close();
		await site?.close();
		await backend?.stop();
	});

	it('makes a SQLite model with the wizard, checks, launches, follows it live and shows the stored results', async () => {
		const { page, context } = await openShellPage(browser, backend);
		await page.goto(site.origin + '/models/new');
		await page.getByLabel('Nom du modèle').fill('Copie boutique');
		await page.getByLabel('Connexion source').selectOption(shop.src.id);
		await page.getByLabel('Connexion destination').selectOption(shop.dst.id);
		await page.getByRole('button', { name: 'Continuer vers les tables' }).click();
		await page.getByText('0 / 3 tables sélectionnées').waitFor();
		for (const name of ['clients', 'commandes', 'produits']) {
			await page.getByRole('checkbox', { name, exact: true }).check();
		}
		await page.getByRole('button', { name: 'Continuer vers le résumé' }).click();
		await page.getByRole('button', { name: 'Créer le modèle' }).click();
		await page.waitForURL(/\/models$/);
		const [model] = await backend.api('GET', '/api/models');
		assert.equal(model.name, 'Copie boutique');
		assert.deepEqual(
			model.tables.map((t) => t.table_name),
			['clients', 'commandes', 'produits']
		);

		const row = page.locator(`tr[data-model-id="${model.id}"]`);
		await row.getByRole('button', { name: 'Contrôler la destination' }).click();
		const review = page.getByRole('region', { name: 'Plan prêt à être confirmé' });
		await review.waitFor();
		// the run waits on the destination until its page is open, so the page sees it from its first rows
		const hold = await holdSqliteWrites(shop.dstPath);
		await review.getByRole('button', { name: 'Confirmer et lancer' }).click();
		await page.waitForURL(/\/transfers$/);
		const [launched] = await backend.api('GET', '/api/jobs');
		assert.equal(launched.model_id, model.id);
		await page.getByRole('button', { name: 'Interrompre Copie boutique' }).waitFor();

		await page.getByRole('link', { name: 'Copie boutique' }).click();
		await page.waitForURL(new RegExp(`/transfers/${launched.id}$`));
		await page.getByRole('button', { name: 'Interrompre le transfert' }).waitFor();
		await hold.release();
		const metrics = page.getByRole('region', { name: 'Métriques temps réel' });
		await metrics.getByRole('progressbar', { name: 'Progression commandes' }).waitFor();
		await page.screenshot({ path: screenshotPath('run-live.png') });
		await page.getByRole('region', { name: 'Transfert terminé' }).waitFor({ timeout: 60000 });
		assert.equal(await metrics.count(), 0);

		const job = await waitForJob(backend, launched.id);
		assert.equal(job.status, 'completed');
		assert.equal(job.total_rows_written, 400007);
		assert.deepEqual(
			job.table_results.map((t) => [t.table_name, t.status, t.rows_written]).sort(),
			[
				['clients', 'completed', 3],
				['commandes', 'completed', 400002],
				['produits', 'completed', 2]
			]
		);
		assert.equal(sqliteQuery(shop.dstPath, 'select count(*) as n from commandes'), '[{"n":400002}]');
		await page.getByText('400 007', { exact: false }).first().waitFor();
		await page.screenshot({ path: screenshotPath('run-finished.png'), fullPage: true });
		await context.close();
	});

	it('notifies a completion once while the page is hidden, and not while it is watched', async () => {
		const model = await addModel(backend, {
			name: 'Produits seuls',
			source_connection_id: shop.src.id,
			dest_connection_id: shop.dst.id,
			tables: ['produits']
		});
		const { page, context } = await openShellPage(browser, backend);
		await context.addInitScript(() => {
			window.__hidden = false;
			Object.defineProperty(document, 'visibilityState', { get: () => (window.__hidden ? 'hidden' : 'visible') });
			document.hasFocus = () => !window.__hidden;
		});
		await page.goto(site.origin + '/transfers');
		await page.locator('[data-backend-status="ready"]').first().waitFor();
		const notifications = () =>
			page.evaluate(() => window.__bridgeCalls.filter((c) => c.command === 'notification.notify'));

		const watched = await runModel(backend, model);
		assert.equal(watched.status, 'completed');
		await page.waitForTimeout(500);
		assert.deepEqual(await notifications(), []);

		await page.evaluate(() => (window.__hidden = true));
		const hidden = await runModel(backend, model);
		await backend.waitFor(async () => (await notifications()).length > 0, 10000, 'a notification');
		await page.waitForTimeout(500);
		const sent = await notifications();
		assert.equal(sent.length, 1);
		assert.deepEqual(sent[0].args, { title: 'Transfert terminé', body: `${hidden.total_rows_written} lignes traitées.` });
		await context.close();
	});
});
