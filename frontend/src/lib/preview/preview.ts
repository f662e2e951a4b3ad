// The typed preview as the table detail reads it, and the rules that turn it into text.

export interface PreviewMedia {
	mime_type?: string;
	size_bytes?: number;
	base64?: string;
}

export interface PreviewCell {
	kind: string;
	state: string;
	raw?: string;
	source_type?: string;
	media?: PreviewMedia;
	error?: { code: string; message?: string };
	invalid?: boolean;
}

export interface Relation {
	name?: string;
	columns: string[];
	referenced_table: string;
	referenced_columns: string[];
	on_update?: string;
	on_delete?: string;
	origin?: string;
	confidence?: number;
	[key: string]: unknown;
}

export interface PreviewColumn {
	name: string;
	data_type?: string;
	nullable?: boolean;
	max_length?: number;
	precision?: number;
	scale?: number;
	roles: string[];
	foreign_keys: Relation[];
	[key: string]: unknown;
}

export interface PreviewRow {
	cells?: Record<string, PreviewCell>;
	error?: { code: string; message?: string };
}

export interface Preview {
	format: 'typed-v1';
	media_limit_bytes: number;
	columns: PreviewColumn[];
	rows: PreviewRow[];
	count: number;
}

/** A relation the model declares explicitly. */
export interface ModelRelation {
	name?: string;
	table_name: string;
	columns: string[];
	referenced_table: string;
	referenced_columns: string[];
}

export interface SchemaMapping {
	table_name: string;
	column_name: string;
	target_type: string;
	is_custom?: boolean;
}

export interface TableIndex {
	Name: string;
	Columns: string[];
	IsUnique?: boolean;
	IsPrimary?: boolean;
}

export interface TableColumn {
	Name: string;
	DataType?: string;
	IsNullable?: boolean;
	IsPrimaryKey?: boolean;
	IsAutoIncr?: boolean;
	[key: string]: unknown;
}

export interface TableDescription {
	Name?: string;
	Columns?: TableColumn[] | null;
	Indexes?: TableIndex[] | null;
	ForeignKeys?: Relation[] | null;
	PrimaryKeyInferred?: boolean;
}

const lower = (text: string | undefined | null) => (text ?? '').toLowerCase();

function sameColumns(a: string[], b: string[]): boolean {
	return a.length === b.length && a.every((name, i) => lower(name) === lower(b[i]));
}

/**
 * The relations shown for a table: the detected ones that no model relation repeats,
 * then the model's own, named after their columns when they have no name.
 */
export function tableRelations(tableName: string, detected: Relation[], model: ModelRelation[]): Relation[] {
	const own = model
		.filter((m) => lower(m.table_name) === lower(tableName))
		.map<Relation>((m) => ({
			name: m.name || `model_${m.table_name}_${(m.columns ?? []).join('_')}_${m.referenced_table}`,
			columns: m.columns ?? [],
			referenced_table: m.referenced_table,
			referenced_columns: m.referenced_columns ?? [],
			origin: 'model'
		}));
	const kept = detected.filter((d) => !own.some((m) => sameColumns(m.columns, d.columns ?? [])));
	return [...kept, ...own];
}

export function relationsOfColumn(relations: Relation[], column: string): Relation[] {
	return relations.filter((r) => (r.columns ?? []).some((c) => lower(c) === lower(column)));
}

/** The sample's columns with their foreign-key role and relations taken from `relations`. */
export function withRelations(columns: PreviewColumn[], relations: Relation[]): PreviewColumn[] {
	return columns.map((column) => {
		const own = relationsOfColumn(relations, column.name);
		const roles = (column.roles ?? []).filter((r) => r !== 'foreign_key');
		if (own.length > 0) roles.push('foreign_key');
		return { ...column, roles, foreign_keys: own };
	});
}

export function tabId(table: string, tab: string): string {
	return `table-detail-${table}-${tab}`.replace(/[^A-Za-z0-9_-]/g, '-');
}

export function indexType(index: TableIndex): string {
	if (index.IsPrimary) return 'PRIMARY';
	return index.IsUnique ? 'UNIQUE' : 'INDEX';
}

export const MASK = '••••••••';

