// The logs page's list: kept levels, duplicates, order, filters and exports.
import { composeLogMessage, parseDate } from '$lib/format';

export interface LogEntry {
	level: string;
	message: string;
	timestamp: string;
	fields?: Record<string, unknown> | null;
}

export const MAX_LOGS = 1000;
export type LevelFilter = 'ALL' | 'WARN' | 'ERROR';

const KEPT = new Set(['WARN', 'ERROR']);

export function isKept(entry: object): boolean {
	const level = (entry as { level?: unknown }).level;
	return typeof level === 'string' && KEPT.has(level.toUpperCase());
}

function identity(e: LogEntry): string {
	return JSON.stringify([e.timestamp, e.level, e.message, JSON.stringify(e.fields ?? {})]);
}

/** The timestamp with its fraction of seconds written on nine digits. */
export function paddedTimestamp(timestamp: string): string {
	return timestamp.replace(/(\d{2}:\d{2}:\d{2})(?:\.(\d+))?/, (_, time: string, fraction = '') =>
		`${time}.${fraction.padEnd(9, '0').slice(0, 9)}`
	);
}

function newerFirst(a: LogEntry, b: LogEntry): number {
	const da = parseDate(a.timestamp);
	const db = parseDate(b.timestamp);
	if (da !== null && db !== null && da !== db) return db - da;
	const pa = paddedTimestamp(a.timestamp ?? '');
	const pb = paddedTimestamp(b.timestamp ?? '');
	return pa < pb ? 1 : pa > pb ? -1 : 0;
}

/** Warnings and errors only, each once (the later copy wins), newest first, 1000 at most. */
export function normalizeLogs(entries: LogEntry[]): LogEntry[] {
	const kept = entries.filter(isKept);
	const byIdentity = new Map<string, number>();
	kept.forEach((e, i) => byIdentity.set(identity(e), i));
	const unique = kept.filter((e, i) => byIdentity.get(identity(e)) === i);
	return unique.sort(newerFirst).slice(0, MAX_LOGS);
}

export const displayText = (entry: LogEntry) => composeLogMessage(entry);

export function filterLogs(entries: LogEntry[], level: LevelFilter, search: string): LogEntry[] {
	const needle = search.trim().toLowerCase();
	return entries.filter(
		(e) =>
			(level === 'ALL' || e.level.toUpperCase() === level) &&
			(needle === '' || displayText(e).toLowerCase().includes(needle))
	);
}

export function copyLine(entry: LogEntry): string {
	return `[${entry.timestamp}] [${entry.level.toUpperCase()}] ${displayText(entry)}`;
}

export function textExport(entries: LogEntry[]): string {
	return entries.map((e) => `[${e.timestamp}] [${e.level}] ${displayText(e)}`).join('\n');
}

export function jsonExport(entries: LogEntry[]): string {
	return JSON.stringify(entries, null, 2);
}

export function countLine(n: number, filtered: boolean): string {
	if (filtered) return n === 1 ? `${n} entrée filtrée` : `${n} entrées filtrées`;
	return n === 1 ? `${n} entrée affichée` : `${n} entrées affichées`;
}

const timeFormat = new Intl.DateTimeFormat('fr-FR', { hour: '2-digit', minute: '2-digit', second: '2-digit' });

export function logTime(timestamp: string): string {
	const ms = parseDate(timestamp);
	return ms === null ? timestamp : timeFormat.format(ms);
}

export function todayUtc(now: Date = new Date()): string {
	return now.toISOString().slice(0, 10);
}
