// Finding the backend through the desktop shell, and the one request routine built on it.
import { inShell, invoke, listen, type BackendInfo } from '$lib/desktop/bridge';
import { timing } from './timing';

export const DEFAULT_BASE_URL = 'http://127.0.0.1:8080';

const UNREACHABLE_MESSAGE =
	'Impossible de contacter le serveur. Le backend est peut-être en cours de démarrage.';

interface DiscoveryState {
	baseUrl: string | null;
	token: string | null;
	connected: boolean;
	rediscovering: boolean;
	readyListening: boolean;
}

const state: DiscoveryState = {
	baseUrl: null,
	token: null,
	connected: false,
	rediscovering: false,
	readyListening: false
};

/**
 * Keeps an address without its trailing "/", always naming the loopback address
 * rather than "localhost", which other resolvers could point elsewhere.
 */
export function normalizeBaseUrl(raw: string): string {
	let text = raw.trim();
	while (text.endsWith('/')) text = text.slice(0, -1);
	try {
		const url = new URL(text);
		if (url.hostname === 'localhost') {
			url.hostname = '127.0.0.1';
			text = url.toString();
			while (text.endsWith('/')) text = text.slice(0, -1);
		}
	} catch {
		// kept as given: requests to it fail and trigger a rediscovery
	}
	return text;
}

/**
 * The backend's base URL. Outside the shell the default address; inside it, none until
 * the shell has named one (never a guess: a stranger on the default port would receive
 * the connection passwords).
 */
export function getBaseUrl(): string | null {
	if (state.baseUrl !== null) return state.baseUrl;
	return inShell() ? null : DEFAULT_BASE_URL;
}

export function setBaseUrl(url: string): void {
	state.baseUrl = normalizeBaseUrl(url);
}

export function getApiToken(): string | null {
	return state.token;
}

export function isConnected(): boolean {
	return state.connected;
}

function adopt(info: BackendInfo): void {
	setBaseUrl(info.base_url);
	state.token = typeof info.token === 'string' && info.token !== '' ? info.token : null;
	state.connected = true;
}

async function attempt(): Promise<boolean> {
	try {
		const info = await invoke('get_api_port');
		if (!info || typeof info.base_url !== 'string') return false;
		adopt(info);
		console.log(`[init] Backend connected at ${state.baseUrl}`);
		return true;
	} catch {
		return false;
	}
}

/** Settles the base URL; never fails. */
export async function initBackendConnection(): Promise<void> {
	if (!inShell()) {
		console.log(`[init] Not inside the desktop shell, using the default address ${DEFAULT_BASE_URL}`);
		return;
	}
	console.log('[init] Discovering the backend port through the desktop shell...');
	if (!state.readyListening) {
		state.readyListening = true;
		try {
			await listen('backend-ready', (info) => {
				if (state.connected || !info || typeof info.base_url !== 'string') return;
				adopt(info);
				console.log(`[init] Backend ready via event at ${state.baseUrl}`);
			});
		} catch (err) {
			state.readyListening = false;
			console.warn('[init] Could not subscribe to backend-ready event:', err);
		}
	}
	for (let i = 0; i < 50; i++) {
		if (await attempt()) return;
		if (state.connected) return;
		if (i === 0) console.log('[init] Waiting for backend to start...');
		await timing.sleep(300);
	}
	console.warn('[init] Polling exhausted, waiting for backend-ready event...');
	for (let waited = 0; waited < 10000 && !state.connected; waited += 200) {
		await timing.sleep(200);
	}
	if (!state.connected) {
		console.error(
			'[init] Could not discover backend port after 25s; requests will wait for the desktop shell to name it'
		);
	}
}

/** Asks the shell again for the backend's address; true when it gave one. */
export async function rediscoverPort(): Promise<boolean> {
	if (!inShell()) return false;
	if (state.rediscovering) {
		await timing.sleep(500);
		return state.connected;
	}
	state.rediscovering = true;
	try {
		console.log('[init] Re-discovering backend port...');
		for (let i = 0; i < 20; i++) {
			if (await attempt()) return true;
			await timing.sleep(250);
		}
		console.error('[init] Port re-discovery failed after 5s');
		return false;
	} finally {
		state.rediscovering = false;
	}
}

