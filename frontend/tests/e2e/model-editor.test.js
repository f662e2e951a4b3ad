import { after, before, describe, it } from 'node:test';
import { writeFileSync } from 'node:fs';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, openShellPage, screenshotPath } from './support/browser.js';
import { needsBackend, startBackend } from './support/backend.js';
import { addModel, addSqlite, runModel, shopSql, sqliteFile } from './support/seed.js';
import { startStaticServer } from './support/static-server.js';

const buildDir = join(import.meta.dirname, '..', '..', 'build');

describe('model editor on the backend', needsBackend(), () => {
	let site, backend, browser, conns;
	let n = 0;
	const calls = (method, path) =>
		backend.requests.filter((r) => r.method === method && (path instanceof RegExp ? path.test(r.path) : r.path === path));

	before(async () => {
		site = await startStaticServer(buildDir);
		backend = await startBackend();
		browser = await launchBrowser();
		conns = {
			src: await addSqlite(backend, 'Boutique', sqliteFile(backend, 'boutique.db', shopSql(0) + 'alter table commandes add column produit_id integer;')),
			dst: await addSqlite(backend, 'Entrepôt', sqliteFile(backend, 'entrepot.db')),
			other: await addSqlite(backend, 'Journal', sqliteFile(backend, 'journal.db', 'create table journal(id integer primary key, texte text);'))
		};
	});
	after(async () => {
		await browser?.close();
		await site?.close();
		await backend?.stop();
	});

	const seed = (fields = {}) =>
		addModel(backend, {
			name: `Ventes vers entrepôt ${++n}`,
			source_connection_id: conns.src.id,
			dest_connection_id: conns.dst.id,
			batch_size: 2000,
			tables: ['clients', 'commandes', 'produits'],
			foreign_keys: [
				{ table_name: 'commandes', columns: ['client_id'], referenced_table: 'clients', referenced_columns: ['id'], relation_type: 'many_to_one' },
				{ table_name: 'commandes', columns: ['produit_id'], referenced_table: 'produits', referenced_columns: ['id'], relation_type: 'many_to_one' }
			],
			...fields
		});

	async function open(id) {
		const opened = await openShellPage(browser, backend);
		await opened.page.goto(`${site.origin}/models/${id}`);
		await opened.page.getByRole('heading', { name: /^Modifier :/ }).waitFor();
		return opened;
	}

	it('edits and saves the model with only the keys between selected tables', async () => {
		const model = await seed();
		for (let i = 0; i < 11; i++) await runModel(backend, model);
		const { src, dst: pg } = conns;
		const { page, context } = await open(model.id);
		await page.getByText('Page 1 · 11 exécutions au total').waitFor();
		await page.getByRole('cell', { name: 'Terminé' }).first().waitFor();
		await page.screenshot({ path: screenshotPath('model-editor-workspace.png') });
		await page.locator('#mappings').scrollIntoViewIfNeeded();
		await page.screenshot({ path: screenshotPath('model-editor-mappings.png') });
		await page.locator('#history').scrollIntoViewIfNeeded();
		await page.screenshot({ path: screenshotPath('model-editor-history.png') });
		await page.getByLabel('Nom du modèle').fill('Ventes 2026');
		// without the products, their key goes too
		await page.getByRole('checkbox', { name: 'produits', exact: true }).uncheck();
		await page.getByRole('button', { name: 'Enregistrer le modèle' }).click();
		await page.waitForURL(/\/models\/?$/);
		const [put] = calls('PUT', `/api/models/${model.id}`);
		const body = JSON.parse(put.body);
		assert.equal(body.name, 'Ventes 2026');
		assert.equal((await backend.api('GET', `/api/models/${model.id}`)).name, 'Ventes 2026');
		assert.equal(body.source_connection_id, src.id);
		assert.equal(body.dest_connection_id, pg.id);
		assert.equal(body.batch_size, 2000);
		assert.equal(body.active_schema_id, '');
		assert.deepEqual(body.foreign_keys.map((k) => k.referenced_table), ['clients']);
		assert.ok(body.tables.every((t) => !('hfsql_password' in t)));
		await context.close();
	});

	it('empties the tables when the source changes', async () => {
		const model = await seed();
		const { other } = conns;
		const { page, context } = await open(model.id);
		await page.getByText('3 / 3 tables sélectionnées').waitFor();
		await page.getByLabel('Connexion source').selectOption(other.id);
		await page.getByText('0 / 1 tables sélectionnées').waitFor();
		await context.close();
	});

	it('saves a schema, activates it, and shows the refusal to delete the active one', async () => {
		const model = await seed();
		await backend.api('POST', '/api/transfer-schemas', {
			model_id: model.id,
			name: 'Types v1',
			column_mappings: [{ table_name: 'clients', column_name: 'nom', target_type: 'TEXT', is_custom: true }],
			transformations: []
		});
		const { page, context } = await open(model.id);
		await page.getByRole('button', { name: "Charger ce schéma dans l'éditeur : Types v1" }).click();
		await page.getByRole('button', { name: 'Sauvegarder le schéma' }).click();
		const dialog = page.getByRole('dialog');
		await dialog.getByText('1 correspondance et 0 recettes seront sauvegardées dans cette version.').waitFor();
		await dialog.getByLabel('Nom du schéma').fill('Types v2');
		await dialog.getByRole('button', { name: 'Sauvegarder' }).click();
		await page.getByRole('radio', { name: 'Activer Types v2 pour les prochaines migrations' }).check();
		await backend.waitFor(() => calls('PUT', `/api/models/${model.id}/active-schema`).length === 1);
		await page.getByText('Actif').waitFor();
		await page.getByRole('button', { name: 'Supprimer ce schéma : Types v2' }).click();
		await page.getByRole('button', { name: 'Confirmer la suppression de Types v2' }).click();
		await page.getByText('active transfer schema must be deselected before deletion').waitFor();
		assert.equal(await page.getByRole('radio', { name: /^Activer / }).count(), 2);
		await page.getByRole('heading', { name: 'Schémas sauvegardés' }).scrollIntoViewIfNeeded();
		await page.screenshot({ path: screenshotPath('model-editor-schemas.png') });
		await context.close();
	});

	it('runs a type analysis and a check, then exports the report', async () => {
		const model = await seed();
		const { page, context } = await open(model.id);
		await page.getByRole('button', { name: 'Analyser les types' }).click();
		await page.getByText("Résultat de l'analyse").waitFor();
		assert.equal(calls('POST', `/api/models/${model.id}/analyze-types`).length, 1);
		await page.getByText("Résultat de l'analyse").scrollIntoViewIfNeeded();
		await page.screenshot({ path: screenshotPath('model-editor-type-analysis.png') });

		await page.getByRole('button', { name: 'Contrôler avant transfert', exact: true }).last().click();
		await page.getByRole('button', { name: 'Exporter le rapport JSON' }).waitFor({ timeout: 20000 });
		await page.screenshot({ path: screenshotPath('model-editor-check-report.png') });
		await page.getByRole('button', { name: 'Exporter le rapport JSON' }).click();
		const written = await page.waitForFunction(() => window.__bridgeCalls.find((c) => c.command === 'fs.write_file'));
		const call = await written.jsonValue();
		assert.equal(call.args.path, `/home/test/corvane-preflight-${model.id}.json`);
		const report = JSON.parse(Buffer.from(call.args.contents).toString('utf8'));
		assert.deepEqual(report.tables.map((t) => t.name).sort(), ['clients', 'commandes', 'produits']);
		await context.close();
	});

	it('previews and applies an analysis export, then lists the new schema', async () => {
		const model = await seed();
		const { page, context } = await open(model.id);
		await page.getByLabel('Fichier d’export d’analyse (.csv ou .json, 5 Mo au plus)').setInputFiles(join(import.meta.dirname, 'fixtures', 'analysis-export.csv'));
		await page.getByText(/index seront créés|index sera créé/).first().waitFor();
		await page.getByText(/index seront créés|index sera créé/).first().scrollIntoViewIfNeeded();
		await page.screenshot({ path: screenshotPath('model-editor-import-preview.png') });
		const [preview] = calls('POST', `/api/models/${model.id}/analysis-export/preview`);
		assert.equal(JSON.parse(preview.body).filename, 'analysis-export.csv');
		// the table the model does not know is listed
		assert.equal(await page.getByText('ARCHIVES', { exact: true }).count(), 1);
		await page.getByRole('button', { name: 'Appliquer', exact: true }).click();
		await page.getByText(/clés? enregistrées? dans le schéma « Export d'analyse », désormais actif sur ce modèle\./).waitFor();
		await page.getByRole('radio', { name: "Activer Export d'analyse pour les prochaines migrations" }).waitFor();
		assert.equal(await page.getByRole('radio', { name: "Activer Export d'analyse pour les prochaines migrations" }).isChecked(), true);
		assert.ok((await backend.api('GET', `/api/models/${model.id}`)).active_schema_id);
		await context.close();
	});
});
