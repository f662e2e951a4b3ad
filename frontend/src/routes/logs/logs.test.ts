import { afterEach, describe, expect, it, vi } from 'vitest';
import { render, screen } from '@testing-library/svelte';
import { tick } from 'svelte';
import { eventStream } from '$lib/stores/eventStream';
import LogsPage from './+page.svelte';
import {
	copyLine,
	countLine,
	filterLogs,
	jsonExport,
	normalizeLogs,
	paddedTimestamp,
	textExport,
	type LogEntry
} from './logs';

const entry = (timestamp: string, level = 'WARN', message = 'm', fields?: Record<string, unknown>): LogEntry => ({
	timestamp,
	level,
	message,
	fields
});

describe('log normalisation', () => {
	it('keeps warnings and errors once each, newest first', () => {
		const list = normalizeLogs([
			entry('2026-01-05T10:00:00.100000000Z', 'warn', 'a', { x: 1 }),
			entry('2026-01-05T10:00:01.000000000Z', 'INFO', 'info'),
			entry('2026-01-05T10:00:00.100000000Z', 'warn', 'a', { x: 1 }),
			entry('2026-01-05T10:00:00.100000000Z', 'warn', 'a', { x: 2 }),
			entry('2026-01-05T10:00:02.000000000Z', 'ERROR', 'b'),
			entry('2026-01-05T10:00:03Z', 'DEBUG', 'c')
		]);
		expect(list.map((e) => [e.message, e.fields?.x])).toEqual([['b', undefined], ['a', 1], ['a', 2]]);
	});

	it('orders unequal fraction lengths by their nine-digit values', () => {
		const a = entry('2026-01-05T10:00:00.1234Z', 'WARN', 'short');
		const b = entry('2026-01-05T10:00:00.123400001Z', 'WARN', 'long');
		expect(normalizeLogs([b, a]).map((e) => e.message)).toEqual(['long', 'short']);
		expect(paddedTimestamp('2026-01-05T10:00:00.12Z')).toBe('2026-01-05T10:00:00.120000000Z');
		expect(paddedTimestamp('2026-01-05T10:00:00Z')).toBe('2026-01-05T10:00:00.000000000Z');
	});

	it('keeps the newest 1000 of 1005', () => {
		const many = Array.from({ length: 1005 }, (_, i) =>
			entry(new Date(Date.UTC(2026, 0, 1, 0, 0, i)).toISOString(), 'ERROR', `n${i}`)
		);
		const kept = normalizeLogs(many);
		expect(kept).toHaveLength(1000);
		expect(kept[0].message).toBe('n1004');
		expect(kept.at(-1)?.message).toBe('n5');
	});
});

describe('filters and exports', () => {
	const list = normalizeLogs([
		entry('2026-01-05T10:00:00Z', 'WARN', 'lent', { method: 'GET', path: '/api/models' }),
		entry('2026-01-05T10:00:01Z', 'ERROR', 'échec de connexion', { error: 'refused' }),
		entry('2026-01-05T10:00:02Z', 'ERROR', 'autre')
	]);

	it('exports only what the level and the search keep, over all pages', () => {
		const shown = filterLogs(list, 'ERROR', 'REFUSED');
		expect(shown.map((e) => e.message)).toEqual(['échec de connexion']);
		expect(JSON.parse(jsonExport(shown))).toEqual([shown[0]]);
		expect(jsonExport(shown)).toContain('\n  {');
		expect(textExport(filterLogs(list, 'ALL', ''))).toBe(
			[
				'[2026-01-05T10:00:02Z] [ERROR] autre',
				'[2026-01-05T10:00:01Z] [ERROR] échec de connexion — refused',
				'[2026-01-05T10:00:00Z] [WARN] lent · GET /api/models'
			].join('\n')
		);
		expect(filterLogs(list, 'WARN', '  ')).toHaveLength(1);
	});

	it('writes the copy line with the level in capitals, and the count lines', () => {
		expect(copyLine(entry('t', 'warn', 'x'))).toBe('[t] [WARN] x');
		expect([countLine(1, false), countLine(2, false), countLine(1, true), countLine(0, true)]).toEqual([
			'1 entrée affichée', '2 entrées affichées', '1 entrée filtrée', '0 entrées filtrées'
		]);
	});
});

describe('logs page banner', () => {
	afterEach(() => vi.useRealTimers());

	it('shows the reconnection banner 8 s after a drop, only once the stream had connected', async () => {
		vi.useFakeTimers();
		vi.stubGlobal('fetch', vi.fn().mockRejectedValue(new TypeError('Failed to fetch')));
		const connect = vi.spyOn(eventStream, 'connect').mockImplementation(() => {});
		let ever = false;
		let state: 'connected' | 'disconnected' | 'reconnecting' = 'disconnected';
		vi.spyOn(eventStream, 'hasEverConnected', 'get').mockImplementation(() => ever);
		vi.spyOn(eventStream, 'state', 'get').mockImplementation(() => state);
		const handlers: ((s: typeof state) => void)[] = [];
		vi.spyOn(eventStream, 'onStateChange').mockImplementation((h) => void handlers.push(h));
		const emit = (s: typeof state) => {
			state = s;
			if (s === 'connected') ever = true;
			handlers.forEach((h) => h(s));
		};

		render(LogsPage);
		await tick();
		expect(connect).toHaveBeenCalled();
		await vi.advanceTimersByTimeAsync(10000);
		expect(screen.queryByText('Reconnexion au serveur en cours…')).toBeNull();

		emit('connected');
		emit('reconnecting');
		await vi.advanceTimersByTimeAsync(7999);
		expect(screen.queryByText('Reconnexion au serveur en cours…')).toBeNull();
		emit('disconnected');
		await vi.advanceTimersByTimeAsync(1);
		expect(screen.getByText('Reconnexion au serveur en cours…')).toBeTruthy();
		emit('connected');
		await tick();
		expect(screen.queryByText('Reconnexion au serveur en cours…')).toBeNull();
		expect(screen.getByText('Aucun avertissement ni erreur pour le moment.')).toBeTruthy();
		vi.unstubAllGlobals();
	});
});
