import { describe, expect, it, vi } from 'vitest';
import type { DestinationNamespace, ModelTable as ModelTableRecord } from '$lib/api/records';
import { get } from 'svelte/store';
import { ApiRequestError } from '$lib/api/backend';
import { createModelsStore, createTypeAnalysisStatusStore } from '$lib/stores/models';
import {
	PREFLIGHT_CODE_TEXTS,
	PREFLIGHT_FALLBACK,
	expiryOf,
	isExpired,
	launchBody,
	launchRequestId,
	preflightFailureText
} from './launch';
import { chooseDefault, chooseExplicit, namespaceKindLabel, typeName } from './namespace';
import { compatibilityLevel, loadActiveSchemaNames, readinessOf, routeCell } from './readiness';
import { relationRefusal, type ExplicitRelation } from './relations';
import { countLine, filterNames, manualName, mergeNames, reorder, selectAll } from './tableSelection';
import { creationBody, destinationChoices, listSourceTables } from './wizard';

const apiError = (status: number, body?: unknown, message = 'x') => new ApiRequestError(status, message, body);

describe('destination check failure text', () => {
	it.each([
		[
			'a listed code with its suffix',
			apiError(409, { code: ' PREFLIGHT_COLLISION ' }),
			`${PREFLIGHT_CODE_TEXTS.COLLISION} (code PREFLIGHT_COLLISION)`
		],
		[
			'400 with a detail keeps no suffix',
			apiError(400, { error: ' model_version manquant ', code: 'BAD' }),
			'La demande de contrôle est invalide. model_version manquant'
		],
		['400 without detail', apiError(400, { code: 'BAD' }, ''), 'La demande de contrôle est invalide. (code BAD)'],
		[
			'403 with a detail',
			apiError(403, { message: 'refusé' }),
			"Vous n'avez pas le droit requis pour contrôler la destination. Détail : refusé"
		],
		[
			'404 with a detail and a code',
			apiError(404, { code: 'GONE', error: 'absent' }),
			'La ressource de destination est introuvable : table inexistante ou inaccessible. Détail : absent (code GONE)'
		],
		[
			'502 with an unknown code',
			apiError(502, { code: 'UPSTREAM' }),
			'Erreur serveur lors du contrôle de destination. (code UPSTREAM)'
		],
		['another status with the error message', apiError(422, undefined, 'illisible'), 'illisible'],
		['another status without any text', apiError(422, undefined, ''), PREFLIGHT_FALLBACK],
		['a failure that is no request error', new Error('boom'), PREFLIGHT_FALLBACK]
	])('%s', (_name, err, text) => {
		expect(preflightFailureText(err)).toBe(text);
	});

	it('keeps both kinds of apostrophe and counts 28 codes', () => {
		expect(Object.keys(PREFLIGHT_CODE_TEXTS)).toHaveLength(28);
		expect(PREFLIGHT_CODE_TEXTS.MODEL_NOT_FOUND).toContain('n’est');
		expect(PREFLIGHT_CODE_TEXTS.PREFLIGHT_PERMISSION_DENIED).toContain("n'a");
	});

	it('falls back when reading the failure itself throws', () => {
		const err = apiError(409, {});
		Object.defineProperty(err, 'apiError', {
			get() {
				throw new Error('broken');
			}
		});
		expect(preflightFailureText(err)).toBe(PREFLIGHT_FALLBACK);
	});
});

describe('expiry of a destination check', () => {
	it('reads ISO and local day/month/year texts, and nothing else', () => {
		expect(expiryOf('31/12/2030 23:59')?.getTime()).toBe(new Date(2030, 11, 31, 23, 59).getTime());
		expect(expiryOf('05/03/2031 14:07')?.getTime()).toBe(new Date(2031, 2, 5, 14, 7).getTime());
		expect(expiryOf('05/03/2031T14:07:09.250')?.getTime()).toBe(new Date(2031, 2, 5, 14, 7, 9, 250).getTime());
		expect(expiryOf('2030-01-02T03:04:05Z')?.toISOString()).toBe('2030-01-02T03:04:05.000Z');
		for (const bad of ['demain', '5/3/2031', '31/02/2030', '', undefined, 42]) expect(expiryOf(bad)).toBeNull();
	});

	it('counts a missing, unreadable or not-later expiry as expired', () => {
		const now = Date.parse('2030-01-01T00:00:00Z');
		expect(isExpired(undefined, now)).toBe(true);
		expect(isExpired('bientôt', now)).toBe(true);
		expect(isExpired('2030-01-01T00:00:00Z', now)).toBe(true);
		expect(isExpired('2030-01-01T00:00:01Z', now)).toBe(false);
	});
});

