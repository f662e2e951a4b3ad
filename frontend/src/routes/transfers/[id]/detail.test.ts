import { describe, expect, it, vi } from 'vitest';
import { createLiveTableMetrics } from '$lib/stores/liveTableMetrics';
import { completionMessage, errorMessage, progressMessage } from '$lib/testing/messages';
import {
	durationText,
	etaText,
	failureSummary,
	forgetRepairEnginesForTesting,
	liveFigures,
	mergeLogs,
	sharedRepairEngines,
	speedText,
	throughputPath
} from './detail';

const progress = (job: string, table: string, read: number, total: number, written: number, speed: number) =>
	progressMessage({
	job_id: job,
	table_name: table,
	rows_read: read,
	total_rows: total,
	rows_written: written,
	speed_rows_sec: speed,
	eta_seconds: 99
	});

describe('liveTableMetrics', () => {
	const clocked = () => {
		let t = 1000;
		const m = createLiveTableMetrics(undefined, () => t);
		return { m, at: (ms: number) => (t = ms) };
	};

	it('sums the speeds of the moving tables and tells the time left from the rows to come', () => {
		const { m } = clocked();
		m.onProgress(progress('j1', 'a', 100, 1000, 90, 30));
		m.onProgress(progress('j1', 'b', 0, 500, 0, 20));
		const job = m.of('j1')!;
		expect(job.speed).toBe(50);
		expect(job.eta).toBe((900 + 500) / 50);
		expect([job.rowsRead, job.rowsWritten, job.totalRows]).toEqual([100, 90, 1500]);
	});

	// a sequential five-table run: each table ends before the next starts, and those to come are listed
	it('follows a sequential run: every table from the start, one moving, the share never going back', () => {
		const { m, at } = clocked();
		const names = ['t1', 't2', 't3', 't4', 't5'];
		m.seed('j', names, 1);
		const states = () => names.map((n) => m.of('j')!.tables.get(n)!.state[0]).join('');
		expect(states()).toBe('ppppp');
		const percents: number[] = [];
		const sizes = [100_000, 2_000_000, 50_000, 1_000_000, 150_000];
		let clock = 1000;
		names.forEach((name, i) => {
			at((clock += 500));
			m.onProgress({ ...progress('j', name, 0, 0, 0, 0) });
			percents.push(m.of('j')!.percent);
			for (const f of [0.25, 0.5, 0.75]) {
				at((clock += 500));
				const rows = Math.round(sizes[i] * f);
				m.onProgress(progress('j', name, rows, sizes[i], rows, 250_000));
				percents.push(m.of('j')!.percent);
				const job = m.of('j')!;
				expect(job.speed).toBe(250_000);
				expect(job.eta).not.toBeNull();
			}
			if (i === 1) expect(states()).toBe('capp'.padEnd(5, 'p'));
		});
		// t2 never sent its last message: the next table's start ended it
		expect(m.of('j')!.tables.get('t2')!.state).toBe('completed');
		expect(percents).toEqual([...percents].sort((a, b) => a - b));
		expect(percents.at(-1)!).toBeLessThan(100);
		m.onCompletion(completionMessage({ job_id: 'j', status: 'completed', total_rows_read: 3_300_000, total_rows_written: 3_300_000 }));
		expect(states()).toBe('ccccc');
		expect(m.of('j')!.percent).toBe(100);
	});

	it('ends a table at its last counts, and a silent table stops counting in the speed', () => {
		const { m, at } = clocked();
		m.onProgress(progress('j', 'a', 50, 100, 50, 40));
		m.onProgress(progress('j', 'b', 10, 100, 10, 60));
		m.onProgress({ ...progress('j', 'a', 100, 100, 95, 40), errors_count: 5 });
		const job = m.of('j')!;
		expect(job.tables.get('a')!.state).toBe('completed');
		expect(job.speed).toBe(60);
		at(1000 + 3001);
		m.refresh('j');
		expect(job.speed).toBe(0);
		expect(job.eta).toBeNull();
	});

	it('takes tables not yet counted at the mean size of the counted ones', () => {
		const { m } = clocked();
		m.seed('j', ['a', 'b', 'c'], 1);
		m.onProgress(progress('j', 'a', 0, 1000, 0, 0));
		expect(m.of('j')!.eta).toBeNull();
		m.onProgress(progress('j', 'a', 500, 1000, 500, 100));
		expect(m.of('j')!.eta).toBe((500 + 2 * 1000) / 100);
		expect(m.of('j')!.tablesUncounted).toBe(2);
	});

	it('turns moving rows into completed or failed on completion, and stops speed and ETA', () => {
		const { m } = clocked();
		m.onProgress(progress('j1', 'a', 5, 10, 5, 5));
		m.onProgress(progress('j2', 'b', 5, 10, 5, 5));
		m.onCompletion(completionMessage({ job_id: 'j1', status: 'partial', total_rows_read: 11, total_rows_written: 12 }));
		m.onCompletion(completionMessage({ job_id: 'j2', status: 'failed', total_rows_read: 0, total_rows_written: 0 }));
		const j1 = m.of('j1')!;
		expect(j1.tables.get('a')!.state).toBe('completed');
		expect([j1.speed, j1.eta, j1.rowsRead, j1.rowsWritten, j1.totalRows]).toEqual([0, null, 11, 12, 10]);
		expect(m.of('j2')!.tables.get('b')!.state).toBe('failed');

		m.onProgress(progress('j3', 'c', 1, 10, 1, 5));
		m.onCompletion(completionMessage({ job_id: 'j3', status: 'cancelled' }));
		expect(m.of('j3')!.tables.get('c')!.state).toBe('active');
		expect(m.of('j3')!.speed).toBe(0);
	});

	it('makes a failed row from "table T: …", creating it when T never reported', () => {
		const { m } = clocked();
		m.onProgress(progress('j1', 'a', 10, 100, 10, 5));
		m.onError(errorMessage({ job_id: 'j1', message: 'table  clients: duplicate key' }));
		m.onError(errorMessage({ job_id: 'j1', message: 'connexion perdue' }));
		m.onError(errorMessage({ job_id: 'j1', message: 'tables a: pas une table' }));
		const job = m.of('j1')!;
		expect([...job.tables.keys()]).toEqual(['a', 'clients']);
		expect(job.tables.get('clients')).toMatchObject({
			state: 'failed',
			rowsRead: 0,
			errorMessage: 'table  clients: duplicate key'
		});
		m.onError(errorMessage({ job_id: 'j1', message: 'table a: refusée' }));
		expect(job.speed).toBe(0);
		m.onProgress(progress('j1', 'a', 20, 100, 20, 5));
		expect(job.tables.get('a')!.state).toBe('failed');
	});

	it('keeps each job to its own messages', () => {
		const { m } = clocked();
		m.onProgress(progress('j1', 'a', 10, 100, 10, 5));
		m.onProgress(progress('j2', 'a', 50, 100, 50, 7));
		expect(m.of('j1')!.tables.get('a')!.rowsRead).toBe(10);
		expect(m.of('j1')!.speed).toBe(5);
	});
});

