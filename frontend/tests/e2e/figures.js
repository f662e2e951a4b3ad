// Makes the guide's figures (800 × 500, fictitious data) from a seeded backend into static/guide.
// Needs the interface built and CVX_BACKEND (or the repository's build); the repair figures need
// CVX_TEST_PG, without which they show the panel on a destination it cannot repair.
// Usage: node tests/e2e/figures.js [name...]
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, openShellPage } from './support/browser.js';
import { startBackend } from './support/backend.js';
import { addConnection, addModel, addSqlite, runModel, seedShop, sqliteFile } from './support/seed.js';
import { startStaticServer } from './support/static-server.js';
import { seedWorld } from './support/world.js';

const root = join(import.meta.dirname, '..', '..');
const out = join(root, 'static', 'guide');
const only = new Set(process.argv.slice(2));

/** A PostgreSQL destination in a schema of its own, with the table the repair figures change. */
async function seedRepair(backend, world) {
	const url = process.env.CVX_TEST_PG;
	if (!url) return null;
	const u = new URL(url);
	const schema = `guide_${process.pid}`;
	const psql = (sql) => execFileSync('psql', [url.replace(/\?.*$/, ''), '-v', 'ON_ERROR_STOP=1', '-qc', sql]);
	psql(`create schema ${schema}`);
	const pg = await addConnection(backend, {
		name: 'Entrepôt',
		sgbd_type: 'postgresql',
		host: u.hostname,
		port: Number(u.port),
		username: decodeURIComponent(u.username),
		password: decodeURIComponent(u.password),
		database_name: u.pathname.slice(1)
	});
	const model = await addModel(backend, {
		name: 'Boutique vers entrepôt',
		source_connection_id: world.connections.src.id,
		dest_connection_id: pg.id,
		destination_namespace: { mode: 'explicit', name: schema, create_policy: 'require_existing', origin: 'user' },
		tables: ['clients', 'produits']
	});
	const job = await runModel(backend, model);
	// the destination drifts: its keys and a type are lost after the transfer
	psql(
		`alter table ${schema}.clients drop constraint if exists clients_pkey; alter table ${schema}.produits alter column prix type text`
	);
	return { job, drop: () => psql(`drop schema ${schema} cascade`) };
}

const click = (page, role, name) => page.getByRole(role, { name }).first().click();

