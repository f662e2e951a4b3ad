// Texts of the destination check's review.

type Rec = Record<string, unknown>;

export function listOf(value: unknown): Rec[] {
	return Array.isArray(value) ? (value.filter((v) => v && typeof v === 'object') as Rec[]) : [];
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');

export function qualified(...parts: unknown[]): string {
	return parts.map(str).filter((p) => p !== '').join('.');
}

export function destinationText(destination: unknown): string {
	const d = (destination && typeof destination === 'object' ? destination : {}) as Rec;
	return qualified(d.database, d.namespace) || 'Destination par défaut';
}

export function versionText(version: unknown): string {
	return typeof version === 'number' && version !== 0 ? `v${version}` : 'inconnue';
}

const MODE_LABELS: Record<string, string> = { replace: 'remplacement', append: 'ajout', create: 'création' };

export function collisionText(c: Rec): string {
	const state = c.exists === true ? `existe, ${MODE_LABELS[str(c.mode)] ?? str(c.mode)}` : 'absente';
	return `${state}${c.collision === 'ambiguous' ? ' (ambiguë)' : ''}`;
}

const STATUS_LABELS: Record<string, string> = { allowed: 'autorisé', denied: 'refusé' };

export function permissionText(p: Rec): string {
	const label = STATUS_LABELS[str(p.status)] ?? 'indéterminé';
	return `${str(p.operation)} sur ${qualified(p.catalog, p.namespace, p.object)} — ${label}`;
}

export function detailsToggleText(collisions: number, permissions: number): string {
	const parts: string[] = [];
	if (collisions) parts.push(`${collisions} ${collisions === 1 ? 'collision' : 'collisions'}`);
	if (permissions) parts.push(`${permissions} ${permissions === 1 ? 'permission' : 'permissions'}`);
	return parts.join(' · ');
}

const expiryFormat = new Intl.DateTimeFormat('fr-FR', { dateStyle: 'short', timeStyle: 'short' });

export function expiryText(expiry: Date | null): string {
	return expiry ? expiryFormat.format(expiry) : 'inconnue';
}

// Tables that the run drops and creates again at the destination, with the rows they hold there.

export interface ReplacedTable {
	name: string;
	rows: number | null; // null when the destination could not count them
}

const rowCountOf = (v: unknown) => (typeof v === 'number' && Number.isInteger(v) && v >= 0 ? v : null);

export function replacedTables(collisions: Rec[]): ReplacedTable[] {
	return collisions
		.filter((c) => c.exists === true && c.mode === 'replace')
		.map((c) => ({
			// the schema and the table, as the user names them (a SQLite catalogue is a file's path)
			name: qualified(c.namespace, str(c.target_name) || c.name),
			rows: rowCountOf(c.row_count)
		}));
}

const rowsFormat = new Intl.NumberFormat('fr-FR');

export function rowsText(rows: number | null): string {
	if (rows === null) return 'nombre de lignes inconnu';
	if (rows === 0) return 'vide';
	return `${rowsFormat.format(rows)} ${rows === 1 ? 'ligne' : 'lignes'}`;
}

/** "a", "a et b", "a, b et c". */
export function frenchList(items: string[]): string {
	if (items.length <= 1) return items.join('');
	return `${items.slice(0, -1).join(', ')} et ${items[items.length - 1]}`;
}

export function replaceIntro(tables: ReplacedTable[]): string {
	const one = tables.length === 1;
	return one
		? 'Cette table existe déjà à la destination : elle sera supprimée puis recréée, et les lignes qu’elle contient seront perdues.'
		: `Ces ${tables.length} tables existent déjà à la destination : elles seront supprimées puis recréées, et les lignes qu’elles contiennent seront perdues.`;
}

export function replaceConfirmText(tables: ReplacedTable[]): string {
	const names = frenchList(tables.map((t) => t.name));
	const unknown = tables.some((t) => t.rows === null);
	const total = tables.reduce((n, t) => n + (t.rows ?? 0), 0);
	const loss = unknown
		? ` et la perte de toutes les lignes ${tables.length === 1 ? 'qu’elle contient' : 'qu’elles contiennent'}`
		: total > 0
			? ` et la perte de ${rowsFormat.format(total)} ${total === 1 ? 'ligne' : 'lignes'}`
			: '';
	return `Je confirme la suppression puis la recréation de ${names} à la destination${loss}.`;
}