describe('liveFigures', () => {
	it('reads the live counters while running and the record once ended', () => {
		const m = createLiveTableMetrics(undefined, () => 0);
		m.seed('j', ['a', 'b'], 2);
		m.onProgress(progress('j', 'a', 40, 100, 30, 10));
		const live = liveFigures({ running: true, job: { total_rows_read: 1, total_rows_written: 1 }, metrics: m.of('j') });
		expect([live.rowsRead, live.rowsWritten, live.speed, live.tablesTotal, live.tablesDone]).toEqual([40, 30, 10, 2, 0]);
		expect(live.rows.map((r) => `${r.tableName}:${r.state}`)).toEqual(['a:active', 'b:pending']);
		expect(live.percent).toBe(20);
		const ended = liveFigures({
			running: false,
			job: { total_rows_read: 50, total_rows_written: 40, status: 'partial' },
			metrics: undefined
		});
		expect([ended.rowsRead, ended.rowsWritten, ended.speed, ended.eta, ended.percent]).toEqual([50, 40, 0, null, 100]);
	});
});

describe('throughputPath', () => {
	it('scales the rates into the box and needs two samples', () => {
		expect(throughputPath([[0, 5]], 100, 10)).toBeNull();
		expect(
			throughputPath(
				[
					[1000, 0],
					[2000, 50],
					[3000, 100]
				],
				100,
				10
			)
		).toEqual({ path: 'M0.0,10.0 L50.0,5.0 L100.0,0.0', peak: 100 });
	});
});

describe('page texts', () => {
	it.each([
		[0, '0 lignes/s'],
		[-3, '0 lignes/s'],
		[1234.6, '1\u202f235 lignes/s']
	])('speed %d reads %s', (speed, text) => expect(speedText(speed)).toBe(text));

	it.each([
		[null, 'Estimation en cours'],
		[0, 'Moins d’une seconde'],
		[1.2, '2s'],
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

describe('failureSummary', () => {
	const connection = 'dial tcp 127.0.0.1:5432: connect: connection refused';
	it.each([
		[{ status: 'cancelled' }, 'Transfert annulé à la demande.', undefined],
		[
			{ status: 'interrupted', error_summary: 'lease lost' },
			'Transfert interrompu avant la fin : vérifiez la destination avant toute nouvelle exécution.',
			'lease lost'
		],
		[
			{
				status: 'failed',
				error_summary: '1 table failed',
				table_results: [
					{ table_name: 'orders', status: 'failed', error_message: 'duplicate key' },
					{ table_name: 'clients', status: 'completed' }
				]
			},
			'La table orders a échoué : duplicate key',
			'1 table failed'
		],
		[
			{
				status: 'partial',
				table_results: [
					{ table_name: 'a', status: 'failed' },
					{ table_name: 'b', status: 'failed' }
				]
			},
			'2 tables ont échoué : a, b.',
			undefined
		],
		[{ status: 'failed', outcome: { rejected_rows_to_handle: 10 } }, '10 lignes refusées à traiter.', undefined],
		// the backend's own text, never a guessed connection error
		[{ status: 'failed', error_summary: 'target schema is read-only' }, 'target schema is read-only', undefined],
		[{ status: 'failed', error_summary: connection }, connection, undefined]
	])('%o reads its own summary', (job, message, detail) => {
		expect(failureSummary(job)).toEqual(detail === undefined ? { message } : { message, detail });
	});

	it('says nothing for a clean run', () => {
		expect(failureSummary({ status: 'completed' })).toBeNull();
	});
});
