import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, openShellPage, screenshotPath } from './support/browser.js';
import { startStaticServer } from './support/static-server.js';
import { startTestBackend } from './support/test-backend.js';

const buildDir = join(import.meta.dirname, '..', '..', 'build');

describe('logs page on the test backend', () => {
	let site, backend, browser;
	before(async () => {
		site = await startStaticServer(buildDir);
		backend = await startTestBackend({
			routes: {
				'GET /api/logs': () => [
					200,
					[
						{ level: 'ERROR', message: 'échec du transfert', timestamp: '2026-01-05T10:00:00.123456789Z', fields: { job_id: 'j1', error: 'destination pleine' } },
						{ level: 'WARN', message: 'requête lente', timestamp: '2026-01-05T10:00:01.5Z', fields: { method: 'GET', path: '/api/models', status: 200 } }
					]
				],
				'DELETE /api/logs': () => [200, { status: 'cleared' }]
			}
		});
		browser = await launchBrowser();
	});
	after(async () => {
		await browser?.close();
		await backend?.stop().catch(() => {});
		await site?.close();
	});

	it('lists the kept entries, adds a warning pushed live, ignores an INFO, and exports the filtered list', async () => {
		const { page, context } = await openShellPage(browser, backend);
		await page.goto(site.origin + '/logs');
		const area = page.getByRole('log', { name: "Journal d'activité" });
		await area.getByText('échec du transfert — destination pleine').waitFor();
		await area.getByText('requête lente · GET /api/models (200)').waitFor();
		await backend.waitFor(() => backend.authedClients() > 0);
		backend.push({ type: 'log', level: 'INFO', message: 'info ignorée', timestamp: '2026-01-05T10:00:03Z' });
		backend.push({ type: 'log', level: 'WARN', message: 'pool presque plein', timestamp: '2026-01-05T10:00:02Z', fields: {} });
		await area.getByText('pool presque plein').waitFor();
		assert.equal(await area.getByText('info ignorée').count(), 0);
		assert.equal(await area.locator('li').first().textContent().then((t) => t.includes('pool presque plein')), true);
		await page.getByText('3 logs affichés').waitFor();
		await page.screenshot({ path: screenshotPath('logs.png') });

		await page.getByRole('button', { name: 'ERROR' }).click();
		await page.getByText('1 log filtré').waitFor();
		await page.getByRole('button', { name: 'Exporter' }).click();
		await page.getByRole('menuitem', { name: 'Export JSON (.json)' }).click();
		await page.getByText('Export JSON enregistré.').waitFor();
		const write = await page.evaluate(() => window.__bridgeCalls.find((c) => c.command === 'fs.write_file'));
		const saved = JSON.parse(Buffer.from(write.args.contents).toString('utf8'));
		assert.deepEqual(saved.map((e) => e.message), ['échec du transfert']);
		assert.match(write.args.path, /logs-\d{4}-\d{2}-\d{2}\.json$/);

		await page.getByRole('button', { name: 'Vider les logs' }).click();
		await page.getByRole('dialog', { name: 'Vider les logs' }).getByRole('button', { name: 'Supprimer' }).click();
		await page.getByText('Logs vidés avec succès.').waitFor();
		await page.getByRole('button', { name: 'Réinitialiser les filtres' }).click();
		await area.getByText('Aucun avertissement ni erreur pour le moment.').waitFor();
		await context.close();
	});
});
