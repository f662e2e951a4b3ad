import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, openShellPage, screenshotPath } from './support/browser.js';
import { startStaticServer } from './support/static-server.js';
import { needsBackend, startBackend } from './support/backend.js';
import { addModel, holdSqliteWrites, runModel, seedShop, waitForJob } from './support/seed.js';

const buildDir = join(import.meta.dirname, '..', '..', 'build');

describe('interface frame on the backend', needsBackend(), () => {
	let site, backend, browser, model, shop;
	before(async () => {
		site = await startStaticServer(buildDir);
		backend = await startBackend();
		browser = await launchBrowser();
		shop = await seedShop(backend, { rows: 800000 });
		model = await addModel(backend, {
			name: 'Ventes',
			source_connection_id: shop.src.id,
			dest_connection_id: shop.dst.id,
			tables: ['clients', 'commandes']
		});
	});
	after(async () => {
		await browser?.close();
		await site?.close();
		await backend?.stop();
	});

	it('shows the loading screen, then the server status; follows the backend going away and a new run', async () => {
		// the run waits on its destination until the page has seen it at work
		const hold = await holdSqliteWrites(shop.dstPath);
		const job = await runModel(backend, model, { wait: false });
		await backend.waitFor(async () => (await backend.api('GET', `/api/jobs/${job.id}`)).status === 'running', 10000, 'the job running');
		const { page, context } = await openShellPage(browser, backend);
		// the first job list is held back until the loading screen has been seen
		let releaseJobs;
		const held = new Promise((resolve) => (releaseJobs = resolve));
		await page.route('**/api/jobs', async (route) => {
			await held;
			await route.continue();
		});
		await page.goto(site.origin + '/');
		const loading = page.getByRole('status').filter({ hasText: 'Connexion au serveur…' });
		await loading.waitFor();
		releaseJobs();
		await loading.waitFor({ state: 'detached' });
		await page.unroute('**/api/jobs');
		await page.getByRole('heading', { level: 1, name: 'Cockpit' }).waitFor();
		const status = page.locator('aside[aria-label="Navigation de l’application"]').first();
		await status.getByText('Serveur : disponible').waitFor();
		await status.getByText('1 migration en cours').waitFor();
		await hold.release();

		// a new run has a new token, which the shell gives to a page it loads again
		await backend.restart(() => status.getByText('Serveur : reconnexion').waitFor());
		await page.reload();
		await status.getByText('Serveur : disponible').waitFor({ timeout: 15000 });
		await context.close();
		// the run ended with the process it belonged to: the new run marks it interrupted as it starts
		assert.equal((await backend.api('GET', `/api/jobs/${job.id}`)).status, 'interrupted');
	});

	it('keeps the chosen theme over a reload, and draws the frame in both themes', async () => {
		for (const viewport of [
			{ width: 1280, height: 800 },
			{ width: 1024, height: 768 }
		]) {
			const { page, context } = await openShellPage(browser, backend, viewport);
			await page.goto(site.origin + '/transfers');
			await page.getByRole('heading', { level: 1, name: 'Migrations' }).waitFor();
			assert.equal(await page.evaluate(() => document.documentElement.className), 'dark');
			assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'corvane');
			const current = page.locator('aside a[aria-current="page"]').first();
			assert.equal(await current.getAttribute('href'), '/transfers');
			const size = `${viewport.width}x${viewport.height}`;
			await page.screenshot({ path: screenshotPath(`frame-dark-${size}.png`) });

			await page.getByRole('button', { name: 'Passer en mode clair' }).click();
			await page.getByRole('button', { name: 'Passer en mode sombre' }).waitFor();
			await page.reload();
			await page.getByRole('heading', { level: 1, name: 'Migrations' }).waitFor();
			assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), false);
			assert.equal(await page.evaluate(() => localStorage.getItem('theme-preference')), 'light');
			const overflow = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
			assert.equal(overflow, false, 'the page fits the window');
			await page.screenshot({ path: screenshotPath(`frame-light-${size}.png`) });
			await context.close();
		}
	});

	it('opens the drawer by keyboard at 1024 × 768 and keeps focus inside', async () => {
		const { page, context } = await openShellPage(browser, backend, { width: 1024, height: 768 });
		await page.goto(site.origin + '/');
		await page.getByRole('heading', { level: 1, name: 'Cockpit' }).waitFor();
		const opener = page.getByRole('button', { name: 'Ouvrir la navigation' });
		assert.equal(await page.getByRole('button', { name: 'Compacter la navigation' }).isVisible(), false);
		await opener.focus();
		await page.keyboard.press('Enter');
		const drawer = page.getByRole('dialog', { name: 'Navigation' });
		await drawer.waitFor();
		const focused = () => page.evaluate(() => document.activeElement?.textContent?.trim() ?? '');
		assert.equal(await focused(), 'Fermer');
		for (let i = 0; i < 14; i++) {
			await page.keyboard.press('Tab');
			const inside = await page.evaluate(() => !!document.activeElement?.closest('.cvx-drawer'));
			assert.ok(inside, `focus stays in the drawer after ${i + 1} Tab`);
		}
		assert.equal(await page.locator('main').getAttribute('inert'), null, 'main sits inside the inert workspace');
		assert.equal(await page.locator('.cvx-workspace').getAttribute('inert'), '');
		await page.screenshot({ path: screenshotPath('drawer-1024x768.png') });
		await page.keyboard.press('Escape');
		await drawer.waitFor({ state: 'hidden' });
		assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Ouvrir la navigation');
		assert.equal(await page.locator('.cvx-workspace').getAttribute('inert'), null);

		await opener.click();
		await drawer.waitFor();
		await drawer.getByRole('link', { name: 'Journaux' }).click();
		await page.getByRole('heading', { level: 1, name: 'Journaux' }).waitFor();
		await drawer.waitFor({ state: 'hidden' });
		assert.equal(new URL(page.url()).pathname, '/logs');
		// a page change puts the focus on the new page's heading
		await page.waitForFunction(() => document.activeElement?.tagName === 'H1' && document.activeElement.textContent?.includes('Journaux'));
		await context.close();
	});
});
