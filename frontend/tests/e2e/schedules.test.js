import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, openShellPage, screenshotPath } from './support/browser.js';
import { needsBackend, startBackend } from './support/backend.js';
import { addModel, seedShop } from './support/seed.js';
import { startStaticServer } from './support/static-server.js';

const buildDir = join(import.meta.dirname, '..', '..', 'build');

describe('schedules page on the backend', needsBackend(), () => {
	let site, backend, browser, sales, stock;
	before(async () => {
		site = await startStaticServer(buildDir);
		backend = await startBackend();
		browser = await launchBrowser();
		const shop = await seedShop(backend);
		const model = (name) =>
			addModel(backend, { name, source_connection_id: shop.src.id, dest_connection_id: shop.dst.id, tables: ['clients'] });
		sales = await model('Ventes');
		stock = await model('Stocks');
		await backend.api('POST', '/api/schedules', { model_id: sales.id, cron_expression: '0 8 * * 1', enabled: true });
		await backend.api('POST', '/api/schedules', { model_id: stock.id, cron_expression: '5 7 15 * *', enabled: false });
	});
	after(async () => {
		await browser?.close();
		await site?.close();
		await backend?.stop();
	});

	it('lists the schedules, then creates, toggles and deletes one', async () => {
		const { page, context } = await openShellPage(browser, backend);
		await page.goto(site.origin + '/schedules');
		const first = page.getByRole('article', { name: 'Ventes — Active' });
		await first.getByText('Chaque lundi à 08:00').waitFor();
		const off = page.getByRole('article', { name: 'Stocks — Désactivée' });
		await off.getByText('Désactivé', { exact: true }).waitFor();
		await off.getByText('—', { exact: true }).waitFor();
		await page.screenshot({ path: screenshotPath('schedules-list.png') });

		await page.getByRole('button', { name: 'Nouvelle planification' }).click();
		const dialog = page.getByRole('dialog', { name: 'Nouvelle planification' });
		await dialog.getByLabel('Modèle de transfert').selectOption(stock.id);
		await dialog.getByLabel('Fréquence').selectOption('minutes');
		await dialog.getByLabel('Intervalle (minutes)').selectOption('15');
		await dialog.getByRole('button', { name: 'Créer' }).click();
		await dialog.waitFor({ state: 'detached' });
		await page.getByText('Planification créée avec succès.').waitFor();
		const sent = JSON.parse(backend.requests.filter((r) => r.method === 'POST' && r.path === '/api/schedules').at(-1).body);
		assert.equal(sent.cron_expression, '*/15 * * * *');
		assert.equal(sent.enabled, true);
		await page.getByText('Toutes les 15 minutes').waitFor();
		const stored = await backend.api('GET', '/api/schedules');
		const made = stored.find((x) => x.cron_expression === '*/15 * * * *');
		assert.equal(made.model_id, stock.id);
		assert.ok(made.next_run_at, 'an enabled schedule has its next run');

		await page.getByRole('switch', { name: 'Désactiver la planification Ventes' }).first().click();
		await page.getByRole('article', { name: 'Ventes — Désactivée' }).first().waitFor();
		assert.equal((await backend.api('GET', '/api/schedules')).filter((x) => x.enabled).length, 1);

		await off.getByRole('button', { name: 'Supprimer' }).click();
		const confirm = page.getByRole('dialog', { name: 'Supprimer la planification' });
		await confirm.getByText('Êtes-vous sûr de vouloir supprimer la planification du modèle « Stocks » ? Cette action est irréversible.').waitFor();
		await confirm.getByRole('button', { name: 'Supprimer' }).click();
		await page.getByText('Planification supprimée avec succès.').waitFor();
		await off.waitFor({ state: 'detached' });
		assert.equal((await backend.api('GET', '/api/schedules')).length, 2);
		await context.close();
	});
});