/** A cell in the sample table. */
export function sampleText(cell: PreviewCell | undefined): string {
	if (!cell || cell.kind === 'null') return 'NULL';
	if (cell.kind === 'password') return MASK;
	if (cell.raw !== undefined && cell.raw !== null) return cell.raw;
	if (cell.state === 'unavailable') return 'indisponible';
	if (cell.state === 'truncated') return 'tronqué';
	return '';
}

const CURRENCY = /€|\$|£|¥|EUR|USD|GBP/i;
const PLAIN_NUMBER = /^([+-]?)(\d+)(?:\.(\d+))?$/;

/** Digits grouped by three with a blank; amounts with a currency and odd texts unchanged. */
export function formatNumeric(raw: string): string {
	if (CURRENCY.test(raw)) return raw;
	const m = PLAIN_NUMBER.exec(raw);
	if (!m) return raw;
	const grouped = m[2].replace(/\B(?=(\d{3})+(?!\d))/g, ' ');
	return `${m[1]}${grouped}${m[3] !== undefined ? `.${m[3]}` : ''}`;
}

export function booleanWord(raw: string | undefined): 'Vrai' | 'Faux' | null {
	const text = lower(raw);
	if (['true', '1', 'oui', 'yes'].includes(text)) return 'Vrai';
	if (['false', '0', 'non', 'no'].includes(text)) return 'Faux';
	return null;
}

export const LONG_TEXT_LIMIT = 120;

export function shortenedText(raw: string): { text: string; cut: boolean } {
	const chars = [...raw];
	if (chars.length <= LONG_TEXT_LIMIT) return { text: raw, cut: false };
	return { text: `${chars.slice(0, LONG_TEXT_LIMIT).join('')}…`, cut: true };
}

export function jsonView(raw: string): { valid: boolean; formatted?: string } {
	try {
		const value = JSON.parse(raw);
		if (value !== null && typeof value === 'object') return { valid: true, formatted: JSON.stringify(value, null, 2) };
		return { valid: true };
	} catch {
		return { valid: false };
	}
}

const EMAIL = /^[^\s@:/]+@([^\s@:/]+)$/;
const SCHEMES = ['http:', 'https:', 'mailto:'];

/** The address a cell may link to, or null when it must stay plain text. */
export function safeHref(kind: string, text: string | undefined): string | null {
	if (!text) return null;
	if (kind === 'email') {
		const m = EMAIL.exec(text);
		if (m && m[1].includes('.')) return `mailto:${text}`;
	}
	const head = text.toLowerCase();
	const scheme = SCHEMES.find((s) => head.startsWith(s));
	if (!scheme) return null;
	let rest = text.slice(scheme.length);
	if (scheme !== 'mailto:') rest = rest.replace(/^\/+/, '');
	return rest.trim() === '' ? null : text;
}

const ALLOWED_MEDIA: Record<string, string[]> = {
	image: ['image/jpeg', 'image/png', 'image/gif', 'image/webp'],
	audio: ['audio/mpeg', 'audio/wav', 'audio/ogg', 'audio/mp4', 'audio/flac'],
	pdf: ['application/pdf']
};

export function mediaAllowed(kind: string, mime: string | undefined): boolean {
	return !!mime && (ALLOWED_MEDIA[kind] ?? []).includes(mime.toLowerCase());
}

/** Bytes of standard Base64, or null when it does not decode. */
export function decodeBase64(text: string): Uint8Array | null {
	try {
		const binary = atob(text);
		const bytes = new Uint8Array(binary.length);
		for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
		return bytes;
	} catch {
		return null;
	}
}

export function copyableText(cell: PreviewCell): string | null {
	if (cell.state !== 'available' || cell.kind === 'password' || cell.kind === 'null') return null;
	if (cell.media?.base64) return cell.media.base64;
	return cell.raw !== undefined && cell.raw !== null ? cell.raw : null;
}

/** The field shown in the row dialog for one column: the cell, or a stand-in saying why it is missing. */
export function fieldCell(cell: PreviewCell | undefined): PreviewCell {
	if (!cell) {
		return { kind: 'unknown', state: 'unavailable', source_type: '', error: { code: 'media_unavailable' } };
	}
	if (cell.state !== 'unavailable' && !cell.invalid) return cell;
	return {
		kind: cell.kind,
		state: cell.state,
		source_type: cell.source_type ?? '',
		raw: cell.raw,
		invalid: cell.invalid,
		error: cell.error ?? { code: 'media_unavailable' }
	};
}
