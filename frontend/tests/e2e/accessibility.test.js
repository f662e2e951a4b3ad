import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { launchBrowser, openShellPage, screenshotPath } from './support/browser.js';
import { startStaticServer } from './support/static-server.js';
import { needsBackend, startBackend } from './support/backend.js';
import { seedWorld } from './support/world.js';
import { runModel } from './support/seed.js';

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
// The two window sizes, and the larger one at 200 % zoom (its CSS pixels halved), where nothing but a
// data table in its own scroll box may need horizontal scrolling.

const viewports = [
	{ label: '1024x768', viewport: { width: 1024, height: 768 } },
	{ label: '1280x800', viewport: { width: 1280, height: 800 } },
	{ label: '1280x800 at 200 %', viewport: { width: 640, height: 400 }, options: { deviceScaleFactor: 2 }, reflow: true }
];

// colours are measured once the theme's transitions have ended
const settled = (page) => page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));

/** The serious and critical findings of axe on the page as it stands. */
async function axeFindings(page) {
	// evaluated by the driver, which the page's policy does not govern
	if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axeSource);
	return page.evaluate(async () => {
		const result = await window.axe.run(document, { resultTypes: ['violations'] });
		return result.violations
			.filter((v) => v.impact === 'serious' || v.impact === 'critical')
			.map((v) => `${v.id} on ${v.nodes.length} element(s), first ${v.nodes[0].target.join(' ')}`);
	});
}

/** The elements that stick out of the window sideways, outside a box that scrolls them itself. */
function overflowing(page) {
	return page.evaluate(() => {
		const scrolledInside = (el) => {
			for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
				const x = getComputedStyle(p).overflowX;
				if ((x === 'auto' || x === 'scroll') && !p.matches('main.cvx-page, .cvx-workspace, .cvx-app')) return true;
			}
			return false;
		};
		const out = [];
		for (const el of document.body.querySelectorAll('*')) {
			const box = el.getBoundingClientRect();
			if (box.width > 0 && box.right > innerWidth + 1 && !scrolledInside(el)) {
				out.push(`${el.tagName.toLowerCase()}${el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : ''}`);
			}
		}
		const main = document.querySelector('main.cvx-page');
		if (main && main.scrollWidth > main.clientWidth + 1) out.push(`main scrolls ${main.scrollWidth - main.clientWidth} px sideways`);
		return out.slice(0, 3);
	});
}

/** Goes to a route through the interface's own router, as a link would take it, and waits for its load. */
async function visit(page, origin, route, first) {
	if (first) await page.goto(origin + route);
	else {
		await page.evaluate((to) => {
			const link = Object.assign(document.createElement('a'), { href: to });
			document.body.append(link);
			link.click();
			link.remove();
		}, route);
		await page.waitForURL((url) => url.pathname === route);
	}
	// the frame is drawn and its start-up is over; the page has loaded what it asks for
	await page.locator('main.cvx-page').waitFor();
	await page.getByText('Connexion au serveur…').waitFor({ state: 'detached' });
	await page.waitForLoadState('networkidle');
}

