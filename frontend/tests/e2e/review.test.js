import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, openShellPage, screenshotPath } from './support/browser.js';
import { startStaticServer } from './support/static-server.js';
import { needsBackend, startBackend } from './support/backend.js';
import { addModel, addSqlite, runModel, shopSql, sqliteFile, sqliteQuery, waitForJob } from './support/seed.js';

const buildDir = join(import.meta.dirname, '..', '..', 'build');
describe('review of a finished transfer on the backend', needsBackend(), () => {
	let site, backend, browser, partial, rejected, auditPath, shopPath;
	before(async () => {
		site = await startStaticServer(buildDir);
		backend = await startBackend();
		browser = await launchBrowser();
		shopPath = sqliteFile(backend, 'boutique.db', shopSql(0));
		const boutique = await addSqlite(backend, 'Boutique', shopPath);
		const reserve = await addSqlite(backend, 'Réserve', sqliteFile(backend, 'reserve.db'));
		auditPath = sqliteFile(
			backend,
			'audit.db',
			'create table commandes(id integer primary key, client_id integer, montant real check (montant < 20), note text);'
		);
		const audit = await addSqlite(backend, 'Audit', auditPath);
		// the orders without their customers fail; the products pass
		partial = await runModel(
			backend,
			await addModel(backend, { name: 'Ventes', source_connection_id: boutique.id, dest_connection_id: reserve.id, tables: ['produits', 'commandes'] })
		);
		// the order of 30 € is refused by the audit copy
		rejected = await runModel(
			backend,
			await addModel(backend, {
				name: 'Audit des commandes',
				source_connection_id: boutique.id,
				dest_connection_id: audit.id,
				tables: [{ table_name: 'commandes', create_table: false, preserve_indexes: false, sort_order: 0 }]
			})
		);
	});
	after(async () => {
		await browser?.close();
		await site?.close();
		await backend?.stop();
	});

	it('exports the audit and retries the failed table of a partial run', async () => {
		assert.equal(partial.status, 'partial');
		const { page, context } = await openShellPage(browser, backend);
		await page.goto(site.origin + `/transfers/${partial.id}`);
		await page.getByRole('button', { name: "Exporter le rapport d'audit" }).click();
		await page.waitForFunction(() => window.__bridgeCalls.some((c) => c.command === 'fs.write_file'));
		const write = await page.evaluate(() => window.__bridgeCalls.find((c) => c.command === 'fs.write_file'));
		assert.equal(write.args.path, `/home/test/corvane-audit-${partial.id}.json`);
		const audit = JSON.parse(Buffer.from(write.args.contents).toString('utf8'));
		assert.equal(audit.format, 'corvane-transfer-audit-v1');
		assert.equal(audit.job.id, partial.id);

		const recovery = page.getByRole('region', { name: 'Récupération' });
		await recovery.scrollIntoViewIfNeeded();
		await page.screenshot({ path: screenshotPath('review-recovery.png') });
		await recovery.getByRole('button', { name: 'Reprendre les tables restantes' }).click();
		await page.waitForURL((url) => /^\/transfers\/[0-9a-f]+$/.test(url.pathname) && !url.pathname.endsWith(partial.id));
		const childId = new URL(page.url()).pathname.split('/').at(-1);
		await page.getByText(`ID : ${childId}`).waitFor();
		const child = await waitForJob(backend, childId);
		assert.equal(child.parent_job_id, partial.id);
		const sent = backend.requests.filter((r) => r.method === 'POST' && r.path === `/api/transfers/${partial.id}/retry-failed`);
		assert.equal(sent.length, 1);
		assert.ok(JSON.parse(sent[0].body).retry_request_id);
		await context.close();
	});

	it('replays a row corrected in the source into the destination, and exports the table as CSV', async () => {
		const { page, context } = await openShellPage(browser, backend);
		await page.goto(site.origin + `/transfers/${rejected.id}/rejected`);
		// the refusal names no column: the correction is made in the source, the row read again from it
		await page.getByText('Aucune colonne précise : corrigez dans la source.').first().waitFor();
		sqliteQuery(shopPath, 'update commandes set montant = 15 where id = 2');
		await page.screenshot({ path: screenshotPath('review-rejected-rows.png'), fullPage: true });
		await page.getByRole('button', { name: 'Rejouer cette ligne (2)' }).click();
		await page.getByText('1 ligne rejouée avec succès.').waitFor();
		assert.equal(backend.requests.filter((r) => r.method === 'PATCH').length, 0);
		assert.ok(backend.requests.some((r) => r.method === 'POST' && r.path === `/api/transfers/${rejected.id}/rejected-rows/replay`));
		assert.equal(sqliteQuery(auditPath, 'select montant from commandes where id = 2'), '[{"montant":15.0}]');

		await page.getByRole('button', { name: 'Exporter en CSV' }).click();
		await page.waitForFunction(() => window.__bridgeCalls.some((c) => c.command === 'fs.write_file'));
		const write = await page.evaluate(() => window.__bridgeCalls.find((c) => c.command === 'fs.write_file'));
		assert.equal(write.args.path, '/home/test/lignes-rejetees-commandes.csv');
		await context.close();
	});

	it('sends no support request from a build without the maker’s origin', async () => {
		const { page, context } = await openShellPage(browser, backend);
		// the maker's support service is not this backend: any request to it is caught here
		const sent = [];
		await page.route('**/api/support/**', (route) => {
			sent.push(route.request().url());
			return route.fulfill({ status: 204 });
		});
		await page.goto(site.origin + `/transfers/${partial.id}`);
		await page.getByRole('button', { name: "Demander de l'aide sur cette migration" }).click();
		const dialog = page.getByRole('dialog', { name: "Demander de l'aide sur cette migration" });
		await dialog.getByLabel('Votre message').fill('La table commandes ne passe pas.');
		await dialog.getByRole('checkbox').check();
		await dialog.getByRole('button', { name: 'Envoyer au support' }).click();
		await dialog.getByText(/le service d’aide est momentanément indisponible/).waitFor();
		assert.deepEqual(sent, []);
		assert.equal(backend.requests.some((r) => r.path === '/api/analytics/event'), false);
		await context.close();
	});
});
