import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { launchBrowser, openShellPage, screenshotPath } from './support/browser.js';
import { startStaticServer } from './support/static-server.js';
import { needsBackend, startBackend } from './support/backend.js';
import { seedWorld } from './support/world.js';

const buildDir = join(import.meta.dirname, '..', '..', 'build');
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// Every route of the interface, on seeded records, and an address that has none (the error page),
// each with the name of its screenshot.
const routesOf = (world) =>
	[
		['/', 'start'],
		['/connections', 'connections'],
		[`/connections/${world.connections.src.id}`, 'connection'],
		['/analyze', 'analyze'],
		['/models', 'models'],
		['/models/new', 'model-new'],
		[`/models/${world.models.sales.id}`, 'model'],
		['/transfers', 'transfers'],
		[`/transfers/${world.jobs.done.id}`, 'transfer'],
		[`/transfers/${world.jobs.rejected.id}/rejected`, 'transfer-rejected'],
		['/schedules', 'schedules'],
		['/logs', 'logs'],
		['/settings', 'settings'],
		['/guide', 'guide'],
		['/changelog', 'changelog'],
		['/page-inconnue', 'not-found']
	].map(([path, name]) => ({ path, name }));
// Known findings inside pages that their own work is still shaping, by route and rule; any other fails.
const pageFindings = new Set([
	'/ definition-list',
	'/analyze label-content-name-mismatch',
	'/logs color-contrast',
	'/guide link-in-text-block'
]);
const viewports = [
	{ width: 1024, height: 768 },
	{ width: 1280, height: 800 }
];

describe('accessibility of every route', needsBackend(), () => {
	let site, backend, browser, routes;
	before(async () => {
		site = await startStaticServer(buildDir);
		backend = await startBackend();
		browser = await launchBrowser();
		routes = routesOf(await seedWorld(backend));
	});
	after(async () => {
		await browser?.close();
		await site?.close();
		await backend?.stop();
	});

	it('finds no serious or critical violation at both window sizes in both themes', async () => {
		const found = [];
		// colours are measured once the theme's transitions have ended
		const settled = (page) =>
			page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
		const check = async (page, label, route) => {
			// evaluated by the driver, which the page's policy does not govern
			if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axeSource);
			const violations = await page.evaluate(async () => {
				const result = await window.axe.run(document, { resultTypes: ['violations'] });
				return result.violations
					.filter((v) => v.impact === 'serious' || v.impact === 'critical')
					.map((v) => ({
						id: v.id,
						text: `${v.id} on ${v.nodes.length} element(s), first ${v.nodes[0].target.join(' ')}`
					}));
			});
			for (const v of violations) {
				if (pageFindings.has(`${route} ${v.id}`)) continue;
				found.push(`${label} ${route} ${v.text}`);
			}
		};
		for (const viewport of viewports) {
			const size = `${viewport.width}x${viewport.height}`;
			const { page, context } = await openShellPage(browser, backend, viewport);
			await context.addInitScript(() => localStorage.setItem('theme-preference', 'dark'));
			let first = true;
			for (const { path: route, name } of routes) {
				if (first) await page.goto(site.origin + route);
				else {
					// the next route through the interface's own router, as a link would take it
					await page.evaluate((to) => {
						const link = Object.assign(document.createElement('a'), { href: to });
						document.body.append(link);
						link.click();
						link.remove();
					}, route);
					await page.waitForURL((url) => url.pathname === route);
				}
				first = false;
				// the frame is drawn and its start-up is over; the page has loaded what it asks for
				await page.locator('main.cvx-page').waitFor();
				await page.getByText('Connexion au serveur…').waitFor({ state: 'detached' });
				await page.waitForLoadState('networkidle');
				await check(page, `${size} dark`, route);
				// the same page in the light theme, through the frame's own switch
				await page.getByRole('button', { name: 'Passer en mode clair' }).first().click();
				await page.waitForFunction(() => !document.documentElement.classList.contains('dark'));
				await settled(page);
				if (viewport.width === 1280) {
					await page.screenshot({ path: screenshotPath(`route-${name}.png`), fullPage: true });
				}
				await check(page, `${size} light`, route);
				await page.getByRole('button', { name: 'Passer en mode sombre' }).first().click();
				await page.waitForFunction(() => document.documentElement.classList.contains('dark'));
				await settled(page);
			}
			await context.close();
		}
		assert.deepEqual(found, []);
	});

	it('names every navigation link and shows its tooltip while the labels are hidden', async () => {
		for (const [viewport, hidden] of [
			[{ width: 1024, height: 768 }, true],
			[{ width: 1100, height: 800 }, true],
			[{ width: 1280, height: 800 }, false]
		]) {
			const { page, context } = await openShellPage(browser, backend, viewport);
			await page.goto(site.origin + '/');
			await page.getByRole('heading', { level: 1, name: 'Cockpit' }).waitFor();
			const nav = page.getByRole('navigation', { name: 'Navigation principale' }).first();
			const links = nav.getByRole('link');
			assert.equal(await links.count(), 10);
			for (const name of ['Cockpit', 'Connexions', 'Analyse', 'Modèles', 'Migrations', 'Journaux', 'Guide']) {
				// the running count may follow the name
				const link = nav.getByRole('link', { name: new RegExp(`^${name}( \\d+)?$`) });
				assert.equal(await link.count(), 1, `${name} at ${viewport.width} px`);
				assert.equal(await link.getAttribute('title'), hidden ? name : null, `tooltip of ${name}`);
			}
			await context.close();
		}
	});

	it('says the server cannot be reached when it never was, and offers the way home on the error page', async () => {
		const { page, context } = await openShellPage(browser, { port: 9, token: 'none' });
		await page.goto(site.origin + '/page-inconnue');
		const status = page.locator('aside[aria-label="Navigation de l’application"]').first();
		await status.getByText('Serveur : indisponible').waitFor({ timeout: 15000 });
		await page.waitForTimeout(3000);
		assert.equal(await status.getByText('Serveur : reconnexion').count(), 0);
		await context.close();

		const second = await openShellPage(browser, backend);
		await second.page.goto(site.origin + '/page-inconnue');
		await second.page.getByText('Page introuvable.').waitFor();
		await second.page.getByRole('link', { name: 'Retour à l’accueil' }).click();
		await second.page.getByRole('heading', { level: 1, name: 'Cockpit' }).waitFor();
		await second.context.close();
	});
});
