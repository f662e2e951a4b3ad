// A pass of the built interface in the desktop program's window, driven through WebKit's WebDriver on the
// real backend, seeded through its API with the token of the port file. It checks what only the real engine
// shows: a PDF cell's frame draws the document, a pointer drag reorders the transfer order, a log line
// copied reaches the X clipboard, an open dialog leaves the page behind inert, and a launch sends a UUID
// (the program's scheme is a secure context). Screenshots go to the folder given.
//
// Usage: node interface_pass.mjs <corvane> <corvane-backend> <screenshot folder>
// Runs on a display (DISPLAY) with WebKitWebDriver, xclip, sqlite3 and psql, against the PostgreSQL test
// server of CVX_TEST_PG; without one of them it exits 77 (skipped), or fails when CVX_REQUIRE_SERVERS=1
// and the server is what is missing.
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { delimiter, join, resolve } from 'node:path';
import { inflateSync } from 'node:zlib';

const SKIP = 77;
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const KEY_TAB = '\uE004';
const KEY_SHIFT = '\uE008';
const KEY_ESCAPE = '\uE00C';

const [program, backendProgram, shotsArg] = process.argv.slice(2);
if (!program || !backendProgram || !shotsArg) {
	console.error('usage: node interface_pass.mjs <corvane> <corvane-backend> <screenshot folder>');
	process.exit(2);
}
const shots = resolve(shotsArg);

function which(name) {
	if (name.includes('/')) return existsSync(name) ? name : null;
	for (const dir of (process.env.PATH ?? '').split(delimiter)) {
		if (dir && existsSync(join(dir, name))) return join(dir, name);
	}
	return null;
}

function skip(why) {
	console.log(`SKIP: ${why}`);
	process.exit(SKIP);
}

if (!process.env.DISPLAY) skip('no display server');
const webDriver = which('WebKitWebDriver') ?? which('/usr/bin/WebKitWebDriver');
if (!webDriver) skip('WebKitWebDriver is not installed');
for (const tool of ['xclip', 'sqlite3', 'psql']) if (!which(tool)) skip(`${tool} is not installed`);
const pgUrl = /^[a-z]+:\/\/([^:@]*):([^@]*)@([^:/]+):(\d+)\/([^?]*)/.exec(process.env.CVX_TEST_PG ?? '');
if (!pgUrl) {
	if (process.env.CVX_REQUIRE_SERVERS === '1') {
		console.error('CVX_TEST_PG is required (CVX_REQUIRE_SERVERS=1)');
		process.exit(1);
	}
	skip('CVX_TEST_PG is not set');
}
const pg = {
	user: decodeURIComponent(pgUrl[1]),
	password: decodeURIComponent(pgUrl[2]),
	host: pgUrl[3],
	port: Number(pgUrl[4]),
	database: decodeURIComponent(pgUrl[5])
};

// ---- waiting on conditions

async function until(what, probe, limitMs = 30000) {
	const end = Date.now() + limitMs;
	let last;
	for (;;) {
		try {
			const value = await probe();
			if (value) return value;
		} catch (err) {
			last = err;
		}
		if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
		await new Promise((r) => setTimeout(r, 100));
	}
}

// ---- the fixture: a SQLite source with a PDF, a scratch PostgreSQL database as destination

// A one-page PDF filled with one colour, found again on the frame's screenshot.
const PDF_RGB = [217, 26, 115];
function pdfDocument() {
	const fill = PDF_RGB.map((c) => (c / 255).toFixed(4)).join(' ');
	const content = `${fill} rg 0 0 612 792 re f`;
	const objects = [
		'<< /Type /Catalog /Pages 2 0 R >>',
		'<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
		'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << >> >>',
		`<< /Length ${content.length} >>\nstream\n${content}\nendstream`
	];
	let out = '%PDF-1.4\n';
	const offsets = [];
	objects.forEach((o, i) => {
		offsets.push(out.length);
		out += `${i + 1} 0 obj\n${o}\nendobj\n`;
	});
	const xref = out.length;
	out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
	out += offsets.map((o) => `${String(o).padStart(10, '0')} 00000 n \n`).join('');
	out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
	return Buffer.from(out, 'latin1');
}

