import { after, before, beforeEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, openShellPage, screenshotPath } from './support/browser.js';
import { needsBackend, startBackend } from './support/backend.js';
import { addConnection, addModel, sqliteFile } from './support/seed.js';
import { startStaticServer } from './support/static-server.js';

const buildDir = join(import.meta.dirname, '..', '..', 'build');
const pgUrl = process.env.CVX_TEST_PG ? new URL(process.env.CVX_TEST_PG) : null;
const needsPg = pgUrl || process.env.CVX_REQUIRE_SERVERS === '1' ? {} : { skip: 'CVX_TEST_PG is not set' };

describe('connections pages on the backend', needsBackend(), () => {
	let site, backend, browser;
	const calls = (method, path) =>
		backend.requests.filter((r) => r.method === method && (path instanceof RegExp ? path.test(r.path) : r.path === path));

	before(async () => {
		site = await startStaticServer(buildDir);
		backend = await startBackend();
		browser = await launchBrowser();
	});
	after(async () => {
		await browser?.close();
		await site?.close();
		await backend?.stop();
	});
	beforeEach(async () => {
		for (const m of await backend.api('GET', '/api/models')) await backend.api('DELETE', `/api/models/${m.id}`);
		for (const c of await backend.api('GET', '/api/connections')) await backend.api('DELETE', `/api/connections/${c.id}`);
		backend.requests.length = 0;
	});
	const connections = () => backend.api('GET', '/api/connections');
	const unreachable = { host: '127.0.0.1', port: 1, username: 'u', password: 'p', database_name: 'd' };

	async function open(path) {
		const opened = await openShellPage(browser, backend);
		await opened.page.goto(site.origin + path);
		return opened;
	}

	it('creates and tests a connection, and refuses a taken name with the backend text', needsPg, async () => {
		const { page, context } = await open('/connections');
		await page.getByText('Aucune connexion configurée').waitFor();
		assert.equal(await page.getByRole('button', { name: 'Tester toutes' }).count(), 0);
		await page.getByRole('button', { name: 'Créer votre première connexion' }).click();
		const dialog = page.getByRole('dialog', { name: 'Nouvelle connexion' });
		await dialog.waitFor();
		await dialog.getByLabel('Nom de la connexion').fill('Production');
		await dialog.getByLabel('Type de base de données').selectOption('postgresql');
		assert.equal(await dialog.getByLabel('Port').inputValue(), '5432');
		await dialog.getByLabel('Hôte').fill(pgUrl.hostname);
		await dialog.getByLabel('Port').fill(pgUrl.port);
		await dialog.getByLabel('Nom de la base').fill(pgUrl.pathname.slice(1));
		await dialog.getByLabel('Utilisateur').fill(decodeURIComponent(pgUrl.username));
		await dialog.getByLabel('Mot de passe', { exact: true }).fill(decodeURIComponent(pgUrl.password));
		await page.screenshot({ path: screenshotPath('connections-form.png') });
		await dialog.getByRole('button', { name: 'Enregistrer et tester' }).click();
		await dialog.waitFor({ state: 'detached' });
		const [saved] = await connections();
		assert.equal(calls('POST', `/api/connections/${saved.id}/test`).length, 1);
		const created = JSON.parse(calls('POST', '/api/connections')[0].body);
		assert.deepEqual(created, {
			name: 'Production',
			sgbd_type: 'postgresql',
			host: pgUrl.hostname,
			port: Number(pgUrl.port),
			username: decodeURIComponent(pgUrl.username),
			password: decodeURIComponent(pgUrl.password),
			database_name: pgUrl.pathname.slice(1)
		});
		assert.equal(saved.password, undefined, 'the password never comes back');

		const card = page.locator('article').filter({ hasText: 'Production' });
		await card.getByRole('button', { name: 'Tester' }).click();
		await card.getByText('Connecté').waitFor();
		await card.getByText(/^Testé à \d\d:\d\d$/).waitFor();

		await page.getByRole('button', { name: 'Ajouter une connexion' }).click();
		await dialog.getByLabel('Nom de la connexion').fill('Production');
		await dialog.getByLabel('Utilisateur').fill('root');
		await dialog.getByRole('button', { name: 'Enregistrer et tester' }).click();
		const text = 'Une connexion nommée « Production » existe déjà : choisissez un autre nom.';
		await dialog.getByText(text).first().waitFor();
		assert.equal(await dialog.getByText(text).count(), 1, 'said once');
		assert.equal((await connections()).length, 1);
		assert.equal(await page.locator('article').count(), 1);
		await context.close();
	});

	it('keeps the dialog open when the new connection fails its test, listing it already', async () => {
		await addConnection(backend, { name: 'Existante', sgbd_type: 'mysql', ...unreachable });
		const { page, context } = await open('/connections');
		await page.getByRole('button', { name: 'Ajouter une connexion' }).click();
		const dialog = page.getByRole('dialog', { name: 'Nouvelle connexion' });
		await dialog.getByLabel('Nom de la connexion').fill('Distante');
		await dialog.getByLabel('Type de base de données').selectOption('postgresql');
		await dialog.getByLabel('Hôte').fill('127.0.0.1');
		await dialog.getByLabel('Port').fill('1');
		await dialog.getByLabel('Utilisateur').fill('admin');
		await dialog.getByRole('button', { name: 'Enregistrer et tester' }).click();
		const failure = dialog.getByText('Connexion enregistrée, mais le test a échoué : ', { exact: false });
		await failure.first().waitFor();
		assert.equal(await failure.count(), 1, 'the error is said once');
		assert.match((await failure.textContent()).trim(), /^Connexion enregistrée, mais le test a échoué : Le serveur de base de données ne répond pas/);
		assert.equal((await failure.textContent()).match(/refused/gi)?.length, 1, 'the driver text once');
		const card = page.locator('article').filter({ hasText: 'Distante' });
		assert.equal(await card.count(), 1);
		await card.getByText('Déconnecté').waitFor();
		await card.getByText(/^Échec à \d\d:\d\d$/).waitFor();
		await dialog.getByRole('button', { name: 'Annuler' }).click();
		await dialog.waitFor({ state: 'detached' });
		await context.close();
	});

	it('saves a retry after a failed test over the same connection, and the card keeps the result', needsPg, async () => {
		const { page, context } = await open('/connections');
		await page.getByRole('button', { name: /Créer votre première connexion|Ajouter une connexion/ }).click();
		const dialog = page.getByRole('dialog', { name: 'Nouvelle connexion' });
		await dialog.getByLabel('Nom de la connexion').fill('Corrigée');
		await dialog.getByLabel('Type de base de données').selectOption('postgresql');
		await dialog.getByLabel('Hôte').fill(pgUrl.hostname);
		await dialog.getByLabel('Port').fill(pgUrl.port);
		await dialog.getByLabel('Nom de la base').fill(pgUrl.pathname.slice(1));
		await dialog.getByLabel('Utilisateur').fill(decodeURIComponent(pgUrl.username));
		await dialog.getByLabel('Mot de passe', { exact: true }).fill('pas-le-bon');
		await dialog.getByRole('button', { name: 'Enregistrer et tester' }).click();
		await dialog.getByText('Identifiants incorrects', { exact: false }).waitFor();
		await dialog.getByLabel('Mot de passe', { exact: true }).fill(decodeURIComponent(pgUrl.password));
		await dialog.getByRole('button', { name: 'Enregistrer et tester' }).click();
		await dialog.waitFor({ state: 'detached' });
		const saved = (await connections()).filter((c) => c.name === 'Corrigée');
		assert.equal(saved.length, 1, 'one connection, updated');
		assert.equal(calls('PUT', `/api/connections/${saved[0].id}`).length, 1);
		const card = page.locator('article').filter({ hasText: 'Corrigée' });
		await card.getByText('Connecté').waitFor();
		// away and back inside the interface: the card still tells the last test
		await page.getByRole('link', { name: 'Migrations', exact: true }).first().click();
		await page.waitForURL(/\/transfers$/);
		await page.getByRole('link', { name: 'Connexions', exact: true }).first().click();
		await card.getByText('Connecté').waitFor();
		await card.getByText(/^Testé à \d\d:\d\d$/).waitFor();
		await context.close();
	});

	it('tests every connection at once, only the unreachable ones failing', async () => {
		await addConnection(backend, { name: 'Alpha', sgbd_type: 'sqlite', database_name: sqliteFile(backend, 'alpha.db') });
		await addConnection(backend, { name: 'Beta', sgbd_type: 'postgresql', ...unreachable });
		await addConnection(backend, { name: 'Gamma', sgbd_type: 'sqlite', database_name: sqliteFile(backend, 'gamma.db') });
		// MariaDB's client says "Can't connect to server on '127.0.0.1' (115)" for a closed port
		await addConnection(backend, { name: 'Delta', sgbd_type: 'mariadb', ...unreachable });
		const { page, context } = await open('/connections');
		await page.getByRole('button', { name: 'Tester toutes' }).click();
		const card = (name) => page.locator('article').filter({ hasText: name });
		for (const name of ['Beta', 'Delta']) {
			await card(name).getByText('Déconnecté').waitFor();
			await card(name).getByText(/Le serveur de base de données ne répond pas ou refuse la connexion\./).waitFor();
		}
		await card('Alpha').getByText('Connecté').waitFor();
		await card('Gamma').getByText('Connecté').waitFor();
		await card('Gamma').getByText('Fichier local').waitFor();
		assert.equal(calls('POST', /\/test$/).length, 4);
		await page.screenshot({ path: screenshotPath('connections-list.png'), fullPage: true });
		await context.close();
	});

	it('shows 12 cards a page, drops the pager after a deletion, and keeps a refused deletion in the dialog', async () => {
		const bases = [];
		for (let i = 1; i <= 13; i++) {
			bases.push(await addConnection(backend, { name: `Base ${String(i).padStart(2, '0')}`, sgbd_type: 'postgresql', ...unreachable }));
		}
		// a connection a model uses is not deleted
		await addModel(backend, { name: 'Lié', source_connection_id: bases[0].id, dest_connection_id: bases[2].id, tables: ['t'] });
		const { page, context } = await open('/connections');
		await page.locator('article').first().waitFor();
		assert.equal(await page.locator('article').count(), 12);
		const pager = page.getByRole('navigation', { name: 'Pagination' });
		await pager.getByRole('button', { name: 'Page 2' }).click();
		await page.locator('article').filter({ hasText: 'Base 13' }).waitFor();

		await pager.getByRole('button', { name: 'Page 1' }).click();
		await page.locator('article').filter({ hasText: 'Base 01' }).getByRole('button', { name: 'Supprimer' }).click();
		const confirm = page.getByRole('dialog', { name: 'Supprimer la connexion' });
		await confirm
			.getByText('Êtes-vous sûr de vouloir supprimer la connexion « Base 01 » ? Cette action est irréversible.')
			.waitFor();
		await confirm.getByRole('button', { name: 'Supprimer' }).click();
		await confirm.getByText('failed to delete connection').waitFor();
		assert.equal((await connections()).length, 13);
		await confirm.getByRole('button', { name: 'Annuler' }).click();
		await confirm.waitFor({ state: 'detached' });

		await page.locator('article').filter({ hasText: 'Base 02' }).getByRole('button', { name: 'Supprimer' }).click();
		await confirm.getByText(/« Base 02 »/).waitFor();
		await confirm.getByRole('button', { name: 'Supprimer' }).click();
		await confirm.waitFor({ state: 'detached' });
		await pager.waitFor({ state: 'detached' });
		assert.equal(await page.locator('article').count(), 12);
		await context.close();
	});

	it('edits a connection found in the list, sending an empty password and testing nothing', async () => {
		const prod = await addConnection(backend, { name: 'Prod', sgbd_type: 'mariadb', host: 'db', port: 3307, username: 'admin', password: 'gardé' });
		const { page, context } = await open('/connections');
		await page.getByRole('button', { name: 'Modifier' }).click();
		await page.getByRole('heading', { level: 1, name: 'Modifier : Prod' }).waitFor();
		assert.equal(new URL(page.url()).pathname, `/connections/${prod.id}`);
		assert.equal(await page.getByLabel('Mot de passe', { exact: true }).inputValue(), '');
		assert.equal(await page.getByLabel('Port').inputValue(), '3307');
		await page.getByLabel('Nom de la base').fill('compta');
		await page.getByRole('button', { name: 'Enregistrer' }).click();
		await page.getByRole('heading', { level: 1, name: 'Connexions' }).waitFor();
		const put = calls('PUT', `/api/connections/${prod.id}`);
		assert.equal(put.length, 1);
		assert.deepEqual(JSON.parse(put[0].body), {
			name: 'Prod',
			sgbd_type: 'mariadb',
			host: 'db',
			port: 3307,
			username: 'admin',
			password: '',
			database_name: 'compta',
			id: prod.id
		});
		assert.equal((await connections()).find((c) => c.id === prod.id).database_name, 'compta');
		assert.equal(calls('POST', /\/test$/).length, 0);
		await context.close();
	});

	it('says when the connection to edit is not saved', async () => {
		const { page, context } = await open('/connections/inconnue');
		await page.getByText('Connexion introuvable.').waitFor();
		await page.getByRole('button', { name: 'Retour' }).click();
		await page.getByRole('heading', { level: 1, name: 'Connexions' }).waitFor();
		await context.close();
	});
});
