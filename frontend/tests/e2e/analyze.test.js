import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, openShellPage, screenshotPath } from './support/browser.js';
import { startStaticServer } from './support/static-server.js';
import { startTestBackend } from './support/test-backend.js';

const buildDir = join(import.meta.dirname, '..', '..', 'build');
const fixture = join(import.meta.dirname, 'fixtures', 'schema.csv');

function analysis(body) {
	const lines = body.input.trim().split('\n').slice(1).map((l) => l.split(';'));
	const tables = [...new Set(lines.map((l) => l[0]))];
	const incompatibilities = Array.from({ length: 12 }, (_, i) => ({
		table: lines[i % lines.length][0],
		column: `${lines[i % lines.length][1]}_${i + 1}`,
		hfsqlType: lines[i % lines.length][2],
		problem: `Problème ${i + 1}`,
		solution: i % 2 ? 'Convertir en BYTEA' : '',
		severity: i < 3 ? 'critical' : 'moderate'
	}));
	return {
		inventory: { tableCount: tables.length, columnCount: lines.length, viewCount: 0, storedProcedureCount: 1, triggerCount: 0, estimatedSize: '12 Mo', recordCount: 1234567 },
		incompatibilities,
		criticalIncompatibilityCount: 3,
		tableScores: tables.map((t, i) => ({ table: t, level: i ? 'critical' : 'simple', reasons: i ? ['Image', 'Monétaire'] : [] })),
		globalScore: 'moderate',
		targetRecommendation: { targetDb: body.target_db ?? 'PostgreSQL', reason: 'Types binaires et monétaires bien pris en charge.' },
		durationEstimate: { diagnostic: '1 jour', migrationTest: '3 jours', production: '1 jour' },
		topRisks: [{ risk: 'Images volumineuses', action: 'Prévoir un lot dédié' }],
		missingInfo: []
	};
}

describe('analyze page on the test backend', () => {
	let site, backend, browser;
	before(async () => {
		site = await startStaticServer(buildDir);
		backend = await startTestBackend({
			routes: {
				'POST /api/analyze': (req) => {
					let body;
					try {
						body = JSON.parse(req.body);
					} catch {
						return [400, { error: 'invalid request body' }];
					}
					if (body.input.includes('CASSÉ')) return [422, { code: 'PARSE_ERROR', message: 'ligne 2 : 3 colonnes attendues' }];
					if (body.input.includes('VIDE')) return [400, { error: 'invalid request body' }];
					return [200, analysis(body)];
				}
			}
		});
		browser = await launchBrowser();
	});
	after(async () => {
		await browser?.close();
		await backend?.stop().catch(() => {});
		await site?.close();
	});

	it('analyses a CSV file and pages its incompatibilities', async () => {
		const { page, context } = await openShellPage(browser, backend);
		await page.goto(site.origin + '/analyze');
		await page.getByRole('heading', { level: 1, name: 'Analyseur de données' }).waitFor();
		await page.locator('input[type="file"]').setInputFiles(fixture);
		await page.getByText('schema.csv').waitFor();
		assert.equal(await page.getByLabel('Format').inputValue(), 'csv');
		await page.getByLabel('SGBD cible').selectOption('MariaDB');
		await page.getByRole('button', { name: "Lancer l'analyse" }).click();
		await page.getByText('Inventaire du schéma').waitFor();
		const sent = JSON.parse(backend.requests.find((r) => r.method === 'POST' && r.path === '/api/analyze').body);
		assert.equal(sent.format, 'csv');
		assert.equal(sent.target_db, 'MariaDB');
		assert.match(sent.input, /^table;colonne/);
		await page.getByText('1 234 567').first().waitFor();
		await page.getByText('12 problèmes').waitFor();
		const issues = page.locator('li[data-severity]');
		assert.equal(await issues.count(), 5);
		await page.getByText('Score global').scrollIntoViewIfNeeded();
		await page.screenshot({ path: screenshotPath('analyze-result.png') });
		await page.getByRole('button', { name: 'Page 3' }).click();
		assert.equal(await issues.count(), 2);
		await page.screenshot({ path: screenshotPath('analyze-result-page-3.png') });

		await page.getByRole('button', { name: 'Rafraîchir' }).click();
		await page.getByText('12 problèmes').waitFor();
		assert.equal(await issues.count(), 5, 'a new analysis starts again on page 1');
		await context.close();
	});

	it('shows the parser message and the plain HTTP error', async () => {
		const { page, context } = await openShellPage(browser, backend);
		await page.goto(site.origin + '/analyze');
		const paste = page.getByLabel('Contenu du schéma');
		await paste.fill('table;colonne\nCASSÉ');
		await page.getByRole('button', { name: 'Rafraîchir' }).click();
		await page.getByText("Erreur d'analyse").waitFor();
		await page.getByText('ligne 2 : 3 colonnes attendues').waitFor();
		assert.equal(await page.getByText('ligne 2 : 3 colonnes attendues').count(), 1);

		await paste.fill('VIDE');
		await page.getByRole('button', { name: "Lancer l'analyse" }).click();
		const text = "Erreur HTTP 400: impossible d'analyser le schéma.";
		await page.getByText(text).first().waitFor();
		assert.equal(await page.getByText(text).count(), 2);
		await context.close();
	});
});
