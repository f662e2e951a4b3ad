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
