import { afterEach, describe, expect, it, vi } from 'vitest';
import type { JobStatus } from '$lib/api/records';
import { get } from 'svelte/store';
import {
	composeLogMessage,
	endedWithoutRecovery,
	finiteNumber,
	formatDuration,
	formatFrenchDate,
	formatVersionLabel,
	groupAnomalies,
	jobDuration,
	jobPercent,
	jobPhaseLabel,
	labelledDate,
	localTimeZoneLabel,
	openAnomalies,
	parseDate,
	sumProgress,
	type DurationOptions,
	type JobLike
} from './format';
import { clockStore } from './stores/clock';

describe('labels and numbers', () => {
	it.each([
		[950, '950ms'],
		[59999, '59s'],
		[61000, '1min 1s'],
		[3725000, '1h 2min']
	])('formatDuration(%i) = %s', (ms, text) => expect(formatDuration(ms)).toBe(text));

	it.each<[number | null | undefined, DurationOptions, string]>([
		[1500, { tenths: true }, '1.5s'],
		[59999, { tenths: true }, '60.0s'],
		[119600, { tenths: true }, '1min 59s'],
		[3725000, { tenths: true }, '1h 2min'],
		[999, { tenths: true }, '999ms'],
		[undefined, { none: '—' }, '—'],
		[0, { none: '—' }, '—'],
		[-5, { none: '—' }, '—'],
		[Number.NaN, { none: '—' }, '—'],
		[3600000, { none: '—' }, '1h 0min'],
		[Number.NaN, {}, '0ms'],
		[null, {}, '0ms']
	])('formatDuration(%s, %j) = %s', (ms, options, text) =>
		expect(formatDuration(ms, options)).toBe(text)
	);

	it.each<[unknown, number]>([
		[12.5, 12.5],
		[-3, -3],
		[0, 0],
		[Number.NaN, 0],
		[Number.POSITIVE_INFINITY, 0],
		['12', 0],
		[null, 0],
		[undefined, 0],
		[10n, 0]
	])('finiteNumber(%s) = %s', (value, n) => expect(finiteNumber(value)).toBe(n));

	it('takes a fallback other than 0 for what is not a finite number', () => {
		expect(finiteNumber('x', 7)).toBe(7);
		expect(finiteNumber(3, 7)).toBe(3);
	});

	it('labels phases', () => {
		expect(jobPhaseLabel('prepare_target')).toBe('Préparation de la destination');
		expect(jobPhaseLabel(undefined)).toBe('Migration');
		expect(jobPhaseLabel('other')).toBe('Migration');
	});

	it.each([
		[{ rowsRead: 0, totalRows: 1000, rowsWritten: 1000 }, 'running', 99],
		[{ rowsRead: 0, totalRows: 1000, rowsWritten: 1000 }, 'partial', 100],
		[{ rowsRead: 0, totalRows: 0, rowsWritten: 5 }, 'running', 0],
		[{ rowsRead: 200, totalRows: 0, rowsWritten: 50 }, 'running', 25],
		[{ rowsRead: 1, totalRows: 1, rowsWritten: 0 }, 'completed', 100],
		[{ rowsRead: 1, totalRows: 1, rowsWritten: 1 }, 'pending', 0]
	])('jobPercent(%j, %s) = %i', (p, status, pct) => expect(jobPercent(p, status)).toBe(pct));

	it('sums progress', () => {
		expect(sumProgress([])).toEqual({ rowsRead: 0, totalRows: 0, rowsWritten: 0 });
		expect(
			sumProgress([
				{ rowsRead: 10, totalRows: 20, rowsWritten: 8 },
				{ rowsRead: 5, totalRows: 5, rowsWritten: 5 }
			])
		).toEqual({ rowsRead: 15, totalRows: 25, rowsWritten: 13 });
	});

	it.each([
		[{ status: 'completed', duration_ms: 0, started_at: '2026-01-01T10:00:00Z', completed_at: '2026-01-01T10:00:05Z' }, 5000],
		[{ status: 'completed', duration_ms: 0, started_at: '2026-01-01T10:00:05Z', completed_at: '2026-01-01T10:00:00Z' }, 0],
		[{ status: 'failed', duration_ms: 700, started_at: '2026-01-01T10:00:00Z', completed_at: '2026-01-01T10:00:05Z' }, 700],
		[{ status: 'running', duration_ms: 3, started_at: '2026-01-01T10:00:00Z' }, 60000],
		[{ status: 'running', duration_ms: 3 }, 3],
		[{ duration_ms: 3, started_at: '2026-01-01T10:02:00Z' }, 3]
	] as [JobLike, number][])('jobDuration(%j) = %i', (job, ms) => {
		expect(jobDuration(job, Date.parse('2026-01-01T10:01:00Z'))).toBe(ms);
	});

	it('labels the version', () => {
		expect(formatVersionLabel()).toBe('Corvane v2.2.26');
		expect(formatVersionLabel('3.0.0')).toBe('Corvane v3.0.0');
	});
});

