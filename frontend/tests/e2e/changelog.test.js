import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, openShellPage, screenshotPath } from './support/browser.js';
import { startStaticServer } from './support/static-server.js';
import { needsBackend, startBackend } from './support/backend.js';

const buildDir = join(import.meta.dirname, '..', '..', 'build');

describe('changelog page', needsBackend(), () => {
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

	it('leads a version anchor to its release', async () => {
		const { page, context } = await openShellPage(browser, backend, { width: 1280, height: 500 });
		await page.goto(site.origin + '/changelog#version-2.2.22');
		const target = page.getByRole('article', { name: 'Version 2.2.22' });
		await target.waitFor();
		await page.waitForFunction(() => {
			const box = document.getElementById('version-2.2.22')?.getBoundingClientRect();
			return !!box && box.top >= 0 && box.top < window.innerHeight;
		});
		assert.equal(await page.getByRole('article').count(), 5);
		await page.goto(site.origin + '/changelog#version-2.2.26');
		await page.getByRole('article', { name: 'Version 2.2.26' }).getByText('Corrigé').waitFor();
		await page.setViewportSize({ width: 1280, height: 800 });
		await page.screenshot({ path: screenshotPath('changelog.png') });
		await context.close();
	});
});
