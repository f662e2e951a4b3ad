import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, openShellPage, screenshotPath } from './support/browser.js';
import { needsBackend, startBackend } from './support/backend.js';
import { addModel, seedShop } from './support/seed.js';
import { startStaticServer } from './support/static-server.js';

const buildDir = join(import.meta.dirname, '..', '..', 'build');

describe('settings page on the backend', needsBackend(), () => {
	let site, backend, browser;
	before(async () => {
		site = await startStaticServer(buildDir);
		backend = await startBackend();
		browser = await launchBrowser();
		const shop = await seedShop(backend);
		for (let i = 1; i <= 18; i++) {
			await addModel(backend, {
				name: `Ventes ${i}`,
				source_connection_id: shop.src.id,
				dest_connection_id: shop.dst.id,
				tables: ['clients']
			});
		}
		await backend.api('PUT', '/api/config/smtp', {
			host: 'smtp.exemple.fr',
			port: 587,
			username: 'n@exemple.fr',
			password: 'secret',
			security_type: 'tls',
			recipient_email: 'a@exemple.fr',
			enabled: false
		});
	});
	after(async () => {
		await browser?.close();
		await site?.close();
		await backend?.stop();
	});

	it('exports through the save dialog, then imports it again with twenty rename warnings on three pages', async () => {
		const { page, context } = await openShellPage(browser, backend);
		await page.goto(site.origin + '/settings');
		await page.getByRole('heading', { level: 2, name: 'Configuration SMTP' }).waitFor();
		await page.waitForFunction(() => document.querySelector('input[type="password"]')?.value === '****');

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
		const written = Buffer.from(calls[1].args.contents).toString('utf8');
		const exported = JSON.parse(written);
		assert.equal(exported.models.length, 18);
		assert.deepEqual(exported.connections.map((c) => c.name).sort(), ['Archive', 'Boutique']);
		assert.ok(!written.includes('secret'), 'no password leaves in the export');
		const exportRequest = backend.requests.find((r) => r.method === 'POST' && r.path === '/api/config/export');
		assert.deepEqual(JSON.parse(exportRequest.body), { format: 'json' });

		await page.getByLabel('Fichier de configuration').setInputFiles({
			name: 'sauvegarde.JSON',
			mimeType: 'application/json',
			buffer: Buffer.from(written)
		});
		await page.getByText('Import réussi — 18 modèle(s), 0 planification(s)').waitFor();
		const sent = backend.requests.find((r) => r.method === 'POST' && r.path === '/api/config/import');
		assert.equal(sent.body, written);
		assert.equal(sent.query, '');
		assert.equal(sent.contentType, 'application/json');
		const warnings = page.locator('li').filter({ hasText: 'renamed to' });
		assert.equal(await warnings.count(), 8);
		await page.screenshot({ path: screenshotPath('settings-import.png'), fullPage: true });
		await page.getByRole('button', { name: 'Page 3' }).click();
		assert.equal(await warnings.count(), 4);
		assert.equal((await backend.api('GET', '/api/models')).length, 36);
		await context.close();
	});
});