/** An answer of the backend that was not a success, or no answer at all (status 0). */
export class ApiRequestError extends Error {
	readonly status: number;
	readonly apiError: unknown;
	constructor(status: number, message: string, apiError?: unknown) {
		super(message);
		this.name = 'ApiRequestError';
		this.status = status;
		this.apiError = apiError;
	}
}

export function isApiRequestError(err: unknown): err is ApiRequestError {
	return err instanceof ApiRequestError;
}

/**
 * Every request to the backend goes through here: the address from the current base URL
 * and the token of this backend run. Fails like fetch when no address is known yet.
 */
export async function backendFetch(path: string, init: RequestInit = {}): Promise<Response> {
	const base = getBaseUrl();
	if (base === null) throw new TypeError('Failed to fetch: backend address not known yet');
	const headers = new Headers(init.headers);
	if (state.token) headers.set('Authorization', `Bearer ${state.token}`);
	return fetch(base + path, { ...init, headers });
}

function isNetworkFailure(err: unknown): boolean {
	return err instanceof TypeError && /fetch|network|econnrefused/i.test(err.message);
}

export function timeoutMessage(limitMs: number): string {
	return `Délai dépassé après ${Math.round(limitMs / 1000)}s — le backend n'a pas répondu à cette demande.`;
}

async function readJson(res: Response): Promise<unknown> {
	try {
		const text = await res.text();
		return text === '' ? undefined : JSON.parse(text);
	} catch {
		return undefined;
	}
}

function errorText(body: unknown, fallback: string): string {
	if (body && typeof body === 'object') {
		const b = body as Record<string, unknown>;
		if (typeof b.message === 'string' && b.message !== '') return b.message;
		if (typeof b.error === 'string' && b.error !== '') return b.error;
	}
	return fallback;
}

/** Fails with `ApiRequestError` for an answer that is not 2xx. */
export async function failUnlessOk(res: Response, fallback?: string): Promise<void> {
	if (res.ok) return;
	const body = await readJson(res);
	throw new ApiRequestError(
		res.status,
		errorText(body, fallback ?? `HTTP ${res.status}: ${res.statusText}`),
		body
	);
}

async function attemptRequest(
	method: string,
	path: string,
	body: unknown,
	limitMs: number | undefined
): Promise<Response> {
	const init: RequestInit = {
		method,
		headers: { 'Content-Type': 'application/json', Accept: 'application/json' }
	};
	if (body !== undefined) init.body = JSON.stringify(body);
	if (!limitMs || limitMs <= 0) return backendFetch(path, init);
	const controller = new AbortController();
	const timer = setTimeout(() => controller.abort(), limitMs);
	try {
		return await backendFetch(path, { ...init, signal: controller.signal });
	} catch (err) {
		if (controller.signal.aborted) throw new Error(timeoutMessage(limitMs));
		throw err;
	} finally {
		clearTimeout(timer);
	}
}

/** One backend call: the parsed JSON answer, or undefined for 204. */
export async function apiRequest<T = unknown>(
	method: string,
	path: string,
	body?: unknown,
	limitMs?: number
): Promise<T> {
	let res: Response;
	try {
		res = await attemptRequest(method, path, body, limitMs);
	} catch (err) {
		if (!isNetworkFailure(err)) throw err;
		await rediscoverPort();
		try {
			res = await attemptRequest(method, path, body, limitMs);
		} catch {
			throw new ApiRequestError(0, UNREACHABLE_MESSAGE, {
				error: 'network_error',
				message: 'Failed to fetch — backend unreachable'
			});
		}
	}
	await failUnlessOk(res);
	if (res.status === 204) return undefined as T;
	return (await readJson(res)) as T;
}

export const api = {
	get: <T = unknown>(path: string) => apiRequest<T>('GET', path),
	post: <T = unknown>(path: string, body?: unknown) => apiRequest<T>('POST', path, body),
	put: <T = unknown>(path: string, body?: unknown) => apiRequest<T>('PUT', path, body),
	delete: <T = unknown>(path: string) => apiRequest<T>('DELETE', path)
};

/** Forgets everything learnt; for tests. */
export function resetBackendForTesting(): void {
	state.baseUrl = null;
	state.token = null;
	state.connected = false;
	state.rediscovering = false;
	state.readyListening = false;
}
