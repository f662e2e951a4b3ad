import { describe, expect, it } from 'vitest';
import type { ModelTable as ModelTableRecord } from '$lib/api/records';
import {
	choicesWith,
	BATCH_CHOICES,
	editorRoute,
	editorSavable,
	formFromModel,
	historyCell,
	historyFooter,
	historyStatus,
	mappingsFromCustomizations,
	saveBody,
	withAcceptedKey,
	type DeclaredKey
} from './editor';
import { bulkOptions, columnKey, overridesList, recipeRefusal, saveSummary, schemaCounts, type RecipeDraft } from './schemas';

const key = (table: string, parent: string, cols = ['parent_id']): DeclaredKey => ({
	table_name: table,
	columns: cols,
	referenced_table: parent,
	referenced_columns: ['id'],
	relation_type: 'many_to_one'
});

describe('model editor form', () => {
	it('gives a model without namespace the legacy origin, and save waits for the confirmation', () => {
		const form = formFromModel({
			id: 'm1',
			name: 'Ventes',
			source_connection_id: 's',
			dest_connection_id: 'd',
			tables: [
				{ table_name: 'T', create_table: true, preserve_indexes: false, sort_order: 0, hfsql_password: '' }
			] as ModelTableRecord[]
		});
		expect(form.namespace).toEqual({ mode: 'default', create_policy: 'require_existing', origin: 'legacy_migration' });
		expect(form.batchSize).toBe(1000);
		expect(form.maxConcurrency).toBe(4);
		expect(editorSavable(form, 'postgresql', false)).toBe(false);
		expect(editorSavable(form, 'postgresql', true)).toBe(true);
		expect(editorSavable({ ...form, destId: 's' }, 'postgresql', true)).toBe(false);
		expect(editorSavable({ ...form, name: '  ' }, 'postgresql', true)).toBe(false);
		expect(editorSavable(form, 'hfsql', true)).toBe(false);
	});

	it('sends only the keys between selected tables, and no empty table password', () => {
		const form = formFromModel({ id: 'm1', name: ' Ventes ', source_connection_id: 's', dest_connection_id: 'd' });
		form.tables = [
			{ table_name: 'orders', create_table: true, preserve_indexes: true, hfsql_password: '', sort_order: 0 },
			{ table_name: 'clients', create_table: false, preserve_indexes: true, hfsql_password: 'pw', sort_order: 1 }
		];
		form.foreignKeys = [key('orders', 'clients'), key('orders', 'products'), key('lines', 'orders')];
		const body = saveBody('m1', form, undefined);
		expect(body.name).toBe('Ventes');
		expect(body.active_schema_id).toBe('');
		expect(body.foreign_keys).toEqual([key('orders', 'clients')]);
		expect(body.tables[0]).not.toHaveProperty('hfsql_password');
		expect(body.tables[1].hfsql_password).toBe('pw');
	});

	it('shows a stored batch size outside the choices as one more choice', () => {
		expect(choicesWith(BATCH_CHOICES, 2000).map((c) => c.value)).toEqual([0, 1000, 5000, 10000, 25000, 50000, 2000]);
		expect(choicesWith(BATCH_CHOICES, 5000)).toBe(BATCH_CHOICES);
	});

	it('keeps type choices by table and column pair, dots included', () => {
		const mappings = mappingsFromCustomizations([
			{ table_name: 'dbo.T1', column_name: 'Col', target_type: 'INT' },
			{ table_name: 'T1', column_name: 'a.b', target_type: 'TEXT' }
		]);
		expect(mappings.map((m) => [m.table_name, m.column_name, m.is_custom])).toEqual([
			['dbo.T1', 'Col', true],
			['T1', 'a.b', true]
		]);
	});

	it('declares an accepted key once', () => {
		const once = withAcceptedKey([], key('a', 'b'));
		expect(withAcceptedKey(once, key('a', 'b'))).toBe(once);
		expect(withAcceptedKey(once, key('a', 'b', ['other']))).toHaveLength(2);
	});

	it('describes the route, blocked until a table is selected', () => {
		const pg = { id: 'd', name: 'Cible', sgbd_type: 'mysql', database_name: 'prod' };
		const blocked = editorRoute(undefined, pg, { mode: 'explicit', name: 'ventes', create_policy: 'x' as 'create_if_missing', origin: 'user' }, 0);
		expect(blocked.source.connectionLabel).toBe('Source non résolue');
		expect(blocked.destination.segments).toEqual([{ label: 'Base de données cible', value: 'ventes' }]);
		expect(blocked.blocker?.recoveryHref).toBe('#tables');
		expect(blocked.stages.find((s) => s.id === 'connect')?.state).toBe('future');
		const ready = editorRoute({ id: 's', name: 'Src', sgbd_type: 'hfsql' }, { ...pg, sgbd_type: 'oracle' }, { mode: 'explicit', name: 'HR', create_policy: 'x' as 'create_if_missing', origin: 'user' }, 2);
		expect(ready.blocker).toBeUndefined();
		expect(ready.destination.segments.map((s) => s.label)).toEqual(['Base de données', 'Propriétaire Oracle cible']);
		expect(ready.stages.map((s) => s.state)).toEqual(['complete', 'future', 'current', 'available', 'future', 'future']);
	});
});

