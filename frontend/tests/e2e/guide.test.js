import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, openShellPage, screenshotPath } from './support/browser.js';
import { startStaticServer } from './support/static-server.js';
import { needsBackend, startBackend } from './support/backend.js';

const buildDir = join(import.meta.dirname, '..', '..', 'build');

describe('guide page', needsBackend(), () => {
	let site, backend, browser;
	before(async () => {
		site = await startStaticServer(buildDir);
		backend = await startBackend();
		browser = await launchBrowser();
	});
	after(async () => {
		await browser?.close();
		await backend?.stop();
		await site?.close();
	});

	it('scrolls to the topic its address names, and leaves the top for an unknown one', async () => {
		const { page, context } = await openShellPage(browser, backend);
		await page.goto(site.origin + '/guide#export-analyse');
		const topic = page.getByRole('article', { name: 'Importer l’export d’analyse (clés)' });
		await topic.waitFor();
		await page.waitForFunction(() => {
			const box = document.getElementById('export-analyse')?.getBoundingClientRect();
			return !!box && box.top >= -1 && box.top < window.innerHeight;
		});
		assert.match(await topic.locator('pre').textContent(), /Table;Rubrique;TypeHFSQL;Taille;Libelle;CleSimple;CleComposee;TypeCle;Composition/);
		await page.screenshot({ path: screenshotPath('guide-export-analyse.png') });

		await context.close();

		const fresh = await openShellPage(browser, backend);
		await fresh.page.goto(site.origin + '/guide#nulle-part');
		await fresh.page.getByRole('heading', { level: 1, name: 'Guide : le parcours complet, écran par écran' }).waitFor();
		const heading = await fresh.page.getByRole('heading', { level: 1 }).boundingBox();
		assert.ok(heading && heading.y >= 0 && heading.y < 200, 'the page stays at the top');
		assert.equal(await fresh.page.locator('section[id]').count(), 10);
		await fresh.context.close();
	});

	it('shows every figure at 800 × 500 with its pins inside it', async () => {
		const { page, context } = await openShellPage(browser, backend);
		await page.goto(site.origin + '/guide');
		const images = page.locator('section[id] img');
		await images.first().waitFor();
		assert.equal(await images.count(), 28);
		for (const img of await images.all()) {
			await img.scrollIntoViewIfNeeded();
			await page.waitForFunction((el) => el.complete, await img.elementHandle());
			const size = await img.evaluate((el) => [el.naturalWidth, el.naturalHeight, el.getAttribute('src')]);
			assert.deepEqual(size.slice(0, 2), [800, 500], size[2]);
			const box = await img.boundingBox();
			const pins = img.locator('xpath=ancestor::div[contains(@class, "cvx-shot")][1]').locator('.cvx-pin');
			for (const pin of await pins.all()) {
				const p = await pin.boundingBox();
				const [cx, cy] = [p.x + p.width / 2, p.y + p.height / 2];
				assert.ok(cx >= box.x && cx <= box.x + box.width && cy >= box.y && cy <= box.y + box.height, `a pin of ${size[2]}`);
			}
		}
		await context.close();
	});
});
