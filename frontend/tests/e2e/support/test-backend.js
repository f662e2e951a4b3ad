// A stand-in for the backend's HTTP API and event hub on 127.0.0.1, for the interface's
// end-to-end tests: answers from the documented bodies, records requests, pushes messages.
import { createServer } from 'node:http';
import { randomBytes } from 'node:crypto';
import { WebSocketServer } from 'ws';

const ALLOWED_ORIGINS = [/^http:\/\/localhost:\d+$/i, /^http:\/\/127\.0\.0\.1:\d+$/i];

const now = Date.now();
const iso = (offsetMs) => new Date(now + offsetMs).toISOString();

export const sampleJobs = [
	{
		id: 'job-running',
		model_id: 'model-1',
		status: 'running',
		started_at: iso(-60000),
		total_rows_read: 1200,
		total_rows_written: 1100,
		duration_ms: 0,
		triggered_by: 'manual'
	},
	{
		id: 'job-done',
		model_id: 'model-1',
		status: 'completed',
		started_at: iso(-3600000),
		completed_at: iso(-3500000),
		total_rows_read: 5000,
		total_rows_written: 5000,
		duration_ms: 100000,
		triggered_by: 'schedule'
	}
];

function defaultRoutes() {
	return {
		'GET /api/health': () => [200, { status: 'ok' }],
		'GET /api/jobs': () => [200, sampleJobs],
		'GET /api/connections': () => [200, []],
		'GET /api/models': () => [200, []],
		'GET /api/schedules': () => [200, []]
	};
}

/**
 * The route for a request: an exact "METHOD /path" key, else a key whose ":name" segments
 * match one segment each (the values go to record.params).
 */
function findRoute(routes, method, path, record) {
	const exact = routes[`${method} ${path}`];
	if (exact) return exact;
	const segments = path.split('/');
	for (const [key, route] of Object.entries(routes)) {
		const [keyMethod, keyPath] = key.split(' ');
		if (keyMethod !== method || !keyPath.includes(':')) continue;
		const parts = keyPath.split('/');
		if (parts.length !== segments.length) continue;
		const params = {};
		const ok = parts.every((part, i) => {
			if (part.startsWith(':')) {
				params[part.slice(1)] = decodeURIComponent(segments[i]);
				return segments[i] !== '';
			}
			return part === segments[i];
		});
		if (ok) {
			record.params = params;
			return route;
		}
	}
	return undefined;
}

export async function startTestBackend(options = {}) {
	const token = options.token ?? randomBytes(16).toString('hex');
	const requests = [];
	const routes = { ...defaultRoutes(), ...(options.routes ?? {}) };
	const clients = new Set();
	let port = options.port ?? 0;

	const hostAllowed = (host) => host === `127.0.0.1:${port}` || host === `localhost:${port}`;
	const originAllowed = (origin) => !origin || ALLOWED_ORIGINS.some((p) => p.test(origin));

	function cors(req, res) {
		const origin = req.headers.origin;
		if (origin && originAllowed(origin)) {
			res.setHeader('Access-Control-Allow-Origin', origin);
			res.setHeader('Vary', 'Origin');
			res.setHeader('Access-Control-Expose-Headers', 'X-Request-Id');
		}
	}

	function send(res, status, body) {
		if (status === 204) {
			res.writeHead(204).end();
			return;
		}
		res.writeHead(status, { 'Content-Type': 'application/json' });
		res.end(JSON.stringify(body));
	}

	const server = createServer((req, res) => {
		const url = new URL(req.url ?? '/', 'http://127.0.0.1');
		const record = {
			method: req.method,
			path: url.pathname,
			query: url.search,
			host: req.headers.host,
			origin: req.headers.origin,
			authorization: req.headers.authorization,
			contentType: req.headers['content-type']
		};
		requests.push(record);
		if (!hostAllowed(req.headers.host)) return send(res, 421, { error: 'host not allowed' });
		cors(req, res);
		if (req.method === 'OPTIONS') {
			if (originAllowed(req.headers.origin)) {
				res.setHeader('Access-Control-Allow-Methods', 'GET, POST, PUT, PATCH, DELETE, OPTIONS');
				res.setHeader('Access-Control-Allow-Headers', 'Content-Type, Authorization');
				res.setHeader('Access-Control-Max-Age', '300');
			}
			return res.writeHead(200).end();
		}
		if (req.headers.authorization !== `Bearer ${token}`) {
			return send(res, 401, { error: 'unauthorized', code: 'UNAUTHORIZED' });
		}
		const chunks = [];
		req.on('data', (c) => chunks.push(c));
		req.on('end', async () => {
			record.body = Buffer.concat(chunks).toString('utf8');
			const route = findRoute(routes, req.method, url.pathname, record);
			if (!route) return send(res, 404, { error: 'not found' });
			const [status, body] = await route(record);
			send(res, status, body);
		});
	});

	const wss = new WebSocketServer({ noServer: true });
	server.on('upgrade', (req, socket, head) => {
		const url = new URL(req.url ?? '/', 'http://127.0.0.1');
		const refuse = (status) => {
			socket.write(`HTTP/1.1 ${status} Refused\r\nConnection: close\r\n\r\n`);
			socket.destroy();
		};
		if (url.pathname !== '/ws') return refuse(404);
		if (!hostAllowed(req.headers.host)) return refuse(421);
		if (!originAllowed(req.headers.origin)) return refuse(403);
		wss.handleUpgrade(req, socket, head, (ws) => {
			const client = { ws, authed: false };
			const deadline = setTimeout(() => ws.close(4401, 'token required'), 5000);
			ws.once('message', (data) => {
				clearTimeout(deadline);
				let msg;
				try {
					msg = JSON.parse(String(data));
				} catch {
					msg = null;
				}
				if (!msg || msg.type !== 'auth' || msg.token !== token) {
					ws.close(4401, 'token required');
					return;
				}
				client.authed = true;
				clients.add(client);
			});
			ws.on('close', () => {
				clearTimeout(deadline);
				clients.delete(client);
			});
		});
	});

	async function listen() {
		await new Promise((resolve, reject) => {
			server.once('error', reject);
			server.listen(port, '127.0.0.1', () => {
				server.off('error', reject);
				resolve();
			});
		});
		port = server.address().port;
	}
	await listen();

	const backend = {
		token,
		requests,
		routes,
		get port() {
			return port;
		},
		get baseUrl() {
			return `http://localhost:${port}`;
		},
		authedClients: () => clients.size,
		/** Sends one text frame to every admitted client. */
		push(message) {
			const text = typeof message === 'string' ? message : JSON.stringify(message);
			for (const c of clients) c.ws.send(text);
		},
		async waitFor(predicate, timeoutMs = 5000) {
			const end = Date.now() + timeoutMs;
			while (Date.now() < end) {
				if (predicate()) return true;
				await new Promise((r) => setTimeout(r, 25));
			}
			throw new Error('test backend: condition not met in time');
		},
		/** Stops answering (connections dropped); `start` brings it back on the same port. */
		async stop() {
			for (const c of wss.clients) c.terminate();
			clients.clear();
			server.closeAllConnections?.();
			await new Promise((resolve) => server.close(resolve));
		},
		async start() {
			await listen();
		}
	};
	return backend;
}