describe('launch request', () => {
	it('sends exactly the five fields with a fresh id per attempt', () => {
		const a = launchRequestId('m1');
		const b = launchRequestId('m1');
		expect(a).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
		expect(a).not.toBe(b);
		const body = launchBody({ id: 'm1', version: 3 }, { preflight_token: 't', plan_hash: 'h', expires_at: 'x' }, a);
		expect(body).toEqual({ model_id: 'm1', model_version: 3, preflight_token: 't', plan_hash: 'h', launch_request_id: a });
	});

	it('falls back to the model id and the time without a generator', () => {
		vi.stubGlobal('crypto', {});
		try {
			expect(launchRequestId('m1', 1700)).toBe('m1-1700');
		} finally {
			vi.unstubAllGlobals();
		}
	});
});

describe('models stores', () => {
	it('replaces, appends, updates and removes, and rethrows failures', async () => {
		const api = {
			list: vi.fn().mockResolvedValue(null),
			create: vi.fn().mockResolvedValue({ id: 'b', name: 'B' }),
			update: vi.fn().mockResolvedValueOnce({ id: 'b', name: 'B2' }).mockResolvedValue({ status: 'updated' }),
			get: vi.fn().mockResolvedValue({ id: 'b', name: 'B3' }),
			delete: vi.fn().mockRejectedValue(apiError(409, { code: 'MODEL_HAS_ACTIVE_JOBS' }))
		};
		const store = createModelsStore(api);
		expect(await store.load()).toEqual([]);
		const fields = { source_connection_id: 's', dest_connection_id: 'd' };
		await store.add({ name: 'B', ...fields });
		await store.update('b', { name: 'B2', ...fields });
		expect(get(store)).toEqual([{ id: 'b', name: 'B2' }]);
		// an answer without the record: the model is read again rather than replaced by it
		await store.update('b', { name: 'B3', ...fields });
		expect(api.get).toHaveBeenCalledWith('b');
		expect(get(store)).toEqual([{ id: 'b', name: 'B3' }]);
		await expect(store.remove('b')).rejects.toBeInstanceOf(ApiRequestError);
		expect(get(store)).toHaveLength(1);
	});

	it('replaces the status map per message, counts defaulting to 0', () => {
		const handlers: Record<string, (m: Record<string, unknown>) => void> = {};
		const store = createTypeAnalysisStatusStore({ on: (t, h) => (handlers[t] = h as never) });
		const before = get(store);
		handlers.type_analysis_status({ type: 'type_analysis_status', model_id: 'm', status: 'running' });
		const after = get(store);
		expect(after).not.toBe(before);
		expect(after.m).toEqual({ status: 'running', critical_count: 0, warning_count: 0 });
		handlers.type_analysis_status({ model_id: 'm', status: 'completed', critical_count: 2 });
		expect(compatibilityLevel(get(store).m)).toBe('critical');
	});
});