async function main() {
	mkdirSync(out, { recursive: true });
	const site = await startStaticServer(join(root, 'build'));
	const browser = await launchBrowser();
	const empty = await startBackend();
	const backend = await startBackend();
	let repair = null;
	try {
		// the empty list and the wizard come from a backend with only the two connections
		const shop = await seedShop(empty);
		const world = await seedWorld(backend);
		repair = await seedRepair(backend, world).catch((err) => {
			console.warn(`repair figures without PostgreSQL: ${err.message}`);
			return null;
		});
		const big = await seedShop(backend, { rows: 600000, source: 'Caisse', dest: 'Historique' });
		const bigModel = await addModel(backend, {
			name: 'Caisse vers historique',
			source_connection_id: big.src.id,
			dest_connection_id: big.dst.id,
			tables: ['clients', 'commandes']
		});
		const done = `/transfers/${world.jobs.done.id}`;
		const rejected = `/transfers/${world.jobs.rejected.id}`;
		const repairJob = repair ? `/transfers/${repair.job.id}` : done;
		const wizard = async (page, step) => {
			await page.getByLabel('Nom du modèle').fill('Boutique vers archive');
			await page.getByLabel('Connexion source').selectOption(shop.src.id);
			await page.getByLabel('Connexion destination').selectOption(shop.dst.id);
			if (step === 1) return;
			await click(page, 'button', 'Continuer vers les tables');
			for (const name of ['clients', 'commandes', 'produits']) {
				await page.getByRole('checkbox', { name, exact: true }).check();
			}
			if (step === 2) return;
			await click(page, 'button', 'Continuer vers le résumé');
			await page.getByText('Résumé du modèle').waitFor();
		};
		const openRepair = async (page) => {
			await click(page, 'button', 'Réparer la structure');
			await page.getByText('Lecture de la destination…').waitFor({ state: 'detached' });
		};
		const scrollTo = (text) => async (page) => {
			await page.getByText(text).first().scrollIntoViewIfNeeded();
		};

		const figures = [
			['cockpit', '/'],
			['connexions-liste', '/connections'],
			['connexions-formulaire', '/connections', async (page) => {
				await click(page, 'button', 'Ajouter une connexion');
				const dialog = page.getByRole('dialog');
				await dialog.getByLabel('Nom de la connexion').fill('HFSQL Production');
				await dialog.getByLabel('Type de base de données').selectOption('mariadb');
			}],
			['analyse', '/analyze', async (page) => {
				await page.locator('input[type="file"]').setInputFiles(join(import.meta.dirname, 'fixtures', 'schema.csv'));
				await page.getByLabel('SGBD cible').selectOption('MariaDB');
				await click(page, 'button', "Lancer l'analyse");
				await page.getByText('Inventaire du schéma').waitFor();
			}, empty],
			['modele-vide', '/models', null, empty],
			['modele-etape-1', '/models/new', (page) => wizard(page, 1), empty],
			['modele-etape-2', '/models/new', (page) => wizard(page, 2), empty],
			['modele-etape-3', '/models/new', (page) => wizard(page, 3), empty],
			['modele-liste', '/models'],
			['modele-parcours', `/models/${world.models.sales.id}`],
			['modele-relations', `/models/${world.models.sales.id}`, scrollTo('Relations')],
			['lancer-controle', '/models', async (page) => {
				const row = page.locator(`tr[data-model-id="${world.models.sales.id}"]`);
				await row.getByRole('button', { name: 'Contrôler la destination' }).click();
				await page.getByRole('region', { name: 'Plan prêt à être confirmé' }).waitFor();
			}],
			['lancer-suivi', '/transfers', async (page) => {
				const job = await runModel(backend, bigModel, { wait: false });
				await page.goto(page.url().replace(/\/transfers$/, `/transfers/${job.id}`));
				await page.getByRole('region', { name: 'Métriques temps réel' }).getByRole('progressbar').first().waitFor();
			}],
			['resultat-detail', done],
			['resultat-termine', done, scrollTo('Vérification post-transfert')],
			['resultat-tables', done, async (page) => {
				await page.getByRole('tablist', { name: /^Détail de la table / }).first().scrollIntoViewIfNeeded();
			}],
			['anomalies-bandeau', rejected],
			['anomalies-lignes', `${rejected}/rejected`],
			['anomalies-rejouer', `${rejected}/rejected`, async (page) => {
				await page.getByRole('button', { name: /^Rejouer \d+ lignes?$/ }).first().scrollIntoViewIfNeeded();
			}],
			['reparer-panneau', repairJob, scrollTo('Réparer la structure')],
			['reparer-plan', repairJob, async (page) => {
				await openRepair(page);
				await page.getByRole('group', { name: 'Réparation de la structure de la destination' }).scrollIntoViewIfNeeded();
			}],
			['reparer-sql', repairJob, async (page) => {
				await openRepair(page);
				const panel = page.getByRole('group', { name: 'Réparation de la structure de la destination' });
				const details = panel.locator('summary', { hasText: 'Détails techniques' }).first();
				await details.click();
				await details.scrollIntoViewIfNeeded();
			}],
			['reparer-apres', repairJob, async (page) => {
				await openRepair(page);
				await click(page, 'button', 'Tout réparer');
				await page.getByRole('group', { name: 'Réparation de la structure de la destination' }).getByRole('status').waitFor();
				await page.getByRole('group', { name: 'Réparation de la structure de la destination' }).scrollIntoViewIfNeeded();
			}],
			['admin-journaux', '/logs'],
			['admin-planifications', '/schedules'],
			['admin-parametres', '/settings'],
			['admin-fin-transfert', '/', async (page) => {
				await runModel(backend, world.models.sales);
				await page.getByText('Transfert terminé', { exact: false }).first().waitFor();
			}],
			['admin-changelog', '/changelog']
		];
		for (const [name, path, prepare, on = backend] of figures) {
			if (only.size > 0 && !only.has(name)) continue;
			// 1280 × 800 drawn at 0.625: an 800 × 500 image of the desktop window
			const { page, context } = await openShellPage(browser, on, { width: 1280, height: 800 }, { deviceScaleFactor: 0.625 });
			await context.addInitScript(() => localStorage.setItem('theme-preference', 'light'));
			try {
				await page.goto(site.origin + path);
				await page.locator('main.cvx-page').waitFor();
				await page.getByText('Connexion au serveur…').waitFor({ state: 'detached' });
				await page.waitForLoadState('networkidle');
				if (prepare) await prepare(page);
				await page.waitForTimeout(300);
			} catch (err) {
				console.warn(`${name}: ${err.message.split('\n')[0]}`);
			}
			await page.screenshot({ path: join(out, `${name}.png`) });
			await context.close();
			console.log(`${name}.png`);
		}
	} finally {
		await browser.close();
		await site.close();
		await empty.stop();
		await backend.stop();
		repair?.drop();
	}
}

await main();
