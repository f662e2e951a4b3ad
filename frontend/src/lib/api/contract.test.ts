import { afterEach, describe, expect, it, vi } from 'vitest';
import { resetBackendForTesting } from './backend';
import { call, connectionsApi, jobsApi, modelsApi } from './client';
import { fillRoute } from './contract';

describe('routes of the API document', () => {
	it.each([
		['/api/jobs/{id}', { id: 'j1' }, '/api/jobs/j1'],
		['/api/jobs/{id}', { id: 'a/b?c' }, '/api/jobs/a%2Fb%3Fc'],
		[
			'/api/models/{id}/preflight-runs/{runId}',
			{ id: 'm 1', runId: 'r#2' },
			'/api/models/m%201/preflight-runs/r%232'
		],
		['/api/connections', {}, '/api/connections']
	] as const)('%s with %j is %s', (route, params, url) => {
		expect(fillRoute(route, params as never)).toBe(url);
	});

	it('refuses a route whose parameter is missing rather than calling another', () => {
		expect(() => fillRoute('/api/jobs/{id}', {} as never)).toThrow('missing path parameter id');
	});
});

describe('typed calls', () => {
	afterEach(() => {
		vi.unstubAllGlobals();
		resetBackendForTesting();
	});

	function recordFetch(body: string, status = 200) {
		const fetchMock = vi.fn(async (_url: string, _init?: RequestInit) =>
			new Response(status === 204 ? null : body, { status })
		);
		vi.stubGlobal('fetch', fetchMock);
		return fetchMock;
	}

	it('sends the method, the encoded route, the query and the body, and gives back the answer', async () => {
		const fetchMock = recordFetch('{"id":"j1","status":"running"}');
		const job = await call('post', '/api/jobs', {
			body: {
				model_id: 'm',
				model_version: 2,
				preflight_token: 't',
				plan_hash: 'h',
				launch_request_id: 'r'
			}
		});
		expect(job.status).toBe('running');
		const [url, init] = fetchMock.mock.calls[0];
		expect(url).toBe('http://127.0.0.1:8080/api/jobs');
		expect(init?.method).toBe('POST');
		expect(JSON.parse(String(init?.body))).toMatchObject({ model_id: 'm', model_version: 2 });
	});

	it.each([
		['a job', () => jobsApi.get('a/b'), 'GET', '/api/jobs/a%2Fb'],
		['a history page', () => modelsApi.history('m', 2, 10), 'GET', '/api/models/m/history?page=2&pageSize=10'],
		[
			'a typed preview',
			() => connectionsApi.tablePreview('c', 'T T', { typed: true, limit: 3 }),
			'GET',
			'/api/connections/c/table-preview?table=T+T&limit=3&cell_format=typed-v1'
		],
		['a target preview', () => jobsApi.targetResultPreview('j', 'r1'), 'GET', '/api/jobs/j/target-results/r1/preview?limit=5'],
		['a cancelled check', () => modelsApi.cancelPreflight('m', 'r'), 'DELETE', '/api/models/m/preflight-runs/r']
	])('%s calls %s %s', async (_name, run, method, path) => {
		const fetchMock = recordFetch('{}');
		await run();
		const [url, init] = fetchMock.mock.calls[0];
		expect([init?.method, url]).toEqual([method, `http://127.0.0.1:8080${path}`]);
	});
});
