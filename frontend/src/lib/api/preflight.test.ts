import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { ApiRequestError } from './backend';
import {
	PreflightCancelledError,
	preflightElapsedText,
	preflightFinishedStepText,
	preflightProgressText,
	runPreflight
} from './preflight';
import { setTimingForTesting } from './timing';
import { classifyCell, isTypedPreview, toTypedPreview } from './typedPreview';

const running = (phase = 'source_schema') => ({ id: 'r1', status: 'running', progress: { phase, table: 'T', step_elapsed_ms: 2000 } });

function calls(reads: (object | Error | (() => object | Error))[]) {
	const log: string[] = [];
	return {
		log,
		startPreflight: async () => {
			log.push('start');
			return running('source_connect');
		},
		preflightRun: async () => {
			log.push('read');
			let next = reads.shift();
			if (typeof next === 'function') next = next();
			if (next instanceof Error) throw next;
			return next;
		},
		cancelPreflight: async () => {
			log.push('cancel');
			throw new Error('ignored');
		}
	};
}

beforeEach(() => setTimingForTesting({ sleep: async () => {} }));
afterEach(() => setTimingForTesting(null));

describe('pre-transfer check polling', () => {
	const down = () => new ApiRequestError(0, 'down');
	const done = { id: 'r1', status: 'completed', report: { ok: true } };

	it('survives two failed reads, then takes the report', async () => {
		const c = calls([down(), down(), done]);
		const progress: unknown[] = [];
		await expect(runPreflight(c, 'm', { onProgress: (p) => progress.push(p) })).resolves.toEqual({ ok: true });
		expect(c.log).toEqual(['start', 'read', 'read', 'read']);
		expect(progress).toHaveLength(2);
	});

	it('fails after three failed reads in a row, naming the last known step', async () => {
		const c = calls([running(), down(), down(), down()]);
		await expect(runPreflight(c, 'm')).rejects.toThrow(
			"Le backend ne répond plus aux demandes d'état du contrôle. Dernière étape connue : Lecture du schéma source — T · 2 s."
		);
	});

	it('stops at once when the backend no longer knows the run', async () => {
		const c = calls([new ApiRequestError(404, 'not found')]);
		await expect(runPreflight(c, 'm')).rejects.toThrow(
			'Le backend ne suit plus ce contrôle (il a peut-être redémarré). Relancez le contrôle.'
		);
	});

	it('takes a pending read when cancelled during it, then sends the cancel', async () => {
		const controller = new AbortController();
		const c = calls([
			() => {
				controller.abort();
				return running();
			}
		]);
		const progress: unknown[] = [];
		const run = runPreflight(c, 'm', { signal: controller.signal, onProgress: (p) => progress.push(p) });
		await expect(run).rejects.toBeInstanceOf(PreflightCancelledError);
		await expect(run).rejects.toThrow('Contrôle avant transfert annulé.');
		expect(c.log).toEqual(['start', 'read', 'cancel']);
		expect(progress).toHaveLength(2);
	});

	it.each([
		[{ status: 'cancelled' }, 'Contrôle avant transfert annulé.'],
		[{ status: 'failed', error: 'source connection failed' }, 'Connexion à la source impossible pendant le contrôle.'],
		[{ status: 'failed', error: 'destination namespace resolution failed' }, 'La destination choisie ne peut pas être résolue.'],
		[{ status: 'failed', error: 'boom' }, 'Le contrôle avant transfert a échoué : boom'],
		[{ status: 'failed' }, 'Le contrôle avant transfert a échoué.'],
		[{ status: 'completed' }, 'Le contrôle avant transfert a échoué.']
	])('an ended run %j fails with %s', async (run, message) => {
		await expect(runPreflight(calls([run]), 'm')).rejects.toThrow(message);
	});
});

describe('pre-transfer check texts', () => {
	it.each([
		[{}, 'Préparation du contrôle · 0 s'],
		[{ phase: 'orphan_check', table: 'A', column: 'b', tables_done: 1, tables_total: 4, step_elapsed_ms: 4500 }, 'Recherche des références orphelines — A.b · table 2 sur 4 · 4 s'],
		[{ phase: 'custom', tables_done: 4, tables_total: 4, step_elapsed_ms: 31000 }, 'custom · 4 tables lues · 31 s (étape longue, le contrôle continue)']
	])('progress %j reads %s', (progress, text) => {
		expect(preflightProgressText(progress)).toBe(text);
	});

	it('prints finished steps and elapsed times', () => {
		expect(preflightFinishedStepText({ phase: 'target_count', table: 'T', duration_ms: 1250 })).toBe(
			'Comptage des lignes cible — T : 1,3 s'
		);
		expect(preflightElapsedText(59400)).toBe('59 s');
		expect(preflightElapsedText(125600)).toBe('2 min 6 s');
	});
});

describe('typed preview', () => {
	it('counts code points, so an astral character counts once', () => {
		const astral = '😀';
		expect(classifyCell('a'.repeat(160)).kind).toBe('short_text');
		expect(classifyCell('a'.repeat(160) + astral).kind).toBe('long_text');
		expect(classifyCell('a'.repeat(159) + astral).kind).toBe('short_text');
	});

	it.each([
		[null, { kind: 'null', source_type: '' }],
		[true, { kind: 'boolean', raw: 'true', source_type: 'boolean' }],
		[42, { kind: 'integer', raw: '42', source_type: 'integer' }],
		[12345678901234567890n, { kind: 'integer', raw: '12345678901234567890', source_type: 'integer' }],
		[1.5, { kind: 'decimal', raw: '1.5', source_type: 'decimal' }],
		[Number.NaN, { kind: 'unknown', raw: 'null', source_type: 'number' }],
		[{ a: 1 }, { kind: 'unknown', raw: '{"a":1}', source_type: 'object' }],
		[new Date(Date.UTC(2026, 0, 2)), { kind: 'unknown', raw: '2026-01-02T00:00:00.000Z', source_type: 'date' }]
	])('classifies %s', (value, cell) => {
		expect(classifyCell(value)).toMatchObject({ state: 'available', ...cell });
	});

	it('converts a plain preview and recognises the result', () => {
		const typed = toTypedPreview({ columns: ['id', 'name'], rows: [{ id: 1, name: null }], count: 1 });
		expect(isTypedPreview(typed)).toBe(true);
		expect(isTypedPreview({ ...typed, rows: undefined })).toBe(false);
		expect(typed.media_limit_bytes).toBe(2097152);
		expect(typed.columns[0]).toMatchObject({ name: 'id', data_type: '', nullable: true, roles: [] });
		expect(typed.rows[0].cells.name.kind).toBe('null');
	});
});