describe('model history', () => {
	it.each([
		['duration_ms', 999, '999ms'],
		['duration_ms', 1500, '1.5s'],
		['duration_ms', 59999, '60.0s'],
		['duration_ms', 125400, '2min 5s'],
		['total_rows_read', 1234567, '1\u202f234\u202f567'],
		['triggered_by', 'manual', 'Manuel'],
		['triggered_by', 'schedule', 'Planifié'],
		['started_at', null, '—'],
		['started_at', 'pas une date', 'pas une date'],
		['started_at', '2026-03-01T10:05:00Z', '01/03/2026 11:05']
	])('%s %s → %s', (column, value, text) => {
		expect(historyCell(column, value)).toBe(text);
	});

	it('labels statuses and shows a footer only past one page', () => {
		expect(historyStatus('partial').label).toBe('Partiel');
		expect(historyStatus('interrupted').variant).toBe('warning');
		expect(historyStatus('weird')).toEqual({ label: 'weird', variant: 'primary' });
		expect(historyFooter(1, 10)).toBe('');
		expect(historyFooter(1, 11)).toBe('Page 1 · 11 exécutions au total');
	});
});

describe('transfer schemas', () => {
	it('counts what a version will hold', () => {
		expect(saveSummary(1, 0)).toBe('1 correspondance et 0 recettes seront sauvegardées dans cette version.');
		expect(saveSummary(2, 1)).toBe('2 correspondances et 1 recette seront sauvegardées dans cette version.');
		expect(schemaCounts({ column_mappings: [], transformations: null })).toBe('0 correspondances · 0 recettes');
	});

	const draft = (over: Partial<RecipeDraft>): RecipeDraft => ({
		table: 'T',
		column: 'id',
		kind: 'trim',
		target: '',
		defaultValue: '',
		isKey: false,
		textual: true,
		...over
	});
	it.each<[Partial<RecipeDraft>, string]>([
		[{ column: '' }, 'Choisissez une table et une colonne.'],
		[{ isKey: true, kind: 'omit' }, 'Les clés primaires et étrangères ne peuvent pas être renommées ou retirées.'],
		[{ isKey: true, kind: 'trim' }, ''],
		[{ kind: 'sha256', textual: false }, 'Le hachage SHA-256 est réservé aux colonnes texte ou binaires.'],
		[{ kind: 'rename', target: '  ' }, 'Indiquez le nom de la colonne cible.'],
		[{ column: 'NAME' }, 'Une recette existe déjà pour cette colonne.']
	])('recipe %o → %s', (over, refusal) => {
		expect(recipeRefusal(draft(over), [{ table_name: 't', source_column: 'name', kind: 'trim' }])).toBe(refusal);
	});
});

describe('type analysis choices', () => {
	const column = (proposed: string, alternatives: string[] = []) => ({
		table_name: 'T',
		column_name: proposed,
		proposed_type: proposed,
		alternatives
	});

	it('offers each type once in upper case, first written form kept', () => {
		const selected = [column('VARCHAR(50)'), column('varchar(50)', [' TEXT ', '']), column('TEXT')];
		expect(bulkOptions(selected, new Map())).toEqual(['VARCHAR(50)', 'TEXT']);
		const overridden = new Map([[columnKey('T', 'TEXT'), 'CLOB']]);
		expect(bulkOptions([column('TEXT')], overridden)).toEqual(['CLOB', 'TEXT']);
	});

	it('keeps overrides by table and column pair', () => {
		const overrides = new Map([
			[columnKey('dbo.T1', 'Col'), 'INT'],
			[columnKey('T1', 'a.b'), 'TEXT']
		]);
		expect(overridesList(overrides)).toEqual([
			{ table_name: 'dbo.T1', column_name: 'Col', target_type: 'INT' },
			{ table_name: 'T1', column_name: 'a.b', target_type: 'TEXT' }
		]);
	});
});
