import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import userEvent from '@testing-library/user-event';
import { get } from 'svelte/store';
import { ApiRequestError } from '$lib/api/backend';
import { createConnectionsStore } from '$lib/stores/connections';
import ConnectionCard from './ConnectionCard.svelte';
import { createLastTests, lastTestText } from './lastTests';
import ConnectionForm from './ConnectionForm.svelte';
import { buildPayload, changeEngine, initialFormState, type ConnectionView } from './form';
import {
	classifyConnectionError,
	DEFAULT_CONNECTION_ERROR,
	describeTestResult,
	formatTestResult
} from './testResult';

const TIMEOUT = 'La base de données met trop de temps à répondre. Vérifiez l’adresse et le réseau.';
const HFSQL_PATH = 'Chemin HFSQL ou fichiers de données introuvables. Vérifiez le dossier de la base.';
const DRIVER = 'Pilote ODBC introuvable ou mal configuré sur cette machine.';

describe('classifyConnectionError', () => {
	it.each([
		['dial tcp 127.0.0.1:5432: connect: connection refused', 'Le serveur de base de données ne répond pas ou refuse la connexion.'],
		["mysql: ping: Error 2002 (HY000): Can't connect to server on '127.0.0.1' (115)", 'Le serveur de base de données ne répond pas ou refuse la connexion.'],
		["Can't connect to MySQL server on 'db' (111)", 'Le serveur de base de données ne répond pas ou refuse la connexion.'],
		["Can't connect to server on 'db' (113)", DEFAULT_CONNECTION_ERROR],
		['HFSQL server timeout after 5s', TIMEOUT],
		['hfsql: ping failed', HFSQL_PATH],
		['[01000] [unixODBC] Can\'t open lib: driver missing', DRIVER],
		['01000 ok\ndriver elsewhere', DEFAULT_CONNECTION_ERROR],
		['[IM002] Data source name not found', DRIVER],
		['pq: password authentication failed for user "x"', 'Identifiants incorrects. Vérifiez le nom d’utilisateur et le mot de passe.'],
		['pq: database "ventes" does not exist', 'Base de données introuvable. Vérifiez le nom de la base.'],
		['database does not exist', DEFAULT_CONNECTION_ERROR],
		['dial tcp: lookup db.example: no route to host', 'Impossible d’atteindre l’hôte réseau. Vérifiez l’adresse du serveur.'],
		['x509: certificate signed by unknown authority', 'Connexion sécurisée refusée. Vérifiez les paramètres SSL/TLS.'],
		['ERROR 42501: permission denied for schema', 'Accès refusé. Le compte n’a pas les droits nécessaires.'],
		['ping failed: EOF', 'Connexion établie mais la base ne répond pas au test (ping).']
	])('%j', (text, message) => {
		const info = classifyConnectionError(text);
		expect(info.message).toBe(message);
		expect(info.detail).toBe(text.trim());
	});

	it('keeps an unknown text as the detail of the default message, and a blank one as nothing', () => {
		expect(classifyConnectionError('  bizarre  ')).toEqual({ message: DEFAULT_CONNECTION_ERROR, detail: 'bizarre' });
		expect(classifyConnectionError('   ')).toEqual({ message: DEFAULT_CONNECTION_ERROR });
	});
});

describe('test answers as text', () => {
	it.each([
		[{ success: true }, 'Connexion réussie'],
		[{ success: false, error: 'ping failed: timeout' }, `${TIMEOUT} (ping failed: timeout)`],
		[{ success: false, error: '', message: 'Impossible de contacter le serveur.' }, `${DEFAULT_CONNECTION_ERROR} (Impossible de contacter le serveur.)`],
		[{ success: false, error: '  ' }, 'Échec de connexion'],
		[{ success: false }, 'Échec de connexion']
	])('%j reads %j', (answer, text) => {
		expect(formatTestResult(answer)).toBe(text);
	});

	it('gives the classified message and the detail apart', () => {
		expect(describeTestResult({ success: false, error: 'ping failed: timeout' })).toEqual({
			message: TIMEOUT,
			detail: 'ping failed: timeout'
		});
	});
});

