// The destination namespace choice: labels by engine and the picker's edits.
import type { DestinationNamespace } from '$lib/stores/models';

const KIND_LABELS: Record<string, string> = {
	postgresql: 'schéma PostgreSQL',
	sqlserver: 'schéma SQL Server',
	oracle: 'propriétaire Oracle',
	mysql: 'catalogue MySQL',
	mariadb: 'catalogue MariaDB',
	firebird: 'base Firebird'
};

export function namespaceKindLabel(engine: string | undefined | null): string {
	return KIND_LABELS[engine ?? ''] ?? 'espace de destination';
}

export function isSqliteEngine(engine: string | undefined | null): boolean {
	return (engine ?? '').trim().toLowerCase() === 'sqlite';
}

export const SQLITE_DESTINATION_TEXT =
	'Le fichier SQLite sélectionné est la destination logique complète. Aucun espace de destination supplémentaire n’est sélectionnable.';

export function defaultNamespace(): DestinationNamespace {
	return { mode: 'default', create_policy: 'require_existing', origin: 'user' };
}

export function chooseDefault(): DestinationNamespace {
	return defaultNamespace();
}

export function chooseExplicit(previous: DestinationNamespace | undefined): DestinationNamespace {
	return {
		mode: 'explicit',
		name: previous?.name ?? '',
		create_policy: previous?.create_policy ?? 'require_existing',
		origin: 'user'
	};
}

export function typeName(previous: DestinationNamespace | undefined, name: string): DestinationNamespace {
	return { ...(previous ?? defaultNamespace()), mode: 'explicit', name, origin: 'user' };
}

export function choosePolicy(
	previous: DestinationNamespace | undefined,
	policy: string
): DestinationNamespace {
	const createPolicy = policy === 'create_if_missing' ? policy : 'require_existing';
	return { ...(previous ?? defaultNamespace()), create_policy: createPolicy, origin: 'user' };
}

/** A default choice, or an explicit one with a name that is not blank. */
export function namespaceIsValid(value: DestinationNamespace | undefined): boolean {
	if (!value || value.mode !== 'explicit') return true;
	return typeof value.name === 'string' && value.name.trim() !== '';
}
