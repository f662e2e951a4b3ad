import { after, before, beforeEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, openShellPage, screenshotPath } from './support/browser.js';
import { needsBackend, startBackend } from './support/backend.js';
import { addConnection, addModel, addSqlite, runModel, shopSql, sqliteFile } from './support/seed.js';
import { startStaticServer } from './support/static-server.js';

const buildDir = join(import.meta.dirname, '..', '..', 'build');
const needsHfsqlAndPg =
	(process.env.ODBCSYSINI && process.env.CVX_TEST_PG) || process.env.CVX_REQUIRE_SERVERS === '1'
		? {}
		: { skip: 'needs the HFSQL stand-in driver (ODBCSYSINI) and CVX_TEST_PG' };
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

describe('models pages on the backend', needsBackend(), () => {
	let site, backend, browser, conns;
	const calls = (method, path) =>
		backend.requests.filter((r) => r.method === method && (path instanceof RegExp ? path.test(r.path) : r.path === path));

	before(async () => {
		site = await startStaticServer(buildDir);
		backend = await startBackend();
		browser = await launchBrowser();
		const src = await addSqlite(backend, 'Boutique', sqliteFile(backend, 'boutique.db', shopSql(800000)));
		const dst = await addSqlite(backend, 'Archive', sqliteFile(backend, 'archive.db'));
		const pgUrl = process.env.CVX_TEST_PG ? new URL(process.env.CVX_TEST_PG) : null;
		const pg = await addConnection(backend, {
			name: 'Entrepôt',
			sgbd_type: 'postgresql',
			host: '127.0.0.1',
			port: pgUrl ? Number(pgUrl.port) : 1,
			username: pgUrl ? decodeURIComponent(pgUrl.username) : 'u',
			password: pgUrl ? decodeURIComponent(pgUrl.password) : 'p',
			database_name: pgUrl ? pgUrl.pathname.slice(1) : 'entrepot'
		});
		// an HFSQL server reached through the stand-in driver, which reads this file
		const gestion = sqliteFile(
			backend,
			'GESTION.sqlite',
			"create table FACTURE(id 'Identifiant automatique 8' primary key, libelle 'Texte(50)'); create table CLIENT(id 'Identifiant automatique 8' primary key, nom 'Texte(50)');"
		);
		const hf = await addConnection(backend, {
			name: 'Gestion',
			sgbd_type: 'hfsql',
			hfsql_mode: 'client_server',
			host: '127.0.0.1',
			port: 4900,
			username: 'admin',
			database_name: gestion
		});
		conns = { src, dst, pg, hf };
	});
	after(async () => {
		await browser?.close();
		await site?.close();
		await backend?.stop();
	});
	beforeEach(async () => {
		const active = (job) => job.status === 'pending' || job.status === 'running';
		await backend.waitFor(async () => !(await backend.api('GET', '/api/jobs')).some(active), 60000, 'no run left');
		for (const m of await backend.api('GET', '/api/models')) await backend.api('DELETE', `/api/models/${m.id}`);
		backend.requests.length = 0;
	});

	async function open(path, setup) {
		const opened = await openShellPage(browser, backend);
		if (setup) await setup(opened);
		await opened.page.goto(site.origin + path);
		return opened;
	}

	// An earlier run may have left the model's tables at the destination: their replacement is confirmed.
	async function confirmReplaced(page) {
		const review = page.getByRole('region', { name: 'Plan prêt à être confirmé' });
		await review.getByRole('button', { name: 'Confirmer et lancer' }).waitFor();
		const box = review.getByRole('checkbox', { name: /^Je confirme la suppression/ });
		if ((await box.count()) > 0) await box.check();
	}

		const seedModel = (fields = {}) =>
		addModel(backend, {
			name: 'Ventes vers archive',
			source_connection_id: conns.src.id,
			dest_connection_id: conns.dst.id,
			tables: ['clients', 'produits'],
			...fields
		});

	it('creates a SQLite to SQLite model in three steps, reorders by drag and drop, then refuses a taken name', async () => {
		const { src, dst, hf } = conns;
		const { page, context } = await open('/models/new');
		const continueButton = page.getByRole('button', { name: 'Continuer vers les tables' });
		await page.getByLabel('Nom du modèle').fill('Copie boutique');
		await page.getByLabel('Connexion source').selectOption(src.id);
		const destOptions = await page.getByLabel('Connexion destination').locator('option').allTextContents();
		assert.deepEqual(destOptions, ['Sélectionner une connexion destination', 'Archive (SQLite)', 'Entrepôt (PostgreSQL)']);
		assert.ok(!destOptions.some((o) => o.includes(hf.name)));
		assert.equal(await continueButton.isDisabled(), true);
		await page.getByLabel('Connexion destination').selectOption(dst.id);
		await page.getByText('Aucun espace de destination supplémentaire n’est sélectionnable.').waitFor();
		await page.screenshot({ path: screenshotPath('model-wizard-step1.png'), fullPage: true });
		await continueButton.click();

		await page.getByText('0 / 3 tables sélectionnées').waitFor();
		for (const name of ['clients', 'commandes', 'produits']) {
			await page.getByRole('checkbox', { name, exact: true }).check();
		}
		const order = page.locator('li[aria-label^="Table "]');
		await order.nth(2).waitFor();
		await page.screenshot({ path: screenshotPath('model-wizard-step2.png'), fullPage: true });
		await order.nth(2).dragTo(order.nth(0));
		await page.getByRole('listitem', { name: 'Table produits, position 1' }).waitFor();
		assert.deepEqual(await order.allTextContents().then((t) => t.map((s) => s.replace(/\s+/g, ' ').trim())), [
			'⋮⋮ 1 produits',
			'⋮⋮ 2 clients',
			'⋮⋮ 3 commandes'
		]);

		await page.getByRole('button', { name: 'Continuer vers le résumé' }).click();
		await page.getByText('Résumé du modèle').waitFor();
		await page.screenshot({ path: screenshotPath('model-wizard-step3.png'), fullPage: true });
		await page.getByRole('button', { name: 'Créer le modèle' }).click();
		await page.waitForURL(/\/models$/);
		const body = JSON.parse(calls('POST', '/api/models')[0].body);
		assert.deepEqual(body, {
			name: 'Copie boutique',
			source_connection_id: src.id,
			dest_connection_id: dst.id,
			batch_size: 1000,
			max_concurrency: 4,
			destination_namespace: { mode: 'default', create_policy: 'require_existing', origin: 'user' },
			tables: [
				{ table_name: 'produits', create_table: true, preserve_indexes: true, sort_order: 0 },
				{ table_name: 'clients', create_table: true, preserve_indexes: true, sort_order: 1 },
				{ table_name: 'commandes', create_table: true, preserve_indexes: true, sort_order: 2 }
			]
		});
		await page.getByRole('link', { name: 'Copie boutique' }).waitFor();

		await page.goto(site.origin + '/models/new');
		await page.getByLabel('Nom du modèle').fill('Copie boutique');
		await page.getByLabel('Connexion source').selectOption(src.id);
		await page.getByLabel('Connexion destination').selectOption(dst.id);
		await continueButton.click();
		await page.getByRole('checkbox', { name: 'clients', exact: true }).check();
		await page.getByRole('button', { name: 'Continuer vers le résumé' }).click();
		await page.getByRole('button', { name: 'Créer le modèle' }).click();
		await page.getByText('Un modèle nommé « Copie boutique » existe déjà : choisissez un autre nom.').waitFor();
		assert.equal((await backend.api('GET', '/api/models')).length, 1);
		await context.close();
	});

	it('lists an HFSQL source’s tables and targets an existing PostgreSQL schema', needsHfsqlAndPg, async () => {
		const { hf, pg } = conns;
		const { page, context } = await open('/models/new');
		await page.getByLabel('Nom du modèle').fill('Gestion vers entrepôt');
		await page.getByLabel('Connexion source').selectOption(hf.id);
		await page.getByLabel('Connexion destination').selectOption(pg.id);
		await page.getByRole('radio', { name: 'Choisir un schéma PostgreSQL' }).check();
		assert.equal(await page.getByRole('button', { name: 'Continuer vers les tables' }).isDisabled(), true);
		await page.getByLabel('schéma PostgreSQL', { exact: true }).fill('public');
		await page.screenshot({ path: screenshotPath('model-wizard-namespace.png'), fullPage: true });
		await page.getByRole('button', { name: 'Continuer vers les tables' }).click();
		await page.getByText('0 / 2 tables sélectionnées').waitFor();
		await page.getByRole('checkbox', { name: 'FACTURE', exact: true }).check();
		await page.getByPlaceholder('Mot de passe HFSQL').fill('secret');
		await page.getByRole('button', { name: 'Continuer vers le résumé' }).click();
		await page.getByRole('button', { name: 'Créer le modèle' }).click();
		await page.waitForURL(/\/models$/);
		const body = JSON.parse(calls('POST', '/api/models')[0].body);
		assert.deepEqual(body.destination_namespace, {
			mode: 'explicit',
			name: 'public',
			create_policy: 'require_existing',
			origin: 'user'
		});
		assert.deepEqual(body.tables, [
			{ table_name: 'FACTURE', create_table: true, preserve_indexes: true, hfsql_password: 'secret', sort_order: 0 }
		]);
		const [stored] = await backend.api('GET', '/api/models');
		assert.equal(stored.tables[0].hfsql_password, undefined, 'the password is sealed, never sent back');
		await context.close();
	});

	it('checks the destination, reviews the plan and launches with a five-field body', async () => {
		const model = await seedModel();
		const { page, context } = await open('/models');
		const row = page.locator(`tr[data-model-id="${model.id}"]`);
		await row.getByText('À vérifier').waitFor();
		await row.getByRole('button', { name: 'Contrôler la destination' }).click();
		const review = page.getByRole('region', { name: 'Plan prêt à être confirmé' });
		await review.waitFor();
		await row.getByText('Prêt', { exact: true }).waitFor();
		await review.getByRole('button', { name: '2 collisions · 2 permissions' }).click();
		await page.screenshot({ path: screenshotPath('models-review.png'), fullPage: true });
		await review.getByRole('button', { name: 'Confirmer et lancer' }).click();
		await page.waitForURL(/\/transfers$/);
		const launches = calls('POST', '/api/jobs');
		assert.equal(launches.length, 1);
		const body = JSON.parse(launches[0].body);
		assert.deepEqual(Object.keys(body).sort(), ['launch_request_id', 'model_id', 'model_version', 'plan_hash', 'preflight_token']);
		assert.equal(body.model_id, model.id);
		assert.equal(body.model_version, model.version);
		const check = JSON.parse(calls('POST', `/api/models/${model.id}/destination-preflight`).at(-1).body);
		assert.deepEqual(check, { model_version: model.version });
		assert.match(body.plan_hash, /^[0-9a-f]{64}$/);
		assert.ok(body.preflight_token);
		assert.match(body.launch_request_id, UUID);
		const [job] = await backend.api('GET', '/api/jobs');
		assert.equal(job.model_id, model.id);
		assert.equal(job.execution_snapshot?.destination_plan_hash ?? body.plan_hash, body.plan_hash);
		await context.close();
	});

	it('drops a spent check, and sends nothing once the page clock has passed the expiry', async () => {
		const model = await seedModel();
		// a check already spent cannot be seeded for the page's own token: that launch refusal is made here
		const { page, context } = await open('/models', async ({ page }) => {
			await page.clock.install();
			await page.route('**/api/jobs', (route) =>
				route.request().method() === 'POST'
					? route.fulfill({
							status: 409,
							contentType: 'application/json',
							body: JSON.stringify({ error: 'preflight already consumed', code: 'PREFLIGHT_ALREADY_CONSUMED' })
						})
					: route.continue()
			);
		});
		const row = page.locator(`tr[data-model-id="${model.id}"]`);
		await row.getByRole('button', { name: 'Contrôler la destination' }).click();
		await confirmReplaced(page);
		await page.getByRole('button', { name: 'Confirmer et lancer' }).click();
		await page.getByText('Impossible de lancer la migration. Relancez le contrôle de destination.').waitFor();
		await row.getByText('À vérifier').waitFor();
		assert.equal(await page.getByRole('region', { name: 'Plan prêt à être confirmé' }).count(), 0);

		await row.getByRole('button', { name: 'Contrôler la destination' }).click();
		await page.getByRole('button', { name: 'Confirmer et lancer' }).waitFor();
		await confirmReplaced(page);
		await page.clock.fastForward('20:00');
		await page.getByRole('button', { name: 'Confirmer et lancer' }).click();
		await page.getByText('Le contrôle de destination a expiré ou est invalide. Relancez-le.').waitFor();
		assert.equal(calls('POST', '/api/jobs').length, 1, 'only the refused launch reached the backend');
		await row.getByText('À vérifier').waitFor();
		await context.close();
	});

	it('shows a model not yet analysed, and closes its menu on Escape', async () => {
		const model = await seedModel();
		const { page, context } = await open('/models');
		const row = page.locator(`tr[data-model-id="${model.id}"]`);
		await row.getByText('Non analysé').waitFor();

		const actions = row.getByRole('button', { name: 'Actions' });
		await actions.click();
		await row.getByRole('menuitem', { name: 'Dupliquer' }).focus();
		await page.keyboard.press('Escape');
		await row.getByRole('menu').waitFor({ state: 'detached' });
		assert.equal(await actions.evaluate((el) => el === document.activeElement), true);
		await context.close();
	});

	it('pages twelve models at a time and shows why a model with running transfers is not deleted', async () => {
		const first = await seedModel({ name: 'Modèle 01', tables: ['clients', 'commandes'] });
		for (let i = 2; i <= 13; i++) await seedModel({ name: `Modèle ${String(i).padStart(2, '0')}` });
		const job = await runModel(backend, first, { wait: false });
		await backend.waitFor(async () => (await backend.api('GET', `/api/jobs/${job.id}`)).status === 'running', 10000, 'the run');
		const { page, context } = await open('/models');
		await page.getByText('13 modèles à examiner').waitFor();
		assert.equal(await page.locator('tr[data-model-id]').count(), 12);
		await page.getByRole('navigation', { name: 'Pagination' }).getByRole('button', { name: 'Page 2' }).waitFor();

		const row = page.locator(`tr[data-model-id="${first.id}"]`);
		await row.getByRole('button', { name: 'Actions' }).click();
		await row.getByRole('menuitem', { name: 'Supprimer' }).click();
		const dialog = page.getByRole('dialog', { name: 'Supprimer le modèle' });
		await dialog.getByText('Supprimer « Modèle 01 » ? Cette action est irréversible.').waitFor();
		await dialog.getByRole('button', { name: 'Supprimer' }).click();
		await page.getByText('Ce modèle a des transferts en attente ou en cours : attendez leur fin ou annulez-les avant de le supprimer.').waitFor();

		const second = page.locator('tr[data-model-id]').nth(1);
		await second.getByRole('button', { name: 'Actions' }).click();
		await second.getByRole('menuitem', { name: 'Supprimer' }).click();
		await dialog.getByRole('button', { name: 'Supprimer' }).click();
		await page.getByText('12 modèles à examiner').waitFor();
		assert.equal(await page.getByRole('navigation', { name: 'Pagination' }).count(), 0);
		await context.close();
	});
});
