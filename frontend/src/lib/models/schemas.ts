// Transfer schemas: counts, recipes and the checks made before a recipe is added.
import { timedRequest } from '$lib/api/client';
import type * as R from '$lib/api/records';
import type { ColumnTypeMapping } from './editor';

export type ColumnTransformation = R.ColumnTransformation;
export type RecipeKind = Exclude<ColumnTransformation['kind'], 'keep'>;
export type TransferSchema = R.TransferSchema;

const plural = (n: number, word: string, when: boolean) => `${n} ${word}${when ? 's' : ''}`;

/** "<n> correspondance et <m> recettes seront sauvegardées dans cette version." */
export function saveSummary(mappings: number, recipes: number): string {
	return `${plural(mappings, 'correspondance', mappings > 1)} et ${plural(recipes, 'recette', recipes !== 1)} seront sauvegardées dans cette version.`;
}

/** "<n> correspondance · <m> recette", each word plural when its count is not 1. */
export function schemaCounts(schema: Pick<TransferSchema, 'column_mappings' | 'transformations'>): string {
	const n = schema.column_mappings?.length ?? 0;
	const m = schema.transformations?.length ?? 0;
	return `${plural(n, 'correspondance', n !== 1)} · ${plural(m, 'recette', m !== 1)}`;
}

export function mappingCount(schema: TransferSchema): string {
	const n = schema.column_mappings?.length ?? 0;
	return plural(n, 'correspondance', n !== 1);
}

const dateFormat = new Intl.DateTimeFormat('fr-FR', {
	day: '2-digit',
	month: '2-digit',
	year: 'numeric',
	hour: '2-digit',
	minute: '2-digit'
});

export function schemaDate(text: string | undefined): string {
	const ms = text ? Date.parse(text) : NaN;
	if (Number.isNaN(ms)) return text ?? '';
	return dateFormat.format(ms).replace(',', '').replace(' à ', ' ');
}

export const RECIPE_ACTIONS: { kind: RecipeKind; label: string }[] = [
	{ kind: 'rename', label: 'Renommer la colonne cible' },
	{ kind: 'omit', label: 'Ne pas transférer' },
	{ kind: 'default_when_null', label: 'Valeur par défaut si vide' },
	{ kind: 'trim', label: 'Supprimer les espaces inutiles' },
	{ kind: 'lowercase', label: 'Mettre en minuscules' },
	{ kind: 'uppercase', label: 'Mettre en majuscules' },
	{ kind: 'sha256', label: 'Hacher en SHA-256' }
];

const TEXTUAL = ['char', 'text', 'string', 'clob', 'binary', 'blob', 'byte', '[]uint8'];

export function isTextualOrBinary(type: string | undefined, valueType: string | undefined): boolean {
	const joined = `${type ?? ''} ${valueType ?? ''}`.toLowerCase();
	return TEXTUAL.some((t) => joined.includes(t));
}

export interface RecipeDraft {
	table: string;
	column: string;
	kind: RecipeKind;
	target: string;
	defaultValue: string;
	/** Whether the column is a primary-key column or takes part in a relation of its table. */
	isKey: boolean;
	textual: boolean;
}

/** The first rule the draft breaks, or "" when it can be added. */
export function recipeRefusal(draft: RecipeDraft, existing: ColumnTransformation[]): string {
	if (!draft.table || !draft.column) return 'Choisissez une table et une colonne.';
	if (draft.isKey && (draft.kind === 'rename' || draft.kind === 'omit'))
		return 'Les clés primaires et étrangères ne peuvent pas être renommées ou retirées.';
	if (draft.kind === 'sha256' && !draft.textual)
		return 'Le hachage SHA-256 est réservé aux colonnes texte ou binaires.';
	if (draft.kind === 'rename' && draft.target.trim() === '') return 'Indiquez le nom de la colonne cible.';
	const t = draft.table.toLowerCase();
	const c = draft.column.toLowerCase();
	if (existing.some((r) => r.table_name.toLowerCase() === t && r.source_column.toLowerCase() === c))
		return 'Une recette existe déjà pour cette colonne.';
	return '';
}

export function recipeOf(draft: RecipeDraft): ColumnTransformation {
	const recipe: ColumnTransformation = { table_name: draft.table, source_column: draft.column, kind: draft.kind };
	if (draft.kind === 'rename') recipe.target_column = draft.target.trim();
	if (draft.kind === 'default_when_null') recipe.default_value = draft.defaultValue;
	return recipe;
}

export function recipeLabel(r: ColumnTransformation): string {
	switch (r.kind) {
		case 'rename':
			return `Renommer en ${r.target_column ?? ''}`;
		case 'omit':
			return 'Ne pas transférer';
		case 'default_when_null':
			return `Valeur si vide : ${r.default_value || '—'}`;
		case 'trim':
			return 'Supprimer les espaces inutiles';
		case 'lowercase':
			return 'Mettre en minuscules';
		case 'uppercase':
			return 'Mettre en majuscules';
		case 'sha256':
			return 'Hacher en SHA-256';
		default:
			return 'Conserver la valeur';
	}
}

// Type analysis

export const typeAnalysisApi = {
	analyze: (modelId: string) =>
		timedRequest<TypeAnalysis>('POST', `/api/models/${encodeURIComponent(modelId)}/analyze-types`)
};

export interface AnalysedColumn {
	table_name: string;
	column_name: string;
	source_type?: string;
	severity?: string;
	problem?: string;
	proposed_type?: string;
	alternatives?: string[] | null;
	field_role?: string;
}

export interface TypeAnalysis {
	compatibility_percentage?: number;
	critical_count?: number;
	warning_count?: number;
	info_count?: number;
	columns?: AnalysedColumn[] | null;
}

export type Severity = 'critical' | 'warning' | 'info';

export function severityOf(column: AnalysedColumn): Severity {
	return column.severity === 'critical' || column.severity === 'warning' ? column.severity : 'info';
}

/** A (table, column) pair as one key that no table or column name can make ambiguous. */
export function columnKey(table: string, column: string): string {
	return JSON.stringify([table, column]);
}

export function currentType(column: AnalysedColumn, overrides: Map<string, string>): string {
	return overrides.get(columnKey(column.table_name, column.column_name)) ?? column.proposed_type ?? '';
}

/** The distinct types among the selected columns, compared in upper case, first written form kept. */
export function bulkOptions(selected: AnalysedColumn[], overrides: Map<string, string>): string[] {
	const seen = new Set<string>();
	const options: string[] = [];
	for (const c of selected) {
		for (const raw of [currentType(c, overrides), c.proposed_type ?? '', ...(c.alternatives ?? [])]) {
			const text = (raw ?? '').trim();
			if (!text || seen.has(text.toUpperCase())) continue;
			seen.add(text.toUpperCase());
			options.push(text);
		}
	}
	return options;
}

/** The overrides as the page keeps them: one entry per (table, column) pair. */
export function overridesList(overrides: Map<string, string>) {
	return [...overrides.entries()].map(([key, target_type]) => {
		const [table_name, column_name] = JSON.parse(key) as [string, string];
		return { table_name, column_name, target_type };
	});
}