describe('row of the models list', () => {
	// the stored ids are left out: the row reads none of them
	const tables = [{ table_name: 't', create_table: true, preserve_indexes: true, sort_order: 0 }] as ModelTableRecord[];
	const done = (critical = 0, warnings = 0) => ({ status: 'completed', critical_count: critical, warning_count: warnings });

	it.each([
		['no table', { id: 'm', name: 'M', tables: [] }, done(), true, 'Bloqué', 'Configurer le modèle'],
		['analysis running', { id: 'm', name: 'M', tables }, { ...done(), status: 'pending' }, true, 'En cours', 'Consulter la préparation'],
		['critical count', { id: 'm', name: 'M', tables }, done(2), true, 'Bloqué', 'Corriger la préparation'],
		['failed analysis', { id: 'm', name: 'M', tables }, { ...done(), status: 'failed' }, false, 'Bloqué', 'Corriger la préparation'],
		['held check', { id: 'm', name: 'M', tables }, done(0, 3), true, 'Prêt', 'Ouvrir le modèle'],
		['otherwise', { id: 'm', name: 'M', tables }, undefined, false, 'À vérifier', 'Vérifier le modèle']
	])('%s', (_n, model, entry, held, state, action) => {
		const r = readinessOf(model, entry, held);
		expect([r.state, r.action, r.check]).toEqual([state, action, state === 'À vérifier']);
	});

	it('labels compatibility levels', () => {
		expect(compatibilityLevel(undefined)).toBe('unknown');
		expect(compatibilityLevel({ status: 'failed', critical_count: 5, warning_count: 0 })).toBe('unknown');
		expect(compatibilityLevel(done(0, 1))).toBe('warnings');
		expect(compatibilityLevel(done())).toBe('ok');
	});

	it('writes the namespace line by engine and when the destination is gone', () => {
		const conns = [
			{ id: 's', name: 'Src', sgbd_type: 'mysql' },
			{ id: 'd', name: 'Dst', sgbd_type: 'oracle', database_name: 'XE' }
		];
		const ns: DestinationNamespace = { mode: 'explicit', name: 'APP', create_policy: 'require_existing', origin: 'user' };
		const cell = routeCell({ id: 'm', name: 'M', source_connection_id: 's', dest_connection_id: 'd', destination_namespace: ns }, conns);
		expect([cell.sourceName, cell.destDatabase, cell.namespaceLine]).toEqual(['Src', 'Base disponible : XE', 'Propriétaire Oracle cible : APP']);
		const lost = routeCell({ id: 'm', name: 'M', dest_connection_id: 'x', destination_namespace: ns }, conns);
		expect([lost.sourceName, lost.sourceEngine, lost.destName]).toEqual([
			'Connexion source introuvable',
			'Moteur inconnu',
			'Connexion destination introuvable'
		]);
		expect(lost.namespaceLine).toBe('Destination configurée : APP (moteur indisponible)');
		expect(routeCell({ id: 'm', name: 'M', destination_namespace: { ...ns, name: '  ' } }, conns).namespaceLine).toBe(
			'Schéma par défaut du moteur'
		);
	});

	it('names active schemas from one listing per model, ignoring failures', async () => {
		const list = vi.fn(async (id: string) => {
			if (id === 'b') throw new Error('down');
			return [{ id: 's1', name: 'v1' }, { id: 's2', name: 'v2' }];
		});
		const names = await loadActiveSchemaNames(
			[
				{ id: 'a', name: 'A', active_schema_id: 's2' },
				{ id: 'b', name: 'B', active_schema_id: 's1' },
				{ id: 'c', name: 'C', active_schema_id: 'missing' }
			],
			list
		);
		expect(list).toHaveBeenCalledTimes(3);
		expect(names).toEqual({ a: 'v2' });
	});
});

describe('namespace choice', () => {
	it('labels the kind by engine', () => {
		expect(
			['postgresql', 'sqlserver', 'oracle', 'mysql', 'mariadb', 'firebird', 'neon', ''].map(namespaceKindLabel)
		).toEqual([
			'schéma PostgreSQL',
			'schéma SQL Server',
			'propriétaire Oracle',
			'catalogue MySQL',
			'catalogue MariaDB',
			'base Firebird',
			'espace de destination',
			'espace de destination'
		]);
	});

	it('drops the name when going back to the default', () => {
		const legacy: DestinationNamespace = {
			mode: 'explicit',
			name: 'old',
			create_policy: 'create_if_missing',
			origin: 'legacy_migration'
		};
		const typed = typeName(legacy, ' ventes ');
		expect(typed).toEqual({ mode: 'explicit', name: ' ventes ', create_policy: 'create_if_missing', origin: 'user' });
		const back = chooseDefault();
		expect(back).toEqual({ mode: 'default', create_policy: 'require_existing', origin: 'user' });
		expect(chooseExplicit(back)).toEqual({ mode: 'explicit', name: '', create_policy: 'require_existing', origin: 'user' });
	});
});

