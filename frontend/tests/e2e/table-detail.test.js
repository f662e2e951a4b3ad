import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, openShellPage, screenshotPath } from './support/browser.js';
import { needsBackend, startBackend } from './support/backend.js';
import { gradientPng } from './support/png.js';
import { addSqlite, sqliteFile } from './support/seed.js';
import { startStaticServer } from './support/static-server.js';

const harnessDir = join(import.meta.dirname, '..', '..', 'build-harness');
const png = gradientPng();

describe('table detail on the backend', needsBackend(), () => {
	let site, backend, browser, conn;
	before(async () => {
		site = await startStaticServer(harnessDir);
		backend = await startBackend();
		browser = await launchBrowser();
		const path = sqliteFile(
			backend,
			'commandes.db',
			`create table clients(id integer primary key, nom varchar(80), actif boolean);
insert into clients values (7, 'Durand SA', 1), (8, 'Martin', 0);
create table commandes(id integer primary key autoincrement, client_id integer not null references clients(id), montant decimal(12,3), photo blob, site varchar(200));
create index ix_client on commandes(client_id);
insert into commandes values (1, 7, 1234567.891, X'${png.toString('hex')}', 'https://exemple.fr/commande/1');
insert into commandes values (2, 8, null, X'89504e470d0a1a0a' || zeroblob(3145728), 'data:text/plain,abc');`
		);
		conn = await addSqlite(backend, 'Commandes', path);
	});
	after(async () => {
		await browser?.close();
		await site?.close();
		await backend?.stop();
	});

	it('shows columns, a PNG cell, opens a row and follows its parent row', async () => {
		const { page, context } = await openShellPage(browser, backend);
		const relations = JSON.stringify([
			{ table_name: 'commandes', columns: ['client_id'], referenced_table: 'clients', referenced_columns: ['id'] }
		]);
		await page.goto(`${site.origin}/?connection=${conn.id}&table=commandes&relations=${encodeURIComponent(relations)}`);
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
		await page.getByText('2 lignes affichées (échantillon)').waitFor();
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