describe('form state', () => {
	it('lets an untouched port and host follow the engine and keeps typed ones', () => {
		let s = initialFormState();
		s = changeEngine(s, 'postgresql');
		expect([s.port, s.host]).toEqual([5432, 'localhost']);
		s = { ...s, port: 3307 };
		s = changeEngine(s, 'neon');
		expect(s.port).toBe(3307);
		expect(s.host).toMatch(/neon\.tech$/);
		s = { ...s, host: 'db.interne' };
		s = changeEngine(s, 'mysql');
		expect([s.port, s.host]).toEqual([3307, 'db.interne']);
	});

	it('clears the database field when entering or leaving SQLite only', () => {
		let s = { ...initialFormState(), databaseName: 'ventes' };
		s = changeEngine(s, 'postgresql');
		expect(s.databaseName).toBe('ventes');
		s = changeEngine(s, 'sqlite');
		expect(s.databaseName).toBe('');
		s = changeEngine({ ...s, databaseName: '/tmp/a.sqlite' }, 'mariadb');
		expect(s.databaseName).toBe('');
	});

	it.each([
		[
			'sqlite',
			{ engine: 'sqlite', host: 'localhost', port: 0, username: 'u', password: 'p', databaseName: ' /tmp/a.db ' },
			{ name: 'N', sgbd_type: 'sqlite', host: '', port: 0, username: '', password: '', database_name: '/tmp/a.db' }
		],
		[
			'postgresql without database',
			{ engine: 'postgresql', host: ' db ', port: null, username: ' admin ', password: ' secret ' },
			// an emptied port is left out, which the backend reads as a null: the engine's default
			{ name: 'N', sgbd_type: 'postgresql', host: 'db', username: 'admin', password: ' secret ' }
		],
		[
			'hfsql client/server',
			{ engine: 'hfsql', host: 'srv', port: 4900, username: 'a', hfsqlBasePath: 'C:\\x', hfsqlPassword: 'k' },
			{ name: 'N', sgbd_type: 'hfsql', host: 'srv', port: 4900, username: 'a', password: '', hfsql_mode: 'client_server' }
		],
		[
			'hfsql classic without file password',
			{ engine: 'hfsql', hfsqlMode: 'classic', host: 'ancien', port: 4900, hfsqlBasePath: ' C:\\data ', hfsqlAnalysisPath: 'C:\\a.wdd' },
			{
				name: 'N', sgbd_type: 'hfsql', host: 'ancien', port: 4900, username: '', password: '',
				hfsql_base_path: 'C:\\data', hfsql_mode: 'classic', hfsql_analysis_path: 'C:\\a.wdd'
			}
		],
		[
			'hfsql classic with file password',
			{ engine: 'hfsql', hfsqlMode: 'classic', host: '', port: 4900, hfsqlBasePath: 'b', hfsqlAnalysisPath: 'a', hfsqlPassword: ' k ' },
			{
				name: 'N', sgbd_type: 'hfsql', host: '', port: 4900, username: '', password: '',
				hfsql_base_path: 'b', hfsql_mode: 'classic', hfsql_analysis_path: 'a', hfsql_password: ' k '
			}
		]
	])('payload for %s', (_label, fields, payload) => {
		expect(buildPayload({ ...initialFormState(), name: ' N ', ...fields } as never)).toEqual(payload);
	});

	it('starts an edit with empty passwords and the stored mode defaulted', () => {
		const s = initialFormState({ id: 'c1', name: 'H', sgbd_type: 'hfsql', host: 'h', port: 4900 });
		expect([s.password, s.hfsqlPassword, s.hfsqlMode, s.lastAutoPort, s.lastAutoHost]).toEqual(['', '', 'client_server', 4900, 'h']);
	});
});

describe('ConnectionForm', () => {
	it('prints the name rule only for blanks, and follows the engine in the fields', async () => {
		const user = userEvent.setup();
		const onSubmit = vi.fn();
		render(ConnectionForm, { onSubmit });
		const submit = screen.getByRole('button', { name: 'Enregistrer et tester' }) as HTMLButtonElement;
		expect(submit.disabled).toBe(true);
		expect(screen.queryByText('Le nom est requis')).toBeNull();
		const name = screen.getByLabelText(/Nom de la connexion/);
		await user.type(name, '   ');
		expect(screen.getByText('Le nom est requis')).toBeTruthy();
		expect(submit.disabled).toBe(true);

		await user.clear(name);
		await user.type(name, 'Prod');
		await user.type(screen.getByLabelText('Utilisateur'), 'admin');
		const engine = screen.getByLabelText(/Type de base de données/) as HTMLSelectElement;
		await user.selectOptions(engine, 'postgresql');
		expect((screen.getByLabelText(/^Port/) as HTMLInputElement).value).toBe('5432');
		expect(screen.getByText(/une même connexion peut servir plusieurs schémas/)).toBeTruthy();
		expect(submit.disabled).toBe(false);
		await user.click(submit);
		expect(onSubmit).toHaveBeenCalledWith({
			name: 'Prod', sgbd_type: 'postgresql', host: 'localhost', port: 5432, username: 'admin', password: ''
		});

		await user.selectOptions(engine, 'sqlite');
		expect(screen.queryByLabelText(/Hôte/)).toBeNull();
		expect(screen.getByLabelText('Fichier SQLite')).toBeTruthy();
		expect(submit.disabled).toBe(true);
	});

	it('shows the caller error and the edit label', () => {
		render(ConnectionForm, {
			onSubmit: () => {},
			initialData: { id: 'c', name: 'A', sgbd_type: 'mysql', host: 'h', port: 3306, username: 'u' },
			error: 'Refusé'
		});
		expect(screen.getByRole('alert').textContent).toContain('Refusé');
		expect(screen.getByRole('button', { name: 'Enregistrer' })).toBeTruthy();
		expect(screen.queryByRole('button', { name: 'Annuler' })).toBeNull();
	});
});

