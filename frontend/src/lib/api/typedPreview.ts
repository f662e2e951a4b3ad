// The typed table-preview format and the conversion of a plain preview to it.

export interface TypedColumn {
	name: string;
	data_type: string;
	value_type: string;
	nullable: boolean;
	max_length: number;
	precision: number;
	scale: number;
	roles: string[];
	foreign_keys: unknown[];
}

export interface TypedCell {
	kind: string;
	state: string;
	raw?: string;
	source_type: string;
	media?: { mime_type: string };
}

export interface TypedPreview {
	format: 'typed-v1';
	media_limit_bytes: number;
	columns: TypedColumn[];
	rows: { cells: Record<string, TypedCell> }[];
	count: number;
}

export interface PlainPreview {
	columns: string[];
	rows: Record<string, unknown>[];
	count: number;
}

const LONG_TEXT_CODE_POINTS = 161;

export function isTypedPreview(value: unknown): value is TypedPreview {
	if (!value || typeof value !== 'object') return false;
	const v = value as Record<string, unknown>;
	return (
		v.format === 'typed-v1' &&
		typeof v.media_limit_bytes === 'number' &&
		typeof v.count === 'number' &&
		Array.isArray(v.columns) &&
		Array.isArray(v.rows)
	);
}

function kindOf(value: unknown): string {
	if (Array.isArray(value)) return 'array';
	if (value instanceof Date) return 'date';
	return typeof value;
}

function unknownRaw(value: unknown): string {
	if (value instanceof Date) return Number.isNaN(value.getTime()) ? String(value) : value.toISOString();
	try {
		const text = JSON.stringify(value);
		if (typeof text === 'string') return text;
	} catch {
		// falls through to the plain text
	}
	return String(value);
}

export function classifyCell(value: unknown): TypedCell {
	if (value === null || value === undefined) return { kind: 'null', state: 'available', source_type: '' };
	if (typeof value === 'boolean') {
		return { kind: 'boolean', state: 'available', raw: String(value), source_type: 'boolean' };
	}
	if (typeof value === 'bigint') {
		return { kind: 'integer', state: 'available', raw: value.toString(), source_type: 'integer' };
	}
	if (typeof value === 'number' && Number.isFinite(value)) {
		const kind = Number.isInteger(value) ? 'integer' : 'decimal';
		return { kind, state: 'available', raw: String(value), source_type: kind };
	}
	if (typeof value === 'string') {
		const kind = [...value].length >= LONG_TEXT_CODE_POINTS ? 'long_text' : 'short_text';
		return { kind, state: 'available', raw: value, source_type: 'text' };
	}
	return { kind: 'unknown', state: 'available', raw: unknownRaw(value), source_type: kindOf(value) };
}

export function toTypedPreview(plain: PlainPreview): TypedPreview {
	const names = plain.columns ?? [];
	return {
		format: 'typed-v1',
		media_limit_bytes: 2 * 1024 * 1024,
		columns: names.map((name) => ({
			name,
			data_type: '',
			value_type: '',
			nullable: true,
			max_length: 0,
			precision: 0,
			scale: 0,
			roles: [],
			foreign_keys: []
		})),
		rows: (plain.rows ?? []).map((row) => {
			const cells: Record<string, TypedCell> = {};
			for (const name of names) cells[name] = classifyCell(row?.[name]);
			return { cells };
		}),
		count: plain.count
	};
}
