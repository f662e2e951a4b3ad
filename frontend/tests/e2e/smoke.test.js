import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, openShellPage, screenshotPath } from './support/browser.js';
import { startStaticServer } from './support/static-server.js';
import { startTestBackend } from './support/test-backend.js';

const buildDir = join(import.meta.dirname, '..', '..', 'build');

describe('start page on the test backend', () => {
	let site, backend, browser;
	before(async () => {
		site = await startStaticServer(buildDir);
		backend = await startTestBackend();
		browser = await launchBrowser();
	});
	after(async () => {
		await browser?.close();
		await backend?.stop();
		await site?.close();
	});

	it('finds the backend through the bridge, sends the token and opens the stream', async () => {
		const { page, context } = await openShellPage(browser, backend);
		await page.goto(site.origin + '/');
		await backend.waitFor(() => backend.authedClients() === 1);
		const calls = await page.evaluate(() => window.__bridgeCalls.map((c) => c.command));
		assert.ok(calls.includes('get_api_port'));
		const jobs = backend.requests.find((r) => r.method === 'GET' && r.path === '/api/jobs');
		assert.ok(jobs, 'GET /api/jobs was sent');
		assert.equal(jobs.authorization, `Bearer ${backend.token}`);
		assert.equal(jobs.host, `127.0.0.1:${backend.port}`);
		assert.equal(jobs.origin, site.origin);
		await page.screenshot({ path: screenshotPath('smoke-start.png') });
		await context.close();
	});

	it('refuses a request without the token', async () => {
		const res = await fetch(`http://127.0.0.1:${backend.port}/api/jobs`);
		assert.equal(res.status, 401);
		const other = await fetch(`http://127.0.0.1:${backend.port}/api/jobs`, {
			headers: { Authorization: 'Bearer wrong' }
		});
		assert.equal(other.status, 401);
	});
});