function writeSource(path) {
	execFileSync('sqlite3', [
		path,
		`CREATE TABLE clients (id INTEGER PRIMARY KEY, nom TEXT NOT NULL);
		 INSERT INTO clients VALUES (1, 'Alice'), (2, 'Bruno');
		 CREATE TABLE commandes (id INTEGER PRIMARY KEY, client_id INTEGER NOT NULL REFERENCES clients(id), montant NUMERIC);
		 INSERT INTO commandes VALUES (1, 1, 12.5), (2, 2, 40);
		 CREATE TABLE documents (id INTEGER PRIMARY KEY, titre TEXT NOT NULL, contenu BLOB);
		 INSERT INTO documents VALUES (1, 'Facture', X'${pdfDocument().toString('hex')}');`
	]);
}

function psql(sql) {
	execFileSync('psql', ['-h', pg.host, '-p', String(pg.port), '-U', pg.user, '-d', pg.database, '-v', 'ON_ERROR_STOP=1', '-qAt', '-c', sql], {
		env: { ...process.env, PGPASSWORD: pg.password, PGOPTIONS: '-c client_min_messages=warning' },
		stdio: ['ignore', 'pipe', 'pipe']
	});
}

// ---- a small WebDriver client

class WebDriver {
	constructor(port) {
		this.base = `http://127.0.0.1:${port}`;
		this.session = null;
	}

	async call(method, path, body) {
		const res = await fetch(this.base + path, {
			method,
			headers: body === undefined ? {} : { 'Content-Type': 'application/json; charset=utf-8' },
			body: body === undefined ? undefined : JSON.stringify(body)
		});
		const answer = await res.json().catch(() => ({}));
		if (!res.ok) {
			const v = answer.value ?? {};
			throw new Error(`${method} ${path}: ${v.error ?? res.status} ${v.message ?? ''}`.trim());
		}
		return answer.value;
	}

	s(path = '') {
		return `/session/${this.session}${path}`;
	}

	async start(binary, args) {
		const created = await this.call('POST', '/session', {
			capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } }
		});
		this.session = created.sessionId;
		return created;
	}

	go(url) {
		return this.call('POST', this.s('/url'), { url });
	}

	run(script, ...args) {
		return this.call('POST', this.s('/execute/sync'), { script, args });
	}

	// The element the script returns, once it returns one.
	element(what, script, ...args) {
		return until(what, async () => {
			const found = await this.run(script, ...args);
			return found && found[ELEMENT] ? found : null;
		});
	}

	css(selector) {
		return this.element(selector, 'return document.querySelector(arguments[0]);', selector);
	}

	// The first element of `selector` whose trimmed text is `text`.
	withText(selector, text) {
		return this.element(
			`${selector} "${text}"`,
			'return [...document.querySelectorAll(arguments[0])].find((e) => e.textContent.trim() === arguments[1]) ?? null;',
			selector,
			text
		);
	}

	async click(element) {
		await this.run('arguments[0].scrollIntoView({ block: "center" });', element);
		await this.call('POST', this.s(`/element/${element[ELEMENT]}/click`), {});
	}

	async pointer(steps) {
		await this.call('POST', this.s('/actions'), {
			actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: steps }]
		});
		await this.call('DELETE', this.s('/actions'));
	}

	async keys(...values) {
		const actions = [];
		for (const v of values) actions.push({ type: 'keyDown', value: v });
		for (const v of [...values].reverse()) actions.push({ type: 'keyUp', value: v });
		await this.call('POST', this.s('/actions'), { actions: [{ type: 'key', id: 'keyboard', actions }] });
		await this.call('DELETE', this.s('/actions'));
	}

	async screenshot(name, element) {
		const path = element ? this.s(`/element/${element[ELEMENT]}/screenshot`) : this.s('/screenshot');
		const png = Buffer.from(await this.call('GET', path), 'base64');
		if (name) writeFileSync(join(shots, name), png);
		return png;
	}
}

// ---- pixels of a screenshot (8-bit RGB or RGBA, not interlaced, as WebKit writes them)

