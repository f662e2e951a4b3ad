// Explicit relations between selected tables, checked before they are added.

export interface ExplicitRelation {
	table_name: string;
	columns: string[];
	referenced_table: string;
	referenced_columns: string[];
	relation_type: 'many_to_one' | 'one_to_one' | string;
}

export interface ColumnInfo {
	Name: string;
	IsPrimaryKey?: boolean;
}

export function columnsOf(description: unknown): ColumnInfo[] {
	const cols = (description as { Columns?: unknown } | undefined)?.Columns;
	return Array.isArray(cols) ? (cols as ColumnInfo[]).filter((c) => c && typeof c.Name === 'string') : [];
}

export function primaryKeyColumns(description: unknown): string[] {
	return columnsOf(description)
		.filter((c) => c.IsPrimaryKey)
		.map((c) => c.Name);
}

export interface RelationDraft {
	child: string;
	column: string;
	parent: string;
	key: string;
	type: string;
}

/** The refusal for a draft, or "" when it can be added to `existing`. */
export function relationRefusal(draft: RelationDraft, existing: ExplicitRelation[]): string {
	if (!draft.child || !draft.column || !draft.parent || !draft.key) {
		return 'Sélectionnez les deux tables et leurs colonnes.';
	}
	if (draft.child === draft.parent) return 'La table enfant et la table parente doivent être différentes.';
	if (existing.some((r) => r.table_name === draft.child && r.columns?.[0] === draft.column)) {
		return 'Cette colonne enfant possède déjà une relation.';
	}
	return '';
}

export function relationOf(draft: RelationDraft): ExplicitRelation {
	return {
		table_name: draft.child,
		columns: [draft.column],
		referenced_table: draft.parent,
		referenced_columns: [draft.key],
		relation_type: draft.type
	};
}

export function relationText(r: ExplicitRelation): string {
	return `${r.table_name}.${r.columns?.[0] ?? ''} → ${r.referenced_table}.${r.referenced_columns?.[0] ?? ''}`;
}

export const RELATION_TYPE_LABELS: Record<string, string> = {
	many_to_one: 'Plusieurs enfants → un parent',
	one_to_one: 'Un enfant → un parent unique'
};
