import { describe, expect, it, vi } from 'vitest';
import { createLiveTableMetrics } from '$lib/stores/liveTableMetrics';
import {
	durationText,
	etaText,
	forgetRepairEnginesForTesting,
	liveFigures,
	mergeLogs,
	sharedRepairEngines,
	speedText
} from './detail';

const progress = (job: string, table: string, read: number, total: number, written: number, speed: number) => ({
	type: 'progress',
	job_id: job,
	table_name: table,
	rows_read: read,
	total_rows: total,
	rows_written: written,
	speed_rows_sec: speed,
	eta_seconds: 99
});

describe('liveTableMetrics', () => {
	it('sums the active speeds and derives the ETA from the rows left to read', () => {
		const m = createLiveTableMetrics();
		m.onProgress(progress('j1', 'a', 100, 1000, 90, 30));
		m.onProgress(progress('j1', 'b', 0, 500, 0, 20));
		const job = m.of('j1')!;
		expect(job.speed).toBe(50);
		expect(job.eta).toBe((900 + 500) / 50);
		expect([job.rowsRead, job.rowsWritten, job.totalRows]).toEqual([100, 90, 1500]);
	});

	it('turns active rows into completed or failed on completion, and zeroes speed and ETA', () => {
		const m = createLiveTableMetrics();
		m.onProgress(progress('j1', 'a', 10, 10, 10, 5));
		m.onProgress(progress('j2', 'b', 10, 10, 10, 5));
		m.onCompletion({ job_id: 'j1', status: 'completed', total_rows_read: 11, total_rows_written: 12 });
		m.onCompletion({ job_id: 'j2', status: 'failed', total_rows_read: 0, total_rows_written: 0 });
		const j1 = m.of('j1')!;
		expect(j1.tables.get('a')!.state).toBe('completed');
		expect([j1.speed, j1.eta, j1.rowsRead, j1.rowsWritten, j1.totalRows]).toEqual([0, 0, 11, 12, 10]);
		expect(m.of('j2')!.tables.get('b')!.state).toBe('failed');

		m.onProgress(progress('j3', 'c', 1, 10, 1, 5));
		m.onCompletion({ job_id: 'j3', status: 'cancelled' });
		expect(m.of('j3')!.tables.get('c')!.state).toBe('active');
	});

	it('makes a failed row from "table T: …", creating it when T never reported', () => {
		const m = createLiveTableMetrics();
		m.onProgress(progress('j1', 'a', 10, 100, 10, 5));
		m.onError({ type: 'error', job_id: 'j1', message: 'table  clients: duplicate key' });
		m.onError({ type: 'error', job_id: 'j1', message: 'connexion perdue' });
		m.onError({ type: 'error', job_id: 'j1', message: 'tables a: pas une table' });
		const job = m.of('j1')!;
		expect([...job.tables.keys()]).toEqual(['a', 'clients']);
		expect(job.tables.get('clients')).toMatchObject({
			state: 'failed',
			rowsRead: 0,
			errorMessage: 'table  clients: duplicate key'
		});
		m.onError({ type: 'error', job_id: 'j1', message: 'table a: refusée' });
		expect(job.speed).toBe(0);
	});

	it('keeps each job to its own messages', () => {
		const m = createLiveTableMetrics();
		m.onProgress(progress('j1', 'a', 10, 100, 10, 5));
		m.onProgress(progress('j2', 'a', 50, 100, 50, 7));
		expect(m.of('j1')!.tables.get('a')!.rowsRead).toBe(10);
		expect(m.of('j1')!.speed).toBe(5);
	});
});