function decodePng(png) {
	let at = 8;
	let width = 0;
	let height = 0;
	let channels = 0;
	const data = [];
	while (at < png.length) {
		const length = png.readUInt32BE(at);
		const type = png.toString('latin1', at + 4, at + 8);
		const body = png.subarray(at + 8, at + 8 + length);
		if (type === 'IHDR') {
			width = body.readUInt32BE(0);
			height = body.readUInt32BE(4);
			if (body[8] !== 8 || (body[9] !== 2 && body[9] !== 6) || body[12] !== 0) throw new Error('unexpected PNG format');
			channels = body[9] === 6 ? 4 : 3;
		} else if (type === 'IDAT') {
			data.push(body);
		} else if (type === 'IEND') {
			break;
		}
		at += 12 + length;
	}
	const raw = inflateSync(Buffer.concat(data));
	const stride = width * channels;
	const out = Buffer.alloc(height * stride);
	for (let y = 0; y < height; y++) {
		const filter = raw[y * (stride + 1)];
		const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
		for (let x = 0; x < stride; x++) {
			const a = x >= channels ? out[y * stride + x - channels] : 0;
			const b = y > 0 ? out[(y - 1) * stride + x] : 0;
			const c = x >= channels && y > 0 ? out[(y - 1) * stride + x - channels] : 0;
			let v = line[x];
			if (filter === 1) v += a;
			else if (filter === 2) v += b;
			else if (filter === 3) v += (a + b) >> 1;
			else if (filter === 4) {
				const p = a + b - c;
				const [pa, pb, pc] = [Math.abs(p - a), Math.abs(p - b), Math.abs(p - c)];
				v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
			}
			out[y * stride + x] = v & 255;
		}
	}
	return { width, height, channels, pixels: out };
}

// The share of the image's pixels within a small distance of `rgb`.
function shareOf(png, rgb) {
	const { width, height, channels, pixels } = decodePng(png);
	let n = 0;
	for (let i = 0; i < width * height; i++) {
		const p = i * channels;
		if (Math.abs(pixels[p] - rgb[0]) + Math.abs(pixels[p + 1] - rgb[1]) + Math.abs(pixels[p + 2] - rgb[2]) <= 30) n++;
	}
	return width * height === 0 ? 0 : n / (width * height);
}

// ---- processes

function freePort() {
	return new Promise((ok, fail) => {
		const server = net.createServer();
		server.on('error', fail);
		server.listen(0, '127.0.0.1', () => {
			const { port } = server.address();
			server.close(() => ok(port));
		});
	});
}

function childrenOf(pid) {
	const out = [];
	for (const entry of readdirSync('/proc')) {
		if (!/^\d+$/.test(entry)) continue;
		try {
			const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
			const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
			if (Number(fields[1]) === pid) out.push(Number(entry));
		} catch {
			// gone meanwhile
		}
	}
	return out;
}

const alive = (pid) => existsSync(`/proc/${pid}`) && !readFileSync(`/proc/${pid}/stat`, 'utf8').includes(') Z ');

// Every live process started with this pass's environment (the driver, the program, its backend and the
// browser engine's helpers), however far down the tree or reparented once their parent ended.
function passProcesses() {
	const mark = `XDG_CONFIG_HOME=${join(root, 'config')}`;
	const out = [];
	for (const entry of readdirSync('/proc')) {
		if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
		try {
			if (readFileSync(`/proc/${entry}/environ`, 'latin1').split('\0').includes(mark) && alive(Number(entry))) out.push(Number(entry));
		} catch {
			// gone meanwhile, or not ours to read
		}
	}
	return out;
}

// ---- the pass

const failures = [];
function check(what, ok, detail = '') {
	console.log(`${ok ? 'ok' : 'FAILED'}: ${what}${!ok && detail ? ` (${detail})` : ''}`);
	if (!ok) failures.push(what);
}

mkdirSync(shots, { recursive: true });
const root = mkdtempSync(join(tmpdir(), 'cvx-interface-pass-'));
for (const dir of ['bin', 'config', 'run', 'home', 'cache']) mkdirSync(join(root, dir));
chmodSync(join(root, 'run'), 0o700);
// The program starts the backend found beside its own file.
copyFileSync(program, join(root, 'bin', 'corvane'));
chmodSync(join(root, 'bin', 'corvane'), 0o755);
symlinkSync(resolve(backendProgram), join(root, 'bin', 'corvane-backend'));
const sourcePath = join(root, 'source.db');
writeSource(sourcePath);
const scratch = `cvx_pass_${process.pid}_${Date.now()}`;
psql(`CREATE DATABASE ${scratch}`);

