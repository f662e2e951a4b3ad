import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { JobStatus } from '$lib/api/records';
import { get } from 'svelte/store';
import { setBridgeForTesting } from '$lib/desktop/bridge';
import { resetBackendForTesting } from '$lib/api/backend';
import { EventStreamClient } from './eventStream';
import { createJobsStore, type Job, type JobsApi } from './jobs';
import { createNotificationCenter } from './notifications';
import { completionMessage, progressMessage } from '$lib/testing/messages';

class FakeSocket {
	static all: FakeSocket[] = [];
	readyState = 0;
	sent: string[] = [];
	onopen: (() => void) | null = null;
	onclose: (() => void) | null = null;
	onmessage: ((e: { data: unknown }) => void) | null = null;
	onerror: (() => void) | null = null;
	constructor(public url: string) {
		FakeSocket.all.push(this);
	}
	send(text: string) {
		this.sent.push(text);
	}
	close() {
		this.readyState = 3;
	}
	open() {
		this.readyState = 1;
		this.onopen?.();
	}
	drop() {
		this.readyState = 3;
		this.onclose?.();
	}
	receive(data: string) {
		this.onmessage?.({ data });
	}
	/** Opened and admitted by the hub. */
	admit() {
		this.open();
		this.receive('{"type":"auth_ok"}');
	}
}

function streamWithTimers() {
	const delays: number[] = [];
	let pending: (() => void) | null = null;
	const client = new EventStreamClient({
		createSocket: (url) => new FakeSocket(url) as unknown as WebSocket,
		setTimer: (fn, ms) => {
			delays.push(ms);
			pending = fn;
			return 1;
		},
		clearTimer: () => {
			pending = null;
		}
	});
	const fire = () => {
		const fn = pending;
		pending = null;
		fn?.();
	};
	return { client, delays, fire };
}

const last = () => FakeSocket.all[FakeSocket.all.length - 1];

beforeEach(() => {
	FakeSocket.all = [];
	resetBackendForTesting();
	setBridgeForTesting(null);
});
afterEach(() => setBridgeForTesting(undefined));

describe('EventStreamClient', () => {
	it('backs off 1, 2, 4, 8 s and starts again at 1 s after a success', () => {
		const { client, delays, fire } = streamWithTimers();
		const states: string[] = [];
		client.onStateChange((s) => states.push(s));
		client.connect();
		expect(last().url).toBe('ws://127.0.0.1:8080/ws');
		for (let i = 0; i < 4; i++) {
			last().drop();
			fire();
		}
		expect(delays).toEqual([1000, 2000, 4000, 8000]);
		last().admit();
		expect(client.state).toBe('connected');
		expect(client.hasEverConnected).toBe(true);
		last().drop();
		expect(delays.at(-1)).toBe(1000);
		expect(states).toEqual(['reconnecting', 'connected', 'reconnecting']);
		client.disconnect();
		expect(client.state).toBe('disconnected');
	});

	it('dispatches each non-blank line of a frame, in order, and survives bad input', () => {
		const { client } = streamWithTimers();
		const seen: string[] = [];
		client.on('progress', () => seen.push('progress'));
		client.on('completion', () => seen.push('completion'));
		client.on('completion', () => {
			throw new Error('reader fault');
		});
		client.on('completion', () => seen.push('completion-2'));
		client.handleFrame('{"type":"progress","job_id":"a"}\n{"type":"completion","job_id":"a"}\n');
		client.handleFrame(' \n  \n\n');
		client.handleFrame('not json');
		client.handleFrame('{"type":""}');
		client.handleFrame('[1,2]');
		client.handleFrame('{"type":"other"}');
		expect(seen).toEqual(['progress', 'completion', 'completion-2']);
	});

	it('presents the token as its first message', () => {
		setBridgeForTesting({
			invoke: async () => ({ port: 1, base_url: 'http://localhost:1', token: 'secret' }),
			listen: () => () => {}
		});
		return import('$lib/api/backend').then(async ({ initBackendConnection }) => {
			await initBackendConnection();
			const { client } = streamWithTimers();
			client.connect();
			expect(last().url).toBe('ws://127.0.0.1:1/ws');
			last().open();
			expect(last().sent).toEqual(['{"type":"auth","token":"secret"}']);
		});
	});

	it('is connected only once the hub admits it, and a reader added meanwhile gets what follows', () => {
		const { client, delays, fire } = streamWithTimers();
		const states: string[] = [];
		client.onStateChange((s) => states.push(s));
		client.connect();
		last().open();
		expect(client.state).toBe('disconnected');
		expect(client.hasEverConnected).toBe(false);
		const seen: unknown[] = [];
		client.on('progress', (m) => seen.push(m.job_id));
		last().receive('{"type":"auth_ok"}');
		last().receive('{"type":"progress","job_id":"j1"}');
		expect(client.state).toBe('connected');
		expect(seen).toEqual(['j1']);

		// Refused (a wrong token): opened, then closed without admission, the back-off keeps growing.
		last().drop();
		fire();
		last().open();
		last().drop();
		fire();
		last().open();
		expect(delays).toEqual([1000, 2000]);
		expect(states).toEqual(['connected', 'reconnecting']);
	});

	it('swallows a failing state handler and skips repeated states', () => {
		const { client } = streamWithTimers();
		const calls: string[] = [];
		client.onStateChange(() => {
			throw new Error('x');
		});
		client.onStateChange((s) => calls.push(s));
		client.connect();
		last().admit();
		client.connect(); // already open: nothing
		expect(FakeSocket.all).toHaveLength(1);
		expect(calls).toEqual(['connected']);
	});
});

