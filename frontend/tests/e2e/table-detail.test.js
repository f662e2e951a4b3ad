import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, openShellPage, screenshotPath } from './support/browser.js';
import { connectionCatalogue } from './support/connections.js';
import { gradientPng } from './support/png.js';
import { startStaticServer } from './support/static-server.js';
import { startTestBackend } from './support/test-backend.js';

const harnessDir = join(import.meta.dirname, '..', '..', 'build-harness');
const png = gradientPng();

const cell = (kind, raw, source_type) => ({ kind, state: 'available', raw, source_type });
const column = (name, data_type, roles = []) => ({
	name, data_type, value_type: 'string', nullable: !roles.includes('primary_key'), max_length: 0, precision: 0, scale: 0, roles, foreign_keys: []
});

function typed(columns, rows) {
	return { format: 'typed-v1', media_limit_bytes: 2097152, columns, rows, count: rows.length };
}

describe('table detail on the test backend', () => {
	let site, backend, browser;
	const catalogue = connectionCatalogue();
	before(async () => {
		site = await startStaticServer(harnessDir);
		catalogue.setTable(
			'commandes',
			{
				Name: 'commandes',
				Columns: [
					{ Name: 'id', DataType: 'INTEGER', IsNullable: false, IsPrimaryKey: true, IsAutoIncr: true },
					{ Name: 'client_id', DataType: 'INTEGER', IsNullable: false },
					{ Name: 'montant', DataType: 'DECIMAL(12,3)', IsNullable: true },
					{ Name: 'photo', DataType: 'BLOB', IsNullable: true },
					{ Name: 'site', DataType: 'VARCHAR(200)', IsNullable: true }
				],
				Indexes: [
					{ Name: 'PRIMARY', Columns: ['id'], IsPrimary: true, IsUnique: true },
					{ Name: 'ix_client', Columns: ['client_id'] }
				],
				ForeignKeys: [
					{ name: 'fk_detected', columns: ['CLIENT_ID'], referenced_table: 'clients', referenced_columns: ['id'], origin: 'inferred' }
				],
				PrimaryKeyInferred: false
			},
			typed(
				[column('id', 'INTEGER', ['primary_key', 'auto_increment']), column('client_id', 'INTEGER'), column('montant', 'DECIMAL(12,3)'), column('photo', 'BLOB'), column('site', 'VARCHAR(200)')],
				[
					{
						cells: {
							id: cell('integer', '1', 'INTEGER'),
							client_id: cell('integer', '7', 'INTEGER'),
							montant: cell('decimal', '1234567.891', 'DECIMAL'),
							photo: { kind: 'image', state: 'available', source_type: 'BLOB', media: { mime_type: 'image/png', size_bytes: png.length, base64: png.toString('base64') } },
							site: cell('url', 'https://exemple.fr/commande/1', 'VARCHAR')
						}
					},
					{
						cells: {
							id: cell('integer', '2', 'INTEGER'),
							client_id: cell('integer', '8', 'INTEGER'),
							montant: { kind: 'null', state: 'available', source_type: 'DECIMAL' },
							photo: { kind: 'image', state: 'truncated', source_type: 'BLOB', media: { mime_type: 'image/png', size_bytes: 3145728 } },
							site: cell('url', 'data:text/plain,abc', 'VARCHAR')
						}
					},
					{ error: { code: 'row_scan_failed', message: 'scan failed' } }
				]
			)
		);
		catalogue.setTable(
			'clients',
			{ Name: 'clients', Columns: [{ Name: 'id', DataType: 'INTEGER', IsPrimaryKey: true }], Indexes: [], ForeignKeys: [] },
			typed(
				[column('id', 'INTEGER', ['primary_key']), column('nom', 'VARCHAR(80)'), column('actif', 'BOOLEAN')],
				[{ cells: { id: cell('integer', '7', 'INTEGER'), nom: cell('short_text', 'Durand SA', 'VARCHAR'), actif: cell('boolean', 'true', 'BOOLEAN') } }]
			)
		);
		backend = await startTestBackend({ routes: catalogue.routes });
		browser = await launchBrowser();
	});
	after(async () => {
		await browser?.close();
		await backend?.stop().catch(() => {});
		await site?.close();
	});

	it('shows columns, a PNG cell, opens a row and follows its parent row', async () => {
		const { page, context } = await openShellPage(browser, backend);
		const relations = JSON.stringify([
			{ table_name: 'commandes', columns: ['client_id'], referenced_table: 'clients', referenced_columns: ['id'] }
		]);
		await page.goto(`${site.origin}/?connection=conn-1&table=commandes&relations=${encodeURIComponent(relations)}`);
		await page.getByText('5 colonnes').waitFor();
		await page.getByText('PK: id').waitFor();
		await page.getByText('1 relation', { exact: true }).waitFor();
		await page.getByText('FK → clients.id').waitFor();
		const previews = backend.requests.filter((r) => r.method === 'GET' && r.path.endsWith('/table-preview'));
		assert.equal(previews.length, 1);
		assert.match(previews[0].query, /limit=5/);
		assert.match(previews[0].query, /cell_format=typed-v1/);

		await page.getByRole('tab', { name: 'Index' }).click();
		await page.getByText('ix_client').waitFor();
		await page.getByRole('tab', { name: 'Échantillon' }).click();
		await page.getByText('row_scan_failed').waitFor();
		await page.getByText('3 lignes affichées (échantillon)').waitFor();
		await page.getByText('tronqué', { exact: true }).waitFor();

		const eye = page.getByRole('button', { name: 'Voir le détail de la ligne 1' });
		await eye.click();
		const dialog = page.getByRole('dialog', { name: 'commandes — ligne 1' });
		await dialog.waitFor();
		await dialog.getByText('1 234 567.891').waitFor();
		const link = dialog.getByRole('link', { name: 'https://exemple.fr/commande/1' });
		assert.equal(await link.getAttribute('rel'), 'noopener noreferrer');
		const thumb = dialog.getByRole('button', { name: "Agrandir l'image photo" });
		await thumb.waitFor();
		const src = await thumb.locator('img').getAttribute('src');
		assert.match(src, /^blob:/);
		const loaded = await thumb.locator('img').evaluate((img) => img.complete && img.naturalWidth);
		assert.equal(loaded, 96);
		await page.screenshot({ path: screenshotPath('table-detail-row.png') });

		await thumb.click();
		const lightbox = page.getByRole('dialog', { name: "Agrandissement de l'image" });
		await lightbox.waitFor();
		assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Fermer');
		await page.keyboard.press('Escape');
		await lightbox.waitFor({ state: 'detached' });
		assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), "Agrandir l'image photo");

		await dialog.getByRole('button', { name: 'Ouvrir clients' }).click();
		const parent = page.getByRole('dialog', { name: 'clients — ligne 1' });
		await parent.getByText('Durand SA').waitFor();
		await parent.getByText('Vrai').waitFor();
		const lookup = backend.requests.filter((r) => r.path.endsWith('/table-preview')).at(-1);
		const query = new URLSearchParams(lookup.query);
		assert.deepEqual(
			[query.get('table'), query.get('limit'), query.get('filter_column'), query.get('filter_value')],
			['clients', '1', 'id', '7']
		);
		await page.screenshot({ path: screenshotPath('table-detail-parent.png') });
		await page.keyboard.press('Escape');
		await parent.waitFor({ state: 'detached' });
		await dialog.waitFor();
		await page.keyboard.press('Escape');
		await dialog.waitFor({ state: 'detached' });
		assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Voir le détail de la ligne 1');

		await page.getByRole('button', { name: 'Voir le détail de la ligne 2' }).click();
		const second = page.getByRole('dialog', { name: 'commandes — ligne 2' });
		await second.getByText('Contenu tronqué').waitFor();
		assert.equal(await second.getByRole('link').count(), 0, 'a data: address stays plain text');
		await page.screenshot({ path: screenshotPath('table-detail-row-2.png') });
		await context.close();
	});
});