describe('liveFigures', () => {
	it('reads the live map while live and orders metric rows by state, keeping arrival order', () => {
		const m = createLiveTableMetrics();
		m.onProgress(progress('j', 'a', 10, 100, 10, 0));
		m.onError({ job_id: 'j', message: 'table a: boom' });
		m.onProgress(progress('j', 'b', 40, 100, 30, 10));
		m.onProgress(progress('j', 'c', 20, 100, 20, 10));
		const liveMap = new Map([['b', { rows_read: 40, total_rows: 100, rows_written: 30, speed_rows_sec: 10, eta_seconds: 6 }]]);
		const f = liveFigures({
			live: true,
			liveMap,
			job: { total_rows_read: 1, total_rows_written: 1 },
			metrics: m.of('j'),
			lastSpeed: 3,
			lastEta: 4
		});
		expect([f.rowsRead, f.rowsWritten]).toEqual([40, 30]);
		expect(f.speed).toBe(20);
		expect(f.rows.map((r) => `${r.tableName}:${r.state}`)).toEqual(['b:active', 'c:active', 'a:failed']);
		expect([f.progressTotal, f.progressWritten, f.percent]).toEqual([300, 60, 20]);
	});

	it('falls back to the job totals, last speed and ETA, and the live map rows', () => {
		const liveMap = new Map([['t', { rows_read: 5, total_rows: 10, rows_written: 5, speed_rows_sec: 2, eta_seconds: 3 }]]);
		const f = liveFigures({
			live: false,
			liveMap,
			job: { total_rows_read: 50, total_rows_written: 40 },
			metrics: undefined,
			lastSpeed: 7,
			lastEta: 8
		});
		expect([f.rowsRead, f.rowsWritten, f.speed, f.eta, f.progressTotal, f.percent]).toEqual([50, 40, 7, 8, 50, 80]);
		expect(f.rows).toEqual([expect.objectContaining({ tableName: 't', state: 'active', rowsRead: 5 })]);
	});
});

describe('page texts', () => {
	it.each([
		[0, '0 lignes/s'],
		[-3, '0 lignes/s'],
		[1234.6, '1\u202f235 lignes/s']
	])('speed %d reads %s', (speed, text) => expect(speedText(speed)).toBe(text));

	it.each([
		[0, 'Terminé'],
		[0.2, '1s'],
		[59.1, '60s'],
		[61, '1min 1s'],
		[3599, '59min 59s'],
		[3600, '1h 0min'],
		[5430, '1h 30min']
	])('ETA %d s reads %s', (s, text) => expect(etaText(s)).toBe(text));

	it.each([
		[undefined, '—'],
		[0, '—'],
		[-5, '—'],
		[999, '999ms'],
		[59999, '59s'],
		[61000, '1min 1s'],
		[3600000, '1h 0min']
	])('duration %s reads %s', (ms, text) => expect(durationText(ms)).toBe(text));
});

describe('mergeLogs', () => {
	it('keeps one line per timestamp and message, the shown one winning, sorted by timestamp text', () => {
		const shown = [{ level: 'WARN', message: 'b', timestamp: '2026-01-01T10:00:02Z', fields: { live: true } }];
		const fetched = [
			{ level: 'INFO', message: 'b', timestamp: ' 2026-01-01T10:00:02Z ' },
			{ level: 'INFO', message: 'a', timestamp: '2026-01-01T10:00:01Z' }
		];
		const out = mergeLogs(shown, fetched);
		expect(out.map((l) => l.message)).toEqual(['a', 'b']);
		expect(out[1].fields).toEqual({ live: true });
	});
});

describe('sharedRepairEngines', () => {
	it('shares one pending request and forgets a failed one', async () => {
		forgetRepairEnginesForTesting();
		const fetchEngines = vi.fn().mockRejectedValueOnce(new Error('down')).mockResolvedValue(['postgresql']);
		const first = sharedRepairEngines(fetchEngines);
		const again = sharedRepairEngines(fetchEngines);
		await expect(first).rejects.toThrow('down');
		await expect(again).rejects.toThrow('down');
		expect(await sharedRepairEngines(fetchEngines)).toEqual(['postgresql']);
		expect(await sharedRepairEngines(fetchEngines)).toEqual(['postgresql']);
		expect(fetchEngines).toHaveBeenCalledTimes(2);
	});
});
