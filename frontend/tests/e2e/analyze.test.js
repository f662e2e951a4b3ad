import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, openShellPage, screenshotPath } from './support/browser.js';
import { startStaticServer } from './support/static-server.js';
import { needsBackend, startBackend } from './support/backend.js';

const buildDir = join(import.meta.dirname, '..', '..', 'build');
const fixture = join(import.meta.dirname, 'fixtures', 'schema.csv');

describe('analyze page on the backend', needsBackend(), () => {
	let site, backend, browser;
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
		assert.match(sent.input, /^table,column,type/);
		await page.getByText('17 problèmes').waitFor();
		await page.getByText('Le type Image HFSQL nécessite un stockage binaire ou externe').first().waitFor();
		const issues = page.locator('li[data-severity]');
		assert.equal(await issues.count(), 5);
		await page.getByText('Score global').scrollIntoViewIfNeeded();
		await page.screenshot({ path: screenshotPath('analyze-result.png') });
		await page.getByRole('button', { name: 'Page 4' }).click();
		assert.equal(await issues.count(), 2);
		await page.screenshot({ path: screenshotPath('analyze-result-page-4.png') });

		await page.getByRole('button', { name: 'Rafraîchir' }).click();
		await page.getByText('17 problèmes').waitFor();
		assert.equal(await issues.count(), 5, 'a new analysis starts again on page 1');
		await context.close();
	});

	it('shows the parser message once', async () => {
		const { page, context } = await openShellPage(browser, backend);
		await page.goto(site.origin + '/analyze');
		const paste = page.getByLabel('Contenu du schéma');
		await paste.fill('table;colonne\nCASSÉ');
		await page.getByRole('button', { name: 'Rafraîchir' }).click();
		await page.getByText("Erreur d'analyse").waitFor();
		const text = "impossible de déterminer le format de l'entrée (ni JSON, ni CSV détecté)";
		await page.getByText(text, { exact: false }).first().waitFor();
		assert.equal(await page.getByText(text, { exact: false }).count(), 1);
		await context.close();
	});
});
