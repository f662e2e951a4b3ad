import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, openShellPage, screenshotPath } from './support/browser.js';
import { needsBackend, startBackend } from './support/backend.js';
import { addModel, addSqlite, runModel, shopSql, sqliteFile, sqliteQuery, waitForJob } from './support/seed.js';
import { startStaticServer } from './support/static-server.js';

const buildDir = join(import.meta.dirname, '..', '..', 'build');

/** What holds the focus: its role or tag, its accessible text and, for a field, its label. */
function focused(page) {
	return page.evaluate(() => {
		const el = document.activeElement;
		if (!el || el === document.body) return { tag: 'body' };
		return {
			tag: el.tagName.toLowerCase(),
			role: el.getAttribute('role') ?? '',
			text: (el.getAttribute('aria-label') ?? el.textContent ?? '').replace(/\s+/g, ' ').trim()
		};
	});
}

async function assertFocus(page, want, step) {
	// the focus moves after the page has drawn its answer
	const deadline = Date.now() + 5000;
	let got;
	for (;;) {
		got = await focused(page);
		const ok = Object.entries(want).every(([k, v]) => (v instanceof RegExp ? v.test(got[k] ?? '') : got[k] === v));
		if (ok) return;
		if (Date.now() > deadline) break;
		await page.waitForTimeout(50);
	}
	assert.fail(`${step}: the focus is on ${JSON.stringify(got)}, not on ${JSON.stringify(want)}`);
}

/** Tab (forwards) until `locator` holds the focus: proves it is reachable by keyboard. */
async function tabTo(page, locator, step, max = 80) {
	const target = await locator.elementHandle();
	for (let i = 0; i < max; i++) {
		if (await target.evaluate((el) => el === document.activeElement)) return;
		await page.keyboard.press('Tab');
	}
	assert.fail(`${step}: not reached after ${max} presses of Tab`);
}

