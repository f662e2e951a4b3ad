import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, openShellPage, screenshotPath } from './support/browser.js';
import { startStaticServer } from './support/static-server.js';
import { needsBackend, startBackend } from './support/backend.js';

const buildDir = join(import.meta.dirname, '..', '..', 'build');
const MARKER = 'corvane:installed-update-version';

/** The fake bridge of `openShellPage`, answering the updater too: an offer of 2.2.27 and a two-chunk download. */
async function withUpdater(context) {
	await context.addInitScript(() => {
		const shell = window.corvaneShell;
		const invoke = shell.invoke.bind(shell);
		shell.invoke = async (command, args) => {
			if (command === 'updater.check') {
				window.__bridgeCalls.push({ command, args });
				return { available: true, version: '2.2.27', current_version: '2.2.26' };
			}
			if (command === 'updater.download_and_install') {
				window.__bridgeCalls.push({ command, args });
				const emit = (event) => window.__bridgeEmit(args.channel, event);
				emit({ event: 'Started', data: { contentLength: 200 } });
				emit({ event: 'Progress', data: { chunkLength: 100 } });
				await new Promise((resolve) => (window.__finishDownload = resolve));
				emit({ event: 'Progress', data: { chunkLength: 100 } });
				emit({ event: 'Finished' });
				return undefined;
			}
			return invoke(command, args);
		};
	});
}

describe('desktop integration in the frame', needsBackend(), () => {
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

	it('opens the dialog once after the update to the running version, and not for another one', async () => {
		const { page, context } = await openShellPage(browser, backend);
		await page.goto(site.origin + '/');
		await page.evaluate((key) => localStorage.setItem(key, '2.2.25'), MARKER);
		await page.reload();
		await page.getByRole('heading', { level: 1, name: 'Cockpit' }).waitFor();
		assert.equal(await page.getByRole('dialog').count(), 0);
		assert.equal(await page.evaluate((key) => localStorage.getItem(key), MARKER), '2.2.25');

		await page.evaluate((key) => localStorage.setItem(key, '2.2.26'), MARKER);
		await page.reload();
		const dialog = page.getByRole('dialog', { name: 'Mise à jour v2.2.26 installée' });
		await dialog.waitFor();
		await page.screenshot({ path: screenshotPath('installed-update.png') });
		await dialog.getByRole('button', { name: 'Voir toutes les nouveautés' }).click();
		await dialog.waitFor({ state: 'detached' });
		await page.waitForURL((url) => url.pathname === '/changelog' && url.hash === '#version-2.2.26');
		assert.equal(await page.evaluate((key) => localStorage.getItem(key), MARKER), null);
		await page.reload();
		await page.waitForTimeout(300);
		assert.equal(await page.getByRole('dialog').count(), 0);
		await context.close();
	});

	it('offers the update, downloads it with its progress and leaves the marker', async () => {
		const { page, context } = await openShellPage(browser, backend);
		await withUpdater(context);
		await page.goto(site.origin + '/');
		const banner = page.getByTestId('update-banner');
		await banner.getByText('Version 2.2.27 disponible').waitFor();
		await banner.getByRole('button', { name: 'Mettre à jour' }).click();
		await banner.getByText('Téléchargement v2.2.27...').waitFor();
		await banner.getByText('50%').waitFor();
		assert.equal(await banner.getByRole('button', { name: 'Fermer' }).count(), 0);
		await page.screenshot({ path: screenshotPath('update-download.png') });
		await page.evaluate(() => window.__finishDownload());
		await banner.getByText('Mise à jour téléchargée. Redémarrage en cours...').waitFor();
		assert.equal(await page.evaluate((key) => localStorage.getItem(key), MARKER), '2.2.27');
		await context.close();
	});

	it('hides the banner when closed', async () => {
		const { page, context } = await openShellPage(browser, backend);
		await withUpdater(context);
		await page.goto(site.origin + '/');
		const banner = page.getByTestId('update-banner');
		await banner.getByRole('button', { name: 'Fermer' }).click();
		await banner.waitFor({ state: 'detached' });
		await context.close();
	});
});