const env = {
	...process.env,
	HOME: join(root, 'home'),
	XDG_CONFIG_HOME: join(root, 'config'),
	XDG_CACHE_HOME: join(root, 'cache'),
	XDG_RUNTIME_DIR: join(root, 'run'),
	CVX_TELEMETRY_ENABLED: 'false',
	CVX_SHELL_LOG: 'info'
};
const driverPort = await freePort();
const driverProcess = spawn(webDriver, [`--port=${driverPort}`], { env, stdio: ['ignore', 'inherit', 'inherit'] });
const driver = new WebDriver(driverPort);

async function stopAll() {
	if (driver.session) await driver.call('DELETE', driver.s()).catch(() => {});
	// The program the driver started ends as "Quitter" does on SIGTERM, taking its backend with it.
	const programs = childrenOf(driverProcess.pid);
	const backends = programs.flatMap(childrenOf);
	for (const pid of programs) if (alive(pid)) process.kill(pid, 'SIGTERM');
	await until('the program and its backend to end', () => [...programs, ...backends].every((pid) => !alive(pid)), 20000).catch((err) =>
		check('the program and its backend end on SIGTERM', false, err.message)
	);
	driverProcess.kill('SIGTERM');
	try {
		psql(`DROP DATABASE IF EXISTS ${scratch} WITH (FORCE)`);
	} catch (err) {
		console.error(`could not drop ${scratch}: ${err.message}`);
	}
	// The folder goes once nothing started here can write into it any more (a helper of the browser engine
	// may still be filling its shader cache): the pass's verdict stays its checks'.
	await until('every process of the pass to end', () => passProcesses().length === 0, 20000).catch(() => {
		for (const pid of passProcesses()) process.kill(pid, 'SIGKILL');
	});
	await until('every process of the pass to be gone', () => passProcesses().length === 0, 5000).catch((err) =>
		console.error(`still running after the pass: ${passProcesses().join(' ')} (${err.message})`)
	);
	try {
		rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
	} catch (err) {
		console.error(`could not remove ${root}: ${err.message}`);
	}
}