function deferred<T>() {
	let resolve!: (v: T) => void;
	let reject!: (e: unknown) => void;
	const promise = new Promise<T>((res, rej) => {
		resolve = res;
		reject = rej;
	});
	return { promise, resolve, reject };
}

const job = (id: string, status: JobStatus, extra: Partial<Job> = {}): Job => ({
	id,
	model_id: 'm',
	status,
	total_rows_read: 0,
	total_rows_written: 0,
	duration_ms: 0,
	...extra
});

function jobsFixture() {
	const gets: ReturnType<typeof deferred<unknown>>[] = [];
	const api = {
		list: vi.fn(async (): Promise<Job[]> => []),
		get: vi.fn(() => {
			const d = deferred<unknown>();
			gets.push(d);
			return d.promise;
		})
	};
	// the fake answers with the partial records the store also holds
	const store = createJobsStore(api as unknown as JobsApi);
	return { api, store, gets };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('jobsStore', () => {
	it('asks once for the start of a listed job that waited, so its duration can tick', async () => {
		const { store, api, gets } = jobsFixture();
		store.addOrUpdate(job('w', 'pending'));
		store.onProgress(progressMessage({ job_id: 'w', table_name: 'A', rows_read: 1, total_rows: 9, rows_written: 1 }));
		store.onProgress(progressMessage({ job_id: 'w', table_name: 'A', rows_read: 2, total_rows: 9, rows_written: 2 }));
		expect(api.get).toHaveBeenCalledTimes(1);
		gets[0].resolve(job('w', 'pending', { started_at: '2026-01-01T10:00:00Z' }));
		await flush();
		expect(get(store)[0]).toMatchObject({ status: 'running', started_at: '2026-01-01T10:00:00Z', total_rows_read: 2 });
	});

	it('adds one running placeholder per unknown job, fetches it once, and sums its tables', async () => {
		const { store, api, gets } = jobsFixture();
		store.onProgress(progressMessage({ job_id: 'j', table_name: 'A', rows_read: 10, total_rows: 20, rows_written: 8, phase: 'transfer' }));
		store.onProgress(progressMessage({ job_id: 'j', table_name: 'B', rows_read: 5, total_rows: 5, rows_written: 5 }));
		expect(api.get).toHaveBeenCalledTimes(1);
		expect(get(store)[0]).toMatchObject({ id: 'j', status: 'running', total_rows_read: 15, total_rows_written: 13 });
		expect(store.phaseOf('j')).toBe('transfer');
		expect(store.progressOf(get(store)[0])).toEqual({ rowsRead: 15, totalRows: 25, rowsWritten: 13 });
		expect(get(store.runningJobsCount)).toBe(1);
		gets[0].resolve(job('j', 'running', { model_id: 'm1', total_rows_read: 1 }));
		await flush();
		expect(get(store)[0]).toMatchObject({ model_id: 'm1', total_rows_read: 15 });
	});

	it('keeps a completion over a stale details answer, then takes the forced refetch', async () => {
		const { store, api, gets } = jobsFixture();
		store.onProgress(progressMessage({ job_id: 'j', table_name: 'A', rows_read: 1, total_rows: 2, rows_written: 1 }));
		store.onCompletion(completionMessage({ job_id: 'j', status: 'completed', total_rows_read: 2, total_rows_written: 2, duration_ms: 900 }));
		expect(api.get).toHaveBeenCalledTimes(1); // the second is queued behind the first
		gets[0].resolve(job('j', 'running'));
		await flush();
		expect(get(store)[0]).toMatchObject({ status: 'completed', total_rows_written: 2 });
		expect(api.get).toHaveBeenCalledTimes(2);
		gets[1].resolve(job('j', 'completed', { total_rows_written: 2, model_id: 'm9' }));
		await flush();
		expect(get(store)[0]).toMatchObject({ status: 'completed', model_id: 'm9' });
		expect(store.progressOf(get(store)[0])).toEqual({ rowsRead: 0, totalRows: 0, rowsWritten: 2 });
	});

	it('does not fetch a job again after a failure until its completion', async () => {
		const { store, api, gets } = jobsFixture();
		store.onProgress(progressMessage({ job_id: 'j', rows_read: 3, rows_written: 2 }));
		gets[0].reject(new Error('down'));
		await flush();
		store.onProgress(progressMessage({ job_id: 'j', rows_read: 4, rows_written: 3 }));
		expect(api.get).toHaveBeenCalledTimes(1);
		store.onCompletion(completionMessage({ job_id: 'j', status: 'failed' }));
		expect(api.get).toHaveBeenCalledTimes(2);
	});

	it('keeps an end learnt here when the recent list still says running', async () => {
		const { store, api } = jobsFixture();
		store.onCompletion(completionMessage({ job_id: 'j', status: 'completed', total_rows_written: 7 }));
		api.list.mockResolvedValueOnce([job('j', 'running'), job('k', 'pending')]);
		await store.loadRecent();
		expect(get(store).map((j) => [j.id, j.status])).toEqual([
			['j', 'completed'],
			['k', 'pending']
		]);
		expect(get(store)[0].total_rows_written).toBe(7);
	});
});

describe('notificationCenter', () => {
	it('keeps the last five toasts', () => {
		const center = createNotificationCenter();
		for (let i = 1; i <= 6; i++) center.push({ message: `t${i}`, type: 'info' });
		const list = get(center);
		expect(list.map((t) => t.message)).toEqual(['t2', 't3', 't4', 't5', 't6']);
		expect(list[0].id).toMatch(/^notif-\d+-1$/);
		center.dismiss(list[0].id);
		expect(get(center)).toHaveLength(4);
	});

	it.each([
		[{ status: 'completed', total_rows_written: 1234567, duration_ms: 61000 }, 'success', 'Transfert terminé — 1\u202f234\u202f567 lignes transférées en 1min 1s.'],
		[{ status: 'partial', tables_succeeded: 3, tables_failed: 1 }, 'warning', 'Transfert partiel — 3 table(s) OK, 1 en échec.'],
		[{ status: 'cancelled' }, 'info', "Transfert interrompu par l'utilisateur."],
		[{ status: 'interrupted', error_summary: 'Coupure.' }, 'warning', 'Transfert interrompu — Coupure. Vérifiez la destination avant toute nouvelle exécution.'],
		[{ status: 'failed' }, 'error', 'Transfert échoué.'],
		[{ status: 'failed', error_summary: 'boom' }, 'error', 'Transfert échoué — boom']
	])('toasts a completion %j', (msg, type, message) => {
		const handlers: Record<string, (m: Record<string, unknown>) => void> = {};
		const center = createNotificationCenter({ on: (t, h) => (handlers[t] = h as never) });
		handlers.completion({ type: 'completion', job_id: 'j1', ...msg });
		expect(get(center)[0]).toMatchObject({ type, message, link: '/transfers/j1' });
	});

	it('toasts a completed run that left rows unwritten as ended with rejects, linking to them', () => {
		const handlers: Record<string, (m: Record<string, unknown>) => void> = {};
		const center = createNotificationCenter({ on: (t, h) => (handlers[t] = h as never) });
		handlers.completion({ job_id: 'j1', status: 'completed', total_rows_read: 110, total_rows_written: 100 });
		expect(get(center)[0]).toMatchObject({
			type: 'warning',
			message: 'Transfert terminé avec rejets — 10 ligne(s) non écrite(s) à traiter.',
			link: '/transfers/j1/rejected'
		});
	});

	it('cuts an error message of 121 characters to 117 and an ellipsis', () => {
		const handlers: Record<string, (m: Record<string, unknown>) => void> = {};
		const center = createNotificationCenter({ on: (t, h) => (handlers[t] = h as never) });
		handlers.error({ type: 'error', job_id: 'j', message: 'x'.repeat(121) });
		handlers.error({ type: 'error', job_id: 'j', message: 'y'.repeat(120) });
		const [cut, kept] = get(center);
		expect(cut).toMatchObject({ type: 'warning', message: `Erreur transfert — ${'x'.repeat(117)}…` });
		expect(kept.message).toBe(`Erreur transfert — ${'y'.repeat(120)}`);
	});
});
