// The real corvane-backend of a development build, started on 127.0.0.1 with its own temporary
// data, store and runtime folders and telemetry off; CVX_BACKEND names the program.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, mkdirSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import WebSocket from 'ws';

const localBuild = join(import.meta.dirname, '..', '..', '..', '..', 'build', 'apps', 'corvane-backend', 'corvane-backend');

/** The program's path: CVX_BACKEND, else the repository's own build; null when neither exists. */
export function backendProgram() {
	const named = process.env.CVX_BACKEND;
	if (named) {
		if (!existsSync(named)) throw new Error(`CVX_BACKEND names ${named}, which does not exist`);
		return named;
	}
	return existsSync(localBuild) ? localBuild : null;
}

const required = () => process.env.CI === 'true' || process.env.CVX_REQUIRE_SERVERS === '1';

/**
 * Options for a suite's describe: skipped (with the reason) when no backend program is at hand,
 * which is an error under CI.
 */
export function needsBackend() {
	if (backendProgram()) return {};
	const reason = 'corvane-backend not found: set CVX_BACKEND to a development build of it';
	if (required()) throw new Error(reason);
	return { skip: reason };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class ApiError extends Error {
	constructor(method, path, status, body) {
		super(`${method} ${path}: ${status} ${JSON.stringify(body)}`);
		this.status = status;
		this.body = body;
	}
}

/** One run of the program on the given folders; resolves once it has written its port file. */
async function spawnBackend(program, root, port, env) {
	const runtime = join(root, 'run');
	const portFile = join(runtime, 'corvane.port');
	const child = spawn(program, [], {
		cwd: root,
		env: {
			PATH: process.env.PATH,
			HOME: root,
			TMPDIR: root,
			XDG_CONFIG_HOME: join(root, 'data'),
			XDG_RUNTIME_DIR: runtime,
			CVX_PORT: String(port),
			CVX_TELEMETRY_ENABLED: 'false',
			...(process.env.ODBCSYSINI ? { ODBCSYSINI: process.env.ODBCSYSINI } : {}),
			...(process.env.ODBCINI ? { ODBCINI: process.env.ODBCINI } : {}),
			...env
		},
		stdio: ['ignore', 'pipe', 'pipe']
	});
	const run = { child, output: '', exit: null, portFile };
	child.stdout.on('data', (c) => (run.output += c));
	child.stderr.on('data', (c) => (run.output += c));
	run.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
	run.exited.then((e) => (run.exit = e));

	const deadline = Date.now() + 15000;
	while (Date.now() < deadline) {
		if (run.exit) throw new Error(`corvane-backend ended before serving (${JSON.stringify(run.exit)}):\n${run.output}`);
		if (existsSync(portFile)) {
			const [p, t] = readFileSync(portFile, 'utf8').split('\n');
			if (p && t) {
				run.port = Number(p);
				run.token = t.trim();
				return run;
			}
		}
		await sleep(25);
	}
	child.kill('SIGKILL');
	throw new Error(`corvane-backend wrote no port file in 15 s:\n${run.output}`);
}

/** SIGTERM and the orderly end: exit code 0 and the port file removed, else an error. */
async function endBackend(run) {
	if (!run.exit) run.child.kill('SIGTERM');
	const timer = setTimeout(() => run.child.kill('SIGKILL'), 10000);
	const end = await run.exited;
	clearTimeout(timer);
	const portFileLeft = existsSync(run.portFile);
	if (end.code !== 0 || portFileLeft) {
		throw new Error(
			`corvane-backend did not end cleanly (${JSON.stringify(end)}, port file left: ${portFileLeft}):\n${run.output.slice(-4000)}`
		);
	}
}

export async function startBackend({ env = {} } = {}) {
	const program = backendProgram();
	if (!program) throw new Error('corvane-backend not found: set CVX_BACKEND');
	const root = mkdtempSync(join(tmpdir(), 'cvx-e2e-'));
	const files = join(root, 'files');
	for (const dir of ['data', 'run', 'files']) mkdirSync(join(root, dir), { recursive: true });
	chmodSync(join(root, 'run'), 0o700);
	let run = await spawnBackend(program, root, 0, env);
	let stopped = false;
	const port = run.port;
	const baseUrl = `http://127.0.0.1:${port}`;

	async function request(method, path, body, { auth = true, headers = {} } = {}) {
		const init = { method, headers: { ...headers } };
		if (auth) init.headers.Authorization = `Bearer ${run.token}`;
		if (body !== undefined) {
			init.headers['Content-Type'] = 'application/json';
			init.body = typeof body === 'string' ? body : JSON.stringify(body);
		}
		const res = await fetch(baseUrl + path, init);
		const text = await res.text();
		let parsed = text;
		try {
			parsed = text ? JSON.parse(text) : null;
		} catch {
			/* not JSON */
		}
		return { status: res.status, body: parsed, headers: res.headers };
	}

	/** A request that must succeed: its body, else an ApiError. */
	async function api(method, path, body) {
		const res = await request(method, path, body);
		if (res.status >= 300) throw new ApiError(method, path, res.status, res.body);
		return res.body;
	}

	const backend = {
		port,
		get token() {
			return run.token;
		},
		baseUrl,
		/** The requests the pages opened on this backend sent it. */
		requests: [],
		root,
		files,
		request,
		api,
		get output() {
			return run.output;
		},
		/** Waits until `probe` (maybe async) gives a truthy value, which it returns. */
		async waitFor(probe, timeoutMs = 10000, what = 'condition') {
			const end = Date.now() + timeoutMs;
			for (;;) {
				const value = await probe();
				if (value) return value;
				if (Date.now() > end) throw new Error(`backend: ${what} not met in ${timeoutMs} ms`);
				await sleep(50);
			}
		},
		/**
		 * An event-stream client of its own, returned once the hub has admitted it (its first message):
		 * the messages it receives from then on.
		 */
		async listen() {
			const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`);
			const messages = [];
			let admit;
			const admitted = new Promise((resolve) => (admit = resolve));
			ws.on('message', (d) => {
				let message = String(d);
				try {
					message = JSON.parse(message);
				} catch {
					/* kept as text */
				}
				if (message?.type === 'auth_ok') admit();
				else messages.push(message);
			});
			await new Promise((resolve, reject) => {
				ws.once('open', resolve);
				ws.once('error', reject);
			});
			ws.send(JSON.stringify({ type: 'auth', token: run.token }));
			await Promise.race([
				admitted,
				new Promise((_, reject) => ws.once('close', (code) => reject(new Error(`event stream closed (${code})`))))
			]);
			return { messages, close: () => ws.close() };
		},
		/** Ends the program in order; `start` runs it again on the same port and folders (a new token). */
		async stop() {
			if (stopped) return;
			stopped = true;
			try {
				await endBackend(run);
			} finally {
				if (!backend.restarting) rmSync(root, { recursive: true, force: true });
			}
		},
		async restart(between = async () => {}) {
			backend.restarting = true;
			await backend.stop();
			await between();
			run = await spawnBackend(program, root, port, env);
			stopped = false;
			backend.restarting = false;
		}
	};
	return backend;
}
