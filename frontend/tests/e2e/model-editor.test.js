import { after, before, beforeEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, openShellPage, screenshotPath } from './support/browser.js';
import { connectionCatalogue } from './support/connections.js';
import { editorRoutes } from './support/editor.js';
import { modelCatalogue } from './support/models.js';
import { startStaticServer } from './support/static-server.js';
import { startTestBackend } from './support/test-backend.js';

const buildDir = join(import.meta.dirname, '..', '..', 'build');

describe('model editor on the test backend', () => {
	let site, backend, browser;
	const connections = connectionCatalogue();
	const models = modelCatalogue();
	const calls = (method, path) =>
		backend.requests.filter((r) => r.method === method && (path instanceof RegExp ? path.test(r.path) : r.path === path));

	before(async () => {
		site = await startStaticServer(buildDir);
		backend = await startTestBackend({
			routes: { ...connections.routes, ...models.routes, ...editorRoutes(models) }
		});
		browser = await launchBrowser();
	});
	after(async () => {
		await browser?.close();
		await backend?.stop().catch(() => {});
		await site?.close();
	});
	beforeEach(() => {
		connections.reset();
		models.reset();
		models.state.history = {};
		backend.requests.length = 0;
		for (const name of ['clients', 'commandes']) {
			connections.setTable(
				name,
				{
					Name: name,
					Columns: [
						{ Name: 'id', DataType: 'INTEGER', IsNullable: false, IsPrimaryKey: true },
						{ Name: 'nom', DataType: 'VARCHAR(80)', IsNullable: true },
						...(name === 'commandes' ? [{ Name: 'client_id', DataType: 'INTEGER', IsNullable: false }] : [])
					],
					Indexes: [],
					ForeignKeys: []
				},
				{ columns: [], rows: [], count: 0 }
			);
		}
	});

	function seed(fields = {}) {
		const src = connections.add({ name: 'Boutique', sgbd_type: 'mysql', database_name: 'boutique' });
		const pg = connections.add({ name: 'Entrepôt', sgbd_type: 'postgresql', database_name: 'entrepot' });
		const other = connections.add({ name: 'Archive', sgbd_type: 'mariadb', database_name: 'archive' });
		models.state.tables[src.id] = ['clients', 'commandes', 'produits'];
		models.state.tables[other.id] = ['journal'];
		const model = models.add({
			name: 'Ventes vers entrepôt',
			source_connection_id: src.id,
			dest_connection_id: pg.id,
			batch_size: 2000,
			tables: [
				{ table_name: 'clients', create_table: true, preserve_indexes: true, sort_order: 0 },
				{ table_name: 'commandes', create_table: true, preserve_indexes: true, sort_order: 1 }
			],
			foreign_keys: [
				{ table_name: 'commandes', columns: ['client_id'], referenced_table: 'clients', referenced_columns: ['id'], relation_type: 'many_to_one' },
				{ table_name: 'commandes', columns: ['produit_id'], referenced_table: 'produits', referenced_columns: ['id'], relation_type: 'many_to_one' }
			],
			...fields
		});
		models.state.history[model.id] = Array.from({ length: 11 }, (_, i) => ({
			id: `job-${i}`,
			status: i === 0 ? 'partial' : 'completed',
			started_at: '2026-03-01T10:05:00Z',
			total_rows_read: 12500,
			total_rows_written: 12400,
			duration_ms: 125400,
			triggered_by: i % 2 ? 'manual' : 'schedule'
		}));
		return { src, pg, other, model };
	}

	async function open(id) {
		const opened = await openShellPage(browser, backend);
		await opened.page.goto(`${site.origin}/models/${id}`);
		await opened.page.getByRole('heading', { name: /^Modifier :/ }).waitFor();
		return opened;
	}

	it('edits and saves the model with only the keys between selected tables', async () => {
		const { model, src, pg } = seed();
		const { page, context } = await open(model.id);
		await page.getByText('Page 1 · 11 exécutions au total').waitFor();
		await page.getByRole('cell', { name: 'Partiel' }).first().waitFor();
		await page.screenshot({ path: screenshotPath('model-editor-workspace.png') });
		await page.locator('#mappings').scrollIntoViewIfNeeded();
		await page.screenshot({ path: screenshotPath('model-editor-mappings.png') });
		await page.locator('#history').scrollIntoViewIfNeeded();
		await page.screenshot({ path: screenshotPath('model-editor-history.png') });
		await page.getByLabel('Nom du modèle').fill('Ventes 2026');
		await page.getByRole('button', { name: 'Enregistrer le modèle' }).click();
		await page.waitForURL(/\/models\/?$/);
		const [put] = calls('PUT', `/api/models/${model.id}`);
		const body = JSON.parse(put.body);
		assert.equal(body.name, 'Ventes 2026');
		assert.equal(body.source_connection_id, src.id);
		assert.equal(body.dest_connection_id, pg.id);
		assert.equal(body.batch_size, 2000);
		assert.equal(body.active_schema_id, '');
		assert.deepEqual(body.foreign_keys.map((k) => k.referenced_table), ['clients']);
		assert.ok(body.tables.every((t) => !('hfsql_password' in t)));
		await context.close();
	});

	it('keeps a legacy model unsaved until confirmed, and a source change empties the tables', async () => {
		const { model, other } = seed({ destination_namespace: null });
		const { page, context } = await open(model.id);
		const save = page.getByRole('button', { name: 'Enregistrer le modèle' });
		assert.equal(await save.isDisabled(), true);
		await page.getByLabel('J’ai vérifié et je confirme cette destination historique avant d’enregistrer.').check();
		assert.equal(await save.isDisabled(), false);
		await page.getByText('2 / 3 tables sélectionnées').waitFor();
		await page.getByLabel('Connexion source').selectOption(other.id);
		await page.getByText('0 / 1 tables sélectionnées').waitFor();
		await context.close();
	});

	it('saves a schema, activates it, and shows the refusal to delete the active one', async () => {
		const { model } = seed();
		models.state.schemas[model.id] = [
			{
				id: 'schema-old',
				model_id: model.id,
				name: 'Types v1',
				column_mappings: [{ table_name: 'clients', column_name: 'nom', target_type: 'TEXT', is_custom: true }],
				transformations: [],
				created_at: '2026-02-10T09:00:00Z'
			}
		];
		const { page, context } = await open(model.id);
		await page.getByRole('button', { name: "Charger ce schéma dans l'éditeur : Types v1" }).click();
		await page.getByRole('button', { name: 'Sauvegarder le schéma' }).click();
		const dialog = page.getByRole('dialog');
		await dialog.getByText('1 mapping et 0 recettes seront sauvegardés dans cette version.').waitFor();
		await dialog.getByLabel('Nom du schéma').fill('Types v2');
		await dialog.getByRole('button', { name: 'Sauvegarder' }).click();
		await page.getByRole('radio', { name: 'Activer Types v2 pour les prochaines migrations' }).check();
		await backend.waitFor(() => calls('PUT', `/api/models/${model.id}/active-schema`).length === 1);
		await page.getByText('Actif').waitFor();
		await page.getByRole('button', { name: 'Supprimer ce schéma : Types v2' }).click();
		await page.getByRole('button', { name: 'Confirmer la suppression de Types v2' }).click();
		await page.getByText('Ce schéma est actif : activez-en un autre avant de le supprimer.').waitFor();
		assert.equal(await page.getByRole('radio', { name: /^Activer / }).count(), 2);
		await page.getByRole('heading', { name: 'Schémas sauvegardés' }).scrollIntoViewIfNeeded();
		await page.screenshot({ path: screenshotPath('model-editor-schemas.png') });
		await context.close();
	});

	it('runs a type analysis and a check, then exports the report', async () => {
		const { model } = seed();
		models.state.typeAnalysis = {
			compatibility_percentage: 92,
			critical_count: 1,
			warning_count: 1,
			info_count: 0,
			columns: [
				{ table_name: 'clients', column_name: 'nom', source_type: 'VARCHAR(80)', severity: 'critical', problem: 'Texte trop long pour la cible.', proposed_type: 'VARCHAR(255)', alternatives: ['TEXT', 'varchar(255)'], field_role: '' },
				{ table_name: 'commandes', column_name: 'id', source_type: 'INTEGER', severity: 'warning', problem: 'Auto-incrément converti.', proposed_type: 'BIGINT', alternatives: ['INTEGER'], field_role: 'pk' }
			]
		};
		models.state.preflightReport = {
			verdict: 'warning',
			tables: [
				{ name: 'clients', status: 'ok', columns: [{ name: 'id', status: 'compatible' }], source_rows: 120, target_rows: 0, ddl: 'CREATE TABLE clients (id integer primary key)' },
				{ name: 'commandes', status: 'ok', columns: [{ name: 'id', status: 'type_differs' }], source_rows: 900 }
			],
			findings: [{ severity: 'warning', message: 'La table clients sera remplacée.', table: 'clients' }],
			foreign_key_suggestions: [
				{ name: 'fk', table_name: 'commandes', columns: ['client_id'], referenced_table: 'clients', referenced_columns: ['id'], origin: 'inferred', confidence: 0.9, relation_type: 'many_to_one' }
			],
			orphan_checks: [{ table_name: 'commandes', column: 'client_id', referenced_table: 'clients', orphan_rows: 2 }],
			diagnostics: { duration_ms: 3200, slowest_steps: [{ phase: 'source_count', table: 'commandes', duration_ms: 2100 }] }
		};
		const { page, context } = await open(model.id);
		await page.getByRole('button', { name: 'Analyser les types' }).click();
		await page.getByText('Critiques (1)').waitFor();
		await page.getByRole('checkbox', { name: 'Sélectionner clients.nom' }).check();
		assert.deepEqual(await page.getByRole('combobox', { name: 'Type cible…' }).locator('option:not([disabled])').allTextContents(), ['VARCHAR(255)', 'TEXT']);
		await page.getByRole('button', { name: 'TEXT', exact: true }).click();
		await page.getByText('personnalisé').first().waitFor();
		await page.getByText('Résultat de l\'analyse').scrollIntoViewIfNeeded();
		await page.screenshot({ path: screenshotPath('model-editor-type-analysis.png') });

		await page.getByRole('button', { name: 'Contrôler avant transfert', exact: true }).last().click();
		await page.getByText(/table 2 sur 2/).waitFor();
		await page.getByText('Validation requise').waitFor({ timeout: 10000 });
		await page.getByRole('button', { name: 'Ajouter la relation détectée' }).click();
		await page.getByRole('button', { name: 'Ajoutée au modèle' }).waitFor();
		await page.getByText('Validation requise').scrollIntoViewIfNeeded();
		await page.screenshot({ path: screenshotPath('model-editor-check-report.png') });
		await page.getByRole('button', { name: 'Exporter le rapport JSON' }).click();
		const written = await page.waitForFunction(() => window.__bridgeCalls.find((c) => c.command === 'fs.write_file'));
		const call = await written.jsonValue();
		assert.match(JSON.stringify(call.args), /corvane-preflight-model-1\.json/);
		await context.close();
	});

	it('previews and applies an analysis export, then lists the new schema', async () => {
		const { model } = seed();
		models.state.exportSummary = {
			format: 'csv',
			tables_in_file: 3,
			tables_matched: 2,
			to_create: [{ table: 'clients', column: 'code' }],
			unique_to_create: [{ table: 'commandes', column: 'numero' }],
			already_covered: [{ table: 'clients', column: 'id', reason: 'clé primaire de la source' }],
			composite: [{ table: 'lignes', columns: ['cmd', 'num'] }],
			unknown_tables: ['ARCHIVES'],
			warnings: ['Les clés composées sont à poser à la main.'],
			counts: { to_create: 1, unique_to_create: 1, already_covered: 1, unknown_tables: 1 }
		};
		const { page, context } = await open(model.id);
		await page.getByLabel('Fichier d’export d’analyse (.csv ou .json, 5 Mo au plus)').setInputFiles(join(import.meta.dirname, 'fixtures', 'schema.csv'));
		await page.getByText('2 index seront créés').waitFor();
		await page.getByText('2 index seront créés').scrollIntoViewIfNeeded();
		await page.screenshot({ path: screenshotPath('model-editor-import-preview.png') });
		const [preview] = calls('POST', `/api/models/${model.id}/analysis-export/preview`);
		assert.equal(JSON.parse(preview.body).filename, 'schema.csv');
		await page.getByRole('button', { name: 'Appliquer', exact: true }).click();
		await page.getByText("2 clés enregistrées dans le schéma « Export d'analyse », désormais actif sur ce modèle.").waitFor();
		await page.getByRole('radio', { name: "Activer Export d'analyse pour les prochaines migrations" }).waitFor();
		assert.equal(await page.getByRole('radio', { name: "Activer Export d'analyse pour les prochaines migrations" }).isChecked(), true);
		await context.close();
	});
});