describe('accessibility of every route', needsBackend(), () => {
	let site, backend, browser, routes, world;
	before(async () => {
		site = await startStaticServer(buildDir);
		backend = await startBackend();
		browser = await launchBrowser();
		world = await seedWorld(backend);
		routes = routesOf(world);
	});
	after(async () => {
		await browser?.close();
		await site?.close();
		await backend?.stop();
	});

	it('finds no serious or critical violation at both window sizes and at 200 % zoom, in both themes', async () => {
		const found = [];
		for (const { label, viewport, options, reflow } of viewports) {
			const { page, context } = await openShellPage(browser, backend, viewport, options);
			await context.addInitScript(() => localStorage.setItem('theme-preference', 'dark'));
			let first = true;
			for (const { path: route, name } of routes) {
				await visit(page, site.origin, route, first);
				first = false;
				for (const v of await axeFindings(page)) found.push(`${label} dark ${route} ${v}`);
				if (reflow) for (const el of await overflowing(page)) found.push(`${label} ${route} sideways: ${el}`);
				// the same page in the light theme, through the frame's own switch
				await page.getByRole('button', { name: 'Passer en mode clair' }).first().click();
				await page.waitForFunction(() => !document.documentElement.classList.contains('dark'));
				await settled(page);
				if (viewport.width === 1280) {
					await page.screenshot({ path: screenshotPath(`route-${name}.png`), fullPage: true });
				}
				if (reflow) await page.screenshot({ path: screenshotPath(`route-${name}-zoomed.png`) });
				for (const v of await axeFindings(page)) found.push(`${label} light ${route} ${v}`);
				await page.getByRole('button', { name: 'Passer en mode sombre' }).first().click();
				await page.waitForFunction(() => document.documentElement.classList.contains('dark'));
				await settled(page);
			}
			await context.close();
		}
		assert.deepEqual(found, []);
	});

	it('finds none either after a dialog opens, a row is handled, a run finishes, a table is added and settings are saved', async () => {
		const rejected = await backend.api('GET', `/api/transfers/${world.jobs.rejected.id}/rejected-rows`);
		const row = rejected.rows[0];
		assert.ok(row, 'a refused row to handle');
		const doneName = 'Ventes vers archive';
		// each step brings the page to the state to check, and a way to leave it as it was
		const steps = [
			{
				route: '/transfers',
				state: 'a dry run’s result',
				async enter(page) {
					await page.getByRole('button', { name: `Essai à blanc ${doneName}` }).first().click();
					await page.getByRole('dialog', { name: 'Essai à blanc' }).getByRole('button', { name: 'Lancer l’essai' }).click();
					await page.getByRole('dialog', { name: "Résultat de l'essai à blanc" }).waitFor();
				},
				async leave(page) {
					await page.keyboard.press('Escape');
					await page.getByRole('dialog').waitFor({ state: 'detached' });
				}
			},
			{
				route: `/transfers/${world.jobs.rejected.id}/rejected`,
				state: 'a row excluded',
				async enter(page) {
					await page.getByRole('button', { name: `Exclure la ligne ${row.row_number}` }).click();
					await page.getByRole('button', { name: `Réintégrer la ligne ${row.row_number}` }).waitFor();
				},
				async leave(page) {
					await page.getByRole('button', { name: `Réintégrer la ligne ${row.row_number}` }).click();
					await page.getByRole('button', { name: `Exclure la ligne ${row.row_number}` }).waitFor();
				}
			},
			{
				route: '/',
				state: 'a run just finished',
				async enter(page) {
					await runModel(backend, world.models.sales);
					await page.getByRole('alert').filter({ hasText: 'Transfert terminé' }).first().waitFor();
				},
				async leave() {}
			},
			{
				route: '/connections',
				state: 'the new connection dialog open',
				async enter(page) {
					await page.getByRole('button', { name: 'Ajouter une connexion' }).click();
					await page.getByRole('dialog', { name: 'Nouvelle connexion' }).getByLabel('Nom de la connexion').fill('Entrepôt');
				},
				async leave(page) {
					await page.keyboard.press('Escape');
					await page.getByRole('dialog').waitFor({ state: 'detached' });
				}
			},
			{
				route: '/schedules',
				state: 'the new schedule form open',
				async enter(page) {
					await page.getByRole('button', { name: 'Nouvelle planification' }).click();
					await page.getByRole('dialog', { name: 'Nouvelle planification' }).getByLabel('Modèle de transfert').waitFor();
				},
				async leave(page) {
					await page.keyboard.press('Escape');
					await page.getByRole('dialog').waitFor({ state: 'detached' });
				}
			},
			{
				route: '/settings',
				state: 'a save',
				async enter(page) {
					await page.getByLabel('Hôte SMTP').fill('smtp.exemple.fr');
					await page.getByRole('button', { name: 'Enregistrer les modifications' }).click();
					await page.getByText('Configuration SMTP sauvegardée avec succès.').waitFor();
				},
				async leave() {}
			},
			// last: the edit is left unsaved as the window closes
			{
				route: `/models/${world.models.orders.id}`,
				state: 'a table added',
				async enter(page) {
					await page.getByRole('heading', { name: /^Modifier :/ }).waitFor();
					await page.getByRole('checkbox', { name: 'clients', exact: true }).check();
				},
				async leave() {}
			}
		];
		const found = [];
		for (const { label, viewport, options } of viewports) {
			for (const theme of ['dark', 'light']) {
				const { page, context } = await openShellPage(browser, backend, viewport, options);
				await context.addInitScript((t) => localStorage.setItem('theme-preference', t), theme);
				let first = true;
				for (const step of steps) {
					await visit(page, site.origin, step.route, first);
					first = false;
					await step.enter(page);
					await settled(page);
					for (const v of await axeFindings(page)) found.push(`${label} ${theme} ${step.route} after ${step.state}: ${v}`);
					await step.leave(page);
				}
				await context.close();
			}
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
