import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, openShellPage, screenshotPath } from './support/browser.js';
import { startStaticServer } from './support/static-server.js';
import { startTestBackend } from './support/test-backend.js';

const buildDir = join(import.meta.dirname, '..', '..', 'build');
const exported = JSON.stringify({ version: 1, models: [{ name: 'Ventes' }], connections: [], schedules: [] });

describe('settings page on the test backend', () => {
	let site, backend, browser;
	before(async () => {
		site = await startStaticServer(buildDir);
		backend = await startTestBackend({
			routes: {
				'GET /api/config/smtp': () => [200, { host: 'smtp.exemple.fr', port: 587, username: 'n@exemple.fr', password: '****', security_type: 'tls', recipient_email: 'a@exemple.fr', enabled: false }],
				'POST /api/config/export': () => [200, JSON.parse(exported)],
				'POST /api/config/import': () => [
					200,
					{
						connections_created: 1,
						models_created: 20,
						schedules_created: 2,
						skipped: 0,
						overwritten: 0,
						warnings: Array.from({ length: 20 }, (_, i) => `Modèle « Ventes ${i + 1} » renommé en « Ventes ${i + 1} (2) »`)
					}
				]
			}
		});
		browser = await launchBrowser();
	});
	after(async () => {
		await browser?.close();
		await backend?.stop().catch(() => {});
		await site?.close();
	});

	it('exports through the save dialog, then imports with twenty rename warnings on three pages', async () => {
		const { page, context } = await openShellPage(browser, backend);
		await page.goto(site.origin + '/settings');
		await page.getByRole('heading', { level: 2, name: 'Configuration SMTP' }).waitFor();
		assert.equal(await page.getByLabel('Mot de passe').inputValue(), '****');

		await page.getByRole('button', { name: 'Exporter' }).click();
		await page.waitForFunction(() => window.__bridgeCalls.some((c) => c.command === 'fs.write_file'));
		// The save dialog and the write, without the shell calls the frame makes on its own (port, update check).
		const calls = await page.evaluate(() =>
			window.__bridgeCalls.filter((c) => c.command === 'dialog.save' || c.command === 'fs.write_file')
		);
		assert.deepEqual(calls[0], {
			command: 'dialog.save',
			args: { defaultPath: 'corvane-export.json', filters: [{ name: 'JSON', extensions: ['json'] }] }
		});
		assert.equal(calls[1].args.path, '/home/test/corvane-export.json');
		assert.deepEqual(JSON.parse(Buffer.from(calls[1].args.contents).toString('utf8')), JSON.parse(exported));
		const exportRequest = backend.requests.find((r) => r.method === 'POST' && r.path === '/api/config/export');
		assert.deepEqual(JSON.parse(exportRequest.body), { format: 'json' });

		await page.getByLabel('Fichier de configuration').setInputFiles({
			name: 'sauvegarde.YAML',
			mimeType: 'application/x-yaml',
			buffer: Buffer.from('models: []\n')
		});
		await page.getByText('Import réussi — 20 modèle(s), 2 planification(s)').waitFor();
		const sent = backend.requests.find((r) => r.method === 'POST' && r.path === '/api/config/import');
		assert.equal(sent.body, 'models: []\n');
		assert.equal(sent.query, '');
		assert.equal(sent.contentType, 'application/x-yaml');
		const warnings = page.locator('li').filter({ hasText: 'renommé en' });
		assert.equal(await warnings.count(), 8);
		await page.screenshot({ path: screenshotPath('settings-import.png'), fullPage: true });
		await page.getByRole('button', { name: 'Page 3' }).click();
		assert.equal(await warnings.count(), 4);
		await context.close();
	});
});
