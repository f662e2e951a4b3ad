import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, openShellPage, screenshotPath } from './support/browser.js';
import { startStaticServer } from './support/static-server.js';
import { needsBackend, startBackend } from './support/backend.js';
import { addModel, runModel, seedShop } from './support/seed.js';

const buildDir = join(import.meta.dirname, '..', '..', 'build');

describe('logs page on the backend', needsBackend(), () => {
	let site, backend, browser, failing;
	before(async () => {
		site = await startStaticServer(buildDir);
		backend = await startBackend();
		browser = await launchBrowser();
		const shop = await seedShop(backend);
		// the orders without their customers: the destination refuses every row
		failing = await addModel(backend, {
			name: 'Commandes seules',
			source_connection_id: shop.src.id,
			dest_connection_id: shop.dst.id,
			tables: ['commandes']
		});
		await runModel(backend, failing);
	});
	after(async () => {
		await browser?.close();
		await site?.close();
		await backend?.stop();
	});

	it('lists the kept entries, adds those of a run live, leaves out INFO, and exports the filtered list', async () => {
		const { page, context } = await openShellPage(browser, backend);
		await page.goto(site.origin + '/logs');
		const area = page.getByRole('log', { name: "Journal d'activité" });
		await area.getByText('Échec du transfert de la table : tous les lots ont échoué').first().waitFor();
		await area.getByText('Migration terminée avec des échecs', { exact: false }).first().waitFor();
		await page.getByText('3 entrées affichées').waitFor();

		await runModel(backend, failing);
		await page.getByText('6 entrées affichées').waitFor();
		assert.equal(await area.getByText('HTTP server listening').count(), 0);
		assert.equal(await area.getByText('Échec du transfert de la table : tous les lots ont échoué').count(), 2);
		await page.screenshot({ path: screenshotPath('logs.png') });

		await page.getByRole('button', { name: 'ERROR', exact: true }).click();
		await page.getByText('4 entrées filtrées').waitFor();
		await page.getByRole('button', { name: 'Exporter' }).click();
		await page.getByRole('menuitem', { name: 'Export JSON (.json)' }).click();
		await page.getByText('Export JSON enregistré.').waitFor();
		const write = await page.evaluate(() => window.__bridgeCalls.find((c) => c.command === 'fs.write_file'));
		const saved = JSON.parse(Buffer.from(write.args.contents).toString('utf8'));
		assert.equal(saved.length, 4);
		assert.ok(saved.every((e) => e.level === 'ERROR'));
		assert.match(write.args.path, /logs-\d{4}-\d{2}-\d{2}\.json$/);

		await page.getByRole('button', { name: 'Vider les journaux' }).click();
		await page.getByRole('dialog', { name: 'Vider les journaux' }).getByRole('button', { name: 'Supprimer' }).click();
		await page.getByText('Journaux vidés avec succès.').waitFor();
		await page.getByRole('button', { name: 'Réinitialiser les filtres' }).click();
		await area.getByText('Aucun avertissement ni erreur pour le moment.').waitFor();
		assert.deepEqual(await backend.api('GET', '/api/logs'), []);
		await context.close();
	});
});
