// The analysis-export import: local checks, counts and the texts of the preview and result.
import { finiteNumber } from '$lib/format';

export const MAX_EXPORT_BYTES = 5242880;

export interface KeyRef {
	table: string;
	column?: string;
	columns?: string[] | null;
	unique?: boolean;
	reason?: string;
}

export interface ExportSummary {
	format?: string;
	tables_in_file?: number;
	tables_matched?: number;
	to_create?: KeyRef[] | null;
	unique_to_create?: KeyRef[] | null;
	composite_to_create?: KeyRef[] | null;
	primary_to_complete?: KeyRef[] | null;
	primary_conflicts?: KeyRef[] | null;
	already_covered?: KeyRef[] | null;
	skipped_long?: KeyRef[] | null;
	unknown_columns?: KeyRef[] | null;
	composite?: { table: string; columns: string[] }[] | null;
	unknown_tables?: string[] | null;
	tables_not_in_file?: string[] | null;
	warnings?: string[] | null;
	counts?: Partial<Record<string, number>> | null;
	schema_id?: string;
	schema_name?: string;
	activated?: boolean;
	saved_hints?: number;
}

/** The local refusal of a chosen file, or "" when it may be sent. */
export function fileRefusal(name: string, size: number): string {
	if (!/\.(csv|json)$/i.test(name)) return 'Choisissez un fichier .csv ou .json (export de l’analyse WinDev).';
	if (size > MAX_EXPORT_BYTES) return 'Le fichier dépasse 5 Mo : exportez uniquement les tables utiles.';
	return '';
}

const count = (s: ExportSummary | null | undefined, key: string) => finiteNumber(s?.counts?.[key]);

export function indexCount(s: ExportSummary | null | undefined): number {
	return count(s, 'to_create') + count(s, 'unique_to_create') + count(s, 'composite_to_create');
}

export function changeCount(s: ExportSummary | null | undefined): number {
	return indexCount(s) + count(s, 'primary_to_complete');
}

export function nothingToApply(s: ExportSummary | null | undefined): boolean {
	return !s || changeCount(s) + count(s, 'already_covered') === 0;
}

export function countOf(s: ExportSummary | null | undefined, key: string): number {
	return count(s, key);
}

export function simpleRef(r: KeyRef): string {
	return `${r.table}.${r.column ?? (r.columns ?? []).join(', ')}`;
}

export function multiRef(r: KeyRef): string {
	const cols = r.columns ?? [];
	return cols.length > 1 ? `${r.table} : ${cols.join(', ')}` : simpleRef(r);
}

export function indexRef(r: KeyRef): string {
	const cols = r.columns ?? [];
	return cols.length > 1 && r.unique ? `${multiRef(r)} (unique)` : multiRef(r);
}

export const withReason = (text: string, r: KeyRef) => (r.reason ? `${text} — ${r.reason}` : text);

export function previewTitle(s: ExportSummary): string {
	const n = indexCount(s);
	let title = n === 0 ? 'Aucun index à créer' : n === 1 ? '1 index sera créé' : `${n} index seront créés`;
	const pk = count(s, 'primary_to_complete');
	if (pk > 0) title += ` · ${pk === 1 ? '1 clé primaire sera complétée' : `${pk} clés primaires seront complétées`}`;
	return title;
}

export function matchLine(s: ExportSummary): string {
	const m = s.tables_matched ?? 0;
	const plural = m > 1 ? 's' : '';
	const format = s.format === 'json' ? 'JSON' : 'CSV';
	return `${m} table${plural} reconnue${plural} sur ${s.tables_in_file ?? 0} dans le fichier (${format}). Rien n’est enregistré tant que vous n’appliquez pas.`;
}

/** The backend's warnings, without the composite-key one already shown in its own section. */
export function otherWarnings(s: ExportSummary): string[] {
	return (s.warnings ?? []).filter((w) => !w.includes('à poser à la main'));
}

export function resultLine(s: ExportSummary): string {
	const n = s.saved_hints ?? 0;
	const saved = n === 1 ? '1 clé enregistrée' : `${n} clés enregistrées`;
	return `${saved} dans le schéma « ${s.schema_name ?? ''} »${s.activated ? ', désormais actif sur ce modèle' : ''}.`;
}

export function resultChanges(s: ExportSummary): string[] {
	return [
		...(s.to_create ?? []).map(simpleRef),
		...(s.unique_to_create ?? []).map((r) => `${simpleRef(r)} (unique)`),
		...(s.composite_to_create ?? []).map(indexRef),
		...(s.primary_to_complete ?? []).map((r) => `Clé primaire ${multiRef(r)}`)
	];
}
