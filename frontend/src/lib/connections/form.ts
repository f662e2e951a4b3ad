// The connection form's state, its engine defaults, validation and submitted payload.
import type * as R from '$lib/api/records';

export const ENGINE_TYPES = [
	'hfsql',
	'mysql',
	'mariadb',
	'postgresql',
	'neon',
	'supabase',
	'sqlserver',
	'oracle',
	'firebird',
	'sqlite'
] as const;

export type EngineType = (typeof ENGINE_TYPES)[number];
export type HfsqlMode = 'client_server' | 'classic';

/** A saved connection as the API returns it; it never carries its password. */
export type Connection = R.Connection;

/** A connection as the helpers read it: besides its id and name, any member may be absent. */
export type ConnectionView = Pick<Connection, 'id' | 'name'> & {
	sgbd_type: string;
} & Partial<Omit<Connection, 'id' | 'name' | 'sgbd_type'>>;

/** What the form sends: the API's connection input. */
export type ConnectionPayload = R.ConnectionInput;

export interface FormState {
	name: string;
	engine: string;
	host: string;
	port: number | null;
	username: string;
	password: string;
	databaseName: string;
	hfsqlBasePath: string;
	hfsqlMode: HfsqlMode;
	hfsqlAnalysisPath: string;
	hfsqlPassword: string;
	lastAutoPort: number | null;
	lastAutoHost: string;
}

const DEFAULT_PORTS: Record<string, number> = {
	mysql: 3306,
	mariadb: 3306,
	postgresql: 5432,
	neon: 5432,
	supabase: 5432,
	sqlserver: 1433,
	oracle: 1521,
	hfsql: 4900,
	firebird: 3050,
	sqlite: 0
};

const EXAMPLE_HOSTS: Record<string, string> = {
	neon: 'ep-xxxx-xxxx.eu-central-1.aws.neon.tech',
	supabase: 'db.xxxxxxxxxxxxxxxxxxxx.supabase.co'
};

export function defaultPort(engine: string): number {
	return DEFAULT_PORTS[engine] ?? 0;
}

export function defaultHost(engine: string): string {
	return EXAMPLE_HOSTS[engine] ?? 'localhost';
}

export function initialFormState(initial?: ConnectionView | null): FormState {
	if (!initial) {
		return {
			name: '',
			engine: 'mysql',
			host: 'localhost',
			port: 3306,
			username: '',
			password: '',
			databaseName: '',
			hfsqlBasePath: '',
			hfsqlMode: 'client_server',
			hfsqlAnalysisPath: '',
			hfsqlPassword: '',
			lastAutoPort: 3306,
			lastAutoHost: 'localhost'
		};
	}
	const port = typeof initial.port === 'number' ? initial.port : null;
	return {
		name: initial.name ?? '',
		engine: initial.sgbd_type ?? 'mysql',
		host: initial.host ?? '',
		port,
		username: initial.username ?? '',
		// a saved connection never carries its password
		password: '',
		databaseName: initial.database_name ?? '',
		hfsqlBasePath: initial.hfsql_base_path ?? '',
		hfsqlMode: initial.hfsql_mode === 'classic' ? 'classic' : 'client_server',
		hfsqlAnalysisPath: initial.hfsql_analysis_path ?? '',
		hfsqlPassword: '',
		lastAutoPort: port,
		lastAutoHost: initial.host ?? ''
	};
}

export function isClassic(state: Pick<FormState, 'engine' | 'hfsqlMode'>): boolean {
	return state.engine === 'hfsql' && state.hfsqlMode === 'classic';
}

/** A user's change of engine: untouched port and host follow it, typed ones stay. */
export function changeEngine(state: FormState, engine: string): FormState {
	const previous = state.engine;
	const next = { ...state, engine };
	if ((previous === 'sqlite') !== (engine === 'sqlite')) next.databaseName = '';
	if (state.port === state.lastAutoPort) {
		next.port = defaultPort(engine);
		next.lastAutoPort = next.port;
	}
	if (state.host === state.lastAutoHost) {
		next.host = defaultHost(engine);
		next.lastAutoHost = next.host;
	}
	return next;
}

export interface FormErrors {
	name: string;
	host: string;
	username: string;
	databaseName: string;
	hfsqlBasePath: string;
	hfsqlAnalysisPath: string;
}

export function validateForm(state: FormState): FormErrors {
	const classic = isClassic(state);
	const sqlite = state.engine === 'sqlite';
	const blank = (value: string) => value.trim() === '';
	return {
		name: blank(state.name) ? 'Le nom est requis' : '',
		host: !classic && !sqlite && blank(state.host) ? "L'hôte est requis" : '',
		username: !classic && !sqlite && blank(state.username) ? "Le nom d'utilisateur est requis" : '',
		databaseName: sqlite && blank(state.databaseName) ? 'Le chemin du fichier SQLite est requis' : '',
		hfsqlBasePath: classic && blank(state.hfsqlBasePath) ? 'Le dossier de données HFSQL est requis' : '',
		hfsqlAnalysisPath:
			classic && blank(state.hfsqlAnalysisPath) ? "Le fichier d'analyse .wdd est requis" : ''
	};
}

export function isFormValid(errors: FormErrors): boolean {
	return Object.values(errors).every((message) => message === '');
}

/** The message printed under a field: only for a field holding nothing but blanks. */
export function shownError(value: string, message: string): string {
	return value !== '' && value.trim() === '' ? message : '';
}

export function buildPayload(state: FormState): ConnectionPayload {
	const sqlite = state.engine === 'sqlite';
	const classic = isClassic(state);
	const payload: ConnectionPayload = {
		name: state.name.trim(),
		// the engine select offers only the document's engines
		sgbd_type: state.engine as R.EngineType,
		host: sqlite ? '' : state.host.trim(),
		username: sqlite ? '' : state.username.trim(),
		password: sqlite ? '' : state.password
	};
	// an emptied port is left out: the engine's default
	const port = sqlite ? 0 : state.port;
	if (port !== null) payload.port = port;
	const database = state.databaseName.trim();
	if (database !== '') payload.database_name = database;
	if (classic) payload.hfsql_base_path = state.hfsqlBasePath.trim();
	if (state.engine === 'hfsql') payload.hfsql_mode = state.hfsqlMode;
	if (classic) payload.hfsql_analysis_path = state.hfsqlAnalysisPath.trim();
	if (classic && state.hfsqlPassword !== '') payload.hfsql_password = state.hfsqlPassword;
	return payload;
}