try {
	await until('WebKitWebDriver', () => driver.call('GET', '/status'));
	const created = await driver.start(join(root, 'bin', 'corvane'), ['--automation']);
	check('WebDriver drives window main of the program', created.capabilities?.browserName === 'Corvane', JSON.stringify(created));

	// The backend's port and token, as the program published them.
	const portFile = join(root, 'run', 'corvane.port');
	const [port, token] = await until('the port file', () => {
		const lines = existsSync(portFile) ? readFileSync(portFile, 'utf8').split('\n') : [];
		return lines.length >= 2 && lines[1].length === 64 ? lines : null;
	});
	const backend = `http://127.0.0.1:${port.trim()}`;
	async function api(method, path, body, status) {
		const res = await fetch(backend + path, {
			method,
			headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
			body: body === undefined ? undefined : JSON.stringify(body)
		});
		const text = await res.text();
		if (status !== undefined && res.status !== status) throw new Error(`${method} ${path}: ${res.status} ${text}`);
		return text ? JSON.parse(text) : null;
	}

	// The start page is the interface's cockpit at the program's origin, on a secure context.
	await until('the cockpit', () => driver.run('return location.pathname === "/" && document.querySelector("main h1") !== null;'));
	const start = await driver.run(
		'return { path: location.pathname, lost: document.body.textContent.includes("Page introuvable"), secure: isSecureContext, uuid: typeof crypto.randomUUID === "function" };'
	);
	await driver.screenshot('pass-start.png');
	check('the window opens on the cockpit, not a missing page', start.path === '/' && !start.lost, JSON.stringify(start));
	check('the program origin is a secure context with crypto.randomUUID', start.secure && start.uuid, JSON.stringify(start));

	// Seeding through the API.
	const source = await api('POST', '/api/connections', { name: 'Boutique', sgbd_type: 'sqlite', database_name: sourcePath }, 201);
	const destination = await api(
		'POST',
		'/api/connections',
		{ name: 'Entrepôt', sgbd_type: 'postgresql', host: pg.host, port: pg.port, username: pg.user, password: pg.password, database_name: scratch },
		201
	);
	const model = await api(
		'POST',
		'/api/models',
		{
			name: 'Ventes',
			source_connection_id: source.id,
			dest_connection_id: destination.id,
			max_concurrency: 1,
			batch_size: 100,
			tables: ['clients', 'commandes', 'documents'].map((table_name, sort_order) => ({ table_name, create_table: true, preserve_indexes: true, sort_order }))
		},
		201
	);

	// A PDF cell: its sandboxed frame draws the document.
	await driver.go(`corvane://localhost/models/${encodeURIComponent(model.id)}`);
	await driver.click(await driver.css('#table-detail-documents-sample'));
	// the one sample shown is that of documents
	await driver.click(await driver.css('[aria-label="Voir le détail de la ligne 1"]'));
	const frame = await driver.css('iframe[title="Aperçu PDF — documents, contenu, ligne 1"]');
	const sandbox = await driver.run('return arguments[0].getAttribute("sandbox");', frame);
	let share = 0;
	await until('the PDF on the frame', async () => {
		share = shareOf(await driver.screenshot(null, frame), PDF_RGB);
		return share > 0.2;
	}).catch(() => {});
	await driver.screenshot('pass-pdf-cell.png');
	// sandboxed: no forms, pop-ups, downloads or navigation of the page
	const tokens = typeof sandbox === 'string' ? sandbox.split(/\s+/).filter(Boolean) : null;
	check('a PDF cell frame is sandboxed', tokens !== null && tokens.every((t) => ['allow-same-origin', 'allow-scripts'].includes(t)), String(sandbox));
	check('a PDF cell frame shows the document', share > 0.2, `${(share * 100).toFixed(1)} % of the frame in the page colour`);
	await driver.keys(KEY_ESCAPE);
	await until('the row dialog to close', async () => (await driver.run('return document.querySelector(".cvx-modal") === null;')));

	// The transfer order: the third table dragged onto the first with the pointer.
	const order = () => driver.run('return [...document.querySelectorAll("li[aria-label^=\'Table \']")].map((li) => li.getAttribute("aria-label"));');
	check('the transfer order starts as seeded', JSON.stringify(await order()) === JSON.stringify(['Table clients, position 1', 'Table commandes, position 2', 'Table documents, position 3']));
	const first = await driver.css('li[aria-label="Table clients, position 1"]');
	const third = await driver.css('li[aria-label="Table documents, position 3"]');
	await driver.run('arguments[0].scrollIntoView({ block: "center" });', first);
	const over = (el, y = 0) => ({ type: 'pointerMove', duration: 50, origin: el, x: 0, y });
	await driver.pointer([over(third), { type: 'pointerDown', button: 0 }, over(third, -8), over(first, 4), over(first), { type: 'pointerUp', button: 0 }]);
	const reordered = await until('the new order', async () => {
		const names = await order();
		return names[0] === 'Table documents, position 1' ? names : null;
	}).catch(async () => order());
	await driver.screenshot('pass-table-order.png');
	check(
		'a pointer drag of the third table onto the first reorders the selector',
		JSON.stringify(reordered) === JSON.stringify(['Table documents, position 1', 'Table clients, position 2', 'Table commandes, position 3']),
		JSON.stringify(reordered)
	);

	// The logs page: a refused request leaves a warning; its copy reaches the X clipboard.
	await fetch(`${backend}/api/logs`);
	await until('the warning in the log', async () => (await api('GET', '/api/logs', undefined, 200)).some((e) => e.level === 'WARN'));
	await driver.go('corvane://localhost/logs');
	const copy = await driver.css('button.cvx-copy');
	const line = await driver.run(
		'const li = arguments[0].closest("li"); return `[${li.querySelector("time").getAttribute("datetime")}] [WARN] ${li.querySelector(".cvx-log-text").textContent}`;',
		copy
	);
	await driver.click(copy);
	let clipboard = '';
	await until('the X clipboard', () => {
		clipboard = execFileSync('xclip', ['-o', '-selection', 'clipboard'], { encoding: 'utf8', timeout: 5000, stdio: ['ignore', 'pipe', 'ignore'] });
		return clipboard === line;
	}).catch(() => {});
	await until('the toast', () => driver.run('return document.querySelector(".cvx-page-toast")?.textContent.includes("Entrée du journal copiée.") ?? false;')).catch(() => {});
	await driver.screenshot('pass-logs-copied.png');
	check('a copied log line reaches the X clipboard', clipboard === line, JSON.stringify({ clipboard, line }));

	// An open dialog leaves the page behind inert: nothing there takes focus or a click.
	await driver.click(await driver.withText('button', 'Vider les journaux'));
	await driver.css('.cvx-modal[aria-modal="true"]');
	const live = await driver.run(`
		const dialog = document.querySelector('.cvx-modal[aria-modal="true"]');
		const focusable = 'a[href], button, input, select, textarea, [tabindex]:not([tabindex="-1"])';
		return [...document.querySelectorAll(focusable)]
			.filter((el) => !dialog.contains(el) && !el.contains(dialog) && !el.closest('[inert]') && el.getClientRects().length > 0)
			.map((el) => el.outerHTML.slice(0, 80));`);
	check('every focusable element behind the dialog is inert', live.length === 0, JSON.stringify(live));
	const inDialog = 'return document.querySelector(".cvx-modal[aria-modal=\'true\']")?.contains(document.activeElement) ?? false;';
	const visited = [];
	for (const shift of [false, false, false, false, true, true]) {
		await (shift ? driver.keys(KEY_SHIFT, KEY_TAB) : driver.keys(KEY_TAB));
		visited.push(await driver.run(`${inDialog.replace('return ', 'const inside = ')} return [inside, document.activeElement?.outerHTML.slice(0, 60)];`));
	}
	check('Tab and Shift+Tab stay inside the dialog', visited.every(([inside]) => inside), JSON.stringify(visited));
	await driver.screenshot('pass-modal.png');
	const link = await driver.css('a[href="/models"]');
	await driver.run('window.__behind = 0; arguments[0].addEventListener("click", () => window.__behind++, true);', link);
	// at the link's place on the screen (the driver refuses an element under the dialog as a target)
	const place = await driver.run('const r = arguments[0].getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];', link);
	await driver.pointer([
		{ type: 'pointerMove', duration: 0, origin: 'viewport', x: place[0], y: place[1] },
		{ type: 'pointerDown', button: 0 },
		{ type: 'pointerUp', button: 0 }
	]);
	const behind = await driver.run('return { clicks: window.__behind, path: location.pathname };');
	check('a click on the page behind reaches nothing', behind.clicks === 0 && behind.path === '/logs', JSON.stringify(behind));
	check('the log was not cleared', (await api('GET', '/api/logs', undefined, 200)).length > 0);

	// A launch from the models page sends a UUID as its idempotency key.
	await driver.go('corvane://localhost/models');
	await driver.click(await driver.withText('button', 'Contrôler la destination'));
	const launch = await driver.withText('button', 'Confirmer et lancer');
	// The confirmations the review asks for: an older plan, tables replaced at the destination.
	for (const box of ['.cvx-review-legacy', '.cvx-review-replaced']) {
		const input = await driver.run(`return document.querySelector("${box} input[type=checkbox]");`);
		if (input && input[ELEMENT]) await driver.click(input);
	}
	await until('the launch button', () => driver.run('return !arguments[0].disabled;', launch));
	await driver.click(launch);
	await until('the transfers page', () => driver.run('return location.pathname === "/transfers";'));
	await driver.screenshot('pass-launched.png');
	const store = join(root, 'config', 'Corvane', 'corvane.db');
	const sent = await until('the launched job', () =>
		execFileSync('sqlite3', [store, 'SELECT launch_request_id FROM transfer_jobs;'], { encoding: 'utf8' }).trim()
	).catch(() => '');
	check('a launch sends a UUID', /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(sent), sent);
	// The job ends before the program does.
	const jobs = await until('the job to end', async () => {
		const list = await api('GET', '/api/jobs', undefined, 200);
		return list.length > 0 && list.every((j) => !['pending', 'running'].includes(j.status)) ? list : null;
	}, 60000).catch(() => []);
	check('the launched transfer completes', jobs.length === 1 && jobs[0].status === 'completed', JSON.stringify(jobs.map((j) => j.status)));
} catch (err) {
	check('the pass ran to its end', false, err.stack ?? String(err));
	await driver.screenshot('pass-failure.png').catch(() => {});
} finally {
	await stopAll();
}

console.log(failures.length === 0 ? `all checks passed; screenshots in ${shots}` : `${failures.length} check(s) failed`);
process.exit(failures.length === 0 ? 0 : 1);
