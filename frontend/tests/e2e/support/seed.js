// Seeds a running backend through its API: SQLite files made with sqlite3, saved connections,
// models and jobs run for real.
import { execFileSync, spawn } from 'node:child_process';
import { join } from 'node:path';

/** A SQLite file in the backend's files folder, made by running `sql` in sqlite3. */
export function sqliteFile(backend, name, sql = '') {
	const path = join(backend.files, name);
	execFileSync('sqlite3', [path], { input: sql || 'pragma user_version = 1;' });
	return path;
}

export function sqliteQuery(path, sql) {
	return execFileSync('sqlite3', ['-json', path, sql], { encoding: 'utf8' }).trim();
}

/** A shop with customers, orders and products; `rows` orders when a longer run is wanted. */
export function shopSql(rows = 0) {
	return `
create table clients(id integer primary key, nom text not null, ville text);
insert into clients(nom, ville) values ('Alice Martin', 'Lyon'), ('Bruno Petit', 'Nantes'), ('Chloé Durand', 'Lille');
create table produits(id integer primary key, libelle text not null, prix real);
insert into produits(libelle, prix) values ('Cahier', 2.5), ('Stylo', 1.2);
create table commandes(id integer primary key, client_id integer references clients(id), montant real, note text);
insert into commandes(client_id, montant, note) values (1, 12.5, 'première'), (2, 30, null);
${
	rows > 0
		? `with recursive n(i) as (select 1 union all select i + 1 from n where i < ${rows})
insert into commandes(client_id, montant, note) select 1 + i % 3, i * 0.5, printf('commande %08d de la boutique', i) from n;`
		: ''
}`;
}

/**
 * Holds the write lock of a SQLite file (in WAL mode, so reads go on) from another process, so that a run
 * writing there waits on it (for at most the backend's busy timeout of 5 s). `release` lets the run go on;
 * it is also called after `maxMs`, so that a slow step never turns the wait into a failed run.
 */
export async function holdSqliteWrites(path, { maxMs = 4500 } = {}) {
	const child = spawn('sqlite3', [path], { stdio: ['pipe', 'pipe', 'inherit'] });
	const exited = new Promise((resolve) => child.on('exit', resolve));
	await new Promise((resolve, reject) => {
		let out = '';
		child.stdout.on('data', (chunk) => {
			out += chunk;
			if (out.includes('held')) resolve();
		});
		child.on('error', reject);
		child.on('exit', (code) => reject(new Error(`sqlite3 ended (${code}) before holding ${path}`)));
		child.stdin.write(".timeout 5000\npragma journal_mode = wal;\nbegin immediate;\nselect 'held';\n");
	});
	let released = null;
	const release = () => {
		if (!released) {
			clearTimeout(timer);
			child.stdin.end('rollback;\n.quit\n');
			released = exited;
		}
		return released;
	};
	const timer = setTimeout(release, maxMs);
	return { release };
}

export async function addConnection(backend, fields) {
	return backend.api('POST', '/api/connections', fields);
}

export async function addSqlite(backend, name, path) {
	return addConnection(backend, { name, sgbd_type: 'sqlite', database_name: path });
}

export async function addModel(backend, fields) {
	const { tables = [], ...rest } = fields;
	return backend.api('POST', '/api/models', {
		batch_size: 1000,
		max_concurrency: 1,
		tables: tables.map((t, i) =>
			typeof t === 'string' ? { table_name: t, create_table: true, preserve_indexes: true, sort_order: i } : t
		),
		...rest
	});
}

const TERMINAL = new Set(['completed', 'partial', 'failed', 'interrupted', 'cancelled']);

/** Checks the destination, launches the model and returns the job (finished unless `wait` is false). */
export async function runModel(backend, model, { wait = true, timeoutMs = 30000 } = {}) {
	const check = await backend.api('POST', `/api/models/${model.id}/destination-preflight`, {
		model_version: model.version
	});
	const { preflight_token, plan_hash } = check.data;
	const job = await backend.api('POST', '/api/jobs', {
		model_id: model.id,
		model_version: model.version,
		preflight_token,
		plan_hash,
		launch_request_id: `seed-${model.id}-${Date.now()}-${Math.random()}`
	});
	if (!wait) return job;
	return waitForJob(backend, job.id, timeoutMs);
}

export async function waitForJob(backend, id, timeoutMs = 30000) {
	return backend.waitFor(
		async () => {
			const job = await backend.api('GET', `/api/jobs/${id}`);
			return TERMINAL.has(job.status) ? job : null;
		},
		timeoutMs,
		`job ${id} finished`
	);
}

/** Two SQLite connections, a source shop and an empty archive. */
export async function seedShop(backend, { rows = 0, source = 'Boutique', dest = 'Archive' } = {}) {
	const srcPath = sqliteFile(backend, `${source.toLowerCase()}.db`, shopSql(rows));
	const dstPath = sqliteFile(backend, `${dest.toLowerCase()}.db`);
	const src = await addSqlite(backend, source, srcPath);
	const dst = await addSqlite(backend, dest, dstPath);
	return { src, dst, srcPath, dstPath };
}