const connection: ConnectionView = { id: 'c1', name: 'Prod', sgbd_type: 'postgresql', host: 'db', port: 5432, username: 'admin' };

describe('ConnectionCard', () => {
	const at = new Date(2026, 0, 5, 10, 42).getTime();

	it('shows the last test and its time, a failure classified in French once', async () => {
		const onTest = vi.fn().mockResolvedValue({ success: true });
		const view = render(ConnectionCard, { connection, onTest, onEdit: vi.fn(), onDelete: vi.fn() });
		expect(screen.getByText('Non testé')).toBeTruthy();
		expect(screen.getByText('Jamais testé')).toBeTruthy();
		expect(screen.getByText('Utilisateur : admin')).toBeTruthy();
		await userEvent.setup().click(screen.getByRole('button', { name: 'Tester' }));
		expect(onTest).toHaveBeenCalledWith('c1');

		const failed = { success: false, error: 'pq: password authentication failed for user "admin"' };
		await view.rerender({ connection, onTest, onEdit: vi.fn(), onDelete: vi.fn(), lastTest: { result: failed, at } });
		expect(screen.getByText('Déconnecté')).toBeTruthy();
		expect(screen.getByText('Échec à 10:42')).toBeTruthy();
		expect(screen.getAllByText(/password authentication failed/)).toHaveLength(1);
		expect(screen.getByText(/^Identifiants incorrects/)).toBeTruthy();

		await view.rerender({ connection, onTest, onEdit: vi.fn(), onDelete: vi.fn(), lastTest: { result: { success: true }, at } });
		expect(screen.getByText('Connecté')).toBeTruthy();
		expect(screen.getByText('Testé à 10:42')).toBeTruthy();
	});

	it('keeps each connection’s last test, a thrown one included, across pages', () => {
		let now = at;
		const tests = createLastTests(() => now);
		tests.record('c1', { success: false, error: 'x' });
		now += 60_000;
		tests.record('c2', { success: true });
		expect(get(tests)).toEqual({
			c1: { result: { success: false, error: 'x' }, at },
			c2: { result: { success: true }, at: at + 60_000 }
		});
		expect(lastTestText(get(tests).c2)).toBe('Testé à 10:43');
		tests.forget('c1');
		expect(Object.keys(get(tests))).toEqual(['c2']);
	});

	it('describes a SQLite file as local and hands its id to the actions', async () => {
		const onEdit = vi.fn();
		const onDelete = vi.fn();
		render(ConnectionCard, {
			connection: { id: 's', name: 'Fichier', sgbd_type: 'sqlite', database_name: '/tmp/a.db' },
			onTest: vi.fn(),
			onEdit,
			onDelete
		});
		expect(screen.getByText('Fichier local')).toBeTruthy();
		expect(screen.getByText('Accès local')).toBeTruthy();
		await fireEvent.click(screen.getByRole('button', { name: 'Modifier' }));
		await fireEvent.click(screen.getByRole('button', { name: 'Supprimer' }));
		expect(onEdit).toHaveBeenCalledWith('s');
		expect(onDelete).toHaveBeenCalledWith('s');
	});
});

describe('connectionsStore', () => {
	it('follows each successful call and leaves the list alone on a failure', async () => {
		const api = {
			list: vi.fn().mockResolvedValueOnce(undefined).mockResolvedValueOnce([{ id: 'a', name: 'A' }]),
			create: vi.fn().mockResolvedValue({ id: 'b', name: 'B' }),
			update: vi.fn().mockResolvedValue({ id: 'a', name: 'A2' }),
			delete: vi.fn().mockRejectedValueOnce(new ApiRequestError(500, 'failed to delete connection')).mockResolvedValue(undefined)
		};
		const store = createConnectionsStore(api);
		await store.load();
		expect(get(store)).toEqual([]);
		await store.load();
		expect(await store.add({ name: 'B', sgbd_type: 'mysql' })).toEqual({ id: 'b', name: 'B' });
		await store.update('a', { name: 'A2', sgbd_type: 'mysql' });
		expect(get(store).map((c) => c.name)).toEqual(['A2', 'B']);
		await expect(store.remove('b')).rejects.toThrow('failed to delete connection');
		expect(get(store)).toHaveLength(2);
		await store.remove('b');
		expect(get(store).map((c) => c.id)).toEqual(['a']);
		store.reset();
		expect(get(store)).toEqual([]);
	});
});
