// The pre-transfer check report: verdict, suggestions and table lines.
import type { FinishedStep } from '$lib/api/preflight';

export interface ReportColumn {
	name: string;
	source_type?: string;
	target_type?: string;
	status?: string;
}

export interface ReportTable {
	name: string;
	status?: string;
	columns?: ReportColumn[] | null;
	ddl?: string;
	source_rows?: number | null;
	target_rows?: number | null;
}

export interface Finding {
	severity: 'blocker' | 'warning' | string;
	code?: string;
	message: string;
	table?: string;
	column?: string;
}

export interface KeySuggestion {
	name: string;
	table_name: string;
	columns: string[];
	referenced_table: string;
	referenced_columns: string[];
	origin?: string;
	confidence?: number;
	relation_type: string;
}

export interface OrphanCheck {
	table_name: string;
	column: string;
	referenced_table: string;
	orphan_rows: number;
}

export interface PreflightReport {
	generated_at?: string;
	verdict?: string;
	tables?: ReportTable[] | null;
	findings?: Finding[] | null;
	foreign_key_suggestions?: KeySuggestion[] | null;
	orphan_checks?: OrphanCheck[] | null;
	diagnostics?: { duration_ms?: number; phases_ms?: unknown; slowest_steps?: FinishedStep[] | null } | null;
}

export function verdictText(verdict: string | undefined): { label: string; variant: 'danger' | 'accent' | 'success' } {
	if (verdict === 'blocked') return { label: 'Transfert bloqué', variant: 'danger' };
	if (verdict === 'warning') return { label: 'Validation requise', variant: 'accent' };
	return { label: 'Prêt à transférer', variant: 'success' };
}

export function suggestionKey(s: KeySuggestion): string {
	return `${s.table_name}.${s.columns.join(',')}->${s.referenced_table}.${s.referenced_columns.join(',')}`;
}

export function suggestionText(s: KeySuggestion): string {
	return `${s.table_name}.${s.columns.join(', ')} → ${s.referenced_table}.${s.referenced_columns.join(', ')}`;
}

export function orphanText(o: OrphanCheck): string {
	const word = o.orphan_rows === 1 ? 'référence orpheline' : 'références orphelines';
	return `${o.table_name}.${o.column} → ${o.referenced_table} : ${o.orphan_rows} ${word}`;
}

export function volumesText(t: ReportTable): string {
	const source = typeof t.source_rows === 'number' ? `${t.source_rows} source` : '— source';
	return typeof t.target_rows === 'number' ? `${source} / ${t.target_rows} cible` : source;
}

export function differingColumns(t: ReportTable): string {
	const n = (t.columns ?? []).filter((c) => c.status !== 'compatible').length;
	return n === 0 ? 'compatible' : String(n);
}

/** The steps of at least one second, slowest first as the backend lists them. */
export function longSteps(report: PreflightReport): FinishedStep[] {
	return (report.diagnostics?.slowest_steps ?? []).filter((s) => (s.duration_ms ?? 0) >= 1000);
}
