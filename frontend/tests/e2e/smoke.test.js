import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { request } from 'node:http';
import { join } from 'node:path';
import WebSocket from 'ws';
import { launchBrowser, openShellPage, screenshotPath } from './support/browser.js';
import { needsBackend, startBackend } from './support/backend.js';
import { startStaticServer } from './support/static-server.js';

const buildDir = join(import.meta.dirname, '..', '..', 'build');

describe('start page on the backend', needsBackend(), () => {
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

	it('finds the backend through the bridge, sends the token and opens the stream', async () => {
		const { page, context } = await openShellPage(browser, backend);
		const requests = [];
		const sockets = [];
		page.on('request', (r) => {
			if (r.url().startsWith(backend.baseUrl)) requests.push(r);
		});
		page.on('websocket', (ws) => {
			const sent = [];
			ws.on('framesent', (f) => sent.push(f.payload));
			sockets.push({ url: ws.url(), sent });
		});
		await page.goto(site.origin + '/');
		await backend.waitFor(() => requests.find((r) => new URL(r.url()).pathname === '/api/jobs'), 10000, 'GET /api/jobs');
		await backend.waitFor(() => sockets[0]?.sent.length > 0, 10000, 'the first frame on /ws');

		const calls = await page.evaluate(() => window.__bridgeCalls.map((c) => c.command));
		assert.ok(calls.includes('get_api_port'));
		const jobs = requests.find((r) => new URL(r.url()).pathname === '/api/jobs');
		const headers = await jobs.allHeaders();
		assert.equal(headers.authorization, `Bearer ${backend.token}`);
		assert.equal(headers.origin, site.origin);
		const response = await jobs.response();
		assert.equal(response.status(), 200);
		assert.equal(response.headers()['access-control-allow-origin'], site.origin);

		assert.equal(sockets[0].url, `ws://127.0.0.1:${backend.port}/ws`);
		assert.deepEqual(JSON.parse(sockets[0].sent[0]), { type: 'auth', token: backend.token });
		await page.locator('[data-backend-status="ready"]').first().waitFor();
		await page.screenshot({ path: screenshotPath('smoke-start.png') });
		await context.close();
	});

	it('refuses a request without the right token, and a foreign host', async () => {
		for (const headers of [{}, { Authorization: 'Bearer wrong' }, { Authorization: backend.token }]) {
			const res = await backend.request('GET', '/api/jobs', undefined, { auth: false, headers });
			assert.equal(res.status, 401, JSON.stringify(headers));
			assert.deepEqual(res.body, { error: 'token required' });
		}
		const foreign = await new Promise((resolve, reject) => {
			const req = request(
				{ host: '127.0.0.1', port: backend.port, path: '/api/jobs', headers: { Host: 'evil.example', Authorization: `Bearer ${backend.token}` } },
				(res) => resolve(res.statusCode)
			);
			req.on('error', reject);
			req.end();
		});
		assert.equal(foreign, 403);
	});

	it('sends nothing to a WebSocket whose first message is not the token', async () => {
		const ws = new WebSocket(`ws://127.0.0.1:${backend.port}/ws`);
		const received = [];
		ws.on('message', (d) => received.push(String(d)));
		await new Promise((resolve, reject) => {
			ws.once('open', resolve);
			ws.once('error', reject);
		});
		const closed = new Promise((resolve) => ws.once('close', (code) => resolve(code)));
		ws.send(JSON.stringify({ type: 'auth', token: 'wrong' }));
		// a log line the admitted clients would all receive
		await backend.request('POST', '/api/connections', '{');
		assert.equal(await closed, 1008);
		assert.deepEqual(received, []);
	});
});
