// Debian's Chromium driven by playwright-core, with the desktop shell's bridge faked.
// A content-security-policy violation in any page fails the test file.
import { mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const screenshotDir = join(here, '..', '..', '..', 'test-results', 'screenshots');

const violations = [];
process.on('exit', () => {
	if (violations.length === 0) return;
	console.error(`content security policy violated:\n${violations.join('\n')}`);
	process.exitCode = 1;
});

export async function launchBrowser() {
	const args = [
		'--headless',
		'--disable-gpu',
		'--disable-quic',
		'--no-first-run',
		'--disable-background-networking',
		'--disable-component-update',
		'--disable-sync'
	];
	if (process.getuid?.() === 0) args.push('--no-sandbox');
	const browser = await chromium.launch({
		executablePath: process.env.CVX_CHROMIUM || '/usr/bin/chromium',
		args
	});
	return browser;
}

/**
 * A page whose window carries a fake shell bridge answering `get_api_port` with the backend
 * ({port, base_url "http://127.0.0.1:<port>", token}), `dialog.save` with a path, `fs.write_file` and
 * `notification.notify` with nothing (notifications permitted); calls are recorded in
 * window.__bridgeCalls. The page's requests to the backend are added to backend.requests.
 */
export async function openShellPage(browser, backend, viewport = { width: 1280, height: 800 }, options = {}) {
	const context = await browser.newContext({ viewport, ...options });
	await context.exposeBinding('__cvxPolicyViolation', ({ page }, text) => {
		violations.push(`${page.url()}: ${text}`);
	});
	await context.addInitScript(() => {
		document.addEventListener('securitypolicyviolation', (e) =>
			window.__cvxPolicyViolation(`${e.violatedDirective} blocked ${e.blockedURI || 'inline'}`)
		);
	});
	// the backend's current address and token, as the shell reads them from the port file
	await context.exposeBinding('__cvxBackendInfo', () => ({ port: backend.port, token: backend.token }));
	await context.addInitScript(
		() => {
			const calls = [];
			const listeners = {};
			window.__bridgeCalls = calls;
			window.__bridgeEmit = (event, payload) => (listeners[event] || []).forEach((h) => h(payload));
			window.corvaneShell = {
				async invoke(command, args) {
					calls.push({ command, args });
					if (command === 'get_api_port') {
						const { port, token } = await window.__cvxBackendInfo();
						return { port, base_url: `http://127.0.0.1:${port}`, token };
					}
					// the save dialog answers window.__savePath (null: cancelled); writes are only recorded
					if (command === 'dialog.save') {
						return window.__savePath === undefined ? `/home/test/${args?.defaultPath ?? 'fichier'}` : window.__savePath;
					}
					if (command === 'fs.write_file') return undefined;
					if (command === 'notification.is_permission_granted') return true;
					if (command === 'notification.notify') return undefined;
					throw new Error(`unknown command ${command}`);
				},
				listen(event, handler) {
					(listeners[event] = listeners[event] || []).push(handler);
					return () => {};
				}
			};
		}
	);
	const page = await context.newPage();
	if (Array.isArray(backend.requests)) {
		page.on('request', (r) => {
			if (!r.url().startsWith(backend.baseUrl)) return;
			const url = new URL(r.url());
			const headers = r.headers();
			backend.requests.push({
				method: r.method(),
				path: url.pathname,
				query: url.search,
				body: r.postData() ?? '',
				contentType: headers['content-type'],
				authorization: headers.authorization
			});
		});
	}
	page.on('pageerror', (err) => console.error('[page error]', err.message));
	return { context, page };
}

export function screenshotPath(name) {
	mkdirSync(screenshotDir, { recursive: true });
	return join(screenshotDir, name);
}
