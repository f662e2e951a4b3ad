import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setBridgeForTesting, type ShellBridge } from '$lib/desktop/bridge';
import {
	ApiRequestError,
	apiRequest,
	getApiToken,
	getBaseUrl,
	initBackendConnection,
	rediscoverPort,
	resetBackendForTesting
} from './backend';
import { configApi, findingsApi, modelsApi, rejectedRowsApi, schemaRepairApi } from './client';
import { setTimingForTesting } from './timing';

interface FakeBridge extends ShellBridge {
	answers: (unknown | Error)[];
	calls: string[];
	emit(event: string, payload: unknown): void;
}

function fakeBridge(answers: (unknown | Error)[]): FakeBridge {
	const listeners = new Map<string, (p: unknown) => void>();
	const bridge: FakeBridge = {
		answers,
		calls: [],
		async invoke(command: string) {
			bridge.calls.push(command);
			const next = bridge.answers.length > 1 ? bridge.answers.shift() : bridge.answers[0];
			if (next instanceof Error) throw next;
			return next;
		},
		listen(event, handler) {
			listeners.set(event, handler);
			return () => listeners.delete(event);
		},
		emit(event, payload) {
			listeners.get(event)?.(payload);
		}
	};
	return bridge;
}

async function failure(p: Promise<unknown>): Promise<ApiRequestError> {
	try {
		await p;
	} catch (err) {
		return err as ApiRequestError;
	}
	throw new Error('expected a failure');
}

const notReady = new Error('Backend not ready yet');
const info = (port: number, base = `http://localhost:${port}`) => ({ port, base_url: base, token: 'tok-' + port });

let sleeps: number[];
let onSleep: (ms: number, count: number) => void;
let logs: string[];

beforeEach(() => {
	resetBackendForTesting();
	sleeps = [];
	onSleep = () => {};
	setTimingForTesting({
		sleep: async (ms) => {
			sleeps.push(ms);
			onSleep(ms, sleeps.length);
		}
	});
	logs = [];
	for (const level of ['log', 'warn', 'error'] as const) {
		vi.spyOn(console, level).mockImplementation((...args: unknown[]) => {
			logs.push(`${level}: ${args.map(String).join(' ')}`);
		});
	}
});

afterEach(() => {
	setBridgeForTesting(undefined);
	setTimingForTesting(null);
	vi.unstubAllGlobals();
});

describe('discovery', () => {
	it('finds the backend at the third attempt after two waits and one waiting line', async () => {
		const bridge = fakeBridge([notReady, notReady, info(8731)]);
		setBridgeForTesting(bridge);
		await initBackendConnection();
		expect(bridge.calls).toEqual(['get_api_port', 'get_api_port', 'get_api_port']);
		expect(sleeps).toEqual([300, 300]);
		expect(logs.filter((l) => l.includes('Waiting for backend to start'))).toHaveLength(1);
		expect(logs).toContain('log: [init] Backend connected at http://127.0.0.1:8731');
		expect(logs.some((l) => l.includes('Polling exhausted'))).toBe(false);
		expect(getBaseUrl()).toBe('http://127.0.0.1:8731');
		expect(getApiToken()).toBe('tok-8731');
	});

	it('ends the event wait at the next check once backend-ready arrives', async () => {
		const bridge = fakeBridge([notReady]);
		setBridgeForTesting(bridge);
		onSleep = (ms, count) => {
			// third check of the event wait, after the 50 polling waits
			if (ms === 200 && count === 53) bridge.emit('backend-ready', info(9001));
		};
		await initBackendConnection();
		expect(sleeps.filter((ms) => ms === 300)).toHaveLength(50);
		expect(sleeps.filter((ms) => ms === 200)).toHaveLength(3);
		expect(logs).toContain('log: [init] Backend ready via event at http://127.0.0.1:9001');
		expect(getBaseUrl()).toBe('http://127.0.0.1:9001');
	});

	it.each([
		['http://localhost:8731/', 'http://127.0.0.1:8731'],
		['http://127.0.0.1:8731//', 'http://127.0.0.1:8731']
	])('stores %s as %s', async (given, stored) => {
		setBridgeForTesting(fakeBridge([info(8731, given)]));
		await initBackendConnection();
		expect(getBaseUrl()).toBe(stored);
	});

	it('keeps no address inside the shell when discovery fails, and a late event still sets it', async () => {
		const bridge = fakeBridge([notReady]);
		setBridgeForTesting(bridge);
		await initBackendConnection();
		expect(sleeps.filter((ms) => ms === 200)).toHaveLength(50);
		expect(getBaseUrl()).toBeNull();
		const fetchMock = vi.fn();
		vi.stubGlobal('fetch', fetchMock);
		const err = await failure(apiRequest('GET', '/api/jobs'));
		expect(err).toBeInstanceOf(ApiRequestError);
		expect(err.status).toBe(0);
		expect(err.message).toBe(
			'Impossible de contacter le serveur. Le backend est peut-être en cours de démarrage.'
		);
		expect(fetchMock).not.toHaveBeenCalled();
		bridge.emit('backend-ready', info(8800));
		expect(getBaseUrl()).toBe('http://127.0.0.1:8800');
	});

	it('uses the loopback default outside the shell and never rediscovers there', async () => {
		setBridgeForTesting(null);
		await initBackendConnection();
		expect(getBaseUrl()).toBe('http://127.0.0.1:8080');
		expect(await rediscoverPort()).toBe(false);
	});

	it('runs one rediscovery at a time; a second caller waits 500 ms', async () => {
		const bridge = fakeBridge([notReady, info(7000)]);
		setBridgeForTesting(bridge);
		const [first, second] = await Promise.all([rediscoverPort(), rediscoverPort()]);
		expect(first).toBe(true);
		expect(sleeps).toContain(500);
		expect(bridge.calls).toHaveLength(2);
		expect(typeof second).toBe('boolean');
	});
});

