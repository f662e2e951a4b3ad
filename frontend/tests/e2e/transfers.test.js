import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, openShellPage, screenshotPath } from './support/browser.js';
import { needsBackend, startBackend } from './support/backend.js';
import { addModel, addSqlite, runModel, shopSql, sqliteFile, waitForJob } from './support/seed.js';
import { startStaticServer } from './support/static-server.js';

const buildDir = join(import.meta.dirname, '..', '..', 'build');

/** A source of 23 small tables. */
const manyTablesSql = Array.from(
	{ length: 23 },
	(_, i) =>
		`create table table_${String(i + 1).padStart(2, '0')}(id integer primary key, libelle text); insert into table_${String(i + 1).padStart(2, '0')}(libelle) values ('a'), ('b'), ('c');`
).join('\n');

describe('transfers pages on the backend', needsBackend(), () => {
	let site, backend, browser;
	let conns, models, jobs;
	before(async () => {
		site = await startStaticServer(buildDir);
		backend = await startBackend();
		browser = await launchBrowser();
		const caisse = await addSqlite(backend, 'Caisse', sqliteFile(backend, 'caisse.db', shopSql(6000000)));
		const boutique = await addSqlite(backend, 'Boutique', sqliteFile(backend, 'boutique.db', shopSql(40)));
		const archive = await addSqlite(backend, 'Archive', sqliteFile(backend, 'archive.db'));
		const reserve = await addSqlite(backend, 'Réserve', sqliteFile(backend, 'reserve.db'));
		const historique = await addSqlite(backend, 'Historique', sqliteFile(backend, 'historique.db'));
		const catalogue = await addSqlite(backend, 'Catalogue', sqliteFile(backend, 'catalogue.db', manyTablesSql));
		// orders under 20 € only: the larger ones are refused
		const audit = await addSqlite(
			backend,
			'Audit',
			sqliteFile(backend, 'audit.db', 'create table commandes(id integer primary key, client_id integer, montant real check (montant < 20), note text);')
		);
		// the rejected orders sit inside the range of keys, so the count gap is theirs alone
		const orders = await addSqlite(
			backend,
			'Commandes',
			sqliteFile(
				backend,
				'commandes.db',
				"create table commandes(id integer primary key, client_id integer, montant real, note text); insert into commandes values (1, 1, 5, 'a'), (2, 1, 30, 'b'), (3, 2, 25, 'c'), (4, 2, 8, 'd'), (5, 3, 3, 'e');"
			)
		);
		conns = { caisse, boutique, archive, reserve, historique, catalogue, audit, orders };
		const model = (name, src, dst, tables) =>
			addModel(backend, { name, source_connection_id: src.id, dest_connection_id: dst.id, tables });
		models = {
			clients: await model('Clients', caisse, historique, ['clients', 'commandes']),
			factures: await model('Factures', boutique, archive, ['clients', 'produits']),
			// the orders without their customers: that table fails, the products pass
			stock: await model('Stock', boutique, reserve, ['produits', 'commandes']),
			produits: await model('Produits', boutique, reserve, ['produits']),
			tables: await model('Catalogue complet', catalogue, archive, Array.from({ length: 23 }, (_, i) => `table_${String(i + 1).padStart(2, '0')}`)),
			audit: await model('Audit des commandes', orders, audit, [
				{ table_name: 'commandes', create_table: false, preserve_indexes: false, sort_order: 0 }
			])
		};
		jobs = {
			factures: await runModel(backend, models.factures),
			stock: await runModel(backend, models.stock),
			tables: await runModel(backend, models.tables),
			audit: await runModel(backend, models.audit)
		};
		assert.equal(jobs.stock.status, 'partial');
		jobs.clients = await runModel(backend, models.clients, { wait: false });
		await backend.waitFor(async () => (await backend.api('GET', `/api/jobs/${jobs.clients.id}`)).status === 'running', 10000, 'the long run');
	});
	after(async () => {
		await browser?.close();
		await site?.close();
		await backend?.stop();
	});

	it('shows a finished job with its verification and rejected rows, and 10, 20, then 23 previews as it scrolls', async () => {
		const { page, context } = await openShellPage(browser, backend);
		await page.goto(site.origin + `/transfers/${jobs.audit.id}`);
		await page.getByRole('region', { name: 'Vérification post-transfert' }).waitFor();
		await page.getByText('L’écart correspond exactement aux lignes rejetées', { exact: false }).first().waitFor();
		assert.equal(jobs.audit.total_rows_read - jobs.audit.total_rows_written, 2);
		await page.getByRole('region', { name: 'Migration terminée avec anomalies à corriger' }).getByText('2 lignes rejetées à traiter').waitFor();
		await page.getByRole('region', { name: 'Vérification post-transfert' }).scrollIntoViewIfNeeded();
		await page.screenshot({ path: screenshotPath('transfer-finished.png') });
		// a fresh list, from the list's answer alone, tells the refused rows too
		await page.goto(site.origin + '/transfers');
		await page.getByRole('row', { name: /Audit des commandes/ }).getByText('Terminé avec rejets').first().waitFor();
		await context.close();

		const many = await openShellPage(browser, backend);
		await many.page.goto(site.origin + `/transfers/${jobs.tables.id}`);
		const previews = many.page.getByRole('tablist', { name: /^Détail de la table / });
		await many.page.getByText('13 tables restantes…').waitFor();
		assert.equal(await previews.count(), 10);
		await many.page.getByText('13 tables restantes…').scrollIntoViewIfNeeded();
		await many.page.getByText('3 tables restantes…', { exact: true }).waitFor();
		assert.equal(await previews.count(), 20);
		await many.page.getByText('3 tables restantes…', { exact: true }).scrollIntoViewIfNeeded();
		await many.page.waitForFunction(
			() => document.querySelectorAll('[role="tablist"][aria-label^="Détail de la table "]').length === 23
		);
		assert.equal(await many.page.getByText(/tables? restantes?…/).count(), 0);
		await many.context.close();
	});

	it('ticks the running row, shows a partial run for recovery, and dry-runs, replays and clears from the list', async () => {
		const { page, context } = await openShellPage(browser, backend);
		await page.goto(site.origin + '/transfers');
		await page.getByRole('heading', { name: 'Migrations en cours' }).waitFor();
		await page.waitForFunction(() => Number(document.querySelector('progress[aria-label="Progression Clients"]')?.value) > 0);
		// the partial run is shown in recovery form from its full record
		await page.getByText('Conservé : produits').waitFor();
		await page.getByText('En échec : commandes').waitFor();
		await page.getByRole('link', { name: 'Reprendre les tables restantes' }).waitFor();
		await page.screenshot({ path: screenshotPath('transfers-list.png'), fullPage: true });

		const dryButton = page
			.getByRole('row')
			.filter({ hasText: jobs.factures.id })
			.getByRole('button', { name: 'Essai à blanc Factures' });
		await dryButton.click();
		await page.getByRole('dialog', { name: 'Essai à blanc' }).getByRole('button', { name: 'Lancer l’essai' }).click();
		const result = page.getByRole('dialog', { name: "Résultat de l'essai à blanc" });
		await result.getByText('Remplacer la table').first().waitFor();
		await page.keyboard.press('Escape');
		await result.waitFor({ state: 'detached' });
		assert.equal(await dryButton.evaluate((el) => el === document.activeElement), true);

		await page.getByRole('button', { name: 'Rejouer Factures' }).click();
		await page.getByRole('dialog', { name: 'Rejouer la migration' }).getByRole('button', { name: 'Rejouer' }).click();
		const replay = await backend.waitFor(
			async () => (await backend.api('GET', '/api/jobs')).find((j) => j.parent_job_id === jobs.factures.id),
			10000,
			'the replay'
		);
		assert.equal((await waitForJob(backend, replay.id)).status, 'completed');

		// the destination moves out of reach: the next dry run fails
		await backend.api('PUT', `/api/connections/${conns.archive.id}`, {
			...conns.archive,
			database_name: join(backend.files, 'absent', 'archive.db')
		});
		await dryButton.click();
		await page.getByRole('button', { name: 'Lancer l’essai' }).click();
		const failure = page.getByRole('dialog', { name: 'Essai à blanc échoué' });
		await failure.getByText("L'essai à blanc a échoué pour « Factures ».").waitFor();
		await failure.getByRole('button', { name: 'Fermer' }).click();
		await failure.waitFor({ state: 'detached' });

		// cleared right after the replay has finished: the replay, then the run it replayed, go with the
		// other finished runs; the partial run and the running one stay
		await page.getByRole('button', { name: "Vider l'historique" }).click();
		const confirm = page.getByRole('dialog', { name: "Vider l'historique" });
		await confirm.getByRole('button', { name: "Vider l'historique" }).click();
		await confirm.waitFor({ state: 'detached' });
		const left = (await backend.api('GET', '/api/jobs')).map((j) => j.id).sort();
		assert.deepEqual(left, [jobs.clients.id, jobs.stock.id].sort());
		await page.getByRole('row').filter({ hasText: jobs.factures.id }).waitFor({ state: 'detached' });
		assert.equal(await page.getByText('Historique partiellement vidé', { exact: false }).count(), 0);
		await context.close();
	});

	it('follows a running job live without another job’s messages, then interrupts it', async () => {
		const { page, context } = await openShellPage(browser, backend);
		await page.goto(site.origin + `/transfers/${jobs.clients.id}`);
		await page.getByRole('heading', { name: /Détail du transfert/ }).waitFor();
		const metrics = page.getByRole('region', { name: 'Métriques temps réel' });
		await metrics.getByRole('progressbar', { name: 'Progression commandes' }).waitFor();
		await metrics.getByText(/lignes\/s/).first().waitFor();

		const other = await runModel(backend, models.produits);
		assert.equal(other.status, 'completed');
		await page.waitForTimeout(300);
		assert.equal(await metrics.getByRole('progressbar', { name: 'Progression produits' }).count(), 0);
		await metrics.scrollIntoViewIfNeeded();
		await page.screenshot({ path: screenshotPath('transfer-live.png') });

		await page.getByRole('button', { name: 'Interrompre le transfert' }).click();
		await page.getByRole('dialog', { name: 'Interrompre le transfert' }).getByRole('button', { name: 'Interrompre' }).click();
		await page.getByText('Transfert interrompu avec succès.').waitFor();
		assert.equal(await page.getByRole('button', { name: 'Interrompre le transfert' }).count(), 0);
		assert.ok(backend.requests.some((r) => r.method === 'POST' && r.path === `/api/jobs/${jobs.clients.id}/cancel`));
		assert.equal((await waitForJob(backend, jobs.clients.id)).status, 'cancelled');
		await context.close();
	});

});
