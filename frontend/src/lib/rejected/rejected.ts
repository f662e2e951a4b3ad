// Rejected rows: grouping, value forms and the texts of the review page.
import type * as R from '$lib/api/records';

export type RejectedSummary = R.RejectedRowSummary;
export type RowStatus = R.RejectedRow['status'];
export type RejectedRow = R.RejectedRow;

export const CATEGORY_LABELS: [string, string][] = [
	['invalid_date', 'Dates invalides'],
	['invalid_number', 'Nombres invalides'],
	['invalid_text', 'Texte invalide'],
	['value_too_long', 'Valeurs trop longues'],
	['null_not_allowed', 'Valeurs vides interdites'],
	['duplicate_key', 'Doublons de clé'],
	['missing_parent', 'Parent manquant'],
	['out_of_range', 'Valeurs hors limites'],
	['check_violation', 'Contraintes de contrôle non respectées'],
	['batch_not_written', 'Lots non écrits'],
	['row_too_large', 'Lignes trop volumineuses']
];
const KNOWN = new Map(CATEGORY_LABELS);
export const OTHER_LABEL = 'Autres erreurs';

export const STATUS_BADGES: Record<RowStatus, { label: string; variant: 'warning' | 'success' | 'muted' | 'danger' }> = {
	pending: { label: 'À traiter', variant: 'warning' },
	replayed: { label: 'Rejouée', variant: 'success' },
	excluded: { label: 'Exclue', variant: 'muted' },
	failed: { label: 'Encore refusée', variant: 'danger' }
};

export interface CategoryGroup {
	category: string;
	label: string;
	rows: RejectedRow[];
	recommendation: string;
	columns: string[];
}

/** Groups in the fixed order, unknown categories after them by name; rows keep their order. */
export function groupByCategory(rows: RejectedRow[]): CategoryGroup[] {
	const byCategory = new Map<string, RejectedRow[]>();
	for (const row of rows) {
		const list = byCategory.get(row.category) ?? [];
		list.push(row);
		byCategory.set(row.category, list);
	}
	const known = CATEGORY_LABELS.map(([c]) => c).filter((c) => byCategory.has(c));
	const others = [...byCategory.keys()].filter((c) => !KNOWN.has(c)).sort();
	return [...known, ...others].map((category) => {
		const list = byCategory.get(category)!;
		const columns = [...new Set(list.map((r) => r.column).filter((c): c is string => !!c))];
		return {
			category,
			label: KNOWN.get(category) ?? OTHER_LABEL,
			rows: list,
			recommendation: list[0].recommendation ?? '',
			columns
		};
	});
}

/** "NULL" for null, "(vide)" for an empty text, nothing for a missing value, else the text. */
export function valueForm(value: unknown): string {
	if (value === undefined) return '';
	if (value === null) return 'NULL';
	if (value === '') return '(vide)';
	if (typeof value === 'object') return JSON.stringify(value);
	return String(value);
}

export function keyText(key: Record<string, unknown> | undefined): string {
	const entries = Object.entries(key ?? {});
	if (entries.length === 0) return 'aucune clé';
	return entries.map(([c, v]) => `${c} = ${valueForm(v)}`).join(', ');
}

export function readValueText(row: RejectedRow): string {
	if (!row.column) return '—';
	return valueForm(row.values?.[row.column]);
}

export function toHandle(summary: RejectedSummary): number {
	return (summary.pending ?? 0) + (summary.failed ?? 0);
}

export function replayButtonText(n: number): string {
	return n === 1 ? 'Rejouer 1 ligne' : `Rejouer ${n} lignes`;
}

export function replayResultText(result: { replayed: number; failed: number }): string {
	const head = result.replayed === 1 ? '1 ligne rejouée' : `${result.replayed} lignes rejouées`;
	if (result.failed > 0) {
		const tail = result.failed === 1 ? ', 1 encore refusée' : `, ${result.failed} encore refusées`;
		return `${head}${tail} : lisez le message de chaque ligne pour savoir quoi corriger.`;
	}
	return `${head} avec succès.`;
}

/** The first table with rows to replay, else the first one. */
export function initialTable(summaries: RejectedSummary[]): string | null {
	const first = summaries.find((s) => s.to_replay > 0) ?? summaries[0];
	return first ? first.table_name : null;
}

/** The PATCH body of a committed correction; null when nothing is to be sent. */
export function correctionBody(row: RejectedRow, text: string): Record<string, unknown> | null {
	if (!row.column) return null;
	const value = text.trim();
	return value === '' ? { override: {} } : { override: { [row.column]: value } };
}

export function overrideState(row: RejectedRow): { value: string; isNull: boolean } {
	const o = row.override ?? {};
	if (!row.column || !(row.column in o)) return { value: '', isNull: false };
	const v = o[row.column];
	if (v === null) return { value: '', isNull: true };
	return { value: String(v), isNull: false };
}

export function canEdit(row: RejectedRow): boolean {
	return row.status === 'pending' || row.status === 'failed';
}