function answer(status: number, body: string, statusText = '') {
	return new Response(status === 204 ? null : body, { status, statusText });
}

describe('apiRequest', () => {
	beforeEach(async () => {
		setBridgeForTesting(fakeBridge([info(8731)]));
		await initBackendConnection();
	});

	it.each([
		[404, '{"error":"job not found"}', '', 'job not found', { error: 'job not found' }],
		[409, '{"code":"X","message":"déjà pris","error":"e"}', '', 'déjà pris', { code: 'X', message: 'déjà pris', error: 'e' }],
		[500, '', 'Internal Server Error', 'HTTP 500: Internal Server Error', undefined],
		[500, '<html>oops', 'Internal Server Error', 'HTTP 500: Internal Server Error', undefined]
	])('status %i with body %j fails with its message', async (status, body, statusText, message, apiError) => {
		vi.stubGlobal('fetch', vi.fn(async () => answer(status, body, statusText)));
		const err = await failure(apiRequest('GET', '/api/jobs/x'));
		expect(err).toMatchObject({ name: 'ApiRequestError', status, message });
		expect(err.apiError).toEqual(apiError);
	});

	it('sends the token and JSON headers to the discovered address; 204 gives nothing', async () => {
		const fetchMock = vi.fn(async (_url: string, _init: RequestInit) => answer(204, ''));
		vi.stubGlobal('fetch', fetchMock);
		expect(await apiRequest('DELETE', '/api/models/m1', { a: 1 })).toBeUndefined();
		const [url, init] = fetchMock.mock.calls[0];
		expect(url).toBe('http://127.0.0.1:8731/api/models/m1');
		const headers = new Headers(init.headers);
		expect(headers.get('Authorization')).toBe('Bearer tok-8731');
		expect(headers.get('Content-Type')).toBe('application/json');
		expect(init.body).toBe('{"a":1}');
	});

	it('rediscovers once after a network failure, then fails with status 0', async () => {
		const bridge = fakeBridge([info(8732)]);
		setBridgeForTesting(bridge);
		const urls: string[] = [];
		vi.stubGlobal(
			'fetch',
			vi.fn(async (url: string) => {
				urls.push(url);
				throw new TypeError('Failed to fetch');
			})
		);
		const err = await failure(apiRequest('GET', '/api/jobs'));
		expect(urls).toEqual(['http://127.0.0.1:8731/api/jobs', 'http://127.0.0.1:8732/api/jobs']);
		expect(bridge.calls).toEqual(['get_api_port']);
		expect(err).toMatchObject({ status: 0 });
		expect(err.apiError).toEqual({
			error: 'network_error',
			message: 'Failed to fetch — backend unreachable'
		});
	});

	it('does not retry a time-out, and names the limit', async () => {
		vi.useFakeTimers();
		try {
			const fetchMock = vi.fn(
				(_url: string, init: RequestInit) =>
					new Promise<Response>((_resolve, reject) => {
						init.signal?.addEventListener('abort', () =>
							reject(new DOMException('aborted', 'AbortError'))
						);
					})
			);
			vi.stubGlobal('fetch', fetchMock);
			const pending = failure(apiRequest('POST', '/api/models/m/preflight-runs', undefined, 15000));
			await vi.advanceTimersByTimeAsync(15000);
			const err = await pending;
			expect(err).not.toBeInstanceOf(ApiRequestError);
			expect(err.message).toBe("Délai dépassé après 15s — le backend n'a pas répondu à cette demande.");
			expect(fetchMock).toHaveBeenCalledTimes(1);
		} finally {
			vi.useRealTimers();
		}
	});

	it('sends only the defined, non-empty rejected-row filters', async () => {
		const fetchMock = vi.fn(async (_url: string) => answer(200, '{"rows":[]}'));
		vi.stubGlobal('fetch', fetchMock);
		await rejectedRowsApi.list('j1', { table: 'T', limit: 1000, category: '' });
		expect(fetchMock.mock.calls[0][0]).toBe(
			'http://127.0.0.1:8731/api/transfers/j1/rejected-rows?table=T&limit=1000'
		);
	});
});