describe('table selection', () => {
	it('merges names ignoring case but not accents, first form kept', () => {
		expect(mergeNames(['Clients', 'COMMANDES'], ['clients'], [])).toEqual(['Clients', 'COMMANDES']);
		expect(mergeNames(['Été'], ['ete'])).toEqual(['Été', 'ete']);
		expect(manualName(' commandes ', ['Clients', 'COMMANDES'])).toBeNull();
		expect(manualName('  ', [])).toBeNull();
		expect(manualName(' Factures ', ['Clients'])).toBe('Factures');
	});

	it('filters and counts results', () => {
		const names = Array.from({ length: 19 }, (_, i) => `table_${i}`).concat('Clients');
		const found = filterNames(names, 'cli');
		expect(found).toEqual(['Clients']);
		expect(countLine(0, names.length, 'cli', found.length)).toBe('0 / 20 tables sélectionnées · 1 résultat');
		expect(countLine(2, 20, '', 20)).toBe('2 / 20 tables sélectionnées');
	});

	it('selects every filtered name of every page, numbering on', () => {
		const names = Array.from({ length: 20 }, (_, i) => (i % 2 ? `ventes_${i}` : `stock_${i}`));
		const start = [{ table_name: 'autre', create_table: true, preserve_indexes: true, hfsql_password: '', sort_order: 0 }];
		const all = selectAll(start, filterNames(names, 'VENTES'));
		expect(all).toHaveLength(11);
		expect(all.map((t) => t.sort_order)).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10]);
		expect(all.every((t) => t.table_name === 'autre' || t.table_name.startsWith('ventes_'))).toBe(true);
	});

	it('moves the third table onto the first and renumbers from 0', () => {
		const t = (name: string, sort_order: number) => ({ table_name: name, create_table: true, preserve_indexes: true, sort_order });
		const moved = reorder([t('b', 5), t('a', 1), t('c', 9)], 2, 0);
		expect(moved.map((x) => [x.table_name, x.sort_order])).toEqual([
			['c', 0],
			['a', 1],
			['b', 2]
		]);
	});
});

describe('relation refusals', () => {
	const existing: ExplicitRelation[] = [
		{ table_name: 'orders', columns: ['client_id'], referenced_table: 'clients', referenced_columns: ['id'], relation_type: 'many_to_one' }
	];
	it.each([
		[{ child: 'orders', column: 'client_id', parent: 'clients', key: '' }, 'Sélectionnez les deux tables et leurs colonnes.'],
		[{ child: 'orders', column: 'x', parent: 'orders', key: 'id' }, 'La table enfant et la table parente doivent être différentes.'],
		[{ child: 'orders', column: 'client_id', parent: 'clients', key: 'id' }, 'Cette colonne enfant possède déjà une relation.'],
		[{ child: 'orders', column: 'seller_id', parent: 'clients', key: 'id' }, '']
	])('%o', (draft, text) => {
		expect(relationRefusal({ ...draft, type: 'many_to_one' }, existing)).toBe(text);
	});
});

describe('new model', () => {
	it('offers destinations other than the source and HFSQL', () => {
		const conns = [
			{ id: 'a', name: 'A', sgbd_type: 'sqlite' },
			{ id: 'b', name: 'B', sgbd_type: 'hfsql' },
			{ id: 'c', name: 'C', sgbd_type: 'postgresql' }
		];
		expect(destinationChoices(conns, 'a').map((c) => c.id)).toEqual(['c']);
	});

	it('drops a late listing, and turns an unlistable HFSQL catalogue into manual entry', async () => {
		let current = 's1';
		let answer!: (names: string[]) => void;
		const pending = listSourceTables('s1', 'mysql', () => new Promise((r) => (answer = r)), () => current);
		current = 's2';
		answer(['late']);
		expect(await pending).toEqual({ kind: 'stale' });

		const refusal = apiError(422, { code: 'HFSQL_REMOTE_CATALOG_UNAVAILABLE' }, 'catalogue');
		const fail = () => Promise.reject(refusal);
		expect(await listSourceTables('h', 'hfsql', fail, () => 'h')).toEqual({ kind: 'manual' });
		expect(await listSourceTables('m', 'mysql', fail, () => 'm')).toEqual({ kind: 'failed', error: 'catalogue' });
		expect(await listSourceTables('m', 'mysql', () => Promise.reject(new Error('')), () => 'm')).toEqual({
			kind: 'failed',
			error: 'Impossible de charger les tables source. Réessayez avant de continuer.'
		});
	});

	it('leaves an empty table password out of the creation body', () => {
		const body = creationBody({
			name: '  Ventes ',
			sourceId: 's',
			destId: 'd',
			batchSize: null,
			maxConcurrency: 4,
			namespace: { mode: 'default', create_policy: 'require_existing', origin: 'user' },
			tables: [
				{ table_name: 'a', create_table: true, preserve_indexes: false, hfsql_password: '', sort_order: 0 },
				{ table_name: 'b', create_table: false, preserve_indexes: true, hfsql_password: 'pw', sort_order: 1 }
			]
		});
		expect(body.name).toBe('Ventes');
		// left out, which the backend reads as a null: its default
		expect(body.batch_size).toBeUndefined();
		expect(body.tables).toEqual([
			{ table_name: 'a', create_table: true, preserve_indexes: false, sort_order: 0 },
			{ table_name: 'b', create_table: false, preserve_indexes: true, hfsql_password: 'pw', sort_order: 1 }
		]);
	});
});
