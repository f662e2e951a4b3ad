import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, openShellPage, screenshotPath } from './support/browser.js';
import { startStaticServer } from './support/static-server.js';
import { startTestBackend } from './support/test-backend.js';

const buildDir = join(import.meta.dirname, '..', '..', 'build');
const models = [
	{ id: 'model-ventes-0001', name: 'Ventes' },
	{ id: 'model-stocks-0002', name: 'Stocks' }
];

function scheduleRoutes(list) {
	let next = 100;
	const invalid = (expr) => [
		400,
		{ error: `Expression de planification invalide « ${expr} ». Le champ minute accepte un pas de 1 à 30.`, code: 'INVALID_CRON' }
	];
	return {
		'GET /api/models': () => [200, models],
		'GET /api/schedules': () => [200, list],
		'POST /api/schedules': (req) => {
			const body = JSON.parse(req.body);
			if (body.cron_expression === '*/45 * * * *') return invalid(body.cron_expression);
			const created = { id: `s-${next++}`, created_at: '2026-01-05T10:00:00Z', next_run_at: '2026-01-05T11:00:00Z', ...body };
			list.push(created);
			return [201, created];
		},
		'PUT /api/schedules/:id': (req) => {
			const found = list.find((s) => s.id === req.params.id);
			const body = JSON.parse(req.body);
			if (body.cron_expression === '*/45 * * * *') return invalid(body.cron_expression);
			Object.assign(found, { cron_expression: body.cron_expression, enabled: body.enabled });
			return [200, found];
		},
		'POST /api/schedules/:id/toggle': (req) => {
			const found = list.find((s) => s.id === req.params.id);
			found.enabled = !found.enabled;
			if (!found.enabled) delete found.next_run_at;
			return [200, found];
		},
		'DELETE /api/schedules/:id': (req) => {
			list.splice(list.findIndex((s) => s.id === req.params.id), 1);
			return [200, { message: 'schedule deleted' }];
		}
	};
}

describe('schedules page on the test backend', () => {
	let site, backend, browser;
	const list = [];
	before(async () => {
		site = await startStaticServer(buildDir);
		backend = await startTestBackend({ routes: scheduleRoutes(list) });
		browser = await launchBrowser();
	});
	after(async () => {
		await browser?.close();
		await backend?.stop().catch(() => {});
		await site?.close();
	});

	it('keeps an invalid expression in the dialog with the backend text, then creates, toggles and deletes', async () => {
		list.push(
			{ id: 's-1', model_id: 'model-ventes-0001', cron_expression: '0 8 * * 1', enabled: true, next_run_at: '2026-01-12T07:00:00Z', last_run_at: '2026-01-05T07:00:00Z', last_error: 'modèle introuvable', last_error_at: '2026-01-05T07:00:00Z' },
			{ id: 's-2', model_id: 'model-disparu-9999', cron_expression: '5 7 15 * *', enabled: false }
		);
		const { page, context } = await openShellPage(browser, backend);
		await page.goto(site.origin + '/schedules');
		const first = page.getByRole('article', { name: 'Ventes — Active' });
		await first.getByText('Chaque Lundi à 08:00').waitFor();
		await first.getByText("Le lancement planifié n'a pas pu démarrer. Cause : modèle introuvable").waitFor();
		const orphan = page.getByRole('article', { name: 'model-disparu-9999 — Désactivée' });
		await orphan.getByText('Désactivé', { exact: true }).waitFor();
		await orphan.getByText('—', { exact: true }).waitFor();
		await page.screenshot({ path: screenshotPath('schedules-list.png') });

		await page.getByRole('button', { name: 'Nouvelle planification' }).click();
		const dialog = page.getByRole('dialog', { name: 'Nouvelle planification' });
		await dialog.getByLabel('Fréquence').selectOption('minutes');
		await dialog.getByLabel('Intervalle (minutes)').selectOption('45');
		await dialog.getByRole('button', { name: 'Créer' }).click();
		const refused = dialog.getByText(/Expression de planification invalide « \*\/45 \* \* \* \* »/);
		await refused.waitFor();
		await page.screenshot({ path: screenshotPath('schedules-invalid.png') });
		await dialog.getByLabel('Intervalle (minutes)').selectOption('15');
		await refused.waitFor({ state: 'detached' });
		await dialog.getByRole('button', { name: 'Créer' }).click();
		await dialog.waitFor({ state: 'detached' });
		await page.getByText('Planification créée avec succès.').waitFor();
		const sent = JSON.parse(backend.requests.filter((r) => r.method === 'POST' && r.path === '/api/schedules').at(-1).body);
		assert.deepEqual(sent, { model_id: 'model-ventes-0001', cron_expression: '*/15 * * * *', enabled: true });
		await page.getByText('Toutes les 15 minutes').waitFor();

		await page.getByRole('switch', { name: 'Désactiver la planification Ventes' }).first().click();
		await page.getByRole('article', { name: 'Ventes — Désactivée' }).first().waitFor();

		await orphan.getByRole('button', { name: 'Supprimer' }).click();
		const confirm = page.getByRole('dialog', { name: 'Supprimer la planification' });
		await confirm.getByText('Êtes-vous sûr de vouloir supprimer la planification du modèle « — » ? Cette action est irréversible.').waitFor();
		await confirm.getByRole('button', { name: 'Supprimer' }).click();
		await page.getByText('Planification supprimée avec succès.').waitFor();
		await orphan.waitFor({ state: 'detached' });
		await context.close();
	});
});