describe('calls with their own handling', () => {
	beforeEach(async () => {
		setBridgeForTesting(fakeBridge([info(8731)]));
		await initBackendConnection();
	});

	it('turns a 409 with a plan into a stale alignment, and passes other failures on', async () => {
		const plan = { steps: [] };
		vi.stubGlobal('fetch', vi.fn(async () => answer(409, JSON.stringify({ code: 'plan_changed', plan }))));
		expect(await findingsApi.applyAlignment('j', 'f', 'h')).toEqual({
			kind: 'stale',
			code: 'plan_changed',
			message: 'HTTP 409: ',
			plan
		});
		vi.stubGlobal('fetch', vi.fn(async () => answer(409, '{"error":"busy"}')));
		await expect(findingsApi.applyAlignment('j', 'f', 'h')).rejects.toThrow('busy');
		vi.stubGlobal('fetch', vi.fn(async () => answer(409, '{"code":"plan_changed","message":"Plan modifié"}')));
		expect(await schemaRepairApi.apply('j', 'h')).toEqual({ kind: 'stale', code: 'plan_changed', message: 'Plan modifié' });
	});

	it('imports a configuration as text and maps the summary', async () => {
		const fetchMock = vi.fn(async (_url: string, _init: RequestInit) =>
			answer(200, JSON.stringify({ models_created: 2, connections_created: 1, warnings: ['w'] }))
		);
		vi.stubGlobal('fetch', fetchMock);
		const summary = await configApi.import('models: []', 'yaml');
		expect(summary).toMatchObject({ imported_models: 2, imported_schedules: 0, conflicts: ['w'], connections_created: 1 });
		const init = fetchMock.mock.calls[0][1];
		expect(init.body).toBe('models: []');
		const headers = new Headers(init.headers);
		expect(headers.get('Content-Type')).toBe('application/x-yaml');
		expect(headers.get('Authorization')).toBe('Bearer tok-8731');
	});

	it('reports an export failure with the answer text, without rediscovery', async () => {
		vi.stubGlobal('fetch', vi.fn(async () => answer(500, 'disque plein', 'Internal Server Error')));
		await expect(configApi.export({})).rejects.toMatchObject({
			status: 500,
			message: 'Export failed: Internal Server Error — disque plein'
		});
	});

	it('maps the model history answer', async () => {
		vi.stubGlobal('fetch', vi.fn(async () => answer(200, '{"jobs":[{"id":"a"}],"page":2,"page_size":20}')));
		expect(await modelsApi.history('m', 2)).toEqual({ data: [{ id: 'a' }], total: 1, page: 2, per_page: 20 });
	});
});