describe('the whole flow by keyboard on the backend', needsBackend(), () => {
	let site, backend, browser, shopPath, auditPath, shop;
	before(async () => {
		site = await startStaticServer(buildDir);
		backend = await startBackend();
		browser = await launchBrowser();
		shopPath = sqliteFile(backend, 'boutique.db', shopSql(0));
		// the audit copy wants a note on every order: the one without is refused, its column named
		auditPath = sqliteFile(
			backend,
			'audit.db',
			'create table commandes(id integer primary key, client_id integer, montant real, note text not null);'
		);
		shop = await addSqlite(backend, 'Boutique', shopPath);
	});
	after(async () => {
		await browser?.close();
		await site?.close();
		await backend?.stop();
	});

	it('goes from a new connection to a replayed row, the focus where it belongs at each step', async () => {
		const { page, context } = await openShellPage(browser, backend);
		const heading = (name) => ({ tag: 'h1', text: new RegExp(`^${name}`) });
		await page.goto(site.origin + '/connections');
		await page.getByRole('heading', { name: 'Connexions' }).waitFor();

		// a connection whose test fails: the dialog keeps the focus and still closes on Escape
		const add = page.getByRole('button', { name: 'Ajouter une connexion' });
		await tabTo(page, add, 'add a connection');
		await page.keyboard.press('Enter');
		const dialog = page.getByRole('dialog', { name: 'Nouvelle connexion' });
		await dialog.waitFor();
		await assertFocus(page, { text: 'Fermer' }, 'dialog opened');
		await tabTo(page, dialog.getByLabel('Nom de la connexion'), 'name field');
		await page.keyboard.type('Audit introuvable');
		await dialog.getByLabel('Type de base de données').selectOption('sqlite');
		await tabTo(page, dialog.getByLabel('Fichier SQLite'), 'file field');
		await page.keyboard.type(join(backend.files, 'absent', 'audit.db'));
		const save = dialog.getByRole('button', { name: 'Enregistrer et tester' });
		await tabTo(page, save, 'save and test');
		await page.keyboard.press('Enter');
		await dialog.getByText('Connexion enregistrée, mais le test a échoué : ', { exact: false }).waitFor();
		await assertFocus(page, { text: 'Enregistrer et tester' }, 'after the failed test');
		await page.keyboard.press('Escape');
		await dialog.waitFor({ state: 'detached' });
		await assertFocus(page, { text: /Ajouter une connexion/ }, 'dialog closed by Escape');

		// the right one: saved, tested, and the focus back on the button that opened the dialog
		await page.keyboard.press('Enter');
		await dialog.waitFor();
		await tabTo(page, dialog.getByLabel('Nom de la connexion'), 'name field');
		await page.keyboard.type('Audit');
		await dialog.getByLabel('Type de base de données').selectOption('sqlite');
		await tabTo(page, dialog.getByLabel('Fichier SQLite'), 'file field');
		await page.keyboard.type(auditPath);
		await tabTo(page, save, 'save and test');
		await page.keyboard.press('Enter');
		await dialog.waitFor({ state: 'detached' });
		await assertFocus(page, { text: /Ajouter une connexion/ }, 'dialog closed on success');
		const audit = (await backend.api('GET', '/api/connections')).find((c) => c.name === 'Audit');
		assert.ok(audit);

		// the wizard: each step opens on its heading
		await tabTo(page, page.getByRole('link', { name: 'Modèles', exact: true }), 'models link');
		await page.keyboard.press('Enter');
		await page.waitForURL(/\/models$/);
		await assertFocus(page, heading('Modèles de transfert'), 'models page');
		await tabTo(page, page.getByRole('button', { name: 'Nouveau modèle' }), 'new model');
		await page.keyboard.press('Enter');
		await page.waitForURL(/\/models\/new$/);
		await assertFocus(page, heading('Créer un modèle de transfert'), 'wizard');
		await tabTo(page, page.getByLabel('Nom du modèle'), 'model name');
		await page.keyboard.type('Audit au clavier');
		await page.getByLabel('Connexion source').selectOption(shop.id);
		await page.getByLabel('Connexion destination').selectOption(audit.id);
		await tabTo(page, page.getByRole('button', { name: 'Continuer vers les tables' }), 'to the tables');
		await page.keyboard.press('Enter');
		await assertFocus(page, { tag: 'h2', text: 'Tables' }, 'step 2');

		for (const name of ['commandes', 'produits']) {
			await tabTo(page, page.getByRole('checkbox', { name, exact: true }), `select ${name}`);
			await page.keyboard.press('Space');
		}
		// the orders are appended to the audit table that exists
		const create = page.locator('li').filter({ has: page.getByRole('checkbox', { name: 'commandes', exact: true }) }).getByRole('checkbox', { name: 'Créer la table' });
		await tabTo(page, create, 'create the orders table');
		await page.keyboard.press('Space');
		assert.equal(await create.isChecked(), false);
		// the order by its buttons: the products first, the focus staying on the moved table
		await tabTo(page, page.getByRole('button', { name: 'Monter produits' }), 'move up');
		await page.keyboard.press('Enter');
		await assertFocus(page, { text: 'Descendre produits' }, 'moved to the top');
		await page.getByRole('status').filter({ hasText: 'produits : position 1 sur 2' }).waitFor({ state: 'attached' });
		assert.deepEqual(await page.getByRole('listitem', { name: /^Table / }).evaluateAll((l) => l.map((li) => li.getAttribute('aria-label'))), [
			'Table produits, position 1',
			'Table commandes, position 2'
		]);
		await tabTo(page, page.getByRole('button', { name: 'Continuer vers le résumé' }), 'to the summary');
		await page.keyboard.press('Enter');
		await assertFocus(page, { tag: 'h2', text: 'Résumé du modèle' }, 'step 3');
		await tabTo(page, page.getByRole('button', { name: 'Créer le modèle' }), 'create');
		await page.keyboard.press('Enter');
		await page.waitForURL(/\/models$/);
		await assertFocus(page, heading('Modèles de transfert'), 'back to the models');
		const model = (await backend.api('GET', '/api/models')).find((m) => m.name === 'Audit au clavier');
		assert.deepEqual(
			model.tables.map((t) => [t.table_name, t.sort_order, t.create_table]),
			[
				['produits', 0, true],
				['commandes', 1, false]
			]
		);

		// the row's menu by its arrows, closed by Escape onto its button
		const row = page.locator(`tr[data-model-id="${model.id}"]`);
		const actions = row.getByRole('button', { name: 'Actions' });
		await tabTo(page, actions, 'actions');
		await page.keyboard.press('ArrowDown');
		await assertFocus(page, { role: 'menuitem', text: 'Modifier' }, 'menu opened');
		await page.keyboard.press('ArrowDown');
		await assertFocus(page, { role: 'menuitem', text: 'Dupliquer' }, 'next item');
		await page.keyboard.press('End');
		await assertFocus(page, { role: 'menuitem', text: 'Supprimer' }, 'last item');
		await page.keyboard.press('ArrowDown');
		await assertFocus(page, { role: 'menuitem', text: 'Modifier' }, 'wrapped to the first');
		await page.keyboard.press('ArrowUp');
		await assertFocus(page, { role: 'menuitem', text: 'Supprimer' }, 'wrapped to the last');
		await page.keyboard.press('Escape');
		await assertFocus(page, { text: 'Actions' }, 'menu closed');
		assert.equal(await row.getByRole('menu').count(), 0);

		// the destination check: its answer takes the focus, and the run is launched from it
		await tabTo(page, row.getByRole('button', { name: 'Contrôler la destination' }), 'check');
		await page.keyboard.press('Enter');
		await assertFocus(page, { tag: 'h3', text: 'Plan prêt à être confirmé' }, 'plan shown');
		await tabTo(page, page.getByRole('button', { name: 'Confirmer et lancer' }), 'launch');
		await page.keyboard.press('Enter');
		await page.waitForURL(/\/transfers$/);
		await assertFocus(page, heading('Migrations'), 'transfers page');
		const [launched] = await backend.api('GET', '/api/jobs');
		const job = await waitForJob(backend, launched.id);
		assert.equal(job.status, 'completed');

		// the refused order: corrected in place, then replayed; the focus never falls to the page
		await page.goto(site.origin + `/transfers/${job.id}`);
		await tabTo(page, page.getByRole('link', { name: 'voir les lignes refusées' }), 'to the refused rows');
		await page.keyboard.press('Enter');
		await page.waitForURL(/\/rejected$/);
		await assertFocus(page, heading('Lignes rejetées'), 'rejected rows');
		const fix = page.getByRole('textbox', { name: /^Correction pour la ligne \d+, colonne note$/ });
		await tabTo(page, fix, 'correction field');
		await page.keyboard.type('ajoutée au clavier');
		const saved = page.waitForResponse((r) => r.request().method() === 'PATCH' && r.url().includes('/rejected-rows/'));
		await page.keyboard.press('Enter');
		await saved;
		await page.waitForFunction(() => !document.querySelector('input[aria-busy="true"]'));
		await assertFocus(page, { tag: 'input', text: /^Correction pour la ligne/ }, 'after the correction');
		const replay = page.getByRole('button', { name: /^Rejouer cette ligne/ });
		await tabTo(page, replay, 'replay the row');
		await page.keyboard.press('Enter');
		await page.getByText('1 ligne rejouée avec succès.').waitFor();
		await assertFocus(page, { role: 'status', text: '1 ligne rejouée avec succès.' }, 'after the replay');
		assert.equal(sqliteQuery(auditPath, "select count(*) as n from commandes where note = 'ajoutée au clavier'"), '[{"n":1}]');
		await page.screenshot({ path: screenshotPath('keyboard-replayed.png') });
		await context.close();
	});

	it('asks to confirm the tables it will drop, naming them with their rows, before it launches', async () => {
		const archivePath = sqliteFile(backend, 'archive-pleine.db');
		const archive = await addSqlite(backend, 'Archive pleine', archivePath);
		const model = await addModel(backend, {
			name: 'Ventes à remplacer',
			source_connection_id: shop.id,
			dest_connection_id: archive.id,
			tables: ['clients', 'produits', 'commandes']
		});
		// a first run fills the destination: the next one replaces what it left
		assert.equal((await runModel(backend, model)).status, 'completed');
		sqliteQuery(archivePath, 'delete from produits');

		const { page, context } = await openShellPage(browser, backend);
		await page.goto(site.origin + '/models');
		const row = page.locator(`tr[data-model-id="${model.id}"]`);
		await row.getByRole('button', { name: 'Contrôler la destination' }).click();
		const review = page.getByRole('region', { name: 'Plan prêt à être confirmé' });
		await review.waitFor();
		const replaced = review.getByRole('list', { name: 'Tables remplacées à la destination' });
		assert.deepEqual(
			(await replaced.getByRole('listitem').allTextContents()).map((t) => t.replace(/\s+/g, ' ').trim()),
			['clients — 3 lignes', 'commandes — 2 lignes', 'produits — vide']
		);
		await review.getByText('Ces 3 tables existent déjà à la destination : elles seront supprimées puis recréées').waitFor();
		const launch = review.getByRole('button', { name: 'Confirmer et lancer' });
		assert.equal(await launch.isDisabled(), true);
		await page.screenshot({ path: screenshotPath('review-replace-confirmation.png'), fullPage: true });
		const box = review.getByRole('checkbox', {
			name: 'Je confirme la suppression puis la recréation de clients, commandes et produits à la destination et la perte de 5 lignes.'
		});
		await box.check();
		assert.equal(await launch.isDisabled(), false);
		await launch.click();
		await page.waitForURL(/\/transfers$/);
		const jobs = (await backend.api('GET', '/api/jobs')).filter((j) => j.model_id === model.id);
		assert.equal(jobs.length, 2);
		await context.close();
	});
});