describe('dates (Europe/Paris)', () => {
	it.each([
		['2026-12-16T00:05:00Z', '16/12/2026 01:05'],
		['2026-07-01T12:30:00+02:00', '01/07/2026 12:30'],
		['0001-01-01T00:00:00Z', 'Date indisponible'],
		['', 'Date indisponible'],
		['pas une date', 'Date indisponible']
	])('formatFrenchDate(%s) = %s', (text, out) => expect(formatFrenchDate(text)).toBe(out));

	it('parses and labels', () => {
		expect(parseDate('0001-01-01T00:00:00Z')).toBeNull();
		expect(parseDate('2026-01-01T00:00:00Z')).toBe(Date.UTC(2026, 0, 1));
		expect(labelledDate('Démarré', null)).toBe('Démarré : Date indisponible');
		expect(labelledDate('Démarré', '2026-12-16T00:05:00Z')).toBe('Démarré le 16/12/2026 01:05');
	});

	it('names the zone, else writes the offset with a true minus sign', () => {
		expect(localTimeZoneLabel(new Date(), 'Europe/Paris')).toBe('heure locale, Europe/Paris');
		const at = (offset: number) => ({ getTimezoneOffset: () => offset }) as Date;
		expect(localTimeZoneLabel(at(-330), null)).toBe('heure locale, UTC+5:30');
		expect(localTimeZoneLabel(at(180), null)).toBe('heure locale, UTC\u22123');
		expect(localTimeZoneLabel(at(0), null)).toBe('heure locale, UTC');
	});
});

describe('composeLogMessage', () => {
	it.each([
		[{ message: 'Requête · GET /api/jobs (500)', fields: { method: 'GET', path: '/api/jobs', status: 500 } }, 'Requête · GET /api/jobs (500)'],
		[{ message: 'échec', fields: { method: ' GET ', path: '/x', status: 'n/a' } }, 'échec · GET /x'],
		[{ message: '', fields: { method: 'POST', path: '/y', status: 201 } }, 'POST /y (201)'],
		[{ message: 'connexion refusée par le serveur', fields: { error: 'refusée', code: 'E1' } }, 'connexion refusée par le serveur — E1'],
		[{ fields: { api_error: 'a', error: 'b', panic: ' ', error_summary: 'c' } }, 'a — b — c'],
		[{ message: 'seul', fields: null }, 'seul'],
		// a message the interface knows reads in French, its details kept as the backend wrote them
		[
			{ message: 'table transfer failed: all batches failed', fields: { error: 'UNIQUE constraint failed: c.id' } },
			'Échec du transfert de la table : tous les lots ont échoué — UNIQUE constraint failed: c.id'
		],
		[{ message: 'Transfer job j-42 cancelled by user' }, 'Migration j-42 annulée par l’utilisateur'],
		// the stream's records carry their error after the message
		[
			{ message: 'transfer job completed with failures — 1 table(s) failed', fields: { error: '1 table(s) failed' } },
			'Migration terminée avec des échecs — 1 table(s) failed'
		],
		[{ message: 'Transfer job j-42 cancelled by user, twice' }, 'Transfer job j-42 cancelled by user, twice']
	])('%j reads %s', (entry, text) => expect(composeLogMessage(entry)).toBe(text));
});

describe('anomalies', () => {
	const j = (id: string, status: JobStatus, started_at?: string, extra = {}) => ({ id, status, model_id: 'm', started_at, ...extra });

	it('supersedes an older failure by a later completed run of the same model', () => {
		const older = j('f1', 'failed', '2026-01-01T10:00:00Z');
		const ok = j('c1', 'completed', '2026-01-01T11:00:00Z');
		const newer = j('f2', 'failed', '2026-01-01T12:00:00Z');
		const other = j('f3', 'failed', '2026-01-01T13:00:00Z', { model_id: 'other' });
		const noStart = j('f4', 'interrupted');
		const { active, historical } = groupAnomalies([older, ok, newer, other, noStart]);
		expect(active.map((x) => x.id)).toEqual(['f3', 'f2', 'f4']);
		expect(historical).toEqual([{ job: older, supersededBy: ok }]);
	});

	it('counts a running retry as a recovery', () => {
		const failed = j('f', 'failed', '2026-01-01T10:00:00Z');
		const retry = j('r', 'running', '2026-01-01T10:05:00Z', { parent_job_id: 'f' });
		const cancelled = j('x', 'cancelled');
		expect(openAnomalies([failed, retry])).toEqual([]);
		expect(groupAnomalies([failed, retry])).toEqual({ active: [], historical: [] });
		expect(endedWithoutRecovery([failed, retry, cancelled])).toEqual([cancelled]);
	});
});

describe('clockStore', () => {
	afterEach(() => vi.useRealTimers());

	it('ticks while held and never counts below zero', () => {
		vi.useFakeTimers();
		vi.setSystemTime(Date.UTC(2026, 0, 1));
		const release = clockStore.hold();
		const start = get(clockStore);
		vi.advanceTimersByTime(2000);
		expect(get(clockStore) - start).toBe(2000);
		release();
		release();
		expect(clockStore.holders).toBe(0);
		expect(clockStore.running).toBe(false);
		vi.advanceTimersByTime(5000);
		expect(get(clockStore) - start).toBe(2000);
		const again = clockStore.hold();
		expect(clockStore.running).toBe(true);
		again();
	});
});
